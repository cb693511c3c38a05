/*
 * Packs block entries into bit fields, indexes their names by 64-bit hash, and turns both
 * structures to and from little-endian bytes. The work is split between the two tables: the HET
 * maps a name hash to a block index and keeps one byte of the hash per slot, while the BET keeps
 * the rest of the hash in a column by block index, so a lookup or insert needs both objects. The
 * BET must have its layout computed before entries are set, and its name-hash column started
 * before names are inserted. BuildExtendedTables runs these steps in that order, and the two
 * FromData functions check the stored sizes before copying anything.
 */
#include "System/Kevra/HetBet.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "System/Kevra/BitFields.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/NameHash.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

// BET header fields (u32 each), by byte offset.
enum : size_t {
    kBetTotalSizeAt = 0,
    kBetEntryCountAt = 4,
    kBetFlagsWordAt = 8,
    kBetEntryWidthAt = 12,
    kBetPositionsAt = 16,  // five positions
    kBetCountsAt = 36,     // five counts
    kBetNameHashWidthAt = 56,
    kBetNameHashExtraAt = 60,
    kBetNameHashCountAt = 64,
    kBetNameHashBytesAt = 68,
    // The last field ends at 72 + 4 = 76, which is kBetHeaderSize, so the flag words follow it
    // directly.
    kBetFlagCountAt = 72
};

// HET header fields (u32 each), by byte offset.
enum : size_t {
    kHetTotalSizeAt = 0,
    kHetMaxEntriesAt = 4,
    kHetHashBytesAt = 8,
    kHetHashBitsAt = 12,
    kHetIndexWidthAt = 16,
    kHetIndexExtraAt = 20,
    kHetIndexCountAt = 24,
    // Ends at 28 + 4 = 32, which is kHetHeaderSize; the hash bytes start there.
    kHetIndexBytesAt = 28
};

// Field values travel in a uint64_t, so a stored width above 64 could not be read back whole.
constexpr uint32_t kMaxFieldBits = 64;
constexpr uint32_t kMaxIndexBits = 32;

// Names a HET build offers even when the listfile lacks them, and may miss in the hash table.
constexpr const char* kReservedNames[] = {kListfileName, kAttributesName, kSignatureName};
// Must equal the number of names in kReservedNames: it sizes the listed array in
// BuildExtendedTables and bounds the loops that index both arrays.
constexpr int kReservedCount = 3;

bool IsReservedName(const std::string& name) {
    for (const char* reserved : kReservedNames) {
        if (Zentrova::String::EqualNoCase(name.c_str(), reserved)) {
            return true;
        }
    }
    return false;
}

// Compares just the last path component, with either slash as separator. In "a\b/(patch_metadata)"
// the last separator is at 3, so the comparison starts at character 4; without a separator it
// starts at 0.
bool IsPatchMetadataName(const std::string& name) {
    size_t cut = name.find_last_of("\\/");
    return Zentrova::String::EqualNoCase(name.c_str() + (cut == std::string::npos ? 0 : cut + 1), kPatchMetadataName);
}

}  // namespace

// ---- BET --------------------------------------------------------------------------------------------

BetTable::BetTable(uint32_t entries, uint32_t openFlags) : entryCount_(entries), openFlags_(openFlags) {
    // A column that was not asked for stays an empty vector, and the accessors take that emptiness
    // as "absent". The flags therefore have to be known at construction; no later call adds a
    // column.
    if (openFlags & kOpenKeepChangedMark) {
        changedMarks_.assign(BytesForBits(entries), 0);
    }
    if (openFlags & kOpenKeepFileTime) {
        fileTimes_.assign(entries, 0);
    }
    if (openFlags & kOpenKeepCrc32) {
        crc32s_.assign(entries, 0);
    }
    if (openFlags & kOpenKeepMd5) {
        md5s_.assign(size_t(entries) * 16, 0);
    }
    if (openFlags & kOpenKeepDeltaFlag) {
        deltaFlags_.assign(BytesForBits(entries), 0);
    }
}

