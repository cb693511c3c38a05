#include "Duvaz/AgentInstaller/Source/Jobs/RedMip.h"

#include <cstring>
#include <vector>

namespace {

constexpr size_t kHeaderBytes = 128;  // the magic, then the 124-byte header
constexpr uint32_t kHeaderSize = 124;
constexpr uint32_t kLinearSizeFlag = 0x80000;
constexpr uint32_t kPitchFlag = 8;
constexpr uint32_t kFourCCFlag = 4;
constexpr uint32_t kMaxMipLevels = 32;
constexpr size_t kFlagsAt = 8;
constexpr size_t kHeightAt = 12;
constexpr size_t kWidthAt = 16;
constexpr size_t kPitchAt = 20;
constexpr size_t kMipCountAt = 28;
constexpr size_t kPixelFlagsAt = 80;
constexpr size_t kFourCCAt = 84;
constexpr size_t kBitsPerPixelAt = 88;
constexpr size_t kCubeMapByteAt = 113;  // the second capability word's byte 1: 0x200 is its bit 1

uint32_t Get32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24; }

void Put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// How one level's bytes follow from its sides: per 4×4 block, or per pixel.
struct Layout {
    uint64_t blockBytes = 0;  // 8 or 16; 0 when uncompressed
    uint64_t pixelBytes = 0;

    // In 64 bits with overflow checked (false), so that a hostile header cannot wrap a size.
    bool LevelSize(uint64_t width, uint64_t height, uint64_t* size) const {
        if (blockBytes != 0) {
            const uint64_t blocksWide = (width + 3) & ~uint64_t(3);
            const uint64_t blocksHigh = (height + 3) & ~uint64_t(3);
            uint64_t bytes = 0;
            if (__builtin_mul_overflow(blocksWide * blocksHigh, blockBytes, &bytes)) return false;
            *size = bytes / 16;
            return true;
        }
        uint64_t row = 0;
        return !__builtin_mul_overflow(width, pixelBytes, &row) && !__builtin_mul_overflow(row, height, size);
    }
};

bool ReadLayout(const uint8_t* header, Layout* layout) {
    if (Get32(header + kPixelFlagsAt) == kFourCCFlag) {
        const uint8_t* code = header + kFourCCAt;
        if (std::memcmp(code, "DXT1", 4) == 0) {
            layout->blockBytes = 8;
        } else if (std::memcmp(code, "DXT3", 4) == 0 || std::memcmp(code, "DXT5", 4) == 0) {
            layout->blockBytes = 16;
        } else {
            return false;
        }
        return true;
    }
    layout->pixelBytes = Get32(header + kBitsPerPixelAt) / 8;
    return layout->pixelBytes != 0;
}

}  // namespace

bool ExtractRedMipData(const uint8_t* source, size_t sourceSize, uint8_t* destination, size_t destinationSize) {
    if (source == nullptr || destination == nullptr || destinationSize <= kHeaderBytes || sourceSize < kHeaderBytes ||
        std::memcmp(source, "DDS ", 4) != 0 || Get32(source + 4) != kHeaderSize) {
        return false;
    }
    Layout layout;
    const uint32_t height = Get32(source + kHeightAt);
    const uint32_t width = Get32(source + kWidthAt);
    const uint32_t mipCount = Get32(source + kMipCountAt);
    if (!ReadLayout(source, &layout) || !IsPowerOfTwo(width) || !IsPowerOfTwo(height) || mipCount == 0 ||
        mipCount > kMaxMipLevels) {
        return false;
    }
    const uint64_t faces = (source[kCubeMapByteAt] & 2) != 0 ? 6 : 1;

    // Each face holds its chain from the largest level to the smallest.
    std::vector<uint64_t> levels(mipCount);
    uint64_t chain = 0;
    for (uint32_t i = 0; i < mipCount; ++i) {
        const uint64_t w = (width >> i) != 0 ? width >> i : 1;
        const uint64_t h = (height >> i) != 0 ? height >> i : 1;
        if (!layout.LevelSize(w, h, &levels[i]) || __builtin_add_overflow(chain, levels[i], &chain)) return false;
    }
    uint64_t allFaces = 0;
    if (__builtin_mul_overflow(chain, faces, &allFaces) || allFaces > sourceSize - kHeaderBytes) return false;

    // The smallest levels, one more at a time, until they fill the wanted size exactly.
    uint64_t wanted = kHeaderBytes;
    uint32_t kept = 0;
    while (wanted < destinationSize && kept < mipCount) {
        wanted += faces * levels[mipCount - 1 - kept];  // at most allFaces + 128: no overflow
        ++kept;
    }
    if (wanted != destinationSize) return false;

    std::memcpy(destination, source, kHeaderBytes);
    std::memcpy(destination, "DDS ", 4);
    Put32(destination + 4, kHeaderSize);
    const uint32_t dropped = mipCount - kept;
    const uint32_t keptHeight = height >> dropped;
    const uint32_t keptWidth = width >> dropped;
    const uint32_t flags = Get32(source + kFlagsAt);
    if ((flags & kLinearSizeFlag) != 0) {
        Put32(destination + kPitchAt, keptHeight * keptWidth);  // before the sides are clamped to 1
    } else if ((flags & kPitchFlag) != 0) {
        Put32(destination + kPitchAt, Get32(source + kPitchAt) >> dropped);
    }
    Put32(destination + kMipCountAt, kept);
    Put32(destination + kHeightAt, keptHeight != 0 ? keptHeight : 1);
    Put32(destination + kWidthAt, keptWidth != 0 ? keptWidth : 1);

    // Each face gives the last bytes of its chain: its smallest levels.
    const uint64_t perFace = (destinationSize - kHeaderBytes) / faces;
    for (uint64_t face = 0; face < faces; ++face) {
        std::memcpy(destination + kHeaderBytes + face * perFace, source + kHeaderBytes + face * chain + (chain - perFace),
                    perFace);
    }
    return true;
}
