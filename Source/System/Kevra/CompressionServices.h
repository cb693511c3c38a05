// What the archive tables need of the compression front: buffers that carry their method in a
// leading type byte. STAND-IN: only the zlib type (0x02) and plain data work here. The compression
// module's SComp.h declares the same calls with the full coder set: when it lands, this header and
// CompressionServices.cpp go and their includers include "System/Kevra/SComp.h" instead.
#pragma once

#include <cstdint>

namespace System_SComp {

// One entry of a method list: a type byte and the coder's parameter byte.
struct Method {
    uint8_t type;
    uint8_t parameter;
};

inline constexpr uint8_t kTypeZlib = 0x02;

// Compresses source with the best of the methods into destination (which holds at least sourceSize
// bytes). *destinationSize becomes the compressed size plus the type byte, or sourceSize when the
// data stays plain. *needsChecksum is false when the result is 0x02, 0x10 or 0x12 alone. A method
// count of 0 copies the source. False for an unknown method type.
bool Compress(void* destination, uint32_t* destinationSize, bool* needsChecksum, const void* source,
              uint32_t sourceSize, uint32_t methodCount, const Method* methods);

// Expands source into destination: *size is the expected size in and the produced size out. A
// source of the expected size is plain and copied. False (thread error record set) for an empty or
// oversized source, an unknown type or data that does not decode.
bool Decompress(void* destination, uint32_t* size, const void* source, uint32_t sourceSize);

}  // namespace System_SComp
