// MD5 as RFC 1321 gives it.
#include <cstring>

#include "System/Hash/Blocks.h"
#include "System/Hash/Digest.h"

namespace Zentrova {

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (int k = 0; k < 16; ++k)
        x[k] = uint32_t(block[4 * k]) | (uint32_t(block[4 * k + 1]) << 8) | (uint32_t(block[4 * k + 2]) << 16) |
               (uint32_t(block[4 * k + 3]) << 24);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int k = 0; k < 64; ++k) {
        int round = k / 16;
        uint32_t f;
        int g;
        switch (round) {
            case 0: f = (b & c) | (~b & d); g = k; break;
            case 1: f = (b & d) | (c & ~d); g = (5 * k + 1) % 16; break;
            case 2: f = b ^ c ^ d; g = (3 * k + 5) % 16; break;
            default: f = c ^ (b | ~d); g = (7 * k) % 16; break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kSine[k] + x[g], kShift[round][k % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void MD5::Init(MD5* context) {
    context->bitCountLow = 0;
    context->bitCountHigh = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void MD5::Update(MD5* context, const void* bytes, size_t length) {
    HashDetail::FeedBlocks(context, bytes, length, Transform);
}

void MD5::UpdateString(MD5* context, const char* s) { HashDetail::UpdateWithString(context, s); }

void MD5::Final(MD5* context, uint8_t digest[16]) {
    HashDetail::PadBlocks(context, false, Transform);
    for (int k = 0; k < 16; ++k)
        digest[k] = uint8_t(context->state[k / 4] >> (8 * (k % 4)));
}

void MD5::Hash(uint8_t digest[16], const void* bytes, size_t length) {
    HashDetail::HashOnce<MD5>(digest, bytes, length);
}

void MD5::HashString(uint8_t digest[16], const char* s) { Hash(digest, s, s ? std::strlen(s) : 0); }

void MD5::HashCleared(uint8_t digest[16], const void* bytes, size_t length) {
    std::memset(digest, 0, kDigestSize);
    Hash(digest, bytes, length);
}

void MD5::HashStringCleared(uint8_t digest[16], const char* s) {
    std::memset(digest, 0, kDigestSize);
    HashString(digest, s);
}

}  // namespace Zentrova
