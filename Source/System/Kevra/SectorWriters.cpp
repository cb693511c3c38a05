// Writing sectored files: sectors compressed as they complete, the checksum table and the sector
// table at the end. The writers never encipher: an entry they complete loses its cipher bits.
#include <algorithm>
#include <cstring>

#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveSpace.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/IOHandlers.h"

namespace System_Kevra {

namespace {

using Zentrova::Kevra::kBlockCipherMask;
using Zentrova::Kevra::kBlockExists;
using Zentrova::Kevra::kBlockSectorChecksums;
using Zentrova::Kevra::kBlockSingleUnit;

// Turns writes that arrive in order into compressed sectors behind a sector table. The first write
// builds an empty table in memory; full sectors are compressed and written as they come, and the
// rest waits in pending_ for the next write or the finish. The first physical write takes the
// archive's data end and holds it until the tables are written and the space is committed.
// Finishing writes the checksum table behind the sectors, then the sector table in front of them,
// and stores the completed entry. The in-place writer instead takes one write for the whole file
// and keeps within the stored size the entry already had.
constexpr uint64_t kNoPlace = ~uint64_t(0);
// Keeps the byte size of a table, four times its words, within 32 bits.
constexpr uint64_t kMaxTableWords = UINT32_MAX / 4;
constexpr System_SComp::Method kChecksumTableMethod{System_SComp::kTypeSparse, 0};

// Installed as the record's readEntry once the file is a single unit; a record without a handler
// refuses the read.
bool ReadThroughHandler(FileRecord* file, void* buffer, uint64_t position, uint32_t* amount) {
    return file->handler != nullptr && file->handler->ReadData(buffer, position, amount);
}

// Rounds up without adding to size first, which could overflow: 4096 bytes in 4096-byte sectors
// give 1, 4097 give 2. An empty file counts as one sector, and so does a sector size of 0, which
// avoids the division.
uint64_t SectorCountOf(uint64_t size, uint32_t sectorSize) {
    return sectorSize == 0 || size == 0 ? 1 : (size - 1) / sectorSize + 1;
}

}  // namespace

// archiveSectorSize_ keeps the archive's own value, because SetUpTable replaces sectorSize_ with
// the whole file size for a single unit.
SectorReadWriteHandler::SectorReadWriteHandler(FileRecord* file, FileRecord* stackFile, uint32_t sectorSize,
                                               uint32_t* tableRoom, uint32_t tableWords,
                                               const std::vector<System_SComp::Method>& methods)
    : SectorReadHandler(file, stackFile, sectorSize, tableRoom, tableWords),
      archiveSectorSize_(sectorSize),
      methods_(methods) {
    // Compress is thus handed at least one method.
    if (methods_.empty()) {
        methods_.push_back(System_SComp::Method{System_SComp::kTypeZlib, 0});
    }
}

// Releases the data end when the writer goes away before its tables are finished. After a normal
// finish the flag is already cleared, so the lock is not released twice.
SectorReadWriteHandler::~SectorReadWriteHandler() {
    if (holdsSpaceMutex_) {
        CommitSpace();
    }
}

// A single unit has no sector table in front of its data, so the data starts at offset 0 and
// sectorTable_[0] must say so. This has to happen before a sector is written, since WriteSectors
// takes its position from that entry.
void SectorReadWriteHandler::BecomeSingleUnit() {
    sectorCount_ = 1;
    sectorTable_[0] = 0;
    file_->entry.flags = (file_->entry.flags | kBlockSingleUnit) & ~kBlockSectorChecksums;
    file_->readEntry.store(&ReadThroughHandler);
}

bool SectorReadWriteHandler::SetUpTable() {
    Zentrova::Kevra::FileEntry& entry = file_->entry;
    // A file created single-unit is one sector of its whole size.
    const bool singleUnit = (entry.flags & kBlockSingleUnit) != 0 && entry.fileSize <= UINT32_MAX;
    // An empty file still gets a sector size of 1, so that the divisions by sectorSize_ stay
    // valid. A size above 32 bits falls back to the archive's sectors.
    sectorSize_ = singleUnit ? static_cast<uint32_t>(std::max<uint64_t>(entry.fileSize, 1)) : archiveSectorSize_;
    const uint64_t count = SectorCountOf(entry.fileSize, sectorSize_);
    if (sectorSize_ == 0 || count + 2 > kMaxTableWords || !EnsureTable(static_cast<uint32_t>(count + 2))) {
        return false;
    }
    std::memset(sectorTable_, 0, size_t(tableWords_) * sizeof(uint32_t));
    // The single-unit bit is dropped here and set again by BecomeSingleUnit when one sector is
    // enough, so a file that fits one archive sector becomes a single unit without being asked for
    // as one.
    entry.flags &= ~(kBlockCipherMask | kBlockSingleUnit);
    sectorCount_ = static_cast<uint32_t>(count);
    if (count < 2) {
        BecomeSingleUnit();
    } else {
        // The table holds count + 1 sector bounds and one more word, and the data starts right
        // behind it: 3 sectors give 3 * 4 + 8 = 20 bytes.
        sectorTable_[0] = static_cast<uint32_t>(count * 4 + 8);  // room for the checksum table's end entry
    }
    // Checksums and the cached sector belong to whatever the record held before; the tables count
    // as loaded because they are built here rather than read.
    delete[] checksumTable_;
    checksumTable_ = nullptr;
    cachedSector_ = 0xFFFFFFFF;
    tablesLoaded_.store(true);
    return true;
}

// Accepts a write just where the last one ended, within the entry's file size and within 32 bits,
// the width of the table entries. Data that does not fill its sector is copied to pending_, so the
// caller's buffer is not needed after the call.
bool SectorReadWriteHandler::WriteData(const void* buffer, uint64_t position, uint32_t amount) {
    const uint64_t size = file_->entry.fileSize;
    if (tablesFinished_ || position != bytesWritten_ || position + amount > UINT32_MAX || position + amount > size) {
        return false;
    }
    if (position == 0 && !SetUpTable()) {
        return false;
    }
    const auto* data = static_cast<const uint8_t*>(buffer);
    const bool endsFile = position + amount == size;
    uint32_t left = amount;
    uint64_t at = position;
    if (!pending_.empty()) {
        // Completes the sector begun by earlier writes.
        const auto index = static_cast<uint32_t>(at / sectorSize_);
        // With 1000 bytes pending in a 4096-byte sector, a write of 5000 gives 3096 to it and
        // leaves 1904 for the next. If the sector stays incomplete, left is 0 and the block below
        // is skipped.
        const uint32_t take = std::min<uint32_t>(left, SectorLength(index) - static_cast<uint32_t>(pending_.size()));
        pending_.insert(pending_.end(), data, data + take);
        data += take;
        at += take;
        left -= take;
        if (pending_.size() == SectorLength(index)) {
            if (!WriteSectors(pending_.data(), index, 1)) {
                return false;
            }
            pending_.clear();
        }
    }
    if (left > 0) {
        const auto index = static_cast<uint32_t>(at / sectorSize_);
        // The write that ends the file also covers its short last sector, so the remaining sectors
        // are counted by index. For 8193 bytes in one write that is 3 sectors, where 8193 / 4096
        // would give 2.
        const uint32_t whole = endsFile ? sectorCount_ - index : left / sectorSize_;
        if (whole > 0) {
            if (!WriteSectors(data, index, whole)) {
                return false;
            }
            // Three whole sectors would be 12288 bytes, more than the 8193 supplied, so the last
            // write counts its real remainder.
            const uint32_t done = endsFile ? left : whole * sectorSize_;
            data += done;
            left -= done;
        }
        if (left > 0) {
            pending_.assign(data, data + left);  // waits for the rest of its sector
        }
    }
    bytesWritten_ += amount;
    // The write that reaches the file size finishes the tables too, so its result covers them.
    return !endsFile || FinishTables();
}

// Each sector's end is computed from its start, so sectors must be compressed in ascending order
// without gaps. The output of the whole run is packed into work, ready for one physical write at
// sectorTable_[first].
bool SectorReadWriteHandler::CompressSectors(const uint8_t* data, uint32_t first, uint32_t count,
                                             Zentrova::Util::Buffer<4096>* work) {
    if (count == 0 || first + count > sectorCount_) {
        return false;
    }
    uint64_t total = 0;
    for (uint32_t i = first; i < first + count; ++i) {
        total += SectorLength(i);
    }
    if (total > UINT32_MAX || !work->Resize(static_cast<uint32_t>(total))) {
        return false;
    }
    uint8_t* out = work->Data();
    for (uint32_t i = first; i < first + count; ++i) {
        const uint32_t length = SectorLength(i);
        // On the way in, size is the room for the output, which is the raw length; on the way out
        // it is the stored length.
        uint32_t size = length;
        bool needsChecksum = false;
        if (!System_SComp::Compress(out, &size, &needsChecksum, data, length, static_cast<uint32_t>(methods_.size()),
                                    methods_.data())) {
            return false;
        }
        sectorTable_[i + 1] = sectorTable_[i] + size;
        if (needsChecksum && sectorCount_ >= 2) {
            if (checksumTable_ == nullptr) {
                // Zero-filled, because an entry of 0 leaves its sector unchecked when read, and
                // not every sector need get a checksum.
                checksumTable_ = new (std::nothrow) uint32_t[sectorCount_]();
                if (checksumTable_ == nullptr) {
                    return false;
                }
            }
            // The checksum covers the stored bytes, not the raw ones.
            checksumTable_[i] = SectorChecksum(out, size);
        }
        out += size;
        data += length;
    }
    return work->Resize(static_cast<uint32_t>(out - work->Data()));
}

bool SectorReadWriteHandler::WriteSectors(const uint8_t* data, uint32_t first, uint32_t count) {
    Zentrova::Util::Buffer<4096> work;
    if (!CompressSectors(data, first, count, &work) || !WritePhysical(work.Data(), sectorTable_[first], work.Size())) {
        return false;
    }
    sectorsWritten_ += count;
    return true;
}

// rawPosition counts from the start of the file's stored data. The first call for a file without a
// place fixes baseOffset_; a file that already has one is written there without locking the data
// end.
bool SectorReadWriteHandler::WritePhysical(const void* buffer, uint64_t rawPosition, uint32_t amount) {
    if (baseOffset_ == kNoPlace) {
        Zentrova::Kevra::ArchiveRecord* archive = file_->archive;
        if (archive == nullptr) {
            return false;
        }
        // Appends at the data end; other space requests of the archive wait until the tables are done.
        baseOffset_ = Zentrova::Kevra::LockDataEnd(archive);
        holdsSpaceMutex_ = true;
        file_->entry.dataOffset = baseOffset_;
    }
    return WriteRaw(buffer, rawPosition, amount);
}

// False tells the callers that there is no packed table to write; they then leave the last two
// sector table entries equal.
bool SectorReadWriteHandler::PackChecksumTable(Zentrova::Util::Buffer<4096>* work) {
    if (checksumTable_ == nullptr || sectorCount_ < 2) {
        return false;
    }
    const uint32_t bytes = sectorCount_ * 4;
    if (!work->Resize(bytes)) {
        return false;
    }
    for (uint32_t i = 0; i < sectorCount_; ++i) {
        Zentrova::Kevra::StoreLE32(work->Data() + 4 * i, checksumTable_[i]);
    }
    uint32_t size = bytes;
    bool needsChecksum = false;
    // Compresses the buffer onto itself, then trims it to the packed length.
    return System_SComp::Compress(work->Data(), &size, &needsChecksum, work->Data(), bytes, 1, &kChecksumTableMethod) &&
           work->Resize(size);
}

// Has no result of its own: the callers take an empty buffer as the failure.
void SectorReadWriteHandler::PackSectorTable(Zentrova::Util::Buffer<4096>* work) const {
    const uint32_t words = sectorCount_ + 2;
    if (!work->Resize(words * 4)) {
        return;
    }
    for (uint32_t i = 0; i < words; ++i) {
        Zentrova::Kevra::StoreLE32(work->Data() + 4 * i, sectorTable_[i]);
    }
}

// The table follows the last sector, and the entry after the sector bounds records where it ends.
// Equal last entries mean a checksum table of no bytes.
bool SectorReadWriteHandler::WriteChecksumTable() {
    const uint32_t end = sectorTable_[sectorCount_];
    Zentrova::Util::Buffer<4096> packed;
    if (!PackChecksumTable(&packed)) {
        sectorTable_[sectorCount_ + 1] = end;
        return true;
    }
    if (!WritePhysical(packed.Data(), end, packed.Size())) {
        sectorTable_[sectorCount_ + 1] = end;
        return false;
    }
    sectorTable_[sectorCount_ + 1] = end + packed.Size();
    return true;
}

bool SectorReadWriteHandler::FinishTables() {
    if (tablesFinished_) {
        return true;
    }
    // The checksum table goes first, because its end is a word of the sector table packed next.
    bool ok = WriteChecksumTable();
    if (!SingleUnit()) {
        Zentrova::Util::Buffer<4096> table;
        PackSectorTable(&table);
        // ok is tested last, so the sector table is written even when the checksum table failed.
        ok = table.Size() != 0 && WritePhysical(table.Data(), 0, table.Size()) && ok;
    }
    Zentrova::Kevra::FileEntry& entry = file_->entry;
    // The last table word is the end of everything stored: sector table, sectors and checksums.
    // CommitSpace passes this size on, so it must be set first.
    entry.storedSize = sectorTable_[sectorCount_ + 1];
    entry.flags = (entry.flags | kBlockExists) & ~kBlockCipherMask;
    tablesFinished_ = true;
    // The space mutex goes before the record's mutex is taken: callers lock the record, then space.
    if (holdsSpaceMutex_) {
        CommitSpace();
    }
    StoreEntry();
    return ok;
}

void SectorReadWriteHandler::CommitSpace() {
    Zentrova::Kevra::ArchiveRecord* archive = file_->archive;
    holdsSpaceMutex_ = false;
    if (archive == nullptr) {
        return;
    }
    // The space is committed before the unlock, so that the next writer to lock the data end finds
    // it behind this file.
    Zentrova::Kevra::CommitFileSpace(archive, file_->entry.storedSize, file_->entry.fileSize);
    Zentrova::Kevra::UnlockDataEnd(archive);
}

// Completes a file closed before its full size was written; a file written to its end has finished
// its tables already.
bool SectorReadWriteHandler::FinishWrite() {
    if (tablesFinished_) {
        return true;
    }
    Zentrova::Kevra::FileEntry& entry = file_->entry;
    if (bytesWritten_ == 0) {
        // Nothing written: an empty file without stored data.
        entry.dataOffset = 0;
        // A size of 0 makes SetUpTable choose a single unit, whose zeroed table then gives a
        // stored size of 0.
        entry.fileSize = 0;
        if (!SetUpTable()) {
            return false;
        }
        return FinishTables();
    }
    // The file is what was written; a sector left incomplete is its last one.
    entry.fileSize = bytesWritten_;
    const uint32_t count = static_cast<uint32_t>(SectorCountOf(entry.fileSize, sectorSize_));
    // Once a sector is on disk it lies behind the room for a sector table, so the file can no
    // longer become a single unit, even if one sector is all it has.
    if (count == 1 && sectorsWritten_ == 0) {
        BecomeSingleUnit();
    } else {
        // 5000 bytes written of an announced 12288 shrink the count from 3 to 2. The first sector
        // stays at offset 20, as entry 0 records, although the shorter table fills just 16 bytes.
        sectorCount_ = std::min(count, sectorCount_);
    }
    if (!pending_.empty()) {
        const uint32_t last = sectorCount_ - 1;
        if (!WriteSectors(pending_.data(), last, 1)) {
            return false;
        }
        pending_.clear();
    }
    return FinishTables();
}

// Grows the table ahead of the first write. Afterwards it is too late, because the start of the
// data depends on the sector count.
bool SectorReadWriteHandler::ReserveSectors() {
    if (bytesWritten_ != 0) {
        return false;
    }
    const uint64_t count = SectorCountOf(file_->entry.fileSize, archiveSectorSize_);
    if (count + 2 > kMaxTableWords) {
        return false;
    }
    return count + 2 <= tableWords_ || EnsureTable(static_cast<uint32_t>(count + 2));
}

// Takes the whole file in one call; an amount below the entry's size becomes the new size. The old
// stored size is saved as the room before finishing overwrites it.
bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t position, uint32_t amount) {
    Zentrova::Kevra::FileEntry& entry = file_->entry;
    if (position != 0 || bytesWritten_ != 0 || tablesFinished_ || amount > entry.fileSize) {
        return false;
    }
    room_ = entry.storedSize;
    entry.fileSize = amount;
    if (!SetUpTable() || !WriteSectors(static_cast<const uint8_t*>(buffer), 0, sectorCount_)) {
        refused_ = true;
        return false;
    }
    bytesWritten_ = amount;
    if (!FinishTables()) {
        refused_ = true;
        return false;
    }
    return true;
}

