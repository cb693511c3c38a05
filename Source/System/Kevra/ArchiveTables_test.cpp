/*
 * Checks that the archive's hash, block and framed tables survive encoding and decoding, that
 * malformed sizes are refused, and that name lookup follows its locale, platform and probing
 * rules. The tests build tables in memory with the helpers at the top, encode them to stored
 * bytes, decode those into a second vector and compare the two. Some stored bytes are also
 * deciphered or read directly, so a matching mistake in encoder and decoder would still show.
 * Failure details come from the library's last error record, which has to be read before another
 * call replaces it.
 */
#include "System/Kevra/ArchiveTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/NameHash.h"

namespace {

using namespace Zentrova::Kevra;

// An unused slot has all ones in its fields and the empty marker as block index. Place and the
// lookups mask with the size less one, so pass a power of two where names are to be placed.
std::vector<HashEntry> EmptyHashTable(uint32_t count) {
    HashEntry empty{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, kHashEntryEmpty};
    return std::vector<HashEntry>(count, empty);
}

// Puts a name at its home slot or the next free one, as the writer does.
uint32_t Place(std::vector<HashEntry>& table, const char* name, uint32_t block, uint16_t locale = 0,
               uint8_t platform = 0) {
    // For 16 slots the mask is 15, which turns any hash into a slot from 0 to 15 and wraps slot 15
    // + 1 back to 0.
    uint32_t mask = uint32_t(table.size()) - 1;
    uint32_t slot = HashString(name, kHashSlot) & mask;
    // Both markers are at or above kHashEntryDeleted, so the walk stops at an empty or a deleted
    // slot. A table without such a slot would keep it going for ever: the caller must leave one
    // free.
    while (table[slot].blockIndex < kHashEntryDeleted) {
        slot = (slot + 1) & mask;
    }
    table[slot] = {HashString(name, kHashNameCheck1), HashString(name, kHashNameCheck2), locale, platform, 0, block};
    return slot;
}

// Entry 2, with a base of 0, gets offset 2044, 902 stored bytes and a file size of 2002. Entries
// all differ, so a codec that mixes up two entries or two fields is caught.
std::vector<FileEntry> SomeBlocks(size_t count, uint64_t positionBase = 0) {
    std::vector<FileEntry> blocks(count);
    for (size_t i = 0; i < count; ++i) {
        blocks[i].dataOffset = positionBase + 44 + i * 1000;
        blocks[i].storedSize = 900 + i;
        blocks[i].fileSize = 2000 + i;
        // Entries 0, 3, 6 and so on are marked compressed, so the flags word varies through the
        // table too.
        blocks[i].flags = kBlockExists | (i % 3 == 0 ? kBlockCompressed : 0);
    }
    return blocks;
}

// Gives an empty string when there is no record or no message, so a text search in a test fails
// instead of reading through a null pointer.
std::string LastErrorText() {
    const Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
    return record != nullptr && record->message != nullptr ? record->message : "";
}

// The reserved byte is left out on purpose of the comparison: decoding clears it, while the tables
// built here hold 0xFF in it.
bool SameEntries(const std::vector<HashEntry>& a, const std::vector<HashEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].nameCheck1 != b[i].nameCheck1 || a[i].nameCheck2 != b[i].nameCheck2 || a[i].locale != b[i].locale ||
            a[i].platform != b[i].platform || a[i].blockIndex != b[i].blockIndex)
            return false;
    }
    return true;
}

