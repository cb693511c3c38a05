#include "System/Kevra/ArchiveOpen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/Attributes.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/NameHash.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

constexpr uint32_t kSearchBlockSize = 4096;
// An empty table left by a failed load has at most this many hash entries.
constexpr uint32_t kMaxResetHashEntries = 65536;

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// Reads one table section as stored. With MD5 chunks its digest must match the header's; while
// repair is disabled a mismatch is let through, and the repair that would re-fetch the section is
// the streaming storage's.
bool ReadTableSection(ArchiveRecord* record, uint64_t offset, uint64_t size, const uint8_t expectedMd5[16],
                      std::vector<uint8_t>* bytes) {
    if (size == 0 || size > UINT32_MAX) {
        return false;
    }
    bytes->assign(size, 0);
    uint32_t count = 0;
    if (!ReadArchiveBlock(record->hostFile, bytes->data(), offset, static_cast<uint32_t>(size), &count) ||
        count != size) {
        return false;
    }
    if (record->header.md5ChunkSize == 0) {
        return true;
    }
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, bytes->data(), bytes->size());
    return std::memcmp(digest, expectedMd5, 16) == 0 || RepairDisabled();
}

bool FailTables(ArchiveRecord* record, const char* message) {
    std::fprintf(stderr, message, record->name);
    ResetTables(record, std::min(record->header.hashTableCount, kMaxResetHashEntries));
    return false;
}

// The classic tables: hash table, block table, extended block table.
bool LoadClassicTables(ArchiveRecord* record) {
    const ArchiveHeader& header = record->header;
    uint64_t hashStored = 0;
    std::vector<uint8_t> bytes;
    if (!HashTableStoredSize(header, &hashStored) ||
        hashStored > uint64_t(header.hashTableCount) * kHashEntrySize ||
        !ReadTableSection(record, header.HashTableOffset(), hashStored, header.hashTableMd5, &bytes) ||
        !DecodeHashTable(bytes.data(), bytes.size(), header.hashTableCount, &record->hashes, nullptr)) {
        return FailTables(record, "Unable to read archive hash table: \"%s\"\n");
    }
    bool compressed = false;
    uint64_t blockStored = 0;
    if (!BlockTableStoredSize(header, &blockStored) ||
        blockStored > uint64_t(header.blockTableCount) * kBlockEntrySize ||
        !ReadTableSection(record, header.BlockTableOffset(), blockStored, header.blockTableMd5, &bytes) ||
        !DecodeBlockTable(bytes.data(), bytes.size(), header.blockTableCount, &record->blocks, &compressed)) {
        return FailTables(record, "Unable to read archive block table: \"%s\"\n");
    }
    record->tablesStoredCompressed = record->tablesStoredCompressed || compressed ||
                                     hashStored != uint64_t(header.hashTableCount) * kHashEntrySize;
    if (header.extBlockTableOffset != 0) {
        const uint64_t size = uint64_t(header.blockTableCount) * kExtBlockEntrySize;
        if (!ReadTableSection(record, header.extBlockTableOffset, size, header.extBlockTableMd5, &bytes) ||
            !ApplyExtendedBlockTable(bytes.data(), bytes.size(), &record->blocks)) {
            return FailTables(record, "Unable to read extended block table: \"%s\"\n");
        }
    }
    if (!IsHashTableValid(record->hashes.data(), record->hashes.size(), header.blockTableCount)) {
        return FailTables(record, "Unable to read archive hash table: \"%s\"\n");
    }
    return true;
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
    open.flags = (hostFlags & kHostLocalStack) != 0 ? 1 : 0;
    *out = OpenFileRecord(record, &open);
    return *out != nullptr;
}

bool ReadArchiveBlock(FileHandle* host, void* buffer, uint64_t offset, uint32_t size, uint32_t* count) {
    *count = size;
    return IOReadRecordAt(RecordOf(host), buffer, offset, count);
}

