/*
 * Checks the bit-field helpers, the BET and HET tables, and the builder that derives both from the
 * classic hash and block tables. The two tables depend on each other: the HET keeps a hash byte
 * and a block index per slot, while the BET keeps the other 56 bits of the name hash beside its
 * packed entries, so Insert and FindName both take the BET. A BET gets ComputeLayout before
 * SetEntry, and SetNameHashBits before names go in. The FromData tests patch 32-bit little-endian
 * words in the serialized header, 76 bytes long for the BET and 32 for the HET.
 */
#include "System/Kevra/HetBet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "System/Kevra/BitFields.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/NameHash.h"

namespace {

using namespace Zentrova::Kevra;

// Zero-initialises the entry first, so the optional columns such as file time and CRC32 stay zero.
FileEntry Entry(uint64_t position, uint64_t stored, uint64_t size, uint32_t flags) {
    FileEntry e{};
    e.dataOffset = position;
    e.storedSize = stored;
    e.fileSize = size;
    e.flags = flags;
    return e;
}

// The running number keeps each name unique while i % 97 spreads the names over 97 directories:
// NameOf(100) is Data\Set3\file100.bin.
std::string NameOf(uint32_t i) { return "Data\\Set" + std::to_string(i % 97) + "\\file" + std::to_string(i) + ".bin"; }

// Lays count blocks end to end from position 208. The generator's output is fixed by the C++
// standard, so a seed gives the same blocks on each run. Stored sizes average about 1.25 million
// bytes, so 100000 blocks reach positions near 125 billion, which need more than 32 bits.
std::vector<FileEntry> MakeBlocks(uint32_t count, uint32_t seed) {
    std::mt19937_64 random(seed);
    const uint32_t flagKinds[] = {kBlockExists | kBlockCompressed, kBlockExists, kBlockExists | kBlockSingleUnit,
                                  kBlockExists | kBlockCompressed | kBlockSectorChecksums};
    std::vector<FileEntry> blocks(count);
    uint64_t position = 208;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t size = random() % 5000000;
        // The random part can push a small file's stored size above its file size: size 100 may
        // give 50 + 999 = 1049.
        uint64_t stored = size / 2 + random() % 1000;
        blocks[i] = Entry(position, stored, size, flagKinds[random() % 4]);
        position += stored;
    }
    return blocks;
}

// Compares the four fields a BET entry packs and leaves the optional columns out, so an entry read
// from a table with columns still matches the block it was made from.
bool SameEntry(const FileEntry& a, const FileEntry& b) {
    return a.dataOffset == b.dataOffset && a.storedSize == b.storedSize && a.fileSize == b.fileSize &&
           a.flags == b.flags;
}

// Serializes into a buffer of exactly SerializedSize bytes and checks that a buffer one byte short
// is refused. out is returned after the refused call, so that call must leave the bytes as they
// were.
std::vector<uint8_t> Serialized(const BetTable& bet) {
    std::vector<uint8_t> out(bet.SerializedSize());
    EXPECT_TRUE(bet.Serialize(out.data(), out.size()));
    EXPECT_FALSE(bet.Serialize(out.data(), out.size() - 1));
    return out;
}

std::vector<uint8_t> Serialized(const HetTable& het) {
    std::vector<uint8_t> out(het.SerializedSize());
    EXPECT_TRUE(het.Serialize(out.data(), out.size()));
    EXPECT_FALSE(het.Serialize(out.data(), out.size() - 1));
    return out;
}

