// The installer's archive readers over archives the archive library wrote: compressed files, an
// enciphered ("KVRE") archive, an archive inside an archive, damaged files, and the size edges.
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Hash/Digest.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
using InstallerTesting::ArchiveFiles;

const std::string kKey = "0123456789abcdef0123456789ABCDEF";

bool Mentions(const InstallerStatus& status, const std::string& text) {
    return status.message.find(text) != std::string::npos;
}

std::string Text(const Zentrova::Util::Buffer<0, unsigned char>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
}

class KVRReadersTest : public Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        files_ = {{"Data\\a.txt", Testing::PatternBytes(70000, 1)},
                  {"Data\\b.txt", "short"},
                  {"Data\\Deep\\c.bin", Testing::PatternBytes(5000, 2)},
                  {"empty", ""}};
        InstallerTesting::WriteArchive(Path("game.kvr"), files_);
    }
    void TearDown() override {
        for (uint64_t archive : opened_)
            SFileCloseArchive(archive);
        ScratchTest::TearDown();
    }
    uint64_t OpenArchive(const std::string& path) {
        KVRArchive archive;
        EXPECT_EQ(archive.Open(path, 2000, 0).code, kInstallerSuccess) << path;
        uint64_t handle = 0;
        // Keep the archive open past this object: reopen the plain way.
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 2000, 0, &handle));
        opened_.push_back(handle);
        return handle;
    }

    ArchiveFiles files_;
    std::vector<uint64_t> opened_;
};

