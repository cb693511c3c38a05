// A buffer that keeps up to N elements inline and moves to an exact-size heap block beyond that, so
// the common case needs no allocation. Not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "System/Util/Buffer.h"

namespace Zentrova::Util {

template <uint32_t N, typename T = uint8_t>
class StackBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "StackBuffer holds plain bytes");

public:
    static constexpr uint32_t kInline = N;

    StackBuffer() noexcept : size_(0), data_(inline_) {}
    StackBuffer(const StackBuffer& other) : StackBuffer() { CopyFrom(other); }
    StackBuffer(StackBuffer&& other) noexcept : StackBuffer() { MoveFrom(other); }
    StackBuffer& operator=(const StackBuffer& other) {
        if (this != &other)
            CopyFrom(other);
        return *this;
    }
    StackBuffer& operator=(StackBuffer&& other) noexcept {
        if (this != &other) {
            FreeHeap();
            MoveFrom(other);
        }
        return *this;
    }
    ~StackBuffer() { FreeHeap(); }

    // Sets the size, keeping min(old, new) elements. Above N every change of size moves to a new
    // heap block of exactly that size; at or below N the data comes back inline. False, with nothing
    // changed, when memory runs out.
    bool Resize(uint32_t size) {
        uint32_t keep = size < size_ ? size : size_;
        if (size > N) {
            if (size != size_) {
                T* block = new (std::nothrow) T[size];
                if (!block)
                    return false;
                std::memcpy(block, data_, keep * sizeof(T));
                FreeHeap();
                data_ = block;
            }
        } else if (OnHeap()) {
            std::memcpy(inline_, data_, keep * sizeof(T));
            FreeHeap();
        }
        size_ = size;
        return true;
    }

    T* Data() noexcept { return data_; }
    const T* Data() const noexcept { return data_; }
    uint32_t Size() const noexcept { return size_; }
    bool OnHeap() const noexcept { return data_ != inline_; }
    T& operator[](uint32_t i) noexcept { return data_[i]; }
    const T& operator[](uint32_t i) const noexcept { return data_[i]; }

private:
    void FreeHeap() noexcept {
        if (OnHeap())
            delete[] data_;
        data_ = inline_;
    }
    void CopyFrom(const StackBuffer& other) {
        size_ = 0;
        if (Resize(other.size_))
            std::memcpy(data_, other.data_, other.size_ * sizeof(T));
    }
    void MoveFrom(StackBuffer& other) noexcept {
        if (other.OnHeap()) {
            data_ = other.data_;
            other.data_ = other.inline_;
        } else {
            std::memcpy(inline_, other.inline_, other.size_ * sizeof(T));
        }
        size_ = other.size_;
        other.size_ = 0;
    }

    uint32_t size_;
    T* data_;
    T inline_[N];
};

// The core library's buffer with N elements inline (Buffer.h holds the heap form, N = 0).
template <uint32_t N, typename T>
class Buffer : public StackBuffer<N, T> {
public:
    using StackBuffer<N, T>::StackBuffer;
};

}  // namespace Zentrova::Util
