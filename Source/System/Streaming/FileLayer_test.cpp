#include "System/Streaming/FileLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "System/Streaming/StreamingSessionSupport.h"

namespace Zentrova::Streaming {
namespace {

namespace fs = std::filesystem;
using Testing::PatternBytes;
using Testing::ReadWhole;
using Testing::StreamingSession;

constexpr uint32_t kChunk = 16384;

class FileLayerTest : public StreamingSession {};

TEST_F(FileLayerTest, AStreamedFileReadsBackByteForByteAsItsChunksArrive) {
    const std::string data = PatternBytes(6 * kChunk + 1234, 1);
    ASSERT_TRUE(Start(Serve("Data/a.bin", data)));
    EXPECT_TRUE(IsStreamingEnabled());
    EXPECT_TRUE(IsStreamedFile(Local("Data/a.bin").c_str()));
    EXPECT_FALSE(IsStreamedFile(Local("Data/other.bin").c_str()));
    EXPECT_EQ(File::GetPathKind(Local("Data/a.bin").c_str()), File::kKindFile);

    File::FileHandle* handle = OpenStreamed("Data/a.bin");
    ASSERT_NE(handle, nullptr);
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(handle, &info));
    EXPECT_EQ(info.size, data.size());
    EXPECT_EQ(File::GetHandleInfo(handle)->size, data.size());

    // Inside one chunk, across chunks unaligned, whole chunks, and the short end.
    EXPECT_EQ(ReadAt(handle, 100, 50), data.substr(100, 50));
    EXPECT_EQ(ReadAt(handle, kChunk - 10, 30), data.substr(kChunk - 10, 30));
    EXPECT_EQ(ReadAt(handle, 2 * kChunk, 2 * kChunk), data.substr(2 * kChunk, 2 * kChunk));
    EXPECT_EQ(ReadAt(handle, 5 * kChunk + 7, 20000), data.substr(5 * kChunk + 7));
    const size_t fetched = ContentRequests(*server_).size();
    EXPECT_GE(fetched, 4u);
    EXPECT_EQ(ReadAt(handle, 0, static_cast<uint32_t>(data.size())), data);
    // What was fetched is not fetched again.
    const std::vector<std::string> requests = ContentRequests(*server_);
    for (const std::string& line : requests) {
        EXPECT_NE(line.find("bytes="), std::string::npos) << line;
    }
    EXPECT_EQ(ReadAt(handle, 0, static_cast<uint32_t>(data.size())), data);
    EXPECT_EQ(ContentRequests(*server_).size(), requests.size());

    uint64_t local = 0;
    uint64_t total = 0;
    GetStreamingTotals(&local, &total);
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(local, data.size());
    uint64_t size = 0;
    EXPECT_TRUE(GetStreamedFileSize(Local("Data/a.bin").c_str(), &size));
    EXPECT_EQ(size, data.size());
    EXPECT_GT(Transport::GetReceivedBytes(), 0u);
    EXPECT_TRUE(File::Close(handle));

    // The local file is the storage: the data, then the bitfield and trailer.
    const std::string stored = ReadWhole(Local("Data/a.bin"));
    EXPECT_EQ(stored.substr(0, data.size()), data);
    EXPECT_EQ(stored.size(), data.size() + 1 + 24);
}

TEST_F(FileLayerTest, OpensOfOneFileShareAHandleThatTheLastCloseFrees) {
    const std::string data = PatternBytes(3 * kChunk, 2);
    ASSERT_TRUE(Start(Serve("one.bin", data)));
    File::FileHandle* first = OpenStreamed("one.bin");
    File::FileHandle* second = OpenStreamed("one.bin");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(GetStreamingRecord(first)->OpenCount(), 2);
    EXPECT_TRUE(File::Close(first));
    EXPECT_EQ(OpenStreamingFileCount(), 1u);
    EXPECT_EQ(ReadAt(second, 10, 10), data.substr(10, 10));
    EXPECT_TRUE(File::Close(second));
    EXPECT_EQ(OpenStreamingFileCount(), 0u);
}

TEST_F(FileLayerTest, ReadsAreCutAtTheEndAndSequentialReadsRefused) {
    const std::string data = PatternBytes(1000, 3);
    ASSERT_TRUE(Start(Serve("short.bin", data)));
    File::FileHandle* handle = OpenStreamed("short.bin");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ReadAt(handle, 990, 100), data.substr(990));
    EXPECT_EQ(ReadAt(handle, 1000, 1), "<failed>");
    EXPECT_EQ(ReadAt(handle, 5000, 1), "<failed>");
    char byte = 0;
    uint32_t count = 1;
    EXPECT_FALSE(File::Read(handle, &byte, &count));
    File::Close(handle);
}

