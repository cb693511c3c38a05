// The output side of the installer's repack machinery: a target made by a "repack_into" element
// hides where each output goes (loose files, forks, an archive, a streamed archive). Its 32-bit
// output handles index a process-wide table of open archive-library handles. The operations run on
// the installer's thread or on the one worker that runs write jobs, one output at a time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"
#include "System/Kevra/SFile.h"

class KVRFile;

namespace Zentrova::Streaming::Manifests {
class FileItem;
}  // namespace Zentrova::Streaming::Manifests

// The key and value pairs of a repack output's options text ("key/value/key/value"), up to the first
// pair whose key or value is empty.
std::vector<std::pair<std::string, std::string>> OptionPairs(const std::string& options);

// Outputs' archive-library handles as 32-bit values (0: none). Thread-safe.
namespace RepackHandles {
uint32_t Add(SFileHandle* file);
SFileHandle* Get(uint32_t handle);
// Forgets the handle (the file itself is not closed).
void Remove(uint32_t handle);
}  // namespace RepackHandles

class RepackTarget {
public:
    RepackTarget(const ConflictResolution& resolution, const UninstallInfo& uninstall)
        : resolution_(resolution), uninstall_(uninstall) {}
    virtual ~RepackTarget();
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    virtual bool IsWholeFileTarget() = 0;
    virtual bool IsKVRTarget() { return false; }
    virtual bool IsStreamingKVRTarget() { return false; }
    virtual InstallerStatus ConflictCheckFile(const std::string& name) = 0;
    virtual InstallerStatus ConflictCheck() = 0;
    virtual uint32_t ShouldCompress(const std::string& name, uint32_t flags);
    virtual InstallerStatus Open(const std::string& name, const std::string& inputName, uint32_t size,
                                 const std::string& options, uint32_t flags, uint32_t* handle) = 0;
    virtual InstallerStatus Write(uint32_t handle, const void* data, uint32_t size, int64_t offset) = 0;
    virtual InstallerStatus Close(uint32_t handle) = 0;
    virtual InstallerStatus Discard(uint32_t handle) = 0;
    virtual InstallerStatus MarkWritten(uint32_t handle, uint32_t size, int64_t offset);
    virtual InstallerStatus WaitForFilesInUse(const std::string& name) = 0;
    virtual InstallerStatus PostflightFile(const std::string& name) = 0;
    virtual InstallerStatus OpenCompressor(const std::string& name, uint32_t flags, SFileHandle** compressor);
    // Finishes the target; the installer state drops it afterwards.
    virtual InstallerStatus ReleaseTarget() = 0;
    virtual float GetDurationFactor() = 0;
    virtual float GetDiskSpaceFactor() = 0;
    virtual InstallerStatus DoKVRCopy(KVRFile& source, const std::string& name);
    virtual InstallerStatus GetKVRArchive(uint64_t* archive);
    virtual InstallerStatus SetKVRVersion(int32_t version);
    // No target takes a bit field.
    virtual InstallerStatus SetBitField(const void* bitField);
    virtual void AddManifestEntry(const std::string& name, const Zentrova::Streaming::Manifests::FileItem& item);
    virtual void RemoveManifestEntry();

    const ConflictResolution& Resolution() const { return resolution_; }
    const UninstallInfo& Uninstall() const { return uninstall_; }

protected:
    // The installer path of an output: the current target path followed by the name.
    static std::string FullPath(const std::string& name);

private:
    ConflictResolution resolution_;
    const UninstallInfo& uninstall_;
};
