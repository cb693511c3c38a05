// The change phase of an archive and the files that come into it and leave it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/ArchiveLayer.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveSpace.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/IOHandlers.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/NameHash.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/WriteCache.h"
#include "System/Platform/File.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

constexpr uint32_t kEntryDroppedBits = kCreateReplace | 0x4 | 0x20 | 0x400;
constexpr uint32_t kNoGrowthHashCount = 0x10000;
constexpr uint32_t kHashWarningCount = 0x100000;
constexpr uint64_t kNoPlace = ~uint64_t(0);
constexpr uint32_t kOpenKeepsPhase = 0x10000;  // deletes that need no change phase

bool HasLineBreak(const char* name) { return std::strpbrk(name, "\r\n") != nullptr; }

// A disk file for a created name: an absolute name as it is (only where allowed), a relative one
// inside folder (no "..", no way out through links), with its parent folders.
bool CreateDiskFile(const char* folder, const char* name, bool absoluteAllowed, FileHandle** file) {
    char posix[kArchiveNameSize];
    Zentrova::File::MakePosixPath(name, posix, sizeof(posix));
    char path[kArchiveNameSize];
    if (absoluteAllowed && Zentrova::File::IsAbsolutePath(posix)) {
        Zentrova::String::Copy(path, posix, sizeof(path));
    } else {
        const char* relative = posix;
        while (*relative == '/') {
            ++relative;
        }
        if (*relative == '\0' || !Zentrova::File::JoinInsideFolder(folder, relative, path, sizeof(path))) {
            return false;
        }
    }
    return Zentrova::File::CreateParentDirectory(path) && CreateHostFile(path, kCreateHostTruncate, file);
}

