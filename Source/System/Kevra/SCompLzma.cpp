#include <lzma/LzmaDec.h>

#include "System/Kevra/SComp.h"
#include "System/Kevra/SCompArena.h"
#include "System/Kevra/SCompCoders.h"
#include "System/Kevra/SCompLzmaLayout.h"
#include "System/Kevra/SCompOnDemandServices.h"

namespace System_SComp {

namespace {

// The SDK hands its callbacks the record itself: the arena rides behind the table.
struct ArenaAlloc {
    ISzAlloc table;
    ThreadArena* arena;
};

void* SdkAllocate(void* self, size_t size) {
    return ThreadArena::AllocateIn(static_cast<ArenaAlloc*>(self)->arena, size);
}

void SdkFree(void* self, void* block) { ThreadArena::FreeIn(static_cast<ArenaAlloc*>(self)->arena, block); }

}  // namespace

bool LzmaCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    LzmaAllocator allocator{ThreadArena::AllocateIn, ThreadArena::FreeIn, GetThreadArena()};
    return CompressBufferLzma(in, inSize, out, outSize, &allocator) == 0;
}

bool LzmaDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    if (inSize < kLzmaHeaderBytes) {
        return false;
    }
    uint64_t size = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        size |= static_cast<uint64_t>(in[kLzmaPropertyBytes + i]) << (8 * i);
    }
    bool sized = size != kLzmaUnknownSize;
    if (sized && size > *outSize) {
        return false;
    }
    SizeT produced = sized ? static_cast<SizeT>(size) : *outSize;
    SizeT consumed = inSize - kLzmaHeaderBytes;
    ArenaAlloc alloc{{SdkAllocate, SdkFree}, GetThreadArena()};
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    SRes result = LzmaDecode(out, &produced, in + kLzmaHeaderBytes, &consumed, in, kLzmaPropertyBytes,
                             LZMA_FINISH_END, &status, &alloc.table);
    if (result != SZ_OK) {
        return false;
    }
    bool finished = status == LZMA_STATUS_FINISHED_WITH_MARK ||
                    (sized && status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK && produced == size);
    if (!finished) {
        return false;
    }
    *outSize = static_cast<uint32_t>(produced);
    return true;
}

}  // namespace System_SComp
