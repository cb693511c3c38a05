// "registry_key" writes one value of the preference-file registry in postflight and records, as the
// list is validated, the "remove_registry_key" element that undoes it; "remove_registry_key" removes
// one value in postflight.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

// One element carries one value. The setters fill the fields while the attributes are parsed,
// kind_ says which field counts, and Validate must pass before Postflight writes.
class CreateRegistryKey : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(CreateRegistryKey, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<CreateRegistryKey>(attributes, out);
    }
    static const AttributeParser<CreateRegistryKey>& Table();
    // kNone means that no value attribute was given, which Validate refuses; the other four each
    // belong to one setter.
    enum Kind : int32_t { kNone = 0, kString = 1, kDword = 2, kTargetPath = 3, kTargetAlias = 4 };
    static constexpr float kDurationWeight = 1024.0f;
    static constexpr int64_t kDiskSpace = 256;

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Postflight() override;

    InstallerStatus SetKeyName(const char* value);
    InstallerStatus SetValueName(const char* value);
    InstallerStatus SetRegistryDestination(const char* value);
    InstallerStatus SetString(const char* value);
    InstallerStatus SetDword(const char* value);
    InstallerStatus SetTargetPath(const char* value);
    InstallerStatus SetTargetAlias(const char* value);

private:
    InstallerStatus WriteFailure(const char* place) const;

    std::string keyName_;
    std::string valueName_;
    // One of the SRegCompat destination flags, or 0 while no "where" was accepted.
    int32_t where_ = 0;
    // The literal text for kString, or a path relative to the target folder for kTargetPath and
    // kTargetAlias; kDword uses dword_ instead.
    std::string data_;
    int32_t dword_ = 0;
    int32_t kind_ = kNone;
};

// Reads the records CreateRegistryKey leaves for the uninstall, so its "flags" is the destination
// as a number and not a word such as "user".
class RemoveRegistryKey : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(RemoveRegistryKey, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<RemoveRegistryKey>(attributes, out);
    }
    static const AttributeParser<RemoveRegistryKey>& Table();

    InstallerStatus Validate() override;
    InstallerStatus Postflight() override;

    InstallerStatus SetKey(const char* value);
    InstallerStatus SetValue(const char* value);
    InstallerStatus SetFlags(const char* value);
    InstallerStatus SetOptional(const char* value);

private:
    std::string key_;
    std::string value_;
    int32_t flags_ = 0;
    // When true, a failed deletion counts as success; the records written by CreateRegistryKey do
    // not set it, so their failures are reported.
    bool optional_ = false;
};
