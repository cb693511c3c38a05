#include "System/Kevra/NameHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "System/Hash/Hash.h"

namespace {

using namespace Zentrova::Kevra;

// The cipher data is part of the archive format: a change makes every existing archive unreadable.
// These values pin it.
TEST(CipherTable, IsTheDocumentedSequenceAndNeverChanges) {
    const uint32_t* table = CipherTable();
    uint64_t state = 0xcbf29ce484222325ull;
    for (const char* p = "Duvaz KVR cipher table"; *p; ++p) {
        state = (state ^ uint8_t(*p)) * 0x100000001b3ull;
    }
    // SplitMix64 written out again here, so a change to the shared helper is caught too.
    auto next = [&state] {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return uint32_t((z ^ (z >> 31)) >> 32);
    };
    for (uint32_t i = 0; i < kCipherTableWords; ++i) {
        ASSERT_EQ(table[i], next()) << "word " << i;
    }
    EXPECT_EQ(kHashTableKey, next());
    EXPECT_EQ(kBlockTableKey, next());
    EXPECT_NE(kHashTableKey, kBlockTableKey);
    // The words are distinct enough to hash with: no row repeats a word often.
    std::set<uint32_t> distinct(table, table + kCipherTableWords);
    EXPECT_EQ(distinct.size(), size_t(kCipherTableWords));
}

TEST(CipherTable, PinnedValues) {
    // Fixed forever: archives written by earlier builds depend on them.
    EXPECT_EQ(CipherTable()[0], 0xEFF96EA5u);
    EXPECT_EQ(CipherTable()[kCipherTableWords - 1], 0xEF96E0CDu);
    EXPECT_EQ(kHashTableKey, 0x0EFC1DA7u);
    EXPECT_EQ(kBlockTableKey, 0x9DC7F3E2u);
}

TEST(HashString, EmptyNameGivesTheStartValueForEveryType) {
    for (uint32_t type = 0; type <= kHashCipherRow; ++type) {
        EXPECT_EQ(HashString("", type), 0x7FED7FEDu) << type;
        EXPECT_EQ(HashString(nullptr, type), 0x7FED7FEDu) << type;
    }
}

TEST(HashString, FollowsTheDefinitionStepByStep) {
    const char* name = "Data\\x/Y.bin";
    for (uint32_t type = 0; type < 4; ++type) {
        uint32_t a = 0x7FED7FED, b = 0xEEEEEEEE;
        for (const char* p = name; *p; ++p) {
            uint8_t c = uint8_t(*p);
            if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
            if (c == '/') c = '\\';
            a = (a + b) ^ CipherTable()[type * 256 + c];
            b = c + a + b * 33 + 3;
        }
        EXPECT_EQ(HashString(name, type), a) << type;
    }
}

TEST(HashString, SeparatorsAndLetterCaseDoNotMatter) {
    for (uint32_t type = 0; type <= kHashCipherRow; ++type) {
        EXPECT_EQ(HashString("A/b\\C", type), HashString("a\\B/c", type)) << type;
    }
    EXPECT_EQ(HashName64("A/b\\C"), HashName64("a\\B/c"));
    EXPECT_EQ(HashNamePair("A/b\\C"), HashNamePair("a\\B/c"));
    // High bytes are used as they are, not folded.
    EXPECT_NE(HashString("\xC4", kHashSlot), HashString("\xE4", kHashSlot));
    EXPECT_NE(HashName64("\xC4"), HashName64("\xE4"));
}

TEST(HashString, TypesAndNamesGiveDifferentValues) {
    std::set<uint32_t> values;
    for (uint32_t type = 0; type < 4; ++type) {
        values.insert(HashString("units\\human\\footman.mdx", type));
    }
    EXPECT_EQ(values.size(), 4u);
    EXPECT_NE(HashString("a", kHashSlot), HashString("b", kHashSlot));
    EXPECT_EQ(HashString("x", 5), kHashStart);  // no such row
}

TEST(HashName64, IsLookup3OverTheFoldedNameAndUsesAtMost259Bytes) {
    uint32_t primary = 2, secondary = 1;
    Zentrova::Hash::Lookup3Bytes2("dir\\file.txt", 12, &primary, &secondary);
    EXPECT_EQ(HashName64("DIR/File.TXT"), uint64_t(secondary) << 32 | primary);

    std::string longName(300, 'q');
    for (size_t i = 0; i < longName.size(); i += 7) longName[i] = '/';
    EXPECT_EQ(HashName64(longName.c_str()), HashName64(longName.substr(0, 259).c_str()));
    EXPECT_NE(HashName64(longName.c_str()), HashName64(longName.substr(0, 258).c_str()));
    EXPECT_EQ(HashName64(""), HashName64(nullptr));
}

TEST(HashNamePair, HoldsTheTwoNameChecks) {
    uint64_t pair = HashNamePair("a\\b.txt");
    EXPECT_EQ(uint32_t(pair), HashString("a\\b.txt", kHashNameCheck1));
    EXPECT_EQ(uint32_t(pair >> 32), HashString("a\\b.txt", kHashNameCheck2));
}

TEST(FileKey, HashesTheLastComponent) {
    EXPECT_EQ(FileKey("dir\\sub/file.dat"), HashString("file.dat", kHashFileKey));
    EXPECT_EQ(FileKey("file.dat"), HashString("FILE.DAT", kHashFileKey));
    EXPECT_EQ(FileKey("dir\\"), HashString("", kHashFileKey));
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = uint8_t(random());
    return bytes;
}

TEST(WordCipher, EncipherThenDecipherIsTheIdentity) {
    for (size_t size : {0u, 3u, 4u, 7u, 16u, 4096u, 4099u}) {
        for (uint32_t key : {0u, 1u, kHashTableKey, kBlockTableKey, 0xFFFFFFFFu}) {
            std::vector<uint8_t> original = RandomBytes(size, uint32_t(size) ^ key);
            std::vector<uint8_t> data = original;
            EncryptBlock(data.data(), data.size(), key);
            if (size >= 8) {
                EXPECT_NE(data, original) << size << " " << key;
            }
            DecryptBlock(data.data(), data.size(), key);
            EXPECT_EQ(data, original) << size << " " << key;
            // And the other way round.
            DecryptBlock(data.data(), data.size(), key);
            EncryptBlock(data.data(), data.size(), key);
            EXPECT_EQ(data, original) << size << " " << key;
        }
    }
}

TEST(WordCipher, OnlyWholeWordsChange) {
    std::vector<uint8_t> seven = {1, 2, 3, 4, 5, 6, 7};
    std::vector<uint8_t> data = seven;
    DecryptBlock(data.data(), data.size(), kHashTableKey);
    EXPECT_NE(std::vector<uint8_t>(data.begin(), data.begin() + 4), std::vector<uint8_t>(seven.begin(), seven.begin() + 4));
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 4, data.end()), std::vector<uint8_t>(seven.begin() + 4, seven.end()));

    std::vector<uint8_t> three = {9, 8, 7};
    DecryptBlock(three.data(), three.size(), kHashTableKey);
    EncryptBlock(three.data(), three.size(), kHashTableKey);
    EXPECT_EQ(three, (std::vector<uint8_t>{9, 8, 7}));
}

