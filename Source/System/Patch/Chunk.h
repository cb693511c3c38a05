// The chunks of a new-style patch: an 8-byte header (id, size) opens every chunk; "PTCH" (16 bytes,
// its size word means nothing), "MD5_" (40 bytes) and "XFRM" (12 bytes and the transform data) come
// in this order, other chunks may stand between them. All numbers are 32-bit little-endian. One
// search walks the chunks over memory, over a patch reader and over an archive file's IO stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "System/Kevra/IOStack.h"
#include "System/Patch/PatchReader.h"

namespace Zentrova::Patch {

// A chunk id: its four letters as one little-endian number.
constexpr uint32_t MakeChunkId(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

// A 32-bit little-endian number of a patch.
inline uint32_t ReadLe32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

inline constexpr uint32_t kPtchChunkId = MakeChunkId("PTCH");
inline constexpr uint32_t kMd5ChunkId = MakeChunkId("MD5_");
inline constexpr uint32_t kXfrmChunkId = MakeChunkId("XFRM");

inline constexpr uint32_t kChunkHeaderSize = 8;
inline constexpr uint32_t kPtchChunkSize = 16;
inline constexpr uint32_t kMd5ChunkSize = 40;
inline constexpr uint32_t kXfrmHeaderSize = 12;

struct ChunkHeader {
    uint32_t id;
    uint32_t size;  // the chunk's length, header included
};

// The "PTCH" chunk as stored.
struct PtchChunk {
    ChunkHeader header;
    uint32_t sourceSize;  // the data before patching
    uint32_t targetSize;  // the data after patching
};
static_assert(sizeof(PtchChunk) == kPtchChunkSize);

// The "MD5_" chunk as stored.
struct Md5Chunk {
    ChunkHeader header;
    uint8_t sourceMd5[16];
    uint8_t targetMd5[16];
};
static_assert(sizeof(Md5Chunk) == kMd5ChunkSize);

// Finds the first chunk with id at or after *position: true with *position at the chunk's first byte
// and its header in header. "PTCH" is stepped over by 16 bytes whatever its size word says; any
// other chunk by its size, and a size of 0 ends the search. A step that would wrap the position or
// pass the end of the source, and a found chunk (other than "PTCH") that would run past the end,
// answer false, so a crafted patch can neither loop nor make a reader leave its buffer.
bool FindChunk(const void* data, size_t size, uint32_t id, uint32_t* position, ChunkHeader* header);
bool FindChunk(PatchReader& reader, uint32_t id, uint32_t* position, ChunkHeader* header);
// Through an archive file's stack; a short read counts as a failed one.
bool FindChunk(const Zentrova::Kevra::IOStream* stream, uint32_t id, uint32_t* position, ChunkHeader* header);

// The "PTCH" or "MD5_" chunk of a patch in memory, copied whole; false when it is missing or ends
// past the buffer.
bool ReadPtchChunk(const void* data, size_t size, PtchChunk* record);
bool ReadMd5Chunk(const void* data, size_t size, Md5Chunk* record);
// The "MD5_" chunk through an archive file's stack: the digests are the 32 bytes after its header.
bool ReadMd5ChunkFromFile(const Zentrova::Kevra::IOStream* stream, Md5Chunk* record);

}  // namespace Zentrova::Patch
