/*
 * Keeps named text values in two maps and replaces braced names in text by them. Table texts enter
 * through ReadTable, which stores by SetBaseValue and so fills both maps; SetValue touches the
 * current map alone. Lookups, expansion and the dump see only current values, and the base map
 * matters again when RevertToBaseValues copies it back. Derived tables change what a missing name
 * expands to by overriding GetUnknownSymbolText.
 */
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/TextReader.h"

namespace {

constexpr char kModuleName[] = "SymbolTable";
// The archive key travels in the product data; a dump of the tables must not carry it.
constexpr char kHiddenName[] = "DecryptionKey";

}  // namespace

SymbolTable::SymbolTable() : moduleUse_(kModuleName) {
    Zentrova::Using::AddDependency(kModuleName, "Zentrova::Memory");
}

SymbolTable::~SymbolTable() = default;

std::string SymbolTable::GetUnknownSymbolText(std::string_view name) const {
    std::string text;
    text.reserve(name.size() + 2);
    text += '{';
    text += name;
    text += '}';
    return text;
}

void SymbolTable::Clear() {
    current_.clear();
    base_.clear();
}

void SymbolTable::SetBaseValue(const std::string& name, const std::string& value) {
    base_.insert_or_assign(name, value);
    current_.insert_or_assign(name, value);
}

void SymbolTable::SetValue(const std::string& name, const std::string& value) { current_.insert_or_assign(name, value); }

// The current value stays readable until the next revert.
void SymbolTable::RemoveBaseValue(const std::string& name) { base_.erase(name); }

// A base value of the same name comes back with the next revert.
void SymbolTable::RemoveValue(const std::string& name) { current_.erase(name); }

void SymbolTable::RevertToBaseValues() { current_ = base_; }

bool SymbolTable::Has(std::string_view name) const { return current_.find(name) != current_.end(); }

// The pointer leads into the map, so it must not be kept across a removal, clear or revert.
const std::string* SymbolTable::Find(std::string_view name) const {
    auto found = current_.find(name);
    return found != current_.end() ? &found->second : nullptr;
}

std::string SymbolTable::Expand(std::string_view text) const { return ExpandFiltered(text, nullptr); }

// Works in place on a copy, moving the scan past each inserted text. With A held as "{B}", "x{A}y"
// becomes "x{B}y" and the scan goes on at index 4, so "{B}" stays as it is.
std::string SymbolTable::ExpandFiltered(std::string_view text, ValueFilter accept) const {
    std::string result(text);
    size_t scan = 0;
    for (;;) {
        size_t open = result.find('{', scan);
        if (open == std::string::npos) {
            break;
        }
        size_t close = result.find('}', open + 1);
        if (close == std::string::npos) {
            break;
        }
        std::string_view name(result.data() + open + 1, close - open - 1);
        const std::string* value = Find(name);
        if (value != nullptr && (accept == nullptr || accept(name, *value))) {
            result.replace(open, close - open + 1, *value);
            scan = open + value->size();
        } else {
            // Reached for missing and refused values alike. The name is a view into the result, so
            // this text has to be built before the replace changes those characters.
            std::string unknown = GetUnknownSymbolText(name);
            result.replace(open, close - open + 1, unknown);
            scan = open + unknown.size();
        }
    }
    return result;
}

InstallerStatus SymbolTable::ReadTable(TextReader& reader) {
    InstallerStatus result;
    while (!reader.IsAtEnd()) {
        reader.SkipBlanks();
        std::string name = reader.ReadToken();
        std::string value = reader.ReadLine();
        // The value is cut at its first "#", so it cannot hold that character; blanks before it
        // are kept.
        size_t comment = value.find('#');
        if (comment != std::string::npos) {
            value.resize(comment);
        }
        // The whole line has been consumed by now, so skipping a blank or comment line cannot
        // stall the loop.
        if (name.empty() || name[0] == '#') {
            continue;
        }
        // Has looks at current values, so a name set by SetValue also blocks the entry read here.
        if (Has(name)) {
            MergeStatus(result,
                        InstallerStatus(kInstallerWarning,
                                        FormatString("A symbol table contains multiple entries with the key \"%1$s\". "
                                                     "(SymbolTable::ReadTable)",
                                                     name.c_str())));
            continue;
        }
        SetBaseValue(name, value);
    }
    return result;
}

InstallerStatus SymbolTable::Dump(const std::function<InstallerStatus(const std::string& line)>& writeLine) const {
    InstallerStatus result;
    for (const auto& [name, value] : current_) {
        std::string shownName = name;
        std::string shownValue = value;
        EscapeHtml(shownName);
        EscapeHtml(shownValue);
        // The comparison uses the unescaped name and is exact in case.
        if (name == kHiddenName) {
            shownValue = "<hidden>";
        }
        MergeStatus(result, writeLine(FormatString("%-49s %s", shownName.c_str(), shownValue.c_str())));
    }
    return result;
}

Symbols& Symbols::Instance() {
    static Symbols table;
    return table;
}

namespace {

// Made at start-up like the other static tables, not at first use.
[[maybe_unused]] const Symbols& g_madeAtStart = Symbols::Instance();

}  // namespace