TEST(BitFields, ReadAndWriteAcrossBytesKeepingNeighbours) {
    std::vector<uint8_t> bytes(16, 0xFF);
    // Clears bits 5 to 17, counted from the lowest bit of byte 0. Byte 0 keeps its low five bits
    // (0x1F), byte 1 is emptied and byte 2 loses only its two lowest bits (0xFC).
    WriteBitField(bytes.data(), bytes.size(), 5, 13, 0);
    EXPECT_EQ(bytes[0], 0x1F);
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[2], 0xFC);
    // A 64-bit value at bit 7 covers bits 7 to 70 and so touches nine bytes, more than one 64-bit
    // load could fetch.
    WriteBitField(bytes.data(), bytes.size(), 7, 64, 0x8123456789ABCDEFull);
    EXPECT_EQ(ReadBitField(bytes.data(), bytes.size(), 7, 64), 0x8123456789ABCDEFull);
    EXPECT_EQ(ReadBitField(bytes.data(), bytes.size(), 7, 4), 0xFu);
    EXPECT_EQ(ReadBitField(bytes.data(), bytes.size(), 0, 5), 0x1Fu);  // untouched below
    // Bits past the array read as zero and are not written.
    std::vector<uint8_t> three = {0xFF, 0xFF, 0xFF};
    // The size argument of 2 ends the array at bit 16 although a third byte exists. Of bits 12 to
    // 19 only 12 to 15 count, giving 0xF, and the write below clears just those four.
    EXPECT_EQ(ReadBitField(three.data(), 2, 12, 8), 0xFu);
    WriteBitField(three.data(), 2, 12, 8, 0);
    EXPECT_EQ(three, (std::vector<uint8_t>{0xFF, 0x0F, 0xFF}));
    EXPECT_EQ(BitLength(0), 0u);
    EXPECT_EQ(BitLength(1), 1u);
    EXPECT_EQ(BitLength(0x100000000ull), 33u);
    EXPECT_EQ(BitLength(~0ull), 64u);
}

TEST(BetLayout, WidthsFollowTheLargestValues) {
    // Each width is the bit length of the largest value in its column: 0x100000000 needs 33 bits,
    // 255 needs 8 and 10 needs 4. Both blocks share one flag word, so the index into the flag list
    // takes no bits.
    std::vector<FileEntry> same = {Entry(44, 10, 20, kBlockExists), Entry(0x100000000ull, 5, 255, kBlockExists)};
    BetTable bet(2, 0);
    bet.ComputeLayout(same.data(), 2);
    EXPECT_EQ(bet.GetField(BetTable::kFilePosition).count, 33u);
    EXPECT_EQ(bet.GetField(BetTable::kFileSize).count, 8u);
    EXPECT_EQ(bet.GetField(BetTable::kStoredSize).count, 4u);
    EXPECT_EQ(bet.GetField(BetTable::kFlagIndex).count, 0u);
    EXPECT_EQ(bet.FlagValues(), (std::vector<uint32_t>{kBlockExists}));
    // Fields follow one another as file position, file size, stored size, flag index: 33, then 33
    // + 8 = 41, then 41 + 4 = 45. The zero-width flag index leaves the end at 45.
    EXPECT_EQ(bet.GetField(BetTable::kFileSize).position, 33u);
    EXPECT_EQ(bet.GetField(BetTable::kStoredSize).position, 41u);
    EXPECT_EQ(bet.GetField(BetTable::kFlagIndex).position, 45u);
    EXPECT_EQ(bet.GetField(BetTable::kFurther).position, 45u);
    EXPECT_EQ(bet.EntryWidth(), 45u);

    std::vector<FileEntry> three = {Entry(1, 1, 1, 7), Entry(1, 1, 1, 9), Entry(1, 1, 1, 7), Entry(0, 0, 0, 5)};
    BetTable mixed(4, 0);
    mixed.ComputeLayout(three.data(), 4);
    EXPECT_EQ(mixed.FlagValues(), (std::vector<uint32_t>{7, 9, 5}));  // in order of first appearance
    EXPECT_EQ(mixed.GetField(BetTable::kFlagIndex).count, 2u);
    // One bit each for position, file size and stored size plus two for the flag index. Entry 3
    // therefore covers bits 15 to 19 and straddles a byte boundary.
    EXPECT_EQ(mixed.EntryWidth(), 5u);
    for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(mixed.SetEntry(i, three[i]));
    FileEntry read{};
    ASSERT_TRUE(mixed.GetEntry(3, &read));
    EXPECT_TRUE(SameEntry(read, three[3]));

    std::vector<FileEntry> two = {Entry(1, 1, 1, 7), Entry(1, 1, 1, 9)};
    BetTable pair(2, 0);
    // Indexes 0 and 1 would fit one bit, but the width comes from the number of flag words, not
    // from the highest index. A single flag word is the special case that takes 0 bits.
    pair.ComputeLayout(two.data(), 2);
    EXPECT_EQ(pair.GetField(BetTable::kFlagIndex).count, 2u);  // the bit length of 2
}

