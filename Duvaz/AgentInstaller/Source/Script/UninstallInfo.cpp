/*
 * Converts uninstall type names to records and records back to attribute text, and checks a record
 * against the kind of object it is meant for. SetUninstallType changes only the type; the two
 * checks weigh type and option message together, so they belong after both are set. Failures come
 * back as a status with localized text.
 */
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/NameValueMap.h"

namespace {

// The map is built on the first call and is const from then on, so later lookups share it without
// building it again.
const NameValueMap& TypeNames() {
    static const NameValueMap names = [] {
        NameValueMap map;
        // The null name at the end stops the list; a pair placed after it would be ignored.
        map.InitWithPairs("normal", UninstallInfo::kNormal, "skip", UninstallInfo::kSkip, "defer", UninstallInfo::kDefer,
                          "recursive", UninstallInfo::kRecursive, "force_recursive", UninstallInfo::kForceRecursive,
                          static_cast<const char*>(nullptr));
        return map;
    }();
    return names;
}

InstallerStatus Error(const std::string& message) {
    InstallerStatus status;
    InstallerStatus::MakeError(&status, message);
    return status;
}

// Made at start-up with the other static records.
const UninstallInfo kNormalInfo{UninstallInfo::kNormal, "", ""};
const UninstallInfo kDeferInfo{UninstallInfo::kDefer, "", ""};
const UninstallInfo kRecursiveInfo{UninstallInfo::kRecursive, "", ""};
const UninstallInfo kForceRecursiveInfo{UninstallInfo::kForceRecursive, "", ""};

}  // namespace

InstallerStatus UninstallInfo::SetUninstallType(const char* text) {
    int32_t found = kNormal;
    // Names must match exactly, so "Skip" is refused. A null text is not found either and takes
    // the error path below.
    if (TypeNames().Find(text, &found)) {
        type = found;
        return InstallerStatus();
    }
    // A bad name also clears an earlier choice: a record set to skip goes back to normal.
    type = kNormal;
    return Error(FormatLocalizedString("Unrecognized uninstall type \"%s\". {ContactTechSupport} "
                                       "(UninstallInfo::SetUninstallType)",
                                       text != nullptr ? text : ""));
}

InstallerStatus UninstallInfo::ValidateForFile() const {
    // Tested first, so a recursive record that also has a message gets this error and not the one
    // about messages.
    if (IsRecursive()) {
        return Error(FormatLocalizedString("You can only use recursive uninstallation on folders. {ContactTechSupport} "
                                           "(UninstallInfo::ValidateForFile)"));
    }
    if (HasOptionMessage()) {
        return Error(FormatLocalizedString("You can only assign a message (such as \"%s\") to a recursively uninstalled "
                                           "folder. {ContactTechSupport} (UninstallInfo::ValidateForFile)",
                                           optionMessage.c_str()));
    }
    return InstallerStatus();
}

InstallerStatus UninstallInfo::ValidateForFolder() const {
    // Either recursive type may carry a message; a folder without a message passes with any type.
    if (HasOptionMessage() && !IsRecursive()) {
        return Error(FormatLocalizedString("You can only assign a message (such as \"%s\") to a recursively uninstalled "
                                           "folder. {ContactTechSupport} (UninstallInfo::ValidateForFolder)",
                                           optionMessage.c_str()));
    }
    return InstallerStatus();
}

std::string UninstallInfo::ToAttributeString() const {
    switch (type) {
    case kSkip: return "type=\"skip\"";
    case kDefer: return "type=\"defer\"";
    case kRecursive: {
        if (!HasOptionMessage()) {
            return "type=\"recursive\"";
        }
        // A quote or an ampersand in the file list's message must not end or bend the value.
        std::string message = optionMessage;
        return "type=\"recursive\" option_message=\"" + EscapeHtml(message) + "\"";
    }
    // Only the type is written here, even when the record holds a message.
    case kForceRecursive: return "type=\"force_recursive\"";
    // Normal needs no attribute, so it gives empty text, as does a number outside the enum.
    default: return "";
    }
}

// The four accessors hand out shared const records; copy one to change it.
const UninstallInfo& UninstallInfo::Normal() { return kNormalInfo; }
const UninstallInfo& UninstallInfo::Defer() { return kDeferInfo; }
const UninstallInfo& UninstallInfo::Recursive() { return kRecursiveInfo; }
const UninstallInfo& UninstallInfo::ForceRecursive() { return kForceRecursiveInfo; }
