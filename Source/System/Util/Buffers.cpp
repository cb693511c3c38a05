#include "System/Util/Buffers.h"

#include <cstdlib>
#include <cstring>

namespace Zentrova::Util {

ScratchBuffer::ScratchBuffer() noexcept : size_(0), data_(inline_), capacity_(kInline) {}

ScratchBuffer::~ScratchBuffer() { FreeHeap(); }

void ScratchBuffer::FreeHeap() noexcept {
    if (OnHeap())
        std::free(data_);
    data_ = inline_;
    capacity_ = kInline;
}

char* ScratchBuffer::Allocate(uint32_t size) {
    FreeHeap();
    size_ = 0;
    if (size > kInline) {
        // Twice the size, so a conversion that grows a little needs no second block.
        size_t capacity = size_t(size) * 2;
        auto* block = static_cast<char*>(std::malloc(capacity));
        if (!block)
            return nullptr;
        data_ = block;
        capacity_ = capacity;
    }
    size_ = size;
    return data_;
}

SmallArray16::SmallArray16() noexcept : count_(0), data_(inline_) {}

SmallArray16::~SmallArray16() {
    if (OnHeap())
        std::free(data_);
}

bool SmallArray16::Resize(uint32_t count) {
    if (count >= kMaxCount)
        return false;
    if (count == count_)
        return true;
    size_t keep = size_t(count < count_ ? count : count_) * kElementSize;
    if (count <= 1) {
        if (OnHeap()) {
            std::memcpy(inline_, data_, keep);
            std::free(data_);
            data_ = inline_;
        }
    } else {
        auto* block = static_cast<uint8_t*>(std::malloc(size_t(count) * kElementSize));
        if (!block)
            return false;
        std::memcpy(block, data_, keep);
        if (OnHeap())
            std::free(data_);
        data_ = block;
    }
    count_ = count;
    return true;
}

}  // namespace Zentrova::Util

namespace Zentrova::Memory {

ByteArray::ByteArray(ByteArray&& other) noexcept : size(other.size), bytes(other.bytes) {
    other.size = 0;
    other.bytes = nullptr;
}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept {
    if (this != &other) {
        std::free(bytes);
        size = other.size;
        bytes = other.bytes;
        other.size = 0;
        other.bytes = nullptr;
    }
    return *this;
}

ByteArray::~ByteArray() { FreeHeapBlock(bytes); }

bool ResizeHeapBlock(void*& block, uint32_t count, uint32_t newCount, size_t elementSize) {
    if (newCount == 0) {
        std::free(block);
        block = nullptr;
    } else if (newCount != count) {
        void* fresh = std::malloc(size_t(newCount) * elementSize);
        if (!fresh)
            return false;
        if (block)
            std::memcpy(fresh, block, size_t(newCount < count ? newCount : count) * elementSize);
        std::free(block);
        block = fresh;
    }
    return true;
}

void FreeHeapBlock(void* block) noexcept { std::free(block); }

bool ResizeByteArray(ByteArray& array, uint32_t size) {
    void* block = array.bytes;
    if (!ResizeHeapBlock(block, array.size, size, 1))
        return false;
    array.bytes = static_cast<uint8_t*>(block);
    array.size = size;
    return true;
}

}  // namespace Zentrova::Memory
