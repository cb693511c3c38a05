// The streamed execution of "repack_into" over archives our writer made: a web install that only
// prepares, the consumed space of plain and upgrade installs, a failing MD5 list, a back-out during
// the preallocation, and no archive handle left open by any of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTargetTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Targets/RepackTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedEndToEndTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparationTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "System/Kevra/PlannedBlockMap.h"
#include "System/Hash/Digest.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/PartialFile.h"
#include "System/Streaming/StreamingSessionSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;

uint32_t OpenArchiveCount() { return SFileListArchiveHandles(nullptr, 0); }

int32_t BackOutDuringPreallocation(const std::string&, uint64_t, bool) {
    InstallerEngine::RequestBackout();
    return Duvaz::Admin::kResultFailed;
}

class StreamedExecutionTest : public InstallerTesting::StreamedArchiveTest {
protected:
    void SetUp() override {
        StreamedArchiveTest::SetUp();
        InstallLog::Instance().Clear();
        fs::create_directories(Path("game/Data"));
    }
    void TearDown() override {
        Symbols::Instance().Clear();
        InstallLog::Instance().Clear();
        StreamedArchiveTest::TearDown();
    }
    // Our writer's archive at "game/Data/a.kvr" (the files stored), with a manifest entry of its size
    // plus extra bytes, still the streaming layer's.
    int64_t WriteNewArchive(const InstallerTesting::ArchiveFiles& files, int64_t extra = 0) {
        fs::remove(Path("game/Data/a.kvr"));
        InstallerTesting::WriteArchive(Path("game/Data/a.kvr"), files, 0);
        const auto size = static_cast<int64_t>(fs::file_size(Path("game/Data/a.kvr")));
        AddEntry("Data/a.kvr", size + extra, 2, false);
        return size;
    }
    std::unique_ptr<OpenRepackTarget> Element(const char* optional = "0") {
        auto operation = Make({"type", "streamkvr", "container", "Data\\a.kvr", "size", "1", "streamingoptional", optional});
        operation->durationWeight = 1.0f;
        return operation;
    }
    // Runs the execute phase and the release of its target, the output printed meanwhile in *log.
    InstallerStatus Run(OpenRepackTarget& operation, std::string* log) {
        testing::internal::CaptureStdout();
        InstallerStatus status = operation.Execute();
        MergeStatus(status, RunInstallerJobs(0));  // the runner's end of the execute phase
        MergeStatus(status, InstallerState::Instance().ReleaseRepackTarget());
        *log = testing::internal::GetCapturedStdout();
        return status;
    }
};

TEST_F(StreamedExecutionTest, AWebInstallOnlyPreparesTheArchive) {
    WriteNewArchive({{"one.txt", "first"}});
    Symbols::Instance().SetValue("Web_Install", "1");
    auto operation = Element();
    const uint32_t open = OpenArchiveCount();
    std::string log;
    const InstallerStatus status = Run(*operation, &log);
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_TRUE(operation->IsWebInstall());
    EXPECT_EQ(OpenArchiveCount(), open) << "the prepared archive is closed";
    EXPECT_NE(log.find("ExecuteStreamKVR - " + Installer("game/Data/a.kvr")), std::string::npos) << log;
    EXPECT_EQ(log.find("LoadInterleavedMD5s"), std::string::npos) << log;
    EXPECT_EQ(InstallLog::Instance().EntryText().find("Installing streamkvr"), std::string::npos);
    EXPECT_NE(Owned("Data/a.kvr"), nullptr) << "the entry stays with the installer";
    EXPECT_TRUE(Zentrova::Streaming::GetStorageWritesAllowed());
}

TEST_F(StreamedExecutionTest, OnlyAnUpgradeCountsTheArchivesSpace) {
    for (const bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade);
        InstallerState::Instance().consumedDiskSpace = 0;
        Zentrova::Streaming::ReleaseManifest();
        Zentrova::Streaming::GetManifestInfo()->baseFolder = Path("game");
        const int64_t size = WriteNewArchive({{"one.txt", "first"}, {"two.txt", "second"}});
        Conditions::SetCondition("UpgradeInstall", upgrade);
        auto operation = Element();
        const uint32_t open = OpenArchiveCount();
        std::string log;
        const InstallerStatus status = Run(*operation, &log);
        EXPECT_EQ(status.code, kInstallerSuccess) << status.message << log;
        EXPECT_EQ(InstallerState::Instance().consumedDiskSpace, upgrade ? static_cast<uint64_t>(size) : 0u);
        EXPECT_EQ(OpenArchiveCount(), open);
        for (const char* step : {"LoadInterleavedMD5s", "FindSourcesAndCloseArchive", "CreateMigrateKVRWorkOrders"}) {
            EXPECT_NE(log.find(std::string("ExecuteStreamKVR - ") + step), std::string::npos) << step << log;
        }
        EXPECT_EQ(log.find(" -- Error"), std::string::npos) << log;
    }
}

