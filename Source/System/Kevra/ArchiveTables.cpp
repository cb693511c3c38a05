/*
 * Converts archive tables between their stored bytes and in-memory entries, and looks names up in
 * the hash table. Reading checks the sizes, deciphers, expands if the bytes were compressed, then
 * loads little-endian fields; writing runs the same steps backwards. No stored flag tells whether
 * a table is compressed: the decoders infer it from the stored size differing from the plain size,
 * so the encoders may keep a compressed form only when it is shorter. Block positions are split,
 * with the low 32 bits in the block table and the next 16 in the extended one, which is applied
 * after the block table is decoded.
 */
#include "System/Kevra/ArchiveTables.h"

#include <cstring>

#include "System/Error/Error.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/SComp.h"
#include "System/Kevra/NameHash.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

constexpr int32_t kDataInvalid = 1006;

// Always returns false, so a decoder can record its reason and leave in one statement.
bool Fail(const char* function, const char* reason) {
    char text[256];
    Zentrova::String::Printf(text, sizeof text, "%s - %s", function, reason);
    Zentrova::Error::SetError(kDataInvalid, text, Zentrova::Error::kCategoryArchive);
    return false;
}

// Expands a compressed buffer (type byte first) of inSize bytes into out, which must end up exactly
// out->size() bytes long.
bool Expand(const uint8_t* in, size_t inSize, std::vector<uint8_t>* out) {
    // Goes in as the room available in out and is compared afterwards, so a buffer that expands to
    // fewer bytes than the table needs is refused too.
    uint32_t produced = static_cast<uint32_t>(out->size());
    if (!System_SComp::Decompress(out->data(), &produced, in, static_cast<uint32_t>(inSize))) {
        return false;
    }
    return produced == out->size();
}

// The bytes compressed with {zlib, 0} when that makes them smaller, else unchanged.
std::vector<uint8_t> CompressIfSmaller(std::vector<uint8_t> plain) {
    std::vector<uint8_t> packed(plain.size());
    uint32_t packedSize = static_cast<uint32_t>(packed.size());
    bool needsChecksum = false;
    const System_SComp::Method zlib{System_SComp::kTypeZlib, 0};
    // A packed form as long as the plain one would read back as plain: keep only a real gain.
    if (!plain.empty() &&
        System_SComp::Compress(packed.data(), &packedSize, &needsChecksum, plain.data(),
                               static_cast<uint32_t>(plain.size()), 1, &zlib) &&
        packedSize < plain.size()) {
        packed.resize(packedSize);
        return packed;
    }
    return plain;
}

}  // namespace

bool HashTableStoredSize(const ArchiveHeader& header, uint64_t* size) {
    // Without this check the unsigned subtraction would wrap to a huge size. Equal offsets pass
    // and give 0, which DecodeTableBytes then refuses.
    if (header.BlockTableOffset() < header.HashTableOffset()) {
        return false;
    }
    *size = header.BlockTableOffset() - header.HashTableOffset();
    return true;
}

bool BlockTableStoredSize(const ArchiveHeader& header, uint64_t* size) {
    uint64_t end = header.extBlockTableOffset != 0 ? header.extBlockTableOffset : header.archiveSize;
    if (end < header.BlockTableOffset()) {
        return false;
    }
    *size = end - header.BlockTableOffset();
    return true;
}

bool DecodeTableBytes(const uint8_t* stored, size_t storedSize, uint32_t entries, uint32_t key,
                      std::vector<uint8_t>* plain, bool* compressed) {
    if (entries == 0) {
        return Fail("DecodeTableBytes", "empty table");
    }
    // The count is bounded before any buffer is sized from it.
    if (entries > kMaxTableEntries) {
        return Fail("DecodeTableBytes", "too many entries");
    }
    // The hash entry size serves for both tables, since block entries are 16 bytes as well.
    size_t plainSize = size_t(entries) * kHashEntrySize;
    if (storedSize > plainSize || storedSize == 0) {
        return Fail("DecodeTableBytes", "stored size does not fit the entry count");
    }
    // Four entries make 64 plain bytes: 64 stored bytes are taken as plain, 40 as compressed.
    bool packed = storedSize != plainSize;
    if (compressed != nullptr) {
        *compressed = packed;
    }
    if (!packed) {
        plain->assign(stored, stored + storedSize);
        DecryptBlock(plain->data(), plain->size(), key);
        return true;
    }
    std::vector<uint8_t> deciphered(stored, stored + storedSize);
    // Deciphering comes before expanding because the encoders compress first and encipher the
    // result.
    DecryptBlock(deciphered.data(), deciphered.size(), key);
    plain->assign(plainSize, 0);
    if (!Expand(deciphered.data(), deciphered.size(), plain)) {
        return Fail("DecodeTableBytes", "compressed table does not expand to its entries");
    }
    return true;
}

