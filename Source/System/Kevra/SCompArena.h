// A thread's working memory for the zlib and LZMA coders: 300000 bytes handed out front to back and
// taken back whole once every block is freed, so a coder's set-up and tear-down costs no heap calls.
// Requests that do not fit go to the heap. One thread uses an arena at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_SComp {

class ThreadArena {
public:
    static constexpr size_t kSize = 300000;

    ThreadArena() = default;
    ThreadArena(const ThreadArena&) = delete;
    ThreadArena& operator=(const ThreadArena&) = delete;

    // A block of size bytes aligned to 16; null when neither the arena nor the heap has room.
    void* Allocate(size_t size);
    // Takes back a block of Allocate (from the arena or the heap); null is ignored.
    void Free(void* block);

    // Bytes of the arena in use (blocks on the heap not counted).
    size_t Used() const { return used_; }
    bool Owns(const void* block) const {
        auto* at = static_cast<const uint8_t*>(block);
        return at >= bytes_ && at < bytes_ + kSize;
    }

    // The allocation callbacks in the forms zlib and the LZMA coder take; a null arena (opaque or
    // context) uses the heap.
    static void* ZlibAllocate(void* opaque, unsigned items, unsigned size);
    static void ZlibFree(void* opaque, void* block);
    static void* AllocateIn(void* context, size_t size);
    static void FreeIn(void* context, void* block);

private:
    alignas(16) uint8_t bytes_[kSize];
    size_t used_ = 0;
    size_t live_ = 0;  // arena blocks not yet freed
};

}  // namespace System_SComp
