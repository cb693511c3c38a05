#include "System/Util/Buffers.h"
#include "System/Util/Indent.h"
#include "System/Util/StackBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace Zentrova::Util {
namespace {

void FillSequence(uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
}

bool HasSequence(const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (data[i] != static_cast<uint8_t>(i * 7 + 1))
            return false;
    return true;
}

TEST(StackBuffer, InlineThenExactHeapBlocks) {
    StackBuffer<1024> buffer;
    EXPECT_EQ(buffer.Size(), 0u);
    ASSERT_TRUE(buffer.Resize(100));
    EXPECT_FALSE(buffer.OnHeap());
    FillSequence(buffer.Data(), 100);

    ASSERT_TRUE(buffer.Resize(2000));
    EXPECT_TRUE(buffer.OnHeap());
    EXPECT_TRUE(HasSequence(buffer.Data(), 100));
    buffer[1999] = 0xEE;  // the block holds exactly 2000 bytes

    const uint8_t* block = buffer.Data();
    ASSERT_TRUE(buffer.Resize(2000));  // the same size allocates nothing
    EXPECT_EQ(buffer.Data(), block);

    ASSERT_TRUE(buffer.Resize(50));
    EXPECT_FALSE(buffer.OnHeap());
    EXPECT_TRUE(HasSequence(buffer.Data(), 50));
    EXPECT_EQ(buffer.Size(), 50u);

    // A heap buffer moves to a new exact block also when it shrinks.
    ASSERT_TRUE(buffer.Resize(3000));
    FillSequence(buffer.Data(), 3000);
    ASSERT_TRUE(buffer.Resize(1500));
    EXPECT_TRUE(buffer.OnHeap());
    EXPECT_TRUE(HasSequence(buffer.Data(), 1500));
    buffer[1499] = 1;
}

TEST(StackBuffer, CopiesAndMovesKeepTheBytes) {
    StackBuffer<4> small;
    ASSERT_TRUE(small.Resize(4));
    FillSequence(small.Data(), 4);
    StackBuffer<4> copy(small);
    EXPECT_FALSE(copy.OnHeap());
    EXPECT_TRUE(HasSequence(copy.Data(), 4));

    ASSERT_TRUE(small.Resize(64));
    FillSequence(small.Data(), 64);
    StackBuffer<4> heapCopy(small);
    EXPECT_TRUE(heapCopy.OnHeap());
    EXPECT_NE(heapCopy.Data(), small.Data());
    EXPECT_TRUE(HasSequence(heapCopy.Data(), 64));

    const uint8_t* block = small.Data();
    StackBuffer<4> moved(std::move(small));
    EXPECT_EQ(moved.Data(), block);
    EXPECT_EQ(small.Size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(small.OnHeap());

    copy = moved;
    EXPECT_TRUE(HasSequence(copy.Data(), 64));
    moved = std::move(heapCopy);
    EXPECT_TRUE(HasSequence(moved.Data(), 64));

    StackBuffer<4096, char> text;
    ASSERT_TRUE(text.Resize(5000));
    std::memcpy(text.Data(), "kept", 5);
    ASSERT_TRUE(text.Resize(10));
    EXPECT_STREQ(text.Data(), "kept");
}

TEST(ByteArray, ResizesToExactBlocks) {
    Memory::ByteArray array;
    ASSERT_TRUE(Memory::ResizeByteArray(array, 10));
    ASSERT_NE(array.bytes, nullptr);
    FillSequence(array.bytes, 10);
    ASSERT_TRUE(Memory::ResizeByteArray(array, 20));
    EXPECT_EQ(array.size, 20u);
    EXPECT_TRUE(HasSequence(array.bytes, 10));
    array.bytes[19] = 0;
    ASSERT_TRUE(Memory::ResizeByteArray(array, 4));
    EXPECT_TRUE(HasSequence(array.bytes, 4));
    ASSERT_TRUE(Memory::ResizeByteArray(array, 0));
    EXPECT_EQ(array.bytes, nullptr);
    EXPECT_EQ(array.size, 0u);
    ASSERT_TRUE(Memory::ResizeByteArray(array, 0));

    ASSERT_TRUE(Memory::ResizeByteArray(array, 3));
    Memory::ByteArray moved(std::move(array));
    EXPECT_EQ(moved.size, 3u);
    EXPECT_EQ(array.bytes, nullptr);  // NOLINT(bugprone-use-after-move)
}

TEST(ScratchBuffer, InlineUpTo300ThenTwiceTheSize) {
    ScratchBuffer scratch;
    char* p = scratch.Allocate(300);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(scratch.OnHeap());
    std::memset(p, 'a', 300);

    p = scratch.Allocate(301);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(scratch.OnHeap());
    EXPECT_EQ(scratch.Size(), 301u);
    EXPECT_EQ(scratch.Capacity(), 602u);
    std::memset(p, 'b', 602);  // the whole block is usable

    p = scratch.Allocate(1000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(scratch.Capacity(), 2000u);
    p = scratch.Allocate(0);
    EXPECT_FALSE(scratch.OnHeap());
    EXPECT_EQ(scratch.Size(), 0u);
}

TEST(SmallArray16, OneElementInlineMoreOnTheHeap) {
    SmallArray16 array;
    ASSERT_TRUE(array.Resize(1));
    EXPECT_FALSE(array.OnHeap());
    FillSequence(array.Data(), 16);

    ASSERT_TRUE(array.Resize(3));
    EXPECT_TRUE(array.OnHeap());
    EXPECT_TRUE(HasSequence(array.Data(), 16));
    std::memset(array.Element(2), 0x55, 16);

    ASSERT_TRUE(array.Resize(5));
    EXPECT_TRUE(HasSequence(array.Data(), 16));
    EXPECT_EQ(array.Element(2)[15], 0x55);

    ASSERT_TRUE(array.Resize(1));
    EXPECT_FALSE(array.OnHeap());
    EXPECT_TRUE(HasSequence(array.Data(), 16));

    // An impossible size fails like an allocation failure and changes nothing.
    EXPECT_FALSE(array.Resize(SmallArray16::kMaxCount));
    EXPECT_FALSE(array.Resize(0xFFFFFFFFu));
    EXPECT_EQ(array.Count(), 1u);
    EXPECT_TRUE(HasSequence(array.Data(), 16));
    ASSERT_TRUE(array.Resize(0));
    EXPECT_EQ(array.Count(), 0u);
}

TEST(WriteIndented, AppendsSpacesThenTextWithinTheBuffer) {
    struct Case {
        const char* start;
        uint32_t indent;
        const char* text;
        size_t size;
        const char* expected;
        size_t result;
    } cases[] = {
        {"a\n", 4, "item", 32, "a\n    item", 10},
        {"", 0, "item", 32, "item", 4},
        {"", 2, nullptr, 32, "  ", 2},
        {"ab", 6, "item", 6, "ab   ", 5},   // the spaces alone fill the buffer
        {"ab", 2, "item", 7, "ab  it", 6},
    };
    for (const Case& c : cases) {
        char out[40];
        std::memset(out, 'x', sizeof out);
        std::strcpy(out, c.start);
        EXPECT_EQ(WriteIndented({c.indent, c.text}, out, c.size), c.result) << c.expected;
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(out[c.size], 'x');
    }
    char full[2] = {'a', 'b'};
    EXPECT_EQ(WriteIndented({2, "x"}, full, 2), 2u);
    EXPECT_EQ(full[0], 'a');
    EXPECT_EQ(WriteIndented({2, "x"}, nullptr, 8), 0u);
    EXPECT_EQ(WriteIndented({2, "x"}, full, 0), 0u);
}

}  // namespace
}  // namespace Zentrova::Util
