// The repack target of a "streamkvr" or "migratekvr" element: a streamed archive that the planning
// made at its full size, whose blocks the installer's write jobs fill at known offsets of the
// archive file. The archive is opened lazily under the target's lock, never created. While it is
// built the archive has an entry of its own in the streaming manifest; the release records the
// archive's file version in that entry and in the storage trailer of the file, which a later run's
// conflict check compares.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"

// The streaming manifest's entry of a path (installer or native form), whether the streaming layer
// serves it or not: its data size and file version. False when the manifest has none.
bool FindStreamingEntry(const std::string& path, int64_t* size, int32_t* version);

class StreamingKVRTarget : public RepackTarget {
public:
    // archivePath: the installer path of the streamed archive.
    StreamingKVRTarget(const std::string& archivePath, const ConflictResolution& resolution,
                       const UninstallInfo& uninstall);

    bool IsWholeFileTarget() override { return true; }
    bool IsKVRTarget() override { return true; }
    bool IsStreamingKVRTarget() override { return true; }
    InstallerStatus ConflictCheckFile(const std::string&) override { return InstallerStatus(); }
    // Registers the archive unless a plain install finds it there, or it is already current.
    InstallerStatus ConflictCheck() override;
    // As the archive target, with "swf" stored too and a few ".ogg" sounds compressed.
    uint32_t ShouldCompress(const std::string& name, uint32_t flags) override;
    // No file entry is made: the handle is the archive's own base file (the same for every output).
    InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                         const std::string& options, uint32_t flags, uint32_t* handle) override;
    // Writes at the 64-bit offset of the archive file; error id 105 when the disk is full.
    InstallerStatus Write(uint32_t handle, const void* data, uint32_t size, int64_t offset) override;
    InstallerStatus Close(uint32_t) override { return InstallerStatus(); }
    InstallerStatus Discard(uint32_t) override { return InstallerStatus(); }
    // Declares the range present in the file's partial storage without writing it. Only this
    // file's storage record is told: no switch that other threads' writes would see is touched.
    InstallerStatus MarkWritten(uint32_t handle, uint32_t size, int64_t offset) override;
    InstallerStatus WaitForFilesInUse(const std::string&) override { return InstallerStatus(); }
    InstallerStatus PostflightFile(const std::string&) override { return InstallerStatus(); }
    InstallerStatus OpenCompressor(const std::string& name, uint32_t flags, SFileHandle** compressor) override;
    // Waits for the jobs, closes the archive and, when everything went well and a version was set,
    // records that version; then drops the manifest entry this target added.
    InstallerStatus ReleaseTarget() override;
    float GetDurationFactor() override { return 6.0f; }
    float GetDiskSpaceFactor() override { return 0.5f; }
    // Opens the archive when it is not open yet; a failed open is tried again by the next call.
    InstallerStatus GetKVRArchive(uint64_t* archive) override;
    InstallerStatus SetKVRVersion(int32_t version) override;
    // Adds an entry for the archive (name: its installer or native path) unless the manifest has one.
    void AddManifestEntry(const std::string& name, const Zentrova::Streaming::Manifests::FileItem& item) override;
    void RemoveManifestEntry() override;

    // The file at the path (installer form) ends in a storage trailer that records the manifest
    // entry's size and version, as the file lies on the disk.
    static bool IsArchiveCurrent(const std::string& path);

private:
    std::string NativeArchivePath() const;
    // Writes the version into the manifest entry and the file's storage trailer (failures silent).
    void RecordVersion();
    InstallerStatus WriteFailure(SFileHandle* file, int32_t errorId) const;

    SFileHandle* baseFile_ = nullptr;
    uint32_t baseHandle_ = 0;
    uint64_t archive_ = 0;
    std::string archivePath_;
    int32_t version_ = 0;
    std::string entryName_;
    std::recursive_mutex lock_;
};
