#include "Duvaz/Product/StreamingServices.h"

#include "System/File/File.h"
#include "System/Streaming/PartialFile.h"

namespace Zentrova::Streaming {

bool InitializeStreaming(const char* /*manifestPath*/, const char* /*baseFolder*/, uint32_t /*flags*/,
                         void* /*reserved*/) {
    return false;
}

void ForEachRequestStat(ManifestInfo* manifest, const std::function<bool(const ArchiveEntry&)>& visit) {
    if (manifest == nullptr) {
        return;
    }
    manifest->ForEachFileInfo(
        [](void* context, const FileInfoRecord* record) {
            const ArchiveEntry entry{record->fullPath, record->flags, record->size, record->fileVersion};
            return (*static_cast<const std::function<bool(const ArchiveEntry&)>*>(context))(entry);
        },
        const_cast<std::function<bool(const ArchiveEntry&)>*>(&visit));
}

bool IsStorageDataComplete(const char* path, uint64_t expectedSize) {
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
        complete = info.size == expectedSize || Storage::IsStorageFileComplete(handle, expectedSize, info.size);
    }
    File::Close(handle);
    return complete;
}

}  // namespace Zentrova::Streaming
