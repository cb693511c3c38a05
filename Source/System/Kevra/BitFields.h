// Bit fields of up to 64 bits (wider counts are cut to 64) packed into byte arrays, least significant bit first: bit i lives in
// byte i / 8 at bit i mod 8, and a field's low bits come first. Bits past the array read as 0 and
// are not written, so a field read from outside data never leaves its array.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Kevra {

inline uint64_t ReadBitField(const uint8_t* bytes, size_t size, uint64_t position, uint32_t count) {
    count = count < 64 ? count : 64;
    uint64_t value = 0;
    uint64_t at = position >> 3;
    uint32_t shift = static_cast<uint32_t>(position & 7);
    for (uint32_t done = 0; done < count && at < size; ++at) {
        uint32_t take = 8 - shift < count - done ? 8 - shift : count - done;
        uint64_t bits = (bytes[at] >> shift) & ((1u << take) - 1);
        value |= bits << done;
        done += take;
        shift = 0;
    }
    return value;
}

inline void WriteBitField(uint8_t* bytes, size_t size, uint64_t position, uint32_t count, uint64_t value) {
    count = count < 64 ? count : 64;
    uint64_t at = position >> 3;
    uint32_t shift = static_cast<uint32_t>(position & 7);
    for (uint32_t done = 0; done < count && at < size; ++at) {
        uint32_t take = 8 - shift < count - done ? 8 - shift : count - done;
        uint32_t mask = ((1u << take) - 1) << shift;
        uint32_t bits = static_cast<uint32_t>((value >> done) << shift) & mask;
        bytes[at] = static_cast<uint8_t>((bytes[at] & ~mask) | bits);
        done += take;
        shift = 0;
    }
}

// The number of significant bits of value (0 for 0).
inline uint32_t BitLength(uint64_t value) { return value == 0 ? 0 : 64 - static_cast<uint32_t>(__builtin_clzll(value)); }

// Bytes holding count bits.
inline uint64_t BytesForBits(uint64_t count) { return (count + 7) / 8; }

}  // namespace Zentrova::Kevra
