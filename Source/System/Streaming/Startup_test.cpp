#include "System/Streaming/Startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "System/Log/Log.h"
#include "System/Platform/Process.h"
#include "System/Streaming/StreamingSessionSupport.h"

namespace Zentrova::Streaming {
namespace {

namespace fs = std::filesystem;
using Testing::PatternBytes;
using Testing::ReadWhole;
using Testing::StreamingSession;
using Testing::WriteWhole;

constexpr uint32_t kChunk = 16384;

std::string WorkingFolder() {
    char folder[1024];
    return File::GetCurrentDirectory(folder, sizeof(folder)) ? folder : "";
}

class StartupTest : public StreamingSession {};

// Names that the manifest and its caller give relative to the manifest's folder are read from
// there; the process's working folder, which every other thread and relative log path shares, is
// never changed for it.
TEST_F(StartupTest, RelativeNamesAreReadFromTheFolderAndTheWorkingFolderStays) {
    const std::string before = WorkingFolder();
    const std::string data = PatternBytes(1000, 1);
    WriteWhole(install_ + "/parts/files.mfil", Serve("Data/a.bin", data));
    WriteWhole(install_ + "/game.mfil", Manifest("manifest=parts/files.mfil\n"));

    // The base folder decides when it is one.
    EXPECT_FALSE(Kevra::GetReadModeFlag());
    ASSERT_TRUE(InitializeStreaming("game.mfil", install_.c_str(), nullptr, "copy.mfil"));
    EXPECT_TRUE(Kevra::GetReadModeFlag());  // failed reads are the streaming layer's
    EXPECT_EQ(WorkingFolder(), before);
    EXPECT_TRUE(IsStreamedFile(Local("Data/a.bin").c_str()));
    EXPECT_TRUE(fs::exists(install_ + "/copy.mfil"));  // the good load was copied to the fallback
    EXPECT_FALSE(IsManifestFromFallback());
    // A second start-up changes nothing.
    EXPECT_TRUE(InitializeStreaming("missing.mfil", "/nowhere", nullptr, nullptr));
    EXPECT_TRUE(IsStreamedFile(Local("Data/a.bin").c_str()));
    ShutdownStreaming();

    // Without a base folder, the source's own folder; a source that fails loads the fallback.
    fs::remove(install_ + "/game.mfil");
    ASSERT_TRUE(InitializeStreaming((install_ + "/game.mfil").c_str(), nullptr, nullptr, "copy.mfil"));
    EXPECT_EQ(WorkingFolder(), before);
    EXPECT_TRUE(IsManifestFromFallback());
    EXPECT_TRUE(IsStreamedFile(Local("Data/a.bin").c_str()));
    File::FileHandle* handle = OpenStreamed("Data/a.bin");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ReadAt(handle, 0, 1000), data);
    File::Close(handle);
}

// A manifest that came from elsewhere names only files below the install folder: the ones it names
// outside are refused with a log line, and opening them reads the real files.
TEST_F(StartupTest, ADownloadedManifestCannotTakeOverFilesOutsideTheInstall) {
    struct LogFolder {
        explicit LogFolder(const std::string& folder) { Log::SetLogDirectory(folder.c_str()); }
        ~LogFolder() {
            Log::CloseAllFiles(0);
            Log::SetLogDirectory(nullptr);
        }
    } logFolder(root_);
    const std::string outside = root_ + "/outside.txt";
    WriteWhole(outside, "the real bytes");
    const std::string data = PatternBytes(3000, 3);
    WriteWhole(content_ + "/remote.mfil", Serve("Data/a.bin", data) + "file=/etc/passwd\n\tsize=9999\n" +
                                              "file=../outside.txt\n\tsize=9999\nfile=" + outside +
                                              "\n\tsize=9999\n");
    WriteWhole(install_ + "/game.mfil", Manifest("manifest=" + server_->Base() + "remote.mfil\n"));
    ASSERT_TRUE(InitializeStreaming("game.mfil", install_.c_str(), nullptr, nullptr));
    EXPECT_TRUE(IsStreamedFile(Local("Data/a.bin").c_str()));
    Log::CloseAllFiles(0);
    const std::string log = ReadWhole(root_ + "/Logs/Streaming.log");
    for (const std::string& name : {std::string("/etc/passwd"), std::string("../outside.txt"), outside}) {
        SCOPED_TRACE(name);
        EXPECT_NE(log.find("refused file " + name + ": it leaves the manifest's folder"), std::string::npos) << log;
    }
    const struct {
        std::string path;
        std::string bytes;
    } real[] = {{outside, "the real bytes"}, {"/etc/passwd", ReadWhole("/etc/passwd")}};
    for (const auto& file : real) {
        SCOPED_TRACE(file.path);
        EXPECT_FALSE(IsStreamedFile(file.path.c_str()));
        uint64_t size = 0;
        EXPECT_FALSE(GetStreamedFileSize(file.path.c_str(), &size));
        File::FileHandle* handle = nullptr;
        ASSERT_TRUE(File::Open(file.path.c_str(), File::kModeRead | File::kModeShareRead, &handle));
        EXPECT_EQ(ReadAt(handle, 0, static_cast<uint32_t>(file.bytes.size()) + 100), file.bytes);
        File::Close(handle);
    }
    // The files it may name stream as before.
    File::FileHandle* handle = OpenStreamed("Data/a.bin");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ReadAt(handle, 0, 3000), data);
    File::Close(handle);
}

