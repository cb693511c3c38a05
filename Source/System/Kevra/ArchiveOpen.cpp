#include "System/Kevra/ArchiveOpen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/Attributes.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/NameHash.h"
#include "System/Kevra/Repair.h"
#include "System/Kevra/StreamingServices.h"
#include "System/Kevra/WriteCache.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

constexpr uint32_t kSearchBlockSize = 4096;

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The depth of the thread's newest error record (-1 for none): records reported later are deeper.
int32_t NewestErrorDepth() {
    const Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
    return record != nullptr ? record->depth : -1;
}

// True when a record reported since depth says that a download failed (the streaming storage's
// fetch of the bytes the file layer was asked for).
bool HttpFailureSince(int32_t depth) {
    for (const Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
         record != nullptr && record->depth > depth; record = record->next) {
        if (record->category == Zentrova::Error::kCategoryUrl) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool OpenHostFile(const char* name, uint32_t hostFlags, const char* path, FileHandle** out) {
    *out = nullptr;
    uint32_t mask = System_Kevra::kStackPlainFile;
    if ((hostFlags & kHostSerialised) != 0) {
        mask |= System_Kevra::kStackMutex;
    }
    if ((hostFlags & kHostStreamed) != 0) {
        mask |= System_Kevra::kStackStreaming | System_Kevra::kStackAlignedUnit;
    }
    if ((hostFlags & kHostUnitChecksums) != 0) {
        mask |= System_Kevra::kStackUnitChecksum;
    }
    uint32_t mode = (hostFlags & kHostWrite) != 0 ? Zentrova::File::kModeRead | Zentrova::File::kModeWrite |
                                                        Zentrova::File::kModeShareRead | Zentrova::File::kModeAppend
                                                  : Zentrova::File::kModeRead | Zentrova::File::kModeShareRead |
                                                        Zentrova::File::kModeExisting;
    if ((hostFlags & kHostStreamed) != 0) {
        mode |= Zentrova::File::kModeNoCache;
    }
    if ((hostFlags & kHostNoLock) != 0) {
        mode |= Zentrova::File::kModeShareWrite;
    }
    return OpenHostFileMode(name, mask, mode, path, (hostFlags & kHostLocalStack) != 0, out);
}

bool OpenHostFileMode(const char* name, uint32_t mask, uint32_t mode, const char* path, bool localStack,
                      FileHandle** out) {
    *out = nullptr;
    FileRecord* record = AllocFileHandle(name, nullptr, nullptr, 0);
    if (record == nullptr) {
        return false;
    }
    record->stack = System_Kevra::IOStackManager::GetStack(mask);
    System_Kevra::IORequest open;
    std::memset(&open, 0, sizeof(open));
    open.opcode = System_Kevra::kIOOpen;
    open.name = name;
    open.path = path != nullptr ? path : name;
    open.mode = mode;
    open.flags = localStack ? 1 : 0;
    *out = OpenFileRecord(record, &open);
    return *out != nullptr;
}

bool ReadArchiveBlock(FileHandle* host, void* buffer, uint64_t offset, uint32_t size, uint32_t* count) {
    *count = size;
    return IOReadRecordAt(RecordOf(host), buffer, offset, count);
}

bool HeaderUnchanged(ArchiveRecord* record) {
    if (record == nullptr || record->hostFile == nullptr) {
        return false;
    }
    const ArchiveHeader& held = record->header;
    uint8_t bytes[kMaxHeaderSize] = {};
    uint32_t count = std::min<uint32_t>(std::max<uint32_t>(held.headerSize, kMinCandidateBytes), kMaxHeaderSize);
    const uint32_t wanted = count;
    if (!IOReadRecordAt(RecordOf(record->hostFile), bytes, 0, &count) || count != wanted) {
        return false;
    }
    ArchiveHeader disk{};
    DecodeArchiveHeader(bytes, count, &disk);
    return disk.magic == held.magic && disk.HashTableOffset() == held.HashTableOffset() &&
           disk.BlockTableOffset() == held.BlockTableOffset() && disk.hashTableCount == held.hashTableCount &&
           disk.blockTableCount == held.blockTableCount && disk.archiveSize32 == held.archiveSize32;
}

bool s_OpenArchive(ArchiveRecord* record, uint32_t openFlags, uint64_t* handle) {
    FileRecord* host = RecordOf(record->hostFile);
    uint64_t hostSize = 0;
    if (host == nullptr || !IOGetSize(host, &hostSize)) {
        RecordError(kErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", record->name);
        return false;
    }
    // Data that may be remote is asked for first and never repaired here.
    const bool mayBeRemote = (openFlags & kOpenMayBeRemote) != 0;
    const bool repairAllowed = !mayBeRemote && !RepairDisabled();
    Zentrova::Storage::HostFileStorage* storage = Zentrova::Storage::FindHostFileStorage(host->baseFile);
    std::vector<uint8_t> block(kSearchBlockSize);
    uint64_t blockPosition = 0;
    uint32_t blockCount = 0;
    bool haveBlock = false;
    uint64_t position = record->archiveStart;
    uint64_t repairedHeaderAt = UINT64_MAX;  // a version-3 header is repaired once
    bool repairedFixedPosition = false;      // with open flag 0x8, one repair of the position

    // Open flag 0x20 skips the first archive of the host file; it is taken when no second follows.
    bool skipFirst = (openFlags & kOpenSecondArchive) != 0;
    bool haveFirst = false;
    HeaderCandidate first{};
    uint64_t firstPosition = 0;
    uint64_t firstUserDataStart = 0;
    uint32_t firstUserDataSize = 0;

    HeaderCandidate accepted{};
    bool found = false;
    while (!found) {
        const bool inBlock = haveBlock && position >= blockPosition && position < blockPosition + blockCount &&
                             (position + kMaxHeaderSize <= blockPosition + blockCount || blockCount < kSearchBlockSize);
        if (!inBlock) {
            const uint64_t want = hostSize > position ? std::min<uint64_t>(kSearchBlockSize, hostSize - position) : 0;
            if (mayBeRemote && !IsArchiveRangeLocal(storage, host->viewOffset + position, want)) {
                RecordError(kErrorNotLocal, "OpenArchive - not local");
                return false;
            }
            const int32_t depth = NewestErrorDepth();
            if (!ReadArchiveBlock(record->hostFile, block.data(), position, kSearchBlockSize, &blockCount)) {
                if (HttpFailureSince(depth)) {
                    RecordError(kErrorNotLocal, "OpenArchive - HTTP error - %s", record->name);
                    return false;
                }
                blockCount = 0;
            }
            blockPosition = position;
            haveBlock = true;
        }
        const size_t at = static_cast<size_t>(position - blockPosition);
        HeaderCandidate candidate{};
        bool endOfSearch = false;
        switch (CheckHeaderCandidate(block.data() + at, blockCount - at, position, hostSize, &candidate)) {
        case CandidateResult::kUserData:
            record->userDataStart = candidate.userDataStart;
            record->userDataSize = candidate.userDataSize;
            position = candidate.nextPosition;
            continue;
        case CandidateResult::kAccepted:
            if (skipFirst) {
                skipFirst = false;
                haveFirst = true;
                first = candidate;
                firstPosition = position;
                firstUserDataStart = record->userDataStart;
                firstUserDataSize = record->userDataSize;
                record->userDataStart = 0;
                record->userDataSize = 0;
                position = RoundUp(position + candidate.header.archiveSize, kArchiveAlignment);
                continue;
            }
            accepted = candidate;
            found = true;
            continue;
        case CandidateResult::kHeaderHashMismatch:
            RecordError(kErrorNotArchive, "%s - Failed to validate archive header hash - %s", "s_OpenArchive",
                        record->name);
            if (repairAllowed && repairedHeaderAt != position) {
                repairedHeaderAt = position;
                if (HandleKVRHeaderV3Error(record->hostFile, block.data(), blockPosition, blockCount, at)) {
                    continue;  // the block holds the header read again
                }
            }
            break;  // without a repaired header the candidate is rejected
        case CandidateResult::kRejected:
            break;
        case CandidateResult::kEndOfSearch:
            endOfSearch = true;
            break;
        }
        if ((openFlags & kOpenNoHeaderSearch) != 0 && !haveFirst && repairAllowed && !repairedFixedPosition) {
            // Only the given position counts: it may be repaired once and read again.
            repairedFixedPosition = true;
            if (HandleKVRHeaderError(record->hostFile, position, at < blockCount ? blockCount - uint32_t(at) : 0)) {
                haveBlock = false;
                continue;
            }
        }
        if (endOfSearch || (openFlags & kOpenNoHeaderSearch) != 0) {
            if (!haveFirst) {
                break;
            }
            accepted = first;
            position = firstPosition;
            record->userDataStart = firstUserDataStart;
            record->userDataSize = firstUserDataSize;
            found = true;
            continue;
        }
        position += kArchiveAlignment;
    }
    if (!found) {
        RecordError(kErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", record->name);
        return false;
    }

    record->header = accepted.header;
    record->archiveStart = position;
    record->archiveEnd = position + accepted.header.archiveSize;
    record->sectorSize = SectorSizeFromShift(accepted.header.sectorShift);
    record->create.truncateOnWrite = (openFlags & kOpenNoTruncate) != 0 ? 0 : 1;
    record->checksumFlags.store(5);
    {
        Zentrova::Lock::ScopedLock lock(&record->mutex);
        record->compressionMethods.assign(1, System_SComp::Method{System_SComp::kTypeZlib, 0});
    }
    record->patchMetadataLoaded = false;
    host->viewOffset = record->archiveStart;  // every later offset counts from the archive start
    if ((openFlags & kOpenLoadTables) != 0 && !InitializeTables(record)) {
        RecordError(kErrorTableInit, "OpenArchive - INIT TABLE ERROR - %s", record->name);
        return false;
    }
    *handle = record->handle;
    record->openFlags &= ~kOpenMayBeRemote;
    return true;
}

}  // namespace Zentrova::Kevra

using namespace Zentrova::Kevra;

namespace {

// A new record with its priority and a slot; null (the error recorded) when there is none.
ArchiveRecord* NewClaimedArchive(uint32_t priority, const char* call, const char* name) {
    ArchiveRecord* record = NewArchive();
    if (record == nullptr) {
        RecordError(kErrorFileIo, "%s - SFILE_ERROR_FILE_IO_ERROR - %s", call, name);
        return nullptr;
    }
    record->priority = priority;
    if (ClaimArchiveHandle(record, call, name) == 0) {
        DeleteArchive(record);
        return nullptr;
    }
    return record;
}

// A handle is published to lookups across all archives once its open has finished.
void FinishOpen(ArchiveRecord* record, uint64_t* handle) {
    AddArchiveUser(record, false);
    record->ready.store(true, std::memory_order_release);
    *handle = record->handle;
}

// text in backslash form with one trailing backslash.
void SetSecondName(ArchiveRecord* record, const char* text) {
    Zentrova::File::MakeBackslashPath(text, record->secondName, sizeof(record->secondName) - 1);
    const size_t length = std::strlen(record->secondName);
    if (length == 0 || record->secondName[length - 1] != '\\') {
        record->secondName[length] = '\\';
        record->secondName[length + 1] = '\0';
    }
}

bool PriorityFits(uint32_t priority, const char* call, const char* name) {
    if (priority <= kMaxPriority) {
        return true;
    }
    RecordError(kErrorBadArgument, "%s - SFILE_ERROR_INVALID_PARAMETER - %s", call, name);
    return false;
}

}  // namespace

bool SFileOpenArchive(const char* path, uint32_t priority, uint32_t openFlags, uint64_t* handle) try {
    *handle = 0;
    if (path == nullptr || *path == '\0') {
        RecordError(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", "");
        return false;
    }
    if (!PriorityFits(priority, "SFileOpenArchive", path)) {
        return false;
    }
    std::string resolved = path;
    uint32_t kind = Zentrova::File::GetPathKind(path);
    if (kind == Zentrova::File::kKindMissing && Zentrova::File::GetRootLength(path) == 0) {
        char base[kLibraryPathSize];
        CopyBasePath(base, sizeof(base));
        char joined[kArchiveNameSize];
        char full[kArchiveNameSize];
        if (Zentrova::File::JoinInsideFolder(base, path, joined, sizeof(joined)) &&
            Zentrova::File::GetFullPath(joined, full, sizeof(full), false)) {
            resolved = full;
            kind = Zentrova::File::GetPathKind(full);
        }
    }
    if (kind == Zentrova::File::kKindMissing) {
        RecordError(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
        return false;
    }
    if (kind == Zentrova::File::kKindDirectory) {
        char full[kArchiveNameSize];
        if (!Zentrova::File::GetFullPath(resolved.c_str(), full, sizeof(full), false)) {
            RecordError(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
            return false;
        }
        ArchiveRecord* record = NewClaimedArchive(priority, "SFileOpenArchive", path);
        if (record == nullptr) {
            return false;
        }
        record->openFlags = openFlags;
        SetSecondName(record, full);
        record->tablesLoaded.store(true);
        FinishOpen(record, handle);
        return true;
    }
    // A change phase cut short is undone first; a live one is left alone.
    const std::string journal = JournalPath(resolved.c_str());
    switch (RecoverArchiveJournal(resolved.c_str())) {
    case JournalRecovery::kBusy:
        RecordError(kErrorArchiveOpenFailed, "SFileOpenArchive - archive in a change phase - %s", journal.c_str());
        return false;
    case JournalRecovery::kKept:
        RecordError(kErrorArchiveOpenFailed, "SFileOpenArchive - journal not restored - %s", journal.c_str());
        return false;
    default:
        break;
    }
    uint32_t hostFlags = 0x9;
    if ((openFlags & kOpenWritable) != 0) {
        hostFlags |= kHostWrite;
    }
    hostFlags |= openFlags & kHostNoLock;
    FileHandle* host = nullptr;
    if (!OpenHostFile(resolved.c_str(), hostFlags, resolved.c_str(), &host)) {
        if (Zentrova::Error::ForEachRecordMatching(Zentrova::Error::GetLastErrorRecord(), 1, 4, nullptr, nullptr)) {
            RecordError(kErrorArchiveOpenFailed, "SFileOpenArchive - Open Failed - %s", path);
        } else {
            RecordError(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", path);
        }
        return false;
    }
    bool opened = SFileOpenArchiveOnFile(host, resolved.c_str(), priority, openFlags, handle);
    // A change phase that began while the header and tables were read may have written over them.
    if (opened && !HeaderUnchanged(ArchiveRef(*handle, ArchiveRef::kNoLock).Get())) {
        SFileCloseArchive(*handle);
        *handle = 0;
        opened = false;
    }
    if (!opened && ArchiveJournalExists(resolved.c_str())) {
        RecordError(kErrorArchiveOpenFailed, "SFileOpenArchive - archive in a change phase - %s", journal.c_str());
    }
    FreeFileHandle(host);
    return opened;
} catch (...) {
    return FailedByException("SFileOpenArchive", false);
}

bool SFileOpenArchiveOnFile(SFileHandle* hostFile, const char* name, uint32_t priority, uint32_t openFlags,
                            uint64_t* handle) try {
    *handle = 0;
    const char* label = name != nullptr ? name : "";
    if (RecordOf(hostFile) == nullptr) {
        RecordError(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", label);
        return false;
    }
    if (!PriorityFits(priority, "SFileOpenArchive", label)) {
        return false;
    }
    ArchiveRecord* record = NewClaimedArchive(priority, "SFileOpenArchive", label);
    if (record == nullptr) {
        return false;
    }
    record->openFlags = openFlags;
    Zentrova::String::Copy(record->name, label, sizeof(record->name));
    record->hostFile = NewFileHandle(hostFile->record);
    if (record->hostFile == nullptr || !s_OpenArchive(record, openFlags, handle)) {
        *handle = 0;
        ReleaseArchive(record);
        return false;
    }
    FinishOpen(record, handle);
    return true;
} catch (...) {
    return FailedByException("SFileOpenArchiveOnFile", false);
}

bool SFileOpenArchiveView(uint64_t handle, const char* innerPath, uint32_t priority, uint64_t* view) try {
    *view = 0;
    ArchiveRef source(handle, ArchiveRef::kNoLock);
    if (!source || innerPath == nullptr) {
        return false;
    }
    if (source->IsFolderArchive()) {
        char folder[kArchiveNameSize];
        char joined[kArchiveNameSize];
        Zentrova::File::MakePosixPath(source->secondName, folder, sizeof(folder));
        if (!Zentrova::File::JoinInsideFolder(folder, innerPath, joined, sizeof(joined))) {
            RecordError(kErrorFileNotFound, "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", innerPath);
            return false;
        }
        return SFileOpenArchive(joined, priority, source->openFlags, view);
    }
    if (source->IsView()) {
        const std::string joined = std::string(source->secondName) + innerPath;
        return SFileOpenArchiveView(source->parentHandle, joined.c_str(), priority, view);
    }
    const std::string label = std::string(source->name) + " / " + innerPath;
    if (!PriorityFits(priority, "SFileOpenArchiveView", label.c_str())) {
        return false;
    }
    ArchiveRecord* record = NewClaimedArchive(priority, "SFileOpenArchiveView", label.c_str());
    if (record == nullptr) {
        return false;
    }
    ArchiveRecord* parent = source.Get();
    record->openFlags = parent->openFlags;
    Zentrova::String::Copy(record->name, parent->name, sizeof(record->name));
    record->header = parent->header;
    record->archiveStart = parent->archiveStart;
    record->archiveEnd = parent->archiveEnd;
    record->sectorSize = parent->sectorSize;
    AddArchiveRef(parent);
    record->parentHandle = parent->handle;
    record->hostFile = NewFileHandle(RecordOf(parent->hostFile));
    SetSecondName(record, innerPath);
    FinishOpen(record, view);
    return true;
} catch (...) {
    return FailedByException("SFileOpenArchiveView", false);
}
