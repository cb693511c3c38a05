// Reading sectored files: the sector table (and the checksum table behind the last sector), and the
// sectors themselves, deciphered, checked and expanded in place.
//
// A sector table is never trusted: every sector must be stored in at most its logical length, since
// the raw sectors of a read are placed at the tail of the caller's buffer and expanded front to
// back into the same buffer.
#include <cstring>
#include <new>

#include "System/Kevra/Archive.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/NameHash.h"
#include "System/Kevra/StreamingServices.h"
#include "System/Util/StackBuffer.h"

namespace System_Kevra {

namespace {

using Zentrova::Kevra::kErrorBadArgument;
using Zentrova::Kevra::kErrorFileIo;
using Zentrova::Kevra::kErrorVerifyFailed;
using Zentrova::Kevra::RecordThreadError;

// A table of more words than this is refused (its file would claim 4 GiB of sector offsets).
constexpr uint64_t kMaxTableWords = UINT32_MAX / 4;

// The record's read entry once the tables are loaded: it goes straight to ReadData, without the
// check in LoadTables.
bool ReadThroughHandler(FileRecord* file, void* buffer, uint64_t position, uint32_t* amount) {
    return file->handler != nullptr && file->handler->ReadData(buffer, position, amount);
}

// The read entry from construction until LoadTables succeeds. A failed load leaves it in place, so
// the next read tries the tables again.
bool LoadThenRead(FileRecord* file, void* buffer, uint64_t position, uint32_t* amount) {
    return file->handler != nullptr && file->handler->InitializeAndRead(buffer, position, amount);
}

// Little-endian words of a table as read, in the host's order.
void WordsFromStored(uint32_t* words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        words[i] = Zentrova::Kevra::LoadLE32(reinterpret_cast<const uint8_t*>(&words[i]));
    }
}

// Rounds up without counting a sector too many: with 4096-byte sectors, 8192 bytes give 8191 /
// 4096 + 1 = 2 and 10000 bytes give 3. An empty file still counts as one sector.
uint64_t SectorCountOf(uint64_t size, uint32_t sectorSize) {
    return sectorSize == 0 || size == 0 ? 1 : (size - 1) / sectorSize + 1;
}

}  // namespace

// Chooses where the sector table lives and whether it must be read at all. tableRoom is memory
// lent by the caller; it is used when large enough and is not freed here. A single unit has its
// table ready at once, while a sectored file waits for LoadTables on the first read.
SectorReadHandler::SectorReadHandler(FileRecord* file, FileRecord* stackFile, uint32_t sectorSize,
                                     uint32_t* tableRoom, uint32_t tableWords)
    : KevraReadHandler(file, stackFile), sectorSize_(sectorSize) {
    Zentrova::Lock::InitMutex(&tableMutex_);
    const Zentrova::Kevra::FileEntry& entry = file->entry;
    if (Enciphered()) {
        fileKey_ = Zentrova::Kevra::ComputeFileKey(file->name, entry,
                                                   file->archive != nullptr ? file->archive->archiveStart : 0);
    }
    if (SingleUnit()) {
        // The whole file is one sector: a table in memory only, {0, stored size}.
        sectorCount_ = 1;
        sectorSize_ = static_cast<uint32_t>(std::min<uint64_t>(entry.fileSize, UINT32_MAX));
        // Both possible places are borrowed or part of the handler, which is why the ownership
        // below is kRecordTable: delete[] must not reach them.
        sectorTable_ = tableRoom != nullptr && tableWords >= 3 ? tableRoom : singleUnitTable_;
        tableWords_ = 3;
        tableOwnership_ = kRecordTable;
        sectorTable_[0] = 0;
        sectorTable_[1] = static_cast<uint32_t>(std::min<uint64_t>(entry.storedSize, UINT32_MAX));
        // The third word repeats the end, the same form that means "no checksum table" in a stored
        // table. A unit stored in 900 bytes gives {0, 900, 900}.
        sectorTable_[2] = sectorTable_[1];
        tablesLoaded_.store(true);
        return;
    }
    // A count above the limit is clamped to kMaxTableWords, and the two extra words then push it
    // over the limit in InitializeSectorTable, which refuses the file before making room.
    sectorCount_ = static_cast<uint32_t>(std::min<uint64_t>(SectorCountOf(entry.fileSize, sectorSize_), kMaxTableWords));
    // Two words more than the sectors: one for the end of the last sector and one for the end of
    // the checksum table behind it.
    if (tableRoom != nullptr && tableWords >= uint64_t(sectorCount_) + 2) {
        sectorTable_ = tableRoom;
        tableWords_ = tableWords;
        tableOwnership_ = kRecordTable;
    }
    file->readEntry.store(&LoadThenRead);
}

