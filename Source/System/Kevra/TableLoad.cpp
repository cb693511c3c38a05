// Loading an archive's tables on first need (classic, or HET and BET), "(attributes)", and the
// access to block entries once they are loaded.
#include "System/Kevra/ArchiveOpen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "System/Hash/Digest.h"
#include "System/Kevra/Attributes.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/NameHash.h"
#include "System/Kevra/Repair.h"
#include "System/Kevra/StreamingServices.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/SFile.h"
#include "System/Memory/Memory.h"

namespace Zentrova::Kevra {

namespace {

// An empty table left by a failed load has at most this many hash entries.
constexpr uint32_t kMaxResetHashEntries = 65536;

// The host file's storage, for the locality questions of an open that may find remote data.
Zentrova::Storage::HostFileStorage* StorageOf(const ArchiveRecord* record) {
    const FileRecord* host = RecordOf(record->hostFile);
    return host != nullptr ? Zentrova::Storage::FindHostFileStorage(host->baseFile) : nullptr;
}

// The offset is counted from the archive's start, as the header's offsets are, so archiveStart is
// added to get the place in the host file: an archive at 512 with a table at 4096 asks about 4608.
bool SectionIsLocal(const ArchiveRecord* record, uint64_t offset, uint64_t size) {
    return IsArchiveRangeLocal(StorageOf(record), record->archiveStart + offset, size);
}

// Reads one table section as stored. With MD5 chunks its digest must match the header's: a
// mismatch is handed to the repair, which fetches the section again (never for an open that may
// find remote data); while repair is disabled a mismatch is let through to the table's decoder.
bool ReadTableSection(ArchiveRecord* record, uint64_t offset, uint64_t size, const uint8_t expectedMd5[16],
                      std::vector<uint8_t>* bytes) {
    // The upper limit matters because the read takes a 32-bit count: a larger size would be cut
    // short by the cast below.
    if (size == 0 || size > UINT32_MAX) {
        return false;  // an empty section (size and MD5 both zero) is no table
    }
    bytes->assign(size, 0);
    uint32_t count = 0;
    // A short read counts as a failure, or the zeros the buffer was filled with would be decoded
    // as table data.
    if (!ReadArchiveBlock(record->hostFile, bytes->data(), offset, static_cast<uint32_t>(size), &count) ||
        count != size) {
        return false;
    }
    // Without MD5 chunks there is no digest to hold the bytes against, so damage can show only in
    // the decoder or in the checks that follow it.
    if (record->header.md5ChunkSize == 0) {
        return true;
    }
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, bytes->data(), bytes->size());
    if (std::memcmp(digest, expectedMd5, 16) == 0 || RepairDisabled()) {
        return true;
    }
    return (record->openFlags & kOpenMayBeRemote) == 0 &&
           HandleLoadAndVerify(record->hostFile, bytes->data(), offset, static_cast<uint32_t>(size), expectedMd5);
}

// Ends a failed load: the message must hold exactly one %s, for the archive's name. The reset
// marks the tables as loaded, so a later InitializeTables returns true on an archive without
// blocks instead of trying again. A header that claims 1,000,000 hash entries leaves 65536 empty
// ones, one that claims 4096 leaves 4096.
bool FailTables(ArchiveRecord* record, const char* message) {
    std::fprintf(stderr, message, record->name);
    ResetTables(record, std::min(record->header.hashTableCount, kMaxResetHashEntries));
    return false;
}

// Leaves the same empty, loaded state as FailTables, but tells the caller through the error code
// that the data is not here yet rather than damaged.
bool NotLocal(ArchiveRecord* record) {
    ResetTables(record, std::min(record->header.hashTableCount, kMaxResetHashEntries));
    RecordError(kErrorNotLocal, "InitializeTables - not local");
    return false;
}

// A table whose stored size cannot be worked out counts as local here. LoadClassicTables then
// stops at the same size check and reports a damaged table, not a remote one.
bool ClassicTablesAreLocal(const ArchiveRecord* record) {
    const ArchiveHeader& header = record->header;
    uint64_t hashStored = 0;
    uint64_t blockStored = 0;
    return (!HashTableStoredSize(header, &hashStored) || SectionIsLocal(record, header.HashTableOffset(), hashStored)) &&
           (!BlockTableStoredSize(header, &blockStored) ||
            SectionIsLocal(record, header.BlockTableOffset(), blockStored)) &&
           (header.extBlockTableOffset == 0 ||
            SectionIsLocal(record, header.extBlockTableOffset, uint64_t(header.blockTableCount) * kExtBlockEntrySize));
}

// The classic tables: hash table, block table, extended block table.
bool LoadClassicTables(ArchiveRecord* record) {
    // This is a reference, not a copy: the ResetTables inside FailTables changes the counts seen
    // through it, so nothing may use them after a failure.
    const ArchiveHeader& header = record->header;
    uint64_t hashStored = 0;
    std::vector<uint8_t> bytes;
    // A table is stored raw at exactly its full size or compressed to less, so a stored size above
    // count times entry size is refused before any memory is taken for it.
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
    // The hash decoder is not asked whether its table was compressed; a stored size other than the
    // raw size tells it. The flag is only ever raised here, so an earlier true survives.
    record->tablesStoredCompressed = record->tablesStoredCompressed || compressed ||
                                     hashStored != uint64_t(header.hashTableCount) * kHashEntrySize;
    // Has to follow the block table, because the extended entries are applied onto the blocks just
    // decoded.
    if (header.extBlockTableOffset != 0) {
        const uint64_t size = uint64_t(header.blockTableCount) * kExtBlockEntrySize;
        if (!ReadTableSection(record, header.extBlockTableOffset, size, header.extBlockTableMd5, &bytes) ||
            !ApplyExtendedBlockTable(bytes.data(), bytes.size(), &record->blocks)) {
            return FailTables(record, "Unable to read extended block table: \"%s\"\n");
        }
    }
    // Checks the decoded hash entries against the block count, since FindBlockIndex hands out
    // their block indexes as they stand.
    if (!IsHashTableValid(record->hashes.data(), record->hashes.size(), header.blockTableCount)) {
        return FailTables(record, "Unable to read archive hash table: \"%s\"\n");
    }
    return true;
}

// The stored HET and BET tables; on success they replace the classic vectors. False (nothing kept)
// when either is missing, damaged or does not fit the header's block count.
bool LoadExtendedTables(ArchiveRecord* record) {
    const ArchiveHeader& header = record->header;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> data;
    // Both offsets are checked before the first read, as one table without the other is of no use:
    // the HET turns a name into an index and the BET holds the entry for it.
    if (header.betTableOffset == 0 || header.hetTableOffset == 0 ||
        !ReadTableSection(record, header.betTableOffset, header.betTableSize, header.betTableMd5, &stored) ||
        !DecodeFramedTable(stored.data(), stored.size(), kBetMagic, kBlockTableKey, kMaxTableBytes, &data, nullptr)) {
        return false;
    }
    std::unique_ptr<BetTable> bet = BetTable::FromData(data.data(), data.size(), record->openFlags);
    // The header's count must agree with the BET's, because BlockCount answers from the BET once
    // the block vector is empty.
    if (bet == nullptr || bet->EntryCount() != header.blockTableCount) {
        return false;
    }
    bool compressed = false;
    if (!ReadTableSection(record, header.hetTableOffset, header.hetTableSize, header.hetTableMd5, &stored) ||
        !DecodeFramedTable(stored.data(), stored.size(), kHetMagic, kHashTableKey, kMaxTableBytes, &data, &compressed)) {
        return false;
    }
    std::unique_ptr<HetTable> het = HetTable::FromData(data.data(), data.size());
    if (het == nullptr) {
        return false;
    }
    // Nothing in the record is touched before this point, so after any earlier return
    // InitializeTables can still load the classic tables into it.
    record->tablesStoredCompressed = record->tablesStoredCompressed || compressed;
    record->bet = std::move(bet);
    record->het = std::move(het);
    // Emptying the vectors is what switches the accessors over: LoadBlockEntry and BlockCount turn
    // to the BET only while blocks is empty, and FindBlockIndex to the HET only while hashes is
    // empty.
    record->blocks.clear();
    record->blocks.shrink_to_fit();
    record->hashes.clear();
    record->hashes.shrink_to_fit();
    return true;
}

// True when every hash entry in use is one of the names of the listfile or a reserved name.
bool NamesEveryEntry(const std::vector<HashEntry>& hashes, const std::string& listfile) {
    std::unordered_set<uint64_t> names;
    auto add = [&names](const char* name) {
        names.insert(uint64_t(HashString(name, kHashNameCheck2)) << 32 | HashString(name, kHashNameCheck1));
    };
    for (const char* reserved : {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName}) {
        add(reserved);
    }
    // The view into the listfile has no terminating zero, so each name is copied to a string for
    // HashString; the temporary lives until add returns.
    ForEachListfileName(listfile.data(), listfile.size(), [&add](std::string_view name) { add(std::string(name).c_str()); });
    return std::all_of(hashes.begin(), hashes.end(), [&names](const HashEntry& hash) {
        return hash.blockIndex == kHashEntryEmpty || hash.blockIndex == kHashEntryDeleted ||
               names.count(uint64_t(hash.nameCheck2) << 32 | hash.nameCheck1) != 0;
    });
}

// The BET built from the block entries and the HET from "(listfile)" (the classic hash entries stay
// when the HET cannot be built or would lose names).
void BuildExtendedFromClassic(ArchiveRecord* record) {
    std::string listfile;
    void* text = nullptr;
    uint32_t size = 0;
    // Reads through the archive's own handle while its tables are still being set up, which works
    // because the classic hash and block entries are already in place. If the listfile cannot be
    // loaded, the text stays empty and only the reserved names are known.
    if (SFileLoadFile(record->handle, kListfileName, &text, &size, 0, kFileSearchClosed)) {
        listfile.assign(static_cast<const char*>(text), size);
        Zentrova::Memory::Free(text);
    }
    ExtendedTables tables;
    const bool built = BuildExtendedTables(record->blocks, record->hashes, record->locale.load(),
                                           record->platform.load(), listfile, record->openFlags, &tables);
    // Without a BET the classic vectors stay as they are and go on serving every lookup.
    if (tables.bet == nullptr) {
        return;
    }
    // From here the block entries live in the BET alone. With three files in use and two of them
    // in the listfile, the hash entries stay: names are then found through the hash table and
    // their entries read from the BET.
    record->bet = std::move(tables.bet);
    record->blocks.clear();
    record->blocks.shrink_to_fit();
    // A HET knows only the names of the listfile: the hash entries stay unless it names them all.
    if (built && tables.het != nullptr && NamesEveryEntry(record->hashes, listfile)) {
        record->het = std::move(tables.het);
        record->hashes.clear();
        record->hashes.shrink_to_fit();
    }
}

}  // namespace

