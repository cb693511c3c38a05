/*
 * Serves 16-byte-aligned working memory from a per-thread buffer, with the heap as fallback.
 * GetThreadArena fetches the calling thread's arena, the static callbacks receive it as their
 * context, and Allocate and Free keep its books. Space returns only when the live count drops to
 * zero, so each arena block must be freed exactly once.
 */
#include "System/Kevra/SCompArena.h"

#include <cstdlib>
#include <new>

#include "System/Kevra/SComp.h"
#include "System/Thread/ThreadLocalStorage.h"

namespace System_SComp {

namespace {

constexpr size_t kAlignment = 16;

Zentrova::ThreadLocalStorage::Key arenaKey;

void* MakeArena(void*) { return new (std::nothrow) ThreadArena(); }
void DestroyArena(void* arena) { delete static_cast<ThreadArena*>(arena); }

void* HeapAllocate(size_t size) {
    void* block = nullptr;
    // posix_memalign may answer size 0 with null, which would look like a failure, so one byte is
    // requested instead.
    return posix_memalign(&block, kAlignment, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

}  // namespace

void* ThreadArena::Allocate(size_t size) {
    // Rounding keeps used_ a multiple of 16: 100 bytes take 112. A size close to the maximum wraps
    // to a small number, which the test rounded >= size rejects.
    size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
    if (rounded >= size && rounded <= kSize - used_) {
        void* block = bytes_ + used_;
        used_ += rounded;
        ++live_;
        return block;
    }
    return HeapAllocate(size);
}

void ThreadArena::Free(void* block) {
    if (block == nullptr) {
        return;
    }
    if (!Owns(block)) {
        std::free(block);
        return;
    }
    if (--live_ == 0) {
        used_ = 0;
    }
}

void* ThreadArena::ZlibAllocate(void* opaque, unsigned items, unsigned size) {
    // Widened before multiplying, so a 64-bit size_t holds the full product.
    size_t total = static_cast<size_t>(items) * size;
    return AllocateIn(opaque, total);
}

void ThreadArena::ZlibFree(void* opaque, void* block) { FreeIn(opaque, block); }

void* ThreadArena::AllocateIn(void* context, size_t size) {
    auto* arena = static_cast<ThreadArena*>(context);
    return arena != nullptr ? arena->Allocate(size) : HeapAllocate(size);
}

void ThreadArena::FreeIn(void* context, void* block) {
    auto* arena = static_cast<ThreadArena*>(context);
    if (arena != nullptr) {
        arena->Free(block);
    } else {
        std::free(block);
    }
}

ThreadArena* GetThreadArena() {
    return static_cast<ThreadArena*>(Zentrova::ThreadLocalStorage::GetValue(&arenaKey, MakeArena, nullptr, DestroyArena));
}

void FreeThreadArenaKey() {
    if (Zentrova::ThreadLocalStorage::IsCreated(&arenaKey)) {
        // The value is cleared while its key still exists.
        Zentrova::ThreadLocalStorage::ClearValue(&arenaKey);
        Zentrova::ThreadLocalStorage::DeleteKey(&arenaKey);
    }
}

}  // namespace System_SComp