// Checks the header and every array length first and allocates the table only afterwards, so a
// refused input leaves nothing behind. The optional columns are not part of the stored form: they
// come out zeroed, as openFlags asks, and are filled through their setters.
std::unique_ptr<BetTable> BetTable::FromData(const uint8_t* data, size_t size, uint32_t openFlags) {
    if (data == nullptr || size < kBetHeaderSize) {
        return nullptr;
    }
    uint32_t entries = LoadLE32(data + kBetEntryCountAt);
    uint32_t width = LoadLE32(data + kBetEntryWidthAt);
    uint32_t nameHashWidth = LoadLE32(data + kBetNameHashWidthAt);
    uint32_t nameHashCount = LoadLE32(data + kBetNameHashCountAt);
    uint32_t nameHashBytes = LoadLE32(data + kBetNameHashBytesAt);
    uint32_t flagCount = LoadLE32(data + kBetFlagCountAt);
    if (LoadLE32(data + kBetTotalSizeAt) > size || entries > kMaxTableEntries) {
        return nullptr;
    }
    FieldLayout fields[kFieldCount];
    for (uint32_t f = 0; f < kFieldCount; ++f) {
        fields[f].position = LoadLE32(data + kBetPositionsAt + 4 * f);
        fields[f].count = LoadLE32(data + kBetCountsAt + 4 * f);
        // A field must lie inside its entry, or the last entry's would run past the array.
        if (fields[f].count > kMaxFieldBits || uint64_t(fields[f].position) + fields[f].count > width) {
            return nullptr;
        }
    }
    // The width is the distance between two hashes and the count is the number of bits used in
    // each. A count above the width would make neighbouring hashes overlap.
    if (nameHashWidth > kMaxFieldBits || nameHashCount > nameHashWidth) {
        return nullptr;
    }
    // The width has no upper limit of its own here, so the product with the entry count is taken
    // in 64 bits; in 32 bits it could wrap to a small size and pass the check below.
    uint64_t entryBytes = BytesForBits(uint64_t(width) * entries);
    if (nameHashBytes > BytesForBits(uint64_t(nameHashWidth) * entries)) {
        return nullptr;
    }
    uint64_t flagBytes = uint64_t(flagCount) * 4;
    // This bounds the flag list and both arrays by the bytes really present, which also limits the
    // allocations that follow.
    if (kBetHeaderSize + flagBytes + entryBytes + nameHashBytes > size) {
        return nullptr;
    }
    auto bet = std::make_unique<BetTable>(entries, openFlags);
    std::copy(std::begin(fields), std::end(fields), bet->fields_);
    bet->entryWidth_ = width;
    bet->nameHashWidth_ = nameHashWidth;
    bet->nameHashExtra_ = LoadLE32(data + kBetNameHashExtraAt);
    bet->nameHashCount_ = nameHashCount;
    const uint8_t* p = data + kBetHeaderSize;
    bet->flagValues_.resize(flagCount);
    for (uint32_t i = 0; i < flagCount; ++i, p += 4) {
        bet->flagValues_[i] = LoadLE32(p);
        // If a flag word is stored twice, emplace keeps its first index for writing, while
        // flagValues_ keeps both places so that the indexes inside the stored entries still
        // resolve.
        bet->flagIndexes_.emplace(bet->flagValues_[i], i);
    }
    bet->entryBits_.assign(p, p + entryBytes);
    p += entryBytes;
    bet->nameHashes_.assign(p, p + nameHashBytes);
    return bet;
}

// Derives positions from the counts as running sums, in Field order. Counts of 10, 9, 8, 2 and 0
// give positions 0, 10, 19, 27 and 29 and an entry width of 29 bits, so entry 2 starts at bit 58.
void BetTable::LayOutFields() {
    uint32_t at = 0;
    for (FieldLayout& field : fields_) {
        field.position = at;
        at += field.count;
    }
    entryWidth_ = at;
}

