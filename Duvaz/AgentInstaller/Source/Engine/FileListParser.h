// The installer file list's reader: each element's start and end tag is looked up in one of two
// tables and runs its handler. Most handlers make one operation through its class's factory and
// append it to the list; the others evaluate conditions, track datasets, replace symbols, register
// reuse and patch archives, or rewrite the deprecated copy, extract and move. No failure stops the
// reading; the load answers the worst status of the document. One load at a time, on the installer
// engine's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "Duvaz/AgentInstaller/Source/Script/FileOperationList.h"
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/XMLParser.h"

// The conditional levels of "if", "then" and "else": one bit per open level, bit 0 the innermost,
// a set bit skipping. Levels stay paired inside skipped parts.
class ComparisonParser {
public:
    // Levels beyond this many are refused; their content is skipped.
    static constexpr uint32_t kMaxLevels = 32;

    bool IsSkipping() const { return skip_ != 0 || refusedLevels_ != 0; }
    uint32_t SkipWord() const { return skip_; }

    InstallerStatus StartIf(const char** attributes);
    InstallerStatus EndIf(const char** attributes);
    InstallerStatus InvertLevel(const char** attributes);

    // The four rules of the condition attributes (public for the attribute table).
    InstallerStatus OrTrue(const char* value);
    InstallerStatus OrFalse(const char* value);
    InstallerStatus AndTrue(const char* value);
    InstallerStatus AndFalse(const char* value);

protected:
    virtual ~ComparisonParser() = default;
    virtual uint32_t CurrentLine() const = 0;

private:
    uint32_t skip_ = 0;
    uint32_t openLevels_ = 0;
    // Levels opened past the limit; each skips, and inverting it changes nothing.
    uint32_t refusedLevels_ = 0;
    bool value_ = false;
};

// The dataset levels: the names of the open "dataset" elements, outermost first, and the product's
// decision on them.
class DatasetParser {
public:
    bool IsExcluded() const { return !included_; }
    const std::vector<std::string>& Names() const { return names_; }

    InstallerStatus StartDataset(const char** attributes);
    InstallerStatus EndDataset(const char** attributes);
    InstallerStatus SetName(const char* value);

private:
    void Decide();

    bool included_ = true;
    bool named_ = false;
    std::vector<std::string> names_;
};

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser {
public:
    explicit FileListParser(FileOperationList& list) : list_(list) {}

    // Both revert Symbols to its base values first. The operations appended stay in the list, also
    // when the load fails.
    static InstallerStatus LoadFromArchive(uint64_t archive, const std::string& name, FileOperationList& list);
    static InstallerStatus LoadFromPath(const std::string& path, FileOperationList& list);

    // Handlers of the element tables.
    template <typename T>
    InstallerStatus CreateOp(const char** attributes);
    InstallerStatus Accept(const char** attributes);
    InstallerStatus StartInstall(const char** attributes);
    InstallerStatus CreateSymbol(const char** attributes);
    InstallerStatus ReuseArchive(const char** attributes);
    InstallerStatus PatchArchive(const char** attributes);
    InstallerStatus SynthesizeCopyOp(const char** attributes);
    InstallerStatus SynthesizeMoveOp(const char** attributes);

    // The slots of the attribute tables of the parser's own elements.
    InstallerStatus SetSymbol(const char* value);
    InstallerStatus SetReplacement(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetEncrypted(const char* value);
    InstallerStatus SetEncryptKey(const char* value);
    InstallerStatus SetRebase(const char* value);

protected:
    InstallerStatus BeginDocument() override { return InstallerStatus(); }
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override { return InstallerStatus(); }
    uint32_t CurrentLine() const override { return XMLParser::CurrentLine(); }

private:
    bool IsInactive() const { return IsSkipping() || IsExcluded(); }
    bool FetchReuseKey(std::string* key) const;
    // Reads the attributes of one of the parser's own elements; false (with *status) on a failed
    // attribute or an empty required value, whose error is missingMessage and a line feed.
    bool ReadOwnAttributes(const AttributeParser<FileListParser>& table, const char** attributes,
                           const std::string& required, const std::string& missingMessage, InstallerStatus* status);

    FileOperationList& list_;
    // The values of the element being read.
    std::string symbol_;
    std::string replacement_;
    std::string path_;
    std::string encrypted_;
    std::string key_;
    bool rebase_ = false;
};

// Whether a reuse key may be fetched from the URL: https, or http to a loopback address.
bool IsAllowedKeyUrl(const std::string& url);