TEST_F(FileLayerTest, ManifestFilesAppearInQueriesAndListings) {
    fs::create_directories(Local("Data/dup"));
    Testing::WriteWhole(Local("Data/real.txt"), "real");
    ASSERT_TRUE(Start(Serve("Data/a.bin", PatternBytes(100, 4)) + Serve("Data/dup", PatternBytes(10, 5)) +
                      Serve("Data/Sub/deep.bin", PatternBytes(10, 6)) +
                      "file=Data/empty\n\tname=empty\n\tsize=0\n\tpath=files\n"));

    EXPECT_EQ(File::GetPathKind(Local("Data/empty").c_str()), File::kKindDirectory);
    File::FileInfo info{};
    EXPECT_TRUE(File::GetFileInfoOnStack(File::StackRef(), Local("Data/a.bin").c_str(), &info));
    EXPECT_EQ(info.size, 100u);
    EXPECT_EQ(info.storedSize, 0u);
    EXPECT_EQ(info.kind, File::kKindFile);
    EXPECT_EQ(info.attributes, File::kAttributeFile);
    EXPECT_TRUE(File::GetFileInfoOnStack(File::StackRef(), Local("Data/empty").c_str(), &info));
    EXPECT_EQ(info.kind, File::kKindDirectory);
    EXPECT_FALSE(File::IsLocalFile(Local("Data/a.bin").c_str()));  // nothing was opened yet

    std::map<std::string, bool> listed;
    ASSERT_TRUE(File::ProcessDir(Local("Data").c_str(), &listed, [](const File::DirEntry* entry) {
        auto* names = static_cast<std::map<std::string, bool>*>(entry->context);
        EXPECT_EQ(names->count(entry->name), 0u) << entry->name;
        (*names)[entry->name] = entry->isDirectory != 0;
        return true;
    }, false));
    const std::map<std::string, bool> expected{{"a.bin", false}, {"dup", true}, {"real.txt", false}, {"Sub", true}};
    EXPECT_EQ(listed, expected);
    // A folder that exists only through the manifest lists its files.
    std::set<std::string> deep;
    ASSERT_TRUE(File::ProcessDir(Local("Data/Sub").c_str(), &deep, [](const File::DirEntry* entry) {
        static_cast<std::set<std::string>*>(entry->context)->insert(entry->name);
        return true;
    }, false));
    EXPECT_EQ(deep, std::set<std::string>{"deep.bin"});
    EXPECT_FALSE(File::ProcessDir(Local("Nowhere").c_str(), &deep, [](const File::DirEntry*) { return true; }, false));
}

TEST_F(FileLayerTest, DeletingAStreamedFileLeavesItAndAPlainFileGoes) {
    const std::string data = PatternBytes(5000, 7);
    Testing::WriteWhole(Local("plain.txt"), "x");
    ASSERT_TRUE(Start(Serve("kept.bin", data)));
    File::FileHandle* handle = OpenStreamed("kept.bin");
    ASSERT_NE(handle, nullptr);
    File::Close(handle);
    EXPECT_TRUE(File::Delete(Local("kept.bin").c_str()));
    EXPECT_TRUE(fs::exists(Local("kept.bin")));
    EXPECT_TRUE(File::Delete(Local("plain.txt").c_str()));
    EXPECT_FALSE(fs::exists(Local("plain.txt")));
}

