#include "System/Patch/Appliers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "System/Error/Error.h"
#include "System/Patch/Chunk.h"
#include "System/Patch/Patch.h"

namespace Zentrova::Patch {

namespace {

// Adds source bytes to target[0, count) where the old position lies inside the source.
void AddSource(uint8_t* target, int64_t count, const uint8_t* source, int64_t sourceSize, int64_t oldPosition) {
    int64_t first = std::max<int64_t>(0, -oldPosition);
    int64_t end = std::min<int64_t>(count, sourceSize - oldPosition);
    if (first >= end) {
        return;
    }
    uint8_t* to = target + first;
    const uint8_t* from = source + oldPosition + first;
    for (int64_t i = 0, n = end - first; i < n; ++i) {
        to[i] = static_cast<uint8_t>(to[i] + from[i]);
    }
}

void TransformError(const Transform& transform, uint32_t targetSize, uint32_t sourceSize) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s - apply patch error %u %u %u %u", "ApplyTransform", transform.type,
                  transform.length, targetSize, sourceSize);
    Zentrova::Error::SetLastError(kErrorDataInvalid);
    Zentrova::Error::SetError(kErrorDataInvalid, text, Zentrova::Error::kCategoryArchive);
}

}  // namespace

int64_t ReadSignMagnitude32(const uint8_t* bytes) {
    uint32_t word = ReadLe32(bytes);
    int64_t magnitude = word & 0x7FFFFFFFu;
    return (word & 0x80000000u) ? -magnitude : magnitude;
}

bool ApplyTransform(const Transform& transform, void* target, uint32_t targetSize, const void* source,
                    uint32_t sourceSize) {
    auto* to = static_cast<uint8_t*>(target);
    const auto* from = static_cast<const uint8_t*>(source);
    switch (transform.type) {
    case kTransformBsd0:
        return ApplyBsd0(transform.data, transform.length, to, targetSize, from, sourceSize);
    case kTransformBsdp:
        return ApplyBsdiff40(transform.data, transform.length, to, targetSize, from, sourceSize);
    case kTransformCopy:
        if (targetSize != sourceSize) {
            break;
        }
        if (sourceSize > 0) {
            std::memmove(to, from, sourceSize);
        }
        return true;
    case kTransformCoup:
        return false;
    default:
        break;
    }
    TransformError(transform, targetSize, sourceSize);
    return false;
}

bool ApplyBsdiff40(const uint8_t* difference, uint32_t length, uint8_t* target, uint32_t targetSize,
                   const uint8_t* source, uint32_t sourceSize) {
    if (length < kBsdiffHeaderSize || std::memcmp(difference, "BSDIFF40", 8) != 0) {
        return false;
    }
    const int64_t controlLength = ReadSignMagnitude32(difference + 8);
    const int64_t diffLength = ReadSignMagnitude32(difference + 16);
    const int64_t newSize = ReadSignMagnitude32(difference + 24);
    if (controlLength < 0 || diffLength < 0 || newSize != static_cast<int64_t>(targetSize)) {
        return false;
    }
    // The blocks in order; the extra block runs to the end of the difference.
    const int64_t controlEnd = kBsdiffHeaderSize + controlLength;
    const int64_t diffEnd = controlEnd + diffLength;
    const int64_t extraEnd = length;
    if (diffEnd > extraEnd) {
        return false;
    }
    int64_t control = kBsdiffHeaderSize;
    int64_t diff = controlEnd;
    int64_t extra = diffEnd;
    int64_t newPosition = 0;
    int64_t oldPosition = 0;
    while (newPosition < newSize) {
        if (controlEnd - control < 12) {
            return false;
        }
        const int64_t add = ReadSignMagnitude32(difference + control);
        const int64_t copy = ReadSignMagnitude32(difference + control + 4);
        const int64_t seek = ReadSignMagnitude32(difference + control + 8);
        control += 12;

        if (add < 0 || add > newSize - newPosition || add > diffEnd - diff) {
            return false;
        }
        std::memcpy(target + newPosition, difference + diff, static_cast<size_t>(add));
        AddSource(target + newPosition, add, source, sourceSize, oldPosition);
        diff += add;
        newPosition += add;
        oldPosition += add;

        if (copy < 0 || copy > newSize - newPosition || copy > extraEnd - extra) {
            return false;
        }
        std::memcpy(target + newPosition, difference + extra, static_cast<size_t>(copy));
        extra += copy;
        newPosition += copy;

        oldPosition += seek;
    }
    return control == controlEnd && diff == diffEnd && extra == extraEnd;
}

bool ApplyBsd0(const uint8_t* packed, uint32_t length, uint8_t* target, uint32_t targetSize, const uint8_t* source,
               uint32_t sourceSize) {
    uint32_t unpackedLength = length;
    std::unique_ptr<uint8_t[]> unpacked = UnpackRle(packed, &unpackedLength, 0);
    return unpacked != nullptr && ApplyBsdiff40(unpacked.get(), unpackedLength, target, targetSize, source, sourceSize);
}

std::unique_ptr<uint8_t[]> UnpackRle(const uint8_t* packed, uint32_t* length, uint32_t headerBytes) {
    const uint32_t packedLength = *length;
    if (packedLength < 4) {
        return nullptr;
    }
    uint32_t field = ReadLe32(packed);
    if (field < headerBytes) {
        return nullptr;
    }
    const uint32_t size = field - headerBytes;
    // A run byte gives at most 128 bytes: a larger size cannot be filled, so it is refused before
    // anything is allocated.
    if (size > static_cast<uint64_t>(packedLength - 4) * 128) {
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    if (!out) {
        return nullptr;
    }
    uint32_t produced = 0;
    uint32_t at = 4;
    while (at < packedLength) {
        uint8_t run = packed[at++];
        uint32_t count = (run & 0x7Fu) + 1;
        uint32_t kept = std::min(count, size - produced);
        if (run & 0x80) {
            if (count > packedLength - at) {
                return nullptr;
            }
            std::memcpy(out.get() + produced, packed + at, kept);
            at += count;
        } else {
            std::memset(out.get() + produced, 0, kept);
        }
        produced += kept;
    }
    if (produced != size) {
        return nullptr;
    }
    *length = size;
    return out;
}

}  // namespace Zentrova::Patch
