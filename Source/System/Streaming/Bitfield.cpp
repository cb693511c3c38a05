/*
 * Keeps one bit per chunk in a byte array and hands out the records that hold these arrays through
 * a replaceable factory. The bit functions reach the bytes through atomic references, so threads
 * may mark and test chunks of one record without a lock. They check the index against bitCount and
 * quietly ignore a null record or an index past the end. A record carries its own release function
 * and owner, which lets a factory free memory it obtained in its own way.
 */
#include "System/Streaming/Bitfield.h"

#include <atomic>
#include <cstring>

#include "System/Memory/Memory.h"

namespace Zentrova::Storage {

namespace {

std::atomic<uint32_t> g_slotSize{16384};

LocalBitfieldFactory g_localFactory;
std::atomic<IBitfieldFactory*> g_factory{&g_localFactory};

// Bits set in each byte value.
struct BitCounts {
    // Filled at compile time; the byte 0xB0, for example, has the count 3.
    uint8_t values[256];
    constexpr BitCounts() : values() {
        for (int i = 0; i < 256; ++i) {
            values[i] = static_cast<uint8_t>((i & 1) + ((i >> 1) & 1) + ((i >> 2) & 1) + ((i >> 3) & 1) +
                                             ((i >> 4) & 1) + ((i >> 5) & 1) + ((i >> 6) & 1) + ((i >> 7) & 1));
        }
    }
};
constexpr BitCounts kBitCounts{};

// The bits of the final byte that belong to chunks.
uint8_t LastByteMask(const BitfieldRecord* record) {
    // With 13 bits the final byte uses 5, so the mask is (1 << 5) - 1 = 0x1F; with 16 bits nothing
    // is left over and the whole byte counts. Both callers return early for an empty record, which
    // has no final byte.
    const uint32_t used = record->bitCount % 8;
    return used == 0 ? uint8_t{0xFF} : static_cast<uint8_t>((1u << used) - 1);
}

void FreeOwner(void* owner) { Memory::Free(owner); }

}  // namespace

void SetSlotSize(uint32_t size) {
    if (size > 0) {
        g_slotSize = size;
    }
}

uint32_t GetSlotSize() { return g_slotSize; }

bool TestBit(const BitfieldRecord* record, uint32_t index) {
    if (record == nullptr || index >= record->bitCount) {
        return false;
    }
    // Index 10 is byte 1, mask 0x04. The relaxed load gives a whole byte value but orders no other
    // memory, so a set bit alone does not publish the chunk's data to this thread.
    const uint8_t byte = std::atomic_ref<uint8_t>(record->bits[index / 8]).load(std::memory_order_relaxed);
    return (byte & (1u << (index % 8))) != 0;
}

void SetBit(BitfieldRecord* record, uint32_t index) {
    if (record != nullptr && index < record->bitCount) {
        std::atomic_ref<uint8_t>(record->bits[index / 8]).fetch_or(static_cast<uint8_t>(1u << (index % 8)));
    }
}

void ClearBit(BitfieldRecord* record, uint32_t index) {
    if (record != nullptr && index < record->bitCount) {
        std::atomic_ref<uint8_t>(record->bits[index / 8]).fetch_and(static_cast<uint8_t>(~(1u << (index % 8))));
    }
}

void SetAllBits(BitfieldRecord* record) {
    if (record == nullptr || record->byteCount == 0) {
        return;
    }
    for (uint32_t i = 0; i + 1 < record->byteCount; ++i) {
        std::atomic_ref<uint8_t>(record->bits[i]).store(0xFF);
    }
    // An OR with the mask leaves the spare bits above bitCount as they were.
    std::atomic_ref<uint8_t>(record->bits[record->byteCount - 1]).fetch_or(LastByteMask(record));
}

uint32_t CountSetBits(const BitfieldRecord* record) {
    if (record == nullptr || record->byteCount == 0) {
        return 0;
    }
    uint32_t count = 0;
    // Bytes are read one after another, so with writers at work the sum is no snapshot of one
    // moment.
    for (uint32_t i = 0; i < record->byteCount; ++i) {
        uint8_t byte = std::atomic_ref<uint8_t>(record->bits[i]).load(std::memory_order_relaxed);
        if (i + 1 == record->byteCount) {
            byte &= LastByteMask(record);
        }
        count += kBitCounts.values[byte];
    }
    return count;
}

bool AllBitsSet(const BitfieldRecord* record) {
    // A null record answers false, whereas an empty one answers true because 0 equals 0.
    return record != nullptr && CountSetBits(record) == record->bitCount;
}

BitfieldRecord* LocalBitfieldFactory::Share(const char*, uint64_t, BitfieldRecord* record) { return record; }

BitfieldRecord* LocalBitfieldFactory::Create(uint64_t bitCount) {
    // The record's bit count has 32 bits; a larger value would be cut short by the cast below.
    if (bitCount > UINT32_MAX) {
        return nullptr;
    }
    auto* record = new (std::nothrow) BitfieldRecord;
    if (record == nullptr) {
        return nullptr;
    }
    record->bitCount = static_cast<uint32_t>(bitCount);
    record->byteCount = BitfieldBytes(bitCount);
    // One byte at least, so that an empty bitfield still has an owner to free.
    record->bits = static_cast<uint8_t*>(Memory::Allocate(record->byteCount + 1, Memory::kZeroFill));
    if (record->bits == nullptr) {
        delete record;
        return nullptr;
    }
    // Owner and release are set together, so that Release frees the array through the record
    // without knowing who allocated it.
    record->owner = record->bits;
    record->release = &FreeOwner;
    return record;
}

void LocalBitfieldFactory::Release(BitfieldRecord* record) {
    if (record == nullptr) {
        return;
    }
    // A record without a release function keeps its bits allocated; only the record itself is
    // deleted.
    if (record->release != nullptr) {
        record->release(record->owner);
    }
    delete record;
}

IBitfieldFactory* GetBitfieldFactory() { return g_factory.load(); }

void SetBitfieldFactory(IBitfieldFactory* factory) {
    // The factory passed in becomes owned here. The exchange comes before the delete, so
    // GetBitfieldFactory already answers the new one when the old one goes. The static local
    // factory is not deleted, nor is a factory that is installed a second time.
    IBitfieldFactory* previous = g_factory.exchange(factory != nullptr ? factory : &g_localFactory);
    if (previous != &g_localFactory && previous != factory) {
        delete previous;
    }
}

}  // namespace Zentrova::Storage
