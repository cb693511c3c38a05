// The flat calls on archives, the process-wide settings and the calls on open files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "System/Error/Error.h"
#include "System/File/Path.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ErrorHandlers.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"
#include "System/Pool/Pool.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"

using namespace Zentrova::Kevra;

namespace {

// Each thread has its own copy, so a retry under way in one thread is not seen by the others.
// SFileReadFile raises it around its second attempt, and the two flag calls further down hand out
// its address.
thread_local uint8_t t_readRetryFlag = 0;

// Stands in for the digest of a bad handle in SFileGetFileMD5Ptr, and is what SFileGetFileMD5
// compares with to report that there is no digest.
const uint8_t kNoMd5[16] = {};

// The record of a file handle's archive a query reads; null for a bad handle (error 6 recorded).
ArchiveRef Query(uint64_t handle) { return ArchiveRef(handle, ArchiveRef::kNoLock); }

// Sends a request that carries only an opcode to the file the archive lives in. An archive with no
// host record has nothing to send to, and that counts as success.
bool SendOnHost(ArchiveRecord* archive, uint32_t code) {
    FileRecord* host = RecordOf(archive->hostFile);
    if (host == nullptr) {
        return true;
    }
    System_Kevra::IORequest request;
    // Every field but the opcode must be zero, as the request lives on the stack and would
    // otherwise carry leftover values.
    std::memset(&request, 0, sizeof(request));
    request.opcode = code;
    return SendIORequest(host, &request);
}

// Repeats SFileReadFile until exactly size bytes are in, since one call may succeed with fewer. A
// size of 0 succeeds without a read. On failure the buffer may already hold part of the data.
bool ReadWhole(SFileHandle* file, void* buffer, uint32_t size) {
    uint32_t done = 0;
    while (done < size) {
        uint32_t got = 0;
        // The test for zero bytes is what ends the loop at the end of the file: SFileReadFile
        // returns true there when it is given a count, so without the test the loop would never
        // finish.
        if (!SFileReadFile(file, static_cast<uint8_t*>(buffer) + done, size - done, &got) || got == 0) {
            return false;
        }
        done += got;
    }
    return true;
}

// Opens name and reports its size; false when it cannot be opened or is too large for extra more.
bool OpenForLoad(uint64_t archive, const char* name, uint32_t extra, uint32_t openFlags, SFileHandle** file,
                 uint32_t* size) {
    if (!SFileOpenFile(archive, name, openFlags, file)) {
        return false;
    }
    const uint64_t fileSize = SFileGetFileSize(*file);
    // The failure value is tested first because adding extra to it would wrap: UINT64_MAX + 1 is 0
    // and would pass as small. The sum is 64-bit, so a file of 4294967295 bytes with extra 1 is
    // refused, not wrapped.
    if (fileSize == UINT64_MAX || fileSize + extra > UINT32_MAX) {
        SFileCloseFile(*file);
        *file = nullptr;
        RecordError(kErrorBadArgument, "SFileLoadFile - SFILE_ERROR_INVALID_PARAMETER - %s", name);
        return false;
    }
    // The size comes from the tables: a claim the archive's bytes cannot back is refused before
    // any memory is taken for it.
    if (!EntryCanHold(RecordOf(*file), fileSize)) {
        SFileCloseFile(*file);
        *file = nullptr;
        RecordError(kErrorVerifyFailed, "SFileLoadFile - SFILE_ERROR_FILE_INVALID - %s", name);
        return false;
    }
    *size = static_cast<uint32_t>(fileSize);
    return true;
}

// Reads the whole file into a block that grows with the bytes that come (doubling from 1 MiB up to
// size), so what a compressed entry claims is held only once its data has come; extra + 1 zero
// bytes follow the data. Null when a read fails or memory runs out.
uint8_t* LoadGrowing(SFileHandle* file, uint32_t size, uint32_t extra) {
    constexpr uint32_t kFirstBlock = 1u << 20;
    // A file of 3 MiB is read with capacities of 1, 2 and then 3 MiB; one of 1 MiB or less gets
    // its final block at once. For an empty file the loop is skipped and the block holds only the
    // zero bytes.
    uint32_t capacity = std::min(size, kFirstBlock);
    auto* bytes = static_cast<uint8_t*>(Zentrova::Memory::Alloc(size_t(capacity) + extra + 1));
    uint32_t done = 0;
    while (bytes != nullptr && done < size) {
        if (done == capacity) {
            // Doubled in 64 bits: at a capacity of 2 GiB a 32-bit product would wrap to 0. The cap
            // at size makes the last block fit the file exactly.
            capacity = static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t(capacity) * 2));
            auto* grown = static_cast<uint8_t*>(Zentrova::Memory::Realloc(bytes, size_t(capacity) + extra + 1));
            // bytes still names the old block here, so leaving the loop lets the common exit below
            // free it.
            if (grown == nullptr) {
                break;
            }
            bytes = grown;
        }
        // Fills the block to its capacity before it may grow again, so done equals capacity at the
        // top of each later round.
        if (!ReadWhole(file, bytes + done, capacity - done)) {
            break;
        }
        done = capacity;
    }
    // One exit for a failed first allocation, a failed growth and a failed read. The caller never
    // gets a partly filled block.
    if (bytes == nullptr || done < size) {
        Zentrova::Memory::Free(bytes);
        return nullptr;
    }
    std::memset(bytes + size, 0, size_t(extra) + 1);
    return bytes;
}

}  // namespace

// ---- Archives ----------------------------------------------------------------------------------

bool SFileCloseArchive(uint64_t handle) try {
    return CloseArchiveHandle(handle);
} catch (...) {
    return FailedByException("SFileCloseArchive", false);
}