// Without the refused_ test, a first write that failed would leave bytesWritten_ at 0, and the
// base class would complete the entry as an empty file.
bool SectorInPlaceReadWriteHandler::FinishWrite() {
    return !refused_ && SectorReadWriteHandler::FinishWrite();
}

// Checks the end of the compressed run against the room before writing it. Four sectors start at
// offset 24, so a room of 64 leaves them 40 bytes together.
bool SectorInPlaceReadWriteHandler::WriteSectors(const uint8_t* data, uint32_t first, uint32_t count) {
    Zentrova::Util::Buffer<4096> work;
    if (!CompressSectors(data, first, count, &work) || sectorTable_[first + count] > room_ ||
        !WritePhysical(work.Data(), sectorTable_[first], work.Size())) {
        return false;
    }
    sectorsWritten_ += count;
    return true;
}

bool SectorInPlaceReadWriteHandler::FinishTables() {
    if (tablesFinished_) {
        return true;
    }
    tablesFinished_ = true;
    const uint32_t end = sectorTable_[sectorCount_];
    sectorTable_[sectorCount_ + 1] = end;
    Zentrova::Util::Buffer<4096> packed;
    bool ok = true;
    if (PackChecksumTable(&packed)) {
        // The sum is taken in 64 bits so that it cannot wrap around and pass the test.
        ok = end + uint64_t(packed.Size()) <= room_ && WritePhysical(packed.Data(), end, packed.Size());
        if (ok) {
            sectorTable_[sectorCount_ + 1] = end + packed.Size();
        }
    }
    if (ok && !SingleUnit()) {
        Zentrova::Util::Buffer<4096> table;
        PackSectorTable(&table);
        ok = table.Size() != 0 && WritePhysical(table.Data(), 0, table.Size());
    }
    // The entry is left as it was, without kBlockExists and not stored, unless every table write
    // succeeded.
    if (!ok) {
        return false;
    }
    Zentrova::Kevra::FileEntry& entry = file_->entry;
    entry.storedSize = sectorTable_[sectorCount_ + 1];
    entry.flags = (entry.flags | kBlockExists) & ~kBlockCipherMask;
    StoreEntry();
    return true;
}

}  // namespace System_Kevra
