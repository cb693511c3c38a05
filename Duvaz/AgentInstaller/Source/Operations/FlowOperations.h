// The operations that give a file list its structure: the install's start and end, its passes, its
// nonfatal blocks, and the end tags that undo in the installer state what their start tag set up.
// Each acts in the phases in which the operations inside its scope need the state, since the runner
// clears the state after every phase.
#pragma once

#include "Duvaz/AgentInstaller/Source/Operations/OperationBase.h"

// Start of "install" and "multipass_install": the install's title line in the install log.
class BeginInstall : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(BeginInstall, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithoutAttributes<BeginInstall>(attributes, out);
    }
    InstallerStatus Preflight() override;
};

// "pass", and the one pass of an "install": every phase counts the passes afresh.
class OpenPass : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(OpenPass, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithoutAttributes<OpenPass>(attributes, out);
    }
    InstallerStatus Validate() override { return Count(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Count(); }
    InstallerStatus ConflictCheck() override { return Count(); }
    InstallerStatus Preflight() override { return Count(); }
    InstallerStatus Preload() override { return Count(); }
    InstallerStatus Execute() override { return Count(); }
    InstallerStatus Postflight() override { return Count(); }

private:
    static InstallerStatus Count();
};

// End of "install" and "multipass_install": the install log is one of the install's files, and the
// install reports its success.
class FinishInstall : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(FinishInstall, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateForEndTag<FinishInstall>(attributes, out);
    }
    InstallerStatus ConflictCheck() override;
    InstallerStatus Postflight() override;
};

// "nonfatal": the execute phase turns the block's errors into messages.
class BeginNonfatal : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(BeginNonfatal, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateWithoutAttributes<BeginNonfatal>(attributes, out);
    }
    InstallerStatus Execute() override;
};

class EndNonfatal : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(EndNonfatal, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateForEndTag<EndNonfatal>(attributes, out);
    }
    InstallerStatus Execute() override;
};

// End of "archive": closes the newest archive record.
class CloseArchive : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(CloseArchive, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateForEndTag<CloseArchive>(attributes, out);
    }
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;
};

// End of "disc": the source path and the disc are forgotten.
class CloseCD : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(CloseCD, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateForEndTag<CloseCD>(attributes, out);
    }
    InstallerStatus Preload() override { return Clear(); }
    InstallerStatus Execute() override { return Clear(); }

private:
    static InstallerStatus Clear();
};

class CloseBasePath : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(CloseBasePath, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateForEndTag<CloseBasePath>(attributes, out);
    }
    InstallerStatus Preload() override { return Clear(); }
    InstallerStatus Execute() override { return Clear(); }

private:
    static InstallerStatus Clear();
};

// End of "repack_into": the current target is released in every phase but validation.
class CloseRepackTarget : public RecordedOperation {
    DUVAZ_OPERATION_CLASS(CloseRepackTarget, RecordedOperation);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateForEndTag<CloseRepackTarget>(attributes, out);
    }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override { return Release(); }
    InstallerStatus Preflight() override { return Release(); }
    InstallerStatus Preload() override { return Release(); }
    InstallerStatus Execute() override { return Release(); }
    InstallerStatus Postflight() override { return Release(); }

private:
    static InstallerStatus Release();
};

// End of "source" and "target": the path is cleared in every phase but the disk-space phase.
class CloseSourceOrTargetPath : public RecordedOperation {
public:
    explicit CloseSourceOrTargetPath(const OperationClassInfo& info) : RecordedOperation(info) {}
    InstallerStatus Validate() override { return ClearPath(); }
    InstallerStatus ConflictCheck() override { return ClearPath(); }
    InstallerStatus Preflight() override { return ClearPath(); }
    InstallerStatus Preload() override { return ClearPath(); }
    InstallerStatus Execute() override { return ClearPath(); }
    InstallerStatus Postflight() override { return ClearPath(); }
    virtual InstallerStatus ClearPath() = 0;
};

class CloseSourcePath : public CloseSourceOrTargetPath {
    DUVAZ_OPERATION_CLASS(CloseSourcePath, CloseSourceOrTargetPath);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateForEndTag<CloseSourcePath>(attributes, out);
    }
    InstallerStatus ClearPath() override;
};

class CloseTargetPath : public CloseSourceOrTargetPath {
    DUVAZ_OPERATION_CLASS(CloseTargetPath, CloseSourceOrTargetPath);
    static InstallerStatus Create(const char* const* attributes, std::unique_ptr<FileOperation>* out) {
        return CreateForEndTag<CloseTargetPath>(attributes, out);
    }
    InstallerStatus ClearPath() override;
};
