// What the compression front uses of the on-demand patching code, which is not built yet: its LZMA
// buffer compressor. Replace this file with that subsystem's header when it lands.
#pragma once

#include <cstddef>
#include <cstdint>

// Working-memory callbacks handed to the coder; context goes back to both.
struct LzmaAllocator {
    void* (*allocate)(void* context, size_t size);
    void (*free)(void* context, void* block);
    void* context;
};

// LZMA compression of a memory buffer into a memory buffer in the ".lzma" layout (5 property bytes,
// the 64-bit little-endian source size, the raw stream without end mark). *destinationSize is the
// capacity in and the bytes written out. 0 on success; any other value (the output would not fit,
// memory ran out) leaves the destination undefined.
int CompressBufferLzma(const uint8_t* source, uint32_t sourceSize, uint8_t* destination, uint32_t* destinationSize,
                       const LzmaAllocator* allocator);