TEST(HashTableCodec, PlainAndCompressedFormsReadBack) {
    std::vector<HashEntry> table = EmptyHashTable(4096);
    // Odd numbers get locale 0x409 and even ones 0, and the platform runs from 0 to 4, so these
    // narrow fields carry different values through the codec.
    for (uint32_t i = 0; i < 40; ++i) {
        Place(table, ("file" + std::to_string(i)).c_str(), i, uint16_t(i % 2 ? 0x409 : 0), uint8_t(i % 5));
    }
    // Slot 7 is marked whether a name landed there or not. The checks below compare with table[7]
    // itself, so they hold in both cases.
    table[7].reserved = 0x55;

    std::vector<uint8_t> plain = EncodeHashTable(table.data(), table.size(), false);
    ASSERT_EQ(plain.size(), table.size() * 16);
    // Stored enciphered with the hash-table key.
    std::vector<uint8_t> deciphered = plain;
    // Deciphering works in place, hence the copy. Entries take 16 bytes, so slot 7 starts at byte
    // 112, with its reserved byte at 123 and its block index at 124.
    DecryptBlock(deciphered.data(), deciphered.size(), kHashTableKey);
    EXPECT_EQ(LoadLE32(deciphered.data() + 7 * 16 + 12), table[7].blockIndex);
    EXPECT_EQ(deciphered[7 * 16 + 11], 0x55);  // reserved is written as it is
    EXPECT_NE(plain, deciphered);

    std::vector<HashEntry> read;
    // Set to the opposite of the expected answer, so a decoder that never writes the flag fails
    // the test.
    bool compressed = true;
    ASSERT_TRUE(DecodeHashTable(plain.data(), plain.size(), 4096, &read, &compressed));
    EXPECT_FALSE(compressed);
    EXPECT_TRUE(SameEntries(read, table));
    EXPECT_EQ(read[7].reserved, 0);  // cleared once loaded

    std::vector<uint8_t> packed = EncodeHashTable(table.data(), table.size(), true);
    EXPECT_LT(packed.size(), plain.size());
    // The vector still holds the first result; decoding has to replace it, not append to it, for
    // the sizes to match.
    ASSERT_TRUE(DecodeHashTable(packed.data(), packed.size(), 4096, &read, &compressed));
    EXPECT_TRUE(compressed);
    EXPECT_TRUE(SameEntries(read, table));
}

// Sixteen entries take 256 bytes. A stored size of 255 is too small for the plain form, so the
// decoder can only take the bytes for compressed data, and unpacking them fails.
TEST(HashTableCodec, OneByteShortOfPlainMustBeACompressedBuffer) {
    std::vector<HashEntry> table = EmptyHashTable(16);
    Place(table, "a", 0);
    std::vector<uint8_t> plain = EncodeHashTable(table.data(), table.size(), false);
    std::vector<HashEntry> read;
    // The flag that reports compression is optional: null is passed where the test has no use for
    // it.
    EXPECT_FALSE(DecodeHashTable(plain.data(), plain.size() - 1, 16, &read, nullptr));
    EXPECT_NE(LastErrorText().find("DecodeTableBytes - "), std::string::npos);
    EXPECT_EQ(Zentrova::Error::GetLastErrorRecord()->code, 1006);
    // Random data that nothing compresses stays plain even when compression is asked for.
    std::mt19937 random(5);
    // A braced list evaluates its calls from left to right and the generator is seeded with a
    // constant, so the entries are the same in each run.
    for (HashEntry& e : table) {
        e = {uint32_t(random()), uint32_t(random()), uint16_t(random()), uint8_t(random()), uint8_t(random()),
             uint32_t(random())};
    }
    EXPECT_EQ(EncodeHashTable(table.data(), table.size(), true).size(), 256u);
}

// The 64 bytes make exactly four entries of 16. Zero stored bytes, zero entries, three entries (48
// bytes) and one entry above the maximum are refused; four are accepted whatever the entries
// contain.
TEST(HashTableCodec, RefusesCountsThatDoNotFit) {
    std::vector<uint8_t> bytes(64, 0);
    std::vector<HashEntry> read;
    EXPECT_FALSE(DecodeHashTable(bytes.data(), 0, 4, &read, nullptr));
    EXPECT_FALSE(DecodeHashTable(bytes.data(), 64, 0, &read, nullptr));     // an empty table
    EXPECT_FALSE(DecodeHashTable(bytes.data(), 64, 3, &read, nullptr));     // more bytes than entries
    EXPECT_FALSE(DecodeHashTable(bytes.data(), 64, kMaxTableEntries + 1, &read, nullptr));
    EXPECT_TRUE(DecodeHashTable(bytes.data(), 64, 4, &read, nullptr));
}