bool SFileFlushAndCloseArchive(uint64_t handle) try {
    // Takes a reference of its own, so that the record can still be used after the handle is
    // closed; the ReleaseArchive below gives it back.
    ArchiveRecord* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) {
        return false;
    }
    {
        // The lock covers only the change of the callback and is let go before the request and the
        // close.
        Zentrova::Lock::ScopedLock lock(&archive->mutex);
        archive->closeCallback = nullptr;  // the changes are dropped, not written
    }
    // Must come before the close, while the host file is still attached. Its result is ignored, so
    // a failed request does not keep the archive open.
    SendOnHost(archive, System_Kevra::kIOReleaseCache);
    const bool closed = SFileCloseArchive(handle);
    ReleaseArchive(archive);
    return closed;
} catch (...) {
    return FailedByException("SFileFlushAndCloseArchive", false);
}

// False for a bad handle or a failed request; an archive without a host file gives true, as
// SendOnHost has nothing to do.
bool SFileFlushArchive(uint64_t handle) try {
    ArchiveRef archive = Query(handle);
    return archive && SendOnHost(archive.Get(), System_Kevra::kIOFlush);
} catch (...) {
    return FailedByException("SFileFlushArchive", false);
}

bool SFileFlushArchiveCache(uint64_t handle) try {
    ArchiveRef archive = Query(handle);
    return archive && SendOnHost(archive.Get(), System_Kevra::kIOCacheFlush);
} catch (...) {
    return FailedByException("SFileFlushArchiveCache", false);
}

// Both names must match, without regard to case. A null second name is taken as the empty string,
// so it finds only archives whose second name is empty. The handle comes back without a reference,
// so the archive may be closed by another thread before the caller uses it.
uint64_t SFileFindOpenArchive(const char* name, const char* secondName) {
    const char* wanted = secondName != nullptr ? secondName : "";
    uint64_t handles[kHandleSlots];
    const size_t count = ListOpenArchiveHandles(handles);
    uint64_t found = 0;
    // One past the last slot, so the first match is taken whatever slot it has.
    uint32_t foundSlot = kHandleSlots;
    for (size_t i = 0; i < count; ++i) {
        // The list is a snapshot: an archive may have been closed since it was taken, which is no
        // error here, only a reason to go on.
        ArchiveRecord* archive = AcquireArchiveQuietly(handles[i]);
        if (archive == nullptr) {
            continue;
        }
        // The first match in slot order.
        const uint32_t slot = static_cast<uint32_t>(handles[i] & 0xFF);
        // The handles need not come in slot order, so the loop goes through all of them and keeps
        // the lowest slot. If matches have low bytes 5 and then 2, the second replaces the first.
        // An archive that is not ready yet is passed over.
        if (archive->ready.load() && slot < foundSlot && Zentrova::String::EqualNoCase(archive->name, name) &&
            Zentrova::String::EqualNoCase(archive->secondName, wanted)) {
            found = handles[i];
            foundSlot = slot;
        }
        // Runs for a match and a miss alike, since each record that was acquired holds a
        // reference.
        ReleaseArchive(archive);
    }
    return found;
}

uint64_t SFileFindOpenArchiveByName(const char* name) { return SFileFindOpenArchive(name, nullptr); }

// ---- Process-wide settings ---------------------------------------------------------------------

uint32_t SFileGetLastError() { return Library().lastError.load(); }

void SFileSetLastError(uint32_t code) { SetLibraryError(code); }