// A view has no tables of its own and borrows its parent's. The parent is looked up by handle on
// each call and the result can be null, so it is checked before use.
ArchiveRecord* TableArchive(ArchiveRecord* record) {
    if (record == nullptr || !record->IsView()) {
        return record;
    }
    return GetArchivePtr(record->parentHandle, false);
}

// Loads the tables once, on first need. A damaged or remote table leaves an empty set that counts
// as loaded; a header that has changed leaves tablesLoaded false, so the next call tries again. A
// true result therefore does not promise blocks: callers that need them also look at BlockCount.
bool InitializeTables(ArchiveRecord* record) {
    if (record == nullptr) {
        return false;
    }
    // The view's own flag only mirrors the parent's; the work and the locking happen on the
    // parent's record.
    if (record->IsView()) {
        ArchiveRecord* parent = TableArchive(record);
        const bool ok = parent != nullptr && InitializeTables(parent);
        record->tablesLoaded.store(parent != nullptr && parent->tablesLoaded.load());
        return ok;
    }
    // The quick way out without the lock. The acquire pairs with the release store made after
    // loading, so a thread that sees true also sees the finished tables.
    if (record->tablesLoaded.load(std::memory_order_acquire)) {
        return true;
    }
    // A second thread waits here until the first is done and then finds the flag set. The same
    // thread takes this mutex again in ResetTables, so it must stay a recursive one.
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
    // Limits the counts before they are multiplied into sizes and used for allocations.
    if (header.hashTableCount > kMaxTableEntries || header.blockTableCount > kMaxTableEntries) {
        return FailTables(record, "Unable to read archive hash/block table: \"%s\"\n");
    }
    // Tables read while another handle's change phase writes, or after it, at the places the header
    // named when the archive was opened, would be what the phase wrote over them.
    const bool ownPhase = record->closeCallback != nullptr;
    if (!ownPhase && !HeaderUnchanged(record)) {
        RecordError(kErrorTableInit, "InitializeTables - archive changed since it was opened - %s", record->name);
        return false;
    }
    const bool mayBeRemote = (record->openFlags & kOpenMayBeRemote) != 0;
    // Extended tables are for read-only opens: once the entries are in a BET the block vector is
    // empty, and StoreBlockEntry can no longer replace an entry.
    const bool useExtended =
        (record->openFlags & kOpenUseExtendedTables) != 0 && (record->openFlags & kOpenWritable) == 0;
    bool extended = false;
    if (header.version >= 2 && useExtended) {
        // Asked before either table is read, so an open that may find remote data gives up here
        // instead of starting a read of something absent.
        if (mayBeRemote && (!SectionIsLocal(record, header.betTableOffset, header.betTableSize) ||
                            !SectionIsLocal(record, header.hetTableOffset, header.hetTableSize))) {
            return NotLocal(record);
        }
        extended = LoadExtendedTables(record);
    }
    // Reached for older headers, for opens without extended tables, and when the stored HET or BET
    // could not be used.
    if (!extended) {
        if (mayBeRemote && !ClassicTablesAreLocal(record)) {
            return NotLocal(record);
        }
        if (!LoadClassicTables(record)) {
            return false;
        }
        if (useExtended) {
            BuildExtendedFromClassic(record);
        }
    }
    // Comes after the tables, as the attributes file is found through them and its values are
    // written into their entries. A failure is only reported: the archive stays usable without
    // those values.
    if (!AttributesSkipped() && !LoadAttributes(record, (record->openFlags & kOpenMayBeRemote) != 0)) {
        std::fprintf(stderr, "Unable to read extra attributes: \"%s\"\n", record->name);
    }
    // The attributes may have just set the MD5s, so an index built from earlier ones has to be
    // made anew by BuildMD5Index.
    record->md5IndexBuilt = false;
    record->md5Index.clear();
    if (!ownPhase && !HeaderUnchanged(record)) {
        // A phase began while they were read.
        record->blocks.clear();
        // The hash entries and the BET both have to go: the check after the lock takes either one
        // as a sign of loaded tables, and a later call would then accept what was dropped here.
        record->hashes.clear();
        record->bet.reset();
        record->het.reset();
        RecordError(kErrorTableInit, "InitializeTables - archive changed since it was opened - %s", record->name);
        return false;
    }
    // Stored last, since from this moment other threads use the tables without waiting for the
    // lock.
    record->tablesLoaded.store(true, std::memory_order_release);
    return true;
}