bool DecodeHashTable(const uint8_t* stored, size_t storedSize, uint32_t entries, std::vector<HashEntry>* table,
                     bool* compressed) {
    std::vector<uint8_t> plain;
    if (!DecodeTableBytes(stored, storedSize, entries, kHashTableKey, &plain, compressed)) {
        return false;
    }
    table->resize(entries);
    const uint8_t* p = plain.data();
    for (HashEntry& entry : *table) {
        entry.nameCheck1 = LoadLE32(p);
        entry.nameCheck2 = LoadLE32(p + 4);
        entry.locale = LoadLE16(p + 8);
        entry.platform = p[10];
        entry.reserved = 0;
        entry.blockIndex = LoadLE32(p + 12);
        p += kHashEntrySize;
    }
    return true;
}

bool DecodeBlockTable(const uint8_t* stored, size_t storedSize, uint32_t entries, std::vector<FileEntry>* table,
                      bool* compressed) {
    std::vector<uint8_t> plain;
    if (!DecodeTableBytes(stored, storedSize, entries, kBlockTableKey, &plain, compressed)) {
        return false;
    }
    // Assigning fresh entries clears the attribute fields, which this table does not carry, even
    // when the vector held older entries.
    table->assign(entries, FileEntry{});
    const uint8_t* p = plain.data();
    for (FileEntry& entry : *table) {
        entry.dataOffset = LoadLE32(p);
        entry.storedSize = LoadLE32(p + 4);
        entry.fileSize = LoadLE32(p + 8);
        entry.flags = LoadLE32(p + 12);
        p += kBlockEntrySize;
    }
    return true;
}

bool ApplyExtendedBlockTable(const uint8_t* bytes, size_t size, std::vector<FileEntry>* table) {
    // Dividing the size avoids a product that could overflow. Bytes beyond the last entry are
    // ignored.
    if (size / kExtBlockEntrySize < table->size()) {
        return Fail("ApplyExtendedBlockTable", "table shorter than the block table");
    }
    for (size_t i = 0; i < table->size(); ++i) {
        (*table)[i].dataOffset |= uint64_t(LoadLE16(bytes + i * kExtBlockEntrySize)) << 32;
    }
    return true;
}

// A kHashEntryDeleted index fails as well for any block count within kMaxTableEntries, because
// that mark is not expected in a stored table.
bool IsHashTableValid(const HashEntry* entries, size_t count, uint32_t blockCount) {
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].blockIndex != kHashEntryEmpty && entries[i].blockIndex >= blockCount) {
            return false;
        }
    }
    return true;
}

// Block indexes are written as given, deleted marks included, and so is the reserved byte.
std::vector<uint8_t> EncodeHashTable(const HashEntry* entries, size_t count, bool compress) {
    std::vector<uint8_t> plain(count * kHashEntrySize);
    uint8_t* p = plain.data();
    for (size_t i = 0; i < count; ++i, p += kHashEntrySize) {
        StoreLE32(p, entries[i].nameCheck1);
        StoreLE32(p + 4, entries[i].nameCheck2);
        StoreLE16(p + 8, entries[i].locale);
        p[10] = entries[i].platform;
        p[11] = entries[i].reserved;
        StoreLE32(p + 12, entries[i].blockIndex);
    }
    // Compression has to come first, as enciphered bytes would hardly shrink.
    std::vector<uint8_t> stored = compress ? CompressIfSmaller(std::move(plain)) : std::move(plain);
    EncryptBlock(stored.data(), stored.size(), kHashTableKey);
    return stored;
}

std::vector<uint8_t> EncodeBlockTable(const FileEntry* entries, size_t count, bool compress) {
    std::vector<uint8_t> plain(count * kBlockEntrySize);
    uint8_t* p = plain.data();
    for (size_t i = 0; i < count; ++i, p += kBlockEntrySize) {
        // Keeps only the low half of the position: 0x100000200 is stored as 0x200 here, and the 1
        // goes to the extended table. NeedsExtendedBlockTable tells whether that second table is
        // required.
        StoreLE32(p, static_cast<uint32_t>(entries[i].dataOffset));
        StoreLE32(p + 4, static_cast<uint32_t>(entries[i].storedSize));
        StoreLE32(p + 8, static_cast<uint32_t>(entries[i].fileSize));
        StoreLE32(p + 12, entries[i].flags);
    }
    std::vector<uint8_t> stored = compress ? CompressIfSmaller(std::move(plain)) : std::move(plain);
    EncryptBlock(stored.data(), stored.size(), kBlockTableKey);
    return stored;
}

