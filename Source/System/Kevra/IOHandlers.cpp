// The handler base, the single-unit handlers and the helpers every handler shares.
#include "System/Kevra/IOHandlers.h"

#include <cstring>

#include "System/Hash/Hash.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveSpace.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/NameHash.h"
#include "System/Kevra/StreamingServices.h"

namespace System_Kevra {

namespace {

using Zentrova::Kevra::kErrorFileIo;
using Zentrova::Kevra::RecordThreadError;

constexpr uint64_t kNoPlace = ~uint64_t(0);  // the base offset of a file that has no space yet

// Installed as the file's read entry, so a read lands in the ReadData of whichever handler the
// file has at that moment. A file without a handler fails the read.
bool ReadThroughHandler(FileRecord* file, void* buffer, uint64_t position, uint32_t* amount) {
    return file->handler != nullptr && file->handler->ReadData(buffer, position, amount);
}

bool WriteThroughHandler(FileRecord* file, const void* buffer, uint64_t position, uint32_t amount) {
    return file->handler != nullptr && file->handler->WriteData(buffer, position, amount);
}

// Writes stay below 4 GiB and in order.
bool InOrder(uint64_t position, uint32_t amount, uint32_t written) {
    // The equality test comes first and limits position to 32 bits, so the 64-bit sum cannot wrap.
    // It also keeps the handlers' 32-bit byte counter from overflowing.
    return position == written && position + amount <= UINT32_MAX;
}

// Cuts amount to what lies between position and size: size 100, position 90 and amount 20 give 10.
// The early return keeps the unsigned subtraction from wrapping, and the cast loses nothing
// because the result is below amount.
uint32_t AmountBelow(uint64_t size, uint32_t amount, uint64_t position) {
    if (position >= size) {
        return 0;
    }
    return size - position < amount ? static_cast<uint32_t>(size - position) : amount;
}

}  // namespace

// Never returns 0: a sum of 0 becomes 0xFFFFFFFF, so 0 can be told apart from a computed checksum.
uint32_t SectorChecksum(const void* bytes, size_t length) {
    const uint32_t sum = Zentrova::Hash::Adler32(bytes, length, 0);
    return sum == 0 ? 0xFFFFFFFF : sum;
}

// Holds a reference on the stack file for the handler's lifetime and points the file's read and
// write entries at the handler. baseOffset_ is a copy of the entry's data offset, so a later
// change to the entry needs ResetPosition. file must not be null; stackFile may be.
IOHandler::IOHandler(FileRecord* file, FileRecord* stackFile)
    : stackFile_(stackFile), baseOffset_(file->entry.dataOffset), file_(file) {
    if (stackFile_ != nullptr) {
        Zentrova::Kevra::AddFileReference(stackFile_);
    }
    file->readEntry.store(&ReadThroughHandler);
    file->writeEntry = &WriteThroughHandler;
}

IOHandler::~IOHandler() { Zentrova::Kevra::ReleaseFileRecord(stackFile_); }

void IOHandler::SetStackFile(FileRecord* stackFile) { Zentrova::Kevra::AssignFileRecord(&stackFile_, stackFile); }

bool IOHandler::ReadData(void* buffer, uint64_t position, uint32_t* amount) {
    return ReadPhysical(buffer, position, *amount);
}

// Puts the plain read entry back before serving this read, so later reads go straight to ReadData.
bool IOHandler::InitializeAndRead(void* buffer, uint64_t position, uint32_t* amount) {
    file_->readEntry.store(&ReadThroughHandler);
    return ReadData(buffer, position, amount);
}

// Clamps the span to the file size and does not fail: with size 1000, offset 900 and amount 300
// become 900 and 100. An offset past the end becomes the size itself with amount 0.
bool IOHandler::GetPhysicalAddressSpan(uint64_t* offset, uint32_t* amount, bool) {
    const uint64_t size = file_->entry.fileSize;
    if (*offset >= size) {
        *offset = size;
        *amount = 0;
    } else if (*amount > size - *offset) {
        *amount = static_cast<uint32_t>(size - *offset);
    }
    return true;
}

bool IOHandler::WriteData(const void* buffer, uint64_t position, uint32_t amount) {
    return WriteRaw(buffer, position, amount);
}

bool IOHandler::FinishWrite() { return true; }

uint32_t IOHandler::GetReadableAmount(uint32_t amount, const FileRecord* file, uint64_t position) const {
    return AmountBelow(file->entry.fileSize, amount, position);
}

// This handler returns stored bytes as they are, so a compressed file ends at its stored size:
// with 400 stored bytes, position 300 and amount 200 give 100. A stored size of 0 falls back to
// the file size.
uint32_t KevraReadHandler::GetReadableAmount(uint32_t amount, const FileRecord* file, uint64_t position) const {
    const Zentrova::Kevra::FileEntry& entry = file->entry;
    const bool stored = (entry.flags & Zentrova::Kevra::kBlockCompressionMask) != 0 && entry.storedSize != 0;
    return AmountBelow(stored ? entry.storedSize : entry.fileSize, amount, position);
}

void IOHandler::ResetPosition() { baseOffset_ = file_->entry.dataOffset; }

bool IOHandler::ReserveSectors() { return true; }

void IOHandler::SetPlannedSize(uint64_t) {}

// Reads all or nothing, at a position relative to baseOffset_: a short read counts as a failure.
// Zero bytes succeed without touching the stack file.
bool IOHandler::ReadPhysical(void* buffer, uint64_t rawPosition, uint32_t amount) {
    if (amount == 0) {
        return true;
    }
    uint32_t count = amount;
    return Zentrova::Kevra::IOReadRecordAt(stackFile_, buffer, baseOffset_ + rawPosition, &count) && count == amount;
}

bool IOHandler::WriteRaw(const void* buffer, uint64_t rawPosition, uint32_t amount) {
    if (amount == 0) {
        return true;
    }
    uint32_t count = amount;
    return Zentrova::Kevra::IOWriteRecordAt(stackFile_, buffer, baseOffset_ + rawPosition, &count) && count == amount;
}

// Copies the file's entry into the archive's block table under the archive lock. A file without an
// archive or block index has no place there, so the call does nothing.
void IOHandler::StoreEntry() {
    Zentrova::Kevra::ArchiveRecord* archive = file_->archive;
    if (archive == nullptr || file_->blockIndex == kNoBlockIndex) {
        return;
    }
    Zentrova::Lock::ScopedLock lock(&archive->mutex);
    Zentrova::Kevra::StoreBlockEntry(archive, file_->blockIndex, file_->entry);
}

bool IOHandler::Streamed() const { return Zentrova::Kevra::IsStreamedStackFile(stackFile_); }

bool KevraReadHandler::ReadData(void* buffer, uint64_t position, uint32_t* amount) {
    if (ReadPhysical(buffer, position, *amount)) {
        return true;
    }
    RecordThreadError(kErrorFileIo, "%s - PerformRead error %lld %d", "ReadData", static_cast<long long>(position),
                      static_cast<int>(*amount));
    if (Streamed()) {
        return false;  // the streaming layer fetches what is missing
    }
    // Outside streaming the file's error handler gets the failed read, and its answer becomes the
    // result. Without one the read fails.
    return file_->errorHandler != nullptr &&
           file_->errorHandler->HandleNonStreamableFileError(file_, buffer, position, *amount);
}

bool KevraReadHandler::WriteData(const void*, uint64_t, uint32_t) { return false; }

// Allocates archive space and records the new offset in the handler, the file's entry and the
// block table.
bool KevraReadWriteHandler::PlaceFile(bool reuseFreeSpace) {
    Zentrova::Kevra::ArchiveRecord* archive = file_->archive;
    if (archive == nullptr || file_->blockIndex == kNoBlockIndex) {
        return false;
    }
    // The table's own copy is loaded and only its offset changed, so sizes and flags altered in
    // file_->entry stay out of the table until StoreEntry.
    Zentrova::Kevra::FileEntry stored{};
    {
        Zentrova::Lock::ScopedLock lock(&archive->mutex);
        if (!Zentrova::Kevra::LoadBlockEntry(&stored, archive, file_->blockIndex)) {
            return false;
        }
    }
    const uint64_t need = file_->entry.storedSize != 0 ? file_->entry.storedSize : file_->entry.fileSize;
    const uint64_t offset = Zentrova::Kevra::AllocateArchiveSpace(archive, need, reuseFreeSpace, false);
    // FinishWrite needs the size allocated here to give back the part that was not written.
    placedSize_ = need;
    baseOffset_ = offset;
    file_->entry.dataOffset = offset;
    stored.dataOffset = offset;
    Zentrova::Lock::ScopedLock lock(&archive->mutex);
    Zentrova::Kevra::StoreBlockEntry(archive, file_->blockIndex, stored);
    return true;
}

// Accepts writes only in sequence and takes space on the first one if the file has none. For a
// 100-byte file written as 60 and 40, the second write must start at 60, and reaching 100 marks
// the entry as existing and stores it.
bool KevraReadWriteHandler::WriteData(const void* buffer, uint64_t position, uint32_t amount) {
    Zentrova::Kevra::FileEntry& entry = file_->entry;
    if (!InOrder(position, amount, bytesWritten_) ||
        position + amount > std::max(entry.fileSize, entry.storedSize)) {
        return false;
    }
    if (baseOffset_ == kNoPlace && !PlaceFile(true)) {
        return false;
    }
    if (!WriteRaw(buffer, position, amount)) {
        return false;
    }
    bytesWritten_ += amount;
    if (bytesWritten_ == entry.fileSize) {
        entry.storedSize = entry.fileSize;
        entry.flags |= Zentrova::Kevra::kBlockExists;
        StoreEntry();
    }
    return true;
}

bool KevraReadWriteHandler::FinishWrite() {
    Zentrova::Kevra::FileEntry& entry = file_->entry;
    // Nothing was written, so the entry gets offset 0. An empty file is then done at the next
    // check; one that promised 100 bytes goes on and has both sizes set to 0 below.
    if (bytesWritten_ == 0) {
        entry.dataOffset = 0;
        entry.storedSize = entry.fileSize;
        entry.flags |= Zentrova::Kevra::kBlockExists;
        StoreEntry();
    }
    if ((plannedSize_ != 0 && plannedSize_ == bytesWritten_) || bytesWritten_ == entry.fileSize) {
        return true;
    }
    if (baseOffset_ != kNoPlace && file_->archive != nullptr) {
        // Gives back the end of the space when nothing was placed behind it meanwhile.
        Zentrova::Kevra::MarkArchiveRangeUsed(file_->archive, baseOffset_, placedSize_, bytesWritten_, false);
    }
    // A file that ended early takes the written count as its size: 60 of 100 bytes leaves both
    // sizes at 60.
    if (entry.storedSize != bytesWritten_) {
        entry.fileSize = bytesWritten_;
        entry.storedSize = entry.fileSize;
        entry.flags |= Zentrova::Kevra::kBlockExists;
        StoreEntry();
    }
    return true;
}

// Takes the whole file in a single write from position 0, no longer than the current file size.
// The sizes are set before PlaceFile because it allocates by them.
bool KevraInPlaceReadWriteHandler::WriteData(const void* buffer, uint64_t position, uint32_t amount) {
    Zentrova::Kevra::FileEntry& entry = file_->entry;
    if (position != 0 || bytesWritten_ != 0 || amount > entry.fileSize) {
        return false;
    }
    entry.fileSize = amount;
    entry.storedSize = amount;
    if (!PlaceFile(false) || !WriteRaw(buffer, 0, amount)) {
        return false;
    }
    bytesWritten_ = amount;
    entry.flags |= Zentrova::Kevra::kBlockExists;
    StoreEntry();
    return true;
}

}  // namespace System_Kevra

namespace Zentrova::Kevra {

bool IsStreamedStackFile(const FileRecord* stackFile) {
    if (stackFile == nullptr) {
        return false;
    }
    const Zentrova::Storage::HostFileStorage* storage = Zentrova::Storage::FindHostFileStorage(stackFile->baseFile);
    return storage != nullptr && storage->IsActive();
}

// With the position flag set, the key also depends on where the file lies in the archive and on
// its size, so moving or resizing the file changes it. The arithmetic is modulo 2^32: key 0x10,
// offset 0x500, start 0x200 and size 0x40 give 0x310 ^ 0x40 = 0x350. A null name counts as empty.
uint32_t ComputeFileKey(const char* name, const FileEntry& entry, uint64_t archiveStart) {
    uint32_t key = FileKey(name != nullptr ? name : "");
    if ((entry.flags & kBlockPositionKey) != 0) {
        key = (key + static_cast<uint32_t>(entry.dataOffset) - static_cast<uint32_t>(archiveStart)) ^
              static_cast<uint32_t>(entry.fileSize);
    }
    return key;
}

}  // namespace Zentrova::Kevra