TEST(BetEntries, RefuseWhatTheLayoutCannotHold) {
    std::vector<FileEntry> blocks = {Entry(100, 10, 20, 1), Entry(200, 10, 20, 2)};
    BetTable bet(2, 0);
    // The largest position, 200, makes an 8-bit position field. 255 is the highest position it can
    // hold, and 256 must be refused, not cut to 0.
    bet.ComputeLayout(blocks.data(), 2);
    EXPECT_FALSE(bet.SetEntry(2, blocks[0]));                        // out of range
    EXPECT_FALSE(bet.SetEntry(0, Entry(100, 10, 20, 3)));           // flags not in the list
    EXPECT_FALSE(bet.SetEntry(0, Entry(256, 10, 20, 1)));           // position wider than its field
    EXPECT_TRUE(bet.SetEntry(1, blocks[1]));
    FileEntry read{};
    EXPECT_FALSE(bet.GetEntry(2, &read));
    // Entries never set read as zero bits: the first flag word.
    ASSERT_TRUE(bet.GetEntry(0, &read));
    EXPECT_EQ(read.dataOffset, 0u);
    EXPECT_EQ(read.flags, 1u);

    BetTable single(1, 0);
    single.ComputeLayout(blocks.data(), 1);
    EXPECT_FALSE(single.SetEntry(0, blocks[1]));  // not the one flag word
}

TEST(BetColumns, PresentOnlyWithTheirOpenFlags) {
    std::vector<FileEntry> blocks = MakeBlocks(10, 1);
    BetTable bare(10, 0);
    bare.ComputeLayout(blocks.data(), 10);
    // Without its open flag a column does not exist: the setters are ignored without an error and
    // the getters return zero or false.
    bare.SetChangedMark(3, true);
    bare.SetFileTime(3, 5);
    bare.SetCrc32(3, 6);
    bare.SetDeltaFlag(3, true);
    EXPECT_FALSE(bare.GetChangedMark(3));
    EXPECT_EQ(bare.GetFileTime(3), 0u);
    EXPECT_EQ(bare.GetCrc32(3), 0u);
    EXPECT_FALSE(bare.GetDeltaFlag(3));

    uint32_t all = kOpenKeepChangedMark | kOpenKeepFileTime | kOpenKeepCrc32 | kOpenKeepMd5 | kOpenKeepDeltaFlag;
    BetTable full(10, all);
    full.ComputeLayout(blocks.data(), 10);
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(full.SetEntry(i, blocks[i]));
    uint8_t md5[16] = {1, 2, 3};
    full.SetChangedMark(3, true);
    full.SetFileTime(3, 0x1122334455667788ull);
    full.SetCrc32(3, 0xCAFE);
    full.SetMd5(3, md5);
    full.SetDeltaFlag(3, true);
    full.SetDeltaFlag(9, true);
    full.SetDeltaFlag(9, false);
    FileEntry read{};
    ASSERT_TRUE(full.GetEntry(3, &read));
    EXPECT_TRUE(SameEntry(read, blocks[3]));
    EXPECT_EQ(read.changedMark, 1);
    EXPECT_EQ(read.fileTime, 0x1122334455667788ull);
    EXPECT_EQ(read.crc32, 0xCAFEu);
    EXPECT_EQ(0, std::memcmp(read.md5, md5, 16));
    EXPECT_EQ(read.deltaFlag, 1);
    // read still holds the values of entry 3, so the zero mark also shows that GetEntry overwrites
    // the columns of the entry it fills.
    ASSERT_TRUE(full.GetEntry(4, &read));
    EXPECT_EQ(read.changedMark, 0);
    EXPECT_FALSE(full.GetDeltaFlag(9));
    // The creation flags travel in the stored table.
    std::vector<uint8_t> bytes = Serialized(full);
    EXPECT_EQ(LoadLE32(bytes.data() + 8), all);
    // Column values do not survive the trip: the table has the column because this call asks for
    // it, but the mark set on entry 3 reads false.
    std::unique_ptr<BetTable> again = BetTable::FromData(bytes.data(), bytes.size(), kOpenKeepChangedMark);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->HasColumn(kOpenKeepChangedMark));
    EXPECT_FALSE(again->GetChangedMark(3));  // a fresh column
}

