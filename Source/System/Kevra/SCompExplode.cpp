// The PKWARE DCL "implode" format, decoded.
//
// Two header bytes: the literal mode (0: literals are stored as 8 plain bits, 1: they are coded) and
// the dictionary size as the number of low distance bits (4, 5 or 6 for 1, 2 or 4 KB). Then a bit
// stream, read from the least significant bit of each byte. Each token opens with one bit: 0 for a
// literal, 1 for a copy of an earlier stretch of the output. A copy is a length code, its extra bits,
// a distance code (the high six distance bits) and the low distance bits (two for a length of 2, else
// the dictionary's count); the distance is the whole number plus 1. A length of 519 ends the data.
//
// The three prefix codes are fixed (SCompImplode.h). Extra and low bits are plain numbers, least
// significant bit first.
#include <cstring>

#include "System/Kevra/SCompCoders.h"
#include "System/Kevra/SCompImplode.h"

namespace System_SComp {

// In symbol order; the shortest code (2 bits) stands for length 3.
const ImplodeLengthSymbol kImplodeLengthSymbols[16] = {
    {3, 0, 2},  {2, 0, 3},  {4, 0, 3},  {5, 0, 3},   {6, 0, 4},   {7, 0, 4},   {8, 0, 4},   {9, 0, 5},
    {10, 1, 5}, {12, 2, 5}, {16, 3, 5}, {24, 4, 6},  {40, 5, 6},  {72, 6, 6},  {136, 7, 7}, {264, 8, 7},
};

const uint8_t kImplodeDistanceCodeLengths[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

const uint8_t kImplodeLiteralCodeLengths[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12,  8,  7, 12, 12,  7, 12, 12,  // 0x00
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,  // 0x10
     4, 10,  8, 12, 10, 12, 10,  8,  7,  7,  8,  9,  7,  6,  7,  8,  // 0x20
     7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8, 12, 11,  7,  9, 11,  // 0x30
    12,  6,  7,  6,  6,  5,  7,  8,  8,  6, 11,  9,  6,  7,  6,  6,  // 0x40
     7, 11,  6,  6,  6,  7,  9,  8,  9,  9, 11,  8, 11,  9, 12,  8,  // 0x50
    12,  5,  6,  6,  6,  5,  6,  6,  6,  5, 11,  7,  5,  6,  5,  5,  // 0x60
     6, 10,  5,  5,  5,  5,  8,  7,  8,  8, 10, 11, 11, 12, 12, 12,  // 0x70
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x80
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x90
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xA0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xB0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xC0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xD0
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,  // 0xE0
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xF0
};

namespace {

constexpr int kLengthLookupBits = 7;
constexpr int kDistanceLookupBits = 8;
constexpr int kLiteralLookupBits = 13;

// A decoding table indexed by the next lookupBits bits of the stream (first bit in bit 0): each entry
// holds the symbol and its code length.
struct Entry {
    uint8_t symbol;
    uint8_t length;
};

template <int LookupBits>
struct Lookup {
    Entry entries[1u << LookupBits];
};

template <int LookupBits>
Lookup<LookupBits> BuildLookup(const uint8_t* lengths, int count) {
    Lookup<LookupBits> lookup{};
    uint32_t code = 0;  // canonical code, most significant bit first
    for (int length = 1; length <= LookupBits; ++length) {
        for (int symbol = 0; symbol < count; ++symbol) {
            if (lengths[symbol] != length) {
                continue;
            }
            // The stream carries the inverted code, its first bit the canonical code's top bit.
            uint32_t index = 0;
            for (int i = 0; i < length; ++i) {
                uint32_t bit = ((code >> (length - 1 - i)) & 1u) ^ 1u;
                index |= bit << i;
            }
            for (uint32_t high = 0; high < (1u << (LookupBits - length)); ++high) {
                lookup.entries[index | (high << length)] = {static_cast<uint8_t>(symbol), static_cast<uint8_t>(length)};
            }
            ++code;
        }
        code <<= 1;
    }
    return lookup;
}

struct Tables {
    Lookup<kLengthLookupBits> lengths;
    Lookup<kDistanceLookupBits> distances;
    Lookup<kLiteralLookupBits> literals;
};

const Tables& GetTables() {
    static const Tables tables = [] {
        uint8_t lengthCodeLengths[16];
        for (int i = 0; i < 16; ++i) {
            lengthCodeLengths[i] = kImplodeLengthSymbols[i].codeLength;
        }
        return Tables{BuildLookup<kLengthLookupBits>(lengthCodeLengths, 16),
                      BuildLookup<kDistanceLookupBits>(kImplodeDistanceCodeLengths, 64),
                      BuildLookup<kLiteralLookupBits>(kImplodeLiteralCodeLengths, 256)};
    }();
    return tables;
}

// Bits from the least significant end. Past the input it reads zero bits and counts them, so a token
// that ran past the end is found once it has been read.
class BitReader {
public:
    BitReader(const uint8_t* in, uint32_t size) : in_(in), size_(size) {}

    // At least 32 bits in the buffer afterwards.
    void Fill() {
        while (count_ <= 56) {
            uint64_t byte = 0;
            if (at_ < size_) {
                byte = in_[at_++];
            } else {
                padding_ += 8;
            }
            buffer_ |= byte << count_;
            count_ += 8;
        }
    }
    uint32_t Peek(int bits) const { return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << bits) - 1)); }
    void Drop(int bits) {
        buffer_ >>= bits;
        count_ -= bits;
    }
    uint32_t Take(int bits) {
        uint32_t value = Peek(bits);
        Drop(bits);
        return value;
    }
    // Whether a bit read so far lay past the end of the input.
    bool Overrun() const { return padding_ > static_cast<uint64_t>(count_); }

private:
    const uint8_t* in_;
    uint32_t size_;
    uint32_t at_ = 0;
    uint64_t buffer_ = 0;
    int count_ = 0;
    uint64_t padding_ = 0;  // zero bits added past the end
};

}  // namespace