SectorReadHandler::~SectorReadHandler() {
    if (tableOwnership_ == kOwnedTable) {
        delete[] sectorTable_;
    }
    delete[] checksumTable_;
    Zentrova::Lock::DestroyMutex(&tableMutex_);
}

bool SectorReadHandler::SingleUnit() const { return (file_->entry.flags & Zentrova::Kevra::kBlockSingleUnit) != 0; }

bool SectorReadHandler::Enciphered() const { return (file_->entry.flags & Zentrova::Kevra::kBlockCipherMask) != 0; }

// Logical length of a sector: sectorSize_ for those before the last, and the remainder for the
// last. A file of 10000 bytes in 4096-byte sectors has lengths 4096, 4096 and 10000 - 8192 = 1808.
// An empty file gives 0.
uint32_t SectorReadHandler::SectorLength(uint32_t index) const {
    if (index + 1 < sectorCount_) {
        return sectorSize_;
    }
    const uint64_t before = uint64_t(sectorCount_ - 1) * sectorSize_;
    const uint64_t size = file_->entry.fileSize;
    return size > before ? static_cast<uint32_t>(std::min<uint64_t>(size - before, sectorSize_)) : 0;
}

// Makes room for at least the given number of words and keeps those already there. On failure the
// old table stays in use. A borrowed table that is too small is replaced by an owned one but not
// freed.
bool SectorReadHandler::EnsureTable(uint32_t words) {
    if (sectorTable_ != nullptr && tableWords_ >= words) {
        return true;
    }
    auto* table = new (std::nothrow) uint32_t[words]();
    if (table == nullptr) {
        return false;
    }
    if (sectorTable_ != nullptr) {
        std::memcpy(table, sectorTable_, size_t(std::min(tableWords_, words)) * sizeof(uint32_t));
    }
    if (tableOwnership_ == kOwnedTable) {
        delete[] sectorTable_;
    }
    sectorTable_ = table;
    tableWords_ = words;
    tableOwnership_ = kOwnedTable;
    return true;
}

void SectorReadHandler::RecordEntryError(int32_t code, const char* function, const char* detail) const {
    const Zentrova::Kevra::FileEntry& entry = file_->entry;
    RecordThreadError(code, "%s - %s entry: %lld %llu %llu %u %d", function, detail,
                      static_cast<long long>(entry.dataOffset), static_cast<unsigned long long>(entry.storedSize),
                      static_cast<unsigned long long>(entry.fileSize), entry.flags, static_cast<int>(entry.deltaFlag));
}

// ---- Reading -------------------------------------------------------------------------------------

bool SectorReadHandler::ReadData(void* buffer, uint64_t position, uint32_t* amount) {
    // Reads at or past the end succeed with an amount of 0, and longer ones are cut at the end of
    // the file. The cut amount is what the caller sees, also when the read fails afterwards.
    const uint64_t size = file_->entry.fileSize;
    if (position >= size || *amount == 0) {
        *amount = 0;
        return true;
    }
    *amount = static_cast<uint32_t>(std::min<uint64_t>(*amount, size - position));
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = position + *amount;
    bool ok = false;
    // The constructor builds a single unit's table from the entry without checking it, and
    // LoadTables returns early for it, so the check is made here on each read.
    if (SingleUnit() && !ValidateSectorTable()) {
        ok = false;
    } else if (position % sectorSize_ == 0 && (end % sectorSize_ == 0 || end == size)) {
        ok = ReadAndDecompressData(out, position, *amount);
    } else {
        ok = ReadThroughCache(out, position, *amount);
    }
    if (ok) {
        return true;
    }
    if (Streamed()) {
        return false;  // the streaming layer fetches what is missing
    }
    // The error handler gets the whole range again, not only the part that failed. If it answers
    // true, the buffer counts as filled.
    if (file_->errorHandler != nullptr &&
        file_->errorHandler->HandleNonStreamableFileError(file_, buffer, position, *amount)) {
        return true;
    }
    RecordThreadError(kErrorBadArgument, "%s - fail to repair non-streamed file offset %lld amount %d", "ReadData",
                      static_cast<long long>(position), static_cast<int>(*amount));
    return false;
}