TEST_F(StreamedExecutionTest, AFailingMD5ListStopsBeforeThePlanningYetIsLogged) {
    // A list too short for its own header.
    WriteNewArchive({{"one.txt", "first"}, {"a-md5.lst", "abc"}});
    for (const char* optional : {"0", "1"}) {
        SCOPED_TRACE(optional);
        InstallLog::Instance().Clear();
        auto operation = Element(optional);
        const uint32_t open = OpenArchiveCount();
        std::string log;
        const InstallerStatus status = Run(*operation, &log);
        const std::string path = Installer("game/Data/a.kvr");
        const std::string entry = InstallLog::Instance().EntryText();
        EXPECT_NE(entry.find(" \r\nInstalling streamkvr " + path + "\r\n"), std::string::npos) << entry;
        EXPECT_EQ(OpenArchiveCount(), open);
        if (optional[0] == '0') {
            EXPECT_EQ(status.code, kInstallerError);
            EXPECT_NE(log.find("ExecuteStreamKVR - LoadInterleavedMD5s " + path + " -- Error"), std::string::npos)
                << log;
            EXPECT_EQ(log.find("FindSourcesAndCloseArchive"), std::string::npos) << log;
            EXPECT_EQ(log.find("CreateMigrateKVRWorkOrders"), std::string::npos) << log;
        } else {
            EXPECT_EQ(status.code, kInstallerSuccess) << "an optional archive goes on without its list";
            EXPECT_NE(log.find("ExecuteStreamKVR - LoadInterleavedMD5s " + path + " -- OK"), std::string::npos)
                << log;
        }
    }
}

TEST_F(StreamedExecutionTest, ABackOutDuringThePreallocationCancels) {
    const int64_t size = WriteNewArchive({{"one.txt", "first"}}, 70000);
    StreamedPreparationSeams::SetAdminPreallocate(&BackOutDuringPreallocation);
    auto operation = Element();
    const uint32_t open = OpenArchiveCount();
    std::string log;
    const InstallerStatus status = Run(*operation, &log);
    EXPECT_EQ(status.code, kInstallerCancel);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(OpenArchiveCount(), open);
    EXPECT_EQ(fs::file_size(Path("game/Data/a.kvr")), static_cast<uintmax_t>(StreamedStorageFileSize(size + 70000)));
    EXPECT_EQ(log.find("Trying to use the Primer file"), std::string::npos) << "no open after the back-out";
}

TEST_F(StreamedExecutionTest, AnOutputOutsideTheInstallIsNeitherMadeNorOpened) {
    InstallerState::Instance().targetPath = Installer("outside") + "\\";
    AddEntry(Path("outside/Data/a.kvr"), 5000, 2, false);
    auto operation = Element();
    std::string log;
    const InstallerStatus status = Run(*operation, &log);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_FALSE(fs::exists(Path("outside/Data/a.kvr")));
    EXPECT_EQ(log.find("ExecuteStreamKVR"), std::string::npos) << log;
}

}  // namespace

// ---- "streamkvr" end to end over the range server ----