// Puts the record into a valid state without files: hashCount free slots, no blocks, and the
// header's counts changed to match. A count of zero leaves no slots, and FindBlockIndex answers -1
// for any name.
void ResetTables(ArchiveRecord* record, uint32_t hashCount) {
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    record->blocks.clear();
    record->blocks.shrink_to_fit();
    record->bet.reset();
    record->het.reset();
    HashEntry empty;
    // All bits set is how a free slot looks, so a search stops there without a match.
    std::memset(&empty, 0xFF, sizeof(empty));
    record->hashes.assign(hashCount, empty);
    record->header.hashTableCount = hashCount;
    record->header.blockTableCount = 0;
    record->md5Index.clear();
    // The empty index is already right for a table without blocks, so BuildMD5Index has nothing to
    // scan.
    record->md5IndexBuilt = true;
    record->tablesLoaded.store(true, std::memory_order_release);
}

// Returns true when there is nothing to load or the file cannot be opened, and false when an
// attributes file is there but cannot be used. The tables must be in place first. Entries are
// changed only after the whole file has been read and parsed.
bool LoadAttributes(ArchiveRecord* record, bool checkLocality) {
    const int64_t index = FindBlockIndex(record, kAttributesName, 0, 0);
    FileEntry entry{};
    if (index < 0 || !LoadBlockEntry(&entry, record, static_cast<uint32_t>(index)) ||
        (entry.flags & kBlockExists) == 0 || (entry.flags & kBlockDeletionMarker) != 0) {
        return true;  // nothing to load
    }
    // With 10 blocks the file may hold at most 10 * 512 + 8 = 5128 bytes. The limit keeps a wrong
    // size in the entry from deciding how much memory is taken below.
    if (entry.fileSize < kAttributesHeaderSize || entry.fileSize > uint64_t(BlockCount(record)) * 512 + 8) {
        return false;  // not a size an attributes file can have: ignored before it is read
    }
    SFileHandle* file = nullptr;
    if (SFileOpenFileEx(record->handle, kAttributesName, nullptr, kFileSearchClosed, &file, nullptr, -1) == 0) {
        return true;
    }
    const auto size = static_cast<uint32_t>(entry.fileSize);
    if (!EntryCanHold(RecordOf(file), size)) {
        SFileCloseFile(file);
        return false;  // more than its stored bytes can give: not read
    }
    std::vector<uint8_t> data(size);
    uint32_t count = 0;
    // The order counts: locality is asked first, and a file that is not local is never read. The
    // result is kept so that one close serves success and failure alike.
    const bool read = (!checkLocality || SFileIsFileLocal(file, false)) &&
                      SFileReadFile(file, data.data(), size, &count) && count == size;
    SFileCloseFile(file);
    if (!read) {
        return false;
    }
    Attributes attributes;
    const uint32_t blockCount = BlockCount(record);
    if (!ParseAttributes(data.data(), size, blockCount, &attributes)) {
        return false;
    }
    // The values go where the entries now live: into the BET once the block vector has been
    // emptied, otherwise into the vector. A kind the file does not carry is an empty array and
    // leaves its field alone.
    if (record->bet != nullptr && record->blocks.empty()) {
        for (uint32_t i = 0; i < blockCount; ++i) {
            if (!attributes.crc32.empty()) {
                record->bet->SetCrc32(i, attributes.crc32[i]);
            }
            if (!attributes.fileTimes.empty()) {
                record->bet->SetFileTime(i, attributes.fileTimes[i]);
            }
            if (!attributes.md5.empty()) {
                // The digests lie end to end, 16 bytes each: block 3's starts at byte 48.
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

// The load's result is not needed: a failed one leaves no blocks and so an empty index. A later
// successful load clears md5IndexBuilt, and the index is then built again.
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
        // Entries not in use are left out, so a lookup cannot return a block without a file.
        if (LoadBlockEntry(&entry, record, i) && (entry.flags & kBlockExists) != 0) {
            Md5Key key;
            std::memcpy(key.data(), entry.md5, key.size());
            record->md5Index.emplace(key, i);
        }
    }
    record->md5IndexBuilt = true;
}

// Returns the first indexed block with this MD5 at or above the hint; a negative hint accepts any.
// If blocks 4 and 9 are indexed under it, hint 5 skips 4 and gives 9, and hint 10 gives -1.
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

// The block vector comes first; the BET counts only while the vector is empty, and without either
// the answer is 0.
uint32_t BlockCount(const ArchiveRecord* record) {
    if (!record->blocks.empty()) {
        return static_cast<uint32_t>(record->blocks.size());
    }
    return record->bet != nullptr ? record->bet->EntryCount() : 0;
}

// Locale and platform matter only to the classic search, as the HET goes by name alone. The
// classic index comes straight from the hash entry and may lie past the blocks, so callers pass it
// through LoadBlockEntry, which refuses such an index.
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

// The tables may be the parent's, but locale and platform are taken from the record asked. Each
// failure gives the same largest signed 64-bit value, since 0 could be taken for a position.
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

// The output is cleared first, so a failed call leaves a default entry and no old data. An index
// past a filled block vector fails outright and is not tried on the BET. No lock is taken here.
bool LoadBlockEntry(FileEntry* out, const ArchiveRecord* record, uint32_t index) {
    *out = FileEntry{};
    if (index < record->blocks.size()) {
        *out = record->blocks[index];
        return true;
    }
    return record->blocks.empty() && record->bet != nullptr && record->bet->GetEntry(index, out);
}

// Works on the classic vector only and returns false once the entries have moved to a BET. Both
// marks are brought to 0 or 1, whatever non-zero value the caller's entry holds.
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

// Like the setters after it, this writes to the vector if it holds the index, else to the BET, and
// does nothing when neither is there.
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

// Clearing works only on the classic vector; with a BET a false flag is ignored.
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

// The table archive is the parent for a view, yet the file is read through the record's own
// handle. Success is remembered; a failure is not, so the next call tries again. The metadata
// mutex is taken before the table mutex, and code that needs both must keep that order.
bool LoadPatchMetadata(ArchiveRecord* record) {
    if (record == nullptr) {
        return false;
    }
    Zentrova::Lock::ScopedLock lock(&record->patchMetadataMutex);
    if (record->patchMetadataLoaded) {
        return true;
    }
    InitializeTables(TableArchive(record));
    void* text = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(record->handle, kPatchMetadataName, &text, &size, 1, kFileSearchClosed)) {
        record->patchMetadata.clear();
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(text);
    // The load was asked for one extra byte, so reading size + 1 bytes stays inside the buffer: a
    // file of 100 bytes is kept as 101.
    record->patchMetadata.assign(bytes, bytes + size + 1);  // with the terminating zero
    Zentrova::Memory::Free(text);
    record->patchMetadataLoaded = true;
    return true;
}

}  // namespace Zentrova::Kevra

using namespace Zentrova::Kevra;

bool SFileGetPatchMetadata(uint64_t handle, Zentrova::Util::StackBuffer<4096>* buffer) try {
    ArchiveRef archive(handle, ArchiveRef::kNoLock);
    if (!archive || buffer == nullptr || !LoadPatchMetadata(archive.Get())) {
        return false;
    }
    // LoadPatchMetadata has let go of this mutex by now, so it is taken again to keep the text
    // unchanged between sizing the buffer and copying.
    Zentrova::Lock::ScopedLock lock(&archive->patchMetadataMutex);
    const std::vector<uint8_t>& text = archive->patchMetadata;
    if (!buffer->Resize(static_cast<uint32_t>(text.size()))) {
        return false;
    }
    std::memcpy(buffer->Data(), text.data(), text.size());
    return true;
} catch (...) {
    return FailedByException("SFileGetPatchMetadata", false);
}

bool SFileVerifyArchiveTables(uint64_t handle) try {
    ArchiveRef archive(handle, ArchiveRef::kNoLock);
    ArchiveRecord* tables = archive ? TableArchive(archive.Get()) : nullptr;
    // Success alone is not enough, as an earlier failed load also counts as loaded; the counts
    // tell its empty tables from real ones.
    if (tables == nullptr || !InitializeTables(tables) || !tables->tablesLoaded.load() ||
        tables->header.hashTableCount == 0 || BlockCount(tables) == 0) {
        return false;
    }
    {
        Zentrova::Lock::ScopedLock lock(&tables->mutex);
        const uint32_t blocks = BlockCount(tables);
        if (tables->het == nullptr) {
            for (const HashEntry& hash : tables->hashes) {
                if (hash.blockIndex != kHashEntryEmpty && hash.blockIndex >= blocks) {
                    return false;
                }
            }
        }
        // Stored ranges end inside the archive and never overlap. The writer places files wherever
        // space is free, so table order says nothing about where their bytes are. An entry that stores
        // no bytes (an empty file, written at offset 0) holds no range.
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        ranges.reserve(blocks);
        for (uint32_t i = 0; i < blocks; ++i) {
            FileEntry entry{};
            if (!LoadBlockEntry(&entry, tables, i)) {
                return false;
            }
            if ((entry.flags & kBlockDeletionMarker) != 0) {
                continue;
            }
            // The sum can wrap around 64 bits; an end below its own start shows that, and without
            // this test such an entry would pass as a small range.
            const uint64_t end = entry.dataOffset + entry.storedSize;
            if (end < entry.dataOffset || end > tables->header.archiveSize) {
                return false;
            }
            if (entry.storedSize > 0) {
                ranges.emplace_back(entry.dataOffset, end);
            }
        }
        // Sorted by start, only neighbours need comparing: if a range reaches into any later one,
        // it also reaches into the next. 100-250 and 240-300 fail because 240 < 250, while 240-300
        // and 300-400 merely touch and pass.
        std::sort(ranges.begin(), ranges.end());
        for (size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i].first < ranges[i - 1].second) {
                return false;
            }
        }
    }
    const bool complete = AcquireListfile(tables);
    ReleaseListfile(tables);
    return complete;
} catch (...) {
    return FailedByException("SFileVerifyArchiveTables", false);
}

