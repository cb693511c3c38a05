/*
 * Checks the FNV, lookup2, lookup3 and zlib wrappers against published values, and against each
 * other where two routes must give one result. For lookup2 it has its own implementation, whose
 * added length is a parameter, to pin down where this library departs from the published function.
 * The remaining tests cover null and empty input, case folding, seeds that continue a hash, and
 * the functors inside real hash maps.
 */
#include "System/Hash/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "System/String/String.h"

namespace Zentrova::Hash {
namespace {

TEST(Fnv, PublishedVectors) {
    struct Case {
        const char* text;
        uint32_t fnv1;
        uint32_t fnv1a;
        uint64_t fnv1a64;
    };
    const Case cases[] = {
        {"", 0x811c9dc5u, 0x811c9dc5u, 0xcbf29ce484222325ull},
        {"a", 0x050c5d7eu, 0xe40c292cu, 0xaf63dc4c8601ec8cull},
        {"foobar", 0x31f0b262u, 0xbf9cf968u, 0x85944171f73967e8ull},
    };
    // With the published basis as seed, the seeded, length and string forms must all reach the
    // same value. The texts have no zero byte, so strlen gives the full length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        size_t n = std::strlen(c.text);
        EXPECT_EQ(FNV1Seeded(c.text, n, kFnv32Basis), c.fnv1);
        EXPECT_EQ(FNV1SeededString(c.text, kFnv32Basis), c.fnv1);
        EXPECT_EQ(FNV1aSeeded(c.text, n, kFnv32Basis), c.fnv1a);
        EXPECT_EQ(FNV1a32Bytes(c.text, n), c.fnv1a);
        EXPECT_EQ(FNV1a32String(c.text), c.fnv1a);
        EXPECT_EQ(FNV1a64Seeded(c.text, n, kFnv64Basis), c.fnv1a64);
        EXPECT_EQ(FNV1a64Bytes(c.text, n), c.fnv1a64);
        EXPECT_EQ(FNV1a64StringExact(c.text), c.fnv1a64);
    }
}

TEST(Fnv, OwnExamples) {
    EXPECT_EQ(FNV1a32String("abc"), 0x1a47e90bu);
    EXPECT_EQ(FNV1a32NoCase("abc"), 0x5c842f6bu);
    EXPECT_EQ(FNV1a32NoCase("ABC"), 0x5c842f6bu);
    // The exact hash of "ABC" equals the folded hash of "abc", which shows that folding goes to
    // upper case and not to lower.
    EXPECT_EQ(FNV1a32String("ABC"), 0x5c842f6bu);
    EXPECT_EQ(FNV1a64String("abc"), 0xfa2fe219a07442ebull);
    EXPECT_EQ(FNV1a64("ABC"), 0xfa2fe219a07442ebull);
    EXPECT_EQ(FNV1a64StringExact("ABC"), 0xfa2fe219a07442ebull);
    // The exact 64-bit form must keep "abc" apart from "ABC", while FNV1a64 and FNV1a64String
    // above merge them.
    EXPECT_EQ(FNV1a64StringExact("abc"), 0xe71fa2190541574bull);
    EXPECT_EQ(FNV1SeededString("abc", kFnv32Basis), 0x439c2f4bu);
    EXPECT_EQ(FNV1a32BytesNoCase("abc", 3), 0x5c842f6bu);
    EXPECT_EQ(FNV1a64BytesNoCase("aBc", 3), 0xfa2fe219a07442ebull);
}

TEST(Fnv, NoCaseFoldsOnlyAsciiLetters) {
    // Bytes above 127 and punctuation keep their value; only a to z change.
    const char text[] = "x\xe9[{_";
    const char upper[] = "X\xe9[{_";
    EXPECT_EQ(FNV1a32NoCase(text), FNV1a32String(upper));
    EXPECT_EQ(FNV1a64(text), FNV1a64StringExact(upper));
    // '{' is 123 and '[' is 91, 32 apart like the two cases of a letter. A fold that cleared that
    // bit without a range check would merge them.
    EXPECT_NE(FNV1a32NoCase("{"), FNV1a32NoCase("["));
}

TEST(Fnv, NullEmptyAndZeroLengthAnswerTheStartValue) {
    const uint32_t seed32 = 0x12345678u;
    const uint64_t seed64 = 0x1122334455667788ull;
    // A null pointer with length 5 must return before any byte is read.
    EXPECT_EQ(FNV1Seeded(nullptr, 5, seed32), seed32);
    EXPECT_EQ(FNV1Seeded("abc", 0, seed32), seed32);
    EXPECT_EQ(FNV1SeededString(nullptr, seed32), seed32);
    EXPECT_EQ(FNV1SeededString("", seed32), seed32);
    EXPECT_EQ(FNV1aSeeded(nullptr, 5, seed32), seed32);
    EXPECT_EQ(FNV1aSeededString(nullptr, seed32), seed32);
    EXPECT_EQ(FNV1aSeededString("", seed32), seed32);
    EXPECT_EQ(FNV1a64Seeded("abc", 0, seed64), seed64);
    EXPECT_EQ(FNV1a64SeededString(nullptr, seed64), seed64);
    // The forms without a seed start from the offset basis, so that is their answer for no input.
    EXPECT_EQ(FNV1a32Bytes(nullptr, 3), kFnv32Basis);
    EXPECT_EQ(FNV1a32BytesNoCase("abc", 0), kFnv32Basis);
    EXPECT_EQ(FNV1a64Bytes(nullptr, 3), kFnv64Basis);
    EXPECT_EQ(FNV1a64BytesNoCase(nullptr, 3), kFnv64Basis);
    EXPECT_EQ(FNV1a32String(nullptr), kFnv32Basis);
    EXPECT_EQ(FNV1a32NoCase(nullptr), kFnv32Basis);
    EXPECT_EQ(FNV1a64StringExact(nullptr), kFnv64Basis);
    EXPECT_EQ(FNV1a64(nullptr), kFnv64Basis);
    EXPECT_EQ(FNV1a64String(""), kFnv64Basis);
}

TEST(Fnv, SeedContinuesAHash) {
    // Hashing "foo" and then "bar" with the first result as seed equals hashing "foobar".
    EXPECT_EQ(FNV1aSeededString("bar", FNV1a32String("foo")), FNV1a32String("foobar"));
    // The first half uses the exact form because the seeded form does not fold; FNV1a64 here would
    // hash "FOO" followed by "bar".
    EXPECT_EQ(FNV1a64SeededString("bar", FNV1a64StringExact("foo")), FNV1a64StringExact("foobar"));
    // The literal is the FNV-1 value of "foobar" from the published vectors above.
    EXPECT_EQ(FNV1SeededString("bar", FNV1SeededString("foo", kFnv32Basis)), 0x31f0b262u);
}

TEST(Fnv, FunctorsPairWithStringEquality) {
    // Hash and equality must fold alike. With an exact hash, "GAME/data" could land in another
    // bucket and the equality test would never be asked. The map keeps only the pointer, so the
    // key text must outlive it; literals do.
    std::unordered_map<const char*, int, FNV1a32NoCaseFunctor, String::EqualFunctor> noCase;
    noCase["Game/Data"] = 1;
    EXPECT_EQ(noCase.count("GAME/data"), 1u);
    std::unordered_map<const char*, int, FNV1a32Functor, String::EqualExactFunctor> exact;
    exact["Game/Data"] = 1;
    EXPECT_EQ(exact.count("GAME/data"), 0u);
    EXPECT_EQ(exact.count("Game/Data"), 1u);

    const char* key = "abc";
    EXPECT_EQ(FNV1a32Functor()(&key), 0x1a47e90bu);
    EXPECT_EQ(FNV1a32NoCaseKeyFunctor()(&key), 0x5c842f6bu);
    // The cast picks the overload, as a bare nullptr would fit both pointer forms. A null pointer
    // to a key counts as a null string.
    EXPECT_EQ(FNV1a32NoCaseKeyFunctor()(static_cast<const char* const*>(nullptr)), kFnv32Basis);
    // The upper bits are dropped: 0x1234567890 leaves 0x34567890. A negative key wraps, so -1
    // becomes 0xffffffff.
    EXPECT_EQ(IdentityHash()(0x1234567890ull), 0x34567890u);
    EXPECT_EQ(IdentityHash()(-1), 0xffffffffu);
}

// The published lookup2, which adds the whole length to c before the last bytes; lengthAdded lets a
// test give it another value.
uint32_t PublishedLookup2(const unsigned char* k, uint32_t length, uint32_t initval, uint32_t lengthAdded) {
    // The mixing steps are written out again here and not shared with the library, so a slip in
    // one copy shows up as a mismatch.
    auto mix = [](uint32_t& a, uint32_t& b, uint32_t& c) {
        a -= b; a -= c; a ^= (c >> 13); b -= c; b -= a; b ^= (a << 8); c -= a; c -= b; c ^= (b >> 13);
        a -= b; a -= c; a ^= (c >> 12); b -= c; b -= a; b ^= (a << 16); c -= a; c -= b; c ^= (b >> 5);
        a -= b; a -= c; a ^= (c >> 3); b -= c; b -= a; b ^= (a << 10); c -= a; c -= b; c ^= (b >> 15);
    };
    uint32_t a = 0x9e3779b9u, b = a, c = initval, len = length;
    // The lambda captures k by reference, so its offsets follow k as the loop moves it forward by
    // 12.
    auto word = [&](int o) {
        return k[o] + (uint32_t(k[o + 1]) << 8) + (uint32_t(k[o + 2]) << 16) + (uint32_t(k[o + 3]) << 24);
    };
    while (len >= 12) {
        a += word(0);
        b += word(4);
        c += word(8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    c += lengthAdded;
    const int shiftsA[4] = {0, 8, 16, 24};
    // At most 11 bytes are left. Bytes 0 to 3 go to a, 4 to 7 to b and 8 to 10 to c; for c the
    // index n - 7 starts at 1, so byte 8 is shifted by 8 and byte 10 by 24.
    for (uint32_t n = 0; n < len; ++n) {
        if (n < 4)
            a += uint32_t(k[n]) << shiftsA[n];
        else if (n < 8)
            b += uint32_t(k[n]) << shiftsA[n - 4];
        else
            c += uint32_t(k[n]) << shiftsA[n - 7];  // the low byte of c holds the length
    }
    mix(a, b, c);
    return c;
}

TEST(Lookup2, MatchesThePublishedFunctionBelowTwelveBytes) {
    const unsigned char data[] = "Hello, World! 0123456789";
    // Under 12 bytes no block is consumed, so the remainder is the whole length and both functions
    // must agree.
    for (uint32_t n = 0; n < 12; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Lookup2(data, n, 7), PublishedLookup2(data, n, 7, n));
    }
}

TEST(Lookup2, LongerInputsAddOnlyTheRemainderToC) {
    const unsigned char data[] = "abcdefghijklmnopqrstuvwxyz";
    // 13 bytes: one block then one byte; c gets 1 added, not 13.
    EXPECT_EQ(Lookup2(data, 13, 0), PublishedLookup2(data, 13, 0, 1));
    EXPECT_NE(Lookup2(data, 13, 0), PublishedLookup2(data, 13, 0, 13));
    // 24 bytes are two full blocks, so 0 is added; 12 bytes below is the same case with one block.
    EXPECT_EQ(Lookup2(data, 24, 5), PublishedLookup2(data, 24, 5, 0));
    EXPECT_EQ(Lookup2(data, 12, 0), PublishedLookup2(data, 12, 0, 0));
    // 23 bytes leave 11, the longest possible remainder, which passes through all the tail cases.
    EXPECT_EQ(Lookup2(data, 23, 9), PublishedLookup2(data, 23, 9, 11));
}

TEST(Lookup2, StringAndNoCaseForms) {
    const char* text = "Data/Sound/Effects.kvr";
    EXPECT_EQ(Lookup2String(text, 3), Lookup2(text, std::strlen(text), 3));
    // A null string still goes through the final mix, so the answer is the hash of zero bytes and
    // not the start value 3.
    EXPECT_EQ(Lookup2String(nullptr, 3), Lookup2("", 0, 3));
    // Lookup2 folds to lower case, the opposite of the FNV forms. 22 is the length of both texts.
    EXPECT_EQ(Lookup2NoCase("DATA/Sound/EFFECTS.KVR", 22, 3), Lookup2("data/sound/effects.kvr", 22, 3));
    // Only A to Z fold: '@' (64) and '[' (91) stay.
    EXPECT_EQ(Lookup2NoCase("@[", 2, 0), Lookup2("@[", 2, 0));
    // '`' is '@' + 32 and '{' is '[' + 32, which is what a fold with a range one letter too wide
    // would produce.
    EXPECT_NE(Lookup2NoCase("@[", 2, 0), Lookup2("`{", 2, 0));
}

TEST(Lookup3, PublishedVectors) {
    const char* text = "Four score and seven years ago";
    struct Case {
        const char* data;
        size_t length;
        uint32_t c, b, outC, outB;
    };
    // Empty input returns the start values unmixed. In the second row c is 0xdeadbeef +
    // 0xdeadbeef, which wraps to 0xbd5b7dde, and b stays 0xdeadbeef. The 30-byte text is two
    // blocks of 12 and a tail of 6.
    const Case cases[] = {
        {"", 0, 0, 0, 0xdeadbeefu, 0xdeadbeefu},
        {"", 0, 0, 0xdeadbeefu, 0xbd5b7ddeu, 0xdeadbeefu},
        {"", 0, 0xdeadbeefu, 0xdeadbeefu, 0x9c093ccdu, 0xbd5b7ddeu},
        {text, 30, 0, 0, 0x17770551u, 0xce7226e6u},
        {text, 30, 0, 1, 0xe3607caeu, 0xbd371de4u},
        {text, 30, 1, 0, 0xcd628161u, 0x6cbea4b3u},
    };
    for (const Case& c : cases) {
        // The call overwrites both values, so it works on copies of the start values in the table.
        uint32_t primary = c.c, secondary = c.b;
        Lookup3Bytes2(c.data, c.length, &primary, &secondary);
        EXPECT_EQ(primary, c.outC);
        EXPECT_EQ(secondary, c.outB);
    }
    // The one-result form equals the primary result when the secondary start value is 0.
    EXPECT_EQ(Lookup3Bytes(text, 30, 0), 0x17770551u);
    EXPECT_EQ(Lookup3Bytes(text, 30, 1), 0xcd628161u);
}

TEST(Lookup3, WordAndBigEndianFormsAgreeWithTheByteForm) {
    // On words, hashword equals hashlittle over their little-endian bytes, and hashbig over their
    // big-endian bytes, at every length and whatever the alignment of the bytes.
    std::vector<uint32_t> words;
    // The products wrap at 32 bits. The first word, 0x9e3779b9, has four different bytes, so a
    // mistake in byte order changes it.
    for (uint32_t k = 0; k < 20; ++k)
        words.push_back(0x9e3779b9u * (k + 1));
    for (size_t count = 0; count <= words.size(); ++count) {
        SCOPED_TRACE(count);
        // The extra leading byte makes the data start at offset 1, away from a word boundary. It
        // also keeps the pointer non-null when count is 0.
        std::vector<unsigned char> little(1 + 4 * count), big(1 + 4 * count);
        for (size_t k = 0; k < count; ++k)
            for (int b = 0; b < 4; ++b) {
                // 0x9e3779b9 is stored as b9 79 37 9e in little and as 9e 37 79 b9 in big.
                little[1 + 4 * k + b] = uint8_t(words[k] >> (8 * b));
                big[1 + 4 * k + b] = uint8_t(words[k] >> (24 - 8 * b));
            }
        // Counts 0 to 20 cover the empty input and last groups of one, two and three words, after
        // differing numbers of full blocks.
        uint32_t expected = Lookup3Words(words.data(), count, 99);
        EXPECT_EQ(Lookup3Bytes(little.data() + 1, 4 * count, 99), expected);
        EXPECT_EQ(Lookup3BytesBig(big.data() + 1, 4 * count, 99), expected);

        // The two start values differ, so swapping primary and secondary in one of the forms would
        // show.
        uint32_t wc = 5, wb = 6, bc = 5, bb = 6;
        Lookup3Words2(words.data(), count, &wc, &wb);
        Lookup3Bytes2(little.data() + 1, 4 * count, &bc, &bb);
        EXPECT_EQ(wc, bc);
        EXPECT_EQ(wb, bb);
        uint32_t single = 5, zero = 0;
        Lookup3Words2(words.data(), count, &single, &zero);
        EXPECT_EQ(single, Lookup3Words(words.data(), count, 5));
    }
}

TEST(Lookup3, EveryTailLengthChangesTheHash) {
    const char data[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<uint32_t> seen;
    // Lengths 0 to 36 give tails of 1 to 12 bytes after zero, one and two blocks. The inputs are
    // prefixes of one text, and each new hash is compared with all the earlier ones.
    for (size_t n = 0; n <= 36; ++n) {
        uint32_t h = Lookup3Bytes(data, n, 0);
        for (uint32_t s : seen)
            EXPECT_NE(h, s) << n;
        seen.push_back(h);
    }
}

TEST(Checksums, ZlibValuesWithRunningValueLast) {
    // Adler-32 of nothing is 1 and CRC-32 of nothing is 0, so these are the running values that
    // begin a new checksum.
    EXPECT_EQ(Adler32("Wikipedia", 9, 1), 0x11e60398u);
    EXPECT_EQ(CRC32("123456789", 9, 0), 0xcbf43926u);
    uint32_t first = Adler32("Wiki", 4, 1), second = Adler32("pedia", 5, 1);
    EXPECT_EQ(Adler32("pedia", 5, first), 0x11e60398u);
    // Combining needs the two checksums and the length of the second piece, 5 for "pedia", but
    // none of the bytes. The second checksum must have been started from 1 and not from the first.
    EXPECT_EQ(Adler32Combine(first, second, 5), 0x11e60398u);
    EXPECT_EQ(CRC32("6789", 4, CRC32("12345", 5, 0)), 0xcbf43926u);
    // Nothing to add keeps the running value (zlib alone would answer its initial value).
    EXPECT_EQ(Adler32(nullptr, 0, first), first);
    // The running value is nonzero on purpose: with 0 the kept value and zlib's initial value
    // would look the same.
    EXPECT_EQ(CRC32(nullptr, 0, 0x1234u), 0x1234u);
}

}  // namespace
}  // namespace Zentrova::Hash