namespace {

using InstallerTesting::FetchTablesWhileWaiting;
using InstallerTesting::g_tablesPath;
using InstallerTesting::g_tablesSize;
using InstallerTesting::StreamedEndToEndTest;

TEST_F(StreamedEndToEndTest, TheArchiveIsBuiltFromLocalCopiesAndTheRestStreams) {
    const std::string kept = Testing::PatternBytes(50000, 11);
    const std::string missing = Testing::PatternBytes(50000, 12);
    InstallerTesting::WriteArchive(Path("made.kvr"), {{"Data\\kept.bin", kept}, {"Data\\missing.bin", missing}}, 0);
    const std::string made = Testing::ReadWhole(Path("made.kvr"));
    ASSERT_TRUE(Start(Serve("new.kvr", made)));
    g_tablesPath = Local("new.kvr");
    g_tablesSize = made.size();
    // An older archive of the install holds one of the files.
    InstallerTesting::WriteArchive(Path("old.kvr"), {{"Data\\kept.bin", kept}}, 0);
    uint64_t old = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("old.kvr").c_str(), 1, 0, &old));
    opened_.push_back(old);
    InstallerState::Instance().PushArchive(0, old);

    std::string log;
    const InstallerStatus built = RunElement(&log);
    EXPECT_LE(built.code, kInstallerWarning) << built.message << log;
    EXPECT_NE(log.find("CreateSingleInstallWorkOrder - source(Data\\kept.bin"), std::string::npos) << log;
    EXPECT_NE(log.find("Couldn't find the source for Data\\missing.bin"), std::string::npos) << log;
    EXPECT_EQ(log.find(" -- Error"), std::string::npos) << log;

    // Every file reads back: the copied one from the storage, the other fetched on demand.
    const size_t before = ContentRequests(*server_).size();
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Local("new.kvr"), "Data\\kept.bin"), kept);
    const size_t afterKept = ContentRequests(*server_).size();
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Local("new.kvr"), "Data\\missing.bin"), missing);
    EXPECT_GT(ContentRequests(*server_).size(), afterKept) << "the file without a source streams";
    (void)before;

    // A second run finds the copied file in place and makes no install order.
    const InstallerStatus again = RunElement(&log);
    EXPECT_LE(again.code, kInstallerWarning) << again.message << log;
    EXPECT_EQ(log.find("CreateSingleInstallWorkOrder"), std::string::npos) << log;
}

}  // namespace

namespace {

using InstallerTesting::StorageTrailerShows;
using InstallerTesting::Md5Of;

TEST_F(StreamedEndToEndTest, EverySourceKindFillsItsFilesAndTheRestStreamsOnDemand) {
    const std::string kept = Testing::PatternBytes(40000, 1);
    const std::string base = Testing::PatternBytes(40000, 3);
    std::string patched = base;
    patched.replace(1000, 20, "changed by the patch");
    const std::string texture = Testing::PatternBytes(40000, 4);
    const std::string redMips = Testing::PatternBytes(3000, 5);
    const std::string missing = Testing::PatternBytes(40000, 6);
    const InstallerTesting::ArchiveFiles files = {{"Data\\kept.bin", kept},     {"Data\\patched.bin", patched},
                                                  {"Data\\tex.dds", texture},   {"Data\\tex.lvl0", redMips},
                                                  {"Data\\missing.bin", missing}};
    InstallerTesting::WriteArchive(Path("made.kvr"), files, 0);
    const std::string made = Testing::ReadWhole(Path("made.kvr"));
    ASSERT_TRUE(Start(Serve("new.kvr", made)));
    g_tablesPath = Local("new.kvr");
    g_tablesSize = made.size();
    // An old archive of the install, a patch archive turning its base into the new file, and a
    // texture archive whose ".dds" gives the ".lvl0" its red mips.
    InstallerTesting::WriteArchive(Path("old.kvr"), {{"Data\\kept.bin", kept}, {"Data\\patched.base", base}}, 0);
    const Zentrova::Patch::Testing::Bytes difference = InstallerTesting::BsdiffPatch(Path(""), base, patched);
    const std::string patch(difference.begin(), difference.end());
    InstallerTesting::WriteArchive(Path("patch.kvr"), {{"Data\\patched.patch", patch}}, 0);
    InstallerTesting::WriteArchive(Path("tex.kvr"), {{"Data\\tex.dds", texture}}, 0);
    InstallerState& state = InstallerState::Instance();
    const auto open = [&](const char* name, uint32_t priority) {
        uint64_t archive = 0;
        EXPECT_TRUE(SFileOpenArchive(Path(name).c_str(), priority, 0, &archive)) << name;
        opened_.push_back(archive);
        return archive;
    };
    state.AddPatchArchive(open("patch.kvr", 5001));
    InstallerTesting::AddCopyPatchRecord(patched, "Data\\patched.base", base, "Data\\patched.patch", patch);
    state.PushArchive(0, open("tex.kvr", 6001));
    state.PushArchive(0, open("old.kvr", 6002));
    InstallerProductData::Instance().SetBaseValue("EnableRedMipExtraction", "1");

    std::string log;
    const InstallerStatus built = RunElement(&log);
    EXPECT_LE(built.code, kInstallerWarning) << built.message << log;
    EXPECT_EQ(log.find(" -- Error"), std::string::npos) << log;
    for (const char* source : {"Data\\kept.bin", "Data\\patched.base", "Data\\tex.dds"}) {
        EXPECT_NE(log.find(std::string("CreateSingleInstallWorkOrder - source(") + source), std::string::npos)
            << source << log;
    }
    EXPECT_NE(log.find("Couldn't find the source for Data\\missing.bin"), std::string::npos) << log;
    // Nothing sets a version for a streamed archive, so its target records none: the trailer keeps
    // the manifest's, written by the preallocation.
    EXPECT_TRUE(StorageTrailerShows(Local("new.kvr"), made.size(), 1));

    // Every file reads back with its digest, the one without a source fetched on demand.
    const size_t requests = ContentRequests(*server_).size();
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Local("new.kvr"), "Data\\missing.bin"), missing);
    EXPECT_GT(ContentRequests(*server_).size(), requests) << "the file without a source streams";
    for (const auto& [name, data] : files) {
        EXPECT_EQ(Md5Of(InstallerTesting::ReadFromArchive(Local("new.kvr"), name)), Md5Of(data)) << name;
    }

    // A second run finds every file in place.
    const InstallerStatus again = RunElement(&log);
    EXPECT_LE(again.code, kInstallerWarning) << again.message << log;
    EXPECT_EQ(log.find("CreateSingleInstallWorkOrder"), std::string::npos) << log;
    InstallerProductData::Instance().Clear();
}

