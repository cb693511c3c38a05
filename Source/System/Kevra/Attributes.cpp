/*
 * Converts between the attributes file's bytes and the per-entry checksum, time, digest and delta
 * flag. The arrays follow the header in a fixed order, each present only if its flag is set, and
 * reader and writer both take their sizes from LayoutFor. Parsing settles the total size first and
 * then walks the arrays without further bounds checks, so the two steps must change together.
 */
#include "System/Kevra/Attributes.h"

#include <algorithm>
#include <cstring>

#include "System/Kevra/ByteOrder.h"

namespace Zentrova::Kevra {

namespace {

// Sizes in bytes, not offsets; an absent array has size 0.
struct ArrayLayout {
    uint64_t crc32;
    uint64_t fileTimes;
    uint64_t md5;
    uint64_t deltaBits;
};

ArrayLayout LayoutFor(uint64_t entryCount, uint32_t flags) {
    ArrayLayout layout{};
    layout.crc32 = (flags & kAttributeCrc32) ? entryCount * 4 : 0;
    layout.fileTimes = (flags & kAttributeFileTime) ? entryCount * 8 : 0;
    layout.md5 = (flags & kAttributeMd5) ? entryCount * 16 : 0;
    // One bit for each entry but the last, rounded up to bytes: 9 entries need 1 byte, 10 need 2,
    // and 0 or 1 need none.
    layout.deltaBits = (flags & kAttributeDeltaFlag) ? (entryCount + 6) / 8 : 0;
    return layout;
}

bool AnyByteSet(const uint8_t* bytes, size_t count) {
    return std::any_of(bytes, bytes + count, [](uint8_t b) { return b != 0; });
}

}  // namespace

uint64_t AttributesFileSize(uint32_t entryCount, uint32_t flags) {
    ArrayLayout layout = LayoutFor(entryCount, flags);
    return kAttributesHeaderSize + layout.crc32 + layout.fileTimes + layout.md5 + layout.deltaBits;
}

bool ParseAttributes(const uint8_t* data, size_t size, uint32_t blockCount, Attributes* attributes) {
    // The lower bound has to be tested before the flags are read from the header.
    if (size < kAttributesHeaderSize || size > uint64_t(blockCount) * 512 + kAttributesHeaderSize) {
        return false;
    }
    uint32_t flags = LoadLE32(data + 4);
    ArrayLayout layout = LayoutFor(blockCount, flags);
    uint64_t beforeDelta = kAttributesHeaderSize + layout.crc32 + layout.fileTimes + layout.md5;
    uint64_t bitForm = beforeDelta + layout.deltaBits;
    bool fits;
    // Unknown flags may bring further arrays of unknown size, so the known ones must fit and extra
    // bytes are accepted.
    if ((flags & ~uint32_t(kAttributeKnownFlags)) != 0) {
        fits = size >= bitForm;
    } else {
        // Some writers gave the delta flags four bytes per entry; the bits lead that area as well.
        fits = size == bitForm || ((flags & kAttributeDeltaFlag) && size == beforeDelta + uint64_t(blockCount) * 4);
    }
    if (!fits) {
        return false;
    }
    // Filled apart from the caller's object, which stays as it was if parsing fails.
    Attributes parsed;
    parsed.flags = flags;
    const uint8_t* p = data + kAttributesHeaderSize;
    if (flags & kAttributeCrc32) {
        parsed.crc32.resize(blockCount);
        for (uint32_t i = 0; i < blockCount; ++i, p += 4) {
            parsed.crc32[i] = LoadLE32(p);
        }
    }
    if (flags & kAttributeFileTime) {
        parsed.fileTimes.resize(blockCount);
        for (uint32_t i = 0; i < blockCount; ++i, p += 8) {
            parsed.fileTimes[i] = LoadLE64(p);
        }
    }
    if (flags & kAttributeMd5) {
        parsed.md5.assign(p, p + layout.md5);
        p += layout.md5;
    }
    if (flags & kAttributeDeltaFlag) {
        parsed.deltaFlags.assign(blockCount, 0);
        // Stops before the last entry, which has no bit: with 9 blocks, index 8 would read a
        // second byte that the layout does not have. Writing i + 1 also keeps a count of 0 from
        // wrapping.
        for (uint32_t i = 0; i + 1 < blockCount; ++i) {
            // The highest bit comes first: entry 10 is 0x20 in byte 1.
            parsed.deltaFlags[i] = (p[i / 8] & (0x80 >> (i % 8))) != 0;
        }
    }
    *attributes = std::move(parsed);
    return true;
}

// Absent arrays are empty and leave the entries' fields alone; a present one overwrites them,
// zeros included.
void Attributes::ApplyTo(std::vector<FileEntry>* entries) const {
    for (size_t i = 0; i < entries->size(); ++i) {
        FileEntry& entry = (*entries)[i];
        if (i < crc32.size()) {
            entry.crc32 = crc32[i];
        }
        if (i < fileTimes.size()) {
            entry.fileTime = fileTimes[i];
        }
        if ((i + 1) * 16 <= md5.size()) {
            std::memcpy(entry.md5, md5.data() + i * 16, 16);
        }
        if (i < deltaFlags.size()) {
            entry.deltaFlag = deltaFlags[i];
        }
    }
}

std::vector<uint8_t> BuildAttributes(const FileEntry* entries, uint32_t blockCount) {
    uint32_t flags = 0;
    for (uint32_t i = 0; i < blockCount; ++i) {
        // One entry with a value is enough to write that array for all.
        if (entries[i].crc32 != 0) flags |= kAttributeCrc32;
        if (entries[i].fileTime != 0) flags |= kAttributeFileTime;
        if (AnyByteSet(entries[i].md5, 16)) flags |= kAttributeMd5;
        if (entries[i].deltaFlag != 0) flags |= kAttributeDeltaFlag;
    }
    if (flags == 0) {
        return {};
    }
    uint64_t count = uint64_t(blockCount) + 1;  // the attributes file's own entry, zero
    ArrayLayout layout = LayoutFor(count, flags);
    // Zero-filled, so the extra entry needs no write and the delta bits can be set with OR.
    std::vector<uint8_t> file(AttributesFileSize(static_cast<uint32_t>(count), flags), 0);
    StoreLE32(file.data(), kAttributesVersion);
    StoreLE32(file.data() + 4, flags);
    uint8_t* p = file.data() + kAttributesHeaderSize;
    if (flags & kAttributeCrc32) {
        for (uint32_t i = 0; i < blockCount; ++i) {
            StoreLE32(p + i * 4, entries[i].crc32);
        }
        // Steps over the extra entry too: with 8 blocks that is 36 bytes, not 32.
        p += layout.crc32;
    }
    if (flags & kAttributeFileTime) {
        for (uint32_t i = 0; i < blockCount; ++i) {
            StoreLE64(p + i * 8, entries[i].fileTime);
        }
        p += layout.fileTimes;
    }
    if (flags & kAttributeMd5) {
        for (uint32_t i = 0; i < blockCount; ++i) {
            std::memcpy(p + i * 16, entries[i].md5, 16);
        }
        p += layout.md5;
    }
    if (flags & kAttributeDeltaFlag) {
        for (uint32_t i = 0; i < blockCount; ++i) {
            if (entries[i].deltaFlag != 0) {
                p[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            }
        }
    }
    return file;
}

}  // namespace Zentrova::Kevra
