// The version refresh's checks of an install against its streaming manifest: every archive the
// manifest names is on the disk (complete where the manifest streams it), and the files extracted from
// the product's archives are in place with their sizes.
#include <set>
#include <string>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/OnDemandServices.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Product/StreamingState.h"
#include "System/File/File.h"
#include "System/Streaming/PartialFile.h"
#include "System/String/String.h"

namespace Duvaz {

namespace Streaming = Zentrova::Streaming;
using Zentrova::Lock::ScopedLock;

namespace {

constexpr uint32_t kStreamedArchive = 0x10;
constexpr uint32_t kPatchBits = 0x14;
constexpr uint32_t kPatchedArchive = 0x04;
constexpr size_t kPathBufferSize = 1024;

// The manifest is the calling thread's current one while the checks run.
class ThreadManifestScope {
public:
    explicit ThreadManifestScope(Streaming::ManifestInfo* manifest) { Streaming::SetThreadManifestInfo(manifest); }
    ~ThreadManifestScope() { Streaming::SetThreadManifestInfo(nullptr); }
    ThreadManifestScope(const ThreadManifestScope&) = delete;
    ThreadManifestScope& operator=(const ThreadManifestScope&) = delete;
};

std::string LowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return text;
}

// "metadata.blob", and the "<archive>-md5.lst" list of the archive itself.
bool IsOwnMetadata(const std::string& entry, const std::string& archiveName) {
    static const std::string kListEnding = "-md5.lst";
    const std::string name = LowerCase(entry);
    if (name == "metadata.blob") {
        return true;
    }
    if (name.size() <= kListEnding.size() || name.compare(name.size() - kListEnding.size(), kListEnding.size(),
                                                          kListEnding) != 0) {
        return false;
    }
    const std::string archive = LowerCase(Zentrova::File::GetFileName(archiveName.c_str()));
    return name.substr(0, name.size() - kListEnding.size()) + ".kvr" == archive;
}

}  // namespace

void ForEachManifestArchive(Streaming::ManifestInfo* manifest,
                            const std::function<bool(const ManifestArchiveEntry&)>& visit) {
    if (manifest == nullptr) {
        return;
    }
    manifest->ForEachFileInfo(
        [](void* context, const Streaming::FileInfoRecord* record) {
            const ManifestArchiveEntry entry{record->fullPath, record->flags, record->size, record->fileVersion};
            return (*static_cast<const std::function<bool(const ManifestArchiveEntry&)>*>(context))(entry);
        },
        const_cast<std::function<bool(const ManifestArchiveEntry&)>*>(&visit));
}

bool IsStorageDataComplete(const char* path, uint64_t expectedSize) {
    namespace File = Zentrova::File;
    File::FileHandle* handle = nullptr;
    if (path == nullptr ||
        !File::OpenOnStack(File::LocalStackRef(), path, File::kModeRead | File::kModeShareRead | File::kModeExisting,
                           &handle)) {
        return false;
    }
    File::FileInfo info{};
    bool complete = false;
    if (File::GetFileInfo(handle, &info)) {
        // A finished download is the plain data; a storage file still being filled carries its bitfield
        // and trailer after the data.
        complete = info.size == expectedSize || Zentrova::Storage::IsStorageFileComplete(handle, expectedSize, info.size);
    }
    File::Close(handle);
    return complete;
}

void Product::VerifyStreamingState() {
    Streaming::ManifestPtr manifest(new Streaming::ManifestInfo());
    if (!manifest->Load(GetManifestFilePath().c_str(), fields.installDir.c_str(), false)) {
        return;
    }
    manifest->SelectByTags(GetContentTags(false, true));
    ThreadManifestScope current(manifest.Get());
    ForEachManifestArchive(manifest.Get(),
                                  [this](const ManifestArchiveEntry& entry) { return CheckManifestArchive(entry); });
    if (fields.playable && !fields.useOldUpdater && !CheckLooseFiles()) {
        SetPlayable(false);
    }
}

bool Product::CheckManifestArchive(const ManifestArchiveEntry& entry) {
    if (entry.version > fields.currentVersion) {
        LogPrintf(kAgentErrorsLog, 0,
                  "Archive in manifest found while versioning with version (%d) greater than current version (%d): "
                  "%s\n",
                  entry.version, fields.currentVersion, entry.name.c_str());
        return true;
    }
    if (Zentrova::File::IsLocalFile(entry.name.c_str())) {
        const bool complete = IsArchiveDataComplete(entry);
        if ((entry.flags & kStreamedArchive) == 0 || complete) {
            ScopedLock state(&stateLock_);
            if (fields.downloadComplete && !complete) {
                fields.downloadComplete = false;
            } else if (fields.patchApplicationComplete && !HasCachedPatch(entry)) {
                fields.patchApplicationComplete = false;
            }
            return true;
        }
    }
    SetPlayable(false);
    return false;
}

bool Product::IsArchiveDataComplete(const ManifestArchiveEntry& entry) const {
    return IsStorageDataComplete(entry.name.c_str(), entry.size);
}

bool Product::HasCachedPatch(const ManifestArchiveEntry& entry) const {
    if ((entry.flags & kPatchBits) != kPatchedArchive) {
        return true;
    }
    const CacheResolver resolver(GetDataDirPath(), fields.updateIdentifier, std::string(),
                                 fields.baseUpdateFilesDirGiven ? fields.baseUpdateFilesDir.c_str() : nullptr);
    std::string cached;
    return resolver.BuildCacheNameForPath(entry.name, "patch", &cached) && Zentrova::File::IsFile(cached.c_str());
}

bool Product::CheckLooseFiles() {
    ProductArchives archives;
    if (!OpenProductArchives(*this, &archives)) {
        return true;
    }
    std::set<std::string> seen;
    bool intact = true;
    for (const auto& archive : archives) {
        const std::string archiveName = archive->GetName();
        archive->ForEachEntry(
            [&](const std::string& name, uint64_t size) {
                if (!seen.insert(LowerCase(name)).second || IsOwnMetadata(name, archiveName)) {
                    return true;
                }
                char path[kPathBufferSize];
                Zentrova::File::JoinPath(path, sizeof(path), fields.installDir.c_str(), name.c_str());
                Zentrova::File::FileInfo info{};
                intact = Zentrova::File::GetFileTimes(path, &info) && info.kind == 1 && info.size == size;
                return intact;
            },
            [](const std::string&) { return true; });
        if (!intact) {
            return false;
        }
    }
    return true;
}

}  // namespace Duvaz