TEST_F(StreamedEndToEndTest, AMigrationKeepsWhatIsInPlaceAndWritesTheRest) {
    // kept.bin ends on a chunk boundary (its data starts behind the 44-byte header).
    const std::string kept = Testing::PatternBytes(65536 - 44, 21);
    const std::string before = Testing::PatternBytes(32768, 22);
    const std::string after = Testing::PatternBytes(32768, 23);
    // Version 1 on disk, both files local; version 2 on the server, other.bin changed.
    InstallerTesting::WriteArchive(Local("new.kvr"), {{"Data\\kept.bin", kept}, {"Data\\other.bin", before}}, 0);
    const uint64_t oldSize = fs::file_size(Local("new.kvr"));
    {
        std::unique_ptr<Zentrova::Storage::PartialFile> storage(
            Zentrova::Storage::OpenLocalPartialFile(Local("new.kvr").c_str(), oldSize, 1, nullptr));
        ASSERT_NE(storage, nullptr);
        storage->MarkRemote(0, oldSize);
        storage->MarkLocal(0, 65536 + 32768);
        storage->Flush();
    }
    const std::string oldBytes = Testing::ReadWhole(Local("new.kvr"));
    InstallerTesting::WriteArchive(Path("made.kvr"), {{"Data\\kept.bin", kept}, {"Data\\other.bin", after}}, 0);
    const std::string made = Testing::ReadWhole(Path("made.kvr"));
    Testing::WriteWhole(content_ + "/files/new.kvr", made);
    ASSERT_TRUE(Start("file=new.kvr\n\tname=new.kvr\n\tsize=" + std::to_string(made.size()) +
                      "\n\tpath=files\n\tfileversion=2\n"));
    g_tablesPath = Local("new.kvr");
    g_tablesSize = made.size();
    InstallerTesting::WriteArchive(Path("src.kvr"), {{"Data\\other.bin", after}}, 0);
    uint64_t source = 0;
    ASSERT_TRUE(SFileOpenArchive(Path("src.kvr").c_str(), 1, 0, &source));
    opened_.push_back(source);
    InstallerState::Instance().PushArchive(0, source);

    std::string log;
    const InstallerStatus migrated = RunMigration(&log);
    EXPECT_EQ(migrated.code, kInstallerSuccess) << migrated.message << log;
    EXPECT_NE(log.find("Found file from our local set - Data\\kept.bin"), std::string::npos) << log;
    EXPECT_NE(log.find("CreateSingleInstallWorkOrder - source(Data\\other.bin"), std::string::npos) << log;
    EXPECT_EQ(log.find(" -- Error"), std::string::npos) << log;
    EXPECT_EQ(Testing::ReadWhole(Local("new.kvr")).substr(44, kept.size()), oldBytes.substr(44, kept.size()))
        << "the kept file is untouched";
    EXPECT_TRUE(StorageTrailerShows(Local("new.kvr"), made.size(), 2));
    const auto manifest = Zentrova::Streaming::GetManifestInfo();
    const Zentrova::Streaming::Manifests::FileItem* entry = manifest->FindFile(Local("new.kvr").c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetFileVersion(), 2);
    const size_t requests = ContentRequests(*server_).size();
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Local("new.kvr"), "Data\\kept.bin"), kept);
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Local("new.kvr"), "Data\\other.bin"), after);
    EXPECT_EQ(ContentRequests(*server_).size(), requests) << "both files are local";

    // The next run finds the migration done.
    const InstallerStatus again = RunMigration(&log);
    EXPECT_EQ(again.code, kInstallerSuccess) << again.message;
    EXPECT_EQ(log.find("ExecuteMigrateKVR"), std::string::npos) << log;
}

}  // namespace

