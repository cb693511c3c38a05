// The tables of a KVR archive: hash entries, block entries (and their in-memory form, the file
// entry), the extended block table, the compressed and enciphered forms the tables are stored in,
// the framed form of the HET and BET tables, the hash-table lookup with its locale and platform
// rules, and the size a rewritten hash table gets.
//
// Decoders take outside bytes and never trust a count: a table that does not decode answers false
// with the reason in the calling thread's error record (code 1006, category archive). Everything
// here is pure apart from that record; the caller serialises access to its own tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "System/Kevra/ArchiveHeader.h"

namespace Zentrova::Kevra {

// Archive open flags (kept in the archive record).
inline constexpr uint32_t kOpenNoHeaderSearch = 0x8;
inline constexpr uint32_t kOpenWritable = 0x10;
inline constexpr uint32_t kOpenSecondArchive = 0x20;
inline constexpr uint32_t kOpenKeepMd5 = 0x40;  // BET columns kept when the HET and BET serve
inline constexpr uint32_t kOpenKeepCrc32 = 0x80;
inline constexpr uint32_t kOpenKeepFileTime = 0x100;
inline constexpr uint32_t kOpenKeepChangedMark = 0x200;
inline constexpr uint32_t kOpenUseExtendedTables = 0x400;
inline constexpr uint32_t kOpenLoadTables = 0x800;
inline constexpr uint32_t kOpenKeepDeltaFlag = 0x1000;
inline constexpr uint32_t kOpenRawDelta = 0x2000;
inline constexpr uint32_t kOpenNoTruncate = 0x4000;
inline constexpr uint32_t kOpenNoFileLock = 0x8000;
inline constexpr uint32_t kOpenMayBeRemote = 0x20000;

// Block entry flags.
inline constexpr uint32_t kBlockImploded = 0x00000100;
inline constexpr uint32_t kBlockCompressed = 0x00000200;
inline constexpr uint32_t kBlockCompressionMask = 0x0000FF00;
inline constexpr uint32_t kBlockEnciphered = 0x00010000;
inline constexpr uint32_t kBlockPositionKey = 0x00020000;
inline constexpr uint32_t kBlockCipherMask = 0x000F0000;
inline constexpr uint32_t kBlockDelta = 0x00100000;
inline constexpr uint32_t kBlockDeltaMask = 0x00F00000;
inline constexpr uint32_t kBlockSingleUnit = 0x01000000;
inline constexpr uint32_t kBlockDeletionMarker = 0x02000000;
inline constexpr uint32_t kBlockSectorChecksums = 0x04000000;
inline constexpr uint32_t kBlockExists = 0x80000000;

inline constexpr uint32_t kHashEntrySize = 16;
inline constexpr uint32_t kBlockEntrySize = 16;
inline constexpr uint32_t kExtBlockEntrySize = 2;

// Block indexes of a hash entry that name no block.
inline constexpr uint32_t kHashEntryEmpty = 0xFFFFFFFF;
inline constexpr uint32_t kHashEntryDeleted = 0xFFFFFFFE;  // in memory only: never stored

// The library's bound on any table: at most this many entries, and no table (unpacked) larger than
// kMaxTableBytes. It keeps outside counts from asking for absurd amounts of memory.
inline constexpr uint32_t kMaxTableEntries = 1u << 24;
inline constexpr size_t kMaxTableBytes = size_t(kMaxTableEntries) * kHashEntrySize;

// Reserved names.
inline constexpr char kListfileName[] = "(listfile)";
inline constexpr char kAttributesName[] = "(attributes)";
inline constexpr char kSignatureName[] = "(signature)";
inline constexpr char kPatchMetadataName[] = "(patch_metadata)";
inline constexpr char kUserDataName[] = "(user data)";

struct HashEntry {
    uint32_t nameCheck1;  // hash type 1
    uint32_t nameCheck2;  // hash type 2
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;     // written as read; 0 once loaded
    uint32_t blockIndex;  // kHashEntryEmpty, kHashEntryDeleted or an index into the block table
};

// One block entry in memory, with its "(attributes)" values.
struct FileEntry {
    uint64_t dataOffset;  // of the stored data, from the archive start
    uint64_t storedSize;
    uint64_t fileSize;
    uint32_t flags;
    uint64_t fileTime;  // nanoseconds since 2000-01-01
    uint32_t crc32;
    uint8_t md5[16];
    uint8_t changedMark;
    uint8_t deltaFlag;
};

// ---- Stored sizes --------------------------------------------------------------------------------
// The stored size of the hash table: the distance from it to the block table. False when the block
// table stands before it.
bool HashTableStoredSize(const ArchiveHeader& header, uint64_t* size);
// The stored size of the block table: the distance to the extended block table, or without one to
// the archive's end (the 64-bit archive size). False when that end stands before the table.
bool BlockTableStoredSize(const ArchiveHeader& header, uint64_t* size);

// ---- Reading -------------------------------------------------------------------------------------
// Turns a table as stored into its plain bytes (entries x 16): deciphered with key and, when the
// stored size is not entries x 16, expanded from the compressed buffer the deciphered bytes hold.
// compressed (may be null) tells which form it was.
bool DecodeTableBytes(const uint8_t* stored, size_t storedSize, uint32_t entries, uint32_t key,
                      std::vector<uint8_t>* plain, bool* compressed);
// The hash table as stored (hash-table key); reserved bytes come back 0.
bool DecodeHashTable(const uint8_t* stored, size_t storedSize, uint32_t entries, std::vector<HashEntry>* table,
                     bool* compressed);
// The block table as stored (block-table key); the attribute fields come back 0.
bool DecodeBlockTable(const uint8_t* stored, size_t storedSize, uint32_t entries, std::vector<FileEntry>* table,
                      bool* compressed);
// Adds the extended block table (one u16 per block: bits 32-47 of its position) to the entries;
// false when it holds fewer than 2 bytes per entry.
bool ApplyExtendedBlockTable(const uint8_t* bytes, size_t size, std::vector<FileEntry>* table);
// False when an entry's block index is neither kHashEntryEmpty nor below blockCount.
bool IsHashTableValid(const HashEntry* entries, size_t count, uint32_t blockCount);

// ---- Writing -------------------------------------------------------------------------------------
// The tables as they are stored: entries of 16 bytes, compressed with zlib when asked and when that
// makes them smaller, then enciphered with the table's key.
std::vector<uint8_t> EncodeHashTable(const HashEntry* entries, size_t count, bool compress);
std::vector<uint8_t> EncodeBlockTable(const FileEntry* entries, size_t count, bool compress);
// True when a position needs more than 32 bits.
bool NeedsExtendedBlockTable(const FileEntry* entries, size_t count);
// Bits 32-47 of every position, u16 each (neither compressed nor enciphered).
std::vector<uint8_t> EncodeExtendedBlockTable(const FileEntry* entries, size_t count);

// ---- HET and BET frames --------------------------------------------------------------------------
inline constexpr uint32_t kHetMagic = 0x1A544548;  // H E T 0x1A
inline constexpr uint32_t kBetMagic = 0x1A544542;  // B E T 0x1A
inline constexpr uint32_t kFrameVersion = 1;
inline constexpr size_t kFrameHeaderSize = 12;

// The data of a framed table: the frame's magic must match; the bytes behind the frame are
// deciphered with key and are the data when the frame's data size is the stored size - 12, else a
// compressed buffer expanding to the data size. A data size above maxDataSize is refused.
bool DecodeFramedTable(const uint8_t* stored, size_t storedSize, uint32_t magic, uint32_t key, size_t maxDataSize,
                       std::vector<uint8_t>* data, bool* compressed);
// The frame {magic, 1, size}, then the data (compressed with zlib when asked and smaller),
// enciphered with key from byte 12.
std::vector<uint8_t> EncodeFramedTable(uint32_t magic, const uint8_t* data, size_t size, uint32_t key,
                                       bool compress);

// ---- Lookup --------------------------------------------------------------------------------------
// The slot of name in a hash table of count entries (a power of two), or -1. A slot matches when its
// two name checks are the name's and it is not deleted; a match with the preferred locale and
// platform answers at once; with acceptNeutral, the last match whose locale and platform are each 0
// or the preferred one is kept. The walk ends at an empty slot or back at home.
int32_t FindHashEntry(const HashEntry* entries, uint32_t count, const char* name, uint16_t locale, uint8_t platform,
                      bool acceptNeutral);

// The size of a rewritten hash table for blockCount blocks: 65536 from 32768 to 65535 blocks,
// otherwise 4 doubled while below (4 x blockCount) / 3.
uint32_t RewrittenHashTableSize(uint32_t blockCount);

// ---- "(listfile)" --------------------------------------------------------------------------------
// Calls visit for every name of a listfile text: names end at CR, LF or CR LF; empty names are
// skipped.
template <typename Visit>
void ForEachListfileName(const char* text, size_t size, Visit visit) {
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || text[i] == '\r' || text[i] == '\n') {
            if (i > start) {
                visit(std::string_view(text + start, i - start));
            }
            start = i + 1;
        }
    }
}

}  // namespace Zentrova::Kevra
