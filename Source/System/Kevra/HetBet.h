// The compact table pair of version-3 archives. The BET table packs every block entry into bit
// fields as wide as their largest value needs; the HET table is an open-addressing index from
// 64-bit name hashes to block indexes, one hash byte per slot. Both are built from the classic
// tables (or read from their stored form), searched, serialised and read back here; the frames
// they are stored in are ArchiveTables.h's.
//
// An object is used by one thread at a time (the archive's lock guards it); reading one from
// outside data never trusts a count: data that does not fit gives no object, and the reader then
// uses the classic tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "System/Kevra/ArchiveTables.h"

namespace Zentrova::Kevra {

inline constexpr size_t kBetHeaderSize = 76;
inline constexpr size_t kHetHeaderSize = 32;

class BetTable {
public:
    enum Field : uint32_t { kFilePosition, kFileSize, kStoredSize, kFlagIndex, kFurther, kFieldCount };
    struct FieldLayout {
        uint32_t position;
        uint32_t count;
    };

    // An empty table of entries entries with the optional columns the open flags ask for
    // (kOpenKeepFileTime, kOpenKeepCrc32, kOpenKeepMd5, kOpenKeepDeltaFlag, kOpenKeepChangedMark).
    BetTable(uint32_t entries, uint32_t openFlags);

    // The table of a BET's data (behind its frame), or null when the data is shorter than 76 bytes,
    // states a total size beyond it, has fields that do not fit their entry or arrays that run past
    // it, or a name-hash array larger than its entries need.
    static std::unique_ptr<BetTable> FromData(const uint8_t* data, size_t size, uint32_t openFlags);

    // Widths and positions from the entries: each size field as wide as its largest value, the flag
    // index as wide as the count of distinct flag words when there are several, laid out in the
    // order position, file size, stored size, flag index, further field.
    void ComputeLayout(const FileEntry* entries, uint32_t count);

    // False for an index out of range, a value wider than its field, or flags not in the list.
    bool SetEntry(uint32_t index, const FileEntry& entry);
    // The whole entry: position, sizes and flags from the bit fields, the changed mark, time, CRC32,
    // MD5 and delta flag from their columns (0 where absent). False for an index out of range or a
    // flag index beyond the list.
    bool GetEntry(uint32_t index, FileEntry* entry) const;

    // The name-hash column keeps the low (bits - 8) bits of every block's 64-bit name hash; this
    // starts a new, zeroed column of that width.
    void SetNameHashBits(uint32_t bits);
    void SetNameHash(uint32_t index, uint64_t hash);
    uint64_t GetNameHash(uint32_t index) const;

    // Only with the changed-mark column; otherwise nothing happens and the mark reads false.
    void SetChangedMark(uint32_t index, bool mark);
    bool GetChangedMark(uint32_t index) const;

    // The optional columns (absent ones read as 0 and ignore writes).
    bool HasColumn(uint32_t openFlag) const { return (openFlags_ & openFlag) != 0; }
    uint64_t GetFileTime(uint32_t index) const;
    void SetFileTime(uint32_t index, uint64_t time);
    uint32_t GetCrc32(uint32_t index) const;
    void SetCrc32(uint32_t index, uint32_t crc);
    // Zeros when absent.
    void GetMd5(uint32_t index, uint8_t md5[16]) const;
    void SetMd5(uint32_t index, const uint8_t md5[16]);
    bool GetDeltaFlag(uint32_t index) const;
    void SetDeltaFlag(uint32_t index, bool flag);

    size_t SerializedSize() const;
    // The 76-byte header, the flag words, the entry array and the name-hash array; false when
    // capacity is smaller than SerializedSize().
    bool Serialize(uint8_t* out, size_t capacity) const;

    uint32_t EntryCount() const { return entryCount_; }
    uint32_t EntryWidth() const { return entryWidth_; }
    FieldLayout GetField(Field field) const { return fields_[field]; }
    const std::vector<uint32_t>& FlagValues() const { return flagValues_; }
    uint32_t NameHashWidth() const { return nameHashWidth_; }
    uint32_t NameHashBitCount() const { return nameHashCount_; }
    uint32_t OpenFlags() const { return openFlags_; }

private:
    void LayOutFields();
    size_t EntryArrayBytes() const;
    size_t NameHashArrayBytes() const;

