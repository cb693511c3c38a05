#include "System/BitArray/BitArray.h"

#include <array>
#include <cstring>

#include "System/Memory/Memory.h"

namespace Zentrova {

namespace {

constexpr std::array<uint8_t, 256> MakeBitCounts() {
    std::array<uint8_t, 256> counts{};
    for (unsigned value = 0; value < 256; ++value)
        counts[value] = uint8_t((value & 1) + counts[value >> 1]);
    return counts;
}

constexpr std::array<uint8_t, 256> kBitCounts = MakeBitCounts();

int32_t ByteCountOf(int32_t bitCount) { return int32_t((int64_t(bitCount) + 7) >> 3); }

bool InitOwned(BitArray* array, int32_t bitCount, const void* source) {
    *array = BitArray{};
    if (bitCount < 0)
        return false;
    const int32_t byteCount = ByteCountOf(bitCount);
    // One byte at least, so that an empty array still has a block of its own to free.
    auto* block = static_cast<uint8_t*>(BitArray::Allocate(byteCount > 0 ? size_t(byteCount) : 1,
                                                           source ? 0 : Memory::kZeroFill));
    if (!block)
        return false;
    if (source && byteCount > 0)
        std::memcpy(block, source, size_t(byteCount));
    array->bits = block;
    array->bitCount = bitCount;
    array->byteCount = byteCount;
    array->owned = block;
    array->deallocator = &Memory::Free;
    return true;
}

}  // namespace

bool BitArray::Init(BitArray* array, int32_t bitCount) { return InitOwned(array, bitCount, nullptr); }

bool BitArray::InitCopy(BitArray* array, const void* source, int32_t bitCount) {
    if (!source && bitCount > 0) {
        *array = BitArray{};
        return false;
    }
    return InitOwned(array, bitCount, source ? source : "");
}

void BitArray::InitWrap(BitArray* array, uint8_t* bits, int32_t bitCount, void* owned, Deallocator deallocator) {
    array->bits = bits;
    array->bitCount = bitCount;
    array->byteCount = ByteCountOf(bitCount);
    array->owned = owned;
    array->deallocator = deallocator;
}

void BitArray::Release(BitArray* array) {
    if (array->deallocator && array->owned)
        array->deallocator(array->owned);
    *array = BitArray{};
}

void BitArray::ClearAll(BitArray* array) {
    if (array->byteCount > 0)
        std::memset(array->bits, 0, size_t(array->byteCount));
}

uint64_t BitArray::CountSet(const BitArray* array) {
    uint64_t count = 0;
    for (int32_t i = 0; i < array->byteCount; ++i)
        count += kBitCounts[array->bits[i]];
    return count;
}

bool BitArray::AllSetThrough(const BitArray* array, int32_t last) {
    const uint64_t n = uint64_t(int64_t(last) + 1);
    const uint8_t* p = array->bits;
    for (uint64_t group = 0; group < n / 64; ++group, p += 8) {
        uint32_t words[2];
        std::memcpy(words, p, sizeof words);
        if (words[0] != 0xFFFFFFFFu || words[1] != 0xFFFFFFFFu)
            return false;
    }
    const uint64_t rest = n % 64;
    for (uint64_t i = 0; i < rest / 8; ++i, ++p) {
        if (*p != 0xFF)
            return false;
    }
    if (rest % 8 == 0)
        return true;
    const uint8_t mask = uint8_t((1u << (rest % 8)) - 1);
    return (*p & mask) == mask;
}

uint8_t* BitArray::GetByteSpan(BitArray* array, int32_t firstBit, int32_t lastBit, int64_t* offset,
                               int32_t* count) {
    const int32_t first = firstBit >> 3;
    *offset = first;
    *count = (lastBit >> 3) - first + 1;
    return array->bits + first;
}

void* BitArray::Allocate(size_t size, uint32_t flags) { return Memory::Allocate(size, flags); }

}  // namespace Zentrova
