/*
 * Checks the name keys, the probing table and the name pool against the limits their header gives.
 * The table tests store through Put, which derives the value from the key, so Holds can work it
 * out again and notice an entry that was lost or took another key's value. The block and pool
 * tests compare returned pointers with exact offsets, which pins down how space is handed out.
 */
#include "System/Kevra/NameTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

namespace {

using Zentrova::Kevra::NameArena;
using Zentrova::Kevra::NameHashList;
using Zentrova::Kevra::NameHashValue;
using Zentrova::Kevra::NamePool;

// The key fills the first eight bytes and a mark sits in the last, so comparing all 16 bytes also
// catches a value copied only in part.
NameHashValue ValueOf(uint64_t key) {
    NameHashValue value{};
    std::memcpy(value.bytes, &key, sizeof(key));
    value.bytes[15] = 0xA5;
    return value;
}

// Insert leaves a new entry's value unset, so it is written here. A failed assertion leaves only
// Put; the calling test goes on.
void Put(NameHashList& list, uint64_t key) {
    NameHashValue* slot = list.Insert(key);
    ASSERT_NE(slot, nullptr);
    *slot = ValueOf(key);
}

bool Holds(const NameHashList& list, uint64_t key) {
    int32_t at = -1;
    // Find must come first: at stays -1 for an empty table, and entries may be indexed only after
    // a hit.
    return list.Find(key, &at) && std::memcmp(&list.entries[at].value, ValueOf(key).bytes, 16) == 0;
}

class HashList : public ::testing::Test {
protected:
    // NameHashList has no destructor, so its array lasts until Free is called.
    void TearDown() override { list.Free(); }
    NameHashList list;
};

TEST(MakeNameKey, NeverZeroAndFoldedForTheLibrary) {
    uint64_t empty = 0;
    // The two start different, so a MakeNameKey that wrote nothing could not pass the comparison.
    uint64_t null = 1;
    Zentrova::Kevra::MakeNameKey(&empty, "");
    Zentrova::Kevra::MakeNameKey(&null, nullptr);
    EXPECT_EQ(empty, null);
    for (const char* name : {"", "a", "Data\\Models\\Hero.m2", "sound.ogg"}) {
        uint64_t key = 0;
        Zentrova::Kevra::MakeNameKey(&key, name);
        EXPECT_EQ(key & 0x3F, 0x3Fu) << name;
    }
    uint64_t upper = 0;
    uint64_t lower = 0;
    Zentrova::Kevra::MakeNameKey(&upper, "README.TXT");
    Zentrova::Kevra::MakeNameKey(&lower, "readme.txt");
    EXPECT_NE(upper, lower);
    EXPECT_EQ(Zentrova::Kevra::MakeFoldedNameKey("README.TXT"), lower);
    EXPECT_NE(Zentrova::Kevra::MakeFoldedNameKey("readme.txu"), lower);

    // The names first differ at index 260, but only the first 259 characters are keyed, so both
    // give the same key.
    std::string longA(Zentrova::Kevra::kMaxNameLength, 'x');
    EXPECT_EQ(Zentrova::Kevra::MakeFoldedNameKey((longA + "A").c_str()),
              Zentrova::Kevra::MakeFoldedNameKey((longA + "B").c_str()));
}

TEST_F(HashList, GrowsFromEightAndDoublesAtThreeQuarters) {
    EXPECT_FALSE(list.Find(0x40, nullptr));
    // Six keys are exactly 3/4 of 8 and still fit; the seventh doubles the table. Each k << 8 is a
    // multiple of 16, so all of them start at entry 0 in both sizes.
    for (uint64_t k = 1; k <= 6; ++k) {
        Put(list, k << 8);
        EXPECT_EQ(list.capacity, 8);
    }
    Put(list, 7 << 8);
    EXPECT_EQ(list.capacity, 16);
    EXPECT_EQ(list.count, 7);
    for (uint64_t k = 1; k <= 7; ++k) {
        EXPECT_TRUE(Holds(list, k << 8)) << k;
    }
    // Inserting a present key hands back its value and adds nothing.
    NameHashValue* again = list.Insert(3 << 8);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::memcmp(again, ValueOf(3 << 8).bytes, 16), 0);
    EXPECT_EQ(list.count, 7);
    EXPECT_EQ(list.Insert(0), nullptr);
}

TEST_F(HashList, ShrinksBelowThreeEighthsButNeverUnderEight) {
    for (uint64_t k = 1; k <= 7; ++k) {
        Put(list, k);
    }
    ASSERT_EQ(list.capacity, 16);
    NameHashValue out{};
    EXPECT_TRUE(list.Remove(7, &out));
    EXPECT_EQ(std::memcmp(&out, ValueOf(7).bytes, 16), 0);
    EXPECT_EQ(list.capacity, 16);  // 6 keys: not below 6
    // Five keys are below 3/8 of 16, which is 6, so the table halves.
    EXPECT_TRUE(list.Remove(6, nullptr));
    EXPECT_EQ(list.capacity, 8);
    for (uint64_t k = 1; k <= 5; ++k) {
        EXPECT_TRUE(Holds(list, k));
    }
    // With two keys left the count is below 3/8 of 8, which is 3, and only the floor keeps the
    // capacity.
    for (uint64_t k = 1; k <= 5; ++k) {
        EXPECT_TRUE(list.Remove(k, nullptr));
        EXPECT_EQ(list.capacity, 8);
    }
    EXPECT_EQ(list.count, 0);
    EXPECT_FALSE(list.Remove(1, nullptr));
    EXPECT_FALSE(list.Remove(0, nullptr));
}