bool NeedsExtendedBlockTable(const FileEntry* entries, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if ((entries[i].dataOffset >> 32) != 0) {
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> EncodeExtendedBlockTable(const FileEntry* entries, size_t count) {
    std::vector<uint8_t> bytes(count * kExtBlockEntrySize);
    for (size_t i = 0; i < count; ++i) {
        StoreLE16(bytes.data() + i * kExtBlockEntrySize, static_cast<uint16_t>(entries[i].dataOffset >> 32));
    }
    return bytes;
}

// The 12-byte frame is read as it stands; only the body behind it is enciphered. Its data size
// decides how the body is understood: for 100 data bytes, a stored size of 112 means plain and 80
// means a compressed body of 68.
bool DecodeFramedTable(const uint8_t* stored, size_t storedSize, uint32_t magic, uint32_t key, size_t maxDataSize,
                       std::vector<uint8_t>* data, bool* compressed) {
    if (storedSize < kFrameHeaderSize) {
        return Fail("DecodeFramedTable", "shorter than its frame");
    }
    if (LoadLE32(stored) != magic) {
        return Fail("DecodeFramedTable", "wrong frame magic");
    }
    size_t dataSize = LoadLE32(stored + 8);
    size_t body = storedSize - kFrameHeaderSize;
    // Checked before data is sized from this outside value.
    if (dataSize > maxDataSize || dataSize > kMaxTableBytes) {
        return Fail("DecodeFramedTable", "data size too large");
    }
    bool packed = dataSize != body;
    if (compressed != nullptr) {
        *compressed = packed;
    }
    std::vector<uint8_t> deciphered(stored + kFrameHeaderSize, stored + storedSize);
    DecryptBlock(deciphered.data(), deciphered.size(), key);
    if (!packed) {
        *data = std::move(deciphered);
        return true;
    }
    // A compressed body is always shorter than its data, so a longer one cannot be genuine, and an
    // empty one has nothing to expand.
    if (body == 0 || body > dataSize) {
        return Fail("DecodeFramedTable", "stored size does not fit the data size");
    }
    data->assign(dataSize, 0);
    if (!Expand(deciphered.data(), deciphered.size(), data)) {
        return Fail("DecodeFramedTable", "compressed data does not expand to its size");
    }
    return true;
}

std::vector<uint8_t> EncodeFramedTable(uint32_t magic, const uint8_t* data, size_t size, uint32_t key,
                                       bool compress) {
    std::vector<uint8_t> body(data, data + size);
    if (compress) {
        body = CompressIfSmaller(std::move(body));
    }
    std::vector<uint8_t> stored(kFrameHeaderSize + body.size());
    StoreLE32(stored.data(), magic);
    StoreLE32(stored.data() + 4, kFrameVersion);
    // The unpacked size, not the body's, since DecodeFramedTable compares the two to detect
    // compression.
    StoreLE32(stored.data() + 8, static_cast<uint32_t>(size));
    CopyBytes(stored.data() + kFrameHeaderSize, body.data(), body.size());
    EncryptBlock(stored.data() + kFrameHeaderSize, body.size(), key);
    return stored;
}

// Probes linearly from the slot the name hashes to. An exact locale and platform match ends the
// walk, while a neutral match is only remembered, because an exact one may still follow.
int32_t FindHashEntry(const HashEntry* entries, uint32_t count, const char* name, uint16_t locale, uint8_t platform,
                      bool acceptNeutral) {
    // An empty table has no home slot to read, and count - 1 would wrap.
    if (count == 0) {
        return -1;
    }
    // Masking equals a modulo only for a power of two: with 8 slots the mask is 7, and hash 0x1D
    // lands in slot 5.
    uint32_t mask = count - 1;
    uint32_t home = HashString(name, kHashSlot) & mask;
    // An empty home slot settles the answer before the two check hashes are computed.
    if (entries[home].blockIndex == kHashEntryEmpty) {
        return -1;
    }
    uint32_t check1 = HashString(name, kHashNameCheck1);
    uint32_t check2 = HashString(name, kHashNameCheck2);
    int32_t remembered = -1;
    uint32_t slot = home;
    // The step bound keeps a table whose size is not a power of two from cycling past home.
    for (uint32_t step = 0; step < count; ++step) {
        const HashEntry& entry = entries[slot];
        // Only an empty slot ends the chain. Deleted slots are stepped over, so names placed
        // behind them stay reachable.
        if (entry.blockIndex == kHashEntryEmpty) {
            break;
        }
        if (entry.nameCheck1 == check1 && entry.nameCheck2 == check2 && entry.blockIndex != kHashEntryDeleted) {
            if (entry.locale == locale && entry.platform == platform) {
                return static_cast<int32_t>(slot);
            }
            if (acceptNeutral && (entry.locale == 0 || entry.locale == locale) &&
                (entry.platform == 0 || entry.platform == platform)) {
                // Overwritten by each later match, so the last acceptable one wins.
                remembered = static_cast<int32_t>(slot);
            }
        }
        slot = (slot + 1) & mask;
        if (slot == home) {
            break;
        }
    }
    return remembered;
}

uint32_t RewrittenHashTableSize(uint32_t blockCount) {
    // Holds the table at 65536 slots, still more than the blocks: 50000 blocks would otherwise
    // have a limit of 66666 and get 131072.
    if (blockCount >= 32768 && blockCount <= 65535) {
        return 65536;
    }
    // Computed in 64 bits so that the multiplication cannot overflow. For 100 blocks the limit is
    // 133 and the doubling stops at 256; for 0 blocks the size stays 4.
    uint64_t limit = uint64_t(blockCount) * 4 / 3;
    uint64_t size = 4;
    // The largest table a 32-bit count can name is 2^31 entries.
    while (size < limit && size < (uint64_t(1) << 31)) {
        size *= 2;
    }
    return static_cast<uint32_t>(size);
}

}  // namespace Zentrova::Kevra
