/*
 * Passes the reads, writes and range queries of one torrent file on to a partial file. Initialize
 * has to run first, since it stores the path, size and version that each open uses; the other
 * calls fetch the file through Partial, which opens it if there is none. Those calls report
 * failure by returning false, while Initialize may also throw.
 */
#include "Shared/Shared/BitTorrent/StreamingStorageFile.h"

#include "System/Error/Error.h"
#include "System/File/File.h"

namespace Shared::BitTorrent {

namespace {

// Fits the plain function pointer of the preallocation parameters; the callback travels as the
// context, and a null one means carry on.
bool ReportProgress(uint64_t amount, void* context) {
    auto* callback = static_cast<ProgressCallback*>(context);
    return callback == nullptr || callback->Progress(amount);
}

}  // namespace

StreamingStorageFile::StreamingStorageFile() = default;
StreamingStorageFile::~StreamingStorageFile() = default;

bool StreamingStorageFile::Initialize(const StorageFileEntry& entry, ProgressCallback* callback) {
    path_ = entry.path;
    // A negative size becomes 0, as the cast alone would turn it into a huge unsigned number.
    size_ = entry.size > 0 ? static_cast<uint64_t>(entry.size) : 0;
    streamVersion_ = entry.streamVersion;
    SetFileIndex(entry.fileIndex);
    CreateFolderOf(entry);
    Zentrova::File::PreallocateInfo params;
    params.progress = &ReportProgress;
    params.progressContext = callback;
    // Cleared so that an error code thrown below does not stem from an earlier call.
    Zentrova::Error::SetLastError(0);
    partial_ = OpenLocalPartialFile(path_, size_, streamVersion_, &params);
    if (partial_ == nullptr) {
        if (params.result == Zentrova::File::kPreallocateNone) {
            throw StorageException(Zentrova::Error::GetLastError(), path_, entry.fileIndex);
        }
        return false;
    }
    Zentrova::Error::SetLastError(0);
    return true;
}

PartialFile* StreamingStorageFile::Partial() {
    // A failed open leaves the pointer null, so the next call tries again.
    if (partial_ == nullptr) {
        partial_ = OpenLocalPartialFile(path_, size_, streamVersion_, nullptr);
    }
    return partial_.get();
}

bool StreamingStorageFile::Read(uint64_t offset, void* buffer, uint64_t* length) {
    PartialFile* partial = Partial();
    // The length goes in as the bytes wanted and stays so on success; failure sets it to 0, so
    // there is no partial count.
    if (partial == nullptr || !partial->Read(buffer, offset, *length)) {
        *length = 0;
        return false;
    }
    return true;
}

bool StreamingStorageFile::Write(uint64_t offset, const void* buffer, uint64_t* length) {
    PartialFile* partial = Partial();
    if (partial == nullptr || !partial->WriteChunk(buffer, offset, *length)) {
        *length = 0;
        return false;
    }
    return true;
}

bool StreamingStorageFile::IsComplete() {
    PartialFile* partial = Partial();
    return partial != nullptr && partial->IsLocal(0, size_);
}

bool StreamingStorageFile::HasRange(uint64_t offset, int64_t length) {
    PartialFile* partial = Partial();
    // The sign is tested before the cast, so a negative length never reaches the partial file.
    return length >= 0 && partial != nullptr && partial->IsLocal(offset, static_cast<uint64_t>(length));
}

bool StreamingStorageFile::InvalidateRange(uint64_t offset, int64_t length) {
    PartialFile* partial = Partial();
    return length >= 0 && partial != nullptr && partial->MarkRemote(offset, static_cast<uint64_t>(length));
}

void StreamingStorageFile::Close() {
    // Flushes but keeps the partial file, so later calls go on using the same one until this
    // object is destroyed.
    if (partial_ != nullptr) {
        partial_->Flush();
    }
}

}  // namespace Shared::BitTorrent