TEST(HetTable, SizesAndMasks) {
    // Slots are four thirds of the entry count, rounded down: 3 gives 4 and 1000 gives 1333. The
    // index width is the bit length of the entry count, so 1000 needs 10 bits. The serialized size
    // is the 32-byte header, 4 hash bytes, and 4 x 2 index bits in one byte.
    HetTable three(3, 64);
    EXPECT_EQ(three.SlotCount(), 4u);
    EXPECT_EQ(three.IndexWidth(), 2u);
    EXPECT_EQ(three.IndexBitCount(), 2u);
    EXPECT_EQ(three.SerializedSize(), 32u + 4 + 1);
    HetTable thousand(1000, 64);
    EXPECT_EQ(thousand.SlotCount(), 1333u);
    EXPECT_EQ(thousand.IndexWidth(), 10u);
    // A 3-bit hash cannot fill the hash byte of a slot, so the constructor falls back to 64 bits.
    EXPECT_EQ(HetTable(5, 3).HashBits(), 64u);
}

TEST(HetTable, LookupInsertAndTheirFailures) {
    std::vector<FileEntry> blocks = MakeBlocks(3, 2);
    BetTable bet(3, 0);
    bet.ComputeLayout(blocks.data(), 3);
    bet.SetNameHashBits(64);
    EXPECT_EQ(bet.NameHashBitCount(), 56u);
    HetTable het(3, 64);
    EXPECT_EQ(het.FindName("a", bet), -1);
    ASSERT_TRUE(het.Insert("a", 0, &bet));
    ASSERT_TRUE(het.Insert("B/c", 2, &bet));
    // Names match regardless of case, and a slash equals a backslash, so A repeats a and b\C
    // repeats B/c.
    EXPECT_FALSE(het.Insert("A", 1, &bet));     // the same name again
    EXPECT_FALSE(het.Insert("b\\C", 1, &bet));
    EXPECT_FALSE(het.Insert("d", 3, &bet));     // no such block
    EXPECT_EQ(het.FindName("A", bet), 0);
    EXPECT_EQ(het.FindName("b\\c", bet), 2);
    EXPECT_EQ(het.FindName("never", bet), -1);
    // Insert stored this through the BET pointer: the low 56 bits of the hash, filed under the
    // block index.
    EXPECT_EQ(bet.GetNameHash(2), HashName64("b\\c") & ((1ull << 56) - 1));
    // The refused inserts must not use up slots: a and B/c hold two of the four, so e and f still
    // fit.
    ASSERT_TRUE(het.Insert("e", 1, &bet));
    ASSERT_TRUE(het.Insert("f", 1, &bet));  // a second name of one block fills the last slot
    EXPECT_FALSE(het.Insert("g", 1, &bet));  // full
    EXPECT_EQ(het.FindName("never", bet), -1);  // a full table is walked once round
    EXPECT_EQ(het.FindName("f", bet), 1);
}

// Builds a BET and a HET for count blocks named NameOf(i), as the writer does.
void BuildTables(uint32_t count, std::vector<FileEntry>* blocks, std::unique_ptr<BetTable>* bet,
                 std::unique_ptr<HetTable>* het) {
    *blocks = MakeBlocks(count, count);
    *bet = std::make_unique<BetTable>(count, 0);
    (*bet)->ComputeLayout(blocks->data(), count);
    // ComputeLayout has to see all blocks first, because SetEntry refuses values wider than the
    // fields it fixed. A failing ASSERT leaves only this function, not the calling test, and gtest
    // allows it only where the return type is void.
    for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE((*bet)->SetEntry(i, (*blocks)[i]));
    (*bet)->SetNameHashBits(64);
    *het = std::make_unique<HetTable>(count, 64);
    // Insert also writes the name hash into the BET, so the BET is ready to be serialized only
    // after this loop.
    for (uint32_t i = 0; i < count; ++i) ASSERT_TRUE((*het)->Insert(NameOf(i).c_str(), i, bet->get())) << i;
}