    std::vector<uint32_t> flagValues_;
    std::unordered_map<uint32_t, uint32_t> flagIndexes_;  // flag word to its first index
    uint32_t entryWidth_ = 0;
    FieldLayout fields_[kFieldCount] = {};
    uint32_t nameHashWidth_ = 0;
    uint32_t nameHashExtra_ = 0;
    uint32_t nameHashCount_ = 0;
    std::vector<uint8_t> changedMarks_;  // one bit per entry, least significant bit first
    std::vector<uint8_t> nameHashes_;
    std::vector<uint8_t> entryBits_;     // made on the first SetEntry
    uint32_t entryCount_ = 0;
    std::vector<uint64_t> fileTimes_;
    std::vector<uint32_t> crc32s_;
    std::vector<uint8_t> md5s_;          // 16 bytes per entry
    std::vector<uint8_t> deltaFlags_;    // bit i under 0x80 >> (i mod 8)
    uint32_t openFlags_ = 0;
};

class HetTable {
public:
    // An empty index for maxEntries names (maxEntries x 100 / 75 slots) over hashBits-bit hashes
    // (8 to 64; others are taken as 64).
    HetTable(uint32_t maxEntries, uint32_t hashBits);

    // The index of a HET's data (behind its frame), or null when the data is shorter than 32 bytes,
    // states a total size beyond it, has a hash-byte array that is not its slot count, an index
    // array larger than its slots need or arrays that run past it, or widths that do not fit.
    static std::unique_ptr<HetTable> FromData(const uint8_t* data, size_t size);

    // The block index of the name whose 64-bit hash is nameHash, or -1.
    int64_t Find(uint64_t nameHash, const BetTable& bet) const;
    int64_t FindName(const char* name, const BetTable& bet) const;

    // Enters a name for a block and writes its hash's low bits into the BET's name-hash column;
    // false when the name is present already, the table is full or the block index does not fit.
    bool Insert(const char* name, uint32_t blockIndex, BetTable* bet);
    bool InsertHash(uint64_t nameHash, uint32_t blockIndex, BetTable* bet);

    size_t SerializedSize() const;
    // The 32-byte header, the hash bytes and the index array; false when capacity is smaller.
    bool Serialize(uint8_t* out, size_t capacity) const;

    uint32_t MaxEntries() const { return maxEntries_; }
    uint32_t SlotCount() const { return slotCount_; }
    uint32_t HashBits() const { return hashBits_; }
    uint32_t IndexWidth() const { return indexWidth_; }
    uint32_t IndexBitCount() const { return indexCount_; }

private:
    struct Probe {
        uint8_t hashByte;
        uint64_t lowPart;
        uint32_t home;
    };
    Probe ProbeFor(uint64_t nameHash) const;
    uint64_t ReadIndex(uint32_t slot) const;
    size_t IndexArrayBytes() const;

    uint32_t indexWidth_ = 0;
    uint32_t indexExtra_ = 0;
    uint32_t indexCount_ = 0;
    std::vector<uint8_t> hashBytes_;  // one per slot, 0 = empty
    std::vector<uint8_t> indexBits_;  // all ones when new
    uint32_t maxEntries_ = 0;
    uint32_t slotCount_ = 0;
    uint32_t hashBits_ = 64;
    uint64_t andMask_ = ~uint64_t(0);
    uint64_t orMask_ = uint64_t(1) << 63;
};

// The slot count of a HET for maxEntries names.
uint32_t HetSlotCount(uint32_t maxEntries);

struct ExtendedTables {
    std::unique_ptr<BetTable> bet;
    std::unique_ptr<HetTable> het;
};

// Builds the BET from the block entries and the HET from the names of a listfile text, followed by
// "(listfile)", "(attributes)" and "(signature)" when the text lacks them. Each name is looked up in
// the classic hash table (preferred locale and platform, accepting neutral ones); a name that is not
// there fails the build unless it is one of those three or its last component is
// "(patch_metadata)". True when both tables were built; on failure tables->het is null and
// tables->bet stays.
bool BuildExtendedTables(const std::vector<FileEntry>& blocks, const std::vector<HashEntry>& hashTable,
                         uint16_t locale, uint8_t platform, std::string_view listfile, uint32_t openFlags,
                         ExtendedTables* tables);

}  // namespace Zentrova::Kevra