TEST_F(HashList, RemovingInsideACollidingRunKeepsTheRestFindable) {
    // Every key starts at entry 6 of 8, so the run wraps to the front.
    const uint64_t keys[] = {0x100000006, 0x200000006, 0x300000006, 0x400000006, 0x500000006};
    // The run fills entries 6, 7, 0, 1 and 2. A gap left by the victim would end the search for
    // the keys behind it, so every position in the run is tried.
    for (size_t victim = 0; victim < 5; ++victim) {
        NameHashList local;
        for (uint64_t key : keys) {
            Put(local, key);
        }
        ASSERT_EQ(local.capacity, 8);
        EXPECT_TRUE(local.Remove(keys[victim], nullptr));
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(Holds(local, keys[i]), i != victim) << victim << " " << i;
        }
        local.Free();
        EXPECT_EQ(local.entries, nullptr);
        EXPECT_EQ(local.capacity, 0);
    }
}

TEST_F(HashList, MatchesAMapUnderManyMixedOperations) {
    // The fixed seed repeats the same sequence on each run.
    std::mt19937_64 random(146);
    std::map<uint64_t, bool> model;
    for (int step = 0; step < 4000; ++step) {
        // Few distinct low words so collisions are common.
        uint64_t key = ((random() % 300 + 1) << 32) | (random() % 8) << 2;
        if (random() % 3 != 0) {
            Put(list, key);
            model[key] = true;
        } else {
            // erase answers 1 only for a key the model held, and Remove must agree.
            EXPECT_EQ(list.Remove(key, nullptr), model.erase(key) == 1);
        }
        ASSERT_EQ(list.count, static_cast<int32_t>(model.size()));
    }
    for (const auto& entry : model) {
        EXPECT_TRUE(Holds(list, entry.first));
    }
}

TEST(NameArena, NeverHandsOutTheLastByte) {
    char bytes[32] = {};
    // Nine characters and the terminator need 10 bytes, which is not less than the 10 left. With
    // 11 left the copy starts at 32 - 11 = 21 and one byte remains.
    NameArena block{bytes, 32, 10, nullptr};
    EXPECT_EQ(block.Store("123456789", 9), nullptr);
    EXPECT_EQ(block.remaining, 10u);
    block.remaining = 11;
    char* copy = block.Store("123456789", 9);
    ASSERT_EQ(copy, bytes + 21);
    EXPECT_STREQ(copy, "123456789");
    EXPECT_EQ(block.remaining, 1u);

    // A name read straight into the free part is kept where it lies.
    char inPlace[16] = {};
    std::memcpy(inPlace + 4, "abc", 3);
    // Twelve of 16 bytes are free, so the free part starts at 4, where the text already lies.
    NameArena reading{inPlace, 16, 12, nullptr};
    ASSERT_EQ(reading.Store(inPlace + 4, 3), inPlace + 4);
    EXPECT_STREQ(inPlace + 4, "abc");
    EXPECT_EQ(reading.remaining, 8u);
}

TEST(NamePool, ChainsBlocksOf260000Bytes) {
    NamePool pool;
    std::string name(259, 'n');  // 260 bytes with its terminator: 999 fit in a block
    for (int i = 0; i < 2000; ++i) {
        // The number replaces as many leading letters as it has digits, keeping each text at 259
        // characters.
        std::string text = std::to_string(i) + name.substr(std::to_string(i).size());
        ASSERT_NE(pool.Add(text.c_str(), static_cast<uint32_t>(text.size())), nullptr) << i;
    }
    int blocks = 0;
    for (const NameArena* block = pool.FirstBlock(); block != nullptr; block = block->next) {
        EXPECT_EQ(block->capacity, Zentrova::Kevra::kNameArenaBlockSize);
        ++blocks;
    }
    // 2000 names fill two blocks with 999 each and put 2 in a third.
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(pool.FirstBlock()->remaining, 260u);
    ASSERT_EQ(pool.Names().size(), 2000u);
    EXPECT_EQ(pool.Names()[998], pool.FirstBlock()->base + 998 * 260);
    EXPECT_EQ(pool.Names()[999], pool.FirstBlock()->next->base);
    for (int i : {0, 998, 999, 1999}) {
        std::string expected = std::to_string(i) + name.substr(std::to_string(i).size());
        EXPECT_STREQ(pool.Names()[i], expected.c_str());
    }
    // A short name still fits in the room the first block has left.
    const char* small = pool.Add("x", 1);
    EXPECT_EQ(small, pool.FirstBlock()->base + 999 * 260);

    std::string huge(Zentrova::Kevra::kNameArenaBlockSize, 'h');
    EXPECT_EQ(pool.Add(huge.c_str(), static_cast<uint32_t>(huge.size())), nullptr);
    pool.Free();
    EXPECT_EQ(pool.FirstBlock(), nullptr);
    EXPECT_TRUE(pool.Names().empty());
}

}  // namespace
