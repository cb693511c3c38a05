// The ".lzma" layout shared by the LZMA encoder and decoder: 5 property bytes, then the uncompressed
// size as a 64-bit little-endian number (all ones: unknown, the stream ends with its end mark), then
// the raw stream.
#pragma once

#include <cstdint>

namespace System_SComp {

inline constexpr uint32_t kLzmaPropertyBytes = 5;
inline constexpr uint32_t kLzmaHeaderBytes = kLzmaPropertyBytes + 8;
inline constexpr uint64_t kLzmaUnknownSize = ~uint64_t{0};

}  // namespace System_SComp
