/*
 * Repairs damaged file data by two routes: marking stored bytes remote so that streaming storage
 * fetches them again, or deleting a cached copy and opening the file afresh. The error handler
 * picks by the kind of damage: sector tables try the marking and fall back to the cache route, MD5
 * blocks use the marking alone, and non-streamable files the cache route alone. The SFile
 * functions at the end mark a range or repair a whole open file for outside callers. Offsets stay
 * relative to the file's data until just before the marking, where the base positions are added.
 */
#include "System/Kevra/RepairOnDemand.h"

#include <cstring>
#include <strings.h>
#include <utility>

#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveSpace.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/Repair.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/StreamingServices.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

// Applies to sector tables; the MD5 block handler reads once after each marking.
constexpr int kRereads = 3;
constexpr uint32_t kOpenSearchAfter = 0x1000;
constexpr uint32_t kArchiveOpenCache = 0x10000;

// Formats once into its own storage, so one label serves all the log calls of a function.
struct Label {
    char text[2 * kArchiveNameSize + 8];
    explicit Label(const FileRecord* record) { FormatFileLabel(record, text, sizeof(text)); }
};

// "<prefix>A-<archive>;F-<file>;"
struct Tag {
    char text[1024];
    Tag(const char* prefix, const FileRecord* record) {
        const char* file = record != nullptr && record->name != nullptr ? record->name : "";
        const char* archive = record != nullptr && record->archive != nullptr ? record->archive->name : "";
        // The prefix tells the kinds of repair apart for the hooks: "S-" with archive base.kvr and
        // file a.txt gives "S-A-base.kvr;F-a.txt;".
        Zentrova::String::Printf(text, sizeof(text), "%sA-%s;F-%s;", prefix, archive, file);
    }
};

// The host file record a file's stored bytes are read from, and where they start in it.
FileRecord* BaseRecordOf(FileRecord* record, uint64_t* dataStart) {
    // A file with its own base file starts at its view offset. Otherwise it is read through the
    // archive's host file: a host view offset of 512 and a data offset of 4096 put its start at
    // 4608. Callers must test the returned record before using the start, as a host handle may
    // have no record.
    if (record->baseFile != nullptr) {
        *dataStart = record->viewOffset;
        return record;
    }
    if (record->archive != nullptr && record->archive->hostFile != nullptr) {
        FileRecord* host = record->archive->hostFile->record;
        *dataStart = (host != nullptr ? host->viewOffset : 0) + record->entry.dataOffset;
        return host;
    }
    return nullptr;
}

// Ignores case, so "Theme.WAV" matches. The length test keeps the pointer from going before the
// start of a name shorter than four characters, and a null name counts as length 0.
bool EndsWithWav(const char* name) {
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    return length >= 4 && strcasecmp(name + length - 4, ".wav") == 0;
}

}  // namespace

// Offset and length count stored bytes, not unpacked data. Whether the storage can be written is
// not asked here, and a file without a base file gives false without a log line.
bool MarkFileRangeRemote(FileHandle* file, uint64_t offset, uint32_t length) {
    FileRecord* record = RecordOf(file);
    if (record == nullptr) {
        return false;
    }
    uint64_t start = 0;
    FileRecord* base = BaseRecordOf(record, &start);
    if (base == nullptr || base->baseFile == nullptr) {
        return false;
    }
    const uint64_t position = start + offset;
    const bool marked = MarkStreamedRangeRemote(base->baseFile, position, length, 0);
    RepairLog("Repair of %s: %s, %lld, %lld\n", record->name != nullptr ? record->name : "",
              marked ? "success" : "failed", static_cast<long long>(position), static_cast<long long>(length));
    return marked;
}

// Finds the base through the record's handler, unlike MarkFileRangeRemote, so that the MD5 repair
// can mark an offset and then pass the same offset to the handler's ReadPhysical.
bool MarkOffsetRemote(FileRecord* record, uint64_t offset, uint32_t length) {
    System_Kevra::IOHandler* handler = record != nullptr ? record->handler : nullptr;
    FileRecord* base = handler != nullptr ? handler->StackFile() : nullptr;
    if (base == nullptr || base->baseFile == nullptr) {
        return false;
    }
    // With a view offset of 512, a base offset of 4096 and an offset of 100 the position is 4708.
    // The log lines show this sum and not the caller's offset.
    const uint64_t position = base->viewOffset + handler->BaseOffset() + offset;
    const Label label(record);
    const auto at = static_cast<long long>(position);
    if (MarkStreamedRangeRemote(base->baseFile, position, length, 0)) {
        RepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", label.text, at,
                  static_cast<int>(length));
        return true;
    }
    RepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", label.text, at,
              static_cast<int>(length));
    RecordThreadError(kErrorVerifyFailed, "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                      "MarkOffsetRemote", label.text, at, static_cast<int>(length));
    return false;
}

