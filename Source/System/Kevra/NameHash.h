// Name hashing and the table cipher of KVR archives. Files are found by hashes of their names,
// never by stored names, and the tables are stored enciphered with a word cipher.
//
// The 1280 cipher words and the two table keys are this library's own fixed data: successive
// outputs of SplitMix64 (their high 32 bits) started from the 64-bit FNV-1a hash of the text
// "Duvaz KVR cipher table". Words 0 to 1279 are the cipher table, five rows of 256 (row t serves
// name-hash type t, row 4 the word cipher); word 1280 is the hash-table key, word 1281 the
// block-table key. They are computed at compile time and never change: an archive is readable only
// by a build that uses the same values.
//
// Everything here is pure: no state, no allocation, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Kevra {

namespace CipherDetail {

inline constexpr char kSeedText[] = "Duvaz KVR cipher table";

constexpr uint64_t SeedOf(const char* text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (; *text != '\0'; ++text) {
        hash = (hash ^ static_cast<uint8_t>(*text)) * 0x100000001b3ull;
    }
    return hash;
}

constexpr uint64_t SplitMix64Next(uint64_t* state) {
    *state += 0x9E3779B97F4A7C15ull;
    uint64_t z = *state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Word n of the sequence.
constexpr uint32_t SequenceWord(uint32_t n) {
    uint64_t state = SeedOf(kSeedText);
    uint64_t value = 0;
    for (uint32_t i = 0; i <= n; ++i) {
        value = SplitMix64Next(&state);
    }
    return static_cast<uint32_t>(value >> 32);
}

}  // namespace CipherDetail

inline constexpr uint32_t kCipherTableWords = 0x500;
// Enciphers the hash table and the HET table.
inline constexpr uint32_t kHashTableKey = CipherDetail::SequenceWord(kCipherTableWords);
// Enciphers the block table and the BET table.
inline constexpr uint32_t kBlockTableKey = CipherDetail::SequenceWord(kCipherTableWords + 1);

// The cipher table (kCipherTableWords words).
const uint32_t* CipherTable();

// Types of the 32-bit name hash.
enum HashType : uint32_t {
    kHashSlot = 0,       // the home slot in the hash table (masked by its size - 1)
    kHashNameCheck1 = 1,  // the first name check of a hash entry
    kHashNameCheck2 = 2,  // the second name check
    kHashFileKey = 3,    // the key of an enciphered file's sectors
    kHashCipherRow = 4   // the cipher's own row; not used with names
};

// The initial value of the 32-bit hash, hence the hash of "" (and of null) for every type.
inline constexpr uint32_t kHashStart = 0x7FED7FED;

// The 32-bit hash of name for a type from 0 to 4 (a larger type answers kHashStart). a to z count
// as A to Z and '/' as '\\'; every other byte is used as it is.
uint32_t HashString(const char* name, uint32_t type);

// The longest prefix of a name that the 64-bit hash reads.
inline constexpr size_t kHashName64MaxLength = 259;

// The 64-bit hash of the HET table: lookup3 (hashlittle2, started from 2 and 1) over the name with
// A to Z as a to z and '/' as '\\', at most kHashName64MaxLength bytes; (secondary << 32) | primary.
uint64_t HashName64(const char* name);

// The two name checks in one value: type 1 in the low half, type 2 in the high half.
uint64_t HashNamePair(const char* name);

// The key of an enciphered file: hash type 3 of the name's last component (after the last '\\' or
// '/').
uint32_t FileKey(const char* name);

// Decipher or encipher byteLength / 4 little-endian words in place (nothing below 4 bytes; a tail
// of 1 to 3 bytes is left alone). Both directions chain on the plain words, so one undoes the
// other with the same key.
void DecryptBlock(void* words, size_t byteLength, uint32_t key);
void EncryptBlock(void* words, size_t byteLength, uint32_t key);

}  // namespace Zentrova::Kevra
