/*
 * Exercises the header functions on archives described only by their headers; no file is opened.
 * SmallHeader builds a consistent header, Image encodes it, and Block and FullBlock pad the result
 * to 4096 bytes, the form in which Check passes it to CheckHeaderCandidate. The tests then change
 * one field or byte at a time and look at the result. Most numbers follow from one layout: hash
 * table at 44, block table at 300, block entries ending at 364.
 */
#include "System/Kevra/ArchiveHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "System/Hash/Digest.h"
#include "System/Kevra/ByteOrder.h"

namespace {

using namespace Zentrova::Kevra;

// A version-1 archive of 16 hash and 4 block entries: header, hash table at 44, block table at 300.
ArchiveHeader SmallHeader(uint16_t version = 1) {
    ArchiveHeader h{};
    h.magic = kArchiveMagic;
    h.version = version;
    // Versions other than 0 and 3 get 44, including 2 and 7. Tests that need 68 set it themselves.
    h.headerSize = version == 0 ? 32 : version == 3 ? 208 : 44;
    h.sectorShift = 3;
    h.SetHashTableOffset(version == 3 ? 208 : 44);
    h.hashTableCount = 16;
    // Derived from the hash offset: 44 + 256 = 300, or 208 + 256 = 464 for version 3. Change the
    // hash offset first if both are to move.
    h.SetBlockTableOffset(h.HashTableOffset() + 16 * 16);
    h.blockTableCount = 4;
    h.archiveSize32 = uint32_t(h.BlockTableOffset() + 4 * 16);
    h.archiveSize = h.archiveSize32;
    return h;
}

std::vector<uint8_t> Image(ArchiveHeader header) {
    // The encoder fills 208 bytes, so the vector starts at that length and is then cut to the size
    // returned. The header is taken by value because encoding writes the digest into it.
    std::vector<uint8_t> bytes(kMaxHeaderSize);
    bytes.resize(EncodeArchiveHeader(&header, bytes.data()));
    return bytes;
}

// The header image padded to what a search reads (the rest of a 4096-byte block).
std::vector<uint8_t> Block(ArchiveHeader header, uint8_t filler = 0xCD) {
    std::vector<uint8_t> bytes = Image(header);
    bytes.resize(4096, filler);
    return bytes;
}

// All 208 bytes of the header whatever its version, with a valid digest at 0xC0.
std::vector<uint8_t> FullBlock(ArchiveHeader header) {
    uint16_t version = header.version;
    header.version = 3;
    std::vector<uint8_t> bytes(kMaxHeaderSize);
    EncodeArchiveHeader(&header, bytes.data());
    // The version lies inside the hashed bytes, so changing it makes the encoder's digest stale
    // and the next line must compute it anew. This is how versions such as 0 or 4 get a full image
    // with a matching digest.
    StoreLE16(bytes.data() + 0x0C, version);
    Zentrova::MD5::Hash(bytes.data() + kHeaderHashedBytes, bytes.data(), kHeaderHashedBytes);
    bytes.resize(4096, 0xCD);
    return bytes;
}

CandidateResult Check(const std::vector<uint8_t>& bytes, uint64_t fileSize, HeaderCandidate* out,
                      uint64_t position = 0) {
    return CheckHeaderCandidate(bytes.data(), bytes.size(), position, fileSize, out);
}

TEST(ArchiveHeader, WriterSizesPerVersion) {
    EXPECT_EQ(Image(SmallHeader(0)).size(), 32u);
    EXPECT_EQ(Image(SmallHeader(1)).size(), 44u);
    EXPECT_EQ(Image(SmallHeader(2)).size(), 68u);
    EXPECT_EQ(Image(SmallHeader(3)).size(), 208u);
    // A version the encoder has no case for is written with 68 bytes, like version 2.
    EXPECT_EQ(Image(SmallHeader(7)).size(), 68u);
    // The little-endian bytes of the first fields.
    std::vector<uint8_t> v1 = Image(SmallHeader(1));
    const uint8_t start[] = {'K', 'V', 'R', 0x1A, 44, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(v1.data(), start, sizeof start));
    EXPECT_EQ(LoadLE16(v1.data() + 0x0C), 1);
    EXPECT_EQ(LoadLE16(v1.data() + 0x0E), 3);
}

TEST(ArchiveHeader, Version3CarriesItsOwnDigestAndRoundTrips) {
    ArchiveHeader h = SmallHeader(3);
    h.md5ChunkSize = 4096;
    // Needs more than 32 bits, so a load or store that dropped the upper half would show.
    h.betTableOffset = 0x1234567890ull;
    h.hetTableSize = 77;
    h.hashTableMd5[3] = 9;
    std::vector<uint8_t> image = Image(h);
    ASSERT_EQ(image.size(), 208u);
    EXPECT_TRUE(ArchiveHeaderHashMatches(image.data()));
    ArchiveHeader read{};
    DecodeArchiveHeader(image.data(), image.size(), &read);
    EXPECT_EQ(read.md5ChunkSize, 4096u);
    EXPECT_EQ(read.betTableOffset, 0x1234567890ull);
    EXPECT_EQ(read.hetTableSize, 77u);
    EXPECT_EQ(read.hashTableMd5[3], 9);
    // 0x50 lies in the block table size, inside the hashed range, so the stored digest no longer
    // fits.
    image[0x50] ^= 1;
    EXPECT_FALSE(ArchiveHeaderHashMatches(image.data()));
}

TEST(ArchiveHeader, FieldsBehindTheHeaderSizeReadAsZero) {
    // The filler is not zero, so a field decoded from behind the 44 bytes would show up as 0xABAB
    // and so on.
    std::vector<uint8_t> bytes = Block(SmallHeader(1), 0xAB);
    ArchiveHeader read{};
    DecodeArchiveHeader(bytes.data(), bytes.size(), &read);
    EXPECT_EQ(read.archiveSize, 0u);
    EXPECT_EQ(read.betTableOffset, 0u);
    EXPECT_EQ(read.md5ChunkSize, 0u);
    EXPECT_EQ(read.headerMd5[0], 0);
    EXPECT_EQ(read.hashTableOffsetHigh, 0);  // inside the 44 bytes, written as 0
    // A version-0 header ends at 32: its high offset parts come from the data behind it.
    bytes = Block(SmallHeader(0), 0xAB);
    // The extended table offset starts at byte 32, the first byte behind a version-0 header, so it
    // meets the filler first. read still holds the values of the last decode, and decoding has to
    // replace them.
    DecodeArchiveHeader(bytes.data(), bytes.size(), &read);
    EXPECT_EQ(read.extBlockTableOffset, 0u);
    EXPECT_EQ(read.hashTableOffsetHigh, 0);
}

TEST(ArchiveHeader, OldVersionsGetDerivedSizes) {
    ArchiveHeader h = SmallHeader(1);
    h.archiveSize32 = 1000;  // beyond the block table's end: the table end wins
    h.md5ChunkSize = 99;
    CompleteArchiveHeader(&h);
    EXPECT_EQ(h.hashTableSize, 256u);
    EXPECT_EQ(h.blockTableSize, 64u);
    EXPECT_EQ(h.archiveSize, 364u);
    EXPECT_EQ(h.md5ChunkSize, 0u);

    h = SmallHeader(1);
    h.archiveSize32 = 320;  // a compressed block table ends before entries x 16
    CompleteArchiveHeader(&h);
    EXPECT_EQ(h.archiveSize, 320u);

    h = SmallHeader(1);
    // 340 lies 40 bytes behind the block table at 300. The 4 entries take 2 bytes each in the
    // extended table, so it ends at 348.
    h.extBlockTableOffset = 340;
    CompleteArchiveHeader(&h);
    EXPECT_EQ(h.blockTableSize, 40u);
    EXPECT_EQ(h.extBlockTableSize, 8u);
    EXPECT_EQ(h.archiveSize, 348u);

    h = SmallHeader(2);
    // A stored 64-bit size does not survive for version 2: it is derived again as 300 + 64 = 364.
    h.archiveSize = 5;
    CompleteArchiveHeader(&h);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.archiveSize, 364u);

