// Where a KVR archive lies in its host file and its header: the user-data header that may stand in
// front of it, the archive header in its versions 0 to 3, and the checks a reader makes on a
// candidate position before it trusts a header. All integers on disk are little-endian; all table
// offsets count from the archive start (the position of the archive header in the host file).
//
// These are pure functions over byte buffers: the search over a host file (reads, locality, repair)
// calls CheckHeaderCandidate once per candidate position.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Kevra {

inline constexpr uint32_t kArchiveMagic = 0x1A52564B;   // K V R 0x1A
inline constexpr uint32_t kUserDataMagic = 0x1B52564B;  // K V R 0x1B

// An archive starts at a multiple of this inside its host file.
inline constexpr uint32_t kArchiveAlignment = 512;

inline constexpr size_t kUserDataHeaderSize = 12;
inline constexpr size_t kHeaderSizeV0 = 32;
inline constexpr size_t kHeaderSizeV1 = 44;
inline constexpr size_t kHeaderSizeV2 = 68;
inline constexpr size_t kHeaderSizeV3 = 208;
inline constexpr size_t kMaxHeaderSize = kHeaderSizeV3;
// The header's own MD5 covers bytes 0 to kHeaderHashedBytes - 1 and is stored right behind them.
inline constexpr size_t kHeaderHashedBytes = 0xC0;
// A candidate needs at least this many bytes, in the read block and in the host file.
inline constexpr size_t kMinCandidateBytes = 44;

struct UserDataHeader {
    uint32_t magic;
    uint32_t userDataSize;
    uint32_t headerOffset;  // from this header to the archive header
};

void DecodeUserDataHeader(const uint8_t bytes[kUserDataHeaderSize], UserDataHeader* header);
void EncodeUserDataHeader(const UserDataHeader& header, uint8_t bytes[kUserDataHeaderSize]);

// The archive header in memory: every field of the longest version (fields that the version's
// header size leaves out read as zero).
struct ArchiveHeader {
    uint32_t magic;
    uint32_t headerSize;
    uint32_t archiveSize32;
    uint16_t version;
    uint16_t sectorShift;  // sector size = 512 << (low byte & 31)
    uint32_t hashTableOffsetLow;
    uint32_t blockTableOffsetLow;
    uint32_t hashTableCount;   // a power of two
    uint32_t blockTableCount;
    // Version 1 and later:
    uint64_t extBlockTableOffset;  // 0: none
    uint16_t hashTableOffsetHigh;  // bits 32-47
    uint16_t blockTableOffsetHigh;
    // Version 3 and later (derived for versions 0 and 1, see CompleteArchiveHeader):
    uint64_t archiveSize;
    uint64_t betTableOffset;
    uint64_t hetTableOffset;
    uint64_t hashTableSize;
    uint64_t blockTableSize;
    uint64_t extBlockTableSize;
    uint64_t hetTableSize;
    uint64_t betTableSize;
    uint32_t md5ChunkSize;  // 0: no MD5 blocks and no MD5 checks of the tables
    uint8_t blockTableMd5[16];
    uint8_t hashTableMd5[16];
    uint8_t extBlockTableMd5[16];
    uint8_t betTableMd5[16];
    uint8_t hetTableMd5[16];
    uint8_t headerMd5[16];

    uint64_t HashTableOffset() const { return uint64_t(hashTableOffsetHigh) << 32 | hashTableOffsetLow; }
    uint64_t BlockTableOffset() const { return uint64_t(blockTableOffsetHigh) << 32 | blockTableOffsetLow; }
    // Keep bits 0-47 of the offset.
    void SetHashTableOffset(uint64_t offset);
    void SetBlockTableOffset(uint64_t offset);
};

// Decodes a header image as stored: at most count bytes (up to kMaxHeaderSize) are read, and the
// fields behind the header size of the image are zero. Nothing is converted or derived.
void DecodeArchiveHeader(const uint8_t* bytes, size_t count, ArchiveHeader* header);

// Makes a decoded header the reader's copy: a version-2 header becomes version 1, and versions 0
// and 1 get the version-3 size fields derived from their tables (hash table size = block table
// offset - hash table offset; block table size = entries x 16, or the distance to the extended
// block table when there is one; the 64-bit archive size; MD5 chunk size 0).
void CompleteArchiveHeader(ArchiveHeader* header);

// Writes the header as the writer stores it: 32 bytes for version 0, 44 for version 1, 208 for
// version 3 and 68 for any other version. For versions above 1 the MD5 of bytes 0x00 to 0xBF is
// first computed into header->headerMd5. Answers the count of bytes to write from out.
size_t EncodeArchiveHeader(ArchiveHeader* header, uint8_t out[kMaxHeaderSize]);

// True when the 16 bytes at 0xC0 are the MD5 of bytes 0x00 to 0xBF of the image (208 bytes).
bool ArchiveHeaderHashMatches(const uint8_t image[kMaxHeaderSize]);

// The header sizes a version allows: 32 for 0, 44 for 1, 44 or 68 for 2, at least 208 for 3 and
// later.
bool HeaderSizeFitsVersion(uint16_t version, uint32_t headerSize);

// The table checks of a candidate header against the host file's size (64-bit comparisons; the
// offsets are the header's own, relative to the archive start).
bool CheckTablePlacement(const ArchiveHeader& header, uint64_t hostFileSize);

// 512 << (low byte & 31), or 0 when that does not fit 32 bits.
uint32_t SectorSizeFromShift(uint16_t shift);
// The shift the writer stores: the number of halvings that bring (sector size / 1024) to 0.
uint16_t SectorShiftForSize(uint32_t sectorSize);

enum class CandidateResult {
    kEndOfSearch,         // fewer than 44 bytes, or the candidate's 44 bytes pass the host file's end
    kUserData,            // a user-data header: user data recorded, nextPosition is the archive header
    kAccepted,            // a header that passed every check; header is the reader's copy
    kHeaderHashMismatch,  // a version-3 header whose own MD5 fails: accepted only after a repair
    kRejected             // not an archive header here: the search moves on
};

struct HeaderCandidate {
    CandidateResult result;
    uint64_t nextPosition;    // kUserData: where the archive header stands
    uint64_t userDataStart;   // kUserData: 12 bytes behind the user-data header
    uint32_t userDataSize;    // kUserData
    ArchiveHeader header;     // kAccepted: completed; kHeaderHashMismatch: as decoded
};

// Looks at the count bytes found at host position `position` (the bytes the search read there).
// A user-data header whose distance to the archive header is shorter than the user-data header
// itself is rejected, so the search always moves forward.
CandidateResult CheckHeaderCandidate(const uint8_t* bytes, size_t count, uint64_t position,
                                     uint64_t hostFileSize, HeaderCandidate* candidate);

}  // namespace Zentrova::Kevra
