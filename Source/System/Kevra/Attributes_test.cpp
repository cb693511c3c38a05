/*
 * Checks the attributes file from both sides: the size formula, what BuildAttributes stores, and
 * what ParseAttributes takes or refuses. Entries() makes block entries that carry nothing but a
 * data offset, and File() makes zero-filled files behind a valid header, so that the reader cases
 * vary mainly in flags and size. The round trip joins the two sides: entries are built into a
 * file, parsed, and applied to fresh entries.
 */
#include "System/Kevra/Attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "System/Kevra/ByteOrder.h"

namespace {

using namespace Zentrova::Kevra;

TEST(AttributesFile, SizeOfTheFlaggedArrays) {
    // Nine entries take 36 bytes of CRC32 but have only eight delta bits, (9 + 6) / 8 = 1 byte.
    EXPECT_EQ(AttributesFileSize(9, kAttributeCrc32 | kAttributeDeltaFlag), 8u + 36 + 1);
    EXPECT_EQ(AttributesFileSize(9, 0), 8u);
    // Ten entries have nine bits, which spill into a second byte.
    EXPECT_EQ(AttributesFileSize(10, kAttributeKnownFlags), 8u + 40 + 80 + 160 + 2);
    EXPECT_EQ(AttributesFileSize(1, kAttributeDeltaFlag), 8u);  // the last entry has no bit
    EXPECT_EQ(AttributesFileSize(2, kAttributeDeltaFlag), 9u);
}

std::vector<FileEntry> Entries(size_t count) {
    std::vector<FileEntry> entries(count);
    // A distinct offset per entry lets the round trip show that ApplyTo leaves the other fields
    // alone.
    for (size_t i = 0; i < count; ++i) entries[i].dataOffset = 100 * i;
    return entries;
}

TEST(AttributesFile, WriterFlagsOnlyKindsWithValues) {
    std::vector<FileEntry> entries = Entries(8);
    // An offset is not an attribute, so no kind is flagged here.
    EXPECT_TRUE(BuildAttributes(entries.data(), 8).empty());
    entries[2].crc32 = 0xDEADBEEF;
    entries[0].deltaFlag = 1;
    entries[7].deltaFlag = 1;
    std::vector<uint8_t> file = BuildAttributes(entries.data(), 8);
    // Nine entries: the eight blocks and the attributes file itself.
    ASSERT_EQ(file.size(), AttributesFileSize(9, kAttributeCrc32 | kAttributeDeltaFlag));
    EXPECT_EQ(LoadLE32(file.data()), 100u);
    EXPECT_EQ(LoadLE32(file.data() + 4), kAttributeCrc32 | kAttributeDeltaFlag);
    // Entry 2's CRC32 lies behind the header and two 4-byte values, at byte 16.
    EXPECT_EQ(LoadLE32(file.data() + 8 + 2 * 4), 0xDEADBEEFu);
    EXPECT_EQ(LoadLE32(file.data() + 8 + 8 * 4), 0u);  // the attributes file's own entry
    EXPECT_EQ(file[8 + 36], 0x80 | 0x01);               // bits 0 and 7, most significant first

    entries[5].fileTime = 42;
    // One non-zero byte in one entry, even the last of its MD5, is enough to flag the kind.
    entries[6].md5[15] = 1;
    file = BuildAttributes(entries.data(), 8);
    EXPECT_EQ(LoadLE32(file.data() + 4), kAttributeKnownFlags);
    EXPECT_EQ(file.size(), AttributesFileSize(9, kAttributeKnownFlags));
}

TEST(AttributesFile, ReadsBackWhatTheWriterWrote) {
    std::vector<FileEntry> entries = Entries(20);
    for (size_t i = 0; i < 20; ++i) {
        entries[i].crc32 = uint32_t(i * 7 + 1);
        // From entry 5 on the value passes 32 bits (5000000000), so both halves of the stored time
        // are checked.
        entries[i].fileTime = 1000000000ull * i;
        entries[i].md5[i % 16] = uint8_t(i + 1);
        entries[i].deltaFlag = i % 3 == 0;
    }
    std::vector<uint8_t> file = BuildAttributes(entries.data(), 20);
    Attributes attributes;
    // The reader's count includes the attributes file's own entry: 20 blocks make 21.
    ASSERT_TRUE(ParseAttributes(file.data(), file.size(), 21, &attributes));
    EXPECT_EQ(attributes.flags, kAttributeKnownFlags);
    std::vector<FileEntry> read = Entries(21);
    attributes.ApplyTo(&read);
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(read[i].crc32, entries[i].crc32) << i;
        EXPECT_EQ(read[i].fileTime, entries[i].fileTime) << i;
        EXPECT_EQ(0, std::memcmp(read[i].md5, entries[i].md5, 16)) << i;
        EXPECT_EQ(read[i].deltaFlag, entries[i].deltaFlag) << i;
        EXPECT_EQ(read[i].dataOffset, 100 * i);  // the rest of an entry stays
    }
    EXPECT_EQ(read[20].crc32, 0u);
    EXPECT_EQ(read[20].deltaFlag, 0);
}

// The size must be at least 8, as the header is stored without a check.
std::vector<uint8_t> File(uint32_t flags, size_t size) {
    std::vector<uint8_t> file(size, 0);
    StoreLE32(file.data(), 100);
    StoreLE32(file.data() + 4, flags);
    return file;
}

TEST(AttributesFile, SizesTheReaderRefusesOrAccepts) {
    Attributes a;
    const uint32_t n = 9;
    const uint32_t flags = kAttributeCrc32 | kAttributeDeltaFlag;
    EXPECT_TRUE(ParseAttributes(File(flags, 45).data(), 45, n, &a));
    EXPECT_FALSE(ParseAttributes(File(flags, 46).data(), 46, n, &a));  // must match exactly
    EXPECT_FALSE(ParseAttributes(File(flags, 44).data(), 44, n, &a));
    // The buffer holds 8 bytes, but the reader is told of 7, too few for the header.
    EXPECT_FALSE(ParseAttributes(File(flags, 8).data(), 7, n, &a));
    EXPECT_FALSE(ParseAttributes(File(0, 8 + 9 * 512 + 1).data(), 8 + 9 * 512 + 1, n, &a));
    EXPECT_TRUE(ParseAttributes(File(0, 8).data(), 8, n, &a));
    // Delta flags given four bytes per entry: their first bytes hold the same bits.
    std::vector<uint8_t> wide = File(flags, 8 + 36 + 36);
    // 0x40 is 0x80 >> 1, the bit of entry 1.
    wide[8 + 36] = 0x40;
    ASSERT_TRUE(ParseAttributes(wide.data(), wide.size(), n, &a));
    EXPECT_EQ(a.deltaFlags, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(ParseAttributes(File(kAttributeCrc32, 8 + 36 + 36).data(), 80, n, &a));  // no delta flags: no such form
    // Unknown flag bits: the arrays must fit, the size need not match.
    EXPECT_TRUE(ParseAttributes(File(flags | 0x10, 60).data(), 60, n, &a));
    EXPECT_EQ(a.crc32.size(), 9u);
    // One byte short of the 45 that the known kinds need.
    EXPECT_FALSE(ParseAttributes(File(flags | 0x10, 44).data(), 44, n, &a));
    // Nine MD5s would need 144 bytes behind the header.
    EXPECT_FALSE(ParseAttributes(File(kAttributeMd5, 8).data(), 8, n, &a));
    // A file for no blocks.
    EXPECT_TRUE(ParseAttributes(File(kAttributeDeltaFlag, 8).data(), 8, 0, &a));
}

}  // namespace