TEST_F(FileLayerTest, AfterShutdownEveryPathPassesAndOpenHandlesAreFreed) {
    const std::string data = PatternBytes(2 * kChunk, 8);
    ASSERT_TRUE(Start(Serve("s.bin", data) + Serve("never.bin", data)));
    File::FileHandle* handle = OpenStreamed("s.bin");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(OpenStreamingFileCount(), 1u);
    ShutdownStreaming();
    EXPECT_FALSE(IsStreamingEnabled());
    EXPECT_EQ(OpenStreamingFileCount(), 0u);
    EXPECT_EQ(GetCurrentQueue(), nullptr);
    // Now the storage file is what the disk has; the file never opened is not there.
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfoOnStack(File::StackRef(), Local("s.bin").c_str(), &info));
    EXPECT_EQ(info.size, data.size() + 1 + 24);
    EXPECT_EQ(File::GetPathKind(Local("never.bin").c_str()), File::kKindMissing);
    EXPECT_FALSE(RemoveStreamingLayer());  // already gone
    // Streaming starts again in the same process.
    ASSERT_TRUE(Start(Serve("s.bin", data)));
    File::FileHandle* again = OpenStreamed("s.bin");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ReadAt(again, 0, 100), data.substr(0, 100));
    File::Close(again);
}

TEST_F(FileLayerTest, WritesReachTheStoreOnlyWhileAllowed) {
    const std::string data = PatternBytes(4 * kChunk, 9);
    ASSERT_TRUE(Start(Serve("w.bin", data)));
    File::FileHandle* handle = OpenStreamed("w.bin");
    ASSERT_NE(handle, nullptr);
    const std::string block = PatternBytes(kChunk, 90);
    uint32_t count = kChunk;
    EXPECT_FALSE(File::WriteAt(handle, block.data(), 0, &count, 0));

    SetStorageWritesAllowed(true);
    EXPECT_TRUE(File::WriteAt(handle, block.data(), 0, &count, 0));
    EXPECT_EQ(ReadAt(handle, 0, kChunk), block);  // what was written, not what the server has
    SetMarkOnlyWrites(true);
    count = kChunk;
    EXPECT_TRUE(File::WriteAt(handle, block.data(), kChunk, &count, 0));
    EXPECT_TRUE(GetHandleStorageRecord(handle)->IsLocal(kChunk, kChunk));
    EXPECT_TRUE(ContentRequests(*server_).empty());
    File::Close(handle);
}

TEST_F(FileLayerTest, AThreadsOwnAllowanceLetsOnlyItsWritesThrough) {
    const std::string data = PatternBytes(4 * kChunk, 11);
    ASSERT_TRUE(Start(Serve("t.bin", data)));
    File::FileHandle* handle = OpenStreamed("t.bin");
    ASSERT_NE(handle, nullptr);
    const std::string block = PatternBytes(kChunk, 110);
    auto write = [&](uint64_t offset) {
        uint32_t count = kChunk;
        return File::WriteAt(handle, block.data(), static_cast<int64_t>(offset), &count, 0);
    };
    {
        const ThreadStorageWrites allowed;
        EXPECT_TRUE(write(0));
        {
            const ThreadStorageWrites nested;
        }
        EXPECT_TRUE(write(kChunk));  // the inner scope leaves the outer one's allowance
        bool elsewhere = true;
        std::thread other([&] { elsewhere = write(2 * kChunk); });
        other.join();
        EXPECT_FALSE(elsewhere);
        EXPECT_FALSE(GetStorageWritesAllowed());
    }
    EXPECT_FALSE(write(3 * kChunk));
    EXPECT_EQ(ReadAt(handle, 0, kChunk), block);
    EXPECT_EQ(ReadAt(handle, kChunk, kChunk), block);
    EXPECT_EQ(ReadAt(handle, 2 * kChunk, kChunk), data.substr(2 * kChunk, kChunk));
    File::Close(handle);
}

