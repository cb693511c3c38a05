/*
 * Computes MD5 digests for a group of equally long blocks, eight at a time when AVX2 is present
 * and one by one otherwise. DigestBlocks chooses the path and fills unused lanes, DigestLanes
 * walks the blocks and builds their padding, and Compress mixes one 64-byte chunk of every lane
 * into the state. Lane i of each vector belongs to block i from loading to output, and no step
 * mixes lanes. The vector path depends on the common length, because all lanes need the same
 * number of chunks.
 */
#include "System/Streaming/BlockDigests.h"

#include <immintrin.h>

#include <cstring>

#include "System/Hash/Digest.h"

namespace Zentrova::Streaming {

namespace {

// Allows AVX2 instructions in the marked functions only, so the rest of the file can run on any
// processor. Marked functions must be reached only after HasAvx2 has answered true.
#define DIGEST_AVX2 __attribute__((target("avx2")))

// Takes the shift counts from a register, so s need not be a compile-time constant. The values in
// kShifts lie between 4 and 23, which keeps both shifts within 1 to 31.
DIGEST_AVX2 inline __m256i Rotate(__m256i x, int s) {
    return _mm256_or_si256(_mm256_sll_epi32(x, _mm_cvtsi32_si128(s)), _mm256_srl_epi32(x, _mm_cvtsi32_si128(32 - s)));
}

DIGEST_AVX2 inline int Load(const uint8_t* at) {
    int32_t word;
    // The copy permits blocks at any address; a direct read through an int pointer would demand
    // alignment.
    std::memcpy(&word, at, 4);
    return word;
}

// Gathers word j of the eight chunks. The setr form puts chunks[0] in the lowest lane, which is
// the order in which DigestLanes later reads the stored state.
DIGEST_AVX2 inline __m256i Word(const uint8_t* const* chunks, int j) {
    return _mm256_setr_epi32(Load(chunks[0] + 4 * j), Load(chunks[1] + 4 * j), Load(chunks[2] + 4 * j),
                             Load(chunks[3] + 4 * j), Load(chunks[4] + 4 * j), Load(chunks[5] + 4 * j),
                             Load(chunks[6] + 4 * j), Load(chunks[7] + 4 * j));
}

// One additive constant for each of the 64 steps, the same for all lanes.
constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Left rotation of each step: four amounts per round, repeated four times.
constexpr int kShifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                             5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                             4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                             6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// One 64-byte chunk of each lane into the lanes' state.
DIGEST_AVX2 void Compress(__m256i state[4], const uint8_t* const* chunks) {
    __m256i m[16];
    for (int j = 0; j < 16; ++j) {
        m[j] = Word(chunks, j);
    }
    const __m256i ones = _mm256_set1_epi32(-1);
    __m256i a = state[0], b = state[1], c = state[2], d = state[3];
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
        __m256i f;
        int g;
        if (i < 16) {
            // Picks bits of c where b is 1 and bits of d where it is 0, with three operations
            // instead of four.
            f = _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
            g = i;
        } else if (i < 32) {
            f = _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)));
            // The & 15 is modulo 16, so each round visits all sixteen words in its own order: i =
            // 16 takes word 1 and i = 17 takes word 6.
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);
            g = (3 * i + 5) & 15;
        } else {
            // The XOR with all ones stands in for NOT, which AVX2 lacks as an instruction.
            f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)));
            g = (7 * i) & 15;
        }
        f = _mm256_add_epi32(_mm256_add_epi32(f, a),
                             _mm256_add_epi32(m[g], _mm256_set1_epi32(static_cast<int>(kSines[i]))));
        // The old a is already inside f, so it may be overwritten. The order matters: each
        // variable is copied on before it is replaced, and b changes last because c needs its old
        // value.
        a = d;
        d = c;
        c = b;
        b = _mm256_add_epi32(b, Rotate(f, kShifts[i]));
    }
    // The chunk's result is added to the state it started from; the next chunk continues from the
    // sum.
    state[0] = _mm256_add_epi32(state[0], a);
    state[1] = _mm256_add_epi32(state[1], b);
    state[2] = _mm256_add_epi32(state[2], c);
    state[3] = _mm256_add_epi32(state[3], d);
}