bool s_OpenArchive(ArchiveRecord* record, uint32_t openFlags, uint64_t* handle) {
    FileRecord* host = RecordOf(record->hostFile);
    uint64_t hostSize = 0;
    if (host == nullptr || !IOGetSize(host, &hostSize)) {
        RecordError(kErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s", record->name);
        return false;
    }
    std::vector<uint8_t> block(kSearchBlockSize);
    uint64_t blockPosition = 0;
    uint32_t blockCount = 0;
    bool haveBlock = false;
    uint64_t position = record->archiveStart;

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
            if (!ReadArchiveBlock(record->hostFile, block.data(), position, kSearchBlockSize, &blockCount)) {
                blockCount = 0;
            }
            blockPosition = position;
            haveBlock = true;
        }
        const size_t at = static_cast<size_t>(position - blockPosition);
        HeaderCandidate candidate{};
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
            break;  // without a header repair the candidate is rejected
        case CandidateResult::kRejected:
            break;
        case CandidateResult::kEndOfSearch:
            position = UINT64_MAX;
            break;
        }
        if (position == UINT64_MAX || (openFlags & kOpenNoHeaderSearch) != 0) {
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

ArchiveRecord* TableArchive(ArchiveRecord* record) {
    if (record == nullptr || !record->IsView()) {
        return record;
    }
    return GetArchivePtr(record->parentHandle, false);
}

bool InitializeTables(ArchiveRecord* record) {
    if (record == nullptr) {
        return false;
    }
    if (record->IsView()) {
        ArchiveRecord* parent = TableArchive(record);
        const bool ok = parent != nullptr && InitializeTables(parent);
        record->tablesLoaded.store(parent != nullptr && parent->tablesLoaded.load());
        return ok;
    }
    if (record->tablesLoaded.load(std::memory_order_acquire)) {
        return true;
    }
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    // The record's own loading may come back here (reading "(attributes)"): the entries are there.
    if (record->tablesLoaded.load() || !record->hashes.empty() || record->bet != nullptr) {
        return true;
    }
    if (record->hostFile == nullptr) {
        record->tablesLoaded.store(true, std::memory_order_release);
        return true;  // a folder archive has no tables
    }
    const ArchiveHeader& header = record->header;
    if (header.hashTableCount == 0 || header.blockTableCount == 0) {
        return FailTables(record, "Unable to read archive hash/block table: \"%s\"\n");
    }
    if (header.hashTableCount > kMaxTableEntries || header.blockTableCount > kMaxTableEntries) {
        return FailTables(record, "Unable to read archive hash/block table: \"%s\"\n");
    }
    if (!LoadClassicTables(record)) {
        return false;
    }
    if (!AttributesSkipped() && !LoadAttributes(record, (record->openFlags & kOpenMayBeRemote) != 0)) {
        std::fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", record->name);
    }
    record->md5IndexBuilt = false;
    record->md5Index.clear();
    record->tablesLoaded.store(true, std::memory_order_release);
    return true;
}

void ResetTables(ArchiveRecord* record, uint32_t hashCount) {
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    record->blocks.clear();
    record->blocks.shrink_to_fit();
    record->bet.reset();
    record->het.reset();
    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof(empty));
    record->hashes.assign(hashCount, empty);
    record->header.hashTableCount = hashCount;
    record->header.blockTableCount = 0;
    record->md5Index.clear();
    record->md5IndexBuilt = true;
    record->tablesLoaded.store(true, std::memory_order_release);
}

bool LoadAttributes(ArchiveRecord* record, bool) {
    const int64_t index = FindBlockIndex(record, kAttributesName, 0, 0);
    FileEntry entry{};
    if (index < 0 || !LoadBlockEntry(&entry, record, static_cast<uint32_t>(index)) ||
        (entry.flags & kBlockExists) == 0 || (entry.flags & kBlockDeletionMarker) != 0) {
        return true;  // nothing to load
    }
    if (entry.fileSize < kAttributesHeaderSize || entry.fileSize > uint64_t(BlockCount(record)) * 512 + 8) {
        return false;  // not a size an attributes file can have: ignored before it is read
    }
    void* data = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(record->handle, kAttributesName, &data, &size, 0, kFileSearchClosed)) {
        return false;
    }
    Attributes attributes;
    const uint32_t blockCount = BlockCount(record);
    const bool parsed = ParseAttributes(static_cast<const uint8_t*>(data), size, blockCount, &attributes);
    Zentrova::Memory::Free(data);
    if (!parsed) {
        return false;
    }
    if (record->bet != nullptr && record->blocks.empty()) {
        for (uint32_t i = 0; i < blockCount; ++i) {
            if (!attributes.crc32.empty()) {
                record->bet->SetCrc32(i, attributes.crc32[i]);
            }
            if (!attributes.fileTimes.empty()) {
                record->bet->SetFileTime(i, attributes.fileTimes[i]);
            }
            if (!attributes.md5.empty()) {
                record->bet->SetMd5(i, &attributes.md5[size_t(i) * 16]);
            }
            if (!attributes.deltaFlags.empty() && attributes.deltaFlags[i] != 0) {
                record->bet->SetDeltaFlag(i, true);
            }
            record->bet->SetChangedMark(i, false);
        }
    } else {
        attributes.ApplyTo(&record->blocks);
        for (FileEntry& block : record->blocks) {
            block.changedMark = 0;
        }
    }
    record->attributeKinds = static_cast<uint8_t>(attributes.flags & kAttributeKnownFlags);
    return true;
}

void BuildMD5Index(ArchiveRecord* record) {
    InitializeTables(record);
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    if (record->md5IndexBuilt) {
        return;
    }
    record->md5Index.clear();
    const uint32_t count = BlockCount(record);
    for (uint32_t i = 0; i < count; ++i) {
        FileEntry entry{};
        if (LoadBlockEntry(&entry, record, i) && (entry.flags & kBlockExists) != 0) {
            Md5Key key;
            std::memcpy(key.data(), entry.md5, key.size());
            record->md5Index.emplace(key, i);
        }
    }
    record->md5IndexBuilt = true;
}