bool SFileSetBasePath(const char* path) try {
    LibraryState& library = Library();
    // A null or empty path goes back to the application's directory. If that cannot be found the
    // base path becomes empty, and the call still returns true.
    if (path == nullptr || *path == '\0') {
        Zentrova::Lock::ScopedLock lock(&library.mutex);
        if (!Zentrova::File::GetAppDirectory(library.basePath, sizeof(library.basePath))) {
            library.basePath[0] = '\0';
        }
        return true;
    }
    // The longest path let through has kLibraryPathSize - 2 characters, which leaves one place for
    // the separator added below and one for the terminator.
    if (std::strlen(path) >= kLibraryPathSize - 1) {
        RecordError(kErrorBadPathName, "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    // Copy and separator happen under one lock, so a reader that takes the same mutex never sees
    // the path without its separator.
    Zentrova::Lock::ScopedLock lock(&library.mutex);
    Zentrova::String::Copy(library.basePath, path, sizeof(library.basePath));
    Zentrova::File::AppendSeparator(library.basePath, sizeof(library.basePath), 0);
    return true;
} catch (...) {
    return FailedByException("SFileSetBasePath", false);
}

bool SFileGetBasePath(char* buffer, size_t size) try {
    CopyBasePath(buffer, size);
    return true;
} catch (...) {
    return FailedByException("SFileGetBasePath", false);
}

bool SFileSetArchiveLogFile(const char* path) try {
    LibraryState& library = Library();
    // No separator is added to this path, so it may be one character longer than a base path.
    if (path != nullptr && std::strlen(path) > kLibraryPathSize - 1) {
        RecordError(kErrorBadPathName, "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    Zentrova::Lock::ScopedLock lock(&library.mutex);
    // Null clears the log path. An empty string is not treated as null and goes through the
    // conversion like other paths.
    if (path == nullptr) {
        library.logPath[0] = '\0';
    } else {
        Zentrova::File::MakePosixPath(path, library.logPath, sizeof(library.logPath));
    }
    return true;
} catch (...) {
    return FailedByException("SFileSetArchiveLogFile", false);
}

// The setting is stored in the negative, so enable = true clears skipAttributes.
void SFileEnableAttributes(bool enable) {
    LibraryState& library = Library();
    Zentrova::Lock::ScopedLock lock(&library.mutex);
    library.skipAttributes = !enable;
}

// Stored in the negative as well. SFileReadFile looks at the setting through ReadRetryDisabled
// when a read has failed and could not be repaired.
void SFileEnableReadRetry(bool enable) {
    LibraryState& library = Library();
    Zentrova::Lock::ScopedLock lock(&library.mutex);
    library.noReadRetry = !enable;
}

namespace Zentrova::Kevra {
void SetReadMode(uint8_t mode) { SFileEnableReadRetry(mode != 0); }
bool GetReadModeFlag() { return ReadRetryDisabled(); }
}  // namespace Zentrova::Kevra

void SFileSetRepairDisabled(bool disabled) {
    LibraryState& library = Library();
    Zentrova::Lock::ScopedLock lock(&library.mutex);
    library.repairDisabled = disabled;
}

void SFileSetLooseFileFlags(uint32_t flags) {
    LibraryState& library = Library();
    Zentrova::Lock::ScopedLock lock(&library.mutex);
    // Bits other than these two are dropped without an error.
    library.looseFileFlags = flags & (kFileLooseAtPath | kFileLooseByName);
}

// The same mutex the setters here take around their changes, so holding it keeps those settings
// from changing between two reads.
Zentrova::Lock::Mutex* SFileGetGlobalMutex() { return &Library().mutex; }

uint32_t* SFileGetLooseFileFlagsPtr() { return &Library().looseFileFlags; }

// The address is that of the calling thread's flag. It must not be handed to another thread to
// learn about that thread, nor be used after this thread has ended.
uint8_t* SFileGetReadRetryFlag() { return &t_readRetryFlag; }

uint8_t* SFileSetReadRetryFlag(uint8_t value) {
    t_readRetryFlag = value;
    return &t_readRetryFlag;
}

void SFileSetWorkerLimit(uint32_t count) {
    LibraryState& library = Library();
    Zentrova::Lock::ScopedLock lock(&library.mutex);
    // With no worker set the count is dropped, not kept for a set made later.
    if (library.workers != nullptr) {
        library.workers->SetCapacity(count);
    }
}

Zentrova::Thread::WorkerReserve* SFileGetWorkerSet() {
    LibraryState& library = Library();
    // The lock covers only the reading of the pointer, not what the caller then does with the set.
    // The result may be null.
    Zentrova::Lock::ScopedLock lock(&library.mutex);
    return library.workers;
}

bool SFileHasErrorOfKind(Zentrova::Error::ErrorRecord* chain, uint32_t kind) try {
    // No callback and no context are passed, as only the return value is wanted here.
    return Zentrova::Error::ForEachRecordOfKind(chain, kind, nullptr, nullptr);
} catch (...) {
    return FailedByException("SFileHasErrorOfKind", false);
}

bool SFileHasErrorOfKindAndCode(Zentrova::Error::ErrorRecord* chain, uint32_t kind, int32_t code) try {
    return Zentrova::Error::ForEachRecordMatching(chain, kind, code, nullptr, nullptr);
} catch (...) {
    return FailedByException("SFileHasErrorOfKindAndCode", false);
}

// ---- Per-archive queries and settings ----------------------------------------------------------

bool SFileGetArchiveOpenParam(uint64_t handle, uint32_t* priority) try {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return false;
    }
    *priority = archive->priority;
    return true;
} catch (...) {
    return FailedByException("SFileGetArchiveOpenParam", false);
}

// A bad handle leaves the buffer untouched, so look at the result before reading it.
// SFileGetArchiveFullName behaves the same way.
bool SFileGetArchiveName(uint64_t handle, char* buffer, size_t size) try {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return false;
    }
    Zentrova::String::Copy(buffer, archive->name, size);
    return true;
} catch (...) {
    return FailedByException("SFileGetArchiveName", false);
}

bool SFileGetArchiveFullName(uint64_t handle, char* buffer, size_t size) try {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return false;
    }
    // Names "a" and "b" give "a#b". With only one of them set, that one is copied without the
    // mark, and with neither the result is empty. snprintf cuts a joined name that is too long,
    // and the call still returns true.
    if (archive->name[0] != '\0' && archive->secondName[0] != '\0') {
        std::snprintf(buffer, size, "%s#%s", archive->name, archive->secondName);
    } else {
        Zentrova::String::Copy(buffer, archive->name[0] != '\0' ? archive->name : archive->secondName, size);
    }
    return true;
} catch (...) {
    return FailedByException("SFileGetArchiveFullName", false);
}

uint16_t SFileGetArchiveLocale(uint64_t handle) {
    ArchiveRef archive = Query(handle);
    // A bad handle gives 0, which cannot be told from an archive whose locale is 0. The value is
    // atomic, so no lock is taken.
    return archive ? archive->locale.load() : 0;
}

void SFileSetLocale(uint64_t handle, uint16_t locale) {
    ArchiveRef archive = Query(handle);
    if (archive) {
        archive->locale.store(locale);
    }
}

void SFileSetPlatform(uint64_t handle, uint8_t platform) {
    ArchiveRef archive = Query(handle);
    if (archive) {
        archive->platform.store(platform);
    }
}

bool SFileGetChecksumFlags(uint64_t handle, uint32_t* flags) try {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return false;
    }
    *flags = archive->checksumFlags.load();
    return true;
} catch (...) {
    return FailedByException("SFileGetChecksumFlags", false);
}

bool SFileSetChecksumFlags(uint64_t handle, uint32_t flags) try {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return false;
    }
    archive->checksumFlags.store(flags);
    return true;
} catch (...) {
    return FailedByException("SFileSetChecksumFlags", false);
}

