/*
 * Turns "registry_key" and "remove_registry_key" elements into writes and deletions in the
 * preference registry through SRegCompat. The setters named in each class's parser table store the
 * attributes, Validate checks them, and the registry is touched only in Postflight.
 * CreateRegistryKey::Validate also appends a matching removal element to the shared
 * InstallerState, whose attribute names and flag number RemoveRegistryKey must be able to read
 * back. Bad or missing attributes are errors, while a failed write or deletion is only a warning.
 */
#include "Duvaz/AgentInstaller/Source/Operations/RegistryOperations.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/File/File.h"

DUVAZ_OPERATION_INFO(CreateRegistryKey, "CreateRegistryKey")
DUVAZ_OPERATION_INFO(RemoveRegistryKey, "RemoveRegistryKey")

namespace {

// The checks both elements share, the first failing one wins.
InstallerStatus CheckNames(int32_t flags, const std::string& key, const std::string& value, const char* className) {
    const char* missing = nullptr;
    // Zero means the destination was never set, since where_ and flags_ both start at 0; an
    // element that sets its flags to 0 is refused the same way.
    if (flags == 0) {
        missing = "Registry key flags left unspecified.";
    } else if (key.empty()) {
        missing = "Registry key name left unspecified.";
    } else if (value.empty()) {
        missing = "Registry value name left unspecified.";
    }
    if (missing == nullptr) {
        return InstallerStatus();
    }
    // The class name goes into the text because both elements share these checks, and the message
    // has to name the Validate that failed.
    return OperationValues::MakeError(
        FormatLocalizedString("%s {ContactTechSupport} (%s::Validate)", missing, className));
}

}  // namespace

// ---- CreateRegistryKey ----

const AttributeParser<CreateRegistryKey>& CreateRegistryKey::Table() {
    using P = AttributeParser<CreateRegistryKey>;
    // The pair of nulls marks the end, so new attributes go before it. The table is static because
    // Table() returns a reference to it.
    static const P::Pair kPairs[] = {{"key_name", &CreateRegistryKey::SetKeyName},
                                     {"value_name", &CreateRegistryKey::SetValueName},
                                     {"where", &CreateRegistryKey::SetRegistryDestination},
                                     {"string", &CreateRegistryKey::SetString},
                                     {"dword", &CreateRegistryKey::SetDword},
                                     {"target_path", &CreateRegistryKey::SetTargetPath},
                                     {"target_alias", &CreateRegistryKey::SetTargetAlias},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus CreateRegistryKey::SetKeyName(const char* value) { return OperationValues::SetText(keyName_, value); }

InstallerStatus CreateRegistryKey::SetValueName(const char* value) { return OperationValues::SetText(valueName_, value); }

// The word is looked up as written: no symbols are expanded, unlike in the value setters below.
InstallerStatus CreateRegistryKey::SetRegistryDestination(const char* value) {
    // Built once, on the first call, by a lambda that runs on the spot.
    static const NameValueMap kDestinations = [] {
        NameValueMap map;
        map.Add("vantora", static_cast<int32_t>(SRegCompat::kVantora));
        map.Add("machine", static_cast<int32_t>(SRegCompat::kLocalMachine));
        map.Add("user", static_cast<int32_t>(SRegCompat::kCurrentUser));
        return map;
    }();
    int32_t where = 0;
    if (!kDestinations.Find(value, &where)) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Unknown registry key destination \"%s\"! {ContactTechSupport} (CreateRegistryKey::SetRegistryDestination)",
            value));
    }
    // Stored only after a successful lookup. The number serves twice: as the flags of the write in
    // Postflight and as the "flags" of the removal record.
    where_ = where;
    return InstallerStatus();
}