TEST(HetBetRoundTrip, TablesOf1And1000And100000EntriesReadBack) {
    // 100000 names share at most 256 different hash bytes, so at the largest size a lookup has to
    // tell names apart by the hash bits in the BET.
    for (uint32_t count : {1u, 1000u, 100000u}) {
        SCOPED_TRACE(count);
        std::vector<FileEntry> blocks;
        std::unique_ptr<BetTable> bet;
        std::unique_ptr<HetTable> het;
        BuildTables(count, &blocks, &bet, &het);

        // Through their stored frames, compressed and enciphered.
        std::vector<uint8_t> betBytes = Serialized(*bet);
        std::vector<uint8_t> hetBytes = Serialized(*het);
        // The first word of either header is the total size, header included.
        EXPECT_EQ(LoadLE32(betBytes.data()), betBytes.size());
        EXPECT_EQ(LoadLE32(hetBytes.data()), hetBytes.size());
        std::vector<uint8_t> betStored = EncodeFramedTable(kBetMagic, betBytes.data(), betBytes.size(), kBlockTableKey, true);
        std::vector<uint8_t> hetStored = EncodeFramedTable(kHetMagic, hetBytes.data(), hetBytes.size(), kHashTableKey, true);
        std::vector<uint8_t> betData, hetData;
        ASSERT_TRUE(DecodeFramedTable(betStored.data(), betStored.size(), kBetMagic, kBlockTableKey, kMaxTableBytes,
                                      &betData, nullptr));
        ASSERT_TRUE(DecodeFramedTable(hetStored.data(), hetStored.size(), kHetMagic, kHashTableKey, kMaxTableBytes,
                                      &hetData, nullptr));
        std::unique_ptr<BetTable> betRead = BetTable::FromData(betData.data(), betData.size(), 0);
        std::unique_ptr<HetTable> hetRead = HetTable::FromData(hetData.data(), hetData.size());
        ASSERT_TRUE(betRead);
        ASSERT_TRUE(hetRead);
        EXPECT_EQ(betRead->EntryCount(), count);
        EXPECT_EQ(hetRead->MaxEntries(), count);
        // Serializing the loaded tables again must give the same bytes, which would expose a
        // stored value that loading dropped or changed.
        EXPECT_EQ(Serialized(*betRead), betBytes);
        EXPECT_EQ(Serialized(*hetRead), hetBytes);
        for (uint32_t i = 0; i < count; ++i) {
            FileEntry read{};
            ASSERT_TRUE(betRead->GetEntry(i, &read)) << i;
            ASSERT_TRUE(SameEntry(read, blocks[i])) << i;
            // Both tables are the decoded copies, so the lookup depends on the hash bytes, indexes
            // and name hashes having all come through the frames.
            ASSERT_EQ(hetRead->FindName(NameOf(i).c_str(), *betRead), int64_t(i)) << i;
        }
        EXPECT_EQ(hetRead->FindName("not\\there.bin", *betRead), -1);
    }
}

