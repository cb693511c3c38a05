// Feeds outside bytes to the archive format's readers: the header-candidate checks, the hash and
// block table decoders, the framed-table decoder, the BET and HET readers and the attributes
// reader. The first byte picks the reader; counts the readers take from the caller come from the
// next bytes. Whatever a reader accepts must also survive use: lookups, entry reads and a
// serialise-and-read-back that gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "System/Kevra/ArchiveHeader.h"
#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/Attributes.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/HetBet.h"
#include "System/Kevra/NameHash.h"

namespace {

using namespace Zentrova::Kevra;

// Traps rather than using assert, so a broken condition stops the fuzzer in builds with NDEBUG as
// well.
void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// The caller-side counts are kept small so that each input runs fast.
constexpr uint32_t kMaxFuzzEntries = 4096;
// Upper limit handed to the framed-table decoder, so a small input can't ask for a huge output.
constexpr size_t kMaxFuzzData = 1 << 20;

const char* const kNames[] = {"(listfile)", "(attributes)", "a\\b.txt", "x", ""};

// The first eight bytes give the position and the host size, and the rest is the candidate.
void FuzzCandidate(const uint8_t* data, size_t size) {
    if (size < 8) {
        return;
    }
    // The mask keeps the position below 1 MiB, and the 64-bit sum can't wrap, so the host never
    // ends before it. Position bytes of 0x200 with a length of 0xFFFFFFFF give a host size of
    // 0x1000001FF.
    uint64_t position = LoadLE32(data) & 0xFFFFF;
    uint64_t hostSize = position + LoadLE32(data + 4);
    HeaderCandidate candidate{};
    CandidateResult result = CheckHeaderCandidate(data + 8, size - 8, position, hostSize, &candidate);
    if (result == CandidateResult::kUserData) {
        // A user data header must send the search forward past itself; a caller that follows
        // nextPosition could otherwise go round for ever.
        Check(candidate.nextPosition >= position + kUserDataHeaderSize);
    }
    if (result == CandidateResult::kAccepted) {
        const ArchiveHeader& h = candidate.header;
        Check(h.version != 2 && SectorSizeFromShift(h.sectorShift) != 0);
        Check(h.HashTableOffset() != 0 && h.BlockTableOffset() >= h.HashTableOffset());
        uint64_t stored = 0;
        Check(HashTableStoredSize(h, &stored));
        // The result is not checked, unlike the hash table's: an accepted header may still have a
        // block table size that is refused.
        BlockTableStoredSize(h, &stored);
        // Writing the accepted header and reading it again keeps its tables where they were.
        ArchiveHeader copy = h;
        uint8_t image[kMaxHeaderSize];
        size_t written = EncodeArchiveHeader(&copy, image);
        ArchiveHeader again{};
        DecodeArchiveHeader(image, written, &again);
        Check(again.HashTableOffset() == h.HashTableOffset() && again.BlockTableOffset() == h.BlockTableOffset());
        Check(again.hashTableCount == h.hashTableCount && again.blockTableCount == h.blockTableCount);
    }
}

// Takes two counts from the first four bytes, then gives the same remaining bytes to the hash
// table decoder and the block table decoder.
void FuzzClassicTables(const uint8_t* data, size_t size) {
    if (size < 4) {
        return;
    }
    // The remainder gives 0 to 4096 entries, both included: 4096 stays 4096, 4097 becomes 0 and
    // 5000 becomes 903.
    uint32_t entries = LoadLE16(data) % (kMaxFuzzEntries + 1);
    uint32_t blockCount = LoadLE16(data + 2) % (kMaxFuzzEntries + 1);
    data += 4;
    size -= 4;
    std::vector<HashEntry> hash;
    bool compressed = false;
    if (DecodeHashTable(data, size, entries, &hash, &compressed)) {
        Check(hash.size() == entries);
        bool valid = IsHashTableValid(hash.data(), hash.size(), blockCount);
        for (const char* name : kNames) {
            int32_t slot = FindHashEntry(hash.data(), entries, name, 0, 0, true);
            Check(slot < int32_t(entries));
            // A negative slot means the name was not found. A found slot must name a real block
            // only if the table passed IsHashTableValid, since the decoder also accepts tables
            // that don't.
            Check(!valid || slot < 0 || hash[size_t(slot)].blockIndex < blockCount);
        }
        // Encodes with the same compression the input had, and the entries must come back byte for
        // byte.
        std::vector<uint8_t> stored = EncodeHashTable(hash.data(), hash.size(), compressed);
        std::vector<HashEntry> again;
        Check(DecodeHashTable(stored.data(), stored.size(), entries, &again, nullptr));
        Check(std::memcmp(again.data(), hash.data(), hash.size() * sizeof(HashEntry)) == 0);
    }
    std::vector<FileEntry> blocks;
    if (DecodeBlockTable(data, size, entries, &blocks, nullptr)) {
        Check(blocks.size() == entries);
        // With enough bytes for all the entries, applying the extended table has to succeed;
        // shorter input is not tried.
        if (size >= entries * kExtBlockEntrySize) {
            Check(ApplyExtendedBlockTable(data, size, &blocks));
        }
    }
}

// One byte chooses the open flags, four give the split, and what follows is the HET part and then
// the BET part.
void FuzzExtendedTables(const uint8_t* data, size_t size, bool framed) {
    if (size < 5) {
        return;
    }
    uint32_t openFlags = data[0] & 1 ? kOpenKeepChangedMark | kOpenKeepDeltaFlag | kOpenKeepCrc32 : 0;
    // The size check above keeps the divisor at 1 or more. For 25 bytes the split lies between 0
    // and 20, so either part can be empty, and the BET part gets 20 minus the split.
    size_t split = LoadLE32(data + 1) % (size - 4);
    const uint8_t* het = data + 5;
    size_t hetSize = split;
    const uint8_t* bet = het + split;
    size_t betSize = size - 5 - split;
    std::vector<uint8_t> hetData, betData;
    if (framed) {
        if (!DecodeFramedTable(het, hetSize, kHetMagic, kHashTableKey, kMaxFuzzData, &hetData, nullptr) ||
            !DecodeFramedTable(bet, betSize, kBetMagic, kBlockTableKey, kMaxFuzzData, &betData, nullptr)) {
            return;
        }
    } else {
        hetData.assign(het, het + hetSize);
        betData.assign(bet, bet + betSize);
    }
    std::unique_ptr<BetTable> betTable = BetTable::FromData(betData.data(), betData.size(), openFlags);
    std::unique_ptr<HetTable> hetTable = HetTable::FromData(hetData.data(), hetData.size());
    if (betTable) {
        FileEntry entry{};
        // The entry count comes from the input, so the loop has its own limit.
        for (uint32_t i = 0; i < betTable->EntryCount() && i < kMaxFuzzEntries; ++i) {
            betTable->GetEntry(i, &entry);
            betTable->GetNameHash(i);
        }
        std::vector<uint8_t> bytes(betTable->SerializedSize());
        Check(betTable->Serialize(bytes.data(), bytes.size()));
        std::unique_ptr<BetTable> again = BetTable::FromData(bytes.data(), bytes.size(), openFlags);
        Check(again != nullptr);
        // Compares the second serialised form with the first, not with the input, which may lay
        // out the same table differently.
        std::vector<uint8_t> bytesAgain(again->SerializedSize());
        Check(again->Serialize(bytesAgain.data(), bytesAgain.size()) && bytesAgain == bytes);
    }
    if (hetTable) {
        std::vector<uint8_t> bytes(hetTable->SerializedSize());
        Check(hetTable->Serialize(bytes.data(), bytes.size()));
        std::unique_ptr<HetTable> again = HetTable::FromData(bytes.data(), bytes.size());
        Check(again != nullptr);
        // A name lookup in the HET table also needs the BET table, so these checks run when both
        // were accepted. The reread table must find the same entry, or miss in the same way.
        if (betTable) {
            for (const char* name : kNames) {
                int64_t found = hetTable->FindName(name, *betTable);
                Check(found < int64_t(betTable->EntryCount()));
                Check(found == again->FindName(name, *betTable));
            }
            // Comes last because it changes the table, which would upset the comparison with the
            // reread copy.
            if (betTable->EntryCount() > 0 && betTable->NameHashBitCount() > 0) {
                hetTable->Insert("fuzz\\new.bin", 0, betTable.get());
            }
        }
    }
}

// The block count comes from the first two bytes and not from the attribute data, so the parser
// also meets counts that don't fit its input.
void FuzzAttributes(const uint8_t* data, size_t size) {
    if (size < 2) {
        return;
    }
    uint32_t blockCount = LoadLE16(data) % (kMaxFuzzEntries + 1);
    Attributes attributes;
    if (ParseAttributes(data + 2, size - 2, blockCount, &attributes)) {
        std::vector<FileEntry> entries(blockCount);
        attributes.ApplyTo(&entries);
        // The CRC array is either absent or has one value per block.
        Check(attributes.crc32.empty() || attributes.crc32.size() == blockCount);
    }
}

}  // namespace

// The remainder of the first byte picks the reader, and that byte is then removed: a first byte of
// 7 gives 2, the unframed extended tables. Cases 2 and 3 share a function, so both the bare tables
// and their framing are reached.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    switch (data[0] % 5) {
        case 0:
            FuzzCandidate(data + 1, size - 1);
            break;
        case 1:
            FuzzClassicTables(data + 1, size - 1);
            break;
        case 2:
            FuzzExtendedTables(data + 1, size - 1, false);
            break;
        case 3:
            FuzzExtendedTables(data + 1, size - 1, true);
            break;
        default:
            FuzzAttributes(data + 1, size - 1);
            break;
    }
    return 0;
}
