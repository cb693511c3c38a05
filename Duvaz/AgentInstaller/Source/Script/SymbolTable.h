// Names to text values, and the expansion of braced tokens such as "{BootstrapPath}" in any text.
// Two maps: the base values as read from table texts and engine settings, and the current values
// that lookups read (base values plus what SetValue added since the last revert). Names compare
// exactly; the maps hash them without regard to case. No lock: tables are written on the installer
// engine's thread while no installer job reads them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "System/Status/InstallerStatus.h"
#include "System/Hash/Hash.h"
#include "System/Module/Module.h"

class TextReader;

class SymbolTable {
public:
    SymbolTable();
    virtual ~SymbolTable();
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // The text that replaces the token of a name the table lacks: the token as written.
    virtual std::string GetUnknownSymbolText(std::string_view name) const;

    void Clear();
    // Base and current value.
    void SetBaseValue(const std::string& name, const std::string& value);
    // Current value only.
    void SetValue(const std::string& name, const std::string& value);
    void RemoveBaseValue(const std::string& name);
    void RemoveValue(const std::string& name);
    // Drops every SetValue since the last read: the current values become the base values.
    void RevertToBaseValues();
    bool Has(std::string_view name) const;
    // The current value, or null.
    const std::string* Find(std::string_view name) const;

    // Replaces "{name}" by the name's current value (else the unknown text). The name runs from the
    // first "{" to the first "}" after it and may hold "{"; inserted text is never expanded again.
    std::string Expand(std::string_view text) const;
    // As Expand, but a held value that accept refuses is treated as missing.
    using ValueFilter = bool (*)(std::string_view name, std::string_view value);
    std::string ExpandFiltered(std::string_view text, ValueFilter accept) const;

    // Adds the entries of a table text: "name value # comment" lines. A name already held keeps its
    // first value and makes the result a WARNING.
    InstallerStatus ReadTable(TextReader& reader);
    // One "%-49s %s" line per current entry, HTML-escaped, through writeLine (a text file's WriteLine);
    // secrets are not written.
    InstallerStatus Dump(const std::function<InstallerStatus(const std::string& line)>& writeLine) const;

    size_t Size() const { return current_.size(); }

private:
    struct NoCaseHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const {
            return Zentrova::Hash::FNV1a32BytesNoCase(name.data(), name.size());
        }
    };
    using Map = std::unordered_map<std::string, std::string, NoCaseHash, std::equal_to<>>;

    Zentrova::Using::Registration moduleUse_;
    Map current_;
    Map base_;
};

// The installer's values and paths; a missing name keeps its token.
class Symbols : public SymbolTable {
public:
    static Symbols& Instance();
};
