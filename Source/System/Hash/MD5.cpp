// MD5 as RFC 1321 gives it, over libcrypto's block function.
#include <cstring>

// The block-level calls are the ones that hash in place into a context of our own.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "System/Hash/Blocks.h"
#include "System/Hash/Digest.h"

namespace Zentrova {

namespace {

// The compression function is libcrypto's (its assembly for this processor): its context gets the
// chaining state, whole blocks only, so that it hashes them in place without buffering.
void Transform(uint32_t state[4], const uint8_t* blocks, size_t count) {
    MD5_CTX context{};
    context.A = state[0];
    context.B = state[1];
    context.C = state[2];
    context.D = state[3];
    MD5_Update(&context, blocks, count * 64);
    state[0] = context.A;
    state[1] = context.B;
    state[2] = context.C;
    state[3] = context.D;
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
