/*
 * Walks the chunks of a patch from a given position until the wanted id turns up, and copies the
 * size and digest records out. One loop serves memory, a patch reader and an IO stack: each
 * FindChunk overload hands it a bounded read of 8 bytes and the end of its source. The record
 * readers search from position 0 and then check for themselves that the whole record is there.
 */
#include "System/Patch/Chunk.h"

#include <cstring>

namespace Zentrova::Patch {

namespace {

// Positions are 32-bit: a step may reach 2^32 exactly only as an end, never wrap past it.
constexpr uint64_t kPositionLimit = uint64_t{1} << 32;

// The one search over every source. readHeader(position, 8 bytes out) answers whether the bytes could
// be read; bound is the end of the source.
template <class ReadHeader>
bool Search(ReadHeader readHeader, uint64_t bound, uint32_t id, uint32_t* position, ChunkHeader* header) {
    // A buffer may be larger than 4 GB where size_t is 64 bits wide, but a 32-bit position cannot
    // address what lies beyond.
    if (bound > kPositionLimit) {
        bound = kPositionLimit;
    }
    uint32_t at = *position;
    for (;;) {
        uint8_t raw[kChunkHeaderSize];
        if (!readHeader(at, raw)) {
            return false;
        }
        header->id = ReadLe32(raw);
        header->size = ReadLe32(raw + 4);
        if (header->id == id) {
            // The sum is made in 64 bits: at 56 with size 0xFFFFFFFF it is 0x100000037 and fails,
            // where a 32-bit sum would wrap to 55 and pass.
            return id == kPtchChunkId || at + static_cast<uint64_t>(header->size) <= bound;
        }
        uint64_t next;
        if (header->id == kPtchChunkId) {
            next = at + static_cast<uint64_t>(kPtchChunkSize);
        } else if (header->size == 0) {
            return false;
        } else {
            next = at + static_cast<uint64_t>(header->size);
        }
        // A step may land exactly on bound, where the next header read fails. A step to 2^32 would
        // become 0 in the cast below and start the walk again.
        if (next > bound || next >= kPositionLimit) {
            return false;
        }
        // The caller's position follows each step, so a failed search leaves it at the last place
        // tried, not where it began.
        at = static_cast<uint32_t>(next);
        *position = at;
    }
}

}  // namespace

bool FindChunk(const void* data, size_t size, uint32_t id, uint32_t* position, ChunkHeader* header) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    auto read = [bytes, size](uint32_t at, uint8_t* out) {
        if (static_cast<uint64_t>(at) + kChunkHeaderSize > size) {
            return false;
        }
        std::memcpy(out, bytes + at, kChunkHeaderSize);
        return true;
    };
    return Search(read, size, id, position, header);
}

bool FindChunk(PatchReader& reader, uint32_t id, uint32_t* position, ChunkHeader* header) {
    auto read = [&reader](uint32_t at, uint8_t* out) { return reader.Read(at, kChunkHeaderSize, out); };
    return Search(read, reader.Size(), id, position, header);
}

bool FindChunk(const Zentrova::Kevra::IOStream* stream, uint32_t id, uint32_t* position, ChunkHeader* header) {
    auto read = [stream](uint32_t at, uint8_t* out) {
        uint32_t got = 0;
        return Zentrova::Kevra::IOReadAt(stream, at, out, kChunkHeaderSize, &got) && got == kChunkHeaderSize;
    };
    // The stream's end is not known here, so only a short read reveals it. A chunk whose body is
    // cut off is still found, and the caller has to check its own read.
    return Search(read, kPositionLimit, id, position, header);
}

namespace {

// The first chunk with id in a patch in memory when its whole record of recordSize bytes lies within
// the buffer; null otherwise.
const uint8_t* FindWholeChunk(const void* data, size_t size, uint32_t id, uint32_t recordSize,
                              ChunkHeader* header) {
    uint32_t at = 0;
    // The search does not check the length of "PTCH", and an "MD5_" size word may be smaller than
    // the 40 bytes that are read.
    if (!FindChunk(data, size, id, &at, header) || static_cast<uint64_t>(at) + recordSize > size) {
        return nullptr;
    }
    return static_cast<const uint8_t*>(data) + at;
}

}  // namespace

// The search writes into record->header, so the header may have changed even when the answer is
// false.
bool ReadPtchChunk(const void* data, size_t size, PtchChunk* record) {
    const uint8_t* chunk = FindWholeChunk(data, size, kPtchChunkId, kPtchChunkSize, &record->header);
    if (chunk == nullptr) {
        return false;
    }
    record->sourceSize = ReadLe32(chunk + 8);
    record->targetSize = ReadLe32(chunk + 12);
    return true;
}

bool ReadMd5Chunk(const void* data, size_t size, Md5Chunk* record) {
    const uint8_t* chunk = FindWholeChunk(data, size, kMd5ChunkId, kMd5ChunkSize, &record->header);
    if (chunk == nullptr) {
        return false;
    }
    std::memcpy(record->sourceMd5, chunk + 8, sizeof(record->sourceMd5));
    std::memcpy(record->targetMd5, chunk + 24, sizeof(record->targetMd5));
    return true;
}

bool ReadMd5ChunkFromFile(const Zentrova::Kevra::IOStream* stream, Md5Chunk* record) {
    uint32_t at = 0;
    if (!FindChunk(stream, kMd5ChunkId, &at, &record->header)) {
        return false;
    }
    uint8_t digests[32];
    uint32_t got = 0;
    // The digests go through a local buffer, so a short read leaves those in record as they were.
    if (!Zentrova::Kevra::IOReadAt(stream, static_cast<uint64_t>(at) + kChunkHeaderSize, digests,
                                   sizeof(digests), &got) ||
        got != sizeof(digests)) {
        return false;
    }
    std::memcpy(record->sourceMd5, digests, 16);
    std::memcpy(record->targetMd5, digests + 16, 16);
    return true;
}

}  // namespace Zentrova::Patch