TEST(BlockTableCodec, RoundTripWithTheExtendedTable) {
    std::vector<FileEntry> blocks = SomeBlocks(300);
    // The highest offset here is 44 + 299 * 1000 = 299044, which fits the 32 bits of a block
    // entry.
    EXPECT_FALSE(NeedsExtendedBlockTable(blocks.data(), blocks.size()));
    // This offset is split: 0x12345678 goes into the block entry and 0xABCD into the extended
    // table.
    blocks[17].dataOffset = 0x0000ABCD12345678ull;
    // The largest offset that 32 low and 16 high bits can hold, so both halves are all ones.
    blocks[299].dataOffset = 0x0001000000000000ull - 1;
    ASSERT_TRUE(NeedsExtendedBlockTable(blocks.data(), blocks.size()));

    for (bool compress : {false, true}) {
        std::vector<uint8_t> stored = EncodeBlockTable(blocks.data(), blocks.size(), compress);
        std::vector<uint8_t> ext = EncodeExtendedBlockTable(blocks.data(), blocks.size());
        // The extended table has one 16-bit word for each block: 300 * 2 = 600 bytes, in block
        // order and not enciphered, as the next check reads entry 17 directly.
        EXPECT_EQ(ext.size(), 600u);
        EXPECT_EQ(LoadLE16(ext.data() + 17 * 2), 0xABCD);
        std::vector<FileEntry> read;
        bool compressed = !compress;
        ASSERT_TRUE(DecodeBlockTable(stored.data(), stored.size(), 300, &read, &compressed));
        EXPECT_EQ(compressed, compress);
        EXPECT_EQ(read[17].dataOffset, 0x12345678u);  // low half until the extended table is added
        // Works on the decoded entries in place, so the block table has to be decoded first.
        ASSERT_TRUE(ApplyExtendedBlockTable(ext.data(), ext.size(), &read));
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(read[i].dataOffset, blocks[i].dataOffset) << i;
            EXPECT_EQ(read[i].storedSize, blocks[i].storedSize) << i;
            EXPECT_EQ(read[i].fileSize, blocks[i].fileSize) << i;
            EXPECT_EQ(read[i].flags, blocks[i].flags) << i;
        }
        // The size has to match the entry count: 599 bytes for 300 entries are refused.
        EXPECT_FALSE(ApplyExtendedBlockTable(ext.data(), ext.size() - 1, &read));
    }
    // The block table's key is not the hash table's.
    std::vector<uint8_t> stored = EncodeBlockTable(blocks.data(), blocks.size(), false);
    std::vector<HashEntry> asHash;
    // Both kinds of entry take 16 bytes, so the size check passes and decoding succeeds. Only the
    // key differs, which shows as a first word that is not the block's offset.
    ASSERT_TRUE(DecodeHashTable(stored.data(), stored.size(), 300, &asHash, nullptr));
    EXPECT_NE(asHash[0].nameCheck1, uint32_t(blocks[0].dataOffset));
}

TEST(HashTableValidity, BlockIndexesMustNameBlocks) {
    std::vector<HashEntry> table = EmptyHashTable(8);
    // With no blocks at all a table is still valid as long as its slots are all empty.
    EXPECT_TRUE(IsHashTableValid(table.data(), table.size(), 0));
    table[3].blockIndex = 4;
    // An index must be below the block count: 4 is valid with five blocks, 0 to 4, and not with
    // four.
    EXPECT_TRUE(IsHashTableValid(table.data(), table.size(), 5));
    EXPECT_FALSE(IsHashTableValid(table.data(), table.size(), 4));
    table[3].blockIndex = kHashEntryDeleted;  // never stored
    EXPECT_FALSE(IsHashTableValid(table.data(), table.size(), 5));
}

