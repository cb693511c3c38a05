/*
 * Builds DDS textures in memory, cuts them with ExtractRedMipData and compares header and level
 * bytes with what the test works out by itself. A Texture describes the source: its size methods
 * feed File, which lays out the whole texture, and SmallestLevels, which takes the expected tail
 * of each face from it. Extract runs the cut and turns a refusal into an empty optional. The tests
 * go from sizes that fit a number of levels, through the full chain, to sizes between levels and
 * headers that must be refused.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/RedMip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian, as DDS fields are stored. The top byte is widened to unsigned first, since
// shifting a byte of 0x80 or more by 24 as an int would reach the sign bit.
uint32_t Get32(const Bytes& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
}
void Put32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A DDS texture as a tool writes it: the header, then each face's chain of levels from the largest
// down, every byte numbered by its face, level and place so that a misplaced copy shows.
struct Texture {
    const char* fourCC = "DXT1";  // "" for uncompressed
    uint32_t bitsPerPixel = 32;
    uint32_t width = 256;
    uint32_t height = 256;
    // A full chain for 256: the last level is 256 >> 8, which is 1.
    uint32_t mips = 9;
    bool cube = false;
    uint32_t flags = 0x1007 | 0x80000;  // caps, height, width, pixel format; linear size
    // Matches no expected result, so a size field copied over instead of rewritten shows up.
    uint32_t pitch = 12345;

    // Compressed sides are rounded up to whole 4×4 blocks: a 2×2 DXT1 level counts as 4×4, and 16
    // × 8 / 16 gives 8 bytes. So the 4×4, 2×2 and 1×1 levels all take the same 8 bytes.
    uint64_t Level(uint32_t i) const {
        const uint64_t w = std::max<uint64_t>(1, width >> i);
        const uint64_t h = std::max<uint64_t>(1, height >> i);
        if (*fourCC == '\0') return w * h * (bitsPerPixel / 8);
        const uint64_t block = std::strcmp(fourCC, "DXT1") == 0 ? 8 : 16;
        return ((w + 3) & ~3ull) * ((h + 3) & ~3ull) * block / 16;
    }
    // One face only. The default texture has 43704 bytes here, so its file is 43832 bytes with the
    // header.
    uint64_t Chain() const {
        uint64_t total = 0;
        for (uint32_t i = 0; i < mips; ++i) total += Level(i);
        return total;
    }
    Bytes Header() const {
        Bytes bytes(128, 0);
        std::memcpy(bytes.data(), "DDS ", 4);
        Put32(bytes, 4, 124);
        Put32(bytes, 8, flags);
        Put32(bytes, 12, height);
        Put32(bytes, 16, width);
        Put32(bytes, 20, pitch);
        Put32(bytes, 28, mips);
        Put32(bytes, 76, 32);
        if (*fourCC != '\0') {
            // The code under test looks for exactly 4 in this field before it reads the four
            // characters. Any other value sends it to the bits per pixel instead.
            Put32(bytes, 80, 4);
            std::memcpy(bytes.data() + 84, fourCC, 4);
        } else {
            Put32(bytes, 80, 0x41);  // RGB with alpha
            Put32(bytes, 88, bitsPerPixel);
        }
        Put32(bytes, 108, 0x401008);        // complex, texture, mip-map
        // The second byte of this field becomes 0xFE, whose bit 1 is the one that makes the code
        // under test count six faces.
        if (cube) Put32(bytes, 112, 0xFE00);  // the cube map and its six faces
        return bytes;
    }
    Bytes File() const {
        Bytes bytes = Header();
        for (int face = 0; face < (cube ? 6 : 1); ++face)
            for (uint32_t i = 0; i < mips; ++i)
                for (uint64_t at = 0; at < Level(i); ++at) bytes.push_back(static_cast<uint8_t>(face * 41 + i * 7 + at));
        return bytes;
    }
    // The smallest levels' bytes of every face, face after face.
    Bytes SmallestLevels(uint32_t kept) const {
        const Bytes file = File();
        Bytes out;
        uint64_t tail = 0;
        for (uint32_t i = mips - kept; i < mips; ++i) tail += Level(i);
        for (int face = 0; face < (cube ? 6 : 1); ++face) {
            // Each face ends after its own full chain, and the kept levels lie just before that
            // end. An 8×8 DXT1 cube has 56 bytes a face; with two levels kept, face 0 gives bytes
            // 168 to 183.
            const size_t end = 128 + (face + 1) * Chain();
            out.insert(out.end(), file.begin() + static_cast<long>(end - tail), file.begin() + static_cast<long>(end));
        }
        return out;
    }
};

// The reduced texture, or nothing; the buffers are of exact sizes, so that a read or write past them
// trips the address sanitizer.
std::optional<Bytes> Extract(const Bytes& source, size_t wanted) {
    Bytes exact(source);
    Bytes out(wanted);
    if (!ExtractRedMipData(exact.data(), exact.size(), out.data(), out.size())) return std::nullopt;
    return out;
}

struct KeptCase {
    const char* name;
    Texture texture;
    uint32_t kept;
    uint32_t width, height;  // in the new header
    uint32_t pitchOrSize;
};

TEST(RedMipTest, TheSmallestLevelsThatFillTheWantedSize) {
    Texture dxt1;
    Texture dxt3;
    dxt3.fourCC = "DXT3";
    dxt3.width = dxt3.height = 64;
    dxt3.mips = 7;
    Texture dxt5 = dxt3;
    dxt5.fourCC = "DXT5";
    // The sides run out at different levels. With three kept the header says 4×2, and the levels
    // behind it are 4×2, 2×1 and 1×1, at 16 bytes each.
    dxt5.width = 128;  // 128×64: 8 levels, the last two 1 high
    dxt5.mips = 8;
    Texture rgba;
    rgba.fourCC = "";
    rgba.width = 16;
    rgba.height = 8;
    rgba.mips = 5;
    // Bit 8 is set and the linear size flag is not, so the pitch is shifted by the dropped levels:
    // 64 >> 3 gives 8 when two of five are kept.
    rgba.flags = 0x100F;  // pitch given
    rgba.pitch = 64;
    Texture rgbaLinear = rgba;
    rgbaLinear.flags = 0x1007 | 0x80000;
    Texture cube = dxt1;
    cube.width = cube.height = 8;
    cube.mips = 4;
    cube.cube = true;
    const KeptCase cases[] = {
        // Three 8-byte levels (1×1, 2×2, 4×4): the header says 4×4, its linear size 16.
        {"DXT1 256x256, 3 of 9 levels", dxt1, 3, 4, 4, 16},
        {"DXT1 256x256, 1 of 9 levels", dxt1, 1, 1, 1, 1},
        {"DXT3 64x64, 4 of 7 levels", dxt3, 4, 8, 8, 64},
        {"DXT5 128x64, 3 of 8 levels", dxt5, 3, 4, 2, 8},
        {"RGBA 16x8, pitch, 2 of 5 levels", rgba, 2, 2, 1, 8},
        // Height 8 >> 4 is 0: the header says 1, while the linear size is taken before that clamp.
        {"RGBA 16x8, linear size, 1 of 5 levels", rgbaLinear, 1, 1, 1, 0},
        {"DXT1 cube map 8x8, 2 of 4 levels", cube, 2, 2, 2, 4},
    };
    for (const KeptCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes levels = c.texture.SmallestLevels(c.kept);
        // The function is told a size, not a level count, so the count in the new header shows
        // which levels it chose.
        const std::optional<Bytes> out = Extract(c.texture.File(), 128 + levels.size());
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(Get32(*out, 12), c.height);
        EXPECT_EQ(Get32(*out, 16), c.width);
        EXPECT_EQ(Get32(*out, 20), c.pitchOrSize);
        EXPECT_EQ(Get32(*out, 28), c.kept);
        // The rest of the header as it was.
        const Bytes header = c.texture.Header();
        // Offset 112 is in the list because a reduced cube map must still be marked as one.
        for (size_t at : {0, 4, 8, 24, 76, 80, 84, 88, 108, 112})
            EXPECT_EQ(Get32(*out, at), Get32(header, at)) << "at " << at;
        EXPECT_TRUE(Bytes(out->begin() + 128, out->end()) == levels);
    }
}

// Nothing is dropped, so sides and level count stay and the linear size is the one field that
// differs, going from 12345 to 65536.
TEST(RedMipTest, EveryLevelGivesTheSourceWithItsRewrittenFields) {
    Texture texture;
    const Bytes source = texture.File();
    const std::optional<Bytes> out = Extract(source, source.size());
    ASSERT_TRUE(out.has_value());
    Bytes expected = source;
    Put32(expected, 20, 256 * 256);  // the linear size is height × width
    EXPECT_TRUE(*out == expected);
}

TEST(RedMipTest, ASizeBetweenLevelBoundariesIsRefused) {
    Texture texture;
    const Bytes source = texture.File();
    // One, two and three levels end at 136, 144 and 152 bytes. 140, 153 and 135 miss those ends,
    // and the last two sizes ask for more than all levels hold.
    for (size_t wanted : {size_t(128 + 8 + 4), size_t(128 + 24 + 1), size_t(128 + 7), source.size() + 1, source.size() + 8})
        EXPECT_FALSE(Extract(source, wanted).has_value()) << wanted;
}

TEST(RedMipTest, OtherFormatsAndHostileHeadersAreRefused) {
    struct HostileCase {
        const char* name;
        Bytes bytes;
        size_t wanted;
    };
    Texture texture;
    const Bytes good = texture.File();
    // Changes one field of a texture that is otherwise accepted, so a refusal can be put down to
    // that field.
    auto with = [&](size_t at, uint32_t value) {
        Bytes bytes = good;
        Put32(bytes, at, value);
        return bytes;
    };
    Texture wide;
    // One level of 2^31 by 4 takes 2^32 bytes, which would wrap to 0 in 32 bits and seem to fit a
    // file with no data.
    wide.width = 1u << 31;
    wide.height = 4;
    wide.mips = 1;
    Texture manyMips = texture;
    manyMips.mips = 33;
    Texture uncompressed;
    uncompressed.fourCC = "";
    // 7 / 8 is 0 in whole numbers, so File adds no level bytes at all.
    uncompressed.bitsPerPixel = 7;  // no whole byte a pixel
    uncompressed.width = uncompressed.height = 4;
    uncompressed.mips = 3;
    Texture hugeRgba;
    hugeRgba.fourCC = "";
    // This gives 2^29 - 1 bytes a pixel. A row of 2^31 pixels still fits in 64 bits, but
    // multiplying by the height does not, so the second overflow check is the one reached.
    hugeRgba.bitsPerPixel = 0xFFFFFFF8u;
    hugeRgba.width = hugeRgba.height = 1u << 31;
    hugeRgba.mips = 1;
    auto withFourCC = [&good](const char* code) {
        Bytes bytes = good;
        for (size_t i = 0; i < 4; ++i) {
            bytes.at(84 + i) = static_cast<uint8_t>(code[i]);
        }
        return bytes;
    };
    const Bytes notDxt = withFourCC("ATI2");
    const Bytes dxt2 = withFourCC("DXT2");
    Bytes magic = good;
    magic[3] = 'X';
    // Most wanted sizes would fit the smallest levels, such as 24 bytes for three of 8, so the
    // size does not cause the refusal. In the cube row the header claims six faces, while the file
    // holds one.
    const HostileCase cases[] = {
        {"another four-character code", notDxt, 128 + 24},
        {"DXT2", dxt2, 128 + 24},
        {"no DDS magic", magic, 128 + 24},
        {"a header size other than 124", with(4, 100), 128 + 24},
        {"2^31 wide, no data behind it", wide.Header(), 128 + 8},
        {"33 mip levels", manyMips.Header(), 128 + 8},
        {"no mip level", with(28, 0), 128 + 8},
        {"a width not a power of two", with(16, 255), 128 + 24},
        {"a height of 0", with(12, 0), 128 + 24},
        {"7 bits a pixel", uncompressed.File(), 128 + 4},
        {"sizes past 64 bits", hugeRgba.Header(), 129},
        {"short: a chain cut", Bytes(good.begin(), good.end() - 1), 128 + 24},
        {"short: the header alone", Bytes(good.begin(), good.begin() + 128), 128 + 8},
        {"short: less than a header", Bytes(good.begin(), good.begin() + 100), 129},
        {"nothing", Bytes(), 129},
        {"a wanted size of the header alone", good, 128},
        {"a cube map whose faces are missing", with(112, 0xFE00), 128 + 6 * 8},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Extract(c.bytes, c.wanted).has_value());
    }
}

}  // namespace
