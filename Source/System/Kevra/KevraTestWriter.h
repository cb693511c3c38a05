// A test-only writer of archives, built on the format code and written out on its own (the library's
// writers never encipher or implode, and tests must show the reader against bytes it did not make):
// files stored as they are, or sectored with each compression, imploded, enciphered, with sector
// checksum tables, or single-unit; version 1 or 3 headers, table MD5s, user data, bytes in front,
// "(listfile)", "(attributes)", HET and BET tables. Used by the tests, the fuzz seeds and the
// benchmarks (no test framework here).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "System/Hash/Digest.h"
#include "System/Hash/Hash.h"
#include "System/Kevra/ArchiveHeader.h"
#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/Attributes.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/HetBet.h"
#include "System/Kevra/NameHash.h"
#include "System/Kevra/SComp.h"
#include "System/Kevra/SCompTestSupport.h"

namespace Zentrova::Kevra::Testing {

using Bytes = std::vector<uint8_t>;

struct TestFile {
    std::string name;
    std::string data;
    uint16_t locale = 0;
    uint8_t platform = 0;
    // The stored form follows the flags: kBlockCompressed packs sectors with `methods`,
    // kBlockImploded with the test's imploder; kBlockSingleUnit makes one sector of the whole file;
    // kBlockEnciphered (and kBlockPositionKey) enciphers sectors and table; kBlockSectorChecksums
    // adds a checksum table. Without a compression bit the data is stored as it is.
    uint32_t flags = kBlockExists;
    std::vector<System_SComp::Method> methods = {{System_SComp::kTypeZlib, 0}};
    bool deleted = false;     // a deletion marker in place of the file
    int64_t storedSize = -1;  // the stored size the entry claims (-1: the packed size)
    std::string logical = {}; // when set, the content the entry describes (size, CRC, MD5) in place of data
    int64_t fileSize = -1;    // the file size the entry claims (-1: the content's)
};

struct Layout {
    uint16_t version = 1;        // 1, or 3 for a 208-byte header
    uint32_t bytesBefore = 0;    // unrelated bytes in front (a multiple of 512)
    uint32_t userDataSize = 0;   // a user-data area in front of the header
    uint8_t userDataFill = 'u';
    bool attributes = false;     // "(attributes)" with the CRC32 and MD5 of every file
    uint32_t hashEntries = 0;    // 0: a power of two of at least twice the names
    uint16_t sectorShift = 3;    // sectors of 512 << shift bytes
    bool listfile = false;       // "(listfile)", compressed, naming every file
    bool extendedTables = false; // version 3: HET and BET tables too
    uint32_t md5ChunkSize = 0;   // version 3: the header's chunk size; above 0 the table MD5s are set
    bool compressTables = false; // hash, block, HET and BET tables stored compressed
};

// Where the writer put things (offsets from the archive start, except `start`).
struct ArchiveMap {
    uint64_t start = 0;
    std::vector<uint64_t> dataOffsets;  // per block, in block order
    std::vector<uint64_t> storedSizes;
    uint64_t hashOffset = 0;
    uint64_t blockOffset = 0;
    ArchiveHeader header{};
};

inline uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// The key of an enciphered file, written out as the format gives it.
inline uint32_t TestFileKey(const std::string& name, uint32_t flags, uint64_t dataOffset, uint64_t fileSize,
                            uint64_t archiveStart) {
    uint32_t key = FileKey(name.c_str());
    if ((flags & kBlockPositionKey) != 0) {
        key = (key + static_cast<uint32_t>(dataOffset) - static_cast<uint32_t>(archiveStart)) ^
              static_cast<uint32_t>(fileSize);
    }
    return key;
}

inline uint32_t TestChecksum(const uint8_t* bytes, size_t size) {
    const uint32_t sum = Zentrova::Hash::Adler32(bytes, size, 0);
    return sum == 0 ? 0xFFFFFFFF : sum;
}

// One sector (or a whole single unit) as stored, before it is enciphered.
inline Bytes PackSector(const uint8_t* data, size_t size, const TestFile& file) {
    if ((file.flags & kBlockCompressionMask) == kBlockCompressed) {
        Bytes out(size);
        uint32_t packed = static_cast<uint32_t>(size);
        bool needsChecksum = false;
        if (size == 0 || !System_SComp::Compress(out.data(), &packed, &needsChecksum, data, static_cast<uint32_t>(size),
                                                 static_cast<uint32_t>(file.methods.size()), file.methods.data())) {
            return Bytes(data, data + size);
        }
        out.resize(packed);
        return out;
    }
    Bytes imploded = System_SComp::Testing::Implode(Bytes(data, data + size), true, 6);
    return imploded.size() < size ? imploded : Bytes(data, data + size);
}

// The stored bytes of a file whose data starts at dataOffset of an archive at archiveStart.
inline Bytes PackFileData(const TestFile& file, uint32_t sectorSize, uint64_t dataOffset, uint64_t archiveStart) {
    const auto* data = reinterpret_cast<const uint8_t*>(file.data.data());
    const size_t size = file.data.size();
    if ((file.flags & kBlockCompressionMask) == 0) {
        return Bytes(data, data + size);
    }
    const bool enciphered = (file.flags & kBlockCipherMask) != 0;
    const uint32_t key = enciphered ? TestFileKey(file.name, file.flags, dataOffset, size, archiveStart) : 0;
    if ((file.flags & kBlockSingleUnit) != 0) {
        Bytes unit = PackSector(data, size, file);
        if (enciphered) {
            EncryptBlock(unit.data(), unit.size() & ~size_t(3), key);
        }
        return unit;
    }
    const size_t count = size == 0 ? 1 : (size - 1) / sectorSize + 1;
    const bool checksums = (file.flags & kBlockSectorChecksums) != 0;
    std::vector<uint32_t> table(count + (checksums ? 2 : 1));
    std::vector<uint32_t> sums(count);
    Bytes body;
    table[0] = static_cast<uint32_t>(table.size() * 4);
    for (size_t i = 0; i < count; ++i) {
        const size_t length = std::min<size_t>(sectorSize, size - i * sectorSize);
        Bytes sector = PackSector(data + i * sectorSize, length, file);
        sums[i] = TestChecksum(sector.data(), sector.size());
        if (enciphered) {
            EncryptBlock(sector.data(), sector.size() & ~size_t(3), key + static_cast<uint32_t>(i));
        }
        body.insert(body.end(), sector.begin(), sector.end());
        table[i + 1] = table[0] + static_cast<uint32_t>(body.size());
    }
    if (checksums) {
        Bytes packedSums(count * 4);
        for (size_t i = 0; i < count; ++i) {
            StoreLE32(packedSums.data() + 4 * i, sums[i]);
        }
        uint32_t packed = static_cast<uint32_t>(packedSums.size());
        bool needsChecksum = false;
        const System_SComp::Method sparse{System_SComp::kTypeSparse, 0};
        System_SComp::Compress(packedSums.data(), &packed, &needsChecksum, packedSums.data(), packed, 1, &sparse);
        body.insert(body.end(), packedSums.begin(), packedSums.begin() + packed);
        table[count + 1] = table[0] + static_cast<uint32_t>(body.size());
    }
    Bytes stored(table.size() * 4);
    for (size_t i = 0; i < table.size(); ++i) {
        StoreLE32(stored.data() + 4 * i, table[i]);
    }
    if (enciphered) {
        EncryptBlock(stored.data(), stored.size(), key - 1);
    }
    stored.insert(stored.end(), body.begin(), body.end());
    return stored;
}

// Appends one archive to a sink: the header's place first, the files as they are added, then the
// tables; Finish answers the header image that belongs at the archive's start.
class ArchiveWriter {
public:
    using Sink = std::function<void(const uint8_t* bytes, size_t size)>;

