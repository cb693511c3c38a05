// Chunk bitfields and the process-wide factory that makes them. Chunk i is bit (i mod 8) of byte
// i / 8, least significant bit first; 1 means the chunk is local. Every change of a byte is an
// atomic OR or AND, so that threads (and, with a shared factory, processes) marking different
// chunks of one byte never lose each other's bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Storage {

// The transfer slot size: one transfer slot, and the default chunk size of new storage (16384 at
// start). Not to be changed while a slot pool exists.
void SetSlotSize(uint32_t size);
uint32_t GetSlotSize();

struct BitfieldRecord {
    uint8_t* bits = nullptr;
    uint32_t bitCount = 0;
    uint32_t byteCount = 0;                 // (bitCount + 7) / 8
    void* owner = nullptr;                  // what release frees
    void (*release)(void* owner) = nullptr;
};

inline uint32_t BitfieldBytes(uint64_t bitCount) { return static_cast<uint32_t>((bitCount + 7) / 8); }

bool TestBit(const BitfieldRecord* record, uint32_t index);
void SetBit(BitfieldRecord* record, uint32_t index);
void ClearBit(BitfieldRecord* record, uint32_t index);
void SetAllBits(BitfieldRecord* record);
// Set bits among the first bitCount.
uint32_t CountSetBits(const BitfieldRecord* record);
// Whether all of the first bitCount bits are set (true for none).
bool AllBitsSet(const BitfieldRecord* record);

class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    // The record to use in place of record for the storage file at path: record itself, or a shared
    // one (record is then released by the factory). Null when it cannot share: the caller keeps record.
    virtual BitfieldRecord* Share(const char* path, uint64_t bitCount, BitfieldRecord* record) = 0;
    // A new all-zero record; null without memory or for more than 2^32 - 1 bits.
    virtual BitfieldRecord* Create(uint64_t bitCount) = 0;
    // Runs the record's release with its owner, then frees the record. Null is ignored.
    virtual void Release(BitfieldRecord* record) = 0;
};

// Private bitfields in the heap; Share gives the record back unchanged.
class LocalBitfieldFactory : public IBitfieldFactory {
public:
    BitfieldRecord* Share(const char* path, uint64_t bitCount, BitfieldRecord* record) override;
    BitfieldRecord* Create(uint64_t bitCount) override;
    void Release(BitfieldRecord* record) override;
};

// The current factory: at start the process's static local one.
IBitfieldFactory* GetBitfieldFactory();
// Deletes the current factory unless it is the static local one, then installs factory (null puts
// the local one back). Called while no storage is open.
void SetBitfieldFactory(IBitfieldFactory* factory);

}  // namespace Zentrova::Storage
