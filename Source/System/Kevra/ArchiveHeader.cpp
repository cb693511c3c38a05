/*
 * Converts archive headers between their little-endian byte image and the ArchiveHeader struct,
 * and judges whether the bytes at a host file position make a usable header. CheckHeaderCandidate
 * ties the parts together: it tells the two magics apart, decodes, compares the digest of long
 * headers, tests header size and sector shift, derives the sizes of old versions and then tests
 * where the tables lie. Encoding runs the other way and computes the digest for versions above 1
 * once the bytes it covers are stored. No state is kept between calls; results go into structs and
 * buffers the caller owns.
 */
#include "System/Kevra/ArchiveHeader.h"

#include <algorithm>
#include <cstring>

#include "System/Hash/Digest.h"
#include "System/Kevra/ByteOrder.h"

namespace Zentrova::Kevra {

namespace {

// Field offsets of the header image.
enum : size_t {
    kMagicAt = 0x00,
    kHeaderSizeAt = 0x04,
    kArchiveSize32At = 0x08,
    kVersionAt = 0x0C,
    kSectorShiftAt = 0x0E,
    kHashOffsetAt = 0x10,
    kBlockOffsetAt = 0x14,
    kHashCountAt = 0x18,
    kBlockCountAt = 0x1C,
    // 0x20 is 32, the size of a version-0 header: fields from here on are missing there.
    kExtOffsetAt = 0x20,
    kHashOffsetHighAt = 0x28,
    kBlockOffsetHighAt = 0x2A,
    // 0x2C is 44, the end of a version-1 header. It is no multiple of 8, so a struct with a plain
    // 64-bit member here would usually be padded; the image is therefore read and written field by
    // field.
    kArchiveSizeAt = 0x2C,
    kBetOffsetAt = 0x34,
    kHetOffsetAt = 0x3C,
    // 0x44 is 68, the end of a version-2 header.
    kHashSizeAt = 0x44,
    kBlockSizeAt = 0x4C,
    kExtSizeAt = 0x54,
    kHetSizeAt = 0x5C,
    kBetSizeAt = 0x64,
    kChunkSizeAt = 0x6C,
    kBlockMd5At = 0x70,
    kHashMd5At = 0x80,
    kExtMd5At = 0x90,
    kBetMd5At = 0xA0,
    kHetMd5At = 0xB0,
    kHeaderMd5At = 0xC0
};

constexpr uint64_t kEntryBytes = 16;  // a hash or block entry
constexpr uint64_t kExtEntryBytes = 2;

}  // namespace

void DecodeUserDataHeader(const uint8_t bytes[kUserDataHeaderSize], UserDataHeader* header) {
    header->magic = LoadLE32(bytes);
    header->userDataSize = LoadLE32(bytes + 4);
    header->headerOffset = LoadLE32(bytes + 8);
}

void EncodeUserDataHeader(const UserDataHeader& header, uint8_t bytes[kUserDataHeaderSize]) {
    StoreLE32(bytes, header.magic);
    StoreLE32(bytes + 4, header.userDataSize);
    StoreLE32(bytes + 8, header.headerOffset);
}

// The casts split the offset: 0x123456789A gives low 0x3456789A and high 0x12. Bits from 48 up are
// lost, so 2^48 reads back as 0.
void ArchiveHeader::SetHashTableOffset(uint64_t offset) {
    hashTableOffsetLow = static_cast<uint32_t>(offset);
    hashTableOffsetHigh = static_cast<uint16_t>(offset >> 32);
}

void ArchiveHeader::SetBlockTableOffset(uint64_t offset) {
    blockTableOffsetLow = static_cast<uint32_t>(offset);
    blockTableOffsetHigh = static_cast<uint16_t>(offset >> 32);
}

void DecodeArchiveHeader(const uint8_t* bytes, size_t count, ArchiveHeader* header) {
    // The image starts as zeros, so with a count of 44 the fields from byte 44 on read as zero and
    // no load runs past the caller's bytes.
    uint8_t image[kMaxHeaderSize] = {};
    std::memcpy(image, bytes, std::min(count, kMaxHeaderSize));
    // Fields behind the stored header size belong to whatever follows the header.
    uint32_t stored = LoadLE32(image + kHeaderSizeAt);
    if (stored < kMaxHeaderSize) {
        // The lower bound of 8 keeps the magic and the size field even when the stored size is
        // smaller. A stored size of 44 clears bytes 44 to 207; a stored size of 0 clears bytes 8
        // to 207.
        std::memset(image + std::max<size_t>(stored, kHeaderSizeAt + 4), 0,
                    kMaxHeaderSize - std::max<size_t>(stored, kHeaderSizeAt + 4));
    }
    ArchiveHeader& h = *header;
    h.magic = LoadLE32(image + kMagicAt);
    h.headerSize = LoadLE32(image + kHeaderSizeAt);
    h.archiveSize32 = LoadLE32(image + kArchiveSize32At);
    h.version = LoadLE16(image + kVersionAt);
    h.sectorShift = LoadLE16(image + kSectorShiftAt);
    h.hashTableOffsetLow = LoadLE32(image + kHashOffsetAt);
    h.blockTableOffsetLow = LoadLE32(image + kBlockOffsetAt);
    h.hashTableCount = LoadLE32(image + kHashCountAt);
    h.blockTableCount = LoadLE32(image + kBlockCountAt);
    h.extBlockTableOffset = LoadLE64(image + kExtOffsetAt);
    h.hashTableOffsetHigh = LoadLE16(image + kHashOffsetHighAt);
    h.blockTableOffsetHigh = LoadLE16(image + kBlockOffsetHighAt);
    h.archiveSize = LoadLE64(image + kArchiveSizeAt);
    h.betTableOffset = LoadLE64(image + kBetOffsetAt);
    h.hetTableOffset = LoadLE64(image + kHetOffsetAt);
    h.hashTableSize = LoadLE64(image + kHashSizeAt);
    h.blockTableSize = LoadLE64(image + kBlockSizeAt);
    h.extBlockTableSize = LoadLE64(image + kExtSizeAt);
    h.hetTableSize = LoadLE64(image + kHetSizeAt);
    h.betTableSize = LoadLE64(image + kBetSizeAt);
    h.md5ChunkSize = LoadLE32(image + kChunkSizeAt);
    std::memcpy(h.blockTableMd5, image + kBlockMd5At, 16);
    std::memcpy(h.hashTableMd5, image + kHashMd5At, 16);
    std::memcpy(h.extBlockTableMd5, image + kExtMd5At, 16);
    std::memcpy(h.betTableMd5, image + kBetMd5At, 16);
    std::memcpy(h.hetTableMd5, image + kHetMd5At, 16);
    std::memcpy(h.headerMd5, image + kHeaderMd5At, 16);
}

void CompleteArchiveHeader(ArchiveHeader* header) {
    ArchiveHeader& h = *header;
    // Only the version changes: headerSize can stay 68, which HeaderSizeFitsVersion refuses for
    // version 1. The size must therefore be tested before this call.
    if (h.version == 2) {
        h.version = 1;
    }
    if (h.version > 1) {
        return;
    }
    uint64_t hashOffset = h.HashTableOffset();
    uint64_t blockOffset = h.BlockTableOffset();
    uint64_t blockBytes = uint64_t(h.blockTableCount) * kEntryBytes;
    // Unsigned subtraction: a block table in front of the hash table wraps to a huge size.
    // CheckTablePlacement refuses such a header, so use the derived sizes only after it has
    // passed.
    h.hashTableSize = blockOffset - hashOffset;
    if (h.extBlockTableOffset == 0) {
        h.blockTableSize = blockBytes;
        h.extBlockTableSize = 0;
        // The smaller end wins. With the block table at 300 and 4 entries the full end is 364; a
        // stored 32-bit size of 320 gives 320, and 1000 gives 364.
        h.archiveSize = std::min<uint64_t>(blockOffset + blockBytes, h.archiveSize32);
    } else {
        // Here the 32-bit size plays no part. A block table at 300 with 4 entries and an extended
        // table at 340 gives 40 bytes of block table, 8 bytes of extended table and an archive
        // size of 348.
        h.blockTableSize = h.extBlockTableOffset - blockOffset;
        h.extBlockTableSize = uint64_t(h.blockTableCount) * kExtEntryBytes;
        h.archiveSize = h.extBlockTableOffset + h.extBlockTableSize;
    }
    h.md5ChunkSize = 0;
}

size_t EncodeArchiveHeader(ArchiveHeader* header, uint8_t out[kMaxHeaderSize]) {
    const ArchiveHeader& h = *header;
    // All 208 bytes of out are written whatever the version, so the buffer must have full length
    // even when only 32 bytes are to be stored.
    std::memset(out, 0, kMaxHeaderSize);
    StoreLE32(out + kMagicAt, h.magic);
    StoreLE32(out + kHeaderSizeAt, h.headerSize);
    StoreLE32(out + kArchiveSize32At, h.archiveSize32);
    StoreLE16(out + kVersionAt, h.version);
    StoreLE16(out + kSectorShiftAt, h.sectorShift);
    StoreLE32(out + kHashOffsetAt, h.hashTableOffsetLow);
    StoreLE32(out + kBlockOffsetAt, h.blockTableOffsetLow);
    StoreLE32(out + kHashCountAt, h.hashTableCount);
    StoreLE32(out + kBlockCountAt, h.blockTableCount);
    StoreLE64(out + kExtOffsetAt, h.extBlockTableOffset);
    StoreLE16(out + kHashOffsetHighAt, h.hashTableOffsetHigh);
    StoreLE16(out + kBlockOffsetHighAt, h.blockTableOffsetHigh);
    StoreLE64(out + kArchiveSizeAt, h.archiveSize);
    StoreLE64(out + kBetOffsetAt, h.betTableOffset);
    StoreLE64(out + kHetOffsetAt, h.hetTableOffset);
    StoreLE64(out + kHashSizeAt, h.hashTableSize);
    StoreLE64(out + kBlockSizeAt, h.blockTableSize);
    StoreLE64(out + kExtSizeAt, h.extBlockTableSize);
    StoreLE64(out + kHetSizeAt, h.hetTableSize);
    StoreLE64(out + kBetSizeAt, h.betTableSize);
    StoreLE32(out + kChunkSizeAt, h.md5ChunkSize);
    std::memcpy(out + kBlockMd5At, h.blockTableMd5, 16);
    std::memcpy(out + kHashMd5At, h.hashTableMd5, 16);
    std::memcpy(out + kExtMd5At, h.extBlockTableMd5, 16);
    std::memcpy(out + kBetMd5At, h.betTableMd5, 16);
    std::memcpy(out + kHetMd5At, h.hetTableMd5, 16);
    // This must follow the stores above, since the digest covers them. Versions 0 and 1 copy
    // headerMd5 out unchanged, but it lies behind the size returned for them.
    if (h.version > 1) {
        Zentrova::MD5::Hash(header->headerMd5, out, kHeaderHashedBytes);
    }
    std::memcpy(out + kHeaderMd5At, header->headerMd5, 16);
    switch (h.version) {
        case 0:
            return kHeaderSizeV0;
        case 1:
            return kHeaderSizeV1;
        case 3:
            return kHeaderSizeV3;
        default:
            return kHeaderSizeV2;
    }
}

bool ArchiveHeaderHashMatches(const uint8_t image[kMaxHeaderSize]) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, image, kHeaderHashedBytes);
    return std::memcmp(digest, image + kHeaderMd5At, 16) == 0;
}

