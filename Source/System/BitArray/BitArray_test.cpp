/*
 * Exercises the static bit-array functions on arrays that own their storage and on wrapped
 * buffers. Most tests hold the array in a small owner that initialises it and releases it at scope
 * end, while the tests about ownership use bare arrays and call Release by hand. Bits are numbered
 * from the lowest bit of byte 0 upward, and several tests read bits and byteCount directly, so
 * they pin the memory layout as well as the answers.
 */
#include "System/BitArray/BitArray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "System/Memory/Memory.h"

namespace Zentrova {
namespace {

// The check is an EXPECT because a fatal ASSERT returns from the function it stands in, which a
// constructor does not allow.
struct Owned {
    BitArray array;
    explicit Owned(int32_t bits) { EXPECT_TRUE(BitArray::Init(&array, bits)); }
    ~Owned() { BitArray::Release(&array); }
};

TEST(BitArray, NineBitsUseTwoBytesAndBitEightIsLowestOfSecond) {
    Owned a(9);
    EXPECT_EQ(a.array.byteCount, 2);
    EXPECT_EQ(a.array.bits[0], 0);
    EXPECT_EQ(a.array.bits[1], 0);
    BitArray::Set(&a.array, 8);
    EXPECT_EQ(a.array.bits[0], 0x00);
    EXPECT_EQ(a.array.bits[1], 0x01);
    // Bit 7 is the top bit of byte 0, so the byte becomes 1 << 7 = 0x80.
    BitArray::Set(&a.array, 7);
    EXPECT_EQ(a.array.bits[0], 0x80);
    EXPECT_EQ(BitArray::Test(&a.array, 7), 1);
    EXPECT_EQ(BitArray::Test(&a.array, 6), 0);
    BitArray::Clear(&a.array, 8);
    EXPECT_EQ(a.array.bits[1], 0x00);
    EXPECT_EQ(BitArray::CountSet(&a.array), 1u);
    BitArray::ClearAll(&a.array);
    EXPECT_EQ(a.array.bits[0], 0);
}

TEST(BitArray, CountSetCountsEveryByteValue) {
    // 2048 bits are 256 bytes, one slot for each possible byte value.
    Owned a(2048);
    for (int i = 0; i < 256; ++i)
        a.array.bits[i] = uint8_t(i);
    // Each bit position is set in half of the 256 values.
    EXPECT_EQ(BitArray::CountSet(&a.array), 8u * 128u);

    Owned nine(9);
    for (int i = 0; i < 9; ++i)
        BitArray::Set(&nine.array, i);
    EXPECT_EQ(BitArray::CountSet(&nine.array), 9u);

    BitArray empty;
    // A wrap of no bits over a null pointer must count as zero without reading it.
    BitArray::InitWrap(&empty, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(BitArray::CountSet(&empty), 0u);
}

TEST(BitArray, AllSetThroughAtGroupAndByteBoundaries) {
    struct Case {
        int32_t setThrough;  // bits 0..setThrough are set, the rest clear
        int32_t last;
        bool expected;
    };
    // A last of -1 asks about no bits and holds even for an empty array. {199, 150} shows that set
    // bits above last do not matter, and the pairs around 7, 63 and 127 stand on byte and 64-bit
    // edges.
    const Case cases[] = {
        {-1, -1, true},  {-1, 0, false}, {0, 0, true},    {6, 7, false},   {7, 7, true},
        {7, 8, false},   {8, 8, true},   {62, 63, false}, {63, 63, true},  {63, 64, false},
        {64, 64, true},  {70, 70, true}, {70, 71, false}, {127, 127, true}, {199, 199, true},
        {199, 150, true}, {198, 199, false},
    };
    for (const Case& c : cases) {
        Owned a(200);
        for (int32_t i = 0; i <= c.setThrough; ++i)
            BitArray::Set(&a.array, i);
        EXPECT_EQ(BitArray::AllSetThrough(&a.array, c.last), c.expected)
            << "set through " << c.setThrough << ", last " << c.last;
    }
}

TEST(BitArray, AllSetThroughFindsAHoleInsideAGroup) {
    for (int32_t hole : {0, 31, 32, 63, 64, 65, 100}) {
        Owned a(128);
        for (int32_t i = 0; i < 128; ++i)
            BitArray::Set(&a.array, i);
        BitArray::Clear(&a.array, hole);
        EXPECT_FALSE(BitArray::AllSetThrough(&a.array, 127)) << hole;
        // Every bit below the hole is still set, so this shows that the hole alone made the full
        // test fail.
        if (hole > 0) {
            EXPECT_TRUE(BitArray::AllSetThrough(&a.array, hole - 1)) << hole;
        }
    }
}

TEST(BitArray, LastSixtyThreeReadsExactlyEightBytes) {
    // A wrapped buffer of exactly eight bytes: reading a ninth would show under the address sanitizer.
    std::vector<uint8_t> buffer(8, 0xFF);
    BitArray a;
    BitArray::InitWrap(&a, buffer.data(), 64, nullptr, nullptr);
    EXPECT_TRUE(BitArray::AllSetThrough(&a, 63));

    std::vector<uint8_t> nine(9, 0xFF);
    // 0xFE clears only bit 64, the lowest bit of byte 8. The later 0x01 sets only that bit, so
    // bits 65 to 71 must be ignored.
    nine[8] = 0xFE;
    BitArray::InitWrap(&a, nine.data(), 72, nullptr, nullptr);
    EXPECT_FALSE(BitArray::AllSetThrough(&a, 64));
    nine[8] = 0x01;
    EXPECT_TRUE(BitArray::AllSetThrough(&a, 64));
}

TEST(BitArray, ByteSpans) {
    Owned a(64);
    struct Case {
        int32_t first, last;
        int64_t offset;
        int32_t count;
    };
    // Offset is first / 8 and count is last / 8 - first / 8 + 1: bits 7 and 8 are neighbours but
    // give 1 - 0 + 1 = 2 bytes, and 9 to 63 gives 7 - 1 + 1 = 7.
    const Case cases[] = {{7, 8, 0, 2}, {0, 0, 0, 1}, {0, 7, 0, 1}, {8, 15, 1, 1}, {9, 63, 1, 7}, {15, 16, 1, 2}};
    for (const Case& c : cases) {
        int64_t offset = -1;
        int32_t count = -1;
        uint8_t* p = BitArray::GetByteSpan(&a.array, c.first, c.last, &offset, &count);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(p, a.array.bits + c.offset);
    }
}

TEST(BitArray, InitCopyTakesItsOwnCopy) {
    uint8_t source[3] = {0xA5, 0x0F, 0x01};
    BitArray a;
    ASSERT_TRUE(BitArray::InitCopy(&a, source, 17));
    EXPECT_EQ(a.byteCount, 3);
    EXPECT_NE(a.bits, source);
    source[0] = 0;
    EXPECT_EQ(a.bits[0], 0xA5);
    EXPECT_EQ(BitArray::Test(&a, 16), 1);
    // 0xA5 and 0x0F hold four set bits each and 0x01 one, which makes 9. The change to source[0]
    // must not show here.
    EXPECT_EQ(BitArray::CountSet(&a), 9u);
    BitArray::Release(&a);
    EXPECT_EQ(a.bits, nullptr);
    BitArray::Release(&a);  // a second release does nothing
}

int g_freed = 0;
void* g_freedBlock = nullptr;
void CountingFree(void* block) {
    ++g_freed;
    g_freedBlock = block;
}

TEST(BitArray, WrapHandsTheOwnedBlockToTheDeallocator) {
    uint8_t storage[16] = {};
    int owner = 0;
    BitArray a;
    // The owner differs from the wrapped address, so the test can tell which of them reaches the
    // deallocator. 33 bits take 5 bytes, and bit 32 falls in byte 4 of the wrap, which is
    // storage[8].
    BitArray::InitWrap(&a, storage + 4, 33, &owner, &CountingFree);
    EXPECT_EQ(a.byteCount, 5);
    BitArray::Set(&a, 32);
    EXPECT_EQ(storage[8], 0x01);
    g_freed = 0;
    BitArray::Release(&a);
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(g_freedBlock, &owner);
}

TEST(BitArray, BadCountsAreRefused) {
    BitArray a;
    EXPECT_FALSE(BitArray::Init(&a, -1));
    EXPECT_EQ(a.bits, nullptr);
    EXPECT_FALSE(BitArray::InitCopy(&a, nullptr, 8));
    // Zero bits is a valid size, unlike a negative count or a null source with bits to copy.
    ASSERT_TRUE(BitArray::Init(&a, 0));
    EXPECT_EQ(a.byteCount, 0);
    EXPECT_TRUE(BitArray::AllSetThrough(&a, -1));
    BitArray::Release(&a);
}

TEST(BitArray, AllocateZeroFillsOnRequest) {
    auto* p = static_cast<uint8_t*>(BitArray::Allocate(64, 1));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p[i], 0);
    BitArray a;
    // The block is passed as its own owner with Memory::Free, so Release gives back what Allocate
    // returned.
    BitArray::InitWrap(&a, p, 512, p, &Memory::Free);
    BitArray::Release(&a);
}

}  // namespace
}  // namespace Zentrova