bool CreateLooseFile(const char* folder, const char* name, bool absoluteAllowed, FileHandle** file) {
    if (!CreateDiskFile(folder, name, absoluteAllowed, file)) {
        RecordError(kErrorVerifyFailed, "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    return true;
}

// The slot of name (with blockIndex when it is not negative) in the hash table, or -1.
int64_t FindNameSlot(const ArchiveRecord* record, const char* name, int64_t blockIndex) {
    const auto count = static_cast<uint32_t>(record->hashes.size());
    if (count == 0) {
        return -1;
    }
    if (blockIndex < 0) {
        return FindHashEntry(record->hashes.data(), count, name, record->locale.load(), record->platform.load(), true);
    }
    const uint32_t check1 = HashString(name, kHashNameCheck1);
    const uint32_t check2 = HashString(name, kHashNameCheck2);
    const uint32_t home = HashString(name, kHashSlot) & (count - 1);
    for (uint32_t step = 0; step < count; ++step) {
        const HashEntry& entry = record->hashes[(home + step) & (count - 1)];
        if (entry.blockIndex == kHashEntryEmpty) {
            return -1;
        }
        if (entry.nameCheck1 == check1 && entry.nameCheck2 == check2 && entry.blockIndex == blockIndex) {
            return (home + step) & (count - 1);
        }
    }
    return -1;
}

// The first free slot (empty or deleted) of name's chain, or -1.
int64_t FindFreeSlot(const std::vector<HashEntry>& hashes, const char* name) {
    const auto count = static_cast<uint32_t>(hashes.size());
    if (count == 0) {
        return -1;
    }
    const uint32_t home = HashString(name, kHashSlot) & (count - 1);
    for (uint32_t step = 0; step < count; ++step) {
        const uint32_t slot = (home + step) & (count - 1);
        if (hashes[slot].blockIndex >= kHashEntryDeleted) {
            return slot;
        }
    }
    return -1;
}

bool InsertHashEntry(ArchiveRecord* record, const char* name, uint32_t blockIndex) {
    int64_t slot = FindFreeSlot(record->hashes, name);
    if (slot < 0) {
        const uint64_t grown = std::max<uint64_t>(uint64_t(record->hashes.size()) * 2, kNoGrowthHashCount);
        if (grown >= kHashWarningCount) {
            std::fprintf(stderr, "SFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        }
        if (grown <= kMaxTableEntries && RebuildHashTable(record, static_cast<uint32_t>(grown))) {
            slot = FindFreeSlot(record->hashes, name);
        }
    }
    if (slot < 0) {
        std::fprintf(stderr, "SFileCreateFile: unable to insert an entry into the hash table!\n");
        return false;
    }
    HashEntry& entry = record->hashes[static_cast<size_t>(slot)];
    entry.nameCheck1 = HashString(name, kHashNameCheck1);
    entry.nameCheck2 = HashString(name, kHashNameCheck2);
    entry.locale = record->locale.load();
    entry.platform = record->platform.load();
    entry.reserved = 0;
    entry.blockIndex = blockIndex;
    return true;
}

struct SpaceCounts {
    uint64_t blocks;
    uint64_t hashes;
    uint64_t names;
};

// Promises the physical size of a planned size to a new file; false when the archive cannot hold it.
bool ReserveFileSpace(ArchiveRecord* record, uint64_t plannedSize, const SpaceCounts& counts, uint64_t* reserved) {
    const uint64_t need = PhysicalSize(record, plannedSize);
    const uint64_t dataEnd = LockDataEnd(record);
    bool fits = true;
    if (record->het == nullptr) {
        const uint64_t limit = record->header.version == 0 ? 0xFFFEFFFFull : 0xFFFFFFFEFFFFull;
        const unsigned __int128 used = (unsigned __int128)(58) * counts.blocks + (unsigned __int128)(16) * counts.hashes +
                                       dataEnd + record->reservedBytes + (unsigned __int128)(262) * counts.names;
        fits = used <= limit && limit - static_cast<uint64_t>(used) >= need;
    }
    if (fits) {
        record->reservedBytes += need;
        *reserved = need;
    }
    UnlockDataEnd(record);
    return fits;
}

void CancelReservation(ArchiveRecord* record, uint64_t reserved) {
    LockDataEnd(record);
    record->reservedBytes = record->reservedBytes > reserved ? record->reservedBytes - reserved : 0;
    UnlockDataEnd(record);
}

// The stack of a write handle (the archive layer, the digest layer when sums are asked for, the
// mutex layer, the delta layer).
uint32_t WriteStackMask(const ArchiveRecord* record, uint32_t handleBits, uint32_t entryFlags) {
    uint32_t mask = System_Kevra::kStackArchive;
    if ((record->checksumFlags.load() & 0x5) != 0 && (handleBits & 0x400) == 0) {
        mask |= System_Kevra::kStackDigest;
    }
    if ((handleBits & 0x20) != 0) {
        mask |= System_Kevra::kStackMutex;
    }
    if ((entryFlags & kCreateDelta) != 0) {
        mask |= System_Kevra::kStackDelta;
    }
    return mask;
}

FileHandle* WrapNewRecord(FileRecord* record) {
    FileHandle* handle = NewFileHandle(record);
    if (handle == nullptr) {
        AddFileReference(record);
        ReleaseFileRecord(record);
    }
    return handle;
}

// Writes count bytes at position of a file record (the archive layer writes at the record's own
// position).
bool WriteAtPosition(FileHandle* file, const void* buffer, uint64_t position, uint32_t count) {
    FileRecord* record = RecordOf(file);
    if (record == nullptr) {
        return false;
    }
    record->position = position;
    if (!FileHandleWriteAt(file, buffer, position, count)) {
        record->position = position;
        return false;
    }
    record->position = position + count;
    return true;
}

// The archive whose tables a handle's names go into, with the name prefixed by a view's inner path.
ArchiveRecord* TargetArchive(ArchiveRecord* record, const char* name, std::string* full) {
    if (record->IsView()) {
        *full = std::string(record->secondName) + name;
        return TableArchive(record);
    }
    *full = name;
    return record;
}

}  // namespace

bool RebuildHashTable(ArchiveRecord* record, uint32_t count) {
    if (count == 0 || (count & (count - 1)) != 0) {
        return false;
    }
    struct Named {
        uint32_t check1;
        uint32_t check2;
        const char* name;
    };
    std::vector<Named> named;
    named.reserve(record->listfileNames.size());
    for (const ListfileName& pair : record->listfileNames) {
        if (pair.name != nullptr) {
            named.push_back(Named{HashString(pair.name, kHashNameCheck1), HashString(pair.name, kHashNameCheck2), pair.name});
        }
    }
    const auto order = [](const Named& a, const Named& b) {
        return std::tie(a.check1, a.check2) < std::tie(b.check1, b.check2);
    };
    std::sort(named.begin(), named.end(), order);
    std::vector<HashEntry> table(count, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0, kHashEntryEmpty});
    for (const HashEntry& entry : record->hashes) {
        if (entry.blockIndex >= kHashEntryDeleted) {
            continue;
        }
        const auto found = std::lower_bound(named.begin(), named.end(),
                                            Named{entry.nameCheck1, entry.nameCheck2, nullptr}, order);
        if (found == named.end() || found->check1 != entry.nameCheck1 || found->check2 != entry.nameCheck2) {
            return false;
        }
        const int64_t slot = FindFreeSlot(table, found->name);
        if (slot < 0) {
            return false;
        }
        table[static_cast<size_t>(slot)] = entry;
    }
    record->hashes = std::move(table);
    record->header.hashTableCount = count;
    return true;
}

void BuildFreeSpaceMap(ArchiveRecord* record) {
    const uint32_t chunk = record->header.md5ChunkSize;
    LockDataEnd(record);
    record->freeSpace.clear();
    const uint32_t count = BlockCount(record);
    std::vector<std::pair<uint64_t, uint32_t>> order;
    order.reserve(count);
    std::vector<FileEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        LoadBlockEntry(&entries[i], record, i);
        order.emplace_back(entries[i].dataOffset, i);
    }
    std::sort(order.begin(), order.end());
    for (size_t at = 0; at < order.size();) {
        if ((entries[order[at].second].flags & kBlockExists) != 0) {
            ++at;
            continue;
        }
        size_t end = at;
        uint64_t area = 0;
        while (end < order.size() && (entries[order[end].second].flags & kBlockExists) == 0) {
            area += PhysicalSize(record, entries[order[end].second].storedSize);
            ++end;
        }
        const uint32_t firstIndex = order[at].second;
        FileEntry& first = entries[firstIndex];
        uint64_t stored = 0;
        size_t filler = 0;  // the run's position of a filler entry (0: none)
        if (!SplitMD5Overhead(area, chunk, &stored) && end - at > 1 && area >= 32) {
            // Leaves a 16-byte filler behind the area so that the rest splits exactly.
            area -= 32;
            filler = at + 1;
            const uint32_t fillerIndex = order[filler].second;
            FileEntry& filler = entries[fillerIndex];
            filler.dataOffset = first.dataOffset + area;
            filler.storedSize = 16;
            StoreBlockEntry(record, fillerIndex, filler);
            record->freeSpace.emplace(16, fillerIndex);
            SplitMD5Overhead(area, chunk, &stored);
        }
        first.storedSize = stored;
        StoreBlockEntry(record, firstIndex, first);
        if (stored > 0) {
            record->freeSpace.emplace(stored, firstIndex);
        }
        for (size_t i = at + 1; i < end; ++i) {
            if (i == filler) {
                continue;
            }
            FileEntry& rest = entries[order[i].second];
            rest.dataOffset = first.dataOffset + area;
            rest.storedSize = 0;
            StoreBlockEntry(record, order[i].second, rest);
        }
        at = end;
    }
    UnlockDataEnd(record);
}

bool RemoveArchiveEntry(ArchiveRecord* record, const char* name, int64_t blockIndex, bool giveBackSpace) {
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    const int64_t slot = FindNameSlot(record, name, blockIndex);
    if (slot < 0) {
        return false;
    }
    const auto count = static_cast<uint32_t>(record->hashes.size());
    HashEntry& hash = record->hashes[static_cast<size_t>(slot)];
    const uint32_t index = hash.blockIndex;
    FileEntry entry{};
    if (!LoadBlockEntry(&entry, record, index)) {
        return false;
    }
    auto& names = record->listfileNames;
    for (size_t i = 0; i < names.size();) {
        if (names[i].name != nullptr && Zentrova::String::EqualNoCase(names[i].name, name)) {
            names[i] = names.back();
            names.pop_back();
        } else {
            ++i;
        }
    }
    const HashEntry& next = record->hashes[static_cast<size_t>((slot + 1) & (count - 1))];
    hash.blockIndex = next.blockIndex != kHashEntryEmpty ? kHashEntryDeleted : kHashEntryEmpty;
    entry.flags &= ~kBlockExists;
    if (giveBackSpace) {
        const uint64_t dataEnd = LockDataEnd(record);
        if (entry.dataOffset + PhysicalSize(record, entry.storedSize) == dataEnd) {
            record->dataEnd = entry.dataOffset;
            entry.storedSize = 0;
            entry.fileSize = 0;
        }
        UnlockDataEnd(record);
    }
    return StoreBlockEntry(record, index, entry);
}

int32_t FailedWriteCode() {
    const int32_t system = Zentrova::Error::GetLastSystemError();
    const int32_t code = Zentrova::Error::GetLastError();
    return Zentrova::Platform::IsNoSpaceError(system) ||
                   Zentrova::Platform::IsNoSpaceError(code - Zentrova::Error::kSystemErrorBase) ||
                   code == Zentrova::Error::kDiskFull
               ? int32_t{Zentrova::Error::kDiskFull}
               : int32_t{kErrorFileIo};
}

void FailChangePhase(ArchiveRecord* record, const char* name) {
    if (record == nullptr || record->closeCallback == nullptr || record->phaseFailed.exchange(true)) {
        return;
    }
    record->phaseError = FailedWriteCode();
    Zentrova::String::Copy(record->phaseFailedName, name != nullptr ? name : record->name,
                           sizeof(record->phaseFailedName));
}

bool BeginArchiveChanges(ArchiveRecord* record) {
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    if (!record->IsWritable()) {
        return false;
    }
    if (record->hostFile == nullptr || record->closeCallback != nullptr) {
        return true;
    }
    InitializeTables(record);
    const bool firstPhase = record->dataEnd == kDataEndUnset;
    InitArchiveDataEnd(record, record->header.headerSize);
    if (firstPhase) {
        BuildFreeSpaceMap(record);
    }
    if (!WriteArchiveJournal(record)) {
        RecordError(FailedWriteCode(), "BeginArchiveChanges - journal not written - %s", record->name);
        return false;
    }
    AcquireListfile(record);
    for (const char* name : {kAttributesName, kSignatureName, kListfileName}) {
        RemoveArchiveEntry(record, name, -1, true);
    }
    const uint8_t zeros[4] = {};
    uint32_t count = sizeof(zeros);
    IOWriteRecordAt(RecordOf(record->hostFile), zeros, 0, &count);
    record->closeCallback = &WriteArchiveChanges;
    return true;
}

bool CreateArchiveFile(ArchiveRecord* record, const char* name, uint32_t plannedSize, uint32_t flags,
                       FileHandle** file) {
    char stored[kArchiveNameSize];
    Zentrova::File::MakeBackslashPath(name, stored, sizeof(stored));
    const uint32_t handleBits = flags & kCreateHandleBits;
    SpaceCounts counts{};
    {
        Zentrova::Lock::ScopedLock lock(&record->mutex);
        if (!BeginArchiveChanges(record)) {
            return false;
        }
        if ((flags & kCreateReplace) != 0) {
            RemoveArchiveEntry(record, stored, -1, false);
        } else if (FindNameSlot(record, stored, -1) >= 0) {
            return false;
        }
        counts = SpaceCounts{BlockCount(record), record->hashes.size(), record->listfileNames.size()};
    }
    uint64_t reserved = 0;
    if (plannedSize > 0 && !ReserveFileSpace(record, plannedSize, counts, &reserved)) {
        return false;
    }
    FileEntry entry{};
    entry.dataOffset = kNoPlace;
    entry.fileSize = plannedSize;
    entry.flags = flags & ~kEntryDroppedBits;
    if ((entry.flags & kBlockCompressed) != 0 && (entry.flags & kBlockSingleUnit) == 0) {
        entry.flags |= kBlockSectorChecksums;
    }
    FileEntry opened = entry;
    if (plannedSize == 0 || (opened.flags & kBlockCompressionMask) == 0) {
        opened.flags &= ~kBlockSingleUnit;
    }
    uint32_t index = 0;
    {
        Zentrova::Lock::ScopedLock lock(&record->mutex);
        index = BlockCount(record);
        if (!InsertHashEntry(record, stored, index)) {
            CancelReservation(record, reserved);
            return false;
        }
        record->blocks.push_back(entry);
    }
    FileRecord* opening = OpenEntryRecord(record, 0, stored, opened, index, handleBits | 0x4,
                                          WriteStackMask(record, handleBits, entry.flags));
    if (opening != nullptr && record->header.md5ChunkSize > 0 && (entry.storedSize != 0 || entry.fileSize != 0) &&
        !AttachMD5BlockFile(opening, static_cast<int32_t>(record->header.md5ChunkSize), handleBits | 0x4, nullptr)) {
        AddFileReference(opening);
        ReleaseFileRecord(opening);
        opening = nullptr;
    }
    *file = opening != nullptr ? WrapNewRecord(opening) : nullptr;
    if (*file == nullptr) {
        RemoveArchiveEntry(record, stored, index, false);
        CancelReservation(record, reserved);
        RecordError(kErrorVerifyFailed, "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    const char* interned = record->StoreName(stored, static_cast<uint32_t>(std::strlen(stored)));
    if (interned != nullptr) {
        record->listfileNames.push_back(ListfileName{interned, index});
    }
    return true;
}

}  // namespace Zentrova::Kevra

using namespace Zentrova::Kevra;

bool SFileCreateFile(uint64_t archive, const char* name, uint32_t plannedSize, uint32_t flags, SFileHandle** file) try {
    *file = nullptr;
    if (name == nullptr || HasLineBreak(name)) {
        return false;
    }
    ArchiveRef held(archive, ArchiveRef::kNoLock);
    if ((flags & kCreateLoose) != 0) {
        char base[kLibraryPathSize];
        CopyBasePath(base, sizeof(base));
        return CreateLooseFile(base, name, true, file);
    }
    if (!held) {
        return false;
    }
    std::string full;
    ArchiveRecord* target = TargetArchive(held.Get(), name, &full);
    if (target == nullptr) {
        return false;
    }
    if (target->IsFolderArchive()) {
        char folder[kArchiveNameSize];
        Zentrova::File::MakePosixPath(target->secondName, folder, sizeof(folder));
        return CreateLooseFile(folder, full.c_str(), false, file);
    }
    return CreateArchiveFile(target, full.c_str(), plannedSize, flags, file);
} catch (...) {
    return FailedByException("SFileCreateFile", false);
}

bool SFileCreateLooseFile(const char* path, uint32_t options, uint32_t, uint32_t, SFileHandle** file) try {
    *file = nullptr;
    if (path == nullptr || *path == '\0') {
        return false;
    }
    char posix[kArchiveNameSize];
    Zentrova::File::MakePosixPath(path, posix, sizeof(posix));
    if (!CreateHostFile(posix, (options & 1) != 0 ? kCreateHostTruncate : 0, file)) {
        *file = nullptr;
        return false;
    }
    return true;
} catch (...) {
    return FailedByException("SFileCreateLooseFile", false);
}

bool SFileWriteFile(SFileHandle* file, const void* buffer, uint32_t count) try {
    FileRecord* record = RecordOf(file);
    if (record == nullptr) {
        return false;
    }
    if (WriteAtPosition(file, buffer, record->position, count)) {
        return true;
    }
    const int32_t code = FailedWriteCode();
    RecordError(code, "SFileWriteFile - %s - %s",
                code == Zentrova::Error::kDiskFull ? "SFILE_ERROR_DISK_FULL" : "SFILE_ERROR_FILE_IO_ERROR",
                record->name != nullptr ? record->name : "");
    return false;
} catch (...) {
    return FailedByException("SFileWriteFile", false);
}

uint32_t SFileDeleteFile(uint64_t archive, const char* name, uint32_t flags) try {
    const bool looseOnly = (flags & kFileLooseOnly) != 0 && (flags & kFileLooseByName) == 0;
    if (name == nullptr || (archive != 0 && (flags & kFileLooseByName) != 0) || (archive == 0 && !looseOnly)) {
        RecordError(kErrorBadArgument, "SFileDeleteFile - SFILE_ERROR_INVALID_PARAMETER - %s", name != nullptr ? name : "");
        return 0;
    }
    uint64_t found = 0;
    ArchiveRecord* holder = nullptr;
    int64_t index = -1;
    char path[kLookupPathSize] = {};
    const uint32_t result = GetFileBlockEntry(archive, name, nullptr, flags, &found, &holder, &index, path, -1);
    uint32_t answer = 0;
    switch (result) {
    case kFoundInFolder:
    case kFoundLoose:
        if (Zentrova::File::Delete(path)) {
            answer = 2;
        } else {
            RecordError(kErrorFileIo, "SFileDeleteFile - SFILE_ERROR_FILE_IO_ERROR - %s", name);
        }
        break;
    case kFoundInArchive: {
        Zentrova::Lock::ScopedLock lock(&holder->mutex);
        std::string full = name;
        ArchiveRef view(found, ArchiveRef::kNoLock);
        if (view && view->IsView()) {
            full = std::string(view->secondName) + name;
        }
        char stored[kArchiveNameSize];
        Zentrova::File::MakeBackslashPath(full.c_str(), stored, sizeof(stored));
        const bool phase = (holder->openFlags & kOpenKeepsPhase) != 0 || BeginArchiveChanges(holder);
        if (phase && RemoveArchiveEntry(holder, stored, index, false)) {
            answer = 1;
        } else {
            RecordError(kErrorFileIo, "SFileDeleteFile - SFILE_ERROR_FILE_IO_ERROR - %s", name);
        }
        break;
    }
    default:
        RecordError(kErrorFileNotFound, "SFileDeleteFile - SFILE_ERROR_FILE_NOT_FOUND - %s", name);
        break;
    }
    if (holder != nullptr) {
        ReleaseArchive(holder);
    }
    return answer;
} catch (...) {
    return FailedByException("SFileDeleteFile", 0u);
}

bool SFileCreateDeletionMarker(uint64_t archive, const char* name) try {
    {
        ArchiveRef held(archive, ArchiveRef::kNoLock);
        if (!held || held->hostFile == nullptr) {
            return false;
        }
    }
    SFileHandle* file = nullptr;
    if (!SFileCreateFile(archive, name, 0, 0, &file)) {
        return false;
    }
    FileRecord* record = RecordOf(file);
    record->entry.flags |= kBlockExists | kBlockDeletionMarker;
    record->entry.dataOffset = 0;
    {
        Zentrova::Lock::ScopedLock lock(&record->archive->mutex);
        StoreBlockEntry(record->archive, record->blockIndex, record->entry);
    }
    SFileCloseFile(file);
    return true;
} catch (...) {
    return FailedByException("SFileCreateDeletionMarker", false);
}

bool SFileSetFileTime(SFileHandle* file, uint64_t time) try {
    FileRecord* record = RecordOf(file);
    if (record == nullptr || record->archive == nullptr) {
        return false;
    }
    ArchiveRecord* archive = record->archive;
    BeginArchiveChanges(archive);  // a refusal does not keep the time from the record
    record->entry.fileTime = time;
    if (record->blockIndex != System_Kevra::kNoBlockIndex) {
        Zentrova::Lock::ScopedLock lock(&archive->mutex);
        SetEntryTime(archive, record->blockIndex, time);
    }
    return true;
} catch (...) {
    return FailedByException("SFileSetFileTime", false);
}

bool SFileSetFileTimeEx(SFileHandle* file, uint64_t time) try {
    return SFileSetFileTime(file, time);
} catch (...) {
    return FailedByException("SFileSetFileTimeEx", false);
}

bool SFileCopyFileEntryInfo(SFileHandle* destination, SFileHandle* source) try {
    FileRecord* to = RecordOf(destination);
    FileRecord* from = RecordOf(source);
    if (to == nullptr || from == nullptr || to->archive == nullptr) {
        return false;
    }
    FileEntry& entry = to->entry;
    entry.storedSize = from->entry.storedSize;
    entry.fileSize = from->entry.fileSize;
    entry.flags = from->entry.flags;
    entry.fileTime = from->entry.fileTime;
    entry.crc32 = from->entry.crc32;
    std::memcpy(entry.md5, from->entry.md5, sizeof(entry.md5));
    entry.changedMark = from->entry.changedMark;
    entry.deltaFlag = from->entry.deltaFlag;
    Zentrova::Lock::ScopedLock lock(&to->archive->mutex);
    return StoreBlockEntry(to->archive, to->blockIndex, entry);
} catch (...) {
    return FailedByException("SFileCopyFileEntryInfo", false);
}

bool SFileCommitFileSpace(SFileHandle* file) try {
    FileRecord* record = RecordOf(file);
    if (record == nullptr || record->archive == nullptr) {
        return false;
    }
    CommitFileSpace(record->archive, record->entry.storedSize, record->entry.fileSize);
    return true;
} catch (...) {
    return FailedByException("SFileCommitFileSpace", false);
}

int32_t SFileHasSpaceAccounting(uint64_t archive) try {
    ArchiveRecord* record = GetArchivePtr(archive, true);
    if (record == nullptr) {
        return 0;
    }
    int32_t keeps = 0;
    {
        Zentrova::Lock::ScopedLock lock(&record->spaceMutex);
        keeps = record->dataEnd != kDataEndUnset ? 1 : 0;
    }
    ReleaseArchive(record);
    return keeps;
} catch (...) {
    return FailedByException("SFileHasSpaceAccounting", 0);
}

bool SFileAccountFileSpace(SFileHandle* file) try {
    FileRecord* record = RecordOf(file);
    if (record == nullptr || record->archive == nullptr) {
        return false;
    }
    ArchiveRecord* archive = record->archive;
    Zentrova::Lock::ScopedLock lock(&archive->spaceMutex);
    if (archive->dataEnd == kDataEndUnset) {
        return false;
    }
    const uint64_t end = record->entry.dataOffset + PhysicalSize(archive, record->entry.storedSize);
    archive->dataEnd = std::max(archive->dataEnd, end);
    return true;
} catch (...) {
    return FailedByException("SFileAccountFileSpace", false);
}

namespace {

constexpr uint32_t kCopyChunk = 0x20000;

// Closes a partial copy and removes it from its archive (or the disk).
void DropPartialCopy(SFileHandle* file, uint64_t archive, const char* name, uint32_t flags) {
    SFileCloseFile(file);
    SFileDeleteFile((flags & kCreateLoose) != 0 ? 0 : archive, name, (flags & kCreateLoose) != 0 ? 0x1 | 0x8 : 0);
}

bool CopyFailed(int32_t code, const char* call, const char* error, const char* message) {
    std::fprintf(stderr, "%s", message);
    RecordError(code, "%s - %s", call, error);
    return false;
}

}  // namespace

bool System_Kevra::CopyFileFast(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags) {
    FileRecord* from = RecordOf(source);
    ArchiveRecord* sourceArchive = from != nullptr ? from->archive : nullptr;
    if (sourceArchive == nullptr || sourceArchive->handle == 0) {
        return CopyFailed(kErrorNotArchive, "InternalCopyFileFast", "SFILE_ERROR_NOT_ARCHIVE",
                          "System_Kevra::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n");
    }
    if (from->entry.storedSize == ~uint64_t(0)) {
        return CopyFailed(kErrorInvalidHandle, "System_Kevra::CopyFileFast", "SFILE_ERROR_INVALID_HANDLE",
                          "System_Kevra::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n");
    }
    ArchiveRef sourceHeld(sourceArchive->handle, ArchiveRef::kNoLock);
    FileRecord* sourceHost = RecordOf(sourceArchive->hostFile);
    if (!sourceHeld || sourceHost == nullptr) {
        return CopyFailed(kErrorNotArchive, "System_Kevra::CopyFileFast", "SFILE_ERROR_NOT_ARCHIVE",
                          "System_Kevra::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n");
    }
    AddFileReference(sourceHost);
    uint32_t checksumFlags = 0;
    if (!SFileGetChecksumFlags(archive, &checksumFlags)) {
        ReleaseFileRecord(sourceHost);
        return CopyFailed(kErrorNotArchive, "System_Kevra::CopyFileFast", "SFILE_ERROR_NOT_ARCHIVE",
                          "System_Kevra::CopyFileFast: SFileGetChecksumFlags() failed\n");
    }
    bool ok = SFileSetChecksumFlags(archive, 0);
    SFileHandle* copy = nullptr;
    if (!ok) {
        CopyFailed(kErrorNotArchive, "System_Kevra::CopyFileFast", "SFILE_ERROR_NOT_ARCHIVE",
                   "System_Kevra::CopyFileFast: SFileSetChecksumFlags() failed\n");
    } else if (!SFileCreateFile(archive, name, static_cast<uint32_t>(from->entry.storedSize), flags & ~0x1000200u,
                                &copy)) {
        ok = CopyFailed(kErrorCannotCreateCopy, "System_Kevra::CopyFileFast", "SFILE_ERROR_CANNOT_CREATE_COPY_FILE",
                        "System_Kevra::CopyFileFast: SFileCreateFile() failed\n");
    } else {
        SFileCopyFileEntryInfo(copy, source);
        std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(from->entry.storedSize, kCopyChunk)));
        for (uint64_t at = 0; ok && at < from->entry.storedSize; at += buffer.size()) {
            const auto piece = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), from->entry.storedSize - at));
            uint32_t count = piece;
            if (!IOReadRecordAt(sourceHost, buffer.data(), from->entry.dataOffset + at, &count) || count != piece) {
                ok = CopyFailed(kErrorCopyReadFailed, "System_Kevra::CopyFileFast", "SFILE_ERROR_COPY_READ_FAILED",
                                "System_Kevra::CopyFileFast: Read() failed\n");
            } else if (!WriteAtPosition(copy, buffer.data(), at, piece)) {
                ok = CopyFailed(kErrorCopyWriteFailed, "System_Kevra::CopyFileFast", "SFILE_ERROR_COPY_WRITE_FAILED",
                                "System_Kevra::CopyFileFast: Write() failed\n");
            }
        }
        if (ok) {
            SFileCloseFile(copy);
        } else {
            DropPartialCopy(copy, archive, name, flags);
        }
    }
    SFileSetChecksumFlags(archive, checksumFlags);
    ReleaseFileRecord(sourceHost);
    return ok;
}

