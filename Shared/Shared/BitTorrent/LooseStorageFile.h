// A loose file of a torrent. While incomplete its data lives in "<path>.part", a log of records
// appended in the order they were written (little-endian, no header):
//     file offset (8 bytes) | length (8 bytes, a 32-bit count widened) | the data
// A record at an offset that already has one is not written again. Each record's data is also
// written at its own offset of a new file beside the final one ("<path>.copy-" and six characters),
// so that once the records cover every byte that file only needs the records it missed (those of an
// earlier run), one sync and a rename over the final name; then the ".part" goes. The log stays what
// a restart trusts: a kill at any moment leaves the log alone (and a new file the next start
// deletes), or the whole final file (with the log, which the next start deletes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Shared/BitTorrent/StorageFile.h"

namespace Shared::BitTorrent {

inline constexpr char kPartSuffix[] = ".part";
inline constexpr uint64_t kPartRecordHeaderSize = 16;

// Where one record of a ".part" log is.
struct PartRecord {
    uint64_t position = 0;  // of the record's header in the ".part" file
    uint64_t offset = 0;    // of its data in the final file
    uint64_t length = 0;
};
// Records by file offset.
using PartIndex = std::map<uint64_t, PartRecord>;

// Reads count bytes at position of a ".part" file; false on a short read.
using PartReader = std::function<bool(uint64_t position, void* buffer, uint32_t count)>;

// What a scan of a ".part" log found.
enum class PartScan {
    kWhole,     // every record whole
    kTornTail,  // whole records, then a last one cut short (a kill during its append)
    kDamaged,   // a negative or oversized length, or a record outside the file
    kStopped    // the callback asked to stop
};

// Scans a ".part" log of partSize bytes into *index (the first record of an offset is kept), and
// *wholeBytes (when given) gets the bytes of the whole records before the first that is not.
// callback->Progress is asked once per record.
PartScan ScanPartLogRecords(const PartReader& read, uint64_t partSize, uint64_t fileSize, ProgressCallback* callback,
                            PartIndex* index, uint64_t* wholeBytes = nullptr);
// True when the scan found every record whole.
bool ScanPartLog(const PartReader& read, uint64_t partSize, uint64_t fileSize, ProgressCallback* callback,
                 PartIndex* index);

// Whether the records cover every byte of a file of fileSize bytes.
bool PartRecordsCoverFile(const PartIndex& index, uint64_t fileSize);

// A new file beside the final one that a copy takes over: its open descriptor and its path.
struct NewFinalFile {
    int descriptor = -1;
    std::string path;
};

// The completion of a log: the given records copied into a new file beside the final one
// ("<path>.copy-" and six characters), which is synced once and renamed over the final name. With
// no new file given it makes one, and the records must cover the file; a given one already holds
// every byte the records do not. It works on descriptors of its own, so it runs on any thread while
// the file's owner goes on reading the log.
class FinalFileCopy {
public:
    FinalFileCopy(std::string path, uint64_t size, PartIndex index, NewFinalFile newFile = {});
    // A copy that never ran deletes its new file.
    ~FinalFileCopy();
    FinalFileCopy(const FinalFileCopy&) = delete;
    FinalFileCopy& operator=(const FinalFileCopy&) = delete;
    // False with the thread's error set, the new file deleted again and the final name untouched: a
    // full disk, a failed read, or cancel set (checked between pieces of the copy).
    bool Run(const std::atomic<bool>* cancel = nullptr);
    // Bytes the last Run copied from the log into the new file.
    uint64_t BytesCopied() const { return copied_; }

private:
    bool CopyRecords(int part, int target, const std::atomic<bool>* cancel);
    void DeleteNewFile();

    std::string path_;
    uint64_t size_;
    PartIndex index_;
    NewFinalFile newFile_;
    uint64_t copied_ = 0;
};

// Deletes the new files of copies cut short (by a kill) beside the given final paths: each folder
// is listed once, and only regular files named "<final name>.copy-" and six characters go.
void DeleteUnfinishedCopies(const std::vector<std::string>& finalPaths);

class LooseStorageFile : public StorageFile {
public:
    LooseStorageFile();
    ~LooseStorageFile() override;

    // Makes the file's folder, takes an existing final file of the right size as complete (deleting
    // a log left beside it by a kill after the rename) and an empty file as created, else opens its
    // ".part" log: a torn last record is cut off, a damaged log restarts empty. A log that covers the
    // file is completed at once. False when a file cannot be opened; throws StorageException when
    // the folder cannot be made.
    bool Initialize(const StorageFileEntry& entry, ProgressCallback* callback);

    bool Read(uint64_t offset, void* buffer, uint64_t* length) override;
    bool Write(uint64_t offset, const void* buffer, uint64_t* length) override;
    bool IsComplete() override;
    int64_t GetSize() const override { return static_cast<int64_t>(size_); }
    const std::string& GetPath() const override { return path_; }
    // True when one record starts exactly at offset and holds at least length bytes.
    bool HasRange(uint64_t offset, int64_t length) override;
    int32_t GetKind() const override { return kLooseFile; }
    // Completes the file on the calling thread; false when the copy failed or one is under way.
    bool Complete() override;
    void Close() override;

    // Whether the data already lives in the final file.
    bool IsFinalFile() const;
    // The copy that completes the file when its log covers every byte and no copy is under way
    // (null otherwise); it takes over the new file written in place. The file is completing until
    // EndCompletion, its reads served by the log.
    std::unique_ptr<FinalFileCopy> BeginCompletion();
    // After the copy: when it renamed the new file into place, the final file takes over and the
    // log is deleted; otherwise the file stays a log, with its records, to be completed again.
    void EndCompletion(bool renamed);
    bool IsCompleting() const { return completing_; }
    // The path of the new file the writes go into in place, empty when there is none.
    std::string NewFilePath() const;

    class Internal;

private:
    std::string path_;
    uint64_t size_ = 0;
    std::unique_ptr<Internal> state_;
    bool completing_ = false;
};

}  // namespace Shared::BitTorrent
