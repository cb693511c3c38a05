/*
 * Compresses one buffer into the ".lzma" layout through the SDK encoder, bridging the caller's
 * allocator to the SDK's callback table. The encoder fills in the properties and the raw stream;
 * the size field between them is written afterwards, once encoding has succeeded.
 */
#include "System/Kevra/SCompOnDemandServices.h"

#include <lzma/LzmaEnc.h>

#include "System/Kevra/SCompLzmaLayout.h"

namespace {

struct AllocatorRecord {
    // First member, because the callbacks cast the table pointer they receive back to the record.
    ISzAlloc table;
    const LzmaAllocator* allocator;
};

void* Allocate(void* self, size_t size) {
    const LzmaAllocator* allocator = static_cast<AllocatorRecord*>(self)->allocator;
    return allocator->allocate(allocator->context, size);
}

void Free(void* self, void* block) {
    const LzmaAllocator* allocator = static_cast<AllocatorRecord*>(self)->allocator;
    allocator->free(allocator->context, block);
}

}  // namespace

int CompressBufferLzma(const uint8_t* source, uint32_t sourceSize, uint8_t* destination, uint32_t* destinationSize,
                       const LzmaAllocator* allocator) {
    using System_SComp::kLzmaHeaderBytes;
    using System_SComp::kLzmaPropertyBytes;
    // Also keeps the subtraction for streamSize from wrapping below zero.
    if (*destinationSize < kLzmaHeaderBytes) {
        return SZ_ERROR_OUTPUT_EOF;
    }
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.reduceSize = sourceSize;  // a dictionary no larger than the data
    // One thread keeps the allocator callbacks on the calling thread.
    props.numThreads = 1;
    AllocatorRecord record{{Allocate, Free}, allocator};
    SizeT propsSize = kLzmaPropertyBytes;
    SizeT streamSize = *destinationSize - kLzmaHeaderBytes;
    // The 0 after propsSize turns the end mark off, so a reader depends on the size field to know
    // where the data ends.
    SRes result = LzmaEncode(destination + kLzmaHeaderBytes, &streamSize, source, sourceSize, &props, destination,
                             &propsSize, 0, nullptr, &record.table, &record.table);
    if (result != SZ_OK || propsSize != kLzmaPropertyBytes) {
        return result != SZ_OK ? result : SZ_ERROR_PARAM;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        destination[kLzmaPropertyBytes + i] = static_cast<uint8_t>(static_cast<uint64_t>(sourceSize) >> (8 * i));
    }
    *destinationSize = static_cast<uint32_t>(streamSize + kLzmaHeaderBytes);
    return SZ_OK;
}
