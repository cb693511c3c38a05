/*
 * Hands out and accounts for the places where file data lies in an archive, with chunk MD5s
 * counted into every size. Sizes turn physical first, then LockDataEnd takes the space mutex and,
 * on first use, works out the data end from the block entries. Allocation tries the free ranges
 * and falls back to appending at the data end. Since a free range still belongs to a block entry,
 * taking or splitting one rewrites that entry and the freeSpace index together. Both must change
 * under the same lock.
 */
#include "System/Kevra/ArchiveSpace.h"

#include "System/Kevra/ArchiveOpen.h"

namespace Zentrova::Kevra {

namespace {

// Rounds up to whole chunks: 4097 bytes in chunks of 4096 make two chunks, so 32 bytes of MD5s.
uint64_t Overhead(uint64_t storedSize, uint32_t chunkSize) {
    return chunkSize == 0 || storedSize == 0 ? 0 : 16 * ((storedSize - 1) / chunkSize + 1);
}

uint64_t ShrinkBy(uint64_t value, uint64_t amount) { return value > amount ? value - amount : 0; }

}  // namespace

uint64_t PhysicalSize(const ArchiveRecord* record, uint64_t storedSize) {
    return storedSize + Overhead(storedSize, record != nullptr ? record->header.md5ChunkSize : 0);
}

bool SplitMD5Overhead(uint64_t area, uint32_t chunkSize, uint64_t* storedSize) {
    // Each full chunk takes chunkSize + 16 bytes of the area. With 4096-byte chunks, 4129 splits
    // into 4097 + 32, but 4113 gives 4081, which needs only 16 more, so the check below refuses
    // it.
    const uint64_t overhead = chunkSize == 0 || area == 0 ? 0 : 16 * ((area - 1) / (uint64_t(chunkSize) + 16) + 1);
    *storedSize = area - overhead;
    return *storedSize + Overhead(*storedSize, chunkSize) == area;
}

void InitArchiveDataEnd(ArchiveRecord* record, uint64_t headerSize) {
    Zentrova::Lock::ScopedLock lock(&record->spaceMutex);
    if (record->dataEnd != kDataEndUnset) {
        return;
    }
    record->reservedBytes = 0;
    uint64_t end = headerSize;
    const uint32_t count = BlockCount(record);
    for (uint32_t i = 0; i < count; ++i) {
        FileEntry entry{};
        // An entry starting below the current end is passed over, and a deleted one does not count
        // either.
        if (LoadBlockEntry(&entry, record, i) && (entry.flags & kBlockExists) != 0 && entry.dataOffset >= end) {
            end = entry.dataOffset + PhysicalSize(record, entry.storedSize);
        }
    }
    record->dataEnd = end;
}

uint64_t LockDataEnd(ArchiveRecord* record) {
    Zentrova::Lock::LockMutex(&record->spaceMutex);
    // The nested lock inside InitArchiveDataEnd works because the mutex is recursive; this
    // function returns with it still held.
    if (record->dataEnd == kDataEndUnset) {
        InitArchiveDataEnd(record, record->header.headerSize);
    }
    return record->dataEnd;
}

void UnlockDataEnd(ArchiveRecord* record) { Zentrova::Lock::UnlockMutex(&record->spaceMutex); }

uint64_t AllocateArchiveSpace(ArchiveRecord* record, uint64_t size, bool reuseFreeSpace, bool alreadyPhysical) {
    const uint64_t need = alreadyPhysical ? size : PhysicalSize(record, size);
    const uint64_t dataEnd = LockDataEnd(record);
    if (reuseFreeSpace) {
        // Keys are physical sizes, so the walk begins at the smallest range that fits and goes on
        // to larger ones while a range cannot be split.
        for (auto range = record->freeSpace.lower_bound(need); range != record->freeSpace.end(); ++range) {
            const uint32_t index = range->second;
            FileEntry entry{};
            if (!LoadBlockEntry(&entry, record, index)) {
                continue;
            }
            const uint64_t at = entry.dataOffset;
            if (range->first == need) {
                // With no stored bytes left, the entry no longer claims the area now given away.
                entry.storedSize = 0;
                StoreBlockEntry(record, index, entry);
                record->freeSpace.erase(range);
                UnlockDataEnd(record);
                return at;
            }
            uint64_t rest = 0;
            if (SplitMD5Overhead(range->first - need, record->header.md5ChunkSize, &rest)) {
                // Read before the erase below, which invalidates range. The caller gets the front
                // of the range and the entry keeps the tail.
                const uint64_t area = range->first - need;
                entry.dataOffset += need;
                entry.storedSize = rest;
                StoreBlockEntry(record, index, entry);
                record->freeSpace.erase(range);
                record->freeSpace.emplace(area, index);
                UnlockDataEnd(record);
                return at;
            }
        }
    }
    record->dataEnd = dataEnd + need;
    record->reservedBytes = ShrinkBy(record->reservedBytes, need);
    UnlockDataEnd(record);
    return dataEnd;
}

void MarkArchiveRangeUsed(ArchiveRecord* record, uint64_t offset, uint64_t size, uint64_t storedSize,
                          bool alreadyPhysical) {
    const uint64_t used = alreadyPhysical ? size : PhysicalSize(record, size);
    const uint64_t stored = alreadyPhysical ? storedSize : PhysicalSize(record, storedSize);
    const uint64_t dataEnd = LockDataEnd(record);
    // Only the last area can be shortened: 500 bytes planned at 1000 with 300 stored move a data
    // end of 1500 to 1300. If something was appended behind it, the end stays.
    if (offset + used == dataEnd) {
        record->dataEnd = offset + stored;
    }
    UnlockDataEnd(record);
}

void CommitFileSpace(ArchiveRecord* record, uint64_t storedSize, uint64_t fileSize) {
    const uint64_t dataEnd = LockDataEnd(record);
    record->dataEnd = dataEnd + PhysicalSize(record, storedSize);
    record->reservedBytes = ShrinkBy(record->reservedBytes, PhysicalSize(record, fileSize));
    UnlockDataEnd(record);
}

}  // namespace Zentrova::Kevra
