// Little-endian loads and stores of the archive formats' fixed-width fields (any alignment, any host
// byte order), and a byte copy that accepts empty ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Zentrova::Kevra {

inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t LoadLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t LoadLE64(const uint8_t* p) {
    return static_cast<uint64_t>(LoadLE32(p)) | static_cast<uint64_t>(LoadLE32(p + 4)) << 32;
}

inline void StoreLE16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

inline void StoreLE32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline void StoreLE64(uint8_t* p, uint64_t value) {
    StoreLE32(p, static_cast<uint32_t>(value));
    StoreLE32(p + 4, static_cast<uint32_t>(value >> 32));
}

// memcpy that takes an empty range as null (an empty vector's data()).
inline void CopyBytes(void* to, const void* from, size_t count) {
    if (count != 0) {
        std::memcpy(to, from, count);
    }
}

}  // namespace Zentrova::Kevra