// Replaces a cached copy by deleting it, opening the name again and reading the wanted range into
// buffer. It needs an archive and a name. When a step after the delete fails, the deleted copy is
// not put back.
bool RepairCacheFile(FileRecord* record, void* buffer, uint64_t offset, uint32_t amount) {
    if (record == nullptr || record->archive == nullptr || record->name == nullptr) {
        return false;
    }
    const Label label(record);
    // Must come before the open, or the damaged copy could be found and read again.
    const bool deleted = SFileDeleteFile(record->archive->handle, record->name, 0) != 0;
    // WAV files are not reloaded: the result is false even when the delete worked, and no hook is
    // called.
    if (EndsWithWav(record->name)) {
        if (deleted) {
            RepairLog("Deleted and skipped reloading cached WAV file %s\n", label.text);
        } else {
            RecordThreadError(kErrorVerifyFailed, "%s -  Failed to delete %s", "RepairCacheFile", label.text);
        }
        return false;
    }
    const Tag tag("", record);
    if (!deleted) {
        RepairLog("Failed to delete %s\n", label.text);
        NotifyRepairFailed(tag.text, offset, amount, "delete_file_error");
        RecordThreadError(kErrorVerifyFailed, "%s -  Error in deleting %s", "RepairCacheFile", label.text);
        return false;
    }
    RepairLog("Successfully deleted %s\n", label.text);
    SFileHandle* reopened = nullptr;
    // The open is given 0 and not the archive the copy was just deleted from, so the search is not
    // tied to that archive.
    if (SFileOpenFileEx(0, record->name, nullptr, 0, &reopened, nullptr, -1) == 0 || reopened == nullptr) {
        RepairLog("Failed to reopen %s\n", label.text);
        NotifyRepairFailed(tag.text, offset, amount, "open_file_error");
        return false;
    }
    // An offset with its top bit set would be negative as a signed position, so the read starts at
    // 0 instead.
    SFileSetFilePosition(reopened, static_cast<int64_t>(offset) < 0 ? 0 : offset);
    uint32_t count = 0;
    // A short read counts as a failure, because the caller expects the full amount in its buffer.
    const bool reloaded = SFileReadFile(reopened, buffer, amount, &count) && count == amount;
    // The new handle serves this one read and is closed on success and failure alike; the record
    // passed in stays as it was.
    SFileCloseFile(reopened);
    if (reloaded) {
        RepairLog("Successfully reloaded %s\n", label.text);
        NotifyRepaired(tag.text, offset, amount);
        return true;
    }
    RepairLog("Failed to reload %s\n", label.text);
    NotifyRepairFailed(tag.text, offset, amount, "read_file_error");
    return false;
}

