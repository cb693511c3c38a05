// The transform appliers. Every length and count that comes from a patch is checked before it is used:
// nothing is read outside the difference or the source and nothing is written outside the target.
//
// BSDIFF40 difference as this system stores it (little-endian, nothing compressed):
//   0  "BSDIFF40"
//   8  control block length (8 bytes; the first 4 are read as a 32-bit sign-magnitude number)
//   16 diff block length (read the same way)
//   24 new size (read the same way)
//   32 control block: triples of 32-bit sign-magnitude numbers (add length, copy length, seek)
//      then the diff block (bytes added to source bytes), then the extra block (bytes copied as they
//      are) to the end of the difference.
// "BSD0" packs a difference: a 32-bit unpacked size, then runs: a byte b, followed when bit 7 is set
// by (b & 0x7F) + 1 literal bytes, standing when it is clear for (b & 0x7F) + 1 zero bytes.
#pragma once

#include <cstdint>
#include <memory>

namespace Zentrova::Patch {

inline constexpr uint32_t kBsdiffHeaderSize = 32;

// Error code left when a chunked patch's transform cannot be applied.
inline constexpr int32_t kErrorDataInvalid = 1006;

// The transform of an "XFRM" chunk: its type and its data.
struct Transform {
    uint32_t type;
    const uint8_t* data;
    uint32_t length;
};

// A 32-bit sign-magnitude number: bit 31 the sign, bits 0-30 the magnitude.
int64_t ReadSignMagnitude32(const uint8_t* bytes);

// Applies a chunked patch's transform. "COPY" needs a target of the source's size (they may overlap);
// "COUP" fails without a text; any other type, and "COPY" with unequal sizes, fail with error 1006.
bool ApplyTransform(const Transform& transform, void* target, uint32_t targetSize, const void* source,
                    uint32_t sourceSize);

// Applies a BSDIFF40 difference. Its new size must equal targetSize and every block must be used up
// exactly: a spare control, diff or extra byte fails the apply. Source bytes are added only where the
// old position lies inside the source.
bool ApplyBsdiff40(const uint8_t* difference, uint32_t length, uint8_t* target, uint32_t targetSize,
                   const uint8_t* source, uint32_t sourceSize);

// Unpacks a "BSD0" difference and applies it.
bool ApplyBsd0(const uint8_t* packed, uint32_t length, uint8_t* target, uint32_t targetSize, const uint8_t* source,
               uint32_t sourceSize);

// Unpacks run-length packed data: its size field less headerBytes is the unpacked size (the legacy
// container counts its 24 header bytes in it). *length is the packed length in and the unpacked
// length out. Null when the size field is below headerBytes, the runs cannot fill the size, a
// literal run passes the end of the input, or memory runs out.
std::unique_ptr<uint8_t[]> UnpackRle(const uint8_t* packed, uint32_t* length, uint32_t headerBytes);

}  // namespace Zentrova::Patch