// Makes one pass for the maxima and the distinct flag words, then sets the field widths. It has to
// see every entry that SetEntry will be given later, because a larger value or a new flag word is
// refused there.
void BetTable::ComputeLayout(const FileEntry* entries, uint32_t count) {
    uint64_t maxPosition = 0;
    uint64_t maxFileSize = 0;
    uint64_t maxStoredSize = 0;
    flagValues_.clear();
    flagIndexes_.clear();
    for (uint32_t i = 0; i < count; ++i) {
        maxPosition = std::max(maxPosition, entries[i].dataOffset);
        maxFileSize = std::max(maxFileSize, entries[i].fileSize);
        maxStoredSize = std::max(maxStoredSize, entries[i].storedSize);
        // The insertion succeeds just for a word not seen before, and the list's current size is
        // then its index. Flags A, B, A give A index 0 and B index 1, and the third entry adds
        // nothing.
        if (flagIndexes_.emplace(entries[i].flags, static_cast<uint32_t>(flagValues_.size())).second) {
            flagValues_.push_back(entries[i].flags);
        }
    }
    fields_[kFilePosition].count = BitLength(maxPosition);
    fields_[kFileSize].count = BitLength(maxFileSize);
    fields_[kStoredSize].count = BitLength(maxStoredSize);
    // With a single flag word the index would be the same for each entry, so it takes no bits and
    // readers use flagValues_[0] directly.
    fields_[kFlagIndex].count = flagValues_.size() > 1 ? BitLength(flagValues_.size()) : 0;
    fields_[kFurther].count = 0;
    LayOutFields();
    // Bits packed under the previous layout would be read at the wrong positions, so they are
    // dropped and the entries must be set again.
    entryBits_.clear();
}

size_t BetTable::EntryArrayBytes() const { return BytesForBits(uint64_t(entryWidth_) * entryCount_); }

bool BetTable::SetEntry(uint32_t index, const FileEntry& entry) {
    if (index >= entryCount_) {
        return false;
    }
    uint32_t flagIndex = 0;
    // The one-word case has no index to look up, but the flags must still match, since GetEntry
    // will report the listed word for this entry.
    if (flagValues_.size() == 1) {
        if (entry.flags != flagValues_[0]) {
            return false;
        }
    } else {
        auto found = flagIndexes_.find(entry.flags);
        if (found == flagIndexes_.end()) {
            return false;
        }
        flagIndex = found->second;
    }
    const uint64_t values[kFieldCount] = {entry.dataOffset, entry.fileSize, entry.storedSize, flagIndex, 0};
    // All the values are checked before the first write, so a refused entry leaves the array as it
    // was.
    for (uint32_t f = 0; f < kFieldCount; ++f) {
        if (BitLength(values[f]) > fields_[f].count) {
            return false;
        }
    }
    if (entryBits_.size() < EntryArrayBytes()) {
        entryBits_.resize(EntryArrayBytes(), 0);
    }
    uint64_t base = uint64_t(index) * entryWidth_;
    for (uint32_t f = 0; f < kFieldCount; ++f) {
        WriteBitField(entryBits_.data(), entryBits_.size(), base + fields_[f].position, fields_[f].count, values[f]);
    }
    return true;
}

// Collects the entry in a local and copies it out at the end, so the caller's object is unchanged
// when the result is false.
bool BetTable::GetEntry(uint32_t index, FileEntry* entry) const {
    if (index >= entryCount_) {
        return false;
    }
    uint64_t base = uint64_t(index) * entryWidth_;
    auto field = [&](Field f) {
        return ReadBitField(entryBits_.data(), entryBits_.size(), base + fields_[f].position, fields_[f].count);
    };
    FileEntry read{};
    read.dataOffset = field(kFilePosition);
    read.fileSize = field(kFileSize);
    read.storedSize = field(kStoredSize);
    if (flagValues_.size() == 1) {
        read.flags = flagValues_[0];
    } else {
        uint64_t flagIndex = field(kFlagIndex);
        // The index field can hold numbers beyond the list: three flag words take 2 bits, which
        // can also store 3. An empty list is refused here too.
        if (flagIndex >= flagValues_.size()) {
            return false;
        }
        read.flags = flagValues_[flagIndex];
    }
    read.changedMark = GetChangedMark(index);
    read.fileTime = GetFileTime(index);
    read.crc32 = GetCrc32(index);
    GetMd5(index, read.md5);
    read.deltaFlag = GetDeltaFlag(index);
    *entry = read;
    return true;
}

void BetTable::SetNameHashBits(uint32_t bits) {
    // The 8 bits taken off are the ones the HET keeps as its hash byte. 64-bit hashes leave 56
    // bits here; 8 bits or fewer leave a column of zero width.
    nameHashWidth_ = nameHashCount_ = bits > 8 ? std::min(bits - 8, kMaxFieldBits) : 0;
    nameHashExtra_ = 0;
    nameHashes_.assign(NameHashArrayBytes(), 0);
}

size_t BetTable::NameHashArrayBytes() const { return BytesForBits(uint64_t(nameHashWidth_) * entryCount_); }