bool SFileSetPatchPrefixes(uint64_t handle, uint32_t count, const uint16_t* prefixes) try {
    ArchiveRef archive = Query(handle);
    // A null list is accepted only with a count of 0, which clears the prefixes. A null list with
    // another count changes nothing.
    if (!archive || (count != 0 && prefixes == nullptr)) {
        return false;
    }
    // The list is a vector, not an atomic value: assign may move its storage, so the setter and
    // SFileGetPatchPrefixes both hold the archive's mutex.
    Zentrova::Lock::ScopedLock lock(&archive->mutex);
    archive->patchPrefixes.assign(prefixes, prefixes + count);
    return true;
} catch (...) {
    return FailedByException("SFileSetPatchPrefixes", false);
}

bool SFileGetPatchPrefixes(uint64_t handle, std::vector<uint16_t>* prefixes) try {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return false;
    }
    Zentrova::Lock::ScopedLock lock(&archive->mutex);
    *prefixes = archive->patchPrefixes;
    return true;
} catch (...) {
    return FailedByException("SFileGetPatchPrefixes", false);
}

void SFileSetCompressionMethods(uint64_t handle, uint32_t count, const System_SComp::Method* entries) {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return;
    }
    Zentrova::Lock::ScopedLock lock(&archive->mutex);
    // Null entries count as an empty list whatever count says, which clears the methods and avoids
    // reading through the null pointer.
    archive->compressionMethods.assign(entries, entries + (entries != nullptr ? count : 0));
}

uint32_t SFileGetArchiveUserValue(uint64_t handle) {
    ArchiveRef archive = Query(handle);
    return archive ? archive->userValue.load() : 0;
}

void SFileSetArchiveUserValue(uint64_t handle, uint32_t value) {
    ArchiveRef archive = Query(handle);
    if (archive) {
        archive->userValue.store(value);
    }
}

bool SFileSuspendArchiveLookups(uint64_t handle, bool resume) try {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return false;
    }
    // A counter, not a switch: resume = false adds one and true takes one away. Suspensions
    // therefore nest, and two of them need two resumes before the count is back where it was.
    archive->lookupSuspend.fetch_add(resume ? -1 : 1);
    return true;
} catch (...) {
    return FailedByException("SFileSuspendArchiveLookups", false);
}

// Returns true even for a bad handle and reports it as having no host file, whereas
// SFileIsArchiveView returns false and leaves its output alone.
bool SFileHasHostFile(uint64_t handle, bool* hasHostFile) try {
    ArchiveRef archive = Query(handle);
    *hasHostFile = archive && archive->hostFile != nullptr;
    return true;
} catch (...) {
    return FailedByException("SFileHasHostFile", false);
}

bool SFileIsArchiveView(uint64_t handle, bool* isView) try {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return false;
    }
    *isView = archive->IsView();
    return true;
} catch (...) {
    return FailedByException("SFileIsArchiveView", false);
}

bool SFileGetArchiveStart(uint64_t handle, uint64_t* start) try {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return false;
    }
    *start = archive->archiveStart;
    return true;
} catch (...) {
    return FailedByException("SFileGetArchiveStart", false);
}

uint32_t SFileGetArchiveSectorSize(uint64_t handle) {
    ArchiveRef archive = Query(handle);
    // A bad handle gives 4096, not the 0 most of these queries use, so the result cannot serve as
    // a test of the handle.
    return archive ? archive->sectorSize : 4096;
}

uint32_t SFileGetHeaderSize(uint64_t handle) {
    ArchiveRef archive = Query(handle);
    return archive ? archive->header.headerSize : 0;
}

uint32_t SFileGetMD5ChunkSize(uint64_t handle) {
    ArchiveRef archive = Query(handle);
    // Headers shorter than kHeaderSizeV3 are taken to have no chunk size and give 0, whatever the
    // field in memory holds.
    return archive && archive->header.headerSize >= kHeaderSizeV3 ? archive->header.md5ChunkSize : 0;
}

// The chunk size from the archive's create settings, which is kept apart from the one in its
// header that SFileGetMD5ChunkSize reads.
uint32_t SFileGetCreateMD5ChunkSize(uint64_t handle) {
    ArchiveRef archive = Query(handle);
    return archive ? archive->create.md5ChunkSize : 0;
}

uint16_t SFileGetArchiveVersion(uint64_t handle) {
    ArchiveRef archive = Query(handle);
    return archive ? archive->header.version : 0;
}

bool SFileHasDeltaFlags(uint64_t handle) try {
    ArchiveRef archive = Query(handle);
    // Only the bit of value 8 decides: attribute kinds of 12 give true and 7 give false. A bad
    // handle gives false.
    return archive && (archive->attributeKinds & 8) != 0;
} catch (...) {
    return FailedByException("SFileHasDeltaFlags", false);
}

bool SFileHasPatchBits(uint64_t handle) { return SFileHasDeltaFlags(handle); }

bool SFileGetArchiveFileHandle(uint64_t handle, SFileHandle** file) try {
    *file = nullptr;
    ArchiveRef archive = Query(handle);
    if (!archive || archive->hostFile == nullptr) {
        return false;
    }
    *file = NewFileHandle(archive->hostFile->record);
    return *file != nullptr;
} catch (...) {
    return FailedByException("SFileGetArchiveFileHandle", false);
}

uint64_t SFileGetArchiveSize(uint64_t handle) {
    ArchiveRef archive = Query(handle);
    if (!archive) {
        return 0;
    }
    // Versions 0 to 2 take the size from the 32-bit field, later ones from the 64-bit field.
    return archive->header.version < 3 ? archive->header.archiveSize32 : archive->header.archiveSize;
}

uint32_t SFileGetBlockCount(uint64_t handle) {
    ArchiveRef archive = Query(handle);
    return archive ? archive->header.blockTableCount : 0;
}

