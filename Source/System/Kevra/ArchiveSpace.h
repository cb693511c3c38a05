// Space for file data inside an archive: the data end (where appended data goes), the bytes promised
// to files being written, and the free ranges that deleted entries left. All of it is guarded by the
// record's space mutex (recursive), which an appending sectored writer holds from its first raw write
// until its tables are finished.
#pragma once

#include <cstdint>

#include "System/Kevra/Archive.h"

namespace Zentrova::Kevra {

// The data end of a record whose space was never looked at.
inline constexpr uint64_t kDataEndUnset = ~uint64_t(0);

// n stored bytes with the 16-byte MD5 of every chunk behind them (n when the archive has no chunks
// or n is 0).
uint64_t PhysicalSize(const ArchiveRecord* record, uint64_t storedSize);
// Splits a physical area into stored bytes and their chunk MD5s; false when no stored size gives the
// area back exactly.
bool SplitMD5Overhead(uint64_t area, uint32_t chunkSize, uint64_t* storedSize);

// Once, while the data end is unset: the end of the header, moved past every entry in use that
// starts at or after it (in table order); no bytes reserved.
void InitArchiveDataEnd(ArchiveRecord* record, uint64_t headerSize);
// Takes the space mutex and answers the data end (set first when it was unset). Pair with
// UnlockDataEnd.
uint64_t LockDataEnd(ArchiveRecord* record);
void UnlockDataEnd(ArchiveRecord* record);

// An offset for size bytes (the physical size of size unless already physical): a free range of
// exactly the need is taken whole, a larger one split when its rest splits exactly, else the data
// end moves by the need and the reserved bytes shrink by it.
uint64_t AllocateArchiveSpace(ArchiveRecord* record, uint64_t size, bool reuseFreeSpace, bool alreadyPhysical);
// When offset + size is the data end, the data end moves back to offset + storedSize (both made
// physical first unless already physical).
void MarkArchiveRangeUsed(ArchiveRecord* record, uint64_t offset, uint64_t size, uint64_t storedSize,
                          bool alreadyPhysical);
// The end of a write: the data end grows by the physical size of the stored size, the reserved bytes
// shrink by the physical size of the planned file size (never below 0).
void CommitFileSpace(ArchiveRecord* record, uint64_t storedSize, uint64_t fileSize);

}  // namespace Zentrova::Kevra