bool HeaderSizeFitsVersion(uint16_t version, uint32_t headerSize) {
    switch (version) {
        case 0:
            return headerSize == kHeaderSizeV0;
        case 1:
            return headerSize == kHeaderSizeV1;
        case 2:
            return headerSize == kHeaderSizeV1 || headerSize == kHeaderSizeV2;
        // A longer header is allowed, though only its first 208 bytes are ever decoded.
        default:
            return headerSize >= kHeaderSizeV3;
    }
}

bool CheckTablePlacement(const ArchiveHeader& header, uint64_t hostFileSize) {
    uint64_t hashOffset = header.HashTableOffset();
    uint64_t blockOffset = header.BlockTableOffset();
    uint64_t extOffset = header.extBlockTableOffset;
    // The sums below cannot wrap: offsets have at most 48 bits, and a 32-bit count times 16 stays
    // below 2^36.
    uint64_t blockBytes = uint64_t(header.blockTableCount) * kEntryBytes;
    if (hashOffset == 0 || hashOffset > hostFileSize) {
        return false;
    }
    // The block table may begin before the hash entries would end at 16 bytes each, so a shorter
    // stored hash table passes; a gap between the two does not. With the hash table at 44 and 16
    // entries, 300 is the last offset allowed.
    if (blockOffset < hashOffset || blockOffset > hashOffset + uint64_t(header.hashTableCount) * kEntryBytes) {
        return false;
    }
    if (blockOffset > hostFileSize) {
        return false;
    }
    if (extOffset != 0 && (extOffset < blockOffset || extOffset > blockOffset + blockBytes || extOffset > hostFileSize)) {
        return false;
    }
    // extOffset is at most the file size here, so the sum cannot wrap.
    if (extOffset + uint64_t(header.blockTableCount) * kExtEntryBytes > hostFileSize) {
        // Without an extended table extOffset is 0 and the test still asks for 2 bytes per block:
        // one block in a file of 1 byte fails.
        return false;
    }
    return header.version < 3 || header.archiveSize <= hostFileSize;
}

