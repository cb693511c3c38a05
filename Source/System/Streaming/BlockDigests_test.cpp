#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "System/Hash/Digest.h"
#include "System/Streaming/BlockDigests.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace Zentrova::Streaming {
namespace {

// Every lane gives the MD5 of its own block, at the lengths around the padding's edges, for every
// number of blocks; and a block that differs in one bit differs in its lane only.
TEST(BlockDigests, EachLaneIsTheMd5OfItsBlock) {
    const size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 65536};
    const std::string data = Testing::PatternBytes(kDigestLanes * (65536 + 1), 11);
    for (size_t length : lengths) {
        for (size_t count = 1; count <= kDigestLanes; ++count) {
            const char* blocks[kDigestLanes];
            for (size_t i = 0; i < count; ++i) {
                blocks[i] = data.data() + i * length + i;  // unaligned, and each block its own bytes
            }
            uint8_t got[kDigestLanes][16];
            DigestBlocks(blocks, count, length, got);
            for (size_t i = 0; i < count; ++i) {
                uint8_t want[16];
                MD5::Hash(want, blocks[i], length);
                EXPECT_EQ(std::memcmp(got[i], want, 16), 0) << "length " << length << ", " << count << " blocks, lane " << i;
            }
        }
    }
    std::string changed = data.substr(0, kDigestLanes * 1000);
    changed[5 * 1000 + 999] ^= 0x40;
    const char* blocks[kDigestLanes];
    for (size_t i = 0; i < kDigestLanes; ++i) {
        blocks[i] = changed.data() + i * 1000;
    }
    uint8_t got[kDigestLanes][16];
    DigestBlocks(blocks, kDigestLanes, 1000, got);
    for (size_t i = 0; i < kDigestLanes; ++i) {
        uint8_t want[16];
        MD5::Hash(want, data.data() + i * 1000, 1000);
        EXPECT_EQ(std::memcmp(got[i], want, 16) == 0, i != 5) << "lane " << i;
    }
}

}  // namespace
}  // namespace Zentrova::Streaming