bool ImplodeDecompress(uint8_t* out, uint32_t* outSize, const uint8_t* in, uint32_t inSize, uint8_t) {
    if (inSize < 2) {
        return false;
    }
    uint8_t literalMode = in[0];
    int dictionaryBits = in[1];
    if (literalMode > 1 || dictionaryBits < 4 || dictionaryBits > 6) {
        return false;
    }
    const Tables& tables = GetTables();
    const uint32_t capacity = *outSize;
    uint32_t produced = 0;
    BitReader bits(in + 2, inSize - 2);
    for (;;) {
        bits.Fill();
        if (bits.Take(1) == 0) {
            uint8_t literal;
            if (literalMode == 1) {
                Entry entry = tables.literals.entries[bits.Peek(kLiteralLookupBits)];
                bits.Drop(entry.length);
                literal = entry.symbol;
            } else {
                literal = static_cast<uint8_t>(bits.Take(8));
            }
            if (bits.Overrun() || produced == capacity) {
                return false;
            }
            out[produced++] = literal;
            continue;
        }
        Entry lengthEntry = tables.lengths.entries[bits.Peek(kLengthLookupBits)];
        bits.Drop(lengthEntry.length);
        const ImplodeLengthSymbol& symbol = kImplodeLengthSymbols[lengthEntry.symbol];
        uint32_t length = symbol.base + bits.Take(symbol.extraBits);
        if (length == kImplodeEndLength) {
            break;
        }
        Entry distanceEntry = tables.distances.entries[bits.Peek(kDistanceLookupBits)];
        bits.Drop(distanceEntry.length);
        int lowBits = length == 2 ? 2 : dictionaryBits;
        uint32_t distance = ((static_cast<uint32_t>(distanceEntry.symbol) << lowBits) | bits.Take(lowBits)) + 1;
        if (bits.Overrun() || distance > produced || length > capacity - produced) {
            return false;
        }
        uint8_t* to = out + produced;
        const uint8_t* from = to - distance;
        if (distance >= length) {
            std::memcpy(to, from, length);
        } else {
            for (uint32_t i = 0; i < length; ++i) {
                to[i] = from[i];
            }
        }
        produced += length;
    }
    if (bits.Overrun()) {
        return false;
    }
    *outSize = produced;
    return true;
}

}  // namespace System_SComp
