#include "System/Kevra/NameHash.h"

#include <array>

#include "System/Hash/Hash.h"
#include "System/Kevra/ByteOrder.h"

namespace Zentrova::Kevra {

namespace {

constexpr std::array<uint32_t, kCipherTableWords> MakeCipherTable() {
    std::array<uint32_t, kCipherTableWords> table{};
    uint64_t state = CipherDetail::SeedOf(CipherDetail::kSeedText);
    for (uint32_t& word : table) {
        word = static_cast<uint32_t>(CipherDetail::SplitMix64Next(&state) >> 32);
    }
    return table;
}

constexpr std::array<uint32_t, kCipherTableWords> kCipherTable = MakeCipherTable();
static_assert(kCipherTable[kCipherTableWords - 1] == CipherDetail::SequenceWord(kCipherTableWords - 1),
              "the table and the keys come from one sequence");

constexpr const uint32_t* kCipherRow = kCipherTable.data() + kHashCipherRow * 256;

inline uint8_t FoldForHash32(uint8_t c) {
    if (c >= 'a' && c <= 'z') {
        return static_cast<uint8_t>(c - 'a' + 'A');
    }
    return c == '/' ? '\\' : c;
}

inline uint8_t FoldForHash64(uint8_t c) {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<uint8_t>(c - 'A' + 'a');
    }
    return c == '/' ? '\\' : c;
}

inline uint32_t NextKey(uint32_t key) { return ((~key << 21) + 0x11111111u) | (key >> 11); }

}  // namespace

const uint32_t* CipherTable() { return kCipherTable.data(); }

uint32_t HashString(const char* name, uint32_t type) {
    uint32_t a = kHashStart;
    if (name == nullptr || type > kHashCipherRow) {
        return a;
    }
    uint32_t b = 0xEEEEEEEEu;
    const uint32_t* row = kCipherTable.data() + type * 256;
    for (const auto* p = reinterpret_cast<const uint8_t*>(name); *p != 0; ++p) {
        uint8_t c = FoldForHash32(*p);
        a = (a + b) ^ row[c];
        b = c + a + b * 33 + 3;
    }
    return a;
}

uint64_t HashName64(const char* name) {
    uint8_t folded[kHashName64MaxLength];
    size_t length = 0;
    if (name != nullptr) {
        for (; length < kHashName64MaxLength && name[length] != '\0'; ++length) {
            folded[length] = FoldForHash64(static_cast<uint8_t>(name[length]));
        }
    }
    uint32_t primary = 2;
    uint32_t secondary = 1;
    Zentrova::Hash::Lookup3Bytes2(folded, length, &primary, &secondary);
    return static_cast<uint64_t>(secondary) << 32 | primary;
}

uint64_t HashNamePair(const char* name) {
    return static_cast<uint64_t>(HashString(name, kHashNameCheck2)) << 32 | HashString(name, kHashNameCheck1);
}

uint32_t FileKey(const char* name) {
    const char* last = name;
    for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            last = p + 1;
        }
    }
    return HashString(last, kHashFileKey);
}

void DecryptBlock(void* words, size_t byteLength, uint32_t key) {
    auto* p = static_cast<uint8_t*>(words);
    uint32_t s = 0xEEEEEEEEu;
    for (size_t n = byteLength / 4; n > 0; --n, p += 4) {
        uint32_t t = s + kCipherRow[key & 0xFF];
        uint32_t plain = (t + key) ^ LoadLE32(p);
        StoreLE32(p, plain);
        s = plain + t * 33 + 3;
        key = NextKey(key);
    }
}

void EncryptBlock(void* words, size_t byteLength, uint32_t key) {
    auto* p = static_cast<uint8_t*>(words);
    uint32_t s = 0xEEEEEEEEu;
    for (size_t n = byteLength / 4; n > 0; --n, p += 4) {
        uint32_t t = s + kCipherRow[key & 0xFF];
        uint32_t plain = LoadLE32(p);
        StoreLE32(p, (t + key) ^ plain);
        s = plain + t * 33 + 3;
        key = NextKey(key);
    }
}

}  // namespace Zentrova::Kevra
