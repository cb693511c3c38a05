// The shared bitfield factory: the chunk bitfield of a storage file lives in a named shared-memory
// segment, so that every process of this user that opens the same storage file sees one bitfield.
//
// Segment "/<32 hex digits>-<uid>": the digits are the MD5 of the storage file's full path
// (lower-cased, '/' separators) followed by the decimal byte count of the bitfield; the suffix is the
// effective user id. Its first page(s) hold a header, the bit bytes follow:
//   u32 lock word (pid of the process holding the header lock, 0 free, negative: damaged)
//   u32 user count
//   u32 process ids[64] (0: free)
// The segment is created 0600 and used only while it belongs to this user alone and has the exact
// size (Memory::SharedMemoryOpenPrivate); a damaged header is removed and made afresh once. When
// a segment cannot be used the store keeps its private bitfield: sharing only saves refetches.
#pragma once

#include <cstdint>
#include <string>

#include "System/Streaming/Bitfield.h"

namespace Zentrova::Storage {

inline constexpr uint32_t kSegmentProcessSlots = 64;

struct SharedBitfieldHeader {
    int32_t lockWord;
    uint32_t userCount;
    int32_t processIds[kSegmentProcessSlots];
};
static_assert(sizeof(SharedBitfieldHeader) == 264);

// The segment name of a storage file's bitfield ("/" + digest + "-" + uid); empty when the path
// cannot be made absolute.
std::string SharedBitfieldName(const char* path, uint32_t byteCount);

class SharedLocalityFactory : public IBitfieldFactory {
public:
    // A record over the shared segment of path's bitfield (the caller's bits are copied in when this
    // process is the segment's first user; record itself is then released). Null when the segment
    // cannot be used; the caller keeps record.
    BitfieldRecord* Share(const char* path, uint64_t bitCount, BitfieldRecord* record) override;
    BitfieldRecord* Create(uint64_t bitCount) override;
    void Release(BitfieldRecord* record) override;
};

// With any flag but 1: raises the open-file limit and installs a new SharedLocalityFactory. Flag 1
// changes nothing. The agent calls it with 0 at start.
void InstallSharedBitfieldFactory(uint32_t flag);
// The soft open-file limit raised to 10240, or to the hard limit when that is lower.
bool RaiseOpenFileLimit();
// Puts the process's local factory back (the agent's end).
void ResetBitfieldFactory();

}  // namespace Zentrova::Storage