    ArchiveWriter(const Layout& layout, uint64_t archiveStart, Sink sink)
        : layout_(layout), sink_(std::move(sink)), start_(archiveStart) {
        headerSize_ = layout.version >= 3 ? kHeaderSizeV3 : kHeaderSizeV1;
        const Bytes zeros(headerSize_, 0);
        Put(zeros);
        map_.start = archiveStart;
    }

    uint32_t SectorSize() const { return 512u << layout_.sectorShift; }

    // packed: the file's stored bytes when the caller packed them already (they must not depend on
    // the file's place: no position key), so that many copies of one file cost one packing.
    void Add(const TestFile& file, const Bytes* packed = nullptr) {
        FileEntry entry{};
        entry.dataOffset = size_;
        if (file.deleted) {
            entry.flags = kBlockExists | kBlockDeletionMarker;
        } else {
            const Bytes stored = packed != nullptr ? *packed : PackFileData(file, SectorSize(), size_, start_);
            Put(stored);
            PutBlockDigests(stored);
            const std::string& content = file.logical.empty() ? file.data : file.logical;
            entry.fileSize = file.fileSize >= 0 ? uint64_t(file.fileSize) : content.size();
            entry.storedSize = file.storedSize >= 0 ? uint64_t(file.storedSize) : stored.size();
            entry.flags = file.flags;
            entry.crc32 = Zentrova::Hash::CRC32(content.data(), content.size(), 0);
            Zentrova::MD5::Hash(entry.md5, content.data(), content.size());
        }
        map_.dataOffsets.push_back(entry.dataOffset);
        map_.storedSizes.push_back(entry.storedSize);
        blocks_.push_back(entry);
        names_.push_back(file.name);
        locales_.push_back(file.locale);
        platforms_.push_back(file.platform);
    }

