// The storage of one torrent over the core library's file stack: the map from torrent offsets to the
// storage files (one per file of size above 0), the disk space check, and the translation of storage
// errors into libtorrent's. ZenDiskIO (libtorrent's disk interface) runs it; the downloader reaches
// it for the free-space test, invalid pieces and the tag filter.
//
// Every operation takes the storage's own lock, so the disk threads and the downloader thread may
// call it at once. A loose file's pieces go into its log and, in place, into the new file that
// becomes its final file; the storage's own completion worker starts the disk writes of those new
// files as pieces come, and completes a file whose log holds every byte (the records its new file
// lacks copied, one sync, the rename) without that lock: pieces of other files go on being written
// and read meanwhile, and the file itself is read from its log until its final file is in place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/bitfield.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include "Shared/Shared/BitTorrent/DiskJobPool.h"
#include "Shared/Shared/BitTorrent/LooseStorageFile.h"
#include "Shared/Shared/BitTorrent/NotificationSink.h"
#include "Shared/Shared/BitTorrent/StorageFile.h"
#include "Shared/Shared/BitTorrent/TagFilter.h"
#include "System/Lock/Lock.h"
#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace Shared::BitTorrent {

// What the downloader gives the storage of each torrent it adds.
struct StorageParameters {
    NotificationSink* sink = nullptr;  // not owned
    std::vector<std::string> tags;     // the download's tags, for the storage's tag filter
    bool sparse = false;
};

// The callback the storage hands to every storage file.
class ZenStorageProgressCallback : public ProgressCallback {
public:
    ZenStorageProgressCallback(NotificationSink* sink, std::unique_ptr<TagFilter> filter, bool sparse);
    // A long scan stops once the downloader is shutting down.
    bool Progress(uint64_t amount) override;
    bool AcceptsTags(const std::vector<std::string>& tags) override;
    bool UseSparse() override { return sparse_; }
    TagFilter& Filter() { return *filter_; }

private:
    NotificationSink* sink_;
    std::unique_ptr<TagFilter> filter_;
    bool sparse_;
};

// The storage files of a torrent by their offset in the torrent's byte space.
class StorageFileMap {
public:
    enum Result : int { kOk = 0, kShortRead = 1, kOutsidePiece = 4, kShortWrite = 5 };

    StorageFileMap(int64_t pieceLength, int64_t pieceCount);

    // Creates the storage file of every entry (in order); false when one cannot be made, the files
    // made before it staying in the map. May throw StorageException.
    bool Build(const std::vector<StorageFileEntry>& entries, ProgressCallback* callback);
    int64_t PieceSize(int64_t piece) const;
    // Both refuse a range outside the piece (kOutsidePiece) without touching a file; a storage file
    // that fails with an error code set throws StorageException.
    int ReadPiece(int64_t piece, int64_t offset, int64_t size, void* buffer);
    int WritePiece(int64_t piece, int64_t offset, int64_t size, const void* buffer);
    // True when every storage file the piece touches has the piece's range.
    bool HasPiece(int64_t piece);
    bool InvalidatePiece(int64_t piece);
    // The loose files the piece touches whose logs hold every byte now, not completed yet.
    std::vector<LooseStorageFile*> FilesCompletedBy(int64_t piece);
    // Every loose file whose log holds every byte and that is not completed yet.
    std::vector<LooseStorageFile*> FilesToComplete();
    // The new files (LooseStorageFile::NewFilePath) of the loose files the piece touches.
    std::vector<std::string> NewFilesWrittenBy(int64_t piece);
    void CloseAll();
    uint64_t Total() const { return total_; }
    size_t FileCount() const { return files_.size(); }
    // The storage file that holds the torrent byte at offset, or null.
    StorageFile* FileAt(uint64_t offset) const;

private:
    enum class Operation { Read, Write, Has, Invalidate };
    int64_t Dispatch(Operation operation, int64_t piece, int64_t offset, int64_t size, uint8_t* buffer);
    bool Run(Operation operation, StorageFile* file, uint64_t position, uint64_t length, uint8_t* buffer);
    // The loose files the piece touches (none for a piece outside the torrent).
    std::vector<LooseStorageFile*> LooseFilesOf(int64_t piece);

    std::map<uint64_t, std::unique_ptr<StorageFile>> files_;
    uint64_t total_ = 0;
    int64_t pieceLength_;
    int64_t pieceCount_;
};

// The path of a torrent file under the save path: relative, without ".." components, at most 1024
// characters. False with the reason in *error otherwise.
bool JoinUnderSavePath(const std::string& savePath, const std::string& relative, std::string* full,
                       std::string* error);

// libtorrent's error for a core library error code (the codes of System/Error/Error.h; a system error
// number N arrives as 100 + N).
lt::error_code MapStorageError(int32_t coreCode);