// Splits a request into a partial head, whole sectors and a partial tail. With 4096-byte sectors
// in a 20000-byte file, 9000 bytes at 1000 become 3096 from the cached sector 0, 4096 read
// directly as sector 1, and 1808 from the cached sector 2.
bool SectorReadHandler::ReadThroughCache(uint8_t* buffer, uint64_t position, uint32_t amount) {
    const uint64_t end = position + amount;
    const uint64_t size = file_->entry.fileSize;
    uint32_t left = amount;
    // The head, when the request starts inside a sector or ends before the sector's end.
    const uint32_t first = static_cast<uint32_t>(position / sectorSize_);
    const uint32_t offset = static_cast<uint32_t>(position % sectorSize_);
    // The second test catches a request that starts on a boundary but ends inside the same sector;
    // there the head is the whole request.
    if (offset != 0 || left < SectorLength(first)) {
        const uint32_t head = std::min(left, SectorLength(first) - offset);
        if (!CopyFromCache(buffer, position, head)) {
            return false;
        }
        buffer += head;
        position += head;
        left -= head;
    }
    if (left == 0) {
        return true;
    }
    // Whole sectors straight into the caller's buffer; what is left of the last one from the cache.
    const uint32_t direct = end % sectorSize_ == 0 || end == size ? left : left - static_cast<uint32_t>(end % sectorSize_);
    if (direct > 0) {
        if (!ReadAndDecompressData(buffer, position, direct)) {
            return false;
        }
        buffer += direct;
        position += direct;
        left -= direct;
    }
    return left == 0 || CopyFromCache(buffer, position, left);
}

// The range must lie inside one sector, as only that sector is loaded; ReadThroughCache cuts its
// head and tail so that this holds.
bool SectorReadHandler::CopyFromCache(uint8_t* out, uint64_t position, uint32_t amount) {
    const auto index = static_cast<uint32_t>(position / sectorSize_);
    if (cachedSector_ != index && !LoadCachedSector(index)) {
        return false;
    }
    std::memcpy(out, sectorCache_.get() + position % sectorSize_, amount);
    return true;
}

bool SectorReadHandler::LoadCachedSector(uint32_t index) {
    // The buffer is about to be overwritten, so the old index is dropped first; otherwise a failed
    // read would leave it naming bytes that are gone. No sector can have this index, since the
    // count is held to kMaxTableWords.
    cachedSector_ = 0xFFFFFFFF;
    // The length comes from the entry: a single unit's claimed size is not taken on trust beyond
    // what a cache may reasonably hold, and memory that cannot be had fails the read.
    const uint32_t length = SectorLength(index);
    // A single unit is one sector as long as the file, so a small read inside it would need the
    // entire file in the cache. This bound limits that allocation.
    if (length > kMostCachedSectorBytes) {
        RecordThreadError(kErrorVerifyFailed, "%s - sector of %u bytes too large to cache", "LoadCachedSector", length);
        return false;
    }
    if (sectorCacheSize_ < length) {
        sectorCache_.reset(new (std::nothrow) uint8_t[length]);
        sectorCacheSize_ = sectorCache_ != nullptr ? length : 0;
        if (sectorCache_ == nullptr) {
            return false;
        }
    }
    // The full sector length is asked for, because ReadAndDecompressData refuses parts of sectors.
    if (!ReadAndDecompressData(sectorCache_.get(), uint64_t(index) * sectorSize_, length)) {
        return false;
    }
    cachedSector_ = index;
    return true;
}