TEST_F(StartupTest, StartUpFailuresSayWhy) {
    EXPECT_FALSE(InitializeStreaming((root_ + "/no/such/folder/x.mfil").c_str(), nullptr, nullptr, nullptr));
    EXPECT_TRUE(Testing::HasErrorText("InitializeStreaming - Failed to change working directory"));
    EXPECT_FALSE(IsStreamingEnabled());
    EXPECT_FALSE(InitializeStreaming((install_ + "/absent.mfil").c_str(), install_.c_str(), nullptr, nullptr));
    EXPECT_TRUE(Testing::HasErrorText("InitializeStreaming - Could not load manifest"));
    EXPECT_FALSE(IsStreamingEnabled());
    EXPECT_EQ(GetCurrentQueue(), nullptr);
    // No source loads nothing and starts.
    const std::string before = WorkingFolder();
    EXPECT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(WorkingFolder(), before);
    EXPECT_TRUE(IsStreamingEnabled());
    EXPECT_NE(GetCurrentQueue(), nullptr);
    EXPECT_FALSE(GetStreamedFileSize(nullptr, nullptr));
}

// Reads through servers that fail, stall or send bad blocks beside good ones all come back right;
// when every server fails, the chosen one that may be deactivated leaves the rotation.
TEST_F(StartupTest, BadServersBesideGoodOnesDoNotFailReads) {
    Testing::RangeServer& failing = AddServer();
    Testing::RangeServer& slow = AddServer();
    Testing::RangeServer& corrupt = AddServer();
    failing.Fault("*", "500", -1);
    slow.Fault("*", "slow", -1, 3000);
    corrupt.Fault("*", "corrupt", 4);  // a bad block counts as no failure of its server: a few
    const std::string data = PatternBytes(24 * kChunk + 99, 2);
    const std::string servers = ServerLines("good", *server_) +
                                ServerLines("bad", failing, "\tcandeactivate=1\n\ttimeslotid=mostly\n") +
                                ServerLines("slow", slow) + ServerLines("corrupt", corrupt) +
                                "timeslot=mostly\n\tstarttime=0:00\n\tendtime=0:00\n\tusage=100000\n";
    Transport::SetTimeout(10000);
    ASSERT_TRUE(Start(ServeEncoded("Data/e.bin", data, 4096, 65536, "\tvalidserver=bad\n"), servers));
    File::FileHandle* handle = OpenStreamed("Data/e.bin");
    ASSERT_NE(handle, nullptr);
    for (uint64_t offset = 0; offset < data.size(); offset += 4 * kChunk) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(4 * kChunk, data.size() - offset));
        ASSERT_EQ(ReadAt(handle, offset, count), data.substr(offset, count)) << "at " << offset;
    }
    const std::string during = GetServerStats();
    EXPECT_NE(during.find(",bad,"), std::string::npos) << during;
    EXPECT_NE(during.find(",1"), std::string::npos) << during;

    // Now the good server fails too: the read fails and "bad", which was chosen, is deactivated.
    server_->Fault("*", "500", -1);
    slow.Clear();
    slow.Fault("*", "500", -1);
    corrupt.Clear();
    corrupt.Fault("*", "500", -1);
    GetHandleStorageRecord(handle)->MarkRemote(0, kChunk);
    EXPECT_EQ(ReadAt(handle, 0, kChunk), "<failed>");
    const std::string after = GetServerStats();
    const size_t at = after.find(",bad,");
    ASSERT_NE(at, std::string::npos) << after;
    const size_t active = after.find(',', at + 5);
    EXPECT_EQ(after.substr(active, 2), ",0") << after;
    EXPECT_EQ(after.find(",good,"), std::string::npos) << after;  // never chosen
    File::Close(handle);
}