TEST(WordCipher, FollowsTheDefinitionAndChainsOnPlainWords) {
    const uint32_t plain[4] = {0, 0x12345678, 0xFFFFFFFF, 42};
    uint32_t key = 0xC0FFEE11, s = 0xEEEEEEEE;
    uint32_t expected[4];
    for (int i = 0; i < 4; ++i) {
        uint32_t t = s + CipherTable()[4 * 256 + (key & 0xFF)];
        expected[i] = (t + key) ^ plain[i];
        s = plain[i] + t * 33 + 3;
        key = ((~key << 21) + 0x11111111) | (key >> 11);
    }
    uint8_t bytes[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) bytes[4 * i + j] = uint8_t(plain[i] >> (8 * j));
    EncryptBlock(bytes, sizeof bytes, 0xC0FFEE11);
    for (int i = 0; i < 4; ++i) {
        uint32_t word = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | uint32_t(bytes[4 * i + 3]) << 24;
        EXPECT_EQ(word, expected[i]) << i;
    }
    // A buffer that starts at an odd address works the same.
    std::vector<uint8_t> shifted(17);
    std::memcpy(shifted.data() + 1, bytes, 16);
    DecryptBlock(shifted.data() + 1, 16, 0xC0FFEE11);
    EXPECT_EQ(shifted[1 + 4], 0x78);
}

}  // namespace
