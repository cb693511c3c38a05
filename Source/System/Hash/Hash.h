// Flat hash functions: the FNV family (keys of the string hash maps and the resource registry), Bob
// Jenkins' lookup2 and lookup3 (archive name tables), and thin wrappers over zlib's Adler-32 and
// CRC-32. No state and no allocation; every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Zentrova::Hash {

// ---- FNV ---------------------------------------------------------------------------------------
// FNV-1 multiplies then XORs each byte, FNV-1a XORs then multiplies. "NoCase" members upper-case a
// to z first. A null string, an empty string and a zero length all answer the start value.
inline constexpr uint32_t kFnv32Basis = 0x811c9dc5u;
inline constexpr uint32_t kFnv32Prime = 0x01000193u;
inline constexpr uint64_t kFnv64Basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ull;

// Seeded forms: the caller gives the start value.
uint32_t FNV1Seeded(const void* bytes, size_t length, uint32_t seed);
uint32_t FNV1SeededString(const char* s, uint32_t seed);
uint32_t FNV1aSeeded(const void* bytes, size_t length, uint32_t seed);
uint32_t FNV1aSeededString(const char* s, uint32_t seed);
uint64_t FNV1a64Seeded(const void* bytes, size_t length, uint64_t seed);
uint64_t FNV1a64SeededString(const char* s, uint64_t seed);

// Forms that start from the published offset basis.
uint32_t FNV1a32Bytes(const void* bytes, size_t length);
uint32_t FNV1a32BytesNoCase(const void* bytes, size_t length);
uint64_t FNV1a64Bytes(const void* bytes, size_t length);
uint64_t FNV1a64BytesNoCase(const void* bytes, size_t length);
uint32_t FNV1a32String(const char* s);
uint32_t FNV1a32NoCase(const char* s);
uint64_t FNV1a64StringExact(const char* s);
// The key of a URI or name: 64-bit FNV-1a of the upper-cased text.
uint64_t FNV1a64(const char* s);
inline uint64_t FNV1a64String(const char* s) { return FNV1a64(s); }

// Hash functors of the maps keyed by const char*; they pair with Zentrova::String::Equal / Less
// (exact) and EqualNoCase / LessNoCase (upper-cased). The Key forms also take a pointer to the key.
struct FNV1a32Functor {
    uint32_t operator()(const char* key) const { return FNV1a32String(key); }
    uint32_t operator()(const char* const* key) const { return FNV1a32String(key ? *key : nullptr); }
};
struct FNV1a32NoCaseFunctor {
    uint32_t operator()(const char* key) const { return FNV1a32NoCase(key); }
};
struct FNV1a32NoCaseKeyFunctor {
    uint32_t operator()(const char* key) const { return FNV1a32NoCase(key); }
    uint32_t operator()(const char* const* key) const { return FNV1a32NoCase(key ? *key : nullptr); }
};
// Maps keyed by integers: the key's low 32 bits.
struct IdentityHash {
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
    uint32_t operator()(T key) const {
        return static_cast<uint32_t>(key);
    }
};

// ---- Jenkins -----------------------------------------------------------------------------------
// lookup2, except that the value added to c before the last bytes is the count left after the
// 12-byte blocks (0 to 11), not the whole length: inputs under 12 bytes match the published values.
uint32_t Lookup2(const void* bytes, size_t length, uint32_t initval);
// Lookup2 of the string's bytes; a null string hashes 0 bytes.
uint32_t Lookup2String(const char* s, uint32_t initval);
// Lookup2 over the bytes with A to Z lower-cased.
uint32_t Lookup2NoCase(const void* bytes, size_t length, uint32_t initval);

// lookup3: hashword, hashword2, hashlittle, hashlittle2 and hashbig. The two-result forms take the
// primary (c) and secondary (b) start values and write both results back.
uint32_t Lookup3Words(const uint32_t* words, size_t count, uint32_t initval);
void Lookup3Words2(const uint32_t* words, size_t count, uint32_t* primary, uint32_t* secondary);
uint32_t Lookup3Bytes(const void* bytes, size_t length, uint32_t initval);
void Lookup3Bytes2(const void* bytes, size_t length, uint32_t* primary, uint32_t* secondary);
uint32_t Lookup3BytesBig(const void* bytes, size_t length, uint32_t initval);

// ---- zlib checksums (data first, running value last) -------------------------------------------
uint32_t Adler32(const void* bytes, size_t length, uint32_t running);
uint32_t Adler32Combine(uint32_t first, uint32_t second, int64_t secondLength);
uint32_t CRC32(const void* bytes, size_t length, uint32_t running);

}  // namespace Zentrova::Hash
