/*
 * Gives an operation its do-nothing defaults, so a concrete class overrides just the phases it
 * takes part in, and turns an archive handle into printable text.
 */
#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"

#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "System/Kevra/SFile.h"

FileOperation::~FileOperation() = default;
InstallerStatus FileOperation::CalculateDiskSpaceAndInstallDuration() { return InstallerStatus(); }
InstallerStatus FileOperation::ConflictCheck() { return InstallerStatus(); }
InstallerStatus FileOperation::Preflight() { return InstallerStatus(); }
InstallerStatus FileOperation::Preload() { return InstallerStatus(); }
void FileOperation::AdvanceProgress() { InstallerProgress::Advance(durationWeight); }
InstallerStatus FileOperation::Postflight() { return InstallerStatus(); }
// An operation that keeps this default executes only after the jobs started before it have been
// collected.
uint32_t FileOperation::GetJobWaitFlags() { return kWaitBeforeExecute; }
int64_t FileOperation::GetRequiredDiskSpace() { return requiredDiskSpace; }

std::string GetArchiveDisplayName(uint64_t archive) {
    if (archive == 0) {
        return "<any>";
    }
    // Zero-filled, so the test of the first character reads a defined value; an empty name counts
    // as unknown.
    char name[1024] = {};
    if (SFileGetArchiveName(archive, name, sizeof name) && name[0] != '\0') {
        return name;
    }
    return "<unknown>";
}
