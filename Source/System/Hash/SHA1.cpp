// SHA-1 as FIPS 180-1 gives it, over libcrypto's block function.
#include <cstring>

// The block-level calls are the ones that hash in place into a context of our own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "System/Hash/Blocks.h"
#include "System/Hash/Digest.h"

namespace Zentrova {

namespace {

// The compression function is libcrypto's (SHA extensions where the processor has them): its
// context gets the chaining state, whole blocks only, so that it hashes them in place.
void Transform(uint32_t state[5], const uint8_t* blocks, size_t count) {
    SHA_CTX context{};
    context.h0 = state[0];
    context.h1 = state[1];
    context.h2 = state[2];
    context.h3 = state[3];
    context.h4 = state[4];
    SHA1_Update(&context, blocks, count * 64);
    state[0] = context.h0;
    state[1] = context.h1;
    state[2] = context.h2;
    state[3] = context.h3;
    state[4] = context.h4;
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