TEST(BetFromData, RefusesDataThatDoesNotFit) {
    std::vector<FileEntry> blocks;
    std::unique_ptr<BetTable> bet;
    std::unique_ptr<HetTable> het;
    BuildTables(50, &blocks, &bet, &het);
    const std::vector<uint8_t> good = Serialized(*bet);
    ASSERT_TRUE(BetTable::FromData(good.data(), good.size(), 0));
    EXPECT_FALSE(BetTable::FromData(nullptr, 0, 0));
    EXPECT_FALSE(BetTable::FromData(good.data(), 75, 0));
    EXPECT_FALSE(BetTable::FromData(good.data(), good.size() - 1, 0));  // total size beyond the data
    // Overwrites one word in a new copy of the good bytes and tells whether the table still loads,
    // so no case affects the next.
    auto changed = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> bytes = good;
        StoreLE32(bytes.data() + at, value);
        return BetTable::FromData(bytes.data(), bytes.size(), 0) != nullptr;
    };
    EXPECT_FALSE(changed(0, uint32_t(good.size() + 1)));
    EXPECT_TRUE(changed(0, 76));                        // a smaller total is no reason to refuse
    EXPECT_FALSE(changed(4, 51));                       // more entries: the entry array runs past
    EXPECT_FALSE(changed(4, kMaxTableEntries + 1));
    EXPECT_FALSE(changed(72, 100000));                  // flag words past the data
    // 50 hashes of 56 bits make 2800 bits, or 350 bytes, so a claim of 351 is refused. The 10
    // bytes of the next case hold one whole 7-byte hash and part of the second.
    EXPECT_FALSE(changed(68, LoadLE32(good.data() + 68) + 1));  // name hashes larger than entries need
    EXPECT_TRUE(changed(68, 10));                       // a shorter name-hash array reads as zeros
    EXPECT_FALSE(changed(36, 65));                      // a field wider than 64 bits
    // A field that starts where the entry ends has no room for its bits.
    EXPECT_FALSE(changed(16, bet->EntryWidth()));       // a field that leaves its entry
    EXPECT_FALSE(changed(64, 57));                      // name-hash count above its width
    EXPECT_FALSE(changed(56, 65));                      // a name hash wider than 64 bits
}

TEST(BetFromData, FlagIndexBeyondTheListIsAnInvalidEntry) {
    std::vector<FileEntry> blocks = {Entry(1, 1, 1, 7), Entry(1, 1, 1, 9), Entry(1, 1, 1, 5)};
    BetTable bet(3, 0);
    bet.ComputeLayout(blocks.data(), 3);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(bet.SetEntry(i, blocks[i]));
    std::vector<uint8_t> bytes = Serialized(bet);
    // Two flag words listed where three are used: the third entry's index 2 is beyond the list.
    std::vector<uint8_t> fewer(bytes.begin(), bytes.begin() + 76 + 8);
    // Resumes after the third flag word, which leaves it out; the rest follows unchanged, four
    // bytes earlier.
    fewer.insert(fewer.end(), bytes.begin() + 76 + 12, bytes.end());
    // The total has to shrink with the data, since a total beyond the data is refused.
    StoreLE32(fewer.data(), uint32_t(fewer.size()));
    StoreLE32(fewer.data() + 72, 2);
    std::unique_ptr<BetTable> read = BetTable::FromData(fewer.data(), fewer.size(), 0);
    // Loading succeeds because the index is checked against the list only when an entry is read.
    // The index field is still two bits wide and holds the 2.
    ASSERT_TRUE(read);
    FileEntry entry{};
    EXPECT_TRUE(read->GetEntry(1, &entry));
    EXPECT_EQ(entry.flags, 9u);
    EXPECT_FALSE(read->GetEntry(2, &entry));
}

TEST(HetFromData, RefusesDataThatDoesNotFit) {
    std::vector<FileEntry> blocks;
    std::unique_ptr<BetTable> bet;
    std::unique_ptr<HetTable> het;
    BuildTables(50, &blocks, &bet, &het);
    const std::vector<uint8_t> good = Serialized(*het);
    ASSERT_TRUE(HetTable::FromData(good.data(), good.size()));
    EXPECT_FALSE(HetTable::FromData(good.data(), 31));
    EXPECT_FALSE(HetTable::FromData(good.data(), good.size() - 1));
    auto changed = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> bytes = good;
        StoreLE32(bytes.data() + at, value);
        return HetTable::FromData(bytes.data(), bytes.size()) != nullptr;
    };
    // 50 entries give 66 slots and 51 give 68, so the entry count and the 66 hash bytes no longer
    // agree. The next case breaks the same pair from the other side.
    EXPECT_FALSE(changed(4, 51));                      // hash bytes are not the slot count of 51
    EXPECT_FALSE(changed(8, 67));
    // 66 slots of 6 bits make 396 bits, or 50 bytes, so 51 is one too many.
    EXPECT_FALSE(changed(28, LoadLE32(good.data() + 28) + 1));  // index array larger than its slots need
    EXPECT_FALSE(changed(12, 7));                      // hash bits that hold no hash byte
    EXPECT_FALSE(changed(12, 65));
    EXPECT_FALSE(changed(24, 7));                      // an index wider than its slot
    EXPECT_FALSE(changed(16, 65));
    // A shorter index array leaves the missing indexes all ones: those names are simply not found.
    std::unique_ptr<HetTable> shorter;
    {
        std::vector<uint8_t> bytes = good;
        ASSERT_GE(bytes.size(), 32u);  // also tells GCC 12 at -O2 the store is in bounds
        // 4 bytes hold five whole 6-bit indexes and two bits of a sixth, which the ones above them
        // turn into 60 or more, past the 50 blocks. At most five names can still be found.
        StoreLE32(bytes.data() + 28, 4);
        shorter = HetTable::FromData(bytes.data(), bytes.size());
    }
    ASSERT_TRUE(shorter);
    int found = 0;
    // The comparison binds before +=, so each name found at its own block adds 1.
    for (uint32_t i = 0; i < 50; ++i) found += shorter->FindName(NameOf(i).c_str(), *bet) == int64_t(i);
    EXPECT_GT(found, 0);
    EXPECT_LT(found, 50);
}