uint32_t SectorSizeFromShift(uint16_t shift) {
    uint32_t bits = shift & 31;
    // 512 is 2^9, so 22 gives 2^31, the largest power of two in 32 bits, while 23 would need 2^32.
    return bits > 22 ? 0 : 512u << bits;
}

uint16_t SectorShiftForSize(uint32_t sectorSize) {
    uint16_t shift = 0;
    // 4096 / 1024 is 4, and 4, 2, 1 make three halvings: shift 3. 512 gives 0 at once. A size
    // between two powers of two takes the shift of the lower one.
    for (uint32_t rest = sectorSize / 1024; rest != 0; rest >>= 1) {
        ++shift;
    }
    return shift;
}

CandidateResult CheckHeaderCandidate(const uint8_t* bytes, size_t count, uint64_t position, uint64_t hostFileSize,
                                     HeaderCandidate* candidate) {
    *candidate = HeaderCandidate{};
    // The position is compared before the subtraction, which would otherwise wrap to a large
    // remainder for a position behind the file's end.
    if (count < kMinCandidateBytes || position > hostFileSize || hostFileSize - position < kMinCandidateBytes) {
        return candidate->result = CandidateResult::kEndOfSearch;
    }
    uint32_t magic = LoadLE32(bytes);
    if (magic == kUserDataMagic) {
        UserDataHeader user{};
        DecodeUserDataHeader(bytes, &user);
        if (user.headerOffset < kUserDataHeaderSize) {
            return candidate->result = CandidateResult::kRejected;
        }
        candidate->userDataStart = position + kUserDataHeaderSize;
        candidate->userDataSize = user.userDataSize;
        // At least 12 bytes ahead of position. It is not compared with the file size here; a call
        // at a position too near the end answers kEndOfSearch.
        candidate->nextPosition = position + user.headerOffset;
        return candidate->result = CandidateResult::kUserData;
    }
    if (magic != kArchiveMagic) {
        return candidate->result = CandidateResult::kRejected;
    }
    uint8_t image[kMaxHeaderSize] = {};
    std::memcpy(image, bytes, std::min(count, kMaxHeaderSize));
    ArchiveHeader& header = candidate->header;
    DecodeArchiveHeader(image, kMaxHeaderSize, &header);
    // The digest is compared on the undecoded image and before anything is derived, so a mismatch
    // hands back the header as stored. A header size below 208 skips this and fails the size test
    // next.
    if (header.version >= 3 && header.headerSize >= kHeaderSizeV3 && !ArchiveHeaderHashMatches(image)) {
        return candidate->result = CandidateResult::kHeaderHashMismatch;
    }
    if (!HeaderSizeFitsVersion(header.version, header.headerSize) || SectorSizeFromShift(header.sectorShift) == 0) {
        return candidate->result = CandidateResult::kRejected;
    }
    // Placement comes after completion because version 2 has become version 1 by then, and the
    // archive size test applies only from version 3 on.
    CompleteArchiveHeader(&header);
    if (!CheckTablePlacement(header, hostFileSize)) {
        return candidate->result = CandidateResult::kRejected;
    }
    return candidate->result = CandidateResult::kAccepted;
}

}  // namespace Zentrova::Kevra