TEST_F(KVRReadersTest, FilesOfAnArchiveAndLooseFilesReadWhole) {
    const uint64_t archive = OpenArchive(Path("game.kvr"));
    Testing::WriteWhole(Path("loose.txt"), "loose bytes");
    const struct {
        const char* what;
        std::string name;
        uint64_t archive;
        std::string expected;
    } cases[] = {
        {"compressed", "Data\\a.txt", archive, files_[0].second},
        {"small", "Data\\b.txt", archive, "short"},
        {"empty", "empty", archive, ""},
        {"loose", Path("loose.txt"), 0, "loose bytes"},
        {"loose, installer form", ConvertToInstallerPath(Path("loose.txt")), 0, "loose bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Zentrova::Util::Buffer<0, unsigned char> buffer;
        InstallerStatus status = KVRFile::ReadEntireFile(c.name, c.archive, &buffer);
        EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
        EXPECT_EQ(Text(buffer), c.expected);
    }

    // A name no archive holds: the open error, the buffer left empty.
    Zentrova::Util::Buffer<0, unsigned char> buffer;
    buffer.Resize(4);
    InstallerStatus missing = KVRFile::ReadEntireFile("Data\\none.txt", archive, &buffer);
    EXPECT_EQ(missing.code, kInstallerError);
    EXPECT_EQ(missing.errorId, 108);
    EXPECT_TRUE(Mentions(missing, "(KVRFile::OpenFromArchive)")) << missing.message;
    EXPECT_TRUE(Mentions(missing, Path("game.kvr"))) << "names the archive: " << missing.message;
    EXPECT_EQ(buffer.size, 0u);

    // A loose open never finds a same-named file of an open archive.
    KVRFile loose;
    EXPECT_EQ(loose.Open("Data\\b.txt", nullptr, 0, -1).code, kInstallerError);
}

TEST_F(KVRReadersTest, OpensCheckTheExpectedSizeAndDigest) {
    const uint64_t archive = OpenArchive(Path("game.kvr"));
    uint8_t digest[16];
    Zentrova::MD5::Hash(digest, files_[2].second.data(), files_[2].second.size());
    uint8_t wrong[16] = {1};
    const uint8_t zero[16] = {};
    const struct {
        const char* what;
        const uint8_t* md5;
        int64_t size;
        int32_t code;
    } cases[] = {
        {"any size", nullptr, -1, kInstallerSuccess},
        {"its size", nullptr, 5000, kInstallerSuccess},
        {"another size", nullptr, 4999, kInstallerError},
        {"its digest", digest, -1, kInstallerSuccess},
        {"an all-zero digest checks nothing", zero, -1, kInstallerSuccess},
        {"another digest", wrong, -1, kInstallerError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVRFile file;
        InstallerStatus status = file.Open("Data\\Deep\\c.bin", c.md5, archive, c.size);
        EXPECT_EQ(status.code, c.code) << status.message;
        EXPECT_EQ(file.IsOpen(), c.code == kInstallerSuccess);
        EXPECT_EQ(file.GetArchive(), c.code == kInstallerSuccess ? archive : 0u);
        if (file.IsOpen()) {
            EXPECT_EQ(file.GetArchiveName(), Path("game.kvr"));
            uint32_t size = 0;
            EXPECT_EQ(file.GetOpenFileSize(&size).code, kInstallerSuccess);
            EXPECT_EQ(size, 5000u);
            uint64_t position = 0;
            EXPECT_EQ(file.GetArchivePosition(&position).code, kInstallerSuccess);
            EXPECT_GT(position, 0u);
            uint32_t stored = 0;
            EXPECT_EQ(KVRFile::GetCompressedFileSize(&stored, file.GetHandle()).code, kInstallerSuccess);
            EXPECT_GT(stored, 0u);
        } else {
            EXPECT_EQ(status.errorId, 108);
        }
    }

    // A lookup finds without opening.
    KVRFile found;
    EXPECT_EQ(found.LookupInArchive("Data\\b.txt", nullptr, archive).code, kInstallerSuccess);
    EXPECT_EQ(found.GetArchive(), archive);
    EXPECT_FALSE(found.IsOpen());
    KVRFile none;
    InstallerStatus notThere = none.LookupInArchive("Data\\none", nullptr, archive);
    EXPECT_EQ(notThere.code, kInstallerError);
    EXPECT_EQ(notThere.errorId, 108);
    EXPECT_EQ(notThere.message, "");
}

TEST_F(KVRReadersTest, SizesOfFourGigabytesAreRefused) {
    const struct {
        uint64_t bytes;
        int32_t code;
    } cases[] = {{4294967295ull, kInstallerSuccess}, {4294967296ull, kInstallerError}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string path = Path("big");
        Testing::WriteWhole(path, "");
        fs::resize_file(path, c.bytes);
        KVRFile file;
        ASSERT_EQ(file.Open(path, nullptr, 0, -1).code, kInstallerSuccess);
        uint32_t size = 0;
        InstallerStatus status = file.GetOpenFileSize(&size);
        EXPECT_EQ(status.code, c.code);
        if (c.code == kInstallerSuccess) {
            EXPECT_EQ(size, 4294967295u);
        } else {
            EXPECT_EQ(status.errorId, 111);
            EXPECT_TRUE(Mentions(status, "(KVRFile::GetFileSize)")) << status.message;
        }
    }
    Zentrova::Util::Buffer<0, unsigned char> buffer;
    EXPECT_EQ(KVRFile::ReadEntireLooseFile(Path("big"), &buffer).code, kInstallerError);
    EXPECT_EQ(buffer.size, 0u);
}

TEST_F(KVRReadersTest, EnumeratesEveryNameThenAnEmptyOne) {
    const uint64_t archive = OpenArchive(Path("game.kvr"));
    KVREnumerator enumerator;
    ASSERT_EQ(enumerator.Open(archive, "", 0x3).code, kInstallerSuccess);
    InstallerStatus again = enumerator.Open(archive, "", 0x3);
    EXPECT_EQ(again.errorId, 111);
    std::set<std::string> names;
    for (int i = 0; i < 10; ++i) {
        std::string name = "x";
        bool marker = true;
        ASSERT_EQ(enumerator.Enumerate(&name, &marker).code, kInstallerSuccess);
        if (name.empty())
            break;
        EXPECT_FALSE(marker);
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"Data\\a.txt", "Data\\b.txt", "Data\\Deep\\c.bin", "empty"}));
    std::string after = "x";
    EXPECT_EQ(enumerator.EnumerateName(&after).code, kInstallerSuccess);
    EXPECT_EQ(after, "");
}