// Tells whether a file's bytes can be read without fetching them. Without a record or a host file
// storage nothing can be remote, so the answer is true.
bool SFileIsFileLocal(SFileHandle* file, bool ignoreDelta) try {
    const FileRecord* record = RecordOf(file);
    if (record == nullptr) {
        return true;
    }
    if (!ignoreDelta && record->entry.deltaFlag != 0) {
        return IsDeltaChainLocal(record->name) == 1;  // asked of the streaming storage by name
    }
    const ArchiveRecord* archive = record->archive;
    // A file outside any archive is asked about as a whole, from 0 to its size; if the size cannot
    // be read it counts as local.
    if (archive == nullptr) {
        Zentrova::Storage::HostFileStorage* storage = Zentrova::Storage::FindHostFileStorage(record->baseFile);
        uint64_t size = 0;
        return storage == nullptr || !IOGetSize(const_cast<FileRecord*>(record), &size) ||
               IsArchiveRangeLocal(storage, 0, size);
    }
    const FileRecord* host = RecordOf(archive->hostFile);
    Zentrova::Storage::HostFileStorage* storage =
        host != nullptr ? Zentrova::Storage::FindHostFileStorage(host->baseFile) : nullptr;
    // The null test also guards host, which is only non-null for certain when a storage was found.
    // The entry's offset is counted from the archive's start, so the host's view offset is added.
    return storage == nullptr ||
           IsArchiveRangeLocal(storage, host->viewOffset + record->entry.dataOffset,
                               GetPhysicalRangeSize(archive, record->entry.storedSize));
} catch (...) {
    return FailedByException("SFileIsFileLocal", false);
}
