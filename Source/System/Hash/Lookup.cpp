// Bob Jenkins' lookup2 and lookup3 hashes (public domain algorithms). Bytes are assembled one by one,
// which gives the published values whatever the alignment of the input.
#include <cstring>

#include "System/Hash/Hash.h"
#include "System/String/Ascii.h"

namespace Zentrova::Hash {

namespace {

// ---- lookup2 -----------------------------------------------------------------------------------

inline void Mix2(uint32_t& a, uint32_t& b, uint32_t& c) {
    // Each step changes one word from the other two and can be undone, so different triples stay
    // different and no input is lost between blocks. The order counts, because a step reads what
    // the one before it wrote; changing a shift or swapping lines changes the hashes.
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

template <bool Fold>
inline uint32_t Byte(const unsigned char* k, size_t i) {
    // The byte is widened to 32 unsigned bits before callers shift it. As a promoted int, a byte
    // of 128 or more shifted by 24 would run into the sign bit.
    return Fold ? uint32_t(String::AsciiLower(k[i])) : uint32_t(k[i]);
}

template <bool Fold>
inline uint32_t Le32(const unsigned char* k) {
    // The first byte is the lowest: 01 02 03 04 gives 0x04030201 on any host.
    return Byte<Fold>(k, 0) | (Byte<Fold>(k, 1) << 8) | (Byte<Fold>(k, 2) << 16) | (Byte<Fold>(k, 3) << 24);
}

template <bool Fold>
uint32_t Lookup2Impl(const void* bytes, size_t length, uint32_t initval) {
    const auto* k = static_cast<const unsigned char*>(bytes);
    // A null pointer counts as zero bytes whatever length says. The final mix still runs, so the
    // answer is not simply initval.
    if (!k)
        length = 0;
    uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
    size_t len = length;
    // A full 12-byte remainder is consumed here, unlike in lookup3, so len ends between 0 and 11.
    while (len >= 12) {
        a += Le32<Fold>(k);
        b += Le32<Fold>(k + 4);
        c += Le32<Fold>(k + 8);
        Mix2(a, b, c);
        k += 12;
        len -= 12;
    }
    // The published function adds the whole length here; this library adds what is left.
    c += static_cast<uint32_t>(len);
    // The cases fall through from the last byte down to the first. Byte 8 enters c at bit 8, not
    // bit 0, because the low byte of c is left to the count. For 23 bytes one block is mixed, c
    // gets 11, and the tail enters at case 11.
    switch (len) {
        case 11: c += Byte<Fold>(k, 10) << 24; [[fallthrough]];
        case 10: c += Byte<Fold>(k, 9) << 16; [[fallthrough]];
        case 9: c += Byte<Fold>(k, 8) << 8; [[fallthrough]];
        case 8: b += Byte<Fold>(k, 7) << 24; [[fallthrough]];
        case 7: b += Byte<Fold>(k, 6) << 16; [[fallthrough]];
        case 6: b += Byte<Fold>(k, 5) << 8; [[fallthrough]];
        case 5: b += Byte<Fold>(k, 4); [[fallthrough]];
        case 4: a += Byte<Fold>(k, 3) << 24; [[fallthrough]];
        case 3: a += Byte<Fold>(k, 2) << 16; [[fallthrough]];
        case 2: a += Byte<Fold>(k, 1) << 8; [[fallthrough]];
        case 1: a += Byte<Fold>(k, 0); break;
        default: break;
    }
    Mix2(a, b, c);
    return c;
}

// ---- lookup3 -----------------------------------------------------------------------------------

inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Like Mix2 this can be undone, so it carries the state from block to block. The rotations here
// and in Final3 run from 4 to 25; a count of 0 would make Rot shift by 32, which is undefined.
inline void Mix3(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c; a ^= Rot(c, 4);  c += b;
    b -= a; b ^= Rot(a, 6);  a += c;
    c -= b; c ^= Rot(b, 8);  b += a;
    a -= c; a ^= Rot(c, 16); c += b;
    b -= a; b ^= Rot(a, 19); a += c;
    c -= b; c ^= Rot(b, 4);  b += a;
}

// Runs once, after the last input has been added. c is written last and is the primary result; b
// is the secondary one.
inline void Final3(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
}

// hashword / hashword2: a, b, c come in already started.
void Words3(const uint32_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    if (!k)
        return;
    // The test is > 3 and not >= 3, so the last one to three words are left for the switch and are
    // followed by Final3 instead of Mix3. Six words make one pass and leave three.
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        Mix3(a, b, c);
        length -= 3;
        k += 3;
    }
    // Length 0 gets here only if the count was 0 from the start. Final3 is then skipped and the
    // start values are the result, 0xdeadbeef for initval 0.
    switch (length) {
        case 3: c += k[2]; [[fallthrough]];
        case 2: b += k[1]; [[fallthrough]];
        case 1: a += k[0]; Final3(a, b, c); break;
        default: break;
    }
}

// The first byte is the highest: 01 02 03 04 gives 0x01020304.
inline uint32_t Be32(const unsigned char* k) {
    return (uint32_t(k[0]) << 24) | (uint32_t(k[1]) << 16) | (uint32_t(k[2]) << 8) | uint32_t(k[3]);
}

// hashlittle / hashlittle2 (BigEndian false) and hashbig (true); a, b, c come in already started.
template <bool BigEndian>
void Bytes3(const void* bytes, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    const auto* k = static_cast<const unsigned char*>(bytes);
    // As in Words3, no input leaves the start values unmixed.
    if (!k || length == 0)
        return;
    // Exactly 12 bytes are kept for the tail, so they get Final3. 30 bytes make two passes and
    // leave 6.
    while (length > 12) {
        a += BigEndian ? Be32(k) : Le32<false>(k);
        b += BigEndian ? Be32(k + 4) : Le32<false>(k + 4);
        c += BigEndian ? Be32(k + 8) : Le32<false>(k + 8);
        Mix3(a, b, c);
        length -= 12;
        k += 12;
    }
    // The last 1 to 12 bytes: byte i of a word lands at bit 8 * (i % 4) (little-endian) or at
    // 24 - 8 * (i % 4) (big-endian).
    uint32_t* words[3] = {&a, &b, &c};
    // Byte 5 goes to b, at bit 8 in little-endian order and bit 16 in big-endian. Absent bytes act
    // as zeros; the length in the start values tells "a" from "a" followed by a zero byte.
    for (size_t i = 0; i < length; ++i) {
        int shift = BigEndian ? 24 - 8 * int(i % 4) : 8 * int(i % 4);
        *words[i / 4] += uint32_t(k[i]) << shift;
    }
    Final3(a, b, c);
}

}  // namespace

uint32_t Lookup2(const void* bytes, size_t length, uint32_t initval) {
    return Lookup2Impl<false>(bytes, length, initval);
}

uint32_t Lookup2String(const char* s, uint32_t initval) {
    // strlen must not see null, so the length is settled before the null test in Lookup2Impl.
    return Lookup2Impl<false>(s, s ? std::strlen(s) : 0, initval);
}

uint32_t Lookup2NoCase(const void* bytes, size_t length, uint32_t initval) {
    return Lookup2Impl<true>(bytes, length, initval);
}

uint32_t Lookup3Words(const uint32_t* words, size_t count, uint32_t initval) {
    // The count is turned into bytes, so the result equals Lookup3Bytes over the same words stored
    // little-endian.
    uint32_t a = 0xdeadbeefu + (static_cast<uint32_t>(count) << 2) + initval;
    uint32_t b = a, c = a;
    Words3(words, count, a, b, c);
    return c;
}

void Lookup3Words2(const uint32_t* words, size_t count, uint32_t* primary, uint32_t* secondary) {
    // Both pointers are read and written without a test, so neither may be null, even for an empty
    // input.
    uint32_t a = 0xdeadbeefu + (static_cast<uint32_t>(count) << 2) + *primary;
    uint32_t b = a, c = a + *secondary;
    Words3(words, count, a, b, c);
    *primary = c;
    *secondary = b;
}

uint32_t Lookup3Bytes(const void* bytes, size_t length, uint32_t initval) {
    uint32_t a = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
    uint32_t b = a, c = a;
    Bytes3<false>(bytes, length, a, b, c);
    return c;
}

void Lookup3Bytes2(const void* bytes, size_t length, uint32_t* primary, uint32_t* secondary) {
    uint32_t a = 0xdeadbeefu + static_cast<uint32_t>(length) + *primary;
    // The primary start value enters all three words but the secondary only c, so the two are not
    // interchangeable.
    uint32_t b = a, c = a + *secondary;
    Bytes3<false>(bytes, length, a, b, c);
    *primary = c;
    *secondary = b;
}

uint32_t Lookup3BytesBig(const void* bytes, size_t length, uint32_t initval) {
    // Same start as Lookup3Bytes; only the order in which bytes are placed in a word differs.
    uint32_t a = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
    uint32_t b = a, c = a;
    Bytes3<true>(bytes, length, a, b, c);
    return c;
}

}  // namespace Zentrova::Hash
