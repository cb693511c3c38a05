// The 64-byte block buffering that MD5 and SHA-1 share: a 64-bit bit count kept as two 32-bit words,
// a buffer of the unfinished block and a transform run on the full blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Zentrova::HashDetail {

// transform(state, blocks, count) runs the compression function over count whole 64-byte blocks.
// Whole blocks of the input go to it in place, in one call; only a partial block is buffered.
template <typename Context, typename Transform>
void FeedBlocks(Context* context, const void* bytes, size_t length, Transform transform) {
    if (length == 0 || !bytes)
        return;
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t used = (context->bitCountLow >> 3) & 63;
    uint64_t bits = ((uint64_t(context->bitCountHigh) << 32) | context->bitCountLow) + uint64_t(length) * 8;
    context->bitCountLow = uint32_t(bits);
    context->bitCountHigh = uint32_t(bits >> 32);
    if (used > 0) {
        size_t take = 64 - used < length ? 64 - used : length;
        std::memcpy(context->buffer + used, in, take);
        used += take;
        in += take;
        length -= take;
        if (used < 64)
            return;
        transform(context->state, context->buffer, 1);
    }
    if (length >= 64) {
        transform(context->state, in, length / 64);
        in += length - length % 64;
        length %= 64;
    }
    if (length > 0)
        std::memcpy(context->buffer, in, length);
}

// Pads with 0x80 and zeros to 56 bytes modulo 64, then appends the bit count, little-endian or
// big-endian.
template <typename Context, typename Transform>
void PadBlocks(Context* context, bool bigEndian, Transform transform) {
    uint64_t bits = (uint64_t(context->bitCountHigh) << 32) | context->bitCountLow;
    uint8_t count[8];
    for (int k = 0; k < 8; ++k)
        count[bigEndian ? 7 - k : k] = uint8_t(bits >> (8 * k));
    size_t used = (context->bitCountLow >> 3) & 63;
    static const uint8_t kPadding[64] = {0x80};
    FeedBlocks(context, kPadding, used < 56 ? 56 - used : 120 - used, transform);
    FeedBlocks(context, count, 8, transform);
}

// The one-shot digest and the string update that MD5 and SHA-1 share.
template <typename Context>
void HashOnce(uint8_t* digest, const void* bytes, size_t length) {
    Context context;
    Context::Init(&context);
    Context::Update(&context, bytes, length);
    Context::Final(&context, digest);
}

template <typename Context>
void UpdateWithString(Context* context, const char* s) {
    if (s)
        Context::Update(context, s, std::strlen(s));
}

}  // namespace Zentrova::HashDetail