// Builds a classic table with linear probing: a taken slot sends the name to the next one,
// wrapping at the end. size must be a power of two for the mask to work, and must not be below the
// number of names, or the search for an empty slot never ends.
std::vector<HashEntry> ClassicTable(const std::vector<std::string>& names, uint32_t size) {
    std::vector<HashEntry> table(size, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, kHashEntryEmpty});
    for (uint32_t i = 0; i < names.size(); ++i) {
        uint32_t slot = HashString(names[i].c_str(), kHashSlot) & (size - 1);
        while (table[slot].blockIndex != kHashEntryEmpty) slot = (slot + 1) & (size - 1);
        // The name itself is not kept, only two check hashes and the block index i, so names
        // cannot be read back from this table and have to come from a list.
        table[slot] = {HashString(names[i].c_str(), kHashNameCheck1), HashString(names[i].c_str(), kHashNameCheck2), 0,
                       0, 0, i};
    }
    return table;
}

TEST(BuildExtendedTables, FromTheClassicTablesAndTheListfile) {
    std::vector<std::string> names = {"a\\one.txt", "a\\two.txt", "b.dat", "(listfile)", "(attributes)"};
    std::vector<FileEntry> blocks = MakeBlocks(uint32_t(names.size()), 9);
    std::vector<HashEntry> hash = ClassicTable(names, 16);
    // The text passed below mixes spellings and line ends: A/ONE.TXT must reach a\one.txt, and
    // both CRLF and a bare LF end a name.
    ExtendedTables tables;
    // "(listfile)" and "(attributes)" are found although the text does not list them; "(signature)"
    // is missing from both, which is fine.
    ASSERT_TRUE(BuildExtendedTables(blocks, hash, 0, 0, "A/ONE.TXT\r\na\\two.txt\nb.dat\r\n", 0, &tables));
    ASSERT_TRUE(tables.bet && tables.het);
    for (uint32_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(tables.het->FindName(names[i].c_str(), *tables.bet), int64_t(i)) << names[i];
        FileEntry read{};
        ASSERT_TRUE(tables.bet->GetEntry(i, &read));
        EXPECT_TRUE(SameEntry(read, blocks[i]));
    }
    EXPECT_EQ(tables.het->FindName("(signature)", *tables.bet), -1);

    // A listed name the hash table lacks fails the HET; the BET stays.
    ASSERT_FALSE(BuildExtendedTables(blocks, hash, 0, 0, "b.dat\r\nmissing.txt\r\n", 0, &tables));
    // tables still held the HET of the successful call, so the failed call has to clear it.
    EXPECT_FALSE(tables.het);
    EXPECT_TRUE(tables.bet);
    // Unless it is a patch-metadata file or a reserved name.
    EXPECT_TRUE(BuildExtendedTables(blocks, hash, 0, 0, "b.dat\r\nsub\\(PATCH_METADATA)\r\n(signature)\r\n", 0,
                                    &tables));
    // A name listed twice is a failed insert.
    EXPECT_FALSE(BuildExtendedTables(blocks, hash, 0, 0, "b.dat\r\nB.DAT\r\n", 0, &tables));
    EXPECT_FALSE(tables.het);
}

}  // namespace