void BetTable::SetNameHash(uint32_t index, uint64_t hash) {
    if (index >= entryCount_) {
        return;
    }
    // A column read from data may be shorter than its entries need; writing makes it whole.
    if (nameHashes_.size() < NameHashArrayBytes()) {
        nameHashes_.resize(NameHashArrayBytes(), 0);
    }
    WriteBitField(nameHashes_.data(), nameHashes_.size(), uint64_t(index) * nameHashWidth_, nameHashCount_, hash);
}

// The 0 for an index out of range could also be a real low part, so HetTable checks the index
// against EntryCount before it compares.
uint64_t BetTable::GetNameHash(uint32_t index) const {
    if (index >= entryCount_) {
        return 0;
    }
    return ReadBitField(nameHashes_.data(), nameHashes_.size(), uint64_t(index) * nameHashWidth_, nameHashCount_);
}

void BetTable::SetChangedMark(uint32_t index, bool mark) {
    if (index < entryCount_ && !changedMarks_.empty()) {
        WriteBitField(changedMarks_.data(), changedMarks_.size(), index, 1, mark ? 1 : 0);
    }
}

bool BetTable::GetChangedMark(uint32_t index) const {
    return index < entryCount_ && ReadBitField(changedMarks_.data(), changedMarks_.size(), index, 1) != 0;
}

// The single test against the column's size covers both an index out of range and an absent
// column; the CRC32 accessors work the same way.
uint64_t BetTable::GetFileTime(uint32_t index) const { return index < fileTimes_.size() ? fileTimes_[index] : 0; }

void BetTable::SetFileTime(uint32_t index, uint64_t time) {
    if (index < fileTimes_.size()) {
        fileTimes_[index] = time;
    }
}

uint32_t BetTable::GetCrc32(uint32_t index) const { return index < crc32s_.size() ? crc32s_[index] : 0; }

void BetTable::SetCrc32(uint32_t index, uint32_t crc) {
    if (index < crc32s_.size()) {
        crc32s_[index] = crc;
    }
}

void BetTable::GetMd5(uint32_t index, uint8_t md5[16]) const {
    // The sum is widened before the addition, so the largest 32-bit index does not wrap round to 0
    // and pass as the first digest.
    if ((uint64_t(index) + 1) * 16 <= md5s_.size()) {
        std::memcpy(md5, md5s_.data() + size_t(index) * 16, 16);
    } else {
        std::memset(md5, 0, 16);
    }
}

void BetTable::SetMd5(uint32_t index, const uint8_t md5[16]) {
    if ((uint64_t(index) + 1) * 16 <= md5s_.size()) {
        std::memcpy(md5s_.data() + size_t(index) * 16, md5, 16);
    }
}

bool BetTable::GetDeltaFlag(uint32_t index) const {
    // Bits run from the top of each byte, the reverse of the changed marks: entry 10 is mask 0x20
    // of byte 1 here, but 0x04 of byte 1 there.
    return index / 8 < deltaFlags_.size() && (deltaFlags_[index / 8] & (0x80 >> (index % 8))) != 0;
}

void BetTable::SetDeltaFlag(uint32_t index, bool flag) {
    // The entry count is tested as well because the last byte may have spare bits: 10 entries take
    // 2 bytes, and index 12 would otherwise land in one of them.
    if (index < entryCount_ && index / 8 < deltaFlags_.size()) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (index % 8));
        deltaFlags_[index / 8] = static_cast<uint8_t>(flag ? deltaFlags_[index / 8] | mask : deltaFlags_[index / 8] & ~mask);
    }
}

// Counts the entry array at full size even if no entry was set, but the name-hash column at its
// present size, which may be shorter when it was read from data. Serialize has to advance by the
// same amounts.
size_t BetTable::SerializedSize() const {
    return kBetHeaderSize + 4 * flagValues_.size() + EntryArrayBytes() + nameHashes_.size();
}

