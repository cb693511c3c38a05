// A loose file of a torrent. While incomplete its data lives in "<path>.part", a log of records
// appended in the order they were written (little-endian, no header):
//     file offset (8 bytes) | length (8 bytes, a 32-bit count widened) | the data
// A record at an offset that already has one is not written again. Once the records cover every
// byte of the file, each is copied to its own offset of the final file and the ".part" goes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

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

// Scans a ".part" log of partSize bytes into *index (the first record of an offset is kept). False
// for a damaged log: a cut-off record, a negative or oversized length, or a record outside a file of
// fileSize bytes; also when callback->Progress (once per record) answers false.
bool ScanPartLog(const PartReader& read, uint64_t partSize, uint64_t fileSize, ProgressCallback* callback,
                 PartIndex* index);

// Whether the records cover every byte of a file of fileSize bytes.
bool PartRecordsCoverFile(const PartIndex& index, uint64_t fileSize);

class LooseStorageFile : public StorageFile {
public:
    LooseStorageFile();
    ~LooseStorageFile() override;

    // Makes the file's folder, takes an existing final file of the right size as complete (and an
    // empty file as created), else opens (or restarts, when damaged) its ".part" log. False when a
    // file cannot be opened; throws StorageException when the folder cannot be made.
    bool Initialize(const StorageFileEntry& entry, ProgressCallback* callback);

    bool Read(uint64_t offset, void* buffer, uint64_t* length) override;
    bool Write(uint64_t offset, const void* buffer, uint64_t* length) override;
    bool IsComplete() override;
    int64_t GetSize() const override { return static_cast<int64_t>(size_); }
    const std::string& GetPath() const override { return path_; }
    // True when one record starts exactly at offset and holds at least length bytes.
    bool HasRange(uint64_t offset, int64_t length) override;
    int32_t GetKind() const override { return kLooseFile; }
    bool Complete() override;
    void Close() override;

    // Whether the data already lives in the final file.
    bool IsFinalFile() const;

    class Internal;

private:
    std::string path_;
    uint64_t size_ = 0;
    std::unique_ptr<Internal> state_;
};

}  // namespace Shared::BitTorrent