TEST(TableStoredSizes, DistancesBetweenTables) {
    // A table's stored size is not kept in this header but follows from where the next thing
    // starts: 1100 - 1000 for the hash table, and 1150 - 1100 for the block table at the archive
    // end.
    ArchiveHeader h{};
    h.SetHashTableOffset(1000);
    h.SetBlockTableOffset(1100);
    h.archiveSize = 1150;
    uint64_t size = 0;
    ASSERT_TRUE(HashTableStoredSize(h, &size));
    EXPECT_EQ(size, 100u);
    ASSERT_TRUE(BlockTableStoredSize(h, &size));
    EXPECT_EQ(size, 50u);
    // An extended table behind the block table now bounds it, so its size is 1120 - 1100 = 20
    // instead of 50.
    h.extBlockTableOffset = 1120;
    ASSERT_TRUE(BlockTableStoredSize(h, &size));
    EXPECT_EQ(size, 20u);
    // From here on the end lies before the start. The unsigned difference would wrap to a huge
    // size, so the functions have to return false.
    h.extBlockTableOffset = 1099;
    EXPECT_FALSE(BlockTableStoredSize(h, &size));
    h.extBlockTableOffset = 0;
    h.archiveSize = 1000;
    EXPECT_FALSE(BlockTableStoredSize(h, &size));
    h.SetBlockTableOffset(999);
    EXPECT_FALSE(HashTableStoredSize(h, &size));
}

TEST(FramedTable, RoundTripPlainAndCompressed) {
    std::vector<uint8_t> data(5000);
    // Runs of 100 equal bytes pack well, which the size check on the compressed form depends on.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 100);
    for (uint32_t magic : {kHetMagic, kBetMagic}) {
        uint32_t key = magic == kHetMagic ? kHashTableKey : kBlockTableKey;
        for (bool compress : {false, true}) {
            std::vector<uint8_t> stored = EncodeFramedTable(magic, data.data(), data.size(), key, compress);
            // The 12 bytes in front of the data stay readable without the key: the magic, the
            // value 1 and the unpacked data size.
            EXPECT_EQ(LoadLE32(stored.data()), magic);
            EXPECT_EQ(LoadLE32(stored.data() + 4), 1u);
            EXPECT_EQ(LoadLE32(stored.data() + 8), 5000u);
            EXPECT_EQ(stored.size() < data.size() + 12, compress);
            std::vector<uint8_t> read;
            bool compressed = !compress;
            ASSERT_TRUE(DecodeFramedTable(stored.data(), stored.size(), magic, key, 1 << 20, &read, &compressed));
            EXPECT_EQ(compressed, compress);
            EXPECT_EQ(read, data);
            // The wrong key gives other bytes; the wrong magic is refused.
            if (!compress) {
                // A plain frame has nothing that reveals a wrong key, so decoding succeeds with
                // garbage. Only this form is tried, since garbage given to the decompressor need
                // not decode at all.
                ASSERT_TRUE(DecodeFramedTable(stored.data(), stored.size(), magic, key + 1, 1 << 20, &read, nullptr));
                EXPECT_NE(read, data);
            }
            uint32_t other = magic == kHetMagic ? kBetMagic : kHetMagic;
            EXPECT_FALSE(DecodeFramedTable(stored.data(), stored.size(), other, key, 1 << 20, &read, nullptr));
        }
    }
}

