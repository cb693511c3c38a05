// The repack target of a "kvr" element: every output becomes a file of one KVR archive, created
// when the archive file is empty, else opened. The archive opens lazily, under the target's lock,
// by the first operation that needs it (which may run on a job worker); the release waits for the
// installer jobs, flushes and closes the archive and counts its growth as consumed disk space.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"

// Whether an archive keeps an output in stored form: its extension names a format that compresses no
// further ("swf" counting as one when swfStored), or its name holds "OpenGLShaders".
bool IsStoredArchiveOutput(const std::string& name, bool swfStored);

class KVRTarget : public RepackTarget {
public:
    // archivePath: the installer path of the archive file; version 3 makes a version-3 archive.
    KVRTarget(const std::string& archivePath, int32_t version, const ConflictResolution& resolution,
              const UninstallInfo& uninstall, const std::string& options);

    bool IsWholeFileTarget() override { return true; }
    bool IsKVRTarget() override { return true; }
    InstallerStatus ConflictCheckFile(const std::string&) override { return InstallerStatus(); }
    // The archive file is the object this element creates or replaces.
    InstallerStatus ConflictCheck() override;
    // 0x200 (compressed) for every name but the stored formats and the shader folder.
    uint32_t ShouldCompress(const std::string& name, uint32_t flags) override;
    // Options: "delete_marker" pairs write a delete marker for the name first.
    InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                         const std::string& options, uint32_t flags, uint32_t* handle) override;
    InstallerStatus Write(uint32_t handle, const void* data, uint32_t size, int64_t offset) override;
    InstallerStatus Close(uint32_t handle) override;
    // Closes the output and deletes its name again; never fails.
    InstallerStatus Discard(uint32_t handle) override;
    InstallerStatus WaitForFilesInUse(const std::string&) override { return InstallerStatus(); }
    InstallerStatus PostflightFile(const std::string&) override { return InstallerStatus(); }
    InstallerStatus OpenCompressor(const std::string& name, uint32_t flags, SFileHandle** compressor) override;
    InstallerStatus ReleaseTarget() override;
    float GetDurationFactor() override { return 6.0f; }
    float GetDiskSpaceFactor() override { return 0.5f; }
    InstallerStatus DoKVRCopy(KVRFile& source, const std::string& name) override;
    // Opens the archive when it is not open yet; a failed open is tried again by the next call.
    InstallerStatus GetKVRArchive(uint64_t* archive) override;

    // Adds the archive file's growth (or shrink) since it was opened to the consumed disk space.
    InstallerStatus ReportConsumedDiskSpace(SFileHandle* baseFile);

private:
    std::string NativeArchivePath() const;
    // "<archive path> : <name>" in native form.
    std::string Joined(const std::string& name) const;

    uint64_t archive_ = 0;
    std::string archivePath_;
    int64_t archiveFileSize_ = 0;
    std::recursive_mutex lock_;
    int32_t version_ = 0;
};