bool KvrRepairOnDemandErrorHandler::HandleInitSectorTableError(FileRecord* file, void* buffer, uint64_t offset,
                                                               uint32_t length) {
    const Label label(file);
    const auto at = static_cast<long long>(offset);
    const int size = static_cast<int>(length);
    RepairLog("Detected KVR sector table error: file = %s, offset = %lld, length = %d\n", label.text, at, size);
    // A null file leaves archive null and returns below, so the later steps can use file without
    // another test.
    ArchiveRecord* archive = file != nullptr ? file->archive : nullptr;
    if (archive == nullptr || archive->hostFile == nullptr || archive->header.md5ChunkSize > 0) {
        return false;  // archives with MD5 blocks are repaired block by block
    }
    // Asked before any hook is called: read-only storage ends the repair here, without the cache
    // route.
    if (!HasWritableStorage(archive->hostFile->record)) {
        return false;
    }
    RepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", label.text, at, size);
    NotifyRepairDetected("Section_corrupted", offset, length);
    // The host record covers the whole archive, so the file's data offset is added as well: view
    // offset 0, data offset 8192 and table offset 16 mark position 8208.
    FileRecord* host = archive->hostFile->record;
    if (host->baseFile == nullptr ||
        !MarkStreamedRangeRemote(host->baseFile, host->viewOffset + file->entry.dataOffset + offset, length, 0)) {
        RepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", label.text, at, size);
        RecordThreadError(kErrorVerifyFailed, "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d",
                          "RepairFile", label.text, at, size);
        // The range could not be marked, so the cached copy is replaced instead. That method calls
        // its own hooks, and its result stands for this one.
        return RepairCacheFile(file, buffer, offset, length);
    }
    RepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", label.text, at, size);
    const Tag tag("S-", file);
    for (int attempt = 0; attempt < kRereads; ++attempt) {
        // Success means that the bytes were read into buffer; their contents are not compared
        // here.
        if (file->handler != nullptr && file->handler->ReadPhysical(buffer, offset, length)) {
            RepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n", label.text, at,
                      size);
            NotifyRepaired(tag.text, offset, length);
            return true;
        }
        RecordThreadError(kErrorVerifyFailed, "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
                          "RepairFile", label.text, at, size);
        RepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", label.text, at, size);
    }
    // Reached after the last attempt, so the failed hook is called once, while the thread error is
    // recorded for each failed read.
    NotifyRepairFailed(tag.text, offset, length, "read_error");
    return false;
}

// Fetches the data block again and then its stored MD5, since either may be the damaged one. A
// failure in the MD5 step returns false with data already replaced. True means that both buffers
// were read anew; comparing them is left to the caller.
bool KvrRepairOnDemandErrorHandler::HandleMD5BlockError(FileRecord* file, void* data, uint64_t md5ListPosition,
                                                        uint32_t blockIndex, uint32_t blockSize, uint32_t amount,
                                                        uint8_t* md5) {
    const Label label(file);
    const int index = static_cast<int>(blockIndex);
    RepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", label.text, index, static_cast<int>(amount));
    // The hook's offset argument carries the block index here and in the marking and success calls
    // below, while the two read failures pass a byte offset.
    NotifyRepairDetected("MD5block_corrupted", blockIndex, amount);
    System_Kevra::IOHandler* handler = file != nullptr ? file->handler : nullptr;
    // Looks at the storage under the handler's stack file, the same one that MarkOffsetRemote
    // marks.
    if (handler == nullptr || !HasWritableStorage(handler->StackFile())) {
        return false;
    }
    const Tag tag("M-", file);
    // Widened before the multiplication: block 70000 with 65536-byte blocks starts at 4587520000,
    // which does not fit in 32 bits. The length used below is amount, which may differ from
    // blockSize.
    const uint64_t offset = static_cast<uint64_t>(blockIndex) * blockSize;
    if (!MarkOffsetRemote(file, offset, amount)) {
        RepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n", label.text,
                  index, static_cast<int>(amount));
        NotifyRepairFailed(tag.text, blockIndex, amount, "make_remote_error");
        RecordThreadError(kErrorVerifyFailed, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                          "HandleMD5BlockError", label.text, index, static_cast<int>(amount));
        return false;
    }
    const auto at = static_cast<long long>(offset);
    if (!handler->ReadPhysical(data, offset, amount)) {
        RepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", label.text, at, amount);
        NotifyRepairFailed(tag.text, offset, amount, "read_data_error");
        RecordThreadError(kErrorVerifyFailed, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                          "HandleMD5BlockError", label.text, at, amount);
        return false;
    }
    RepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", label.text, at, amount);
    // Called as soon as the data is back, so a failed call for the MD5 of the same block can still
    // follow.
    NotifyRepaired(tag.text, blockIndex, amount);
    // An MD5 takes 16 bytes, so with the list at 1000 the one for block 3 is at 1048. The result
    // is relative to the file like offset, as it goes through the same two calls.
    const uint64_t md5At = md5ListPosition + 16ULL * blockIndex;
    if (!MarkOffsetRemote(file, md5At, 16)) {
        RepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n", label.text,
                  index, 16);
        NotifyRepairFailed(tag.text, blockIndex, 16, "make_remote_error");
        RecordThreadError(kErrorVerifyFailed, "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                          "HandleMD5BlockError", label.text, index, 16);
        return false;
    }
    if (!handler->ReadPhysical(md5, md5At, 16)) {
        RepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", label.text,
                  static_cast<long long>(md5At), 16u);
        NotifyRepairFailed(tag.text, md5At, 16, "read_md5_error");
        RecordThreadError(kErrorVerifyFailed, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                          "HandleMD5BlockError", label.text, static_cast<long long>(md5At), 16u);
        return false;
    }
    RepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", label.text,
              static_cast<long long>(md5At), 16u);
    // Passes a fixed event name in place of the file's tag, which sets this call apart from the
    // one for the data.
    NotifyRepaired("MD5block_repaired", blockIndex, 16);
    return true;
}

