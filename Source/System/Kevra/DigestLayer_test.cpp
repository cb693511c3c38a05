#include <zlib.h>

#include <cstring>
#include <mutex>

#include "System/Kevra/Archive.h"
#include "System/Kevra/ArchiveOpen.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/KevraTestSupport.h"

namespace Zentrova::Kevra::Testing {
namespace {

struct Reports {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
};
Reports g_reports;

void CollectReport(const char* name, const char* report) {
    const std::lock_guard<std::mutex> lock(g_reports.mutex);
    g_reports.seen.emplace_back(name, report);
}

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    }
    return data;
}

class DigestLayerTest : public ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        g_reports.seen.clear();
        SFileSetMD5ReportCallback(&CollectReport);
        SFileSetMD5TrackingFlag(1);
    }
    void TearDown() override {
        SFileSetMD5ReportCallback(nullptr);
        ArchiveFixture::TearDown();
    }
    // Reads [at, at + size) of an open file.
    static bool ReadAt(SFileHandle* file, uint64_t at, uint32_t size) {
        std::string data(size, '\0');
        uint32_t count = 0;
        SFileSetFilePosition(file, at);
        return SFileReadFile(file, data.data(), size, &count) && count == size;
    }
    // An archive holding "f.bin" of size bytes whose expected MD5 is right or wrong.
    uint64_t Marked(size_t size, bool rightDigest) {
        const std::string data = Pattern(size);
        const uint64_t archive = Open("digest.kvr", {{"f.bin", data}, {"other.txt", "other"}});
        std::array<uint8_t, 16> digest = Md5Of(data);
        if (!rightDigest) {
            digest[3] ^= 0x40;
        }
        EXPECT_TRUE(SetFileSignature("f.bin", digest.data()));
        EXPECT_TRUE(SFileIsFileChanged("f.bin"));
        return archive;
    }
};

TEST_F(DigestLayerTest, AWholeReadWithAWrongDigestFailsWithoutAReport) {
    const uint64_t archive = Marked(3000, false);
    SFileHandle* file = File(archive, "f.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(ReadAt(file, 0, 3000));
    EXPECT_TRUE(g_reports.seen.empty());
    // The caller's retry of the whole read finds the same bytes, and still no report.
    EXPECT_FALSE(ReadAt(file, 0, 3000));
    EXPECT_TRUE(g_reports.seen.empty());
}

TEST_F(DigestLayerTest, AFileReadInTwoHalvesIsVerifiedAndReported) {
    const uint64_t archive = Marked(3000, false);
    SFileHandle* file = File(archive, "f.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(ReadAt(file, 0, 1500));
    EXPECT_FALSE(ReadAt(file, 1500, 1500));
    ASSERT_EQ(g_reports.seen.size(), 1u);
    EXPECT_EQ(g_reports.seen[0].first, "f.bin");
    const std::string& report = g_reports.seen[0].second;
    const std::array<uint8_t, 16> real = Md5Of(Pattern(3000));
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02X", real[i]);
    }
    char name[1024] = {};
    ASSERT_TRUE(SFileGetArchiveFullName(archive, name, sizeof(name)));
    EXPECT_EQ(report, std::string(hex) + " 3000 0\n" + name + "\n");
    // A reported mismatch keeps the mark: the next open verifies the file again.
    EXPECT_TRUE(SFileIsFileChanged("f.bin"));

    SFileHandle* again = File(archive, "f.bin");
    EXPECT_TRUE(ReadAt(again, 0, 2000));
    EXPECT_FALSE(ReadAt(again, 2000, 1000));
    EXPECT_EQ(g_reports.seen.size(), 2u);
}

TEST_F(DigestLayerTest, ARightDigestClearsTheMarkAndAHalfReadResumesAtTheNextOpen) {
    const uint64_t archive = Marked(3000, true);
    SFileHandle* file = File(archive, "f.bin");
    EXPECT_TRUE(ReadAt(file, 0, 1000));
    CloseFile(file);
    ASSERT_EQ(GetArchivePtr(archive, false)->partialVerifications.size(), 1u);
    EXPECT_EQ(GetArchivePtr(archive, false)->partialVerifications[0].digested, 1000u);

    file = File(archive, "f.bin");
    EXPECT_TRUE(GetArchivePtr(archive, false)->partialVerifications.empty());
    EXPECT_TRUE(ReadAt(file, 1000, 2000));  // the rest only: verified with the resumed digest
    EXPECT_TRUE(g_reports.seen.empty());
    EXPECT_FALSE(SFileIsFileChanged("f.bin"));
}

TEST_F(DigestLayerTest, ResumedWrongFilesAreReportedAndShortGapsAreCaughtUp) {
    const uint64_t archive = Marked(3000, false);
    SFileHandle* file = File(archive, "f.bin");
    EXPECT_TRUE(ReadAt(file, 0, 1000));
    CloseFile(file);
    file = File(archive, "f.bin");
    EXPECT_FALSE(ReadAt(file, 1000, 2000));
    EXPECT_EQ(g_reports.seen.size(), 1u);
    CloseFile(file);

    // A gap of at most 1024 bytes is read from below and digested first.
    file = File(archive, "f.bin");
    EXPECT_TRUE(ReadAt(file, 0, 100));
    EXPECT_FALSE(ReadAt(file, 1100, 1900));
    EXPECT_EQ(g_reports.seen.size(), 2u);
}

TEST_F(DigestLayerTest, ALongJumpIsNotCaughtUpAndLeavesTheFileUnverified) {
    const uint64_t archive = Marked(10 << 20, false);
    SFileHandle* file = File(archive, "f.bin");
    EXPECT_TRUE(ReadAt(file, 5 << 20, 5 << 20));
    EXPECT_TRUE(g_reports.seen.empty());
    EXPECT_TRUE(SFileIsFileChanged("f.bin"));
}

TEST_F(DigestLayerTest, WithoutTrackingNothingIsVerified) {
    const uint64_t archive = Marked(3000, false);
    SFileSetMD5TrackingFlag(0);
    EXPECT_EQ(Read(archive, "f.bin"), Pattern(3000));
}

TEST_F(DigestLayerTest, WrittenFilesGetTheirCrcAndMd5) {
    uint64_t archive = 0;
    ASSERT_TRUE(SFileCreateArchiveByPath(Path("sums.kvr").c_str(), 0, 0, &archive, nullptr)) << LastErrorText();
    ASSERT_TRUE(SFileSetChecksumFlags(archive, 5));
    const std::string data = Pattern(20000);
    SFileHandle* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "w.bin", static_cast<uint32_t>(data.size()), 0, &file)) << LastErrorText();
    for (size_t at = 0; at < data.size(); at += 3000) {
        ASSERT_TRUE(SFileWriteFile(file, data.data() + at, static_cast<uint32_t>(std::min<size_t>(3000, data.size() - at))));
    }
    ASSERT_TRUE(SFileCloseFile(file));
    ASSERT_TRUE(SFileCloseArchive(archive));

    archive = OpenPath(Path("sums.kvr"));
    SFileHandle* written = File(archive, "w.bin");
    ASSERT_NE(written, nullptr) << LastErrorText();
    EXPECT_EQ(SFileGetFileCRC(written), static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                                    static_cast<uInt>(data.size()))));
    uint8_t md5[16];
    ASSERT_TRUE(SFileGetFileMD5(written, md5));
    EXPECT_EQ(0, std::memcmp(md5, Md5Of(data).data(), 16));
}

}  // namespace
}  // namespace Zentrova::Kevra::Testing
