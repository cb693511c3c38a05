// An archive that is not on the disk yet, opened and read through the archive library while its
// chunks arrive from the content server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "System/Kevra/KevraTestSupport.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/Locality.h"
#include "System/Streaming/StreamingSessionSupport.h"

namespace Zentrova::Streaming {
namespace {

using Kevra::Testing::BuildArchive;
using Kevra::Testing::TestFile;
using Testing::PatternBytes;
using Testing::StreamingSession;

// Keeps the archive and the file handles a test opens, so that TearDown can close them even when
// an ASSERT leaves the test body early.
class StreamedArchiveTest : public StreamingSession {
protected:
    // The order matters: files are closed before the archive they came from, and both before the
    // base class shuts streaming down and removes the scratch folder.
    void TearDown() override {
        for (SFileHandle* file : files_) {
            SFileCloseFile(file);
        }
        // The handle is still 0 when the test stopped before SFileOpenArchive gave one.
        if (archive_ != 0) {
            SFileCloseArchive(archive_);
        }
        StreamingSession::TearDown();
    }
    // Answers the file's whole content. A failure comes back as a text in angle brackets, such as
    // "<open 2>" for error 2, so a failed comparison prints the reason. The handle stays open
    // until TearDown.
    std::string ReadFile(const std::string& name) {
        SFileHandle* file = nullptr;
        if (SFileOpenFileEx(archive_, name.c_str(), nullptr, 0, &file, nullptr, -1) == 0) {
            return "<open " + std::to_string(SFileGetLastError()) + ">";
        }
        files_.push_back(file);
        std::string data(SFileGetFileSize(file), '\0');
        uint32_t count = 0;
        // An empty file skips the read, because there is nothing to ask for. For other files a
        // short count is a failure even if the call itself succeeds.
        if (!data.empty() && (!SFileReadFile(file, data.data(), static_cast<uint32_t>(data.size()), &count) ||
                              count != data.size())) {
            return "<read>";
        }
        return data;
    }

    uint64_t archive_ = 0;
    std::vector<SFileHandle*> files_;
};

TEST_F(StreamedArchiveTest, EveryFileReadsBackWhileItsChunksArrive) {
    const std::vector<TestFile> files = {{"readme.txt", "hello, streamed archive"},
                                         {"Data\\Big.bin", PatternBytes(300000, 1)},
                                         {"Data\\Middle.bin", PatternBytes(70000, 2)},
                                         {"empty", ""}};
    Kevra::Testing::Layout layout;
    layout.version = 3;
    layout.bytesBefore = 1536;  // the archive does not start at the host file's start
    const Kevra::Testing::Bytes bytes = BuildArchive(files, layout);
    const std::string host(bytes.begin(), bytes.end());
    ASSERT_TRUE(Start(Serve("Data/game.kvr", host)));
    const std::string path = Local("Data/game.kvr");
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive_)) << Kevra::Testing::LastErrorText();
    // The requests made by opening alone are the baseline for the count taken after the reads.
    const size_t atOpen = ContentRequests(*server_).size();
    EXPECT_GT(atOpen, 0u);
    // Only the header and the tables came: the big file is not here.
    EXPECT_EQ(IsArchiveFileLocal(archive_, "Data\\Big.bin"), 0);
    // A range well inside the 300000 bytes, 100000 to 100999, is not local either.
    EXPECT_FALSE(IsFileRangeLocal(archive_, "Data\\Big.bin", 100000, 1000));

    EXPECT_EQ(ReadFile("readme.txt"), files[0].data);
    EXPECT_EQ(IsArchiveFileLocal(archive_, "readme.txt"), 1);
    EXPECT_EQ(IsArchiveFileLocal(archive_, "Data\\Big.bin"), 0);
    uint64_t local = 0;
    uint64_t total = 0;
    // Reading the small file may bring some bytes of its big neighbour along, so the test asks
    // only for less than the total.
    ASSERT_TRUE(GetArchiveFileLocalAmount(archive_, "Data\\Big.bin", &local, &total));
    EXPECT_EQ(total, 300000u);
    EXPECT_LT(local, total);
    for (const TestFile& file : files) {
        EXPECT_EQ(ReadFile(file.name), file.data) << file.name;
    }
    EXPECT_EQ(IsArchiveFileLocal(archive_, "Data\\Big.bin"), 1);
    // The name is spelled in another letter case than in the archive, and the range covers bytes
    // 10 to 60009 of 70000.
    EXPECT_TRUE(IsFileRangeLocal(archive_, "DATA/middle.BIN", 10, 60000));
    // A name that the archive lacks answers -1, apart from 0 for not local and 1 for local.
    EXPECT_EQ(IsArchiveFileLocal(archive_, "missing"), -1);
    EXPECT_TRUE(IsArchiveComplete(archive_));
    const size_t afterReads = ContentRequests(*server_).size();
    EXPECT_GT(afterReads, atOpen);

    // The archive library finds the storage behind its host file.
    SFileHandle* hostFile = nullptr;
    ASSERT_TRUE(SFileGetArchiveFileHandle(archive_, &hostFile));
    File::FileHandle* context = Kevra::RecordOf(hostFile)->baseFile;
    Kevra::FreeFileHandle(hostFile);
    ASSERT_NE(GetStreamingRecord(context), nullptr);
    ASSERT_NE(Storage::FindHostFileStorage(context), nullptr);
    EXPECT_TRUE(Storage::FindHostFileStorage(context)->IsActive());

    // Marked remote (as a repair does when a block fails its check), a file is fetched again.
    server_->Clear();
    // The file was fully local after the loop above, so the answer 0 below can only come from this
    // mark.
    ASSERT_TRUE(MarkFileRemote(archive_, "Data\\Middle.bin"));
    EXPECT_EQ(IsArchiveFileLocal(archive_, "Data\\Middle.bin"), 0);
    EXPECT_EQ(ReadFile("Data\\Middle.bin"), files[2].data);
    EXPECT_FALSE(ContentRequests(*server_).empty());
    EXPECT_EQ(IsArchiveFileLocal(archive_, "Data\\Middle.bin"), 1);
}

}  // namespace
}  // namespace Zentrova::Streaming
