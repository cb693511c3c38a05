// The fixed prefix codes of the PKWARE DCL "implode" format, given by their code lengths. Each code is
// the canonical one (shorter codes first, equal lengths in symbol order) with every bit inverted, sent
// first bit first, least significant bit of each byte first.
#pragma once

#include <cstdint>

namespace System_SComp {

inline constexpr uint32_t kImplodeEndLength = 519;  // the length that ends the data

// A length symbol: the lengths base to base + 2^extraBits - 1, the extra bits following its code.
struct ImplodeLengthSymbol {
    uint16_t base;
    uint8_t extraBits;
    uint8_t codeLength;
};

extern const ImplodeLengthSymbol kImplodeLengthSymbols[16];
// The high six bits of a distance, by value.
extern const uint8_t kImplodeDistanceCodeLengths[64];
// Coded literals, by byte value.
extern const uint8_t kImplodeLiteralCodeLengths[256];

}  // namespace System_SComp