// Reads the stored bytes of a run of whole sectors in one go and expands them inside the output
// buffer. position must be the start of a sector and amount above 0, since the last sector is
// found from position + amount - 1. The sector table must be loaded.
bool SectorReadHandler::ReadAndDecompressData(uint8_t* output, uint64_t position, uint32_t amount) {
    const auto first = static_cast<uint32_t>(position / sectorSize_);
    const auto last = static_cast<uint32_t>((position + amount - 1) / sectorSize_);
    if (last >= sectorCount_ || sectorTable_ == nullptr) {
        return false;
    }
    // In a 10000-byte file with 4096-byte sectors, 5904 bytes at 4096 cover sectors 1 and 2: 1 *
    // 4096 + 1808 = 5904. An amount that ends inside a sector does not match and is refused below.
    const uint64_t outputLength = uint64_t(last - first) * sectorSize_ + SectorLength(last);
    const uint32_t rawStart = sectorTable_[first];
    const uint32_t rawLength = sectorTable_[last + 1] - rawStart;
    // The validated table keeps every sector within its logical length, so the raw bytes fit.
    if (outputLength != amount || rawLength > outputLength) {
        return false;
    }
    // The raw bytes go to the tail so that expansion can run forward. Two 4096-byte sectors stored
    // in 1000 and 3000 bytes are read to 4192..8191; sector 0 then fills 0..4095 and does not
    // touch sector 1's raw bytes at 5192.
    if (!ReadPhysical(output + outputLength - rawLength, rawStart, rawLength)) {
        char detail[96];
        std::snprintf(detail, sizeof(detail), "PerformRead error %u %u %u %u", static_cast<unsigned>(position),
                      rawStart, rawLength, static_cast<unsigned>(outputLength));
        RecordEntryError(kErrorFileIo, "ReadAndDecompressData", detail);
        return false;
    }
    // ProcessSectors takes its range from these two members, so they must be set before the call.
    firstSector_ = first;
    lastSector_ = last;
    return ProcessSectors(output, static_cast<uint32_t>(outputLength), rawLength);
}

bool SectorReadHandler::ProcessSectors(uint8_t* output, uint32_t outputLength, uint32_t rawLength) {
    uint8_t* raw = output + outputLength - rawLength;
    const uint32_t base = sectorTable_[firstSector_];
    // The order must stay front to back. As no sector is stored longer than its logical length,
    // the output of sector i ends at or before the raw bytes of sector i + 1, and overlaps at most
    // its own.
    for (uint32_t i = firstSector_; i <= lastSector_; ++i) {
        const uint32_t length = sectorTable_[i + 1] - sectorTable_[i];
        const uint32_t expected = SectorLength(i);
        // Table offsets count from the start of the stored data, while raw holds only this run;
        // taking off base turns them into offsets in raw.
        if (!TransformSector(i, raw + (sectorTable_[i] - base), length, output + uint64_t(i - firstSector_) * sectorSize_,
                             expected)) {
            char detail[64];
            std::snprintf(detail, sizeof(detail), "transform error %u, %u %u", i, length, expected);
            RecordEntryError(kErrorVerifyFailed, "ProcessSectors", detail);
            // If the handler accepts the bad sector, the loop goes on and the read can still
            // succeed, with that sector's output left as the failed transform or the handler left
            // it.
            if (file_->errorHandler == nullptr || !file_->errorHandler->HandleBadData(i)) {
                return false;
            }
        }
    }
    return true;
}

