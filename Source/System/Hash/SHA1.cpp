// SHA-1 as FIPS 180-1 gives it.
#include <cstring>

#include "System/Hash/Blocks.h"
#include "System/Hash/Digest.h"

namespace Zentrova {

namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Transform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int k = 0; k < 16; ++k)
        w[k] = (uint32_t(block[4 * k]) << 24) | (uint32_t(block[4 * k + 1]) << 16) |
               (uint32_t(block[4 * k + 2]) << 8) | uint32_t(block[4 * k + 3]);
    for (int k = 16; k < 80; ++k)
        w[k] = Rotl(w[k - 3] ^ w[k - 8] ^ w[k - 14] ^ w[k - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int k = 0; k < 80; ++k) {
        uint32_t f, constant;
        if (k < 20) {
            f = (b & c) | (~b & d);
            constant = 0x5a827999;
        } else if (k < 40) {
            f = b ^ c ^ d;
            constant = 0x6ed9eba1;
        } else if (k < 60) {
            f = (b & c) | (b & d) | (c & d);
            constant = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            constant = 0xca62c1d6;
        }
        uint32_t t = Rotl(a, 5) + f + e + constant + w[k];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void SHA1::Init(SHA1* context) {
    context->bitCountLow = 0;
    context->bitCountHigh = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->state[4] = 0xc3d2e1f0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void SHA1::Update(SHA1* context, const void* bytes, size_t length) {
    HashDetail::FeedBlocks(context, bytes, length, Transform);
}

void SHA1::UpdateString(SHA1* context, const char* s) { HashDetail::UpdateWithString(context, s); }

void SHA1::Final(SHA1* context, uint8_t digest[20]) {
    HashDetail::PadBlocks(context, true, Transform);
    for (int k = 0; k < 20; ++k)
        digest[k] = uint8_t(context->state[k / 4] >> (24 - 8 * (k % 4)));
}

void SHA1::Hash(uint8_t digest[20], const void* bytes, size_t length) {
    HashDetail::HashOnce<SHA1>(digest, bytes, length);
}

void SHA1::HashString(uint8_t digest[20], const char* s) { Hash(digest, s, s ? std::strlen(s) : 0); }

}  // namespace Zentrova