DIGEST_AVX2 void DigestLanes(const char* const* blocks, size_t length, uint8_t (*digests)[16]) {
    __m256i state[4] = {_mm256_set1_epi32(0x67452301), _mm256_set1_epi32(static_cast<int>(0xefcdab89)),
                        _mm256_set1_epi32(static_cast<int>(0x98badcfe)), _mm256_set1_epi32(0x10325476)};
    const uint8_t* chunks[kDigestLanes];
    const size_t whole = length / 64;
    for (size_t n = 0; n < whole; ++n) {
        for (size_t lane = 0; lane < kDigestLanes; ++lane) {
            chunks[lane] = reinterpret_cast<const uint8_t*>(blocks[lane]) + 64 * n;
        }
        Compress(state, chunks);
    }
    // The padding: the rest, 0x80, zeros, and the length in bits, in one or two chunks.
    const size_t rest = length % 64;
    // The 0x80 byte and the 8-byte length need 9 bytes. A rest of 55 just fits, 55 + 9 = 64, while
    // 56 needs a second chunk. A length of 64 leaves a rest of 0 and still gets one chunk of
    // padding.
    const size_t tailChunks = rest < 56 ? 1 : 2;
    alignas(32) uint8_t tails[kDigestLanes][128];
    const uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (size_t lane = 0; lane < kDigestLanes; ++lane) {
        uint8_t* tail = tails[lane];
        std::memset(tail, 0, sizeof tails[lane]);
        std::memcpy(tail, blocks[lane] + 64 * whole, rest);
        tail[rest] = 0x80;
        for (int i = 0; i < 8; ++i) {
            // The length goes into the last 8 bytes of the final chunk, lowest byte first: from
            // offset 56 with one chunk, from 120 with two.
            tail[64 * tailChunks - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
        }
    }
    for (size_t n = 0; n < tailChunks; ++n) {
        for (size_t lane = 0; lane < kDigestLanes; ++lane) {
            chunks[lane] = tails[lane] + 64 * n;
        }
        Compress(state, chunks);
    }
    // The aligned store below requires 32-byte alignment of each row, and a row of eight words is
    // exactly 32 bytes.
    alignas(32) uint32_t words[4][kDigestLanes];
    for (int k = 0; k < 4; ++k) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(words[k]), state[k]);
    }
    for (size_t lane = 0; lane < kDigestLanes; ++lane) {
        for (int k = 0; k < 4; ++k) {
            for (int i = 0; i < 4; ++i) {
                // Writes every state word lowest byte first, as MD5 defines its output.
                digests[lane][4 * k + i] = static_cast<uint8_t>(words[k][lane] >> (8 * i));
            }
        }
    }
}

bool HasAvx2() {
    // Also right when first asked from a constructor that runs before the compiler's own.
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return has;
}

}  // namespace

bool DigestsBlocksTogether() { return HasAvx2(); }

void DigestBlocks(const char* const* blocks, size_t count, size_t length, uint8_t (*digests)[16]) {
    // Below three blocks one MD5 at a time is as quick.
    if (count < 3 || count > kDigestLanes || !HasAvx2()) {
        for (size_t i = 0; i < count; ++i) {
            MD5::Hash(digests[i], blocks[i], length);
        }
        return;
    }
    const char* lanes[kDigestLanes];
    // The vector path always writes eight digests, but the caller's array need only have room for
    // count. They go here first and the last line copies the wanted ones.
    uint8_t out[kDigestLanes][16];
    for (size_t lane = 0; lane < kDigestLanes; ++lane) {
        // With count 5, lanes 5 to 7 point at block 0, so every lane has readable memory of the
        // right length.
        lanes[lane] = blocks[lane < count ? lane : 0];  // spare lanes hash the first block again
    }
    DigestLanes(lanes, length, out);
    std::memcpy(digests, out, count * 16);
}

}  // namespace Zentrova::Streaming