// Undoes the storage steps in a fixed order: decipher, check, expand. The checksum covers the
// deciphered but still compressed bytes, so it can be tested neither earlier nor on the output.
// raw is changed in place.
bool SectorReadHandler::TransformSector(uint32_t index, uint8_t* raw, uint32_t rawLength, uint8_t* out,
                                        uint32_t expected) {
    if (Enciphered()) {
        // The cipher works on whole words, so the last 1 to 3 bytes are left as stored: of 1001
        // bytes, 1000 are deciphered. Each sector has its own key, the file key plus its index.
        Zentrova::Kevra::DecryptBlock(raw, rawLength & ~3u, fileKey_ + index);
    }
    // A checksum of 0 means that this sector is not checked.
    if (checksumTable_ != nullptr && checksumTable_[index] != 0 &&
        SectorChecksum(raw, rawLength) != checksumTable_[index]) {
        return false;
    }
    uint32_t size = expected;
    if ((file_->entry.flags & Zentrova::Kevra::kBlockCompressionMask) == Zentrova::Kevra::kBlockCompressed) {
        return System_SComp::Decompress(out, &size, raw, rawLength) && size == expected;
    }
    // A sector stored at its full length was not imploded and is only moved. It may overlap its
    // destination, hence memmove.
    if (rawLength == expected) {
        std::memmove(out, raw, expected);
        return true;
    }
    // The imploded bytes stand behind their output in the same buffer: the decoder reads a copy.
    Zentrova::Util::Buffer<4096> source;
    if (!source.Resize(rawLength)) {
        return false;
    }
    std::memcpy(source.Data(), raw, rawLength);
    return System_SComp::Explode(out, &size, source.Data(), rawLength) && size == expected;
}

// The first read of a sectored file. LoadTables gets false, so the tables are read without asking
// first whether their bytes are local. A failure is recorded here for streamed files too, where
// ReadData itself returns without an error of its own.
bool SectorReadHandler::InitializeAndRead(void* buffer, uint64_t position, uint32_t* amount) {
    if (!LoadTables(false) || !ReadData(buffer, position, amount)) {
        RecordThreadError(kErrorBadArgument, "%s - fail to repair offset %lld amount %d", "InitializeAndRead",
                          static_cast<long long>(position), static_cast<int>(*amount));
        return false;
    }
    return true;
}

// ---- Tables --------------------------------------------------------------------------------------

bool SectorReadHandler::LoadTables(bool checkLocality) {
    if (tablesLoaded_.load(std::memory_order_acquire)) {
        return true;
    }
    // Tested before the lock is taken, so a caller turned away here does not wait for another
    // thread's load.
    if (checkLocality && !RawRangeIsLocal(0, (uint64_t(sectorCount_) + 2) * 4)) {
        return false;
    }
    Zentrova::Lock::ScopedLock lock(&tableMutex_);
    // Another thread may have finished the load while this one waited for the lock.
    if (tablesLoaded_.load()) {
        return true;
    }
    if (!InitializeSectorTable(checkLocality) || !InitializeChecksumTable(checkLocality)) {
        return false;
    }
    // Both tables are complete before these two stores. The release pairs with the acquire load at
    // the top, so a thread that sees the flag set also sees the tables filled.
    file_->readEntry.store(&ReadThroughHandler);
    tablesLoaded_.store(true, std::memory_order_release);
    return true;
}

// The flag has no use here, since LoadTables has already tested the table's range.
bool SectorReadHandler::InitializeSectorTable(bool) {
    const uint64_t words = uint64_t(sectorCount_) + 2;
    const uint32_t bytes = static_cast<uint32_t>(words * 4);
    // A table that cannot stand inside the file's stored data, or inside the host file, is not read
    // (nor its room made).
    uint64_t hostSize = 0;
    // Only words - 1 must fit, because a file without checksums stores no word for their end. The
    // host file's size matters only when room must still be allocated: it stops a false file size
    // from asking for a huge table.
    const bool fits = words <= kMaxTableWords && (words - 1) * 4 <= file_->entry.storedSize &&
                      (sectorTable_ != nullptr ||
                       (Zentrova::Kevra::IOGetSize(stackFile_, &hostSize) && baseOffset_ <= hostSize &&
                        (words - 1) * 4 <= hostSize - baseOffset_));
    if (!fits || !EnsureTable(static_cast<uint32_t>(words)) || !ReadPhysical(sectorTable_, 0, bytes)) {
        const bool streamed = Streamed();
        RecordThreadError(kErrorFileIo, "%s - fail to read sector table of size:%u, streaming:%d",
                          "InitializeSectorTable", bytes, streamed ? 1 : 0);
        // Only a streamed file whose table fits may be rescued by the handler. Its result goes
        // through the same deciphering, byte order and validation as a normal read, so the handler
        // must leave the table in its stored form.
        if (!fits || !streamed || file_->errorHandler == nullptr ||
            !file_->errorHandler->HandleInitSectorTableError(file_, sectorTable_, 0, bytes)) {
            return false;
        }
    }
    if (Enciphered()) {
        // Sector i uses fileKey_ + i, so the table takes the key just before sector 0. This has to
        // come before the change of byte order, which works on the deciphered words.
        Zentrova::Kevra::DecryptBlock(sectorTable_, bytes, fileKey_ - 1);
    }
    WordsFromStored(sectorTable_, static_cast<uint32_t>(words));
    return ValidateSectorTable();
}

