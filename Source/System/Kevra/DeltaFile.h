// Delta files: a file stored as a binary patch against the same-named file of an older archive. The
// delta metadata layer (0x200) reads a delta file's 28-byte header and hands the file to the delta
// layer (0x400), which resolves the chain of older versions across the open archives (in ascending
// handle order, each level found by the source MD5 its patch names), reads the base, applies every
// patch in turn and answers reads from the newest version.
//
// Stored form: u8 header size 28, u8 0, u8 0, u8 0, u32 marker 0x80000000, u32 patch size, 16-byte
// MD5 of the patch, then the patch (a chunked patch beginning with "PTCH", "MD5_" and "XFRM").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "System/Kevra/FileRecord.h"

namespace Zentrova::Kevra {

inline constexpr uint32_t kDeltaHeaderSize = 28;
inline constexpr uint32_t kDeltaMarker = 0x80000000u;
// A patch and each version it makes are held in memory whole: the largest of either.
inline constexpr uint64_t kMaxDeltaBytes = 0x7FFFFFFF;

// The state of one open delta file, owned by its record (layers.delta).
struct DeltaState {
    uint32_t deltaSize = 0;
    uint64_t targetSize = 0;
    uint8_t written = 0;
    std::vector<uint8_t> applied;  // the patched target after the first partial read
    FileRecord* file = nullptr;
    FileHandle* source = nullptr;  // the next older version, or none
    uint64_t headerOffset = 0;
    uint32_t patchSourceSize = 0;
    uint32_t patchTargetSize = 0;
    uint8_t sourceDigest[16] = {};
    uint8_t targetDigest[16] = {};
    uint8_t deltaDigest[16] = {};
    uint64_t bytesWritten = 0;  // the patch bytes written through this handle
    uint64_t placed = 0;        // the room found for header and patch
};

// The record's delta state, or null.
inline DeltaState* DeltaStateOf(const FileRecord* record) {
    return record != nullptr ? static_cast<DeltaState*>(record->layers.delta) : nullptr;
}

// The applier of a patch buffer to a source buffer into a target buffer of targetSize bytes. The
// patch formats live in a module above this library, which installs its applier here; until then
// (or after null) no patch applies.
using DeltaApplier = bool (*)(const void* patch, uint32_t patchSize, const void* source, uint32_t sourceSize,
                              void* target, uint32_t targetSize);
// Replaces the process-wide applier; the previous one.
DeltaApplier SetDeltaApplier(DeltaApplier applier);

// The delta metadata layer's header read of a file whose stack carries that layer: true at once for
// any other; true when the file now reads through the delta layer.
bool ReadAndInitializeMetadata(FileRecord* file);
// The source and target MD5s of an open delta file; false without delta state.
bool GetDeltaDigests(const FileRecord* file, uint8_t source[16], uint8_t target[16]);

}  // namespace Zentrova::Kevra
