// The base of the installer's XML readers. A document comes from a file of an archive, a loose file
// or memory and is fed to expat; its callbacks become five handlers whose results, like every open
// result, are merged into one running status that no load resets. A handler error never stops the
// parse: the whole document is read and the worst status returned. External entities are never
// loaded and expat's limits on entity amplification stay on. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <expat.h>

#include "System/Status/InstallerStatus.h"

class XMLParser {
public:
    // Bytes handed to expat per step of a file load.
    static constexpr uint32_t kChunkBytes = 131072;

    XMLParser();
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // A named file of the archive (0: the name is a loose file's path).
    InstallerStatus LoadFromArchive(uint64_t archive, uint32_t openFlags, const std::string& name);
    InstallerStatus LoadFromFile(const std::string& path);
    // The install disc's copy of the name when one is found (else, when optional, nothing is loaded);
    // with debug flag bit 0 a loose copy in the application folder wins.
    InstallerStatus LoadWithOverride(uint64_t archive, uint32_t openFlags, const std::string& name, int optional);
    // One complete document in memory.
    InstallerStatus LoadXMLFromMemory(const void* data, size_t length);

    const InstallerStatus& RunningStatus() const { return running_; }

protected:
    virtual InstallerStatus BeginDocument() = 0;
    virtual InstallerStatus StartElement(const char* name, const char** attributes) = 0;
    virtual InstallerStatus CharacterData(const char* text, int length) = 0;
    virtual InstallerStatus EndElement(const char* name) = 0;
    virtual InstallerStatus EndDocument() = 0;

    void Merge(const InstallerStatus& status) { MergeStatus(running_, status); }
    // The line of the document that expat is reading.
    uint32_t CurrentLine() const { return static_cast<uint32_t>(XML_GetCurrentLineNumber(parser_)); }

private:
    class Source;
    class ArchiveSource;
    class LooseSource;

    InstallerStatus InternalLoad(Source& source, const std::string& name);
    void PrepareParser();

    static void OnStartElement(void* user, const XML_Char* name, const XML_Char** attributes);
    static void OnEndElement(void* user, const XML_Char* name);
    static void OnCharacterData(void* user, const XML_Char* text, int length);

    InstallerStatus running_;
    XML_Parser parser_;
};
