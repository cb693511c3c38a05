// Repack targets of loose files: FileTarget writes each output as a file under the current target
// path; ForkTarget writes the data or the resource fork of such a file, chosen by a "DF." or "RF."
// prefix on the input's name. Each holds one output at a time and takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"

// What both loose-file targets share: one member file and its handle, the output's conflict record
// (only where the install may write), the discard and the release.
class LooseTarget : public RepackTarget {
public:
    LooseTarget(const ConflictResolution& resolution, const UninstallInfo& uninstall, const char* className)
        : RepackTarget(resolution, uninstall), className_(className) {}

    InstallerStatus ConflictCheckFile(const std::string& name) override;
    InstallerStatus ConflictCheck() override { return InstallerStatus(); }
    // Cuts the output to 0 bytes and closes it; no disk space is counted.
    InstallerStatus Discard(uint32_t handle) override;
    // Flushes and closes a file left open when the run backs out.
    InstallerStatus ReleaseTarget() override;
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }

protected:
    // The working path of an output the install may write, or the path check's error.
    InstallerStatus AllowedWorkingPath(const std::string& name, std::string* working) const;
    // Takes a table handle for the member file's open handle.
    uint32_t TakeHandle();
    // Counts bytes, rounded up to 4096, as consumed disk space and closes the output.
    InstallerStatus CountAndClose(uint32_t handle, uint64_t bytes);

    InstallerFile file_;
    uint32_t handle_ = 0;

private:
    const char* className_;
};

class FileTarget : public LooseTarget {
public:
    FileTarget(const ConflictResolution& resolution, const UninstallInfo& uninstall)
        : LooseTarget(resolution, uninstall, "FileTarget") {}

    bool IsWholeFileTarget() override { return true; }
    // Options: "/"-separated key/value pairs; "type_and_creator" with 8 characters sets both codes.
    InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                         const std::string& options, uint32_t flags, uint32_t* handle) override;
    InstallerStatus Write(uint32_t handle, const void* data, uint32_t size, int64_t offset) override;
    // Counts the bytes written.
    InstallerStatus Close(uint32_t handle) override { return CountAndClose(handle, bytesWritten_); }
    // While a program whose bundle is at the path runs (and the path was there before the install),
    // waits with a blinking progress message; CANCEL on back-out.
    InstallerStatus WaitForFilesInUse(const std::string& name) override;
    // An "Info.plist" output touches the bundle folder that holds it.
    InstallerStatus PostflightFile(const std::string& name) override;

private:
    uint32_t bytesWritten_ = 0;
};

class ForkTarget : public LooseTarget {
public:
    ForkTarget(const ConflictResolution& resolution, const UninstallInfo& uninstall)
        : LooseTarget(resolution, uninstall, "ForkTarget") {}

    bool IsWholeFileTarget() override { return false; }
    InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                         const std::string& options, uint32_t flags, uint32_t* handle) override;
    // A data-fork write that reaches the declared size and ends in a ":VER" trailer applies its
    // Finder information (and, with bit 0, leaves the trailer out).
    InstallerStatus Write(uint32_t handle, const void* data, uint32_t size, int64_t offset) override;
    // Counts the declared size.
    InstallerStatus Close(uint32_t handle) override { return CountAndClose(handle, declaredSize_); }
    InstallerStatus WaitForFilesInUse(const std::string&) override { return InstallerStatus(); }
    InstallerStatus PostflightFile(const std::string&) override { return InstallerStatus(); }

private:
    uint32_t resourceFork_ = 0;
    uint32_t declaredSize_ = 0;
    uint32_t written_ = 0;
};

// Where the wait for a running program meets the process table and the clock; tests replace them.
struct FileInUseSeams {
    std::function<bool(const std::string& nativePath)> isRunning;  // a program's bundle is at the path
    std::function<void(uint32_t milliseconds)> sleepMs;
};
// The seams in use (the installer thread's only); RestoreFileInUseSeams puts the real ones back.
FileInUseSeams& GetFileInUseSeams();
void RestoreFileInUseSeams();

// The Finder-information trailer (":VER") a data-fork input may end in: its last 32 bytes.
struct VersionTrailer {
    uint32_t flags = 0;  // bit 0 not data, bit 1 type and creator, bit 3 the flags in bits 16-31
    uint32_t type = 0;
    uint32_t creator = 0;
};
bool ReadVersionTrailer(const uint8_t* data, uint32_t size, VersionTrailer* out);

// The pairs of an options text ("key/value/key/value"), up to the first empty key or value; the
// value of "type_and_creator" when it has exactly 8 characters, as the two big-endian codes.
bool ParseTypeAndCreator(const std::string& options, uint32_t* type, uint32_t* creator);
