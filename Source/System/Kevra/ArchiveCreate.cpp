// Creating archives and writing an archive's changes back at its last release.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveSpace.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/Attributes.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/FileLookup.h"
#include "System/Kevra/HetBet.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/NameHash.h"
#include "System/Kevra/SFile.h"
#include "System/Kevra/WriteCache.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

// A new archive starts with this many hash entries; WriteChangesInOrder picks a fresh size from
// the block count when the changes are written back.
constexpr uint32_t kNewHashEntries = 65536;
// Used when SFileCreateArchive gets no parameters. A caller who goes through SFileInitCreateParams
// starts from kInitSectorSize instead, so the two routes give different sector sizes.
constexpr uint32_t kDefaultSectorSize = 4096;
constexpr uint32_t kInitSectorSize = 16384;
constexpr uint32_t kListfileFlags = kBlockCompressed;

// Adds unit - 1 before the truncating division, so an exact multiple stays put and anything above
// it moves to the next one: with unit 512, 512 gives 512 and 513 gives 1024. The unit must not be
// zero.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

void Complain(const char* message) { std::fprintf(stderr, "%s", message); }

FileRecord* Host(ArchiveRecord* record) { return RecordOf(record->hostFile); }

// Offsets count from the start of the archive, not of the host file, because SFileCreateArchive
// sets the host record's viewOffset before its first call here. An empty write succeeds without
// touching the host, and a short write counts as a failure.
bool WriteHost(ArchiveRecord* record, const void* bytes, uint64_t offset, size_t size) {
    if (size == 0) {
        return true;
    }
    // The I/O call takes a 32-bit count, so a larger size is refused rather than cut down by the
    // cast below.
    if (size > UINT32_MAX) {
        return false;
    }
    uint32_t count = static_cast<uint32_t>(size);
    return IOWriteRecordAt(Host(record), bytes, offset, &count) && count == size;
}

// Stores a whole buffer as one archive file, replacing an earlier one of that name. The caller
// passes the two messages so that the output tells a failed create from a failed write.
bool WriteFileWhole(ArchiveRecord* record, const char* name, uint32_t flags, const std::vector<uint8_t>& bytes,
                    const char* createFailed, const char* writeFailed) {
    FileHandle* file = nullptr;
    if (!CreateArchiveFile(record, name, static_cast<uint32_t>(bytes.size()), flags | kCreateReplace, &file)) {
        Complain(createFailed);
        return false;
    }
    // An empty buffer skips the write and still leaves an empty file behind.
    bool ok = bytes.empty() || SFileWriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The close stands first in the expression so that it runs even after a failed write; the
    // other way round, && would skip it and leave the file open.
    ok = SFileCloseFile(file) && ok;
    if (!ok) {
        Complain(writeFailed);
    }
    return ok;
}

// Keeps the entries in use or with stored bytes, in order, and renumbers what points at them.
void CompactBlocks(ArchiveRecord* record) {
    const auto oldCount = static_cast<uint32_t>(record->blocks.size());
    // Maps old index to new, with dropped entries left at the deleted mark. If the middle one of
    // three entries goes, the map reads 0, deleted, 1.
    std::vector<uint32_t> renumbered(oldCount, kHashEntryDeleted);
    std::vector<FileEntry> kept;
    kept.reserve(oldCount);
    for (uint32_t i = 0; i < oldCount; ++i) {
        const FileEntry& entry = record->blocks[i];
        if ((entry.flags & kBlockExists) != 0 || entry.storedSize > 0) {
            renumbered[i] = static_cast<uint32_t>(kept.size());
            kept.push_back(entry);
        }
    }
    for (HashEntry& hash : record->hashes) {
        // Values at or past oldCount name no block entry and stay as they are; the test also keeps
        // the lookup inside renumbered.
        if (hash.blockIndex < oldCount) {
            hash.blockIndex = renumbered[hash.blockIndex];
        }
    }
    for (ListfileName& pair : record->listfileNames) {
        if (pair.blockIndex < oldCount) {
            // The name list has its own mark for a name without a block, 0xFFFFFFFF, and
            // ListfileText leaves such names out.
            pair.blockIndex = renumbered[pair.blockIndex] == kHashEntryDeleted ? 0xFFFFFFFF : renumbered[pair.blockIndex];
        }
    }
    record->blocks = std::move(kept);
    record->header.blockTableCount = static_cast<uint32_t>(record->blocks.size());
    // The free ranges name old indexes; space given up in this phase waits for the next one anyway.
    LockDataEnd(record);
    record->freeSpace.clear();
    UnlockDataEnd(record);
    // The MD5 index was built over the old numbering, so it is emptied and marked as not built.
    record->md5Index.clear();
    record->md5IndexBuilt = false;
}

