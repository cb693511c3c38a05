// Test support: one game's update as a patch application meets it. Build 100 is the base archive
// (views "base" and "enUS"); builds 101 and 102 are update archives of the data set enUS whose
// changed files are deltas from Debian's bsdiff; 101 deletes a file, 102 adds an Ogg Vorbis file.
// A streaming manifest names the three, and the archive set product describes the game.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Duvaz/OnDemand/ArchiveSet.h"
#include "Duvaz/OnDemand/OnDemandTestSupport.h"
#include "Shared/Shared/OggConverter/OggTestSupport.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/KevraTestWriter.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/ManifestInfo.h"

namespace Duvaz::Testing {

// Text-like content of a file at a build: records, some of which change from build to build.
inline std::string FileContent(const std::string& name, int build, size_t records = 120) {
    std::string out;
    for (size_t i = 0; i < records; ++i) {
        const bool changes = i % 17 == 3;
        out += name + " record " + std::to_string(i) + " value " + std::to_string(changes ? i * build : i) + "\n";
    }
    return out;
}

inline std::string Md5Hex(const std::string& data) {
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, data.data(), data.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// One file of a fixture archive: whole data, a delta (the patch that makes target) or a deletion.
struct FixtureFile {
    FixtureFile(std::string n, std::string d, std::string t = {}, bool del = false)
        : name(std::move(n)), data(std::move(d)), target(std::move(t)), deleted(del) {}
    std::string name;
    std::string data;
    std::string target;  // set for a delta: the content the patch makes
    bool deleted = false;
    std::string recorded;  // when set, the content whose MD5 the archive records (a false one)
    int64_t claimedSize = -1;  // when set, the file size the archive records (a false one)
};

// Writes an archive with the test writer: every file with its CRC and the MD5 of its content (a
// delta's: its target's), deltas stored behind their 28-byte header and marked in the attributes as
// patches. True when the file was written.
inline bool WriteGameArchive(const std::string& path, const std::vector<FixtureFile>& files) {
    namespace K = Zentrova::Kevra;
    std::vector<K::Testing::TestFile> stored;
    std::vector<K::FileEntry> entries;
    for (const FixtureFile& f : files) {
        K::Testing::TestFile file{f.name, f.data};
        K::FileEntry entry{};
        if (f.deleted) {
            file.deleted = true;
        } else {
            const std::string& content = f.target.empty() ? f.data : f.target;
            entry.crc32 = Zentrova::Hash::CRC32(content.data(), content.size(), 0);
            const std::string& digested = f.recorded.empty() ? content : f.recorded;
            Zentrova::MD5::Hash(entry.md5, digested.data(), digested.size());
            if (!f.target.empty()) {
                std::string header = std::string("\x1c\0\0\0", 4) + std::string("\0\0\0\x80", 4);
                const uint32_t size = static_cast<uint32_t>(f.data.size());
                for (int i = 0; i < 4; ++i) {
                    header += static_cast<char>(size >> (8 * i));
                }
                uint8_t digest[16];
                Zentrova::MD5::Hash(digest, f.data.data(), f.data.size());
                header.append(reinterpret_cast<const char*>(digest), 16);
                file.data = header + f.data;
                file.flags = K::kBlockExists | K::kBlockDelta;
                file.logical = f.target;
                entry.deltaFlag = 1;
            }
        }
        file.fileSize = f.claimedSize;
        stored.push_back(file);
        entries.push_back(entry);
    }
    // The listing the enumerators read, then the attributes of every block before them.
    std::string listing;
    for (const FixtureFile& f : files) {
        listing += f.name + "\r\n";
    }
    K::Testing::TestFile listfile{K::kListfileName, listing};
    listfile.flags = K::kBlockExists | K::kBlockCompressed;
    stored.push_back(listfile);
    K::FileEntry listEntry{};
    listEntry.crc32 = Zentrova::Hash::CRC32(listing.data(), listing.size(), 0);
    Zentrova::MD5::Hash(listEntry.md5, listing.data(), listing.size());
    entries.push_back(listEntry);
    const std::vector<uint8_t> attributes = K::BuildAttributes(entries.data(), static_cast<uint32_t>(entries.size()));
    stored.push_back({K::kAttributesName, std::string(attributes.begin(), attributes.end())});
    const std::vector<uint8_t> bytes = K::Testing::BuildArchive(stored);
    WriteDisk(path, std::string(bytes.begin(), bytes.end()));
    return std::filesystem::file_size(path) == bytes.size();
}

class PatchFixture : public ScratchFolder {
public:
    static constexpr const char kUpdatePattern[] =
        "(?P<prefix>game-update-?(?P<dataset>[A-Za-z]*))-(?P<build>\\d+)\\.KVR$";

protected:

    void SetUp() override {
        ScratchFolder::SetUp();
        product_.selectedLocale = "enUS";
        product_.currentVersion = 102;
        product_.updatePattern = kUpdatePattern;
        product_.folderPattern = "(?P<game>\\w+)-(?P<build>\\d+)\\.kvr$";
        product_.convertOgg = true;
        product_.dataDir = Path("Data");
        product_.installDir = Path("Install");
        product_.baseUpdateFilesDirGiven = true;  // given empty: the base update's caches lie in "Cache/"
        // Steps that run on threads of their own read the process-wide manifest.
        if (UsesProcessManifest()) {
            manifest_ = Zentrova::Streaming::GetManifestInfo();
        } else {
            manifest_ = new Zentrova::Streaming::ManifestInfo();
            Zentrova::Streaming::SetThreadManifestInfo(manifest_.Get());
        }
    }
    void TearDown() override {
        if (UsesProcessManifest()) {
            Zentrova::Streaming::ReleaseManifest();
        } else {
            Zentrova::Streaming::SetThreadManifestInfo(nullptr);
        }
        manifest_ = nullptr;
        ScratchFolder::TearDown();
    }
    virtual bool UsesProcessManifest() const { return false; }

    std::string DataPath(const std::string& name) const { return product_.dataDir + "/" + name; }

    // The files of build 102 as a whole: name to content.
    std::map<std::string, std::string> Expected102() const {
        return {{"a.txt", FileContent("a", 102)}, {"b.txt", FileContent("b", 102)}};
    }

    // Writes the three archives and the manifest. withOgg: 102 adds "music.ogg" (encoded by the Ogg
    // tools), whose WAV goes to the sound cache.
    // b102: in place of build 102's b.txt.
    void WriteUpdate(bool withOgg = false, const FixtureFile* b102 = nullptr) {
        ASSERT_TRUE(WriteGameArchive(DataPath("game-update-100.KVR"),
                                     {{"base\\a.txt", FileContent("a", 100)},
                                      {"base\\b.txt", FileContent("b", 100)},
                                      {"base\\gone.txt", "soon gone"},
                                      {"enUS\\c.txt", FileContent("c", 100)},
                                      {"(patch_metadata)", "base"}}));
        ASSERT_TRUE(WriteGameArchive(DataPath("enUS/game-update-enUS-101.KVR"),
                                     {Delta("a.txt", FileContent("a", 100), FileContent("a", 101)),
                                      {"gone.txt", "", "", true},
                                      {"(patch_metadata)", "enUS"}}));
        std::vector<FixtureFile> last = {Delta("a.txt", FileContent("a", 101), FileContent("a", 102)),
                                         b102 != nullptr ? *b102 : Delta("b.txt", FileContent("b", 100), FileContent("b", 102)),
                                         {"(patch_metadata)", "enUS"}};
        if (withOgg) {
            const Shared::OggTesting::ScratchFolder tools;
            std::string why;
            const auto ogg = Shared::OggTesting::Encode(tools, "music", 1, 22050, 0.5, &why);
            ASSERT_FALSE(ogg.empty()) << why;
            ogg_.assign(ogg.begin(), ogg.end());
            last.push_back({"music.ogg", ogg_});
        }
        ASSERT_TRUE(WriteGameArchive(DataPath("enUS/game-update-enUS-102.KVR"), last));
        std::string text;
        for (const char* name :
             {"game-update-100.KVR", "enUS/game-update-enUS-101.KVR", "enUS/game-update-enUS-102.KVR"}) {
            text += "file=" + std::string(name) + "\n\tsize=" +
                    std::to_string(std::filesystem::file_size(DataPath(name))) + "\n\tflags=4\n";
        }
        manifest_->baseFolder = product_.dataDir;
        ASSERT_TRUE(manifest_->ReadDirectFileFromBuffer(text.data(), text.size()));
    }

    FixtureFile Delta(const std::string& name, const std::string& from, const std::string& to) {
        const std::string delta = MakeBsdiffDelta(from, to, root_);
        EXPECT_FALSE(delta.empty()) << "bsdiff";
        return {name, delta, to};
    }

    // Builds the set; the oldest archive with patch data into oldest.
    void Build(ArchiveSet& set, Zentrova::Lock::RefPtr<ArchiveHelper>* oldest) {
        ASSERT_EQ(set.Build(&product_, oldest), 0) << LastErrorText();
    }

    ArchiveSetProduct product_;
    Zentrova::Lock::RefPtr<Zentrova::Streaming::ManifestInfo> manifest_;
    std::string ogg_;
};

}  // namespace Duvaz::Testing
