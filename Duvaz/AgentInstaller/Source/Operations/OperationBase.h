// What every file-list operation shares: it keeps the attributes its element gave, as written and in
// document order (for the logs and the parser's checks), beside the fields its table sets; the three
// factory shapes; and the readers of attribute values. Values are expanded through Symbols, except
// the words of fixed lists, which match as written (letter case counts).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "System/Status/InstallerStatus.h"

// One operation class: its name and, for the stand-ins that read no table, the attribute names
// they accept (null for a class that takes none).
struct OperationClassInfo {
    const char* className;
    const std::vector<std::string>* attributeNames;
};

class RecordedOperation : public FileOperation {
public:
    explicit RecordedOperation(const OperationClassInfo& info) : info_(info) {}

    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }

    const char* ClassName() const { return info_.className; }
    // The attributes that the class accepted, in document order.
    const std::vector<std::pair<std::string, std::string>>& Attributes() const { return attributes_; }
    // The value of the attribute, "" when it was not given.
    std::string Attribute(const std::string& name) const;

    // The stand-ins' reading: keeps the names the class info lists; the worst status over them, an
    // unrecognized name being an ERROR.
    InstallerStatus ReadAttributes(const char* const* attributes);
    void KeepAttribute(const char* name, const char* value) { attributes_.emplace_back(name, value); }

private:
    const OperationClassInfo& info_;
    std::vector<std::pair<std::string, std::string>> attributes_;
};

// ---- Attribute values ----
namespace OperationValues {
// The value expanded through Symbols.
std::string Expand(const char* value);
// atoi of the expansion, saturated at the 32-bit bounds (atoi itself is undefined past them).
int32_t Integer(const char* value);
// True exactly when Integer is not 0: "1" and "12" are true, "true", "yes" and "" false.
bool Boolean(const char* value);
// The setters of the three kinds: the field takes the value; SUCCESS.
InstallerStatus SetText(std::string& field, const char* value);
InstallerStatus SetInteger(int32_t& field, const char* value);
InstallerStatus SetBoolean(bool& field, const char* value);
// The ERROR made from the text (id 111).
InstallerStatus MakeError(const std::string& text);
// All four fields of next, whatever held's error id (the merge rule would keep a set one).
void Replace(InstallerStatus& held, InstallerStatus next);
}  // namespace OperationValues

// ---- Factories ----
// A class with an attribute table (T::Table(), an AttributeParser<T>): the object is handed out with
// its defaults even when an attribute fails; every attribute is applied.
template <typename T>
InstallerStatus CreateWithTable(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
    auto operation = std::make_unique<T>();
    const auto& table = T::Table();
    InstallerStatus held;
    for (size_t i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
        InstallerStatus step = table.Parse(*operation, attributes[i], attributes[i + 1]);
        if (table.Has(attributes[i])) {
            operation->KeepAttribute(attributes[i], attributes[i + 1]);
        }
        MergeStatus(held, step);
    }
    *out = std::move(operation);
    return held;
}

// The ERROR "Unrecognized attribute. {ContactTechSupport} (<className>::Create)".
InstallerStatus MakeNoAttributeStatus(const char* className);

// A class that takes no attribute: any attribute gives the ERROR and no object.
template <typename T>
InstallerStatus CreateWithoutAttributes(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
    if (attributes != nullptr && attributes[0] != nullptr) {
        out->reset();
        return MakeNoAttributeStatus(T::Info().className);
    }
    *out = std::make_unique<T>();
    return InstallerStatus();
}

// An end tag: always an object; the attributes are not looked at.
template <typename T>
InstallerStatus CreateForEndTag(const char* const*, std::unique_ptr<FileOperation>* out) {
    *out = std::make_unique<T>();
    return InstallerStatus();
}

// The class-name record and constructor every operation class declares.
#define DUVAZ_OPERATION_CLASS(Name, Base)  \
public:                                    \
    Name() : Base(Info()) {}               \
    static const OperationClassInfo& Info()

// Defines Info() for a class whose name in texts is Text.
#define DUVAZ_OPERATION_INFO(Qualified, Text)               \
    const OperationClassInfo& Qualified::Info() {           \
        static const OperationClassInfo info{Text, nullptr}; \
        return info;                                        \
    }
