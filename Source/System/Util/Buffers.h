// Small containers of the core library: a scratch buffer for text conversion, a resizable byte array
// and a small array with one 16-byte element inline. None of them locks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Util {

// Working space: up to 300 bytes inline, above that a heap block of twice the size asked.
class ScratchBuffer {
public:
    static constexpr uint32_t kInline = 300;

    ScratchBuffer() noexcept;
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ~ScratchBuffer();

    // Space for size bytes; earlier contents are not kept. Null (and size 0) when memory runs out.
    char* Allocate(uint32_t size);

    char* Data() noexcept { return data_; }
    uint32_t Size() const noexcept { return size_; }
    size_t Capacity() const noexcept { return capacity_; }
    bool OnHeap() const noexcept { return data_ != inline_; }

private:
    void FreeHeap() noexcept;

    uint32_t size_;
    char* data_;
    size_t capacity_;
    char inline_[kInline];
};

// An array of 16-byte elements; counts 0 and 1 live inline, larger counts in a heap block.
class SmallArray16 {
public:
    static constexpr uint32_t kElementSize = 16;
    // Counts from here on ask for an impossible size.
    static constexpr uint32_t kMaxCount = 1u << 28;

    SmallArray16() noexcept;
    SmallArray16(const SmallArray16&) = delete;
    SmallArray16& operator=(const SmallArray16&) = delete;
    ~SmallArray16();

    // Keeps min(old, new) elements. False, with nothing changed, when the size is impossible or
    // memory runs out.
    bool Resize(uint32_t count);

    uint8_t* Data() noexcept { return data_; }
    const uint8_t* Data() const noexcept { return data_; }
    uint8_t* Element(uint32_t i) noexcept { return data_ + size_t(i) * kElementSize; }
    uint32_t Count() const noexcept { return count_; }
    bool OnHeap() const noexcept { return data_ != inline_; }

private:
    uint32_t count_;
    uint8_t* data_;
    alignas(16) uint8_t inline_[kElementSize];
};

}  // namespace Zentrova::Util

namespace Zentrova::Memory {

// A heap block of exactly size bytes (null for 0). Owns its bytes.
struct ByteArray {
    uint32_t size = 0;
    uint8_t* bytes = nullptr;

    ByteArray() = default;
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;
    ByteArray(ByteArray&& other) noexcept;
    ByteArray& operator=(ByteArray&& other) noexcept;
    ~ByteArray();
};

// The one resize of the core's exact-size heap blocks (byte arrays and the heap form of Buffer):
// count 0 frees the block and nulls it; another count moves to a fresh block of exactly newCount
// elements keeping the first min(count, newCount); the same count keeps the block. False, with
// nothing changed, when memory runs out.
bool ResizeHeapBlock(void*& block, uint32_t count, uint32_t newCount, size_t elementSize);
// Frees a block of ResizeHeapBlock (null allowed).
void FreeHeapBlock(void* block) noexcept;

// Size 0 frees the bytes; another size moves to a new block of exactly that size keeping min(old,
// new) bytes. False, with nothing changed, when memory runs out.
bool ResizeByteArray(ByteArray& array, uint32_t size);

}  // namespace Zentrova::Memory