// kHandleSlots as a result means that there was no room to spare, not how many handles were
// written. With three archives open, a capacity of 4 gives 3, while a capacity of 3 copies all
// three and gives kHandleSlots. A null array or a capacity of 0 copies nothing and gives the same
// value.
uint32_t SFileListArchiveHandles(uint64_t* handles, uint32_t capacity) {
    // ListOpenArchiveHandles is given no size, so the array must have a place for every slot.
    uint64_t open[kHandleSlots];
    const size_t count = ListOpenArchiveHandles(open);
    if (handles == nullptr || capacity == 0) {
        return kHandleSlots;
    }
    const size_t copied = count < capacity ? count : capacity;
    std::memcpy(handles, open, copied * sizeof(uint64_t));
    return count >= capacity ? kHandleSlots : static_cast<uint32_t>(count);
}

uint64_t SFileGetPreviousArchiveHandle(uint64_t handle) {
    uint64_t open[kHandleSlots];
    const size_t count = ListOpenArchiveHandles(open);
    uint64_t previous = 0;
    for (size_t i = 0; i < count; ++i) {
        // Keeps the last listed handle whose value is below the given one. A handle of 0 lifts the
        // bound and gives the last in the list. The result is 0 when none is lower, which can end
        // a walk backwards.
        if (handle == 0 || open[i] < handle) {
            previous = open[i];
        }
    }
    return previous;
}

// Stored bytes of a block plus the digests that go with them. The entry is read from the archive
// TableArchive names, which need not be the one the handle stands for.
uint64_t SFileGetPhysicalSize(uint64_t handle, uint32_t blockIndex) {
    ArchiveRef archive = Query(handle);
    ArchiveRecord* tables = archive ? TableArchive(archive.Get()) : nullptr;
    // The tables must be set up before an entry can be read from them; if that fails the size is
    // 0.
    if (tables == nullptr || !InitializeTables(tables)) {
        return 0;
    }
    // Zeroed first, so a field the load does not fill counts as 0 in the sum.
    FileEntry entry{};
    {
        Zentrova::Lock::ScopedLock lock(&tables->mutex);
        LoadBlockEntry(&entry, tables, blockIndex);
    }
    // The overhead is asked for with the handle of the archive that holds the tables, so the chunk
    // size and the entry come from the same place. The lock has been let go by now.
    return entry.storedSize + SFileGetMD5Overhead(tables->handle, entry.storedSize);
}

uint64_t SFileGetBlockSpan(uint64_t handle, uint32_t blockIndex) { return SFileGetPhysicalSize(handle, blockIndex); }

uint64_t SFileGetMD5Overhead(uint64_t handle, uint64_t amount) {
    ArchiveRef archive = Query(handle);
    // Read as a signed number, so a chunk size with its top bit set turns negative and gives no
    // overhead, just as 0 does. This also keeps the division below from dividing by zero.
    const auto block = archive ? static_cast<int32_t>(archive->header.md5ChunkSize) : 0;
    if (block <= 0) {
        return 0;
    }
    // An MD5 digest takes 16 bytes, and a chunk that is only partly filled needs one too, hence
    // the rounding up. 10000 bytes in chunks of 4096 make 3 chunks and 48 bytes; an amount of 0
    // gives 0.
    return 16 * ((amount + uint64_t(block) - 1) / uint64_t(block));
}

// ---- Reading -----------------------------------------------------------------------------------

