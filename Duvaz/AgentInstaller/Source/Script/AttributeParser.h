// Reading the installer file list's attributes: the table-driven dispatch from an XML name to a
// setter of a record, and the values of the "conflict" attribute. Names and keywords compare
// exactly (case-sensitive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"

// The error of a name that is not in a table: id 111, never localized.
InstallerStatus MakeUnrecognizedAttributeStatus(const char* name);

// Names to setters of Record. Value is the attribute text, or the attribute list for tables of
// element names. Hold one per record type as a function-local static: the table is built at the
// first use under the language's once-only guard, and only read afterwards, from any thread.
template <typename Record, typename Value = const char*>
class AttributeParser {
public:
    // A setter of Record or of one of its bases.
    using Setter = InstallerStatus (Record::*)(Value);
    struct Pair {
        const char* name;
        Setter setter;
    };
    static constexpr size_t kMaxEntries = 1024;

    // pairs ends at the first null name; names take entry indices in list order.
    explicit AttributeParser(const Pair* pairs) {
        setters_.reserve(kMaxEntries);
        for (size_t i = 0; i < kMaxEntries && pairs[i].name != nullptr; ++i) {
            names_.Add(pairs[i].name, static_cast<int32_t>(setters_.size()));
            setters_.push_back(pairs[i].setter);
        }
        setters_.shrink_to_fit();
    }
    AttributeParser(const AttributeParser&) = delete;
    AttributeParser& operator=(const AttributeParser&) = delete;

    // The setter's status, or the unrecognized-attribute error.
    InstallerStatus Parse(Record& record, const char* name, Value value) const {
        int32_t index = 0;
        if (!names_.Find(name, &index)) {
            return MakeUnrecognizedAttributeStatus(name);
        }
        return (record.*setters_[static_cast<size_t>(index)])(value);
    }

    // Alternating names and values ended by a null name, in document order. Every pair is
    // applied, also after an error: the worst status wins, the later among equals.
    InstallerStatus ParseList(Record& record, const char* const* attributes) const
        requires std::is_same_v<Value, const char*>
    {
        InstallerStatus held;
        for (size_t i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
            MergeStatus(held, Parse(record, attributes[i], attributes[i + 1]));
        }
        return held;
    }

    bool Has(const char* name) const {
        int32_t index = 0;
        return names_.Find(name, &index);
    }
    size_t Size() const { return setters_.size(); }

private:
    NameValueMap names_;
    std::vector<Setter> setters_;
};

// The "conflict" attribute: what a file the install would overwrite turns into.
struct ConflictResolution {
    enum Kind : int32_t { kWarn = 0, kAlreadyInstalled = 1, kReplace = 2, kOverlayFolders = 3 };

    int32_t kind = kWarn;
    // The text after the first "/" up to the next one; replaces the standard warning or
    // already-installed text when not empty.
    std::string message;

    // "keyword[/message[/...]]". An unknown keyword stores warn and answers an ERROR (id 111).
    static InstallerStatus Parse(const char* text, ConflictResolution* out);
    // The decision for an existing file at the installer path.
    static InstallerStatus ReplaceFile(const ConflictResolution& resolution, const std::string& installerPath,
                                       bool readOnly);

    // Replace and warn, both with an empty message.
    static const ConflictResolution& Replace();
    static const ConflictResolution& Warn();
};
