// A parsed installer file list: its operations in document order, run phase by phase. Each phase
// calls one step of every operation, turns each result into the phase's verdict, waits for the
// installer jobs the operations started, and closes whatever the operations left open. WARNINGs
// and ERRORs that survive go to the caller's status list; every result goes to the install log.
// Runs on the installer engine's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "System/Status/InstallerStatus.h"

class FileOperationList {
public:
    FileOperationList() = default;
    ~FileOperationList();
    FileOperationList(const FileOperationList&) = delete;
    FileOperationList& operator=(const FileOperationList&) = delete;

    void Add(std::unique_ptr<FileOperation> operation);
    bool IsEmpty() const { return operations_.empty(); }
    int64_t GetTotalDiskSpace() const { return totalDiskSpace_; }
    void Clear();
    size_t Size() const { return operations_.size(); }
    FileOperation& At(size_t index) { return *operations_[index]; }

    // Each answers true when the install may go on.
    bool Validate(std::vector<InstallerStatus>& statuses);
    // Also sums the required disk space and turns the duration weights into shares of the whole.
    bool CalculateDiskSpaceAndInstallDuration(std::vector<InstallerStatus>& statuses);
    bool ConflictCheck(std::vector<InstallerStatus>& statuses);
    bool Preflight(std::vector<InstallerStatus>& statuses);
    bool Preload(std::vector<InstallerStatus>& statuses);
    // Stops once the progress reaches installer argument 29 (a percentage) when it is given.
    bool Execute(std::vector<InstallerStatus>& statuses);
    bool Postflight(std::vector<InstallerStatus>& statuses);

    // The verdict on one step's status: a pending back-out makes it CANCEL, an ERROR inside a
    // nonfatal element a MESSAGE; ERROR and CANCEL stop the phase.
    static bool RunStep(InstallerStatus& status, std::vector<InstallerStatus>& statuses, bool& backingOut);
    // Execute with the job waits that the operation asks for.
    static InstallerStatus ExecuteStep(FileOperation& operation);

private:
    using Step = InstallerStatus (*)(FileOperation& operation);
    bool RunPhase(Step step, bool executing, std::vector<InstallerStatus>& statuses);

    std::vector<std::unique_ptr<FileOperation>> operations_;
    int64_t totalDiskSpace_ = 0;
};