// Sorts the record's own name list in place, so its order changes for later users too. One name
// goes on each line, ended by CR LF; pairs without a name or a block are skipped.
std::string ListfileText(ArchiveRecord* record) {
    std::sort(record->listfileNames.begin(), record->listfileNames.end(), &CompareListfileNames);
    std::string text;
    for (const ListfileName& pair : record->listfileNames) {
        if (pair.name != nullptr && pair.blockIndex != 0xFFFFFFFF) {
            text += pair.name;
            text += "\r\n";
        }
    }
    return text;
}

bool WriteListfile(ArchiveRecord* record, std::string* text) {
    *text = ListfileText(record);
    // The text was taken before this call creates the file, so an entry made here has no part in
    // it. The caller keeps the same text for the extended tables.
    return WriteFileWhole(record, kListfileName, kListfileFlags, std::vector<uint8_t>(text->begin(), text->end()),
                          "*** WriteArchiveChanges: creating listfile failed\n",
                          "*** WriteArchiveChanges: writing listfile failed\n");
}

bool WriteAttributeFile(ArchiveRecord* record) {
    // Works from the blocks as they stand now, so the listfile must already be written for its
    // entry to be covered. An empty result means there is nothing to store and counts as success.
    const std::vector<uint8_t> bytes = BuildAttributes(record->blocks.data(), BlockCount(record));
    if (bytes.empty()) {
        return true;
    }
    FileHandle* file = nullptr;
    if (!CreateArchiveFile(record, kAttributesName, static_cast<uint32_t>(bytes.size()),
                           kBlockCompressed | kCreateReplace, &file)) {
        Complain("*** WriteAttributeFile: creating attributes file failed\n");
        return false;
    }
    // The header, then each flagged array, as the reader expects them.
    const uint32_t flags = LoadLE32(bytes.data() + 4);
    const uint32_t entries = BlockCount(record);  // the attributes file's own entry included
    struct Part {
        uint32_t flag;
        uint64_t size;
        const char* failure;
    };
    // The parts follow the byte order of the buffer, and a flag of 0 marks the header, which is
    // always written. With 10 entries the CRC part takes 40 bytes, the times 80 and the MD5s 160.
    // The last part names the whole buffer size, which the clamp below turns into whatever is
    // left.
    const Part parts[] = {
        {0, kAttributesHeaderSize, "*** WriteAttributeFile: writing attributes file header failed\n"},
        {kAttributeCrc32, uint64_t(entries) * 4, "*** WriteAttributeFile: writing attributes file CRC block failed\n"},
        {kAttributeFileTime, uint64_t(entries) * 8,
         "*** WriteAttributeFile: writing attributes file time block failed\n"},
        {kAttributeMd5, uint64_t(entries) * 16, "*** WriteAttributeFile: writing attributes file MD5 block failed\n"},
        {kAttributeDeltaFlag, bytes.size(), "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n"},
    };
    uint64_t at = 0;
    bool ok = true;
    for (const Part& part : parts) {
        if (part.flag != 0 && (flags & part.flag) == 0) {
            continue;
        }
        // Cuts the part to the bytes that remain, so a part can't read past the end of the buffer
        // and a part with nothing left is passed over.
        const uint64_t size = std::min<uint64_t>(part.size, bytes.size() - at);
        if (size > 0 && !SFileWriteFile(file, bytes.data() + at, static_cast<uint32_t>(size))) {
            Complain(part.failure);
            ok = false;
            break;
        }
        at += size;
    }
    // Closes the file even after the loop stopped on a failed write; a failed close also fails the
    // whole call.
    return SFileCloseFile(file) && ok;
}

