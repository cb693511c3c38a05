// Helpers of the archive library's tests: a small writer of archives built on the format code (stored
// files only), scratch folders and the thread's newest error text.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/Hash/Digest.h"
#include "System/Hash/Hash.h"
#include "System/Kevra/ArchiveHeader.h"
#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/Attributes.h"
#include "System/Kevra/ByteOrder.h"
#include "System/Kevra/NameHash.h"
#include "System/Platform/Folders.h"

namespace Zentrova::Kevra::Testing {

using Bytes = std::vector<uint8_t>;

struct TestFile {
    std::string name;
    std::string data;
    uint16_t locale = 0;
    uint8_t platform = 0;
    uint32_t flags = kBlockExists;  // the data is stored as it is
    bool deleted = false;           // a deletion marker in place of the file
    int64_t storedSize = -1;        // the stored size the entry claims (-1: the data's size)
};

struct Layout {
    uint16_t version = 1;          // 1, or 3 for a 208-byte header
    uint32_t bytesBefore = 0;      // unrelated bytes in front (a multiple of 512)
    uint32_t userDataSize = 0;     // a user-data area in front of the header
    uint8_t userDataFill = 'u';
    bool attributes = false;       // "(attributes)" with the CRC32 and MD5 of every file
    uint32_t hashEntries = 0;      // 0: a power of two of at least twice the names
};

inline uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

// A host file holding one archive of files.
inline Bytes BuildArchive(const std::vector<TestFile>& files, const Layout& layout = {}) {
    const size_t headerSize = layout.version >= 3 ? kHeaderSizeV3 : kHeaderSizeV1;
    const uint64_t start =
        layout.bytesBefore + (layout.userDataSize != 0 ? RoundUp(kUserDataHeaderSize + layout.userDataSize, 512) : 0);
    Bytes archive(headerSize, 0);
    std::vector<FileEntry> blocks;
    std::vector<std::string> names;
    for (const TestFile& file : files) {
        FileEntry entry{};
        entry.dataOffset = archive.size();
        if (file.deleted) {
            entry.flags = kBlockExists | kBlockDeletionMarker;
        } else {
            archive.insert(archive.end(), file.data.begin(), file.data.end());
            entry.fileSize = file.data.size();
            entry.storedSize = file.storedSize >= 0 ? uint64_t(file.storedSize) : file.data.size();
            entry.flags = file.flags;
            entry.crc32 = Zentrova::Hash::CRC32(file.data.data(), file.data.size(), 0);
            Zentrova::MD5::Hash(entry.md5, file.data.data(), file.data.size());
        }
        blocks.push_back(entry);
        names.push_back(file.name);
    }
    if (layout.attributes) {
        Bytes attributes = BuildAttributes(blocks.data(), static_cast<uint32_t>(blocks.size()));
        FileEntry entry{};
        entry.dataOffset = archive.size();
        entry.fileSize = entry.storedSize = attributes.size();
        entry.flags = kBlockExists;
        archive.insert(archive.end(), attributes.begin(), attributes.end());
        blocks.push_back(entry);
        names.push_back(kAttributesName);
    }
    uint32_t hashCount = layout.hashEntries;
    if (hashCount == 0) {
        hashCount = 4;
        while (hashCount < 2 * names.size()) {
            hashCount *= 2;
        }
    }
    std::vector<HashEntry> hashes(hashCount);
    for (HashEntry& hash : hashes) {
        std::memset(&hash, 0xFF, sizeof(hash));
    }
    for (size_t i = 0; i < names.size(); ++i) {
        uint32_t slot = HashString(names[i].c_str(), 0) & (hashCount - 1);
        while (hashes[slot].blockIndex != kHashEntryEmpty) {
            slot = (slot + 1) & (hashCount - 1);
        }
        const TestFile* file = i < files.size() ? &files[i] : nullptr;
        hashes[slot] = HashEntry{HashString(names[i].c_str(), 1), HashString(names[i].c_str(), 2),
                                 file != nullptr ? file->locale : uint16_t(0), file != nullptr ? file->platform : uint8_t(0),
                                 0, static_cast<uint32_t>(i)};
    }
    ArchiveHeader header{};
    header.magic = kArchiveMagic;
    header.headerSize = static_cast<uint32_t>(headerSize);
    header.version = layout.version;
    header.sectorShift = 3;
    const uint64_t hashOffset = archive.size();
    Bytes hashBytes = EncodeHashTable(hashes.data(), hashes.size(), false);
    archive.insert(archive.end(), hashBytes.begin(), hashBytes.end());
    const uint64_t blockOffset = archive.size();
    Bytes blockBytes = EncodeBlockTable(blocks.data(), blocks.size(), false);
    archive.insert(archive.end(), blockBytes.begin(), blockBytes.end());
    header.SetHashTableOffset(hashOffset);
    header.SetBlockTableOffset(blockOffset);
    header.hashTableCount = hashCount;
    header.blockTableCount = static_cast<uint32_t>(blocks.size());
    header.archiveSize32 = static_cast<uint32_t>(archive.size());
    if (layout.version >= 3) {
        header.archiveSize = archive.size();
        header.hashTableSize = hashBytes.size();
        header.blockTableSize = blockBytes.size();
    }
    uint8_t image[kMaxHeaderSize] = {};
    const size_t written = EncodeArchiveHeader(&header, image);
    std::memcpy(archive.data(), image, written);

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
    host.insert(host.end(), archive.begin(), archive.end());
    return host;
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
    WriteBytes(path, Bytes(text.begin(), text.end()));
}

inline std::string LastErrorText() {
    Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
    return record != nullptr && record->message != nullptr ? record->message : "";
}

inline std::array<uint8_t, 16> Md5Of(const std::string& data) {
    std::array<uint8_t, 16> digest{};
    Zentrova::MD5::Hash(digest.data(), data.data(), data.size());
    return digest;
}

// A private scratch folder (root_) inside a private outer folder, both removed afterwards; the outer
// folder holds what tests place outside the root.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("zkevra-", &outer_));
        root_ = outer_ + "/root";
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(outer_, ignored);
    }
    std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
    std::string Outside(const std::string& relative) const { return outer_ + "/" + relative; }

    std::string outer_;
    std::string root_;
};

}  // namespace Zentrova::Kevra::Testing
