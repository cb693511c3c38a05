// The "(attributes)" file: per-block extras (CRC32, file time, MD5, delta flag) behind an 8-byte
// header {version 100, flags}. With n block entries the arrays are n x u32, n x u64, n x 16 bytes
// and a bit array of (n + 6) / 8 bytes for every entry but the last (the attributes file itself),
// bit i under the mask 0x80 >> (i mod 8) of byte i / 8. The file is not enciphered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "System/Kevra/ArchiveTables.h"

namespace Zentrova::Kevra {

inline constexpr uint32_t kAttributeCrc32 = 1;
inline constexpr uint32_t kAttributeFileTime = 2;
inline constexpr uint32_t kAttributeMd5 = 4;
inline constexpr uint32_t kAttributeDeltaFlag = 8;
inline constexpr uint32_t kAttributeKnownFlags = 15;

inline constexpr uint32_t kAttributesVersion = 100;
inline constexpr size_t kAttributesHeaderSize = 8;

// The size of an attributes file with the flagged arrays for entryCount entries (bit form).
uint64_t AttributesFileSize(uint32_t entryCount, uint32_t flags);

// The values of an attributes file, one per block entry (absent kinds stay empty).
struct Attributes {
    uint32_t flags = 0;  // as stored
    std::vector<uint32_t> crc32;
    std::vector<uint64_t> fileTimes;
    std::vector<uint8_t> md5;         // 16 bytes per entry
    std::vector<uint8_t> deltaFlags;  // 0 or 1 per entry

    // Copies the present kinds into the entries (entries.size() must be the block count read for).
    void ApplyTo(std::vector<FileEntry>* entries) const;
};

// Reads an attributes file for blockCount entries. False (the file is then ignored and the archive
// stays usable) when it is shorter than 8 bytes or longer than blockCount x 512 + 8, when its arrays
// do not fit, or, with no flag beyond 1, 2, 4 and 8, when its size is not the flagged arrays'
// exactly; a delta-flag area of blockCount x 4 bytes is accepted in place of the bit array.
bool ParseAttributes(const uint8_t* data, size_t size, uint32_t blockCount, Attributes* attributes);

// The attributes file the writer stores for blockCount entries: arrays for blockCount + 1 entries,
// the last (the attributes file's own) zero; a kind is flagged only when some entry has a non-zero
// value of it. Empty when no kind is flagged (no file is written then).
std::vector<uint8_t> BuildAttributes(const FileEntry* entries, uint32_t blockCount);

}  // namespace Zentrova::Kevra