// Accepts a table only if its offsets rise strictly, stay within the stored size and give no
// sector more than its logical length; the in-place expansion rests on the last rule. For two
// 4096-byte sectors, {12, 1012, 4012} passes, while {12, 5012, 6012} fails, as 5000 exceeds 4096.
// The word after the last sector's end is not examined here.
bool SectorReadHandler::ValidateSectorTable() {
    const Zentrova::Kevra::FileEntry& entry = file_->entry;
    const bool boundByStoredSize = entry.storedSize <= UINT32_MAX;
    // The constructor clamps a single unit's sizes to 32 bits, so an entry with larger ones would
    // be read cut short; it is refused instead.
    bool fits = sectorTable_ != nullptr && (!SingleUnit() || (entry.fileSize <= UINT32_MAX && boundByStoredSize));
    for (uint32_t i = 1; fits && i <= sectorCount_; ++i) {
        const uint32_t start = sectorTable_[i - 1];
        const uint32_t end = sectorTable_[i];
        if (end <= start || (boundByStoredSize && end > entry.storedSize) || end - start > SectorLength(i - 1)) {
            char detail[64];
            std::snprintf(detail, sizeof(detail), "fail to validate %u %u %u", i, end, start);
            RecordEntryError(kErrorFileIo, "ValidateSectorTable", detail);
            return false;
        }
    }
    // Reached with fits false only when the first test failed, in which case the loop did not run.
    if (!fits) {
        char detail[64];
        std::snprintf(detail, sizeof(detail), "fail to validate %u %u %u", 1u, sectorTable_ != nullptr ? sectorTable_[1] : 0,
                      0u);
        RecordEntryError(kErrorFileIo, "ValidateSectorTable", detail);
    }
    return fits;
}

bool SectorReadHandler::InitializeChecksumTable(bool checkLocality) {
    const uint32_t count = sectorCount_;
    const uint64_t entriesSize = uint64_t(count) * 4;
    // The first sector starts right behind the table, so its offset tells whether the checksum
    // word exists. With 3 sectors a table with that word takes 20 bytes: a first offset of 16
    // means it is absent, and the word read in its place is sector data.
    if (sectorTable_[0] < entriesSize + 8 || sectorTable_[count] == sectorTable_[count + 1]) {
        return true;  // no checksum table: no sector is checked
    }
    const uint32_t stored = sectorTable_[count + 1] - sectorTable_[count];
    auto refused = [this]() {
        // The handler may let the file be read without sector checks.
        return file_->errorHandler != nullptr && file_->errorHandler->HandleReadChecksumError(file_);
    };
    // Also catches an end before the start: 4000 - 4012 wraps to 4294967284, far above the size of
    // the table. Past this test the stored bytes fit the buffer allocated below.
    if (stored > entriesSize) {
        RecordThreadError(kErrorFileIo, "%s - fail to validate checksum %u %u", "InitializeChecksumTable", stored,
                          static_cast<uint32_t>(entriesSize));
        return refused();
    }
    if (checkLocality && !RawRangeIsLocal(sectorTable_[count], stored)) {
        // Fails without asking the handler: data that has not arrived yet is no reason to give up
        // the sector checks.
        return false;
    }
    auto* table = new (std::nothrow) uint32_t[count]();
    if (table == nullptr) {
        return false;
    }
    if (!ReadPhysical(table, sectorTable_[count], stored)) {
        delete[] table;
        RecordThreadError(kErrorFileIo, "%s - fail to read checksum %u %u", "InitializeChecksumTable",
                          sectorTable_[count], stored);
        return refused();
    }
    uint32_t size = static_cast<uint32_t>(entriesSize);
    // The table serves as both source and destination. It must expand to exactly one word per
    // sector, because TransformSector indexes it by sector.
    if (!System_SComp::Decompress(table, &size, table, stored) || size != entriesSize) {
        delete[] table;
        RecordThreadError(kErrorVerifyFailed, "%s - fail to decompress checksum %u", "InitializeChecksumTable", stored);
        return refused();
    }
    WordsFromStored(table, count);
    delete[] checksumTable_;
    checksumTable_ = table;
    return true;
}