    // With an MD5 chunk size, the MD5 of every chunk of a file's stored data follows that data.
    void PutBlockDigests(const Bytes& stored) {
        const uint32_t chunk = layout_.version >= 3 ? layout_.md5ChunkSize : 0;
        if (chunk == 0) {
            return;
        }
        Bytes digests;
        for (size_t at = 0; at < stored.size(); at += chunk) {
            uint8_t digest[16];
            Zentrova::MD5::Hash(digest, stored.data() + at, std::min<size_t>(chunk, stored.size() - at));
            digests.insert(digests.end(), digest, digest + 16);
        }
        Put(digests);
    }

    Bytes Finish() {
        if (layout_.listfile) {
            std::string text;
            for (const std::string& name : names_) {
                text += name + "\r\n";
            }
            TestFile listfile{kListfileName, text};
            listfile.flags = kBlockExists | kBlockCompressed;
            Add(listfile);
        }
        if (layout_.attributes) {
            Bytes attributes = BuildAttributes(blocks_.data(), static_cast<uint32_t>(blocks_.size()));
            TestFile file{kAttributesName, std::string(attributes.begin(), attributes.end())};
            Add(file);
        }
        uint32_t hashCount = layout_.hashEntries;
        if (hashCount == 0) {
            hashCount = 4;
            while (hashCount < 2 * names_.size()) {
                hashCount *= 2;
            }
        }
        std::vector<HashEntry> hashes(hashCount);
        for (HashEntry& hash : hashes) {
            std::memset(&hash, 0xFF, sizeof(hash));
        }
        for (size_t i = 0; i < names_.size(); ++i) {
            uint32_t slot = HashString(names_[i].c_str(), 0) & (hashCount - 1);
            while (hashes[slot].blockIndex != kHashEntryEmpty) {
                slot = (slot + 1) & (hashCount - 1);
            }
            hashes[slot] = HashEntry{HashString(names_[i].c_str(), 1), HashString(names_[i].c_str(), 2), locales_[i],
                                     platforms_[i], 0, static_cast<uint32_t>(i)};
        }
        ArchiveHeader& header = map_.header;
        header.magic = kArchiveMagic;
        header.headerSize = static_cast<uint32_t>(headerSize_);
        header.version = layout_.version;
        header.sectorShift = layout_.sectorShift;
        if (layout_.version >= 3) {
            header.md5ChunkSize = layout_.md5ChunkSize;
        }
        if (layout_.version >= 3 && layout_.extendedTables) {
            std::string text;
            for (const std::string& name : names_) {
                text += name + "\r\n";
            }
            ExtendedTables tables;
            BuildExtendedTables(blocks_, hashes, 0, 0, text, 0, &tables);
            if (tables.het != nullptr && tables.bet != nullptr) {
                header.hetTableOffset = size_;
                const Bytes het = Framed(kHetMagic, *tables.het, kHashTableKey);
                Put(het);
                header.hetTableSize = het.size();
                Zentrova::MD5::Hash(header.hetTableMd5, het.data(), het.size());
                header.betTableOffset = size_;
                const Bytes bet = Framed(kBetMagic, *tables.bet, kBlockTableKey);
                Put(bet);
                header.betTableSize = bet.size();
                Zentrova::MD5::Hash(header.betTableMd5, bet.data(), bet.size());
            }
        }
        map_.hashOffset = size_;
        const Bytes hashBytes = EncodeHashTable(hashes.data(), hashes.size(), layout_.compressTables);
        Put(hashBytes);
        map_.blockOffset = size_;
        const Bytes blockBytes = EncodeBlockTable(blocks_.data(), blocks_.size(), layout_.compressTables);
        Put(blockBytes);
        header.SetHashTableOffset(map_.hashOffset);
        header.SetBlockTableOffset(map_.blockOffset);
        header.hashTableCount = hashCount;
        header.blockTableCount = static_cast<uint32_t>(blocks_.size());
        header.archiveSize32 = static_cast<uint32_t>(size_);
        if (layout_.version >= 3) {
            header.archiveSize = size_;
            header.hashTableSize = hashBytes.size();
            header.blockTableSize = blockBytes.size();
            Zentrova::MD5::Hash(header.hashTableMd5, hashBytes.data(), hashBytes.size());
            Zentrova::MD5::Hash(header.blockTableMd5, blockBytes.data(), blockBytes.size());
        }
        uint8_t image[kMaxHeaderSize] = {};
        const size_t written = EncodeArchiveHeader(&header, image);
        return Bytes(image, image + written);
    }

