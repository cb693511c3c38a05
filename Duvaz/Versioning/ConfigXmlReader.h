// The walk of a patch configuration XML, shared by the records that read it (the product's patch
// configuration and the download engine's configuration): the "server", "threshold" and "setting"
// elements inside the "version" element whose "product" is the product's code (the end of any
// "version" element ends that part), and the "priorityfile" elements anywhere. Element and attribute
// names compare exactly; character data is ignored. The text is handed to the parser with its length.
#pragma once

#include <cstddef>
#include <string>

namespace Duvaz::Versioning {

class ConfigXmlVisitor {
public:
    virtual ~ConfigXmlVisitor() = default;
    // The first id and URL of a "server" element that are both non-empty, by the order of its
    // attributes. A pair in which either holds a control character comes to OnSkippedServer instead: it
    // would plant lines of its own in the server list files made of it.
    virtual void OnServer(const std::string& id, const std::string& url) = 0;
    virtual void OnSkippedServer(const std::string& /*id*/, const std::string& /*url*/) {}
    // The attribute list of a "threshold" element (FindAttribute reads it).
    virtual void OnThreshold(const char** attributes) = 0;
    // A "setting" with a non-empty name; value is "" when absent.
    virtual void OnSetting(const char* name, const char* value) = 0;
    // A "priorityfile" with a non-empty product and type; url is null when absent.
    virtual void OnPriorityFile(const char* product, const char* type, const char* url) = 0;
};

// True when the text is well-formed XML; *found (when given) tells whether the product's "version"
// element was met. What the visitor heard before an error stays heard.
bool ReadConfigXml(const char* data, size_t size, const std::string& product, ConfigXmlVisitor* visitor,
                   bool* found = nullptr);

// The value of the attribute of that name in an expat attribute list; null when absent.
const char* FindAttribute(const char** attributes, const char* name);

// Whether the text holds a byte below 0x20 or 0x7F.
bool HasControlCharacter(const std::string& text);

}  // namespace Duvaz::Versioning
