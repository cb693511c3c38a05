// The core library's byte buffer template. Buffer<N, T> keeps up to N elements inline (StackBuffer.h
// defines that form); Buffer<0, T> is the plain heap form that whole files and data blocks travel in:
// exactly size elements at data, no spare capacity, no inline store. Not thread-safe.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "System/Util/Buffers.h"

namespace Zentrova::Util {

namespace BufferPrivate {

template <typename T, uint32_t N>
struct BufferData;

// The heap form's two fields, read directly by callers: the element count and the array (null for 0).
template <typename T>
struct BufferData<T, 0> {
    uint32_t size = 0;
    T* data = nullptr;
};

}  // namespace BufferPrivate

template <uint32_t N, typename T = uint8_t>
class Buffer;

template <typename T>
class Buffer<0, T> : public BufferPrivate::BufferData<T, 0> {
    static_assert(std::is_trivially_copyable_v<T>, "Buffer holds plain bytes");

public:
    Buffer() noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept { Take(other); }
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            Memory::FreeHeapBlock(this->data);
            Take(other);
        }
        return *this;
    }
    ~Buffer() { Memory::FreeHeapBlock(this->data); }

    // Holds exactly size elements afterwards. Another size always moves to a fresh array (its new
    // elements unset) keeping the first min(old, new); the same size keeps the array; 0 frees it.
    // Resized by the core's byte-array resize; running out of memory throws std::bad_alloc.
    void Resize(uint32_t size) {
        void* block = this->data;
        if (!Memory::ResizeHeapBlock(block, this->size, size, sizeof(T)))
            throw std::bad_alloc();
        this->data = static_cast<T*>(block);
        this->size = size;
    }

private:
    void Take(Buffer& other) noexcept {
        this->size = other.size;
        this->data = other.data;
        other.size = 0;
        other.data = nullptr;
    }
};

}  // namespace Zentrova::Util
