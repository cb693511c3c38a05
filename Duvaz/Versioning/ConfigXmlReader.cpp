/*
 * Reads a configuration XML in one pass and reports the elements that concern one product to a
 * visitor as they are met. ReadConfigXml keeps the state of the pass on its stack, and the parser
 * hands it back to the start and end callbacks. Document order matters: a matching "version" start
 * opens the product's part and the next "version" end closes it. The pointers a visitor receives
 * belong to the parser and last only for that call, so a visitor must copy what it keeps.
 */
#include "Duvaz/Versioning/ConfigXmlReader.h"

#include <cstring>

#include "Duvaz/Version/XmlText.h"

namespace Duvaz::Versioning {

namespace {

// The state of one walk.
struct Walk {
    const std::string* product = nullptr;
    ConfigXmlVisitor* visitor = nullptr;
    bool inProduct = false;
    // Unlike inProduct, this is not reset at the end of the element, so it still tells the outcome
    // after the pass.
    bool found = false;
};

void OnVersion(Walk* walk, const char** attributes) {
    const char* product = FindAttribute(attributes, "product");
    if (product != nullptr && *walk->product == product) {
        walk->inProduct = true;
        walk->found = true;
    }
}

void OnServer(Walk* walk, const char** attributes) {
    if (!walk->inProduct) {
        return;
    }
    std::string id;
    std::string url;
    // An expat attribute list alternates names and values and ends with a null name, hence the
    // steps of two.
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        if (std::strcmp(attributes[i], "id") == 0) {
            id = attributes[i + 1];
        } else if (std::strcmp(attributes[i], "url") == 0) {
            url = attributes[i + 1];
        }
        // An element that lacks either value, or has an empty one, runs to the end of the list and
        // is not reported.
        if (id.empty() || url.empty()) {
            continue;
        }
        if (HasControlCharacter(id) || HasControlCharacter(url)) {
            walk->visitor->OnSkippedServer(id, url);
        } else {
            walk->visitor->OnServer(id, url);
        }
        return;
    }
}

void OnThreshold(Walk* walk, const char** attributes) {
    if (walk->inProduct) {
        walk->visitor->OnThreshold(attributes);
    }
}

void OnSetting(Walk* walk, const char** attributes) {
    const char* name = FindAttribute(attributes, "name");
    if (walk->inProduct && name != nullptr && name[0] != '\0') {
        const char* value = FindAttribute(attributes, "value");
        walk->visitor->OnSetting(name, value != nullptr ? value : "");
    }
}

void OnPriorityFile(Walk* walk, const char** attributes) {
    const char* product = FindAttribute(attributes, "product");
    const char* type = FindAttribute(attributes, "type");
    if (product != nullptr && product[0] != '\0' && type != nullptr && type[0] != '\0') {
        // Neither inProduct nor the walk's product is consulted: the visitor gets the entries of
        // other products too and must tell them apart by the first argument.
        walk->visitor->OnPriorityFile(product, type, FindAttribute(attributes, "url"));
    }
}

void OnStart(void* user, const char* name, const char** attributes) {
    static const struct {
        const char* element;
        void (*handle)(Walk*, const char**);
    } kElements[] = {
        {"server", OnServer},   {"version", OnVersion},          {"threshold", OnThreshold},
        {"setting", OnSetting}, {"priorityfile", OnPriorityFile},
    };
    for (const auto& entry : kElements) {
        if (std::strcmp(entry.element, name) == 0) {
            entry.handle(static_cast<Walk*>(user), attributes);
            return;
        }
    }
}

void OnEnd(void* user, const char* name) {
    if (std::strcmp(name, "version") == 0) {
        static_cast<Walk*>(user)->inProduct = false;
    }
}

}  // namespace

bool ReadConfigXml(const char* data, size_t size, const std::string& product, ConfigXmlVisitor* visitor,
                   bool* found) {
    // Null data with size 0 goes on to the parser, which rejects it because XML needs a root
    // element. On this early return *found is not written.
    if (visitor == nullptr || (data == nullptr && size > 0)) {
        return false;
    }
    Walk walk;
    walk.product = &product;
    walk.visitor = visitor;
    const bool parsed = Version::Detail::ParseXmlText(data, size, &walk, OnStart, OnEnd, nullptr);
    if (found != nullptr) {
        *found = walk.found;
    }
    return parsed;
}

const char* FindAttribute(const char** attributes, const char* name) {
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        if (std::strcmp(attributes[i], name) == 0) {
            return attributes[i + 1];
        }
    }
    return nullptr;
}

bool HasControlCharacter(const std::string& text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a value below
        // 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

}  // namespace Duvaz::Versioning