bool InternalCopyFileSlow(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags, bool copyTime,
                          uint64_t startOffset) {
    const uint64_t size = SFileGetFileSize(source);
    if (size == ~uint64_t(0)) {
        return false;
    }
    if (size >= (uint64_t(1) << 32)) {
        return CopyFailed(kErrorVerifyFailed, "InternalCopyFileSlow", "SFILE_ERROR_FILE_INVALID",
                          "InternalCopyFileSlow: source file is too large\n");
    }
    SFileHandle* copy = nullptr;
    if (!SFileCreateFile(archive, name, static_cast<uint32_t>(size), flags, &copy)) {
        return CopyFailed(kErrorCannotCreateCopy, "InternalCopyFileSlow", "SFILE_ERROR_CANNOT_CREATE_COPY_FILE",
                          "InternalCopyFileSlow: SFileCreateFile() failed\n");
    }
    if (copyTime && !SFileSetFileTime(copy, SFileGetFileTime(source))) {
        std::fprintf(stderr, "InternalCopyFileSlow: SFileSetFileTime() failed\n");
    }
    uint8_t local[4096];
    std::vector<uint8_t> heap;
    uint8_t* buffer = local;
    uint32_t capacity = sizeof(local);
    if (size > sizeof(local)) {
        capacity = static_cast<uint32_t>(std::min<uint64_t>(size, kCopyChunk));
        heap.resize(capacity);
        buffer = heap.data();
    }
    bool ok = true;
    for (uint64_t at = startOffset; ok && at < size; at += capacity) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(capacity, size - at));
        uint32_t count = 0;
        SFileSetFilePosition(source, at);
        if (!SFileReadFile(source, buffer, piece, &count) || count != piece) {
            ok = CopyFailed(kErrorCopyReadFailed, "InternalCopyFileSlow", "SFILE_ERROR_COPY_READ_FAILED",
                            "InternalCopyFileSlow: Read() failed\n");
        } else if (!WriteAtPosition(copy, buffer, at - startOffset, piece)) {
            ok = CopyFailed(kErrorCopyWriteFailed, "InternalCopyFileSlow", "SFILE_ERROR_COPY_WRITE_FAILED",
                            "InternalCopyFileSlow: Write() failed\n");
        }
    }
    if (!ok) {
        DropPartialCopy(copy, archive, name, flags);
        return false;
    }
    return SFileCloseFile(copy);
}