TEST_F(KVRReadersTest, ArchivesOpenPlainEncipheredAndNested) {
    // The enciphered copy of the archive, and an archive stored uncompressed inside another.
    Testing::WriteWhole(Path("game.KvRe"), InstallerTesting::Enciphered(Testing::ReadWhole(Path("game.kvr")), kKey));
    InstallerTesting::WriteArchive(Path("outer.kvr"), {{"inner.kvr", Testing::ReadWhole(Path("game.kvr"))}}, 0);

    auto readB = [](uint64_t archive) {
        Zentrova::Util::Buffer<0, unsigned char> buffer;
        EXPECT_EQ(KVRFile::ReadEntireFile("Data\\b.txt", archive, &buffer).code, kInstallerSuccess);
        return Text(buffer);
    };
    {
        KVRArchive plain;
        ASSERT_EQ(plain.Open(Path("game.kvr"), 2000, 0).code, kInstallerSuccess);
        EXPECT_EQ(plain.GetDisplayName(), Path("game.kvr"));
        EXPECT_EQ(readB(plain.GetHandle()), "short");
        InstallerStatus twice = plain.Open(Path("outer.kvr"), 2000, 0);
        EXPECT_EQ(twice.errorId, 111);
        EXPECT_TRUE(Mentions(twice, Path("outer.kvr")) && Mentions(twice, Path("game.kvr"))) << twice.message;
        EXPECT_EQ(plain.Close().code, kInstallerSuccess);
        EXPECT_FALSE(plain.IsOpen());
        EXPECT_EQ(plain.Close().code, kInstallerSuccess);
    }
    {
        KVRArchive enciphered;
        ASSERT_EQ(enciphered.OpenThroughFileStack(Path("game.KvRe"), kKey.data(), 32, 2000, 0).code, kInstallerSuccess);
        EXPECT_EQ(readB(enciphered.GetHandle()), "short");
        KVRArchive withoutKey;
        InstallerStatus refused = withoutKey.Open(Path("game.KvRe"), 2000, 0);
        EXPECT_EQ(refused.errorId, 108);
        EXPECT_TRUE(withoutKey.IsPresentButUnopenable());
    }
    {
        KVRArchive outer;
        ASSERT_EQ(outer.Open(Path("outer.kvr"), 2000, 0).code, kInstallerSuccess);
        KVRArchive inner;
        ASSERT_EQ(inner.OpenKVRInKVR("inner.kvr", outer.GetHandle(), 2000).code, kInstallerSuccess);
        EXPECT_EQ(readB(inner.GetHandle()), "short");
        KVRArchive missing;
        InstallerStatus none = missing.OpenKVRInKVR("nothing.kvr", outer.GetHandle(), 2000);
        EXPECT_TRUE(Mentions(none, "(KVRArchive::OpenKVRInKVR/SFileOpenFileEx)")) << none.message;
        EXPECT_TRUE(Mentions(none, Path("outer.kvr") + " : nothing.kvr")) << none.message;
        EXPECT_FALSE(missing.IsPresentButUnopenable());
    }
}

TEST_F(KVRReadersTest, AMissingArchiveIsNotADamagedOne) {
    Testing::WriteWhole(Path("damaged.kvr"), Testing::PatternBytes(4096, 9));
    const struct {
        const char* what;
        std::string path;
        bool present;
    } cases[] = {{"missing", Path("missing.kvr"), false}, {"damaged", Path("damaged.kvr"), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KVRArchive archive;
        InstallerStatus status = archive.Open(c.path, 2000, 0);
        EXPECT_EQ(status.code, kInstallerError);
        EXPECT_EQ(status.errorId, 108);
        EXPECT_TRUE(Mentions(status, "(KVRArchive::Open)")) << status.message;
        EXPECT_EQ(archive.IsPresentButUnopenable(), c.present);
    }
}

TEST_F(KVRReadersTest, ADetachedFileOutlivesItsArchive) {
    KVRArchive archive;
    ASSERT_EQ(archive.Open(Path("game.kvr"), 2000, 0).code, kInstallerSuccess);
    SFileHandle* file = nullptr;
    ASSERT_EQ(KVRFile::OpenDetached("Data\\a.txt", nullptr, archive.GetHandle(), 0, &file).code, kInstallerSuccess);
    EXPECT_EQ(archive.Close().code, kInstallerSuccess);
    std::string bytes(files_[0].second.size(), '\0');
    uint32_t count = 0;
    EXPECT_TRUE(SFileReadFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &count));
    EXPECT_EQ(bytes, files_[0].second);
    SFileCloseFile(file);
}

}  // namespace
