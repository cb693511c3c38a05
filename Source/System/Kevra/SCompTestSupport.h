// Helpers of the compression and patch tests: seeded random bytes, the text of the calling thread's
// newest error record, and a test-only encoder of imploded data (the library only decodes it).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/Kevra/SCompImplode.h"

namespace System_SComp::Testing {

inline std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(random());
    }
    return bytes;
}

inline const char* LastErrorText() {
    Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
    return record != nullptr ? record->message : "";
}

// The bits of a PKWARE DCL stream, least significant bit of each byte first.
class BitWriter {
public:
    void Put(uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            PutBit((value >> i) & 1u);
        }
    }
    // A code written as the text of its bits in stream order.
    void PutCode(const char* code) {
        for (; *code != 0; ++code) {
            PutBit(*code == '1');
        }
    }
    void PutBit(uint32_t bit) {
        if (count_ % 8 == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() |= static_cast<uint8_t>(bit << (count_ % 8));
        ++count_;
    }
    std::vector<uint8_t> bytes_;

private:
    size_t count_ = 0;
};

// The length codes in stream order, as the format's description lists them.
struct LengthCode {
    uint32_t base;
    const char* code;
    int extraBits;
};
inline const LengthCode kLengthCodes[] = {
    {2, "101", 0},     {3, "11", 0},      {4, "100", 0},      {5, "011", 0},      {6, "0101", 0},    {7, "0100", 0},
    {8, "0011", 0},    {9, "00101", 0},   {10, "00100", 1},   {12, "00011", 2},   {16, "00010", 3},  {24, "000011", 4},
    {40, "000010", 5}, {72, "000001", 6}, {136, "0000001", 7}, {264, "0000000", 8},
};

// The stream-order codes of a code-length table: canonical codes, every bit inverted.
inline std::vector<std::string> StreamCodes(const uint8_t* lengths, int count) {
    std::vector<std::string> codes(count);
    uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int symbol = 0; symbol < count; ++symbol) {
            if (lengths[symbol] == length) {
                for (int i = length - 1; i >= 0; --i) {
                    codes[symbol] += ((code >> i) & 1u) ? '0' : '1';
                }
                ++code;
            }
        }
        code <<= 1;
    }
    return codes;
}

// A test-only encoder: greedy longest matches within the dictionary, literals otherwise.
inline std::vector<uint8_t> Implode(const std::vector<uint8_t>& data, bool codedLiterals, int dictionaryBits) {
    static const std::vector<std::string> distanceCodes = StreamCodes(kImplodeDistanceCodeLengths, 64);
    static const std::vector<std::string> literalCodes = StreamCodes(kImplodeLiteralCodeLengths, 256);
    BitWriter writer;
    writer.bytes_ = {static_cast<uint8_t>(codedLiterals ? 1 : 0), static_cast<uint8_t>(dictionaryBits)};
    auto putLength = [&writer](uint32_t length) {
        const LengthCode* code = &kLengthCodes[0];
        for (const LengthCode& c : kLengthCodes) {
            if (c.base <= length) {
                code = &c;
            }
        }
        writer.PutCode(code->code);
        writer.Put(length - code->base, code->extraBits);
    };
    const uint32_t window = 64u << dictionaryBits;
    size_t at = 0;
    while (at < data.size()) {
        uint32_t bestLength = 0;
        uint32_t bestDistance = 0;
        for (uint32_t distance = 1; distance <= window && distance <= at; ++distance) {
            uint32_t length = 0;
            while (length < 518 && at + length < data.size() && data[at + length] == data[at + length - distance]) {
                ++length;
            }
            if (length == 2 && distance > 256) {
                continue;  // a length of 2 carries only two low bits
            }
            if (length > bestLength) {
                bestLength = length;
                bestDistance = distance;
            }
        }
        if (bestLength >= 2) {
            writer.PutBit(1);
            putLength(bestLength);
            int lowBits = bestLength == 2 ? 2 : dictionaryBits;
            uint32_t value = bestDistance - 1;
            writer.PutCode(distanceCodes[value >> lowBits].c_str());
            writer.Put(value & ((1u << lowBits) - 1), lowBits);
            at += bestLength;
        } else {
            writer.PutBit(0);
            if (codedLiterals) {
                writer.PutCode(literalCodes[data[at]].c_str());
            } else {
                writer.Put(data[at], 8);
            }
            ++at;
        }
    }
    writer.PutBit(1);
    putLength(kImplodeEndLength);
    return writer.bytes_;
}

}  // namespace System_SComp::Testing
