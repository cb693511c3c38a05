// The operation base that the phase runner drives: one object per element of an installer file
// list. The base steps answer SUCCESS and leave the duration weight and the required disk space
// at 0; Validate and Execute are each class's own.
#pragma once

#include <cstdint>
#include <string>

#include "System/Status/InstallerStatus.h"

class FileOperation {
public:
    // Wait for pending installer jobs before Execute, and after it.
    static constexpr uint32_t kWaitBeforeExecute = 2;
    static constexpr uint32_t kWaitAfterExecute = 4;

    FileOperation() = default;
    virtual ~FileOperation();
    FileOperation(const FileOperation&) = delete;
    FileOperation& operator=(const FileOperation&) = delete;

    virtual InstallerStatus Validate() = 0;
    virtual InstallerStatus CalculateDiskSpaceAndInstallDuration();
    virtual InstallerStatus ConflictCheck();
    virtual InstallerStatus Preflight();
    virtual InstallerStatus Preload();
    // Advances the installer progress by the duration weight.
    virtual void AdvanceProgress();
    virtual InstallerStatus Execute() = 0;
    virtual InstallerStatus Postflight();
    virtual uint32_t GetJobWaitFlags();
    virtual int64_t GetRequiredDiskSpace();

    // The operation's amount of work, comparable between operations; after the disk-space phase its
    // share of the whole list's (0 to 1).
    float durationWeight = 0.0f;
    // Bytes the operation writes, set in the disk-space phase.
    int64_t requiredDiskSpace = 0;
};

// "<any>" for no archive, the open archive's name, else "<unknown>".
std::string GetArchiveDisplayName(uint64_t archive);