TEST_F(FileLayerTest, FailuresSayWhatFailed) {
    const std::string data = PatternBytes(3 * kChunk, 10);
    Testing::WriteWhole(Local("Blocked"), "a file where the storage's folder would be");
    ASSERT_TRUE(Start(Serve("Blocked/x.bin", data) + Serve("y.bin", data, "")));
    File::FileHandle* handle = nullptr;
    EXPECT_FALSE(File::Open(Local("Blocked/x.bin").c_str(), File::kModeRead, &handle));
    EXPECT_TRUE(Testing::HasErrorText("FileStack_Streaming::StreamingOpen - Unable to open the storage file"));

    server_->Fault("*", "500", -1);
    handle = OpenStreamed("y.bin");
    ASSERT_NE(handle, nullptr);
    Testing::ClearErrors();
    EXPECT_EQ(ReadAt(handle, 0, 2 * kChunk), "<failed>");
    EXPECT_TRUE(Testing::HasErrorText("FetchData - fail to fetch remote aligned data: offset 0 amount 32768"))
        << Testing::LastMessage();
    EXPECT_EQ(Error::GetLastErrorRecord()->code, 104);
    EXPECT_EQ(ReadAt(handle, 10, 10), "<failed>");
    EXPECT_TRUE(Testing::HasErrorText("FetchData - fail to fetch remote unaligned data: offset 10 amount 10"));
    File::Close(handle);
}

// A store that is all local and only notes what it was asked to read.
class NotingStore : public Storage::PartialFileBase {
public:
    explicit NotingStore(uint64_t size) : PartialFileBase(File::StackRef(nullptr), size, 16384, 1, nullptr) {
        complete = true;
    }
    bool Fetch(void*, uint64_t offset, uint64_t length) override {
        reads.emplace_back(offset, length);
        return true;
    }
    bool WriteChunk(const void*, uint64_t, uint32_t) override { return false; }
    bool Flush() override { return true; }
    bool Close() override { return true; }
    std::vector<std::pair<uint64_t, uint64_t>> reads;
};

// A count of 2 GiB or more is that many bytes: it never becomes a negative amount that the end of
// a large file would cut to more than the caller's buffer holds.
TEST_F(FileLayerTest, LargeCountsStayUnsigned) {
    Lock::RefPtr<Storage::StorageTracker> tracker = new Storage::StorageTracker();
    Storage::StorageRef storage = tracker->GetOrCreate(1);
    auto* store = new NotingStore(5ULL << 30);
    storage->AttachStore(store, 5ULL << 30);

    File::FileHandle* handle = File::AllocateHandle(8);
    auto* record = new StreamingRecord{};
    record->storage = storage;
    record->header.ownsSizes = 1;
    handle->layerData = record;
    File::StackLayer* alone = File::NewLayer(&FileStack_Streaming::kTable);
    const File::StackRef stack(alone);
    File::ReleaseLayer(alone);

    char buffer[16];
    uint32_t count = 0x80000010u;
    ASSERT_TRUE(File::ReadAtOnStack(stack, handle, buffer, 0, &count));
    EXPECT_EQ(count, 0x80000010u);
    ASSERT_FALSE(store->reads.empty());
    EXPECT_EQ(store->reads.front().second, 0x80000010u);
    count = 0xFFFFFFFFu;
    ASSERT_TRUE(File::ReadAtOnStack(stack, handle, buffer, static_cast<int64_t>((5ULL << 30) - 100), &count));
    EXPECT_EQ(count, 100u);

    handle->layerData = nullptr;
    delete record;
    File::FreeHandle(handle);
}

}  // namespace
}  // namespace Zentrova::Streaming