bool BetTable::Serialize(uint8_t* out, size_t capacity) const {
    size_t total = SerializedSize();
    if (capacity < total) {
        return false;
    }
    std::memset(out, 0, total);
    StoreLE32(out + kBetTotalSizeAt, static_cast<uint32_t>(total));
    StoreLE32(out + kBetEntryCountAt, entryCount_);
    StoreLE32(out + kBetFlagsWordAt, openFlags_);
    StoreLE32(out + kBetEntryWidthAt, entryWidth_);
    for (uint32_t f = 0; f < kFieldCount; ++f) {
        StoreLE32(out + kBetPositionsAt + 4 * f, fields_[f].position);
        StoreLE32(out + kBetCountsAt + 4 * f, fields_[f].count);
    }
    StoreLE32(out + kBetNameHashWidthAt, nameHashWidth_);
    StoreLE32(out + kBetNameHashExtraAt, 0);
    StoreLE32(out + kBetNameHashCountAt, nameHashCount_);
    StoreLE32(out + kBetNameHashBytesAt, static_cast<uint32_t>(nameHashes_.size()));
    StoreLE32(out + kBetFlagCountAt, static_cast<uint32_t>(flagValues_.size()));
    uint8_t* p = out + kBetHeaderSize;
    for (uint32_t flags : flagValues_) {
        StoreLE32(p, flags);
        p += 4;
    }
    // Entries never set stay zero bits.
    CopyBytes(p, entryBits_.data(), std::min(entryBits_.size(), EntryArrayBytes()));
    p += EntryArrayBytes();
    CopyBytes(p, nameHashes_.data(), nameHashes_.size());
    return true;
}

// ---- HET --------------------------------------------------------------------------------------------

uint32_t HetSlotCount(uint32_t maxEntries) {
    // Leaves about a quarter of the slots empty to keep probe runs short: 3 entries give 4 slots
    // and 100 give 133. Rounding down means 1 or 2 entries get no spare slot, so probing cannot
    // count on meeting an empty one. The 64-bit product and the cap keep huge counts from
    // wrapping.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t(maxEntries) * 100 / 75, UINT32_MAX));
}

HetTable::HetTable(uint32_t maxEntries, uint32_t hashBits)
    : maxEntries_(maxEntries), slotCount_(HetSlotCount(maxEntries)) {
    hashBits_ = hashBits >= 8 && hashBits <= 64 ? hashBits : 64;
    // Shifting a 64-bit value by 64 is undefined in C++, so the full-width mask is a separate
    // case.
    andMask_ = hashBits_ == 64 ? ~uint64_t(0) : (uint64_t(1) << hashBits_) - 1;
    orMask_ = uint64_t(1) << (hashBits_ - 1);
    // Wide enough for maxEntries itself, and so for each block index below it. The widths must be
    // set before IndexArrayBytes is called two lines on. For 5 entries there are 6 slots of 3
    // bits, 18 bits in 3 bytes.
    indexWidth_ = indexCount_ = BitLength(maxEntries);
    hashBytes_.assign(slotCount_, 0);
    indexBits_.assign(IndexArrayBytes(), 0xFF);
}

std::unique_ptr<HetTable> HetTable::FromData(const uint8_t* data, size_t size) {
    if (data == nullptr || size < kHetHeaderSize) {
        return nullptr;
    }
    uint32_t maxEntries = LoadLE32(data + kHetMaxEntriesAt);
    uint32_t hashByteCount = LoadLE32(data + kHetHashBytesAt);
    uint32_t hashBits = LoadLE32(data + kHetHashBitsAt);
    uint32_t indexWidth = LoadLE32(data + kHetIndexWidthAt);
    uint32_t indexCount = LoadLE32(data + kHetIndexCountAt);
    uint32_t indexBytes = LoadLE32(data + kHetIndexBytesAt);
    if (LoadLE32(data + kHetTotalSizeAt) > size || maxEntries > kMaxTableEntries ||
        hashByteCount != HetSlotCount(maxEntries)) {
        return nullptr;
    }
    // The hash byte needs 8 bits of the hash, an index names a 32-bit block index.
    if (hashBits < 8 || hashBits > 64 || indexWidth > kMaxFieldBits || indexCount > indexWidth ||
        indexCount > kMaxIndexBits) {
        return nullptr;
    }
    uint64_t indexArrayBytes = BytesForBits(uint64_t(indexWidth) * hashByteCount);
    if (indexBytes > indexArrayBytes || kHetHeaderSize + uint64_t(hashByteCount) + indexBytes > size) {
        return nullptr;
    }
    // The hash width was checked above, so the constructor takes it as given and sets the masks
    // for it; the widths and arrays it made are then replaced by the stored ones.
    auto het = std::make_unique<HetTable>(maxEntries, hashBits);
    het->indexWidth_ = indexWidth;
    het->indexExtra_ = LoadLE32(data + kHetIndexExtraAt);
    het->indexCount_ = indexCount;
    const uint8_t* p = data + kHetHeaderSize;
    het->hashBytes_.assign(p, p + hashByteCount);
    p += hashByteCount;
    // The index array may be stored shorter than the slots need. It is made at full size first, so
    // the missing tail reads as ones and Serialize can copy the whole length.
    het->indexBits_.assign(indexArrayBytes, 0xFF);
    CopyBytes(het->indexBits_.data(), p, indexBytes);
    return het;
}

