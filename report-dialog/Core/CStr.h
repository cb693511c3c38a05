// The report application's text: NUL-terminated bytes kept inline while they fit N bytes (the NUL
// included), else in a heap block of their own. Moving from inline storage takes a block of exactly
// the size needed; a heap block grows to the larger of the size needed and one and a half times its
// capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

template <uint32_t N>
class CStrT {
    static_assert(N >= 4, "an inline store holds at least a few bytes");

public:
    CStrT() { store_.inlineBytes[0] = '\0'; }
    CStrT(const char* text) : CStrT() { Assign(text); }  // NOLINT: a text converts as it reads
    CStrT(const CStrT& other) : CStrT() { Assign(other.c_str(), other.Length()); }
    CStrT(CStrT&& other) noexcept : CStrT() { Swap(other); }
    CStrT& operator=(const CStrT& other) {
        if (this != &other) {
            Assign(other.c_str(), other.Length());
        }
        return *this;
    }
    CStrT& operator=(CStrT&& other) noexcept {
        Swap(other);
        return *this;
    }
    CStrT& operator=(const char* text) {
        Assign(text);
        return *this;
    }
    ~CStrT() {
        if (heapCapacity_ != 0) {
            free(store_.heap);
        }
    }

    const char* c_str() const { return heapCapacity_ != 0 ? store_.heap : store_.inlineBytes; }
    uint32_t Length() const { return length_; }
    bool Empty() const { return length_ == 0; }
    uint32_t InlineCapacity() const { return inlineCapacity_; }
    uint32_t HeapCapacity() const { return heapCapacity_; }
    // The bytes, writable up to the length (SetLength ends them).
    char* Data() { return heapCapacity_ != 0 ? store_.heap : store_.inlineBytes; }

    // A null text counts as "".
    void Assign(const char* text) { Assign(text, text != nullptr ? strlen(text) : 0); }
    void Assign(const char* text, size_t length) {
        if (text == nullptr) {
            length = 0;
        }
        // The text may lie inside this one: copy it out of harm's way first when the store moves.
        if (text != nullptr && text >= c_str() && text < c_str() + length_ + 1) {
            const std::string copy(text, length);
            Assign(copy.data(), copy.size());
            return;
        }
        Grow(length + 1, false);
        if (length != 0) {
            memcpy(Data(), text, length);
        }
        SetLength(static_cast<uint32_t>(length));
    }
    void Append(const char* text) { Append(text, text != nullptr ? strlen(text) : 0); }
    void Append(const char* text, size_t length) {
        if (text == nullptr || length == 0) {
            return;
        }
        if (text >= c_str() && text < c_str() + length_ + 1) {
            const std::string piece(text, length);  // the store may move while it grows
            Append(piece.data(), piece.size());
            return;
        }
        Grow(static_cast<size_t>(length_) + length + 1, true);
        memcpy(Data() + length_, text, length);
        SetLength(static_cast<uint32_t>(length_ + length));
    }
    void Append(char c) { Append(&c, 1); }
    void Clear() { SetLength(0); }
    // Ends the text after length bytes (within what the store holds).
    void SetLength(uint32_t length) {
        length_ = length;
        Data()[length] = '\0';
    }
    // Makes room for size bytes (the NUL included), keeping the text.
    void Reserve(size_t size) { Grow(size, true); }

    void Swap(CStrT& other) noexcept {
        std::swap(heapCapacity_, other.heapCapacity_);
        std::swap(length_, other.length_);
        std::swap(store_, other.store_);
    }

private:
    void Grow(size_t size, bool keep) {
        const size_t capacity = heapCapacity_ != 0 ? heapCapacity_ : inlineCapacity_;
        if (size <= capacity) {
            return;
        }
        if (size > UINT32_MAX) {
            throw std::bad_alloc();
        }
        if (heapCapacity_ == 0) {
            char* block = static_cast<char*>(malloc(size));
            if (block == nullptr) {
                throw std::bad_alloc();
            }
            if (keep) {
                memcpy(block, store_.inlineBytes, length_ + 1);
            } else {
                block[0] = '\0';
                length_ = 0;
            }
            store_.heap = block;
            heapCapacity_ = static_cast<uint32_t>(size);
            return;
        }
        size_t grown = heapCapacity_ + heapCapacity_ / 2;
        if (grown < size) {
            grown = size;
        }
        if (grown > UINT32_MAX) {
            grown = size;
        }
        char* block = nullptr;
        if (keep) {
            block = static_cast<char*>(realloc(store_.heap, grown));
        } else {
            block = static_cast<char*>(malloc(grown));
            if (block != nullptr) {
                free(store_.heap);
                block[0] = '\0';
                length_ = 0;
            }
        }
        if (block == nullptr) {
            throw std::bad_alloc();
        }
        store_.heap = block;
        heapCapacity_ = static_cast<uint32_t>(grown);
    }

    uint32_t inlineCapacity_ = N;
    uint32_t heapCapacity_ = 0;  // 0 while the text is inline
    uint32_t length_ = 0;
    union Store {
        char inlineBytes[N];
        char* heap;
    } store_;
};