int64_t FindBlockByMd5(ArchiveRecord* record, const uint8_t md5[16], int64_t hint) {
    BuildMD5Index(record);
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    Md5Key key;
    std::memcpy(key.data(), md5, key.size());
    auto [begin, end] = record->md5Index.equal_range(key);
    for (auto it = begin; it != end; ++it) {
        if (hint < 0 || it->second >= hint) {
            return it->second;
        }
    }
    return -1;
}

uint32_t BlockCount(const ArchiveRecord* record) {
    if (!record->blocks.empty()) {
        return static_cast<uint32_t>(record->blocks.size());
    }
    return record->bet != nullptr ? record->bet->EntryCount() : 0;
}

int64_t FindBlockIndex(const ArchiveRecord* record, const char* name, uint16_t locale, uint8_t platform) {
    if (record->het != nullptr && record->bet != nullptr && record->hashes.empty()) {
        return record->het->FindName(name, *record->bet);
    }
    if (record->hashes.empty()) {
        return -1;
    }
    const int32_t slot = FindHashEntry(record->hashes.data(), static_cast<uint32_t>(record->hashes.size()), name,
                                       locale, platform, true);
    return slot < 0 ? -1 : int64_t(record->hashes[slot].blockIndex);
}

uint64_t GetFilePositionByName(ArchiveRecord* record, const char* name) {
    constexpr uint64_t kAbsent = 0x7FFFFFFFFFFFFFFFull;
    ArchiveRecord* tables = TableArchive(record);
    if (tables == nullptr || !InitializeTables(tables)) {
        return kAbsent;
    }
    const int64_t index = FindBlockIndex(tables, name, record->locale.load(), record->platform.load());
    FileEntry entry{};
    if (index < 0 || !LoadBlockEntry(&entry, tables, static_cast<uint32_t>(index))) {
        return kAbsent;
    }
    return entry.dataOffset;
}

bool LoadBlockEntry(FileEntry* out, const ArchiveRecord* record, uint32_t index) {
    *out = FileEntry{};
    if (index < record->blocks.size()) {
        *out = record->blocks[index];
        return true;
    }
    return record->blocks.empty() && record->bet != nullptr && record->bet->GetEntry(index, out);
}

bool StoreBlockEntry(ArchiveRecord* record, uint32_t index, const FileEntry& entry) {
    if (index >= record->blocks.size()) {
        return false;
    }
    FileEntry& stored = record->blocks[index];
    stored = entry;
    stored.changedMark = entry.changedMark != 0 ? 1 : 0;
    stored.deltaFlag = entry.deltaFlag != 0 ? 1 : 0;
    return true;
}

void SetEntryTime(ArchiveRecord* record, uint32_t index, uint64_t time) {
    if (index < record->blocks.size()) {
        record->blocks[index].fileTime = time;
    } else if (record->bet != nullptr) {
        record->bet->SetFileTime(index, time);
    }
}

void SetEntryCRC(ArchiveRecord* record, uint32_t index, uint32_t crc) {
    if (index < record->blocks.size()) {
        record->blocks[index].crc32 = crc;
    } else if (record->bet != nullptr) {
        record->bet->SetCrc32(index, crc);
    }
}

void SetEntryMD5(ArchiveRecord* record, uint32_t index, const uint8_t md5[16]) {
    if (index < record->blocks.size()) {
        std::memcpy(record->blocks[index].md5, md5, 16);
    } else if (record->bet != nullptr) {
        record->bet->SetMd5(index, md5);
    }
}

void SetEntryDeltaFlag(ArchiveRecord* record, uint32_t index, bool flag) {
    if (index < record->blocks.size()) {
        record->blocks[index].deltaFlag = flag ? 1 : 0;
    } else if (record->bet != nullptr && flag) {
        record->bet->SetDeltaFlag(index, true);  // the BET's bit is only ever set
    }
}

void SetEntryChangedMark(ArchiveRecord* record, uint32_t index, bool mark) {
    if (index < record->blocks.size()) {
        record->blocks[index].changedMark = mark ? 1 : 0;
    } else if (record->bet != nullptr) {
        record->bet->SetChangedMark(index, mark);
    }
}

bool GetEntryChangedMark(const ArchiveRecord* record, uint32_t index) {
    if (index < record->blocks.size()) {
        return record->blocks[index].changedMark != 0;
    }
    return record->bet != nullptr && record->bet->GetChangedMark(index);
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

bool SFileOpenArchive(const char* path, uint32_t priority, uint32_t openFlags, uint64_t* handle) {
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
    const bool opened = SFileOpenArchiveOnFile(host, resolved.c_str(), priority, openFlags, handle);
    FreeFileHandle(host);
    return opened;
}

bool SFileOpenArchiveOnFile(SFileHandle* hostFile, const char* name, uint32_t priority, uint32_t openFlags,
                            uint64_t* handle) {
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
}

bool SFileOpenArchiveView(uint64_t handle, const char* innerPath, uint32_t priority, uint64_t* view) {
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
}