    h = SmallHeader(3);
    h.hashTableSize = 11;
    CompleteArchiveHeader(&h);
    EXPECT_EQ(h.hashTableSize, 11u);  // version 3 keeps its own sizes
}

TEST(HeaderCandidate, AcceptsEachVersionAndReadsVersion2AsVersion1) {
    HeaderCandidate c{};
    for (uint16_t version : {0, 1, 3}) {
        ASSERT_EQ(Check(Block(SmallHeader(version)), 4096, &c), CandidateResult::kAccepted) << version;
        EXPECT_EQ(c.header.version, version);
    }
    ArchiveHeader v2 = SmallHeader(2);
    v2.headerSize = 68;
    ASSERT_EQ(Check(Block(v2), 4096, &c), CandidateResult::kAccepted);
    EXPECT_EQ(c.header.version, 1);
    EXPECT_EQ(c.header.hashTableSize, 256u);
    // Version 2 is accepted with the version-1 size too; its fields behind byte 44 then read as
    // zero before the sizes are derived.
    v2.headerSize = 44;
    EXPECT_EQ(Check(Block(v2), 4096, &c), CandidateResult::kAccepted);
}

TEST(HeaderCandidate, HeaderSizeMustFitTheVersion) {
    struct Case {
        uint16_t version;
        uint32_t headerSize;
        bool accepted;
    } cases[] = {{0, 32, true},  {0, 44, false}, {1, 44, true},   {1, 32, false}, {1, 68, false},
                 {2, 44, true},  {2, 68, true},  {2, 50, false},  {3, 208, true}, {3, 207, false},
                 {3, 300, true}, {4, 208, true}, {4, 44, false}};
    for (const Case& k : cases) {
        // Start from a layout that passes for the version group, then set version and size alone,
        // so that the pair under test decides the outcome.
        ArchiveHeader h = SmallHeader(k.version >= 3 ? 3 : 1);
        h.version = k.version;
        h.headerSize = k.headerSize;
        HeaderCandidate c{};
        // FullBlock supplies a matching digest, so versions 3 and 4 with 208 or more bytes get
        // past the digest test. With 207 the digest is not looked at and the size test rejects.
        EXPECT_EQ(Check(FullBlock(h), 4096, &c) == CandidateResult::kAccepted, k.accepted)
            << k.version << " " << k.headerSize;
    }
}

