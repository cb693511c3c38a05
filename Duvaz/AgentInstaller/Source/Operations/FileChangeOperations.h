// "delete", "must_exist" and "create_folder": none touches the disk when it executes. Removals and
// creations are recorded with the conflict manager in the conflict-check phase, under the current
// pass, after the path check; the conflict manager carries them out and undoes them on a back-out.
// "must_exist" reads the disk, or the open archives, in the same phase.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"

class DeleteFile : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(DeleteFile, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<DeleteFile>(attributes, out);
    }
    static const AttributeParser<DeleteFile>& Table();
    enum Type : int32_t { kFile = 0, kFolder = 1, kRecursiveFolder = 2 };
    static constexpr float kDurationWeight = 1024.0f;

    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;

    InstallerStatus SetType(const char* value);
    InstallerStatus SetPath(const char* value);
    InstallerStatus SetWarning(const char* value);
    InstallerStatus SetOptional(const char* value);
    InstallerStatus SetUseSourcePath(const char* value);

private:
    std::string path_;
    InstallerStatus warning_;
    bool optional_ = false;
    bool useSourcePath_ = false;
    int32_t type_ = kFile;
};

class MustExist : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(MustExist, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<MustExist>(attributes, out);
    }
    static const AttributeParser<MustExist>& Table();
    enum Type : int32_t { kNone = 0, kFile = 1, kFolder = 2 };

    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override;

    InstallerStatus SetPath(const char* value);
    InstallerStatus SetItemType(const char* value);
    InstallerStatus SetWarning(const char* value);
    InstallerStatus SetError(const char* value);

private:
    std::string path_;
    int32_t type_ = kNone;
    InstallerStatus failure_;
};

class CreateFolder : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(CreateFolder, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithTable<CreateFolder>(attributes, out);
    }
    static const AttributeParser<CreateFolder>& Table();

    InstallerStatus Validate() override { return uninstall_.ValidateForFolder(); }
    InstallerStatus ConflictCheck() override;

    InstallerStatus SetPath(const char* value);
    InstallerStatus SetConflict(const char* value);
    InstallerStatus SetUninstall(const char* value);
    InstallerStatus SetOptionMessage(const char* value);
    InstallerStatus SetGrantEveryone(const char* value);
    InstallerStatus SetOptional(const char* value);

private:
    ConflictResolution resolution_;
    std::string path_;
    UninstallInfo uninstall_;
    // Everyone may read and enter the folder; only its owner writes (0755).
    bool grantEveryone_ = true;
    bool optional_ = false;
};
