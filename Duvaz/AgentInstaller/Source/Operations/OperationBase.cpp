#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"

std::string RecordedOperation::Attribute(const std::string& name) const {
    for (const auto& [key, value] : attributes_) {
        if (key == name) {
            return value;
        }
    }
    return std::string();
}

InstallerStatus RecordedOperation::ReadAttributes(const char* const* attributes) {
    InstallerStatus held;
    const std::vector<std::string>& accepted = *info_.attributeNames;
    for (size_t i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
        if (std::find(accepted.begin(), accepted.end(), attributes[i]) == accepted.end()) {
            MergeStatus(held, MakeUnrecognizedAttributeStatus(attributes[i]));
            continue;
        }
        KeepAttribute(attributes[i], attributes[i + 1]);
    }
    return held;
}

InstallerStatus MakeNoAttributeStatus(const char* className) {
    return OperationValues::MakeError(
        FormatLocalizedString("Unrecognized attribute. {ContactTechSupport} (%s::Create)", className));
}

namespace OperationValues {

std::string Expand(const char* value) { return Symbols::Instance().Expand(value == nullptr ? "" : value); }

int32_t Integer(const char* value) {
    // atoi's reading: leading white space, a sign, the digits; anything else ends the number.
    const std::string text = Expand(value);
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t magnitude = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        magnitude = std::min<int64_t>(magnitude * 10 + (text[i] - '0'), int64_t{INT32_MAX} + 1);
    }
    const int64_t number = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(std::clamp<int64_t>(number, INT32_MIN, INT32_MAX));
}

bool Boolean(const char* value) { return Integer(value) != 0; }

InstallerStatus SetText(std::string& field, const char* value) {
    field = Expand(value);
    return InstallerStatus();
}

InstallerStatus SetInteger(int32_t& field, const char* value) {
    field = Integer(value);
    return InstallerStatus();
}

InstallerStatus SetBoolean(bool& field, const char* value) {
    field = Boolean(value);
    return InstallerStatus();
}

InstallerStatus MakeError(const std::string& text) {
    InstallerStatus status;
    InstallerStatus::MakeError(&status, text);
    return status;
}

void Replace(InstallerStatus& held, InstallerStatus next) {
    held.code = next.code;
    held.message = std::move(next.message);
    held.errorId = next.errorId;
    held.extraText = std::move(next.extraText);
}

}  // namespace OperationValues