TEST(FramedTable, RefusesFramesThatDoNotFit) {
    std::vector<uint8_t> data(300, 7);
    std::vector<uint8_t> stored = EncodeFramedTable(kHetMagic, data.data(), data.size(), kHashTableKey, true);
    // 312 is the plain size, 300 + 12. The damage below is only detected in compressed data, so
    // the frame must really be compressed.
    ASSERT_LT(stored.size(), 312u);
    std::vector<uint8_t> read;
    // Eleven bytes cannot hold the 12-byte frame head; in the next call the limit of 299 is one
    // below the data size of 300.
    EXPECT_FALSE(DecodeFramedTable(stored.data(), 11, kHetMagic, kHashTableKey, 1 << 20, &read, nullptr));
    EXPECT_FALSE(DecodeFramedTable(stored.data(), stored.size(), kHetMagic, kHashTableKey, 299, &read, nullptr));
    // Damaged compressed bytes fail rather than give a short or wrong table.
    std::vector<uint8_t> damaged = stored;
    damaged[stored.size() - 3] ^= 0x5A;
    EXPECT_FALSE(DecodeFramedTable(damaged.data(), damaged.size(), kHetMagic, kHashTableKey, 1 << 20, &read, nullptr));
    // A frame whose data size is smaller than what follows it.
    std::vector<uint8_t> longer = EncodeFramedTable(kHetMagic, data.data(), data.size(), kHashTableKey, false);
    // The head now announces 100 bytes while 300 follow it.
    StoreLE32(longer.data() + 8, 100);
    EXPECT_FALSE(DecodeFramedTable(longer.data(), longer.size(), kHetMagic, kHashTableKey, 1 << 20, &read, nullptr));
    // A frame with no data at all.
    std::vector<uint8_t> empty = EncodeFramedTable(kBetMagic, nullptr, 0, kBlockTableKey, true);
    ASSERT_TRUE(DecodeFramedTable(empty.data(), empty.size(), kBetMagic, kBlockTableKey, 1 << 20, &read, nullptr));
    EXPECT_TRUE(read.empty());
}

TEST(FindHashEntry, LocaleAndPlatformRules) {
    const uint16_t preferred = 0x407;
    // The second entry placed lands behind the first on the probe run. Trying both orders shows
    // that the answer depends on the locale and not on which copy is met first.
    for (bool neutralFirst : {true, false}) {
        std::vector<HashEntry> table = EmptyHashTable(16);
        uint32_t neutral = 0, localised = 0;
        if (neutralFirst) {
            neutral = Place(table, "sound\\a.wav", 1, 0);
            localised = Place(table, "sound\\a.wav", 2, preferred);
        } else {
            localised = Place(table, "sound\\a.wav", 2, preferred);
            neutral = Place(table, "sound\\a.wav", 1, 0);
        }
        // The name is given in capitals and with a forward slash, and still has to hash like the
        // stored spelling.
        EXPECT_EQ(FindHashEntry(table.data(), 16, "SOUND/A.WAV", preferred, 0, true), int32_t(localised));
        EXPECT_EQ(FindHashEntry(table.data(), 16, "sound\\a.wav", preferred, 0, false), int32_t(localised));
        EXPECT_EQ(FindHashEntry(table.data(), 16, "sound\\a.wav", 0, 0, false), int32_t(neutral));
        // Another preferred locale: only the neutral entry can answer, and only when accepted.
        EXPECT_EQ(FindHashEntry(table.data(), 16, "sound\\a.wav", 0x40C, 0, true), int32_t(neutral));
        EXPECT_EQ(FindHashEntry(table.data(), 16, "sound\\a.wav", 0x40C, 0, false), -1);
    }
    std::vector<HashEntry> table = EmptyHashTable(16);
    uint32_t a = Place(table, "x", 0, 0, 0);
    uint32_t b = Place(table, "x", 1, 0, 2);
    // Platforms follow the same rule as locales: an exact match for 2 wins, and 3 falls back to
    // the entry of platform 0 only when neutral entries are accepted.
    EXPECT_EQ(FindHashEntry(table.data(), 16, "x", 0, 2, false), int32_t(b));
    EXPECT_EQ(FindHashEntry(table.data(), 16, "x", 0, 3, true), int32_t(a));
    EXPECT_EQ(FindHashEntry(table.data(), 16, "x", 0, 3, false), -1);
    EXPECT_EQ(FindHashEntry(table.data(), 16, "y", 0, 0, true), -1);
}