// ---- Two processes --------------------------------------------------------------------------------

// Streams the file and reads its chunks one by one, flushing the bitfield after each; after
// "chunks" of them it says so and waits for the parent's "go", then reads on until it is killed.
const Testing::ChildRegistration kStreamer("streamer", [](const std::vector<std::string>& args) {
    const std::string install = args[0];
    const int chunks = std::atoi(args[1].c_str());
    Storage::InstallSharedBitfieldFactory(0);
    Storage::SetBitfieldFlushInterval(0);
    if (!InitializeStreaming((install + "/game.mfil").c_str(), install.c_str(), nullptr, nullptr)) {
        return 2;
    }
    File::FileHandle* handle = nullptr;
    if (!File::Open((install + "/Data/big.bin").c_str(), File::kModeRead, &handle)) {
        return 3;
    }
    std::string buffer(kChunk, '\0');
    for (int chunk = 0;; ++chunk) {
        if (chunk == chunks) {
            WriteWhole(install + "/../reader-ready", "");
            Testing::WaitForFile(install + "/../go", 60000);
        }
        uint32_t count = kChunk;
        if (!File::ReadAt(handle, buffer.data(), static_cast<int64_t>(chunk) * kChunk, &count, 0)) {
            return 4;
        }
    }
});

TEST_F(StartupTest, AKilledReaderLeavesTheChunksItFlushedForTheNext) {
    const std::string data = PatternBytes(12 * kChunk, 3);
    WriteWhole(install_ + "/game.mfil", Manifest(Serve("Data/big.bin", data)));
    const int32_t child = Testing::StartChild({"streamer", install_, "5"});
    ASSERT_TRUE(Testing::WaitForFile(Path("reader-ready"), 60000));

    // The reader's bitfield lives in a segment of this user that this process sees too.
    const std::string storage = Local("Data/big.bin");
    const std::string name = Storage::SharedBitfieldName(storage.c_str(), 2);
    ASSERT_EQ(name.rfind('-'), name.size() - 1 - std::to_string(Platform::EffectiveUserId()).size());
    struct stat info {};
    ASSERT_EQ(stat(("/dev/shm/" + name.substr(1)).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<uint64_t>(info.st_size), 4096u + 2);
    Storage::InstallSharedBitfieldFactory(0);
    {
        std::unique_ptr<Storage::PartialFile> view(
            Storage::OpenLocalPartialFile(storage.c_str(), data.size(), 1, nullptr));
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->IsLockedElsewhere());
        EXPECT_TRUE(view->IsLocal(0, 5 * kChunk));
        EXPECT_FALSE(view->IsLocal(5 * kChunk, kChunk));
    }

    // The next chunk's answer stalls; the reader dies while it waits for it.
    server_->Fault("/files/big.bin", "slow", -1, 20000);
    WriteWhole(Path("go"), "");
    for (int i = 0; i < 4000 && ContentRequests(*server_).size() < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ContentRequests(*server_).size(), 6u);
    Platform::KillProcess(child);
    EXPECT_NE(Testing::WaitForChild(child), 0);

    // Starting again: the five flushed chunks are kept, the rest is fetched.
    server_->Clear();
    ASSERT_TRUE(InitializeStreaming((install_ + "/game.mfil").c_str(), install_.c_str(), nullptr, nullptr));
    File::FileHandle* handle = OpenStreamed("Data/big.bin");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ReadAt(handle, 0, static_cast<uint32_t>(data.size())), data);
    const std::vector<std::string> requests = ContentRequests(*server_);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "/files/big.bin bytes=" + std::to_string(5 * kChunk) + "-" +
                               std::to_string(data.size() - 1));
    File::Close(handle);
}

}  // namespace
}  // namespace Zentrova::Streaming
