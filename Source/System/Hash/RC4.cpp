// RC4 key schedule and stream.
#include <utility>

#include "System/Hash/Digest.h"

namespace Zentrova {

void RC4::Init(RC4* state, const void* key, size_t keyLength) {
    for (int k = 0; k < 256; ++k)
        state->S[k] = uint8_t(k);
    state->i = 0;
    state->j = 0;
    // Without a key, S stays the identity permutation; returning here also avoids a modulo by zero
    // below.
    if (!key || keyLength == 0)
        return;
    const auto* bytes = static_cast<const uint8_t*>(key);
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
        // Short keys repeat: with 5 bytes, step 7 mixes in bytes[2].
        j = uint8_t(j + state->S[k] + bytes[size_t(k) % keyLength]);
        std::swap(state->S[k], state->S[j]);
    }
}

void RC4::Process(RC4* state, void* data, size_t length) {
    if (!data)
        return;
    auto* bytes = static_cast<uint8_t*>(data);
    uint8_t i = state->i, j = state->j;
    uint8_t* S = state->S;
    for (size_t n = 0; n < length; ++n) {
        i = uint8_t(i + 1);
        j = uint8_t(j + S[i]);
        std::swap(S[i], S[j]);
        bytes[n] ^= S[uint8_t(S[i] + S[j])];
    }
    // Saving both indexes lets the next call continue the keystream, so data may be split across
    // calls at any point.
    state->i = i;
    state->j = j;
}

}  // namespace Zentrova
