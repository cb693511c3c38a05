#include "System/Util/Buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "System/Util/Buffers.h"
#include "System/Util/StackBuffer.h"

namespace Zentrova::Util {
namespace {

using HeapBuffer = Buffer<0, unsigned char>;

// The heap form is exactly its two fields, in that order, and callers read them directly.
static_assert(std::is_base_of_v<BufferPrivate::BufferData<unsigned char, 0>, HeapBuffer>);
static_assert(!std::is_polymorphic_v<HeapBuffer>);
using HeapFields = BufferPrivate::BufferData<unsigned char, 0>;
static_assert(offsetof(HeapFields, size) == 0 && offsetof(HeapFields, data) == sizeof(void*));
static_assert(sizeof(HeapBuffer) == 2 * sizeof(void*));
// The inline form still answers to the same template name.
static_assert(std::is_base_of_v<StackBuffer<64, uint8_t>, Buffer<64>>);

void Fill(HeapBuffer& buffer, unsigned char first) {
    for (uint32_t i = 0; i < buffer.size; ++i)
        buffer.data[i] = static_cast<unsigned char>(first + i);
}

bool Holds(const HeapBuffer& buffer, uint32_t count, unsigned char first) {
    for (uint32_t i = 0; i < count; ++i)
        if (buffer.data[i] != static_cast<unsigned char>(first + i))
            return false;
    return true;
}

TEST(HeapBuffer, StartsEmptyAndZeroFreesTheBytes) {
    HeapBuffer buffer;
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data, nullptr);

    buffer.Resize(0);
    EXPECT_EQ(buffer.data, nullptr);

    buffer.Resize(12);
    EXPECT_EQ(buffer.size, 12u);
    ASSERT_NE(buffer.data, nullptr);
    Fill(buffer, 1);
    buffer.Resize(0);
    EXPECT_EQ(buffer.size, 0u);
    EXPECT_EQ(buffer.data, nullptr);
}

TEST(HeapBuffer, ResizeKeepsTheLeadingBytesInAFreshArray) {
    const struct {
        uint32_t from;
        uint32_t to;
        uint32_t kept;
    } cases[] = {{10, 4, 4}, {10, 16, 10}, {1, 100000, 1}, {4096, 4095, 4095}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
        HeapBuffer buffer;
        buffer.Resize(c.from);
        Fill(buffer, 40);
        const unsigned char* before = buffer.data;
        buffer.Resize(c.to);
        EXPECT_EQ(buffer.size, c.to);
        EXPECT_NE(buffer.data, before);  // no spare capacity: a shrink moves too
        EXPECT_TRUE(Holds(buffer, c.kept, 40));
        Fill(buffer, 7);  // every byte of the new size is the buffer's to write (ASan checks)
        EXPECT_TRUE(Holds(buffer, c.to, 7));
    }
}

TEST(HeapBuffer, TheSameSizeKeepsTheArray) {
    HeapBuffer buffer;
    buffer.Resize(10);
    Fill(buffer, 3);
    const unsigned char* before = buffer.data;
    buffer.Resize(10);
    EXPECT_EQ(buffer.data, before);
    EXPECT_EQ(buffer.size, 10u);
    EXPECT_TRUE(Holds(buffer, 10, 3));
}

TEST(HeapBuffer, AMoveHandsTheArrayOver) {
    HeapBuffer first;
    first.Resize(8);
    Fill(first, 9);
    const unsigned char* bytes = first.data;
    HeapBuffer second(std::move(first));
    EXPECT_EQ(first.size, 0u);
    EXPECT_EQ(first.data, nullptr);
    EXPECT_EQ(second.data, bytes);

    HeapBuffer third;
    third.Resize(3);
    third = std::move(second);
    EXPECT_EQ(third.data, bytes);
    EXPECT_EQ(third.size, 8u);
    EXPECT_TRUE(Holds(third, 8, 9));
}

// The heap form and the core's byte array are one resize: the same steps leave the same bytes.
TEST(HeapBuffer, ResizesAsTheByteArrayDoes) {
    const uint32_t steps[] = {0, 7, 7, 3, 0, 0, 20, 1, 65536, 2};
    HeapBuffer buffer;
    Memory::ByteArray array;
    unsigned char next = 1;
    for (uint32_t size : steps) {
        SCOPED_TRACE(size);
        const uint32_t before = buffer.size;
        buffer.Resize(size);
        ASSERT_TRUE(Memory::ResizeByteArray(array, size));
        ASSERT_EQ(buffer.size, array.size);
        EXPECT_EQ(buffer.data == nullptr, array.bytes == nullptr);
        if (size != 0) {
            EXPECT_EQ(std::memcmp(buffer.data, array.bytes, size < before ? size : before), 0);
        }
        for (uint32_t i = 0; i < size; ++i)
            buffer.data[i] = array.bytes[i] = next++;
    }
}

}  // namespace
}  // namespace Zentrova::Util