TEST(FindHashEntry, DeletedEmptyAndFullTables) {
    // A name whose home is the last slot, so its run wraps to slot 0.
    std::string name;
    // Tries w0, w1 and so on until one hashes to slot 7 of 8, and stops as soon as name is set.
    for (int i = 0; name.empty(); ++i) {
        std::string candidate = "w" + std::to_string(i);
        if ((HashString(candidate.c_str(), kHashSlot) & 7) == 7) name = candidate;
    }
    std::vector<HashEntry> table = EmptyHashTable(8);
    uint32_t first = Place(table, name.c_str(), 3);
    ASSERT_EQ(first, 7u);
    table[first].blockIndex = kHashEntryDeleted;
    // Slot 0 gets a live copy with the same name hashes, so only the block index tells the two
    // slots apart.
    table[0] = table[first];
    table[0].blockIndex = 4;
    // The search passes over the deleted copy and wraps.
    EXPECT_EQ(FindHashEntry(table.data(), 8, name.c_str(), 0, 0, true), 0);
    table[0].blockIndex = kHashEntryDeleted;
    EXPECT_EQ(FindHashEntry(table.data(), 8, name.c_str(), 0, 0, true), -1);
    // An empty home slot ends the search at once.
    EXPECT_EQ(FindHashEntry(table.data(), 8, "other", 0, 0, true) , -1);
    // A full table of other names is walked once round.
    std::vector<HashEntry> full = EmptyHashTable(8);
    // Eight names fill the eight slots exactly; a ninth call of Place would not return.
    for (uint32_t i = 0; i < 8; ++i) Place(full, ("n" + std::to_string(i)).c_str(), i);
    EXPECT_EQ(FindHashEntry(full.data(), 8, "absent", 0, 0, true), -1);
    EXPECT_GE(FindHashEntry(full.data(), 8, "n5", 0, 0, true), 0);
    // A size that is no power of two (outside data) still ends.
    std::vector<HashEntry> odd = EmptyHashTable(6);
    // No slot is empty and none matches, so the search cannot end at an empty entry and needs a
    // bound of its own.
    for (HashEntry& e : odd) e = {1, 2, 0, 0, 0, 0};
    EXPECT_EQ(FindHashEntry(odd.data(), 6, "absent", 0, 0, true), -1);
    EXPECT_EQ(FindHashEntry(nullptr, 0, "absent", 0, 0, true), -1);
}

// The size is the smallest power of two, from 4 up, that the blocks fill to three quarters at
// most: 768 blocks fit 1024, while 769 need 2048. The cases 50000 and 65535 differ: they stay at
// 65536 although it is fuller than that. The largest count is held at 0x80000000, the highest
// power of two in 32 bits.
TEST(RewrittenHashTableSize, FollowsTheRule) {
    struct Case {
        uint32_t blocks, size;
    } cases[] = {{0, 4},          {3, 4},          {4, 8},          {100, 256},      {768, 1024},
                 {769, 2048},     {32767, 65536},  {32768, 65536},  {40000, 65536},  {50000, 65536},
                 {65535, 65536},  {65536, 131072}, {98304, 131072}, {98305, 262144}, {0xFFFFFFFF, 0x80000000}};
    for (const Case& k : cases) {
        EXPECT_EQ(RewrittenHashTableSize(k.blocks), k.size) << k.blocks;
    }
}

TEST(ListfileNames, SplitAtCrLfAndCrLf) {
    const char text[] = "a.txt\r\nb\\c.txt\nd.txt\re.txt\r\n\r\n\nlast";
    std::vector<std::string> names;
    // One is taken off the array size to leave out the terminating null, which would otherwise
    // become part of the last name. Blank lines give no name, and the last name counts without a
    // line end.
    ForEachListfileName(text, sizeof text - 1, [&](std::string_view name) { names.emplace_back(name); });
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b\\c.txt", "d.txt", "e.txt", "last"}));
    names.clear();
    ForEachListfileName("", 0, [&](std::string_view name) { names.emplace_back(name); });
    EXPECT_TRUE(names.empty());
}

}  // namespace