// Appends a table's stored bytes at the data end (space for plainSize taken, the saving given back).
bool AppendTable(ArchiveRecord* record, const std::vector<uint8_t>& stored, uint64_t plainSize, uint64_t* offset) {
    *offset = AllocateArchiveSpace(record, std::max<uint64_t>(plainSize, stored.size()), false, true);
    if (!WriteHost(record, stored.data(), *offset, stored.size())) {
        return false;
    }
    // The first size must be the same maximum that was allocated above, so that the whole
    // reservation is accounted for. For a plain size of 1000 and 300 stored bytes, 1000 were taken
    // and 300 are in use.
    MarkArchiveRangeUsed(record, *offset, std::max<uint64_t>(plainSize, stored.size()), stored.size(), true);
    return true;
}

// A framed table with its chunk MD5s behind it; offset and stored size come back.
bool AppendFramedTable(ArchiveRecord* record, const std::vector<uint8_t>& stored, uint8_t md5[16], uint64_t* offset) {
    const uint32_t chunk = record->header.md5ChunkSize;
    *offset = AllocateArchiveSpace(record, stored.size(), false, false);
    if (!WriteHost(record, stored.data(), *offset, stored.size())) {
        return false;
    }
    // The digest covers the stored bytes, after framing and any compression, not the plain table.
    Zentrova::MD5::Hash(md5, stored.data(), stored.size());
    // A chunk size of 0 means the archive keeps no chunk digests. It must also leave here because
    // the loop below would not advance with a step of 0.
    if (chunk == 0 || stored.empty()) {
        return true;
    }
    std::vector<uint8_t> digests;
    // The last chunk may be short. With a chunk of 4096 and 10000 stored bytes the pieces are
    // 4096, 4096 and 1808, which makes three digests, or 48 bytes, placed right after the table.
    for (size_t at = 0; at < stored.size(); at += chunk) {
        uint8_t digest[16];
        Zentrova::MD5::Hash(digest, stored.data() + at, std::min<size_t>(chunk, stored.size() - at));
        digests.insert(digests.end(), digest, digest + 16);
    }
    return WriteHost(record, digests.data(), *offset + stored.size(), digests.size());
}

// Writes the HET table and then the BET table, filling in the header fields for each one once its
// bytes are written. The header itself goes to the host later, in WriteHeader.
bool WriteExtendedTables(ArchiveRecord* record, const std::string& listfile, bool compress) {
    ExtendedTables tables;
    if (!BuildExtendedTables(record->blocks, record->hashes, 0, 0, listfile, record->openFlags, &tables)) {
        return true;  // no HET without every name; the classic tables serve
    }
    ArchiveHeader& header = record->header;
    std::vector<uint8_t> data(tables.het->SerializedSize());
    if (!tables.het->Serialize(data.data(), data.size())) {
        Complain("*** WriteArchiveChanges: SaveHashEntryTableToBuffer failed.\n");
        return false;
    }
    std::vector<uint8_t> stored = EncodeFramedTable(kHetMagic, data.data(), data.size(), kHashTableKey, compress);
    uint64_t offset = 0;
    if (!AppendFramedTable(record, stored, header.hetTableMd5, &offset)) {
        Complain("*** WriteArchiveChangesNew: writing hash table failed\n");
        return false;
    }
    // Must be saved before the BET table is appended, since both appends return their position
    // through the same variable.
    header.hetTableOffset = offset;
    header.hetTableSize = stored.size();
    // Resizes and zeroes the buffer, so no bytes of the HET table carry over into the BET table.
    data.assign(tables.bet->SerializedSize(), 0);
    if (!tables.bet->Serialize(data.data(), data.size())) {
        Complain("*** WriteArchiveChanges: SaveBlockTableToBuffer failed.\n");
        return false;
    }
    stored = EncodeFramedTable(kBetMagic, data.data(), data.size(), kBlockTableKey, compress);
    if (!AppendFramedTable(record, stored, header.betTableMd5, &offset)) {
        Complain("*** WriteArchiveChangesNew: writing block table failed\n");
        return false;
    }
    header.betTableOffset = offset;
    header.betTableSize = stored.size();
    return true;
}