    uint64_t Size() const { return size_; }
    const ArchiveMap& Map() const { return map_; }

private:
    template <typename Table>
    Bytes Framed(uint32_t magic, const Table& table, uint32_t key) const {
        Bytes data(table.SerializedSize());
        table.Serialize(data.data(), data.size());
        return EncodeFramedTable(magic, data.data(), data.size(), key, layout_.compressTables);
    }
    void Put(const Bytes& bytes) {
        sink_(bytes.data(), bytes.size());
        size_ += bytes.size();
    }

    Layout layout_;
    Sink sink_;
    uint64_t start_;
    size_t headerSize_;
    uint64_t size_ = 0;
    ArchiveMap map_;
    std::vector<FileEntry> blocks_;
    std::vector<std::string> names_;
    std::vector<uint16_t> locales_;
    std::vector<uint8_t> platforms_;
};

// The bytes of the host file in front of an archive: unrelated bytes, then the user-data header and
// its area.
inline Bytes HostPrefix(const Layout& layout, uint64_t* archiveStart) {
    const uint64_t start =
        layout.bytesBefore + (layout.userDataSize != 0 ? RoundUp(kUserDataHeaderSize + layout.userDataSize, 512) : 0);
    Bytes host(start, 0);
    for (uint32_t i = 0; i < layout.bytesBefore; ++i) {
        host[i] = static_cast<uint8_t>('j' + i % 7);
    }
    if (layout.userDataSize != 0) {
        uint8_t userHeader[kUserDataHeaderSize];
        EncodeUserDataHeader(UserDataHeader{kUserDataMagic, layout.userDataSize,
                                            static_cast<uint32_t>(start - layout.bytesBefore)},
                             userHeader);
        std::memcpy(host.data() + layout.bytesBefore, userHeader, sizeof(userHeader));
        std::memset(host.data() + layout.bytesBefore + kUserDataHeaderSize, layout.userDataFill, layout.userDataSize);
    }
    *archiveStart = start;
    return host;
}

// A host file holding one archive of files; map, when given, says where things went.
inline Bytes BuildArchive(const std::vector<TestFile>& files, const Layout& layout = {}, ArchiveMap* map = nullptr) {
    uint64_t start = 0;
    Bytes host = HostPrefix(layout, &start);
    ArchiveWriter writer(layout, start, [&host](const uint8_t* bytes, size_t size) {
        host.insert(host.end(), bytes, bytes + size);
    });
    for (const TestFile& file : files) {
        writer.Add(file);
    }
    const Bytes header = writer.Finish();
    std::memcpy(host.data() + start, header.data(), header.size());
    if (map != nullptr) {
        *map = writer.Map();
    }
    return host;
}

// Two archives in one host file: the second starts at the first multiple of 512 behind the first.
inline Bytes Concatenate(const Bytes& first, const Bytes& second) {
    Bytes host = first;
    host.resize(RoundUp(host.size(), 512), 0);
    host.insert(host.end(), second.begin(), second.end());
    return host;
}

}  // namespace Zentrova::Kevra::Testing