namespace {

// Where a killed run stops: the n-th read of a source, or the wait for the tables (0).
std::atomic<int> g_readsLeft{-1};

bool ReadThenDie(SFileHandle* file, void* buffer, uint32_t size) {
    if (g_readsLeft.fetch_sub(1) == 1) {
        raise(SIGKILL);
    }
    uint32_t count = 0;
    return SFileReadFile(file, buffer, size, &count) && count == size;
}

void DieWhileWaiting(uint32_t milliseconds) {
    FetchTablesWhileWaiting(milliseconds);
    raise(SIGKILL);
}

// Runs of an element killed at points drawn from a seed, each starting where the one before
// stopped; then the checks of the run that completes.
class StreamedKillTest : public StreamedEndToEndTest {
protected:
    bool CanFork() {
#ifdef __SANITIZE_THREAD__
        return false;  // forks a child after threads exist
#else
        // The children start their own streaming and job threads; job workers an earlier test of
        // this process started would be missing in them (ctest runs each test alone).
        return InstallerState::Instance().jobController.GetPoolCount() == 0;
#endif
    }
    // One run of the element in a child, killed at the point (none below 0); answers whether it
    // was killed. start: streaming and the source archives, in the child.
    bool RunInChild(const char* type, int point, const std::function<bool()>& start) {
        const pid_t child = fork();
        if (child < 0) {
            ADD_FAILURE() << "fork";
            return false;
        }
        if (child == 0) {
            if (point == 0) {
                StreamedPreparationSeams::SetPause(&DieWhileWaiting);
            } else if (point > 0) {
                g_readsLeft = point;
                ReadJobSeams::SetReadFunction(&ReadThenDie);
            }
            // Its output goes nowhere: a capture of it would leave its file behind.
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                close(null);
            }
            const bool ok = start() && RunElement(nullptr, type).code <= kInstallerWarning;
            _exit(ok ? 0 : 1);
        }
        // A child that never ends is killed where it stands: one more point.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ended == 0) {
            kill(child, SIGKILL);
            ended = waitpid(child, &status, 0);
        }
        EXPECT_EQ(ended, child);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
            return true;
        }
        // A run whose point is never reached (its files were written before) completes.
        EXPECT_EQ(WEXITSTATUS(status), 0) << type << " point " << point;
        return false;
    }
    // Rounds from the state reset() makes: two runs killed at points drawn from the seed, the
    // second starting where the first stopped, then a run that completes. afterKill and
    // afterComplete check the file each left, in the parent. Answers how many runs were killed.
    int KillAtSeededPoints(const char* type, uint32_t seed, int rounds, int readPoints,
                           const std::function<bool()>& start, const std::function<void()>& reset,
                           const std::function<void()>& afterKill, const std::function<void()>& afterComplete) {
        int killed = 0;
        for (int round = 0; round < rounds; ++round) {
            reset();
            for (int kill = 0; kill < 2; ++kill) {
                seed = seed * 1103515245u + 12345u;
                const int point = static_cast<int>((seed >> 16) % static_cast<uint32_t>(readPoints + 1));
                SCOPED_TRACE(std::string(type) + " round " + std::to_string(round) + " point " + std::to_string(point));
                killed += RunInChild(type, point, start) ? 1 : 0;
                afterKill();
            }
            SCOPED_TRACE(std::string(type) + " round " + std::to_string(round) + " completing");
            EXPECT_FALSE(RunInChild(type, -1, start));
            afterComplete();
        }
        return killed;
    }
    std::vector<bool> ExpectNoChunkLocalOverWrongBytes(const std::string& made) {
        return InstallerTesting::ExpectNoChunkLocalOverWrongBytes(Local("new.kvr"), made);
    }
    // A rerun never drops a chunk an earlier run made local; before: the chunks after that run.
    void ExpectEarlierChunksKept(const std::string& made, std::vector<bool>* before) {
        const std::vector<bool> local = ExpectNoChunkLocalOverWrongBytes(made);
        for (size_t chunk = 0; chunk < before->size() && chunk < local.size(); ++chunk) {
            EXPECT_TRUE(!(*before)[chunk] || local[chunk]) << "chunk " << chunk << " lost";
        }
        *before = local;
    }
    // No chunk local over wrong bytes, and every file reads back without the server.
    void ExpectTheNewArchiveLocal(const std::string& made, const InstallerTesting::ArchiveFiles& files) {
        ExpectNoChunkLocalOverWrongBytes(made);
        const size_t requests = ContentRequests(*server_).size();
        for (const auto& [name, data] : files) {
            EXPECT_EQ(InstallerTesting::ReadFromArchive(Local("new.kvr"), name), data) << name;
        }
        EXPECT_EQ(ContentRequests(*server_).size(), requests) << "every file was written or kept";
    }
    // Streaming over the manifest lines, with the source archive on channel 0.
    bool StartWithSource(const std::string& lines) {
        if (!Start(lines))
            return false;
        uint64_t source = 0;
        if (!SFileOpenArchive(Path("src.kvr").c_str(), 1, 0, &source))
            return false;
        opened_.push_back(source);
        InstallerState::Instance().PushArchive(0, source);
        return true;
    }
    std::string Lines(const std::string& made, int32_t version) const {
        return "file=new.kvr\n\tname=new.kvr\n\tsize=" + std::to_string(made.size()) + "\n\tpath=files\n\tfileversion=" +
               std::to_string(version) + "\n";
    }
};