size_t HetTable::IndexArrayBytes() const { return BytesForBits(uint64_t(indexWidth_) * slotCount_); }

// Splits a hash into the byte kept in the slot, the low part kept in the BET, and the slot where
// probing starts. The top bit is forced on so that the hash byte is at least 0x80 and cannot be
// mistaken for an empty slot's 0. With 64 bits, 0x0123456789ABCDEF becomes 0x8123456789ABCDEF:
// hash byte 0x81, low part 0x23456789ABCDEF. The home slot is taken from the changed value, so
// both searching and inserting must go through here. slotCount_ must not be 0.
HetTable::Probe HetTable::ProbeFor(uint64_t nameHash) const {
    uint64_t h = (nameHash & andMask_) | orMask_;
    Probe probe{};
    probe.hashByte = static_cast<uint8_t>(h >> (hashBits_ - 8));
    probe.lowPart = h & (andMask_ >> 8);
    probe.home = static_cast<uint32_t>(h % slotCount_);
    return probe;
}

uint64_t HetTable::ReadIndex(uint32_t slot) const {
    return ReadBitField(indexBits_.data(), indexBits_.size(), uint64_t(slot) * indexWidth_, indexCount_);
}

// Linear probing from the home slot. The hash byte filters out most other names cheaply, and the
// low part in the BET then decides. The BET must be the one the names were inserted with or was
// stored beside. Names themselves are not compared, so a match means equal hashes, apart from the
// forced top bit.
int64_t HetTable::Find(uint64_t nameHash, const BetTable& bet) const {
    if (slotCount_ == 0) {
        return -1;
    }
    Probe probe = ProbeFor(nameHash);
    uint32_t slot = probe.home;
    do {
        uint8_t hashByte = hashBytes_[slot];
        // An insert takes the first empty slot of its run, so the name cannot lie further on. For
        // the same reason, emptying a slot in the middle of a run would hide the names after it.
        if (hashByte == 0) {
            return -1;
        }
        if (hashByte == probe.hashByte) {
            uint64_t index = ReadIndex(slot);
            // The index may come from stored data and point past this BET, so it is checked before
            // the cast and the column read.
            if (index < bet.EntryCount() && bet.GetNameHash(static_cast<uint32_t>(index)) == probe.lowPart) {
                return static_cast<int64_t>(index);
            }
        }
        // Wraps at the end: with 4 slots and home 3 the order is 3, 0, 1, 2. Coming back to the
        // home slot ends the search in a full table.
        slot = slot + 1 == slotCount_ ? 0 : slot + 1;
    } while (slot != probe.home);
    return -1;
}

int64_t HetTable::FindName(const char* name, const BetTable& bet) const { return Find(HashName64(name), bet); }

// Follows the same path as Find, so that a later search meets the slot. All refusals come before
// the first write, which leaves both tables unchanged when the result is false.
bool HetTable::InsertHash(uint64_t nameHash, uint32_t blockIndex, BetTable* bet) {
    if (slotCount_ == 0 || blockIndex >= bet->EntryCount() || BitLength(blockIndex) > indexCount_) {
        return false;
    }
    Probe probe = ProbeFor(nameHash);
    uint32_t slot = probe.home;
    do {
        uint8_t hashByte = hashBytes_[slot];
        if (hashByte == 0) {
            WriteBitField(indexBits_.data(), indexBits_.size(), uint64_t(slot) * indexWidth_, indexCount_, blockIndex);
            hashBytes_[slot] = probe.hashByte;
            // Without this low part, Find would match the hash byte but reject the slot.
            // SetNameHashBits must already have given the column a width that holds it, and
            // calling it again would wipe it.
            bet->SetNameHash(blockIndex, probe.lowPart);
            return true;
        }
        if (hashByte == probe.hashByte) {
            uint64_t index = ReadIndex(slot);
            if (index < bet->EntryCount() && bet->GetNameHash(static_cast<uint32_t>(index)) == probe.lowPart) {
                return false;  // the name is there already
            }
        }
        slot = slot + 1 == slotCount_ ? 0 : slot + 1;
    } while (slot != probe.home);
    return false;  // full
}

