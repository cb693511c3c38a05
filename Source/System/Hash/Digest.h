// MD5 (RFC 1321), SHA-1 (FIPS 180-1) and RC4. Each type is the context record the caller owns; its
// static members work on it in place and allocate nothing. A context is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova {

struct MD5 {
    static constexpr size_t kDigestSize = 16;

    uint32_t bitCountLow;   // bytes hashed times 8, low word
    uint32_t bitCountHigh;  // and high word
    uint32_t state[4];      // A, B, C, D
    uint8_t buffer[64];     // the unfinished block

    static void Init(MD5* context);
    // Feeds bytes; a length of 0 does nothing.
    static void Update(MD5* context, const void* bytes, size_t length);
    // The string's bytes without the terminator; null feeds nothing.
    static void UpdateString(MD5* context, const char* s);
    // Pads, appends the bit count and writes the 16-byte digest. The context must be Init'ed again
    // before reuse.
    static void Final(MD5* context, uint8_t digest[16]);
    static void Hash(uint8_t digest[16], const void* bytes, size_t length);
    // Null hashes nothing (the digest of the empty input).
    static void HashString(uint8_t digest[16], const char* s);
    // As Hash and HashString, with the output zeroed first.
    static void HashCleared(uint8_t digest[16], const void* bytes, size_t length);
    static void HashStringCleared(uint8_t digest[16], const char* s);
};

struct SHA1 {
    static constexpr size_t kDigestSize = 20;

    uint32_t bitCountLow;
    uint32_t bitCountHigh;
    uint32_t state[5];
    uint8_t buffer[64];

    static void Init(SHA1* context);
    static void Update(SHA1* context, const void* bytes, size_t length);
    static void UpdateString(SHA1* context, const char* s);
    // Pads, appends the bit count big-endian and writes the 20-byte digest.
    static void Final(SHA1* context, uint8_t digest[20]);
    static void Hash(uint8_t digest[20], const void* bytes, size_t length);
    static void HashString(uint8_t digest[20], const char* s);
};

struct RC4 {
    uint8_t S[256];
    uint8_t i;
    uint8_t j;

    // The key schedule. A key length of 0 (which callers never pass) leaves the identity permutation.
    static void Init(RC4* state, const void* key, size_t keyLength);
    // XORs the key stream into data in place: encrypts and decrypts alike.
    static void Process(RC4* state, void* data, size_t length);
};

// The contexts keep the field order and widths of their published records; these catch a
// reordered, widened or padded field.
static_assert(offsetof(MD5, bitCountLow) == 0 && offsetof(MD5, bitCountHigh) == 4 && offsetof(MD5, state) == 8 &&
              offsetof(MD5, buffer) == 24 && sizeof(MD5) == 88);
static_assert(offsetof(SHA1, bitCountLow) == 0 && offsetof(SHA1, bitCountHigh) == 4 && offsetof(SHA1, state) == 8 &&
              offsetof(SHA1, buffer) == 28 && sizeof(SHA1) == 92);
static_assert(offsetof(RC4, S) == 0 && offsetof(RC4, i) == 256 && offsetof(RC4, j) == 257 && sizeof(RC4) == 258);

}  // namespace Zentrova