// Writes the hash table, the block table and, where needed, the extended block table, and sets the
// archive's end behind the last one. It has to run after the listfile, the attributes and the
// extended tables, because the end it records must lie past them.
bool WriteClassicTables(ArchiveRecord* record, bool compress) {
    ArchiveHeader& header = record->header;
    const size_t hashCount = record->hashes.size();
    std::vector<uint8_t> stored = EncodeHashTable(record->hashes.data(), hashCount, compress);
    uint64_t offset = 0;
    if (!AppendTable(record, stored, hashCount * kHashEntrySize, &offset)) {
        Complain("*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    // As with the framed tables, the digest is taken over the encoded bytes as they lie in the
    // archive.
    Zentrova::MD5::Hash(header.hashTableMd5, stored.data(), stored.size());
    header.SetHashTableOffset(offset);
    header.hashTableCount = static_cast<uint32_t>(hashCount);
    header.hashTableSize = stored.size();

    const size_t blockCount = record->blocks.size();
    const bool extended = NeedsExtendedBlockTable(record->blocks.data(), blockCount);
    // A version 0 header has no place for an extended block table, so entries that need one make
    // the write fail here, before the block table is appended.
    if (extended && header.version == 0) {
        Complain("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
        Complain("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    stored = EncodeBlockTable(record->blocks.data(), blockCount, compress);
    if (!AppendTable(record, stored, blockCount * kBlockEntrySize, &offset)) {
        Complain("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    Zentrova::MD5::Hash(header.blockTableMd5, stored.data(), stored.size());
    header.SetBlockTableOffset(offset);
    header.blockTableCount = static_cast<uint32_t>(blockCount);
    header.blockTableSize = stored.size();
    // The block table was appended last so far, so the archive ends where its stored bytes end: a
    // table at 0x5000 with 0x800 stored bytes gives 0x5800. The extended table below moves this
    // further if it is written.
    uint64_t end = offset + stored.size();
    // Clears what an earlier write may have left. WriteArchiveBlockTable takes a nonzero offset to
    // mean that there is an extended table to rewrite.
    header.extBlockTableOffset = 0;
    header.extBlockTableSize = 0;
    if (extended) {
        stored = EncodeExtendedBlockTable(record->blocks.data(), blockCount);
        if (!AppendTable(record, stored, stored.size(), &offset)) {
            Complain("*** WriteArchiveChanges: writing extended block table failed\n");
            return false;
        }
        Zentrova::MD5::Hash(header.extBlockTableMd5, stored.data(), stored.size());
        header.extBlockTableOffset = offset;
        header.extBlockTableSize = stored.size();
        end = offset + stored.size();
    }
    header.archiveSize = end;
    // Keeps the low 32 bits, so an end of 0x100001000 is stored here as 0x1000 while archiveSize
    // holds the full value.
    header.archiveSize32 = static_cast<uint32_t>(end);
    record->archiveEnd = record->archiveStart + end;
    return true;
}

// Encodes the in-memory header and writes it at the archive's offset 0. The tables must be in
// place and their fields set first, since the image carries their positions and digests.
bool WriteHeader(ArchiveRecord* record) {
    uint8_t image[kMaxHeaderSize];
    record->header.magic = kArchiveMagic;
    const size_t size = EncodeArchiveHeader(&record->header, image);
    return WriteHost(record, image, 0, size);
}

// Runs the steps in the order their data depends on. Compacting renumbers the blocks, the listfile
// and attributes then add their own, the hash table is rebuilt for the final count, and the tables
// go out before the header that points at them. A failure stops the sequence at that step.
bool WriteChangesInOrder(ArchiveRecord* record) {
    // These settings are changed before the listfile and attributes files are created below, and
    // they are not put back afterwards.
    record->locale.store(0);
    record->platform.store(0);
    record->checksumFlags.store(1);
    CompactBlocks(record);
    std::string listfile;
    // The listfile comes first so that its block entry exists when the attributes are built.
    if (!WriteListfile(record, &listfile) || !WriteAttributeFile(record)) {
        return false;
    }
    AcquireListfile(record);
    // Sized from the block count after both internal files were added. The name list is held
    // across the call through AcquireListfile and ReleaseListfile.
    const bool rebuilt = RebuildHashTable(record, RewrittenHashTableSize(BlockCount(record)));
    ReleaseListfile(record);
    if (!rebuilt) {
        Complain("*** WriteArchiveChanges: rebuilding hash table failed\n");
        return false;
    }
    const bool compress = record->tablesStoredCompressed || record->create.tablesCompressed != 0;
    // The extended tables need a version 3 header and the names from the listfile; with an empty
    // listfile just the classic tables are written.
    if (record->header.version >= 3 && !listfile.empty() && !WriteExtendedTables(record, listfile, compress)) {
        return false;
    }
    if (!WriteClassicTables(record, compress)) {
        return false;
    }
    // Comes after every table, so a failure in an earlier step leaves the archive's header as it
    // was on the host.
    if (!WriteHeader(record)) {
        Complain("*** WriteArchiveChanges: writing archive header failed\n");
        return false;
    }
    // The file is cut or grown to the larger of the two sizes: an archive of 5 MB with a planned
    // size of 8 MB ends up with an 8 MB file.
    if (record->create.truncateOnWrite != 0 &&
        !IOSetEndOfFile(record->hostFile, std::max(record->header.archiveSize, record->create.plannedSize))) {
        return false;
    }
    // A true result lets WriteArchiveChanges give up the journal, so the data must be flushed
    // before this function reports success.
    if (!IOFlush(record->hostFile)) {
        Complain("*** WriteArchiveChanges: flushing archive failed\n");
        return false;
    }
    return true;
}

}  // namespace

// Turns the create flags into a stack mask and an open mode. The two modes differ in the 0x800 bit
// alone, which is left out when truncation is asked for.
bool CreateHostFile(const char* path, uint32_t createFlags, FileHandle** out) {
    uint32_t mask = System_Kevra::kStackPlainFile;
    if ((createFlags & kCreateHostSerialised) != 0) {
        mask |= System_Kevra::kStackMutex;
    }
    const uint32_t mode = (createFlags & kCreateHostTruncate) != 0 ? 0x407u : 0xC07u;
    return OpenHostFileMode(path, mask, mode, path, (createFlags & kCreateHostLocalStack) != 0, out);
}

// SFileCreateArchive installs this as the record's close callback. The record's mutex is held from
// start to end, and a record without a host file has nothing to write and succeeds.
bool WriteArchiveChanges(ArchiveRecord* record) {
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    if (record->hostFile == nullptr) {
        return true;
    }
    // Leaves before any step that writes to the host, and without calling ReleaseArchiveJournal.
    if (record->phaseFailed.load()) {
        // A write of the phase failed: nothing of it is made part of the archive.
        ReleaseListfile(record);
        RecordError(record->phaseError, "SFileCloseArchive - %s - %s",
                    record->phaseError == Zentrova::Error::kDiskFull ? "SFILE_ERROR_DISK_FULL" : "SFILE_ERROR_FILE_IO_ERROR",
                    record->phaseFailedName);
        return false;
    }
    const bool written = WriteChangesInOrder(record);
    if (!written) {
        RecordError(FailedWriteCode(), "SFileCloseArchive - writing the changes failed - %s", record->name);
    }
    // Done whether or not the writing worked; it pairs with the listfileUsers count of 1 that
    // SFileCreateArchive sets. A count still above zero afterwards just prints a message and does
    // not change the result.
    ReleaseListfile(record);
    if (record->listfileUsers > 0) {
        Complain("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    }
    // The journal goes only once the new archive is on the disk; otherwise the next open restores the
    // archive from it.
    ReleaseArchiveJournal(record, written);
    return written;
}

// Rewrites the block table where it already lies, without moving it or writing the header. The new
// encoding may be smaller than the old one but not larger.
bool WriteArchiveBlockTable(ArchiveRecord* record) {
    Zentrova::Lock::ScopedLock lock(&record->mutex);
    ArchiveHeader& header = record->header;
    const bool compress = record->tablesStoredCompressed || record->create.tablesCompressed != 0;
    const std::vector<uint8_t> stored = EncodeBlockTable(record->blocks.data(), record->blocks.size(), compress);
    uint64_t room = 0;
    // Checked before the first byte is written, so a table that has outgrown its room leaves the
    // host untouched.
    if (!BlockTableStoredSize(header, &room) || stored.size() > room) {
        return false;
    }
    bool ok = WriteHost(record, stored.data(), header.BlockTableOffset(), stored.size());
    // The extended table belongs to the same entries, so it is rewritten along with the block
    // table when the header says there is one.
    if (ok && header.extBlockTableOffset != 0) {
        const std::vector<uint8_t> high = EncodeExtendedBlockTable(record->blocks.data(), record->blocks.size());
        ok = WriteHost(record, high.data(), header.extBlockTableOffset, high.size());
    }
    if (!ok) {
        Complain("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    if (!IOFlush(record->hostFile)) {
        Complain("*** WriteArchiveBlockTable: flushing archive failed\n");
        return false;
    }
    return true;
}

// Points both tables at the current end of the archive and drops the extended one. This changes
// the header in memory and writes nothing.
void ResetTablePositions(ArchiveRecord* record) {
    ArchiveHeader& header = record->header;
    const uint64_t end = header.archiveSize;
    header.SetHashTableOffset(end);
    header.SetBlockTableOffset(end);
    header.extBlockTableOffset = 0;
    header.extBlockTableSize = 0;
}

}  // namespace Zentrova::Kevra

using namespace Zentrova::Kevra;

void SFileInitCreateParams(CreateParameters* parameters) {
    *parameters = CreateParameters{kInitSectorSize, 0, 0, 0, 0, 1, 0};
}

// Gives the caller a request whose fields all have a value. With openFlags at 0,
// SFileCreateArchiveEx opens the file with just the mode bits it adds itself.
void SFileInitCreateArchiveParams(CreateArchiveRequest* request) {
    request->priority = 0;
    request->userDataSize = 0;
    request->openFlags = 0;
    SFileInitCreateParams(&request->parameters);
    request->openParams = Zentrova::File::PreallocateInfo{};
}

// Builds the record, writes the user data header if wanted and the archive header, and fills in
// the handle as the last step, so it stays 0 on failure. The caller keeps its own host handle and
// must free it. An exception is turned into a plain failure by the handler at the end.
bool SFileCreateArchive(SFileHandle* hostFile, const char* name, uint32_t priority, uint32_t userDataSize,
                        uint64_t* handle, const CreateParameters* parameters) try {
    *handle = 0;
    const char* label = name != nullptr ? name : "";
    if (RecordOf(hostFile) == nullptr || priority > kMaxPriority) {
        RecordError(kErrorBadArgument, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETER - %s", label);
        return false;
    }
    ArchiveRecord* record = NewArchive();
    if (record == nullptr) {
        RecordError(kErrorFileIo, "SFileCreateArchive - SFILE_ERROR_FILE_IO_ERROR - %s", label);
        return false;
    }
    record->priority = priority;
    // Without a claimed handle the record is removed with DeleteArchive; failures after this point
    // go through ReleaseArchive instead.
    if (ClaimArchiveHandle(record, "SFileCreateArchive", label) == 0) {
        DeleteArchive(record);
        return false;
    }
    record->openFlags = kOpenWritable;
    Zentrova::String::Copy(record->name, label, sizeof(record->name));
    // The record gets a handle of its own on the same host record, which is why callers can free
    // theirs as soon as this function returns.
    record->hostFile = NewFileHandle(hostFile->record);
    const CreateParameters chosen = parameters != nullptr ? *parameters : CreateParameters{kDefaultSectorSize, 0, 0, 0, 0, 1, 0};
    record->create = ArchiveCreateParameters{chosen.reserved, chosen.tablesCompressed, chosen.version3,
                                             chosen.md5ChunkSize, chosen.truncateOnWrite, chosen.plannedSize};
    ArchiveHeader& header = record->header;
    header.magic = kArchiveMagic;
    // Asking for chunk digests also selects version 3, even when version3 is 0; otherwise the
    // archive is version 1.
    header.version = chosen.version3 != 0 || chosen.md5ChunkSize > 0 ? 3 : 1;
    header.headerSize = header.version == 3 ? kHeaderSizeV3 : kHeaderSizeV1;
    header.md5ChunkSize = chosen.md5ChunkSize;
    header.sectorShift = SectorShiftForSize(chosen.sectorSize);
    // Read back from the shift, so the record holds the size the header can express. A result of 0
    // fails the check below.
    record->sectorSize = SectorSizeFromShift(header.sectorShift);
    record->checksumFlags.store(5);
    record->compressionMethods.assign(1, System_SComp::Method{System_SComp::kTypeZlib, 0});

    bool ok = record->hostFile != nullptr && record->sectorSize != 0;
    uint64_t start = 0;
    if (ok && userDataSize > 0) {
        const uint32_t chunk = chosen.md5ChunkSize;
        ok = chunk == 0 || chunk >= 512;
        uint64_t size = userDataSize;
        start = RoundUp(size + kUserDataHeaderSize, kArchiveAlignment);
        // When the area is larger than one chunk, room for a 16-byte digest per chunk is added and
        // the start is worked out again. With a chunk of 4096 and a start of 10240 that is 10239 /
        // 4096 + 1 = 3 chunks, so 48 more bytes.
        if (chunk > 0 && start > chunk) {
            const uint64_t chunks = (start - 1) / chunk + 1;
            size += 16 * chunks;
            start = RoundUp(userDataSize + kUserDataHeaderSize + 16 * chunks, kArchiveAlignment);
        }
        // Both values go into 32-bit fields of the user data header.
        ok = ok && size <= UINT32_MAX && start <= UINT32_MAX;
        if (ok) {
            uint8_t bytes[kUserDataHeaderSize];
            EncodeUserDataHeader(UserDataHeader{kUserDataMagic, static_cast<uint32_t>(size), static_cast<uint32_t>(start)},
                                 bytes);
            uint32_t count = sizeof(bytes);
            // Written while the host's viewOffset has not yet been moved, so it lands at the front
            // of the host file.
            ok = IOWriteRecordAt(RecordOf(record->hostFile), bytes, 0, &count) && count == sizeof(bytes);
            record->userDataStart = kUserDataHeaderSize;
            record->userDataSize = static_cast<uint32_t>(size);
        }
    }
    if (ok) {
        record->archiveStart = start;
        // Must come before WriteHeader, which writes at offset 0 and relies on this to reach the
        // archive's start behind the user data.
        RecordOf(record->hostFile)->viewOffset = start;
        // An empty archive is its header alone: the size, both table offsets and the end all lie
        // right behind it.
        header.archiveSize = header.headerSize;
        header.archiveSize32 = header.headerSize;
        header.SetHashTableOffset(header.headerSize);
        header.SetBlockTableOffset(header.headerSize);
        record->archiveEnd = start + header.headerSize;
        ok = WriteHeader(record);
    }
    if (ok) {
        // The journal is started once the header is on the host. From here the close callback
        // takes care of writing the changes back.
        WriteArchiveJournal(record);
        record->closeCallback = &WriteArchiveChanges;
        record->nameStoreLoaded = true;
        record->listfileUsers = 1;
        record->listfileComplete = true;
        record->patchMetadataLoaded = false;
        ResetTables(record, kNewHashEntries);
        InitArchiveDataEnd(record, header.headerSize);
        BuildFreeSpaceMap(record);
        AddArchiveUser(record, false);
        // The release store comes after the set-up above, so a thread that reads ready as true
        // with an acquire load also sees those fields filled in.
        record->ready.store(true, std::memory_order_release);
        *handle = record->handle;
        return true;
    }
    ReleaseArchive(record);
    return false;
} catch (...) {
    return FailedByException("SFileCreateArchive", false);
}

// Creates the host file and then the archive in it. The host handle is freed on both outcomes,
// since the archive holds its own.
bool SFileCreateArchiveByPath(const char* path, uint32_t priority, uint32_t userDataSize, uint64_t* handle,
                              const CreateParameters* parameters) try {
    *handle = 0;
    const char* label = path != nullptr ? path : "";
    FileHandle* host = nullptr;
    if (path == nullptr || *path == '\0' || !CreateHostFile(path, 0, &host)) {
        RecordError(kErrorArchiveCreate, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s", label);
        return false;
    }
    const bool created = SFileCreateArchive(host, path, priority, userDataSize, handle, parameters);
    FreeFileHandle(host);
    if (!created) {
        // Done after the host handle is freed. It is reached once the host file has been opened,
        // so a path that could not be opened is not deleted.
        Zentrova::File::Delete(path);
        RecordError(kErrorArchiveCreate, "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s", label);
    }
    return created;
} catch (...) {
    return FailedByException("SFileCreateArchiveByPath", false);
}

// Makes the file in a first step, by preallocation or by a plain open and close, and then opens it
// again as the host. Unlike SFileCreateArchiveByPath, it leaves the file in place when the archive
// can't be created.
bool SFileCreateArchiveEx(const char* path, uint64_t* handle, CreateArchiveRequest* request) try {
    *handle = 0;
    if (path == nullptr || *path == '\0' || request == nullptr) {
        RecordError(kErrorCreateFailed, "SFileCreateArchive - %s", path != nullptr ? path : "");
        return false;
    }
    const uint32_t hostFlags = request->openFlags | 0x407;
    bool ok = true;
    if ((hostFlags & (Zentrova::File::kModePreallocateFast | Zentrova::File::kModePreallocateSlow)) != 0) {
        ok = Zentrova::File::Preallocate(path, hostFlags, &request->openParams);
    } else {
        Zentrova::File::FileHandle* file = nullptr;
        ok = Zentrova::File::Open(path, hostFlags & ~0x6000u, &file);
        // The plain open reports its outcome in the same field of the request: 2 if the file was
        // opened, 1 if not.
        request->openParams.result = ok ? 2 : 1;
        if (ok) {
            Zentrova::File::Close(file);
        }
    }
    FileHandle* host = nullptr;
    // The file exists by now, so the second open asks for an existing file and drops the truncate
    // bit; otherwise it could throw away the space just preallocated.
    ok = ok && OpenHostFileMode(path, System_Kevra::kStackPlainFile,
                                (hostFlags & ~(0x6000u | Zentrova::File::kModeCreateTruncate)) | Zentrova::File::kModeExisting,
                                path, false, &host);
    ok = ok && SFileCreateArchive(host, path, request->priority, request->userDataSize, handle, &request->parameters);
    FreeFileHandle(host);
    if (!ok) {
        Zentrova::Kevra::RecordThreadError(kErrorCreateFailed, "SFileCreateArchive - %s", path);
    }
    return ok;
} catch (...) {
    return FailedByException("SFileCreateArchiveEx", false);
}

bool SFileCreateArchiveWithParams(const char* path, uint64_t* handle, CreateArchiveRequest* request) {
    return SFileCreateArchiveEx(path, handle, request);
}