TEST(HeaderCandidate, Version3WithAWrongDigestNeedsARepair) {
    std::vector<uint8_t> block = Block(SmallHeader(3));
    // 0xC5 is inside the stored digest, so the hashed bytes are intact and only the comparison
    // fails.
    block[0xC5] ^= 0x40;
    HeaderCandidate c{};
    EXPECT_EQ(Check(block, 4096, &c), CandidateResult::kHeaderHashMismatch);
    // The repaired bytes pass.
    block[0xC5] ^= 0x40;
    EXPECT_EQ(Check(block, 4096, &c), CandidateResult::kAccepted);
    // A header that claims version 3 with a short header size is judged by its size, not its digest.
    ArchiveHeader shortV3 = SmallHeader(3);
    shortV3.headerSize = 44;
    block = Block(shortV3);
    block[0xC5] ^= 0x40;
    // The digest is damaged here as well, but with a header size of 44 it is not compared, so the
    // answer is kRejected and not kHeaderHashMismatch.
    EXPECT_EQ(Check(block, 4096, &c), CandidateResult::kRejected);
}

TEST(HeaderCandidate, TablePlacementChecks) {
    struct Case {
        const char* what;
        std::function<void(ArchiveHeader&)> change;
        uint64_t fileSize;
        bool accepted;
    } cases[] = {
        {"as built", [](ArchiveHeader&) {}, 364, true},
        {"hash offset 0", [](ArchiveHeader& h) { h.SetHashTableOffset(0); }, 4096, false},
        {"hash offset beyond the file", [](ArchiveHeader& h) { h.SetHashTableOffset(5000); }, 4096, false},
        {"block table before the hash table", [](ArchiveHeader& h) { h.SetBlockTableOffset(40); }, 4096, false},
        {"block table beyond the hash table's entries", [](ArchiveHeader& h) { h.SetBlockTableOffset(301); }, 4096, false},
        {"block table at the hash table's end", [](ArchiveHeader& h) { h.SetBlockTableOffset(300); }, 4096, true},
        {"block table beyond the file", [](ArchiveHeader&) {}, 299, false},
        {"ext table before the block table", [](ArchiveHeader& h) { h.extBlockTableOffset = 299; }, 4096, false},
        {"ext table beyond the block entries", [](ArchiveHeader& h) { h.extBlockTableOffset = 365; }, 4096, false},
        {"ext table at the block entries' end", [](ArchiveHeader& h) { h.extBlockTableOffset = 364; }, 4096, true},
        {"ext table's end beyond the file", [](ArchiveHeader& h) { h.extBlockTableOffset = 364; }, 371, false},
        {"ext table's end at the file's end", [](ArchiveHeader& h) { h.extBlockTableOffset = 364; }, 372, true},
        {"no ext table: 2 bytes a block must fit", [](ArchiveHeader& h) { h.blockTableCount = 1; h.SetHashTableOffset(1); h.SetBlockTableOffset(1); }, 1, false},
        {"high offset parts count", [](ArchiveHeader& h) { h.hashTableOffsetHigh = 1; }, 4096, false},
    };
    for (const Case& k : cases) {
        // A fresh header for each case, so changes do not add up. The sizes are not derived first;
        // the check works from offsets and counts for version 1. At the edge, an extended table at
        // 364 takes 8 bytes: a file of 372 bytes holds it, one of 371 does not.
        ArchiveHeader h = SmallHeader(1);
        k.change(h);
        EXPECT_EQ(CheckTablePlacement(h, k.fileSize), k.accepted) << k.what;
    }
    // Version 3: its 64-bit archive size must lie inside the file.
    ArchiveHeader v3 = SmallHeader(3);
    v3.archiveSize = 4097;
    EXPECT_FALSE(CheckTablePlacement(v3, 4096));
    v3.archiveSize = 4096;
    EXPECT_TRUE(CheckTablePlacement(v3, 4096));
}

