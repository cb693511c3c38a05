// A plain bit array over a byte buffer. Bit i lives in byte i >> 3 at bit position i & 7, least
// significant bit first. The caller owns the record; the record owns its buffer through the stored
// deallocator. No locking: one thread uses a record at a time. Callers keep every index below the
// bit count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova {

struct BitArray {
    using Deallocator = void (*)(void* block);

    uint8_t* bits = nullptr;
    int32_t bitCount = 0;
    int32_t byteCount = 0;        // (bitCount + 7) >> 3
    void* owned = nullptr;        // what the deallocator receives
    Deallocator deallocator = nullptr;

    // A zero-filled buffer of its own for bitCount bits. False (record empty) for a negative count or
    // when memory runs out.
    static bool Init(BitArray* array, int32_t bitCount);
    // A buffer of its own filled from the first byte-count bytes of source.
    static bool InitCopy(BitArray* array, const void* source, int32_t bitCount);
    // Takes the caller's buffer; Release hands owned to deallocator (none when it is null).
    static void InitWrap(BitArray* array, uint8_t* bits, int32_t bitCount, void* owned, Deallocator deallocator);
    // Calls the deallocator on the owned block and empties the record; safe to call twice.
    static void Release(BitArray* array);

    static void Set(BitArray* array, int32_t i) { array->bits[i >> 3] |= uint8_t(1u << (i & 7)); }
    static void Clear(BitArray* array, int32_t i) { array->bits[i >> 3] &= uint8_t(~(1u << (i & 7))); }
    static int Test(const BitArray* array, int32_t i) { return (array->bits[i >> 3] >> (i & 7)) & 1; }
    static void ClearAll(BitArray* array);
    // Set bits over the whole byte count (spare high bits of the last byte included); 0 for no bytes.
    static uint64_t CountSet(const BitArray* array);
    // True when bits 0 to last are all set (true for last -1).
    static bool AllSetThrough(const BitArray* array, int32_t last);
    // The byte holding firstBit; *offset is its index, *count the bytes through the one holding lastBit.
    static uint8_t* GetByteSpan(BitArray* array, int32_t firstBit, int32_t lastBit, int64_t* offset,
                                int32_t* count);
    // The module's allocation: flags bit 0 asks for zero-filled memory. Null on failure.
    static void* Allocate(size_t size, uint32_t flags);
};

}  // namespace Zentrova