bool HetTable::Insert(const char* name, uint32_t blockIndex, BetTable* bet) {
    return InsertHash(HashName64(name), blockIndex, bet);
}

size_t HetTable::SerializedSize() const { return kHetHeaderSize + hashBytes_.size() + IndexArrayBytes(); }

bool HetTable::Serialize(uint8_t* out, size_t capacity) const {
    size_t total = SerializedSize();
    if (capacity < total) {
        return false;
    }
    // The eight header words, the hash bytes and the index array cover all of total, so the buffer
    // needs no clearing first.
    StoreLE32(out + kHetTotalSizeAt, static_cast<uint32_t>(total));
    StoreLE32(out + kHetMaxEntriesAt, maxEntries_);
    StoreLE32(out + kHetHashBytesAt, slotCount_);
    StoreLE32(out + kHetHashBitsAt, hashBits_);
    StoreLE32(out + kHetIndexWidthAt, indexWidth_);
    StoreLE32(out + kHetIndexExtraAt, 0);
    StoreLE32(out + kHetIndexCountAt, indexCount_);
    StoreLE32(out + kHetIndexBytesAt, static_cast<uint32_t>(IndexArrayBytes()));
    uint8_t* p = out + kHetHeaderSize;
    CopyBytes(p, hashBytes_.data(), hashBytes_.size());
    CopyBytes(p + hashBytes_.size(), indexBits_.data(), IndexArrayBytes());
    return true;
}

// ---- Building from the classic tables ---------------------------------------------------------------

bool BuildExtendedTables(const std::vector<FileEntry>& blocks, const std::vector<HashEntry>& hashTable,
                         uint16_t locale, uint8_t platform, std::string_view listfile, uint32_t openFlags,
                         ExtendedTables* tables) {
    tables->bet.reset();
    tables->het.reset();
    uint32_t count = static_cast<uint32_t>(blocks.size());
    auto bet = std::make_unique<BetTable>(count, openFlags);
    bet->ComputeLayout(blocks.data(), count);
    for (uint32_t i = 0; i < count; ++i) {
        // A failure here leaves both tables null, since the BET has not been handed over yet.
        if (!bet->SetEntry(i, blocks[i])) {
            return false;
        }
    }
    // The same 64 bits must be given to both tables: the column then holds 56 bits, exactly the
    // low part that the HET's probe produces.
    bet->SetNameHashBits(64);
    auto het = std::make_unique<HetTable>(bet->EntryCount(), 64);

    // The listed names, then the reserved names the list lacks.
    bool listed[kReservedCount] = {};
    std::vector<std::string> names;
    ForEachListfileName(listfile.data(), listfile.size(), [&](std::string_view name) {
        // Copied into strings because a string_view need not end in a null character, and the
        // comparisons and lookups below take C strings.
        names.emplace_back(name);
        for (int r = 0; r < kReservedCount; ++r) {
            listed[r] = listed[r] || Zentrova::String::EqualNoCase(names.back().c_str(), kReservedNames[r]);
        }
    });
    for (int r = 0; r < kReservedCount; ++r) {
        if (!listed[r]) {
            names.emplace_back(kReservedNames[r]);
        }
    }

    // Handed over before the names are entered, so a failure from here on still leaves the caller
    // a BET with all its entries. A block that no name leads to stays in it with a zero name hash
    // and cannot be found through the HET.
    tables->bet = std::move(bet);
    for (const std::string& name : names) {
        int32_t slot = FindHashEntry(hashTable.data(), static_cast<uint32_t>(hashTable.size()), name.c_str(), locale,
                                     platform, true);
        if (slot < 0) {
            if (IsReservedName(name) || IsPatchMetadataName(name)) {
                continue;
            }
            return false;
        }
        if (!het->Insert(name.c_str(), hashTable[slot].blockIndex, tables->bet.get())) {
            return false;
        }
    }
    // Set just after the last name went in, so a non-null HET means that each name was entered or
    // was one of those allowed to be missing.
    tables->het = std::move(het);
    return true;
}

}  // namespace Zentrova::Kevra
