/*
 * Picks the storage object for one torrent file from its type and tags, and holds what the kinds
 * share: the error type, the making of folders and the files that store nothing. Streaming and
 * loose objects are made first and then initialized; when that fails the caller gets null.
 */
#include "Shared/Shared/BitTorrent/StorageFile.h"

#include <algorithm>
#include <cstring>

#include "Shared/Shared/BitTorrent/LooseStorageFile.h"
#include "Shared/Shared/BitTorrent/StreamingStorageFile.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Shared::BitTorrent {

StorageException::StorageException(int32_t code, const std::string& file, int32_t fileIndex)
    : code_(code), file_(file), fileIndex_(fileIndex) {
    char text[1024];
    Zentrova::String::Printf(text, sizeof(text), "StorageException - file: %s - Zentrova::File::Error: %d",
                             file.c_str(), code);
    message_ = text;
}

bool StorageFile::InvalidateRange(uint64_t, int64_t) { return true; }

ZeroStorageFile::ZeroStorageFile(const StorageFileEntry& entry)
    : path_(entry.path), size_(entry.size > 0 ? static_cast<uint64_t>(entry.size) : 0) {
    SetFileIndex(entry.fileIndex);
}

// Shortens the length instead of failing: with size 120, a read of 100 at offset 50 gives 70
// zeros, and one at 120 gives none.
bool ZeroStorageFile::Read(uint64_t offset, void* buffer, uint64_t* length) {
    *length = offset >= size_ ? 0 : std::min(size_ - offset, *length);
    std::memset(buffer, 0, static_cast<size_t>(*length));
    return true;
}

bool ZeroStorageFile::Write(uint64_t, const void*, uint64_t*) { return true; }

void CreateFolderOf(const StorageFileEntry& entry) {
    // Cleared so that the code thrown below cannot stem from an earlier failure on this thread.
    Zentrova::Error::SetLastError(0);
    char folder[1025];
    Zentrova::File::SplitPath(entry.path.c_str(), folder, sizeof(folder), nullptr, 0);
    if (folder[0] != '\0' && !Zentrova::File::IsDirectory(folder) &&
        !Zentrova::File::CreateDirectoryEx(folder, true, false)) {
        throw StorageException(Zentrova::Error::GetLastError(), entry.path, entry.fileIndex);
    }
}

std::unique_ptr<StorageFile> CreateStorageFile(const StorageFileEntry& entry, ProgressCallback* callback) {
    if (Zentrova::String::EqualNoCase(entry.type.c_str(), "streaming")) {
        // Without a callback nothing can refuse the tags, so the file is stored.
        if (callback != nullptr && !callback->AcceptsTags(entry.tags)) {
            return std::make_unique<DummyStorageFile>(entry);
        }
        auto file = std::make_unique<StreamingStorageFile>();
        return file->Initialize(entry, callback) ? std::move(file) : nullptr;
    }
    if (Zentrova::String::EqualNoCase(entry.type.c_str(), "alignment")) {
        return std::make_unique<AlignmentStorageFile>(entry);
    }
    auto file = std::make_unique<LooseStorageFile>();
    return file->Initialize(entry, callback) ? std::move(file) : nullptr;
}

}  // namespace Shared::BitTorrent