TEST_F(StreamedKillTest, AMigrationKilledAtSeededPointsResumesAndCompletes) {
    if (!CanFork()) {
        GTEST_SKIP() << "forks a child: needs a process without threads of earlier tests";
    }
    constexpr int kChanged = 8;
    const std::string kept = Testing::PatternBytes(65536 - 44, 31);
    InstallerTesting::ArchiveFiles oldFiles = {{"Data\\kept.bin", kept}};
    InstallerTesting::ArchiveFiles newFiles = {{"Data\\kept.bin", kept}};
    InstallerTesting::ArchiveFiles sources;
    for (int i = 0; i < kChanged; ++i) {
        const std::string name = "Data\\changed" + std::to_string(i) + ".bin";
        oldFiles.push_back({name, Testing::PatternBytes(32768, 40 + i)});
        newFiles.push_back({name, Testing::PatternBytes(32768, 50 + i)});
        sources.push_back(newFiles.back());
    }
    InstallerTesting::WriteArchive(Path("old.kvr"), oldFiles, 0);
    const std::string old = Testing::ReadWhole(Path("old.kvr"));
    InstallerTesting::WriteArchive(Path("made.kvr"), newFiles, 0);
    const std::string made = Testing::ReadWhole(Path("made.kvr"));
    Testing::WriteWhole(content_ + "/files/new.kvr", made);
    InstallerTesting::WriteArchive(Path("src.kvr"), sources, 0);
    g_tablesPath = Local("new.kvr");
    g_tablesSize = made.size();
    const std::string lines = Lines(made, 2);

    // Version 1 on disk with kept.bin local.
    std::vector<bool> before;
    const auto reset = [&] {
        Testing::WriteWhole(Local("new.kvr"), old);
        std::unique_ptr<Zentrova::Storage::PartialFile> storage(
            Zentrova::Storage::OpenLocalPartialFile(Local("new.kvr").c_str(), old.size(), 1, nullptr));
        ASSERT_NE(storage, nullptr);
        storage->MarkRemote(0, old.size());
        storage->MarkLocal(0, 65536);
        storage->Flush();
        before.clear();
    };
    // A killed migration leaves the old archive untouched or the new one begun (its trailer the
    // negated version), and a rerun keeps the chunks an earlier run made local.
    int resumable = 0;
    int keptLeftToServer = 0;
    const auto afterKill = [&] {
        if (StorageTrailerShows(Local("new.kvr"), old.size(), 1)) {
            EXPECT_TRUE(before.empty()) << "the old archive back after a migration began";
            return;
        }
        const bool migrating = StorageTrailerShows(Local("new.kvr"), made.size(), -2);
        EXPECT_TRUE(migrating || StorageTrailerShows(Local("new.kvr"), made.size(), 2));
        resumable += migrating ? 1 : 0;
        ExpectEarlierChunksKept(made, &before);
    };
    const auto afterComplete = [&] {
        EXPECT_TRUE(StorageTrailerShows(Local("new.kvr"), made.size(), 2));
        ExpectEarlierChunksKept(made, &before);
        // kept.bin fills chunks 1 to 3. A run killed after the new bitfield replaced the old one
        // but before the kept files were marked in it (in the wait for the tables) leaves kept.bin
        // to the server: the rerun no longer sees it local in the old archive. Every other chunk
        // was written.
        for (size_t chunk = 0; chunk < before.size(); ++chunk) {
            if (chunk < 1 || chunk > 3) {
                EXPECT_TRUE(before[chunk]) << "chunk " << chunk;
            } else if (!before[chunk]) {
                keptLeftToServer += chunk == 1 ? 1 : 0;
            }
        }
    };
    EXPECT_GT(KillAtSeededPoints("migratekvr", 20261228, 20, kChanged, [&] { return StartWithSource(lines); }, reset,
                                 afterKill, afterComplete),
              0);
    EXPECT_GT(resumable, 0) << "no run was killed inside the migration";
    EXPECT_LT(keptLeftToServer, 20) << "every round lost the files kept in place";

    reset();
    ASSERT_TRUE(StartWithSource(lines));
    std::string log;
    const InstallerStatus finished = RunMigration(&log);
    EXPECT_EQ(finished.code, kInstallerSuccess) << finished.message << log;
    EXPECT_TRUE(StorageTrailerShows(Local("new.kvr"), made.size(), 2)) << log;
    ExpectTheNewArchiveLocal(made, newFiles);
}