// The four value setters all overwrite kind_, so the last one called decides what is written. With
// string="x" dword="5" the value is the integer 5, though data_ still holds "x". Symbols expand
// here, at parsing, so a later change of a symbol does not reach an element already parsed.
InstallerStatus CreateRegistryKey::SetString(const char* value) {
    data_ = OperationValues::Expand(value);
    kind_ = kString;
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::SetDword(const char* value) {
    dword_ = OperationValues::Integer(value);
    kind_ = kDword;
    return InstallerStatus();
}

// Only the part below the target folder is kept; Postflight puts the target path in front of it.
InstallerStatus CreateRegistryKey::SetTargetPath(const char* value) {
    data_ = OperationValues::Expand(value);
    kind_ = kTargetPath;
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::SetTargetAlias(const char* value) {
    data_ = OperationValues::Expand(value);
    kind_ = kTargetAlias;
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::Validate() {
    // Checked only when a destination is set, so an element without one gets the flags message
    // from CheckNames. The full order is flags, type, key name, value name.
    if (where_ != 0 && kind_ == kNone) {
        return OperationValues::MakeError(FormatLocalizedString(
            "Registry key type left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"));
    }
    InstallerStatus checked = CheckNames(where_, keyName_, valueName_, "CreateRegistryKey");
    if (checked.code != kInstallerSuccess) {
        return checked;
    }
    std::string key = keyName_;
    std::string value = valueName_;
    // Appended on every successful call, so validating twice without clearing the list leaves two
    // records. The names are escaped because they become attribute text: A&"B is written as
    // A&amp;&quot;B.
    InstallerState::Instance().uninstallElements.push_back(
        FormatString("<remove_registry_key key=\"%s\" value=\"%s\" flags=\"%u\" />", EscapeHtml(key).c_str(),
                     EscapeHtml(value).c_str(), static_cast<uint32_t>(where_)));
    return InstallerStatus();
}

InstallerStatus CreateRegistryKey::CalculateDiskSpaceAndInstallDuration() {
    // Each element reports the same fixed weight and space, whatever the size of its value; four
    // elements add up to 1024 of space.
    durationWeight = kDurationWeight;
    requiredDiskSpace = kDiskSpace;
    return InstallerStatus();
}

// A warning, so a value that cannot be written does not stop the install. The key and value names
// are run together inside the braces: "Duvaz" and "Gone" give CouldntCreateRegistryKeyDuvazGone.
// The place tells which step failed.
InstallerStatus CreateRegistryKey::WriteFailure(const char* place) const {
    return InstallerStatus(kInstallerWarning, FormatLocalizedString("{CouldntCreateRegistryKey%s%s} (%s)",
                                                                    keyName_.c_str(), valueName_.c_str(), place));
}

InstallerStatus CreateRegistryKey::Postflight() {
    const char* key = keyName_.c_str();
    const char* value = valueName_.c_str();
    const auto flags = static_cast<uint32_t>(where_);
    // No separator is put between the two parts, so the state's target path has to end with one.
    // The result is used only by the two path kinds.
    const std::string targetPath = ConvertToNativePath(InstallerState::Instance().targetPath + data_);
    switch (kind_) {
        case kString:
        case kTargetPath: {
            const std::string& text = kind_ == kString ? data_ : targetPath;
            return SRegCompat::WriteString(key, value, text.c_str(), flags)
                       ? InstallerStatus()
                       : WriteFailure("CreateRegistryKey::Postflight");
        }
        case kDword:
            return SRegCompat::WriteInteger(key, value, dword_, flags) ? InstallerStatus()
                                                                       : WriteFailure("CreateRegistryKey::Postflight");
        case kTargetAlias:
            // The path's text is the alias record here: it needs an existing item.
            if (Zentrova::File::GetPathKind(targetPath.c_str()) == 0) {
                return WriteFailure("CreateRegistryKey::Postflight/aliasWithPath");
            }
            return SRegCompat::WritePathAsAlias(key, value, targetPath.c_str(), flags)
                       ? InstallerStatus()
                       : WriteFailure("CreateRegistryKey::Postflight/SRegSaveData");
        // Validate refuses kNone with or without a destination, so an element that passed it does
        // not get here.
        default:
            return InstallerStatus();
    }
}

// ---- RemoveRegistryKey ----

const AttributeParser<RemoveRegistryKey>& RemoveRegistryKey::Table() {
    using P = AttributeParser<RemoveRegistryKey>;
    // "key", "value" and "flags" are the names CreateRegistryKey::Validate writes into its
    // records; renaming one here without the other would break the undo.
    static const P::Pair kPairs[] = {{"key", &RemoveRegistryKey::SetKey},
                                     {"value", &RemoveRegistryKey::SetValue},
                                     {"flags", &RemoveRegistryKey::SetFlags},
                                     {"optional", &RemoveRegistryKey::SetOptional},
                                     {nullptr, nullptr}};
    static const P table(kPairs);
    return table;
}

InstallerStatus RemoveRegistryKey::SetKey(const char* value) { return OperationValues::SetText(key_, value); }

InstallerStatus RemoveRegistryKey::SetValue(const char* value) { return OperationValues::SetText(value_, value); }

InstallerStatus RemoveRegistryKey::SetFlags(const char* value) { return OperationValues::SetInteger(flags_, value); }

InstallerStatus RemoveRegistryKey::SetOptional(const char* value) { return OperationValues::SetBoolean(optional_, value); }

InstallerStatus RemoveRegistryKey::Validate() { return CheckNames(flags_, key_, value_, "RemoveRegistryKey"); }

InstallerStatus RemoveRegistryKey::Postflight() {
    // The deletion must stay on the left of the ||: with the operands swapped, an optional element
    // would return without deleting anything. "optional" only silences the failure.
    if (SRegCompat::DeleteValue(key_.c_str(), value_.c_str(), static_cast<uint32_t>(flags_)) || optional_) {
        return InstallerStatus();
    }
    return InstallerStatus(kInstallerWarning,
                           FormatLocalizedString("{ErrorRemovingRegistryKey%s%s}", key_.c_str(), value_.c_str()));
}