bool SFileReadFile(SFileHandle* file, void* buffer, uint32_t size, uint32_t* count) try {
    // Cleared before the first way out, so a failed call leaves 0 and not an old value.
    if (count != nullptr) {
        *count = 0;
    }
    FileRecord* record = RecordOf(file);
    if (record == nullptr) {
        RecordError(kErrorInvalidHandle, "SFileReadFile - SFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    const uint64_t fileSize = SFileGetFileSize(file);
    // Taken once: every attempt below reads from this same place, and the position moves only
    // after the last of them.
    const uint64_t start = record->position;
    if (fileSize == UINT64_MAX || start >= fileSize) {
        SetLibraryError(kErrorEndOfFile);
        // At or past the end, a caller that passed a count can see the 0 and gets true. One that
        // did not has no other sign, so it gets false.
        return count != nullptr;
    }
    // Goes in as the number of bytes wanted and comes out as the number read, which is why it is
    // set again before each new attempt.
    uint32_t done = size;
    bool ok = IOReadRecordAt(record, buffer, start, &done);
    if (!ok) {
        // Two ways on from a failed read. If the file could be repaired, up to five more reads
        // follow; if not, a single second read follows unless retries are switched off.
        if (SFileRepairOpenFile(file)) {
            static constexpr uint32_t kWaitsMs[] = {100, 200, 500, 1000, 1000};
            for (size_t attempt = 0; attempt < sizeof(kWaitsMs) / sizeof(kWaitsMs[0]) && !ok; ++attempt) {
                // The first attempt uses the repair just made above; each later one needs a fresh
                // repair and the loop ends when that fails.
                if (attempt > 0 && !SFileRepairOpenFile(file)) {
                    break;
                }
                done = size;
                // The record is looked up again each time, because a repair may have replaced the
                // one the handle held before.
                ok = IOReadRecordAt(RecordOf(file), buffer, start, &done);
                if (!ok) {
                    // The wait follows each failed attempt, the fifth included, so a read that
                    // never succeeds sleeps 2800 ms in all.
                    Zentrova::Thread::SleepMs(kWaitsMs[attempt]);
                }
            }
        } else if (!ReadRetryDisabled()) {
            // Raised only while the second read runs in this thread, so code called beneath it can
            // tell a retry from a first read.
            t_readRetryFlag = 1;
            done = size;
            ok = IOReadRecordAt(record, buffer, start, &done);
            t_readRetryFlag = 0;
        }
    }
    record = RecordOf(file);  // a repair may have put another record in the handle
    // The position moves by what the last attempt reported, even if that attempt failed.
    record->position = start + done;
    if (count != nullptr) {
        *count = done;
    }
    // A short read sets the end-of-file code but is still a success; a caller that needs every
    // byte must compare the count, as ReadWhole does.
    if (done < size) {
        SetLibraryError(kErrorEndOfFile);
    }
    if (!ok) {
        char text[2 * kArchiveNameSize + 64];
        const ArchiveRecord* archive = record->archive;
        // The archive is named in the error text only while it still has a handle; otherwise the
        // file's name stands alone.
        if (archive != nullptr && archive->handle != 0) {
            std::snprintf(text, sizeof(text), "SFileReadFile - %s - %s", record->name, archive->name);
        } else {
            std::snprintf(text, sizeof(text), "SFileReadFile - %s", record->name);
        }
        Zentrova::Error::SetError(0, text, Zentrova::Error::kCategoryArchive);
        return false;
    }
    return true;
} catch (...) {
    return FailedByException("SFileReadFile", false);
}

bool SFileLoadFile(uint64_t archive, const char* name, void** buffer, uint32_t* size, uint32_t extra,
                   uint32_t openFlags) try {
    *buffer = nullptr;
    *size = 0;
    // On success the caller owns the block, which comes from Zentrova::Memory and has to go back
    // there. An empty file also gives a block, so a null buffer means failure and not an empty
    // file.
    SFileHandle* file = nullptr;
    uint32_t fileSize = 0;
    if (!OpenForLoad(archive, name, extra, openFlags, &file, &fileSize)) {
        return false;
    }
    uint8_t* bytes = LoadGrowing(file, fileSize, extra);
    // Closed before the result is looked at, so the handle is let go on both paths.
    SFileCloseFile(file);
    if (bytes == nullptr) {
        return false;
    }
    *buffer = bytes;
    *size = fileSize;
    return true;
} catch (...) {
    return FailedByException("SFileLoadFile", false);
}

bool SFileReadWholeFile(SFileHandle* file, std::string* bytes) try {
    bytes->clear();
    const uint64_t size = SFileGetFileSize(file);
    // The failure value of SFileGetFileSize is refused here along with sizes of 4 GiB and more;
    // the string is then left empty.
    if (size == UINT64_MAX || size > UINT32_MAX) {
        return false;
    }
    // Starts from the beginning wherever the handle stood, and does not put the old position back
    // afterwards.
    SFileSetFilePointer(file, 0, 0);
    constexpr uint64_t kPiece = 1u << 20;
    while (bytes->size() < size) {
        const size_t done = bytes->size();
        // Grows by at most 1 MiB ahead of the data, so the claimed size alone does not decide how
        // much memory is taken.
        bytes->resize(done + std::min(kPiece, size - done));
        uint32_t got = 0;
        if (!SFileReadFile(file, bytes->data() + done, static_cast<uint32_t>(bytes->size() - done), &got) || got == 0) {
            bytes->clear();
            return false;
        }
        // Cuts the string back to the bytes that came. After a short read the next round then goes
        // on right behind them, with no gap of zero bytes.
        bytes->resize(done + got);
    }
    return true;
} catch (...) {
    // Drops what was read before the exception, so a failure never leaves part of the file in the
    // string.
    bytes->clear();
    return FailedByException("SFileReadWholeFile", false);
}

bool SFileLoadFileInto(uint64_t archive, const char* name, void* buffer, uint32_t capacity, uint32_t* size,
                       uint32_t extra, uint32_t openFlags) try {
    *size = 0;
    SFileHandle* file = nullptr;
    uint32_t fileSize = 0;
    if (!OpenForLoad(archive, name, extra, openFlags, &file, &fileSize)) {
        return false;
    }
    // The buffer must hold the data and the extra zero bytes: 100 bytes with extra 1 need a
    // capacity of 101. Unlike SFileLoadFile, no further zero byte is added, so text needs an extra
    // of at least 1.
    if (uint64_t(fileSize) + extra > capacity) {
        SFileCloseFile(file);
        RecordError(kErrorBadArgument, "SFileLoadFile - SFILE_ERROR_INVALID_PARAMETER - %s", name);
        return false;
    }
    const bool ok = ReadWhole(file, buffer, fileSize);
    SFileCloseFile(file);
    // The buffer may already hold part of the file at this point; size is still 0.
    if (!ok) {
        return false;
    }
    std::memset(static_cast<uint8_t*>(buffer) + fileSize, 0, extra);
    *size = fileSize;
    return true;
} catch (...) {
    return FailedByException("SFileLoadFileInto", false);
}

// The position is kept in the record, not in the handle, so handles that share a record also share
// it. A bad handle gives UINT64_MAX.
uint64_t SFileGetFilePointer(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    return record != nullptr ? record->position : UINT64_MAX;
}

void SFileSetFilePosition(SFileHandle* file, uint64_t position) {
    if (FileRecord* record = RecordOf(file)) {
        record->position = position;
    }
}

// Method 1 counts from the current position, 2 from the end of the file, and any other value from
// the start. The result is the new position.
uint64_t SFileSetFilePointer(SFileHandle* file, int64_t offset, uint32_t method) {
    int64_t base = 0;
    if (method == 1) {
        base = static_cast<int64_t>(SFileGetFilePointer(file));
    } else if (method == 2) {
        base = static_cast<int64_t>(SFileGetFileSize(file));
    }
    int64_t position = base + offset;
    // A move to before the start stops at 0: from position 20 an offset of -50 gives 0. There is
    // no stop at the end of the file; a read from beyond it reports end-of-file.
    if (position < 0) {
        position = 0;
    }
    SFileSetFilePosition(file, static_cast<uint64_t>(position));
    return static_cast<uint64_t>(position);
}

bool SFileSetEndOfFile(SFileHandle* file, uint64_t size) try {
    return IOSetEndOfFile(file, size);
} catch (...) {
    return FailedByException("SFileSetEndOfFile", false);
}

bool SFileFlushFile(SFileHandle* file) try {
    return IOFlush(file);
} catch (...) {
    return FailedByException("SFileFlushFile", false);
}

// ---- Closing -----------------------------------------------------------------------------------

bool SFileCloseFile(SFileHandle* file) try {
    FreeFileHandle(file);
    return true;
} catch (...) {
    return FailedByException("SFileCloseFile", false);
}

bool SFileFlushAndCloseFile(SFileHandle* file) try {
    if (FileRecord* record = RecordOf(file)) {
        System_Kevra::IORequest request;
        std::memset(&request, 0, sizeof(request));
        request.opcode = System_Kevra::kIOReleaseCache;
        // The result is not looked at: the file is closed whether or not the request succeeds.
        SendIORequest(record, &request);
    }
    return SFileCloseFile(file);
} catch (...) {
    return FailedByException("SFileFlushAndCloseFile", false);
}

// Lets go of the record but not of the handle itself, which remains the caller's to close.
bool SFileReleaseFileRecord(SFileHandle* file) try {
    if (file != nullptr) {
        ReleaseFileRecord(file->record);
        // Cleared so that nothing done later through this handle can use or release the same
        // record again.
        file->record = nullptr;
    }
    return true;
} catch (...) {
    return FailedByException("SFileReleaseFileRecord", false);
}

bool SFileReleaseFileArchives(SFileHandle* file) try {
    if (file != nullptr && file->record != nullptr) {
        DropFileArchive(file->record);
    }
    return true;
} catch (...) {
    return FailedByException("SFileReleaseFileArchives", false);
}

void SFileReleaseFileObject(System_Kevra::FileRecord** record) {
    // The caller's pointer is cleared only when ReleaseFileRecord returns 0; for another result it
    // stays as it was.
    if (record != nullptr && *record != nullptr && ReleaseFileRecord(*record) == 0) {
        *record = nullptr;
    }
}

void SFileDuplicateFileHandle(SFileHandle** copy, SFileHandle* file) { *copy = NewFileHandle(RecordOf(file)); }

// ---- File queries ------------------------------------------------------------------------------

uint64_t SFileGetFileSize(SFileHandle* file) try {
    uint64_t size = 0;
    // Failure is UINT64_MAX because 0 is the proper size of an empty file; callers here test for
    // it before they calculate with the size.
    return IOGetSize(RecordOf(file), &size) ? size : UINT64_MAX;
} catch (...) {
    return FailedByException("SFileGetFileSize", UINT64_MAX);
}

uint64_t SFileGetFileSizeEntry(SFileHandle* file) { return SFileGetFileSize(file); }

uint32_t SFileGetFileFlags(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    return record != nullptr ? record->entry.flags : 0;
}

uint32_t SFileGetFileFlagsEntry(SFileHandle* file) { return SFileGetFileFlags(file); }

uint64_t SFileGetFileArchiveHandle(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    return record != nullptr && record->archive != nullptr ? record->archive->handle : 0;
}

bool SFileGetFileArchive(SFileHandle* file, uint64_t* handle) try {
    *handle = SFileGetFileArchiveHandle(file);
    return *handle != 0;
} catch (...) {
    return FailedByException("SFileGetFileArchive", false);
}

// The close of a file of an archive releases the owner it names, so the owner named here is
// referenced, and the one it replaces released.
void SFileSetFileOwnerArchive(SFileHandle* file, uint64_t handle) {
    FileRecord* record = RecordOf(file);
    if (record == nullptr || record->ownerArchive == handle) {
        return;
    }
    // For a file outside an archive the owner is only a number: no reference is taken for the new
    // one and none released for the old.
    if (record->archive == nullptr) {
        record->ownerArchive = handle;
        return;
    }
    const uint64_t own = record->archive->handle;
    // GetArchivePtr takes the reference here and it is kept for as long as the owner is set. The
    // file's own archive and 0 take none, so the release below must leave them out as well.
    if (handle != 0 && handle != own && GetArchivePtr(handle, true) == nullptr) {
        return;  // no such archive: the owner stays
    }
    const uint64_t old = record->ownerArchive;
    record->ownerArchive = handle;
    // The old owner is released last, after the new one is in place. Going from owner A to B takes
    // one reference on B and gives one back on A; going from A to the file's own archive only
    // gives back the one on A.
    if (old != 0 && old != own) {
        ReleaseArchiveHandle(GetArchivePtr(old, false));
    }
}

bool SFileGetOwnerArchive(SFileHandle* file, uint64_t* handle) try {
    const FileRecord* record = RecordOf(file);
    *handle = 0;
    // The owner that was set comes first and the file's own archive is the fallback. With neither,
    // the handle stays 0 and the call returns false.
    if (record != nullptr) {
        *handle = record->ownerArchive != 0 ? record->ownerArchive
                  : record->archive != nullptr ? record->archive->handle
                                               : 0;
    }
    return *handle != 0;
} catch (...) {
    return FailedByException("SFileGetOwnerArchive", false);
}

uint64_t SFileGetOwnerArchiveHandle(SFileHandle* file) {
    uint64_t handle = 0;
    SFileGetOwnerArchive(file, &handle);
    return handle;
}

// Never null: a bad handle or a record without a name gives an empty string. The text otherwise
// belongs to the record and must not be used once the record is gone; SFileGetFileNameCopy gives
// the caller a copy.
const char* SFileGetFileName(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    return record != nullptr && record->name != nullptr ? record->name : "";
}

const char* SFileGetFileNameEntry(SFileHandle* file) { return SFileGetFileName(file); }

bool SFileGetFileNameCopy(SFileHandle* file, char* buffer, size_t size) try {
    Zentrova::String::Copy(buffer, SFileGetFileName(file), size);
    return true;
} catch (...) {
    return FailedByException("SFileGetFileNameCopy", false);
}

uint64_t SFileGetFileDataOffset(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    return record != nullptr ? record->entry.dataOffset : 0;
}

uint64_t SFileGetFileDataOffsetEntry(SFileHandle* file) { return SFileGetFileDataOffset(file); }

uint64_t SFileGetFileCompressedSize(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    // A bad handle gives UINT64_MAX, since 0 can be the stored size of an empty file.
    return record != nullptr ? record->entry.storedSize : UINT64_MAX;
}

uint64_t SFileGetFileCompressedSizeEntry(SFileHandle* file) { return SFileGetFileCompressedSize(file); }

uint32_t SFileGetStoredSizeLow(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    // Keeps only the low 32 bits: a stored size of 4294967301 gives 5.
    return record != nullptr ? static_cast<uint32_t>(record->entry.storedSize) : UINT32_MAX;
}

uint32_t SFileGetStoredSizeLowEntry(SFileHandle* file) { return SFileGetStoredSizeLow(file); }

uint64_t SFileGetFileTime(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    return record != nullptr ? record->entry.fileTime : 0;
}

bool SFileGetFileTimeEx(SFileHandle* file, uint64_t* time) try {
    *time = SFileGetFileTime(file);
    // A time of 0 counts as no time, so a bad handle and an entry without a time both return
    // false.
    return *time != 0;
} catch (...) {
    return FailedByException("SFileGetFileTimeEx", false);
}

bool SFileGetFileMD5(SFileHandle* file, uint8_t md5[16]) try {
    // The pointer is never null, so the copy needs no test. For a bad handle md5 is filled with
    // zero bytes and the call returns false.
    std::memcpy(md5, SFileGetFileMD5Ptr(file), 16);
    return std::memcmp(md5, kNoMd5, 16) != 0;
} catch (...) {
    return FailedByException("SFileGetFileMD5", false);
}

const uint8_t* SFileGetFileMD5Ptr(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    // Points into the record, so it can be used only while the record lives.
    return record != nullptr ? record->entry.md5 : kNoMd5;
}

uint32_t SFileGetFileCRC(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    return record != nullptr ? record->entry.crc32 : 0;
}

uint32_t SFileGetFileCRCEntry(SFileHandle* file) { return SFileGetFileCRC(file); }

bool SFileIsCompressed(SFileHandle* file) try {
    return (SFileGetFileFlags(file) & kBlockCompressed) != 0;
} catch (...) {
    return FailedByException("SFileIsCompressed", false);
}

bool SFileIsDeltaFile(SFileHandle* file) try {
    const FileRecord* record = RecordOf(file);
    return record != nullptr && record->entry.deltaFlag != 0;
} catch (...) {
    return FailedByException("SFileIsDeltaFile", false);
}

uint32_t SFileGetSectorSize(SFileHandle* file) {
    const FileRecord* record = RecordOf(file);
    // A file outside an archive gives 0, as does a bad handle; code that divides by the result
    // must test it first.
    return record != nullptr && record->archive != nullptr ? record->archive->sectorSize : 0;
}

bool SFileRepairItem(SFileHandle* file, std::vector<uint32_t>* items) try {
    FileRecord* record = RecordOf(file);
    // The handler is optional: a file without one returns false and leaves the items as they are.
    return record != nullptr && record->errorHandler != nullptr && record->errorHandler->HandleRepairItem(items);
} catch (...) {
    return FailedByException("SFileRepairItem", false);
}

bool SFileCanCopyFileFast(SFileHandle* source, uint64_t targetArchive, uint32_t copyFlags, uint64_t extra1,
                          uint64_t extra2) try {
    const FileRecord* record = RecordOf(source);
    // Refused at once for a copy with the 0x100000 flag or extra values, for a file with cipher
    // flags and for one outside an archive. These tests come first, before the target archive is
    // looked up.
    if ((copyFlags & 0x100000) != 0 || extra1 != 0 || extra2 != 0 || record == nullptr ||
        (record->entry.flags & kBlockCipherMask) != 0 || record->archive == nullptr) {
        return false;
    }
    ArchiveRef target = Query(targetArchive);
    // Both archives must have a host file and the same sector size.
    return target && record->archive->hostFile != nullptr && target->hostFile != nullptr &&
           record->archive->sectorSize == target->sectorSize;
} catch (...) {
    return FailedByException("SFileCanCopyFileFast", false);
}

uint32_t SFileGetMD5TrackingFlag() { return Library().md5Tracking.load(); }

void SFileSetMD5TrackingFlag(uint32_t value) { Library().md5Tracking.store(value); }

void SFileSetMD5ReportCallback(MD5ReportCallback callback) { Library().md5Report.store(callback); }

// ---- Per-file values ---------------------------------------------------------------------------

namespace PathValueMap {

// The key is made from the folded path, so spellings that fold alike share one entry. False means
// that Insert gave no slot and nothing was stored.
bool Set(NameHashList* map, const char* path, const uint8_t value[16]) {
    NameHashValue* slot = map->Insert(MakeFoldedNameKey(path));
    if (slot == nullptr) {
        return false;
    }
    std::memcpy(slot->bytes, value, 16);
    return true;
}

// When the path is not in the map, value is left untouched, so the result must be looked at first.
bool Find(const NameHashList* map, const char* path, uint8_t value[16]) {
    int32_t at = 0;
    if (!map->Find(MakeFoldedNameKey(path), &at)) {
        return false;
    }
    // at is the index Find gave for the entry; it means something only after Find has returned
    // true.
    std::memcpy(value, map->entries[at].value.bytes, 16);
    return true;
}

// Passes no place for the index, as only the presence of the path is asked for.
bool Contains(const NameHashList* map, const char* path) { return map->Find(MakeFoldedNameKey(path), nullptr); }

}  // namespace PathValueMap