bool KvrRepairOnDemandErrorHandler::HandleNonStreamableFileError(FileRecord* file, void* buffer, uint64_t offset,
                                                                 uint32_t amount) {
    // Nothing is marked remote on this path; the cache route's hooks and result stand as they are.
    return RepairCacheFile(file, buffer, offset, amount);
}

}  // namespace Zentrova::Kevra

using namespace Zentrova::Kevra;

// The function try block takes in the whole body, so an exception ends in the handler's result and
// does not reach the caller.
bool SFileMarkFileRangeRemote(FileHandle* file, uint64_t offset, uint32_t length) try {
    return MarkFileRangeRemote(file, offset, length);
} catch (...) {
    return FailedByException("SFileMarkFileRangeRemote", false);
}

// Repairs a whole open file while the caller keeps its handle. Marking all stored bytes remote is
// tried first; if that fails, the file is deleted from its archive and opened again. After the
// first route, true means that the bytes were marked, not that they have been read.
bool SFileRepairOpenFile(SFileHandle* file) try {
    FileRecord* record = RecordOf(file);
    if (record == nullptr || RepairDisabled()) {
        return false;
    }
    // An incomplete patch chain rules out both routes, so it is tested before anything is marked
    // or deleted.
    if (record->patchChainComplete == 0) {
        if (record->archive != nullptr) {
            RepairLog("Repair of %s # %s: failed due to incomplete patch chain.\n", record->archive->name, record->name);
        } else {
            RepairLog("Repair of %s: failed due to incomplete patch chain.\n", record->name);
        }
        return false;
    }
    // The owner noted in the record comes before the handle of its archive, and 0 is left when
    // there is neither. The delete and the reopening use the same value, so they act on the
    // archive referenced here.
    const uint64_t owner = record->ownerArchive != 0 ? record->ownerArchive
                           : record->archive != nullptr ? record->archive->handle
                                                        : 0;
    ArchiveRef archive(owner, ArchiveRef::kNoLock);
    if (!archive) {
        return false;
    }
    const uint64_t physical = PhysicalSize(archive.operator->(), record->entry.storedSize);
    // The length parameter has 32 bits, and the cast would turn 0x100000010 into 16. A file that
    // large skips the marking and goes on to the delete.
    if (physical <= 0xFFFFFFFFULL && MarkFileRangeRemote(file, 0, static_cast<uint32_t>(physical))) {
        record->repaired = 1;
        return true;
    }
    // The second route changes the archive, so it needs at least one of these two open flags.
    if ((archive->openFlags & (kOpenWritable | kArchiveOpenCache)) == 0) {
        return false;
    }
    const bool deleted = SFileDeleteFile(owner, record->name, 0) != 0;
    RepairLog("Cache Purge of %s: %s\n", record->name, deleted ? "success" : "failed");
    if (!deleted) {
        return false;
    }
    // The old record still supplies the name and the MD5 for this open, so it must outlive the
    // call.
    SFileHandle* next = nullptr;
    if (SFileOpenFileEx(owner, record->name, record->entry.md5, kOpenSearchAfter, &next, nullptr, -1) == 0 ||
        next == nullptr) {
        return false;
    }
    // The caller keeps its handle, now on the new record; the old record goes with the new handle.
    std::swap(file->record, next->record);
    SFileCloseFile(next);
    // Set through the handle, because the local record still points to the old one, which went
    // with the close above.
    file->record->repaired = 1;
    return true;
} catch (...) {
    return FailedByException("SFileRepairOpenFile", false);
}