TEST(HeaderCandidate, UserDataHeaderPointsAtTheArchive) {
    std::vector<uint8_t> block(4096, 0);
    UserDataHeader user{kUserDataMagic, 100, 512};
    EncodeUserDataHeader(user, block.data());
    // Little-endian: 100 is 0x64, and 512 is 0x200, stored as 0, 2, 0, 0.
    const uint8_t expected[] = {0x4B, 0x56, 0x52, 0x1B, 0x64, 0, 0, 0, 0, 2, 0, 0};
    EXPECT_EQ(0, std::memcmp(block.data(), expected, sizeof expected));
    HeaderCandidate c{};
    // A position other than 0 shows that both results are host positions: 1024 + 12 = 1036 and
    // 1024 + 512 = 1536.
    ASSERT_EQ(Check(block, 8192, &c, 1024), CandidateResult::kUserData);
    EXPECT_EQ(c.userDataStart, 1036u);
    EXPECT_EQ(c.userDataSize, 100u);
    EXPECT_EQ(c.nextPosition, 1536u);
    // A distance that would not move the search on is no user-data header.
    user.headerOffset = 11;
    EncodeUserDataHeader(user, block.data());
    EXPECT_EQ(Check(block, 8192, &c), CandidateResult::kRejected);
    user.headerOffset = 0;
    EncodeUserDataHeader(user, block.data());
    EXPECT_EQ(Check(block, 8192, &c), CandidateResult::kRejected);
}

TEST(HeaderCandidate, EndOfSearchAndOtherBytes) {
    HeaderCandidate c{};
    std::vector<uint8_t> block = Block(SmallHeader(1));
    EXPECT_EQ(CheckHeaderCandidate(block.data(), 43, 0, 4096, &c), CandidateResult::kEndOfSearch);
    // 44 bytes are the minimum and also a whole version-1 header, so nothing more is needed to
    // accept it.
    EXPECT_EQ(CheckHeaderCandidate(block.data(), 44, 0, 4096, &c), CandidateResult::kAccepted);
    // 4096 bytes are at hand, but the file has only 43 left behind this position: the file's end
    // counts as well as the block's.
    EXPECT_EQ(Check(block, 4096 + 43, &c, 4096), CandidateResult::kEndOfSearch);
    // The position is behind the file's end, where the unsigned remainder would wrap if it were
    // taken first.
    EXPECT_EQ(Check(block, 100, &c, 4096), CandidateResult::kEndOfSearch);
    // The bytes read as 0x4B4B4B4B, which is neither magic.
    std::vector<uint8_t> other(4096, 0x4B);
    EXPECT_EQ(Check(other, 8192, &c), CandidateResult::kRejected);
}

TEST(SectorSize, ShiftBothWays) {
    EXPECT_EQ(SectorSizeFromShift(0), 512u);
    EXPECT_EQ(SectorSizeFromShift(3), 4096u);
    EXPECT_EQ(SectorSizeFromShift(0x0103), 4096u);  // only the low byte's five bits count
    EXPECT_EQ(SectorSizeFromShift(22), 512u << 22);
    EXPECT_EQ(SectorSizeFromShift(23), 0u);
    EXPECT_EQ(SectorShiftForSize(512), 0);
    EXPECT_EQ(SectorShiftForSize(4096), 3);
    EXPECT_EQ(SectorShiftForSize(16384), 5);
    // Over the 23 shifts that give a size the two functions undo each other; at 22, 2^31 / 1024 is
    // 2^21, which takes 22 halvings.
    for (uint16_t shift = 0; shift <= 22; ++shift) {
        EXPECT_EQ(SectorShiftForSize(SectorSizeFromShift(shift)), shift);
    }
    // A shift whose sector size does not fit 32 bits makes no archive.
    ArchiveHeader h = SmallHeader(1);
    h.sectorShift = 23;
    HeaderCandidate c{};
    EXPECT_EQ(Check(Block(h), 4096, &c), CandidateResult::kRejected);
}

}  // namespace