bool SFileTryCopyFileFast(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags,
                          uint64_t startOffset) try {
    if ((flags & kCreateLoose) != 0 || !SFileCanCopyFileFast(source, archive, flags, startOffset, 0)) {
        return false;
    }
    return System_Kevra::CopyFileFast(source, archive, name, flags);
} catch (...) {
    return FailedByException("SFileTryCopyFileFast", false);
}

bool SFileCopyFile(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags, uint64_t startOffset) try {
    return SFileTryCopyFileFast(source, archive, name, flags, startOffset) ||
           InternalCopyFileSlow(source, archive, name, flags, false, startOffset);
} catch (...) {
    return FailedByException("SFileCopyFile", false);
}

bool SFileCopyFileSlow(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags,
                       uint64_t startOffset) try {
    return InternalCopyFileSlow(source, archive, name, flags, false, startOffset);
} catch (...) {
    return FailedByException("SFileCopyFileSlow", false);
}

bool SFileOpenMemoryFile(SFileHandle** file, Zentrova::Memory::ByteArray* source) try {
    *file = nullptr;
    FileRecord* record = AllocFileHandle("", nullptr, nullptr, 0);
    if (record == nullptr) {
        return false;
    }
    record->stack = System_Kevra::IOStackManager::GetStack(System_Kevra::kStackMemoryFile);
    System_Kevra::IORequest open = System_Kevra::MakeIORequest(System_Kevra::kIOOpen, record);
    open.memoryBuffer = source;
    *file = OpenFileRecord(record, &open);
    return *file != nullptr;
} catch (...) {
    return FailedByException("SFileOpenMemoryFile", false);
}

