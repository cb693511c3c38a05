// The FNV family. One loop per variant; the seeded, basis, string and case-folding entry points only
// choose the start value, the length and the byte transform.
#include "System/Hash/Hash.h"

#include <cstring>

#include "System/String/Ascii.h"

namespace Zentrova::Hash {

namespace {

// The fold is a template argument, so the exact and case-folding forms share one loop and cannot
// drift apart.
inline unsigned char Same(unsigned char c) { return c; }
inline unsigned char Upper(unsigned char c) { return String::AsciiUpper(c); }

// FNV-1a over the bytes after Fold, in the width of Word.
template <typename Word, Word Prime, unsigned char (*Fold)(unsigned char)>
Word Fnv1a(const void* bytes, size_t length, Word h) {
    // The length can be nonzero beside a null pointer, so this test must come before the loop
    // reads anything.
    if (!bytes)
        return h;
    // The bytes must be unsigned: 0xe9 as a signed char would widen to 0xffffffe9 and flip the
    // upper bits of h.
    const auto* p = static_cast<const unsigned char*>(bytes);
    // The product wraps at the width of Word. For "a" in 32 bits, 0x811c9dc5 ^ 0x61 is 0x811c9da4,
    // and times the prime that gives 0xe40c292c.
    for (size_t i = 0; i < length; ++i)
        h = (h ^ Fold(p[i])) * Prime;
    return h;
}

template <unsigned char (*Fold)(unsigned char)>
uint32_t Fnv1a32(const void* bytes, size_t length, uint32_t h) {
    return Fnv1a<uint32_t, kFnv32Prime, Fold>(bytes, length, h);
}

template <unsigned char (*Fold)(unsigned char)>
uint64_t Fnv1a64(const void* bytes, size_t length, uint64_t h) {
    return Fnv1a<uint64_t, kFnv64Prime, Fold>(bytes, length, h);
}

// Arguments are evaluated before the null test in the loops, so strlen needs its own guard.
inline size_t Len(const char* s) { return s ? std::strlen(s) : 0; }

}  // namespace

uint32_t FNV1Seeded(const void* bytes, size_t length, uint32_t seed) {
    if (!bytes)
        return seed;
    const auto* p = static_cast<const unsigned char*>(bytes);
    uint32_t h = seed;
    // The last byte is XORed after the last multiply, so inputs that differ only there have hashes
    // that differ only in the low 8 bits.
    for (size_t i = 0; i < length; ++i)
        h = (h * kFnv32Prime) ^ p[i];
    return h;
}

uint32_t FNV1SeededString(const char* s, uint32_t seed) { return FNV1Seeded(s, Len(s), seed); }

// The hash is its own whole state: passing one result as the next seed continues over further
// bytes.
uint32_t FNV1aSeeded(const void* bytes, size_t length, uint32_t seed) {
    return Fnv1a32<Same>(bytes, length, seed);
}
uint32_t FNV1aSeededString(const char* s, uint32_t seed) { return Fnv1a32<Same>(s, Len(s), seed); }

uint64_t FNV1a64Seeded(const void* bytes, size_t length, uint64_t seed) {
    return Fnv1a64<Same>(bytes, length, seed);
}
uint64_t FNV1a64SeededString(const char* s, uint64_t seed) { return Fnv1a64<Same>(s, Len(s), seed); }

uint32_t FNV1a32Bytes(const void* bytes, size_t length) { return Fnv1a32<Same>(bytes, length, kFnv32Basis); }
uint32_t FNV1a32BytesNoCase(const void* bytes, size_t length) {
    return Fnv1a32<Upper>(bytes, length, kFnv32Basis);
}
uint64_t FNV1a64Bytes(const void* bytes, size_t length) { return Fnv1a64<Same>(bytes, length, kFnv64Basis); }
uint64_t FNV1a64BytesNoCase(const void* bytes, size_t length) {
    return Fnv1a64<Upper>(bytes, length, kFnv64Basis);
}

uint32_t FNV1a32String(const char* s) { return Fnv1a32<Same>(s, Len(s), kFnv32Basis); }
uint32_t FNV1a32NoCase(const char* s) { return Fnv1a32<Upper>(s, Len(s), kFnv32Basis); }
uint64_t FNV1a64StringExact(const char* s) { return Fnv1a64<Same>(s, Len(s), kFnv64Basis); }
// This one folds case although its name does not say so; FNV1a64("abc") equals
// FNV1a64StringExact("ABC"). Mixing the two on one set of keys makes lookups miss.
uint64_t FNV1a64(const char* s) { return Fnv1a64<Upper>(s, Len(s), kFnv64Basis); }

}  // namespace Zentrova::Hash