TEST_F(StreamedKillTest, AStreamedArchiveKilledAtSeededPointsResumesAndCompletes) {
    if (!CanFork()) {
        GTEST_SKIP() << "forks a child: needs a process without threads of earlier tests";
    }
    constexpr int kFiles = 8;
    InstallerTesting::ArchiveFiles files;
    for (int i = 0; i < kFiles; ++i) {
        files.push_back({"Data\\file" + std::to_string(i) + ".bin", Testing::PatternBytes(40000, 60 + i)});
    }
    InstallerTesting::WriteArchive(Path("made.kvr"), files, 0);
    const std::string made = Testing::ReadWhole(Path("made.kvr"));
    Testing::WriteWhole(content_ + "/files/new.kvr", made);
    InstallerTesting::WriteArchive(Path("src.kvr"), files, 0);
    g_tablesPath = Local("new.kvr");
    g_tablesSize = made.size();
    const std::string lines = Lines(made, 1);

    std::vector<bool> before;
    const auto reset = [&] {
        fs::remove(Local("new.kvr"));
        before.clear();
    };
    const auto afterKill = [&] {
        if (fs::exists(Local("new.kvr")))
            ExpectEarlierChunksKept(made, &before);
    };
    const auto afterComplete = [&] {
        ExpectEarlierChunksKept(made, &before);
        EXPECT_EQ(std::count(before.begin(), before.end(), true), static_cast<long>(before.size()));
    };
    EXPECT_GT(KillAtSeededPoints("streamkvr", 7, 20, kFiles, [&] { return StartWithSource(lines); }, reset, afterKill,
                                 afterComplete),
              0);

    reset();
    ASSERT_TRUE(StartWithSource(lines));
    std::string log;
    const InstallerStatus finished = RunElement(&log);
    EXPECT_LE(finished.code, kInstallerWarning) << finished.message << log;
    ExpectTheNewArchiveLocal(made, files);
}

}  // namespace
