/*
 * Adapts the LZMA compressor and the SDK decoder to the common coder form, with working memory
 * drawn from the calling thread's arena. Decompression checks the head, derives an output limit
 * from it, decodes in one call and then judges how the stream ended. *outSize changes only on
 * success.
 */
#include <lzma/LzmaDec.h>

#include <cstring>

#include "System/Kevra/SComp.h"
#include "System/Kevra/SCompArena.h"
#include "System/Kevra/SCompCoders.h"
#include "System/LzmaMemory/LzmaMemory.h"

namespace System_SComp {

namespace {

// The SDK hands its callbacks the record itself: the arena rides behind the table.
struct ArenaAlloc {
    // Must stay the first member: the SDK passes back a pointer to the table, and the callbacks
    // cast it to the whole record.
    ISzAlloc table;
    ThreadArena* arena;
};

void* SdkAllocate(void* self, size_t size) {
    return ThreadArena::AllocateIn(static_cast<ArenaAlloc*>(self)->arena, size);
}

void SdkFree(void* self, void* block) { ThreadArena::FreeIn(static_cast<ArenaAlloc*>(self)->arena, block); }

// The compressor's hooks are process-wide, set by the first call: each finds the calling thread's
// arena itself.
void* ArenaAllocate(size_t size) { return ThreadArena::AllocateIn(GetThreadArena(), size); }
void ArenaFree(void* block) { ThreadArena::FreeIn(GetThreadArena(), block); }
void Copy(void* destination, const void* source, size_t size) { std::memmove(destination, source, size); }

}  // namespace

bool LzmaCompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    uint32_t written = 0;
    if (CompressBufferLzma(in, inSize, out, *outSize, &written, ArenaAllocate, ArenaFree, Copy) != 0) {
        return false;
    }
    *outSize = written;
    return true;
}

bool LzmaDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    if (inSize < kLzmaHeadBytes || in[0] != 0) {
        return false;
    }
    // Lowest byte first: E8 03 followed by six zero bytes gives 1000.
    uint64_t size = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        size |= static_cast<uint64_t>(in[kLzmaSizeOffset + i]) << (8 * i);
    }
    bool sized = size != kLzmaUnknownSize;
    if (sized && size > *outSize) {
        return false;
    }
    // With an unknown size the capacity is the only limit on the output.
    SizeT produced = sized ? static_cast<SizeT>(size) : *outSize;
    SizeT consumed = inSize - kLzmaHeadBytes;
    ArenaAlloc alloc{{SdkAllocate, SdkFree}, GetThreadArena()};
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    SRes result = LzmaDecode(out, &produced, in + kLzmaHeadBytes, &consumed, in + kLzmaPropertyOffset,
                             kLzmaPropertyBytes, LZMA_FINISH_END, &status, &alloc.table);
    if (result != SZ_OK) {
        return false;
    }
    // SZ_OK alone does not prove a complete stream. An end mark always does; without one, the
    // stream counts as complete only if the head gave a size and exactly that many bytes came out.
    bool finished = status == LZMA_STATUS_FINISHED_WITH_MARK ||
                    (sized && status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK && produced == size);
    if (!finished) {
        return false;
    }
    *outSize = static_cast<uint32_t>(produced);
    return true;
}

}  // namespace System_SComp