bool SFileOpenKevraCompressor(uint64_t archive, uint32_t size, uint32_t flags, SFileHandle** file) try {
    *file = nullptr;
    ArchiveRef held(archive, ArchiveRef::kNoLock);
    FileRecord* record = nullptr;
    if (held && !held->IsFolderArchive()) {
        ArchiveRecord* target = TableArchive(held.Get());
        FileEntry entry{};
        entry.dataOffset = ~uint64_t(0);
        entry.fileSize = size;
        entry.flags = flags & ~0x427u;
        const uint32_t handleBits = flags & 0x420;
        record = OpenEntryRecord(target, 0, "", entry, 0xFFFFFFFF, handleBits | 0x4,
                                 WriteStackMask(target, handleBits, flags));
    }
    if (record != nullptr) {
        // The handler keeps the sector size, the methods and its own reference to the host file.
        DropFileArchive(record);
        *file = WrapNewRecord(record);
    }
    if (*file == nullptr) {
        RecordError(kErrorVerifyFailed, "SFileOpenKevraCompressor - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    return true;
} catch (...) {
    return FailedByException("SFileOpenKevraCompressor", false);
}

bool Zentrova::Kevra::SetFileBacking(SFileHandle* file, FileRecord* backing, uint64_t offset) {
    FileRecord* record = RecordOf(file);
    if (record == nullptr || record->handler == nullptr || backing == nullptr) {
        return false;
    }
    record->entry.dataOffset = offset;
    record->handler->ResetPosition();
    record->handler->SetStackFile(backing);
    return true;
}