// Tells whether a range of the file's stored data can be read without fetching. An empty range
// counts as local, which also keeps offset + length - 1 below from wrapping.
bool SectorReadHandler::RawRangeIsLocal(uint64_t offset, uint64_t length) const {
    if (stackFile_ == nullptr || length == 0) {
        return true;
    }
    Zentrova::Storage::HostFileStorage* storage = Zentrova::Storage::FindHostFileStorage(stackFile_->baseFile);
    const uint64_t start = stackFile_->viewOffset + baseOffset_;
    if (!Zentrova::Kevra::IsArchiveRangeLocal(storage, start + offset, length)) {
        return false;
    }
    const uint32_t chunk = file_->archive != nullptr ? file_->archive->header.md5ChunkSize : 0;
    if (chunk == 0) {
        return true;
    }
    // The MD5 list behind the stored data: one digest per chunk the range touches.
    const uint64_t firstChunk = offset / chunk;
    const uint64_t lastChunk = (offset + length - 1) / chunk;
    // Digests take 16 bytes each. With 4096-byte chunks, 5000 bytes at 5000 touch chunks 1 and 2,
    // so 32 bytes at 16 past the stored data must be local as well.
    return Zentrova::Kevra::IsArchiveRangeLocal(storage, start + file_->entry.storedSize + 16 * firstChunk,
                                                16 * (lastChunk - firstChunk + 1));
}

// ---- Spans ---------------------------------------------------------------------------------------

bool SectorReadHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* amount, bool check) {
    const Zentrova::Kevra::FileEntry& entry = file_->entry;
    if (*offset >= entry.fileSize) {
        *offset = entry.storedSize;
        *amount = 0;
        return true;
    }
    // The whole file needs no table: the answer is all its stored bytes, with the sector and
    // checksum tables included.
    if (*offset == 0 && *amount >= entry.fileSize) {
        *amount = static_cast<uint32_t>(std::min<uint64_t>(entry.storedSize, UINT32_MAX));
        return true;
    }
    if (!LoadTables(check)) {
        RecordThreadError(kErrorBadArgument, "%s - fail to initialize sector table for read offset %lld amount %d",
                          "GetPhysicalAddressSpan", static_cast<long long>(*offset), static_cast<int>(*amount));
        return false;
    }
    // A single unit can only be expanded as a whole, so any part of it needs all of its stored
    // bytes.
    if (SingleUnit()) {
        *offset = 0;
        *amount = sectorTable_[1];
        return true;
    }
    const auto first = static_cast<uint32_t>(*offset / sectorSize_);
    // With 4096-byte sectors, 4000 bytes at 5000 run from sector 1 to 9000 / 4096 = 2. The clamp
    // keeps last + 1 inside the table when the range runs past the end of the file.
    const auto last = static_cast<uint32_t>(std::min<uint64_t>((*offset + *amount) / sectorSize_, sectorCount_ - 1));
    IORequest span;
    std::memset(&span, 0, sizeof(span));
    span.opcode = kIOPhysicalSpan;
    span.position = sectorTable_[first];
    span.count = sectorTable_[last + 1] - sectorTable_[first];
    span.check = check ? 1 : 0;
    // The layers beneath (an MD5-block record) may widen the span.
    if (stackFile_ != nullptr && !Zentrova::Kevra::SendIORequest(stackFile_, &span)) {
        return false;
    }
    *offset = span.position;
    *amount = span.count;
    return true;
}

}  // namespace System_Kevra