class TorrentStorage {
public:
    // The storage of info's files under savePath. The piece hashes are kept so that pieces can be
    // checked before they are written.
    TorrentStorage(std::shared_ptr<const lt::torrent_info> info, const lt_ext::torrent_keys& keys,
                   const std::string& savePath, const StorageParameters& parameters);
    ~TorrentStorage();
    TorrentStorage(const TorrentStorage&) = delete;
    TorrentStorage& operator=(const TorrentStorage&) = delete;

    // Runs the disk space check and builds the file map, once; throws StorageException (code 11
    // with the save path when the space is too little). A failure is also kept (InitError).
    void Initialize();
    bool IsInitialized() const;
    // Initialize, with a failure turned into the error it keeps; true when initialized.
    bool TryInitialize();
    // The libtorrent error of a failed Initialize (no error when none), and its text.
    const lt::storage_error& InitError() const { return initError_; }
    const std::string& InitErrorText() const { return initErrorText_; }

    // The free space of the save path's volume exceeds what the wanted files still need by more than
    // one MiB. Updates TotalSize.
    bool HasEnoughSpace();
    int64_t TotalSize() const { return totalSize_.load(); }

    // One bit per piece: the pieces whose data every storage file has (after TryInitialize).
    lt::typed_bitfield<lt::piece_index_t> PresentPieces();
    bool HasPiece(lt::piece_index_t piece);
    // Tells the storage files of the piece that its range is no longer valid; true when the whole
    // piece was covered.
    bool InvalidatePiece(lt::piece_index_t piece);
    TagFilter& GetTagFilter() { return callback_.Filter(); }

    // Reads size bytes at offset of piece into buffer; false with the error in *error.
    bool Read(lt::piece_index_t piece, int offset, int size, char* buffer, lt::storage_error* error);
    // Writes a whole piece whose hash has passed and starts the completion of the files it finishes.
    bool WritePiece(lt::piece_index_t piece, const char* data, int size, lt::storage_error* error);
    void CloseFiles();
    // Completes the files whose bytes are all present (a completion that failed on a full disk
    // earlier is tried again) and waits for every completion under way; false when one is still not
    // finished.
    bool CompleteFiles();
    // Waits until no completion is under way.
    void WaitForCompletions();
    // Bytes the completions wrote into final files so far.
    uint64_t CompletionBytes() const { return completionBytes_.load(); }
    // Tests: runs on the completion worker before each copy (set before the first piece is written).
    void SetBeforeCompletion(std::function<void()> hook) { beforeCompletion_ = std::move(hook); }

    const lt::file_storage& Files() const { return info_->files(); }
    const lt::sha1_hash& InfoHash() const { return infoHash_; }
    lt::sha1_hash ExpectedHash(lt::piece_index_t piece) const { return info_->hash_for_piece(piece); }
    // Whether libtorrent's index names a pad file (no data of its own; it reads as zeros).
    bool IsPadFile(lt::file_index_t index) const { return info_->files().pad_file_at(index); }

private:
    std::vector<StorageFileEntry> Entries(bool throwOnBadPath);
    bool SpaceCheck();
    // Hands each file's copy to the completion worker (the lock held).
    void StartCompletions(const std::vector<LooseStorageFile*>& files);
    // Has the completion worker start the disk writes of new files a piece went into, so that
    // their sync at the end has little left and their dirty pages never pile up; the piece path
    // does not wait for the disk. One job per file at a time.
    void StartWritebacks(const std::vector<std::string>& paths);
    DiskJobPool& Completer();
    // The storage error of an exception (the file named by its index, else the first file).
    lt::storage_error ToStorageError(const StorageException& exception, lt::operation_t operation) const;

    mutable Zentrova::Lock::Mutex mutex_;
    std::shared_ptr<const lt::torrent_info> info_;
    lt::sha1_hash infoHash_;
    std::vector<lt_ext::file_keys> fileKeys_;
    std::string savePath_;
    ZenStorageProgressCallback callback_;
    std::unique_ptr<StorageFileMap> map_;
    bool initialized_ = false;
    std::atomic<int64_t> totalSize_{0};
    lt::storage_error initError_;
    std::string initErrorText_;

    // The completion worker, made at the first completion; the destructor stops it (a copy under
    // way gives up, keeping its log) before the files go.
    std::unique_ptr<DiskJobPool> completer_;
    std::shared_ptr<DiskJobPool::Queue> completions_;
    std::shared_ptr<DiskJobPool::Queue> writebacks_;
    std::set<std::string> writebacksPosted_;  // under completionMutex_
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> completionBytes_{0};
    std::mutex completionMutex_;
    std::condition_variable completionsIdle_;
    int completionsRunning_ = 0;  // under completionMutex_
    std::function<void()> beforeCompletion_;
};

}  // namespace Shared::BitTorrent
