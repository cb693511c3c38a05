/*
 * Runs the two patch steps, Patcher for the cache archives and LooseFilePatcher for files in the
 * install folder, against small updates written to disk, and checks the results through their
 * notifications, logs and output files. A test writes its archives, lets Start build the step and
 * play the part of the download, waits on a RecordingListener for a notification, then calls Join
 * before it reads any results. Jobs wait for the pieces of their archive, so a test holds work
 * back by marking one archive missing and releases it with OnPieceComplete. One test starts this
 * same binary again as a child, kills it halfway and reruns the step over what is left. Derived
 * fixtures swap the archive set by overriding DownloadedArchives, from which the piece layout is
 * computed.
 */
#include "Duvaz/OnDemand/Patcher/Patcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/OnDemand/PatchFixture.h"
#include "Duvaz/OnDemand/Patcher/PatcherTestSupport.h"
#include "Duvaz/Usage/AnalyticsSink.h"
#include "System/Kevra/SFile.h"
#include "System/Platform/Process.h"

namespace Duvaz {
namespace {

using Testing::FileContent;
using Testing::ConfigureProduct;
using Testing::RecordingListener;
using Zentrova::Lock::RefPtr;

// Common fixture: one product installed at the fixture's folder, with helpers that stand in for
// the download. Derived classes reuse Start unchanged, so their DownloadedArchives must name files
// that are on disk by the time Start is called.
class PatcherTest : public Testing::PatchFixture {
protected:
    // Used both to lay out the files and as the size told to OnFileList. The two must agree, or
    // the step would map a piece number to the wrong archive.
    static constexpr int32_t kPieceSize = 256;

    void SetUp() override {
        // The base fixture goes first because the log directory and the product are both set from
        // root_.
        PatchFixture::SetUp();
        Zentrova::Log::SetLogDirectory(root_.c_str());
        ConfigureProduct(*product_, root_);
    }
    bool UsesProcessManifest() const override { return true; }
    void TearDown() override {
        // Undone in the opposite order of SetUp: the log files are closed and the log directory is
        // reset before the base fixture tears down, so later tests do not go on logging to this
        // test's folder.
        Zentrova::Log::CloseAllFiles(0);
        Zentrova::Log::SetLogDirectory(nullptr);
        PatchFixture::TearDown();
    }

    // The download's files: each archive of the update in pieces of kPieceSize, one after the other.
    virtual std::vector<std::string> DownloadedArchives() const {
        // The order is what gives the missingFile argument of Start its meaning: index 2 is the
        // newest archive, the one several tests hold back.
        return {"game-update-100.KVR", "enUS/game-update-enUS-101.KVR", "enUS/game-update-enUS-102.KVR"};
    }
    std::vector<Shared::BitTorrent::FileInfo> Files() {
        std::vector<Shared::BitTorrent::FileInfo> files;
        int32_t next = 0;
        for (const std::string& name : DownloadedArchives()) {
            // Sizes are read from disk, so the archives have to be written before this is called;
            // file_size throws for a name that is not there.
            const int64_t size = static_cast<int64_t>(std::filesystem::file_size(DataPath(name)));
            // endPiece is inclusive and each file begins on a piece of its own. A first file of
            // 600 bytes gets 600 / 256 = 2, so pieces 0 to 2, and the next file starts at piece 3.
            // An exact multiple such as 512 bytes also ends at piece 2.
            const int32_t end = next + static_cast<int32_t>(size / kPieceSize);
            files.push_back({next, end, DataPath(name)});
            next = end + 1;
        }
        return files;
    }
    // A piece table with every piece of class 0, present unless it lies in the missing file.
    static RefPtr<PieceListHolder> Table(const std::vector<Shared::BitTorrent::FileInfo>& files, int missingFile) {
        auto map = std::make_unique<Shared::BitTorrent::PiecePriorityMap>();
        // Piece numbers run from 0 to the last file's inclusive endPiece, hence the + 1. An entry
        // of 1 means present and 0 means missing. The file list must not be empty, since back() is
        // read.
        map->entries.assign(files.back().endPiece + 1, 1);
        map->maxLevel = 0;
        if (missingFile >= 0) {
            for (int32_t p = files[missingFile].firstPiece; p <= files[missingFile].endPiece; ++p) {
                map->entries[p] = 0;
            }
        }
        return RefPtr<PieceListHolder>(new PieceListHolder(std::move(map)));
    }
    // Starts a patcher of the kind and feeds it what the download step tells it first.
    template <class Step>
    RefPtr<Step> Start(RecordingListener* listener, int missingFile) {
        // Source, stage bounds and listener are set before the step starts, so the very first
        // notification already carries the right source number: 4 for Patcher and 2 for
        // LooseFilePatcher in the texts the tests wait for.
        RefPtr<Step> step(new Step(product_));
        step->SetInitialPieces({0, 2147483647});
        step->AddUpdateListener(listener);
        step->SetSource(std::is_same_v<Step, LooseFilePatcher> ? kSourceLooseFiles : kSourcePatching);
        // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
        // that returns void.
        EXPECT_TRUE(step->Start());
        // missingFile picks one of three set-ups: 0 or more marks that file's pieces missing, -1
        // marks every piece present, and -2 tells the step nothing about the download, so it stays
        // waiting for the torrent.
        if (missingFile > -2) {
            const auto files = Files();
            step->OnFileList(files, kPieceSize);
            step->OnTorrentReady();
            step->OnPriorityInfo(Table(files, missingFile));
        }
        return step;
    }
    std::map<std::string, std::string> ReadCache(const std::string& name) { return Testing::ReadCacheFiles(DataPath(name)); }

    ProductPtr product_{new Product("zpatch", false)};
};

TEST_F(PatcherTest, PiecesReleaseTheJobsAndTheCacheHoldsTheNewestFiles) {
    WriteUpdate();
    RecordingListener listener;
    auto patcher = Start<Patcher>(&listener, 2);
    // The space at the end matters because notifications are matched by prefix: without it a
    // source such as 40 would match too.
    ASSERT_TRUE(listener.WaitFor("initialized 4 "));
    const auto files = Files();
    // The expected total is the size of the finished files at build 102, not the size of the
    // deltas that produce them.
    const int64_t bytes = static_cast<int64_t>(FileContent("a", 102).size() + FileContent("b", 102).size());
    EXPECT_EQ(listener.Calls().front(), "initialized 4 " + std::to_string(bytes) + " 0 0 speed 10000000");
    EXPECT_EQ(listener.Count("progress"), 0u) << "no job before its pieces";

    // New stage bounds while it waits: a fresh start report.
    patcher->SetPieces({0, 5});
    // The first start report stays in the record, so a count of 2 is needed; waiting for one would
    // return at once and prove nothing.
    ASSERT_TRUE(listener.WaitFor("initialized 4 ", 2));

    // The held-back archive arrives one piece at a time. The false says that the download goes on,
    // so it is the full set of pieces that releases the jobs here and not the end of the download.
    for (int32_t piece = files[2].firstPiece; piece <= files[2].endPiece; ++piece) {
        patcher->OnPieceComplete(piece, false);
    }
    ASSERT_TRUE(listener.WaitFor("complete 4"));
    patcher->Join();
    EXPECT_EQ(listener.Count("section 4 0"), 1u);
    // Progress is a running sum: the value equal to the whole total may appear just once, after
    // the last job.
    EXPECT_EQ(listener.Count("progress 4 0 " + std::to_string(bytes)), 1u);
    EXPECT_EQ(listener.Count("error"), 0u);
    EXPECT_EQ(ReadCache("Cache/enUS/patch-enUS-102.KVR"), Expected102());
    const std::string log = Testing::ReadRunLog(kDuvazLog);
    // The line break belongs to the searched text and pins the number: a count of 10 or more would
    // not match "1" followed by a line end.
    EXPECT_NE(log.find("FILES with 3 dependencies: 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FILES that can not be patched (missing source): 0\n"), std::string::npos);
}

TEST_F(PatcherTest, TheDownloadsEndReleasesEveryWaitingEntry) {
    WriteUpdate();
    RecordingListener listener;
    auto patcher = Start<Patcher>(&listener, 2);
    ASSERT_TRUE(listener.WaitFor("initialized 4 "));
    // Only piece 0 is reported, which was already present, but with the flag that the download has
    // ended. The pieces of the newest archive are never announced, so completion can come from the
    // flag alone.
    patcher->OnPieceComplete(0, true);
    ASSERT_TRUE(listener.WaitFor("complete 4"));
    patcher->Join();
    EXPECT_EQ(ReadCache("Cache/enUS/patch-enUS-102.KVR"), Expected102());
}

TEST_F(PatcherTest, ACancelBeforeTheTorrentIsReadyEndsWithoutCompletion) {
    WriteUpdate();
    RecordingListener listener;
    auto patcher = Start<Patcher>(&listener, -2);
    // The step was started without file list, torrent or priorities, so the cancel is what has to
    // end its wait. Join must still return true, and not even a start report may have been sent.
    patcher->Cancel();
    ASSERT_TRUE(patcher->Join());
    EXPECT_TRUE(listener.Calls().empty());
}

TEST_F(PatcherTest, AResultMissingItsMd5EndsTheStepWithAnError) {
    Testing::FixtureFile b = Delta("b.txt", FileContent("b", 100), FileContent("b", 102));
    // The delta itself is sound and yields build 102, but the content recorded for the result is
    // that of build 999, so the mismatch shows only after the patch has been applied.
    b.recorded = FileContent("b", 999);
    WriteUpdate(false, &b);
    RecordingListener listener;
    auto patcher = Start<Patcher>(&listener, -1);
    ASSERT_TRUE(listener.WaitFor("error 4 2112"));
    patcher->Join();
    EXPECT_EQ(listener.Count("complete"), 0u) << "a missing file is never reported as a finished step";
    // Two hits are expected: one that names the file and the MD5 mismatch, and one for the whole
    // step that names the product.
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({Testing::Hit("Agent_Error_2112_PATCH DEST_MD5_MISMATCH", "b.txt")}),
              "");
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({Testing::Hit("Agent_Error_2112", "Data%20Patching%20zpatch")}),
              "");
    const auto cached = ReadCache("Cache/enUS/patch-enUS-102.KVR");
    EXPECT_EQ(cached.count("b.txt"), 0u);
    EXPECT_EQ(cached.count("a.txt"), 1u) << "the other jobs ran";
}

TEST_F(PatcherTest, AnArchiveThatCannotOpenFailsTheStep) {
    WriteUpdate();
    // Has to follow WriteUpdate, which would otherwise write over it. Start reads the sizes
    // afterwards, so these 18 bytes count as one present piece and the failure comes from opening
    // the archive, not from waiting for it.
    Testing::WriteDisk(DataPath("enUS/game-update-enUS-101.KVR"), "no archive in here");
    RecordingListener listener;
    auto patcher = Start<Patcher>(&listener, -1);
    ASSERT_TRUE(listener.WaitFor("error 4 2111"));
    patcher->Join();
    EXPECT_EQ(listener.Count("complete"), 0u);
}

// ---- A patch application killed mid-jobs ----------------------------------------------------------

constexpr const char kChildFolder[] = "DUVAZ_PATCH_CHILD_FOLDER";
// Has to stay well above the 3 finished files the parent waits for, since the kill must land
// before the last job is done.
constexpr int kKilledFiles = 48;

std::string ManyName(int i) { return "Data\\many" + std::to_string(i) + ".bin"; }

// Content of a larger file at a build: records, some of which change.
std::string ManyContent(int i, int build) { return FileContent("m" + std::to_string(i), build, 1500); }

// The child: runs the patch application over the folder the parent prepared, with every piece
// present, and appends one line to "progress" per file done.
TEST(PatcherChild, RunsThePatchApplicationOfItsFolder) {
    // In an ordinary run of all tests the variable is not set and the test skips itself.
    // KilledMidJobs sets it just for the child it spawns.
    const char* folder = std::getenv(kChildFolder);
    if (folder == nullptr) {
        GTEST_SKIP() << "run by KilledMidJobs as its child";
    }
    const std::string root = folder;
    Zentrova::Log::SetLogDirectory(root.c_str());
    const std::string manifest = Testing::ReadDisk(root + "/update.mfil");
    // The child is a process of its own and shares no memory with the parent, so it fills its
    // manifest from the update.mfil that WriteManyFiles left in the folder.
    auto current = Zentrova::Streaming::GetManifestInfo();
    current->baseFolder = root + "/Data";
    ASSERT_TRUE(current->ReadDirectFileFromBuffer(manifest.data(), manifest.size()));
    ProductPtr product(new Product("zchild", false));
    ConfigureProduct(*product, root);
    RefPtr<Patcher> patcher(new Patcher(product));
    patcher->SetInitialPieces({0, 2147483647});
    std::ofstream progress(root + "/progress", std::ios::app);
    // std::endl flushes after each line. The parent counts the lines while this process runs, and
    // a kill would lose whatever was still buffered.
    patcher->SetFileProgressCallback([&](int32_t, int64_t count) { progress << count << std::endl; });
    RecordingListener listener;
    patcher->AddUpdateListener(&listener);
    ASSERT_TRUE(patcher->Start());
    // No files and, below, an empty priority map: with no pieces listed there is nothing for a job
    // to wait for.
    patcher->OnFileList({}, 0);
    patcher->OnTorrentReady();
    auto map = std::make_unique<Shared::BitTorrent::PiecePriorityMap>();
    patcher->OnPriorityInfo(RefPtr<PieceListHolder>(new PieceListHolder(std::move(map))));
    // No number after the word, because this test never calls SetSource.
    ASSERT_TRUE(listener.WaitFor("complete"));
    // The step holds a pointer to listener and a callback that refers to progress, and both are
    // destroyed before patcher is. Join makes sure the run is over by then.
    patcher->Join();
}

// Many larger files, so that a run takes long enough to be killed halfway. The parent and the
// child work on the same folder, one after the other.
class KilledMidJobs : public PatcherTest {
protected:
    std::vector<std::string> DownloadedArchives() const override {
        // Just the two archives WriteManyFiles writes: Files would throw on the 101 archive of the
        // base list, which does not exist here.
        return {"game-update-100.KVR", "enUS/game-update-enUS-102.KVR"};
    }
    void WriteManyFiles() {
        std::vector<Testing::FixtureFile> base;
        std::vector<Testing::FixtureFile> update;
        for (int i = 0; i < kKilledFiles; ++i) {
            // The old versions lie whole under "base\" in the first archive, and the update holds
            // a delta from 100 to 102 under the plain name. File 7 is thus base\Data\many7.bin in
            // one and Data\many7.bin in the other.
            base.push_back({"base\\" + ManyName(i), ManyContent(i, 100)});
            update.push_back(Delta(ManyName(i), ManyContent(i, 100), ManyContent(i, 102)));
        }
        base.push_back({"(patch_metadata)", "base"});
        update.push_back({"(patch_metadata)", "enUS"});
        ASSERT_TRUE(Testing::WriteGameArchive(DataPath("game-update-100.KVR"), base));
        ASSERT_TRUE(Testing::WriteGameArchive(DataPath("enUS/game-update-enUS-102.KVR"), update));
        std::string text;
        for (const char* name : {"game-update-100.KVR", "enUS/game-update-enUS-102.KVR"}) {
            text += "file=" + std::string(name) + "\n\tsize=" +
                    std::to_string(std::filesystem::file_size(DataPath(name))) + "\n\tflags=4\n";
        }
        // The same text goes two ways: to disk for the child, and into this process's manifest for
        // the rerun after the kill. The sizes in it are those of the finished archives, so both
        // must be written first.
        Testing::WriteDisk(Path("update.mfil"), text);
        manifest_->baseFolder = product_->GetDataDirPath();
        ASSERT_TRUE(manifest_->ReadDirectFileFromBuffer(text.data(), text.size()));
    }
    // Every file of the cache whole with its MD5, or absent; the number present.
    int CheckCache() {
        uint64_t cache = 0;
        if (!SFileOpenArchive(DataPath("Cache/enUS/patch-enUS-102.KVR").c_str(), 0, 0, &cache)) {
            ADD_FAILURE() << "the cache does not open: " << Testing::LastErrorText();
            // -1 is below kKilledFiles and would pass the caller's "less than" check; it is the
            // failure added above that makes the test fail.
            return -1;
        }
        int present = 0;
        for (int i = 0; i < kKilledFiles; ++i) {
            SFileHandle* file = nullptr;
            if (!SFileOpenFile(cache, ManyName(i).c_str(), 0, &file)) {
                // An absent file is allowed, as its job may not have run. One that is present must
                // already be build 102, so a half-written entry or old content fails below.
                continue;
            }
            ++present;
            const std::string expected = ManyContent(i, 102);
            EXPECT_EQ(Testing::ReadArchiveFile(file), expected) << ManyName(i);
            uint8_t md5[16];
            uint8_t digest[16];
            Zentrova::MD5::Hash(digest, expected.data(), expected.size());
            EXPECT_TRUE(SFileGetFileMD5(file, md5) && std::memcmp(md5, digest, 16) == 0) << ManyName(i);
            SFileCloseFile(file);
        }
        SFileCloseArchive(cache);
        return present;
    }
};

TEST_F(KilledMidJobs, EachCacheOpensOldOrNewAndTheRerunFinishes) {
    WriteManyFiles();
    // The cache exists before the run, as a rerun finds it.
    {
        // The braces end the life of set before the child is spawned, so the parent does not hold
        // the archives while the child works on them.
        ArchiveSet set(false, false);
        Build(set, nullptr);
    }
    Zentrova::Platform::SpawnRequest request;
    request.executable = "/proc/self/exe";
    ASSERT_TRUE(std::filesystem::exists(request.executable));
    // The link is resolved to the real path of this test binary, which also serves as argument 0.
    // The filter limits the child to the one test written for it.
    request.executable = std::filesystem::read_symlink("/proc/self/exe").string();
    request.arguments = {request.executable, "--gtest_filter=PatcherChild.RunsThePatchApplicationOfItsFolder"};
    ::setenv(kChildFolder, root_.c_str(), 1);
    int32_t pid = 0;
    const bool spawned = Zentrova::Platform::SpawnProcess(request, &pid, nullptr);
    ::unsetenv(kChildFolder);
    // Checked only after the variable is removed again. A fatal failure before that would leave it
    // set, and PatcherChild would then run in this process instead of skipping.
    ASSERT_TRUE(spawned);
    // Killed once some files are done and before all are.
    bool midway = false;
    for (int i = 0; i < 60000 && !midway; ++i) {
        const std::string progress = Testing::ReadDisk(Path("progress"));
        const auto lines = std::count(progress.begin(), progress.end(), '\n');
        midway = lines >= 3;
        if (!midway) {
            int32_t code = 0;
            // The short wait is both the pause between two looks at the progress file and the
            // check that the child still runs: 0 means it has not ended. Without it a child that
            // failed early would be polled for all 60000 rounds.
            ASSERT_EQ(Zentrova::Platform::WaitChild(pid, 1, &code), 0) << "the child ended before its jobs did";
        }
    }
    ASSERT_TRUE(midway);
    ASSERT_TRUE(Zentrova::Platform::KillProcess(pid));
    int32_t code = 0;
    ASSERT_EQ(Zentrova::Platform::WaitChild(pid, 60000, &code), 1);
    // An end by signal is reported as 128 plus the signal number, here 128 + 9 = 137. Any other
    // code would mean that the child ended by itself before the kill.
    EXPECT_EQ(code, 128 + SIGKILL);

    const int before = CheckCache();
    EXPECT_LT(before, kKilledFiles) << "killed before the last job";
    std::printf("files in the cache after the kill: %d of %d\n", before, kKilledFiles);

    RecordingListener listener;
    // The rerun starts from the cache the killed child left, with every piece present, and must
    // bring the count to all 48.
    auto patcher = Start<Patcher>(&listener, -1);
    ASSERT_TRUE(listener.WaitFor("complete 4"));
    patcher->Join();
    EXPECT_EQ(CheckCache(), kKilledFiles);
}

// ---- Loose files -----------------------------------------------------------------------------------

class LooseFilePatcherTest : public PatcherTest {
protected:
    std::vector<std::string> DownloadedArchives() const override { return {"loose.KVR"}; }
    // A folder-mode archive of loose game files, with names that would leave the install folder.
    void WriteLooseArchive(bool withEscapes) {
        // The fourth field set to true marks old.txt as a deletion: the archive carries no content
        // for it, and the step is to remove the installed file.
        std::vector<Testing::FixtureFile> files = {{"Interface\\a.txt", FileContent("la", 1)},
                                                   {"Interface\\Sub\\b.txt", FileContent("lb", 1)},
                                                   {"Interface\\old.txt", "", "", true}};
        if (withEscapes) {
            files.push_back({"..\\escaped.txt", "outside"});
            files.push_back({"Interface\\..\\..\\up.txt", "outside"});
            files.push_back({"/tmp/absolute-" + std::to_string(::getpid()) + ".txt", "outside"});
        }
        ASSERT_TRUE(Testing::WriteGameArchive(DataPath("loose.KVR"), files));
        const std::string text = "file=loose.KVR\n\tsize=" +
                                 std::to_string(std::filesystem::file_size(DataPath("loose.KVR"))) + "\n\tflags=16\n";
        // Drops what the manifest held before, so that loose.KVR is the only archive the step
        // finds listed.
        manifest_->Clear();
        manifest_->baseFolder = product_->GetDataDirPath();
        ASSERT_TRUE(manifest_->ReadDirectFileFromBuffer(text.data(), text.size()));
    }
    std::string Installed(const std::string& relative) const { return root_ + "/" + relative; }
    void RunToEnd(RecordingListener& listener) {
        auto patcher = Start<LooseFilePatcher>(&listener, -1);
        // Either ending lets the helper go on, so a caller has to check for itself which one came.
        ASSERT_TRUE(listener.WaitFor("complete 2") || listener.WaitFor("error 2"));
        patcher->Join();
    }
};

TEST_F(LooseFilePatcherTest, ExtractsTheFilesAndASecondRunWritesNothing) {
    WriteLooseArchive(false);
    // Put there first, since a deletion could not be told from a file that never existed.
    Testing::WriteDisk(Installed("Interface/old.txt"), "deleted by the update");
    RecordingListener first;
    RunToEnd(first);
    EXPECT_EQ(first.Count("complete 2"), 1u);
    EXPECT_EQ(Testing::ReadDisk(Installed("Interface/a.txt")), FileContent("la", 1));
    EXPECT_EQ(Testing::ReadDisk(Installed("Interface/Sub/b.txt")), FileContent("lb", 1));
    EXPECT_FALSE(std::filesystem::exists(Installed("Interface/old.txt")));

    const auto stamp = std::filesystem::last_write_time(Installed("Interface/a.txt"));
    // The time is moved back an hour because a rewrite with the same content would otherwise go
    // unnoticed, above all where file times are coarse. Any write would set the time to now.
    std::filesystem::last_write_time(Installed("Interface/a.txt"), stamp - std::chrono::hours(1));
    RecordingListener second;
    RunToEnd(second);
    EXPECT_EQ(std::filesystem::last_write_time(Installed("Interface/a.txt")), stamp - std::chrono::hours(1))
        << "an output that is up to date is not written again";

    // While the game is playable all of the work is stage 2.
    product_->SetPlayable(true);
    RecordingListener playable;
    RunToEnd(playable);
    // Totals of this step count files, not bytes: the 3 are a.txt, b.txt and the deletion of
    // old.txt. They are counted although the earlier runs left nothing to do.
    EXPECT_EQ(playable.Calls().front(), "initialized 2 0 0 3 speed 10000000");
    EXPECT_EQ(playable.Count("section 2 2"), 1u);
}

TEST_F(LooseFilePatcherTest, NamesThatLeaveTheInstallFolderGetNoJob) {
    WriteLooseArchive(true);
    RecordingListener listener;
    RunToEnd(listener);
    EXPECT_EQ(Testing::ReadDisk(Installed("Interface/a.txt")), FileContent("la", 1));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/../escaped.txt"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_).parent_path().parent_path() / "up.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/absolute-" + std::to_string(::getpid()) + ".txt"));
    const std::string errors = Testing::ReadRunLog(kAgentErrorsLog);
    // The log gives the name as the archive spells it, backslash included.
    EXPECT_NE(errors.find("Failed to Create Processing Job for file ..\\escaped.txt"), std::string::npos) << errors;
    EXPECT_EQ(listener.Count("complete 2"), 1u) << "the names left out count as done";
}

TEST_F(LooseFilePatcherTest, CheckModeTellsTheRepairTaskWhenAnOutputIsOutdated) {
    WriteLooseArchive(false);
    // The order is part of the test: the first pass must see an install folder without the
    // outputs, and the second extracts them before it checks.
    for (bool extracted : {false, true}) {
        if (extracted) {
            RecordingListener run;
            RunToEnd(run);
        }
        RecordingListener listener;
        RefPtr<LooseFilePatcher> patcher(new LooseFilePatcher(product_));
        int checks = 0;
        // Written through a reference while the step runs, so checks is read only after Join. The
        // expected 1 also shows that two missing outputs, a.txt and b.txt, lead to a single call.
        patcher->SetCheckCallback([&] { ++checks; });
        patcher->SetSkipPatchLoop(true);
        patcher->AddUpdateListener(&listener);
        patcher->SetSource(kSourceLooseFiles);
        ASSERT_TRUE(patcher->Start());
        ASSERT_TRUE(listener.WaitFor("complete 2"));
        patcher->Join();
        // The report has one total and speed 1, where a normal run gives three totals and speed
        // 10000000.
        EXPECT_EQ(listener.Calls().front(), "initialized 2 3 speed 1");
        EXPECT_EQ(checks, extracted ? 0 : 1) << extracted;
    }
}

TEST(LooseFilePaths, OnlyNamesInsideTheInstallFolderAreMapped) {
    ProductPtr product(new Product("zpaths", false));
    product->SetInstallDir("/games/one");
    struct Case {
        const char* name;
        const char* expected;
    };
    // Both kinds of slash separate components, and only a component that is exactly two dots
    // counts as a step up, so a..b is an ordinary name. a/../x gets no mapping although it would
    // resolve to a place inside the folder: the rule looks at the components, not at where they
    // lead.
    const Case cases[] = {
        {"Interface\\a.txt", "/games/one/Interface/a.txt"},
        {"a..b\\c.txt", "/games/one/a..b/c.txt"},
        {"..\\x", ""},
        {"a\\..\\..\\x", ""},
        {"a/../x", ""},
        {"\\abs", ""},
        {"/etc/passwd", ""},
        {"..", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LooseFilePatcher::MapOutputPath(*product, c.name), c.expected) << c.name;
    }
}


// ---- Loose files from the update's own archives -------------------------------------------------------

// The update of a game's loose files as the download brings it: final archives (build 100 whole, 101
// and 102 of bsdiff deltas, a deletion marker, a new file and a "metadata.blob" whose catalog redirect
// moves one file), listed in the update's manifest as loose-file update archives.
class LooseFilesFromTheUpdate : public PatcherTest {
protected:
    static constexpr const char* kArchives[] = {"zpatch-0-100-OSX-final.kvr", "zpatch-100-101-OSX-final.kvr",
                                                "zpatch-101-102-OSX-final.kvr"};

    void SetUp() override {
        PatcherTest::SetUp();
        // The game as the install of build 100 left it: the update brings only what changed since.
        Testing::WriteDisk(Installed("Interface/a.txt"), FileContent("la", 100));
        Testing::WriteDisk(Installed("Interface/Sub/b.txt"), FileContent("lb", 100));
        Testing::WriteDisk(Installed("Interface/old.txt"), "deleted by the update");
        Testing::WriteDisk(Installed("Fonts/f.ttf"), FileContent("lf", 100));
    }
    std::vector<std::string> DownloadedArchives() const override { return {kArchives[0], kArchives[1], kArchives[2]}; }
    std::string Installed(const std::string& relative) const { return root_ + "/" + relative; }

    // Covers each way a file can reach build 102. Interface\a.txt needs two deltas in a row, 100
    // to 101 to 102; b.txt goes from 100 to 102 in one; new.txt comes whole; old.txt is deleted in
    // 101; f.ttf is only in the first archive and stays as it is.
    void WriteFinalArchives() {
        ASSERT_TRUE(Testing::WriteGameArchive(DataPath(kArchives[0]),
                                              {{"Interface\\a.txt", FileContent("la", 100)},
                                               {"Interface\\Sub\\b.txt", FileContent("lb", 100)},
                                               {"Interface\\old.txt", "deleted by the update"},
                                               {"Fonts\\f.ttf", FileContent("lf", 100)}}));
        ASSERT_TRUE(Testing::WriteGameArchive(
            DataPath(kArchives[1]), {Delta("Interface\\a.txt", FileContent("la", 100), FileContent("la", 101)),
                                     {"Interface\\old.txt", "", "", true}}));
        ASSERT_TRUE(Testing::WriteGameArchive(
            DataPath(kArchives[2]),
            {Delta("Interface\\a.txt", FileContent("la", 101), FileContent("la", 102)),
             Delta("Interface\\Sub\\b.txt", FileContent("lb", 100), FileContent("lb", 102)),
             {"Interface\\new.txt", FileContent("ln", 102)},
             {"Config\\moved.txt", FileContent("lm", 102)},
             {"metadata.blob", R"({"catalog_redirect_list": {"Config/moved.txt": "Settings/moved.txt"}})"}}));
        // These lie directly in the install folder, where InstalledFiles would list them and the
        // final comparison of names would fail.
        for (const char* scratch : {"delta-old", "delta-new", "delta.bsdiff", "delta.variant"}) {
            std::filesystem::remove(Path(scratch));  // the delta tool's files, no game files
        }
        std::string text;
        for (const char* name : kArchives) {
            text += "file=" + std::string(name) + "\n\tsize=" + std::to_string(std::filesystem::file_size(DataPath(name))) +
                    "\n\tflags=20\n";
        }
        manifest_->Clear();
        manifest_->baseFolder = product_->GetDataDirPath();
        ASSERT_TRUE(manifest_->ReadDirectFileFromBuffer(text.data(), text.size()));
    }

    // Every file of the install folder outside the data and log folders: relative path to content.
    std::map<std::string, std::string> InstalledFiles() const {
        std::map<std::string, std::string> out;
        for (auto it = std::filesystem::recursive_directory_iterator(root_);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::string relative = std::filesystem::relative(it->path(), root_).string();
            if (it->is_directory() && (relative == "Data" || relative == "Logs")) {
                // Compared with the path relative to the root, so only the top-level Data and Logs
                // are left out; a folder of that name deeper down is still searched.
                it.disable_recursion_pending();
            } else if (it->is_regular_file()) {
                out[relative] = Testing::ReadDisk(it->path().string());
            }
        }
        return out;
    }
};

TEST_F(LooseFilesFromTheUpdate, EveryFileIsTheNewBuildRightAfterTheStep) {
    WriteFinalArchives();
    // The redirect is the patch's: before the step the moved file would go where its name says.
    EXPECT_EQ(product_->ResolveCatalogPath("Config\\moved.txt"), Installed("Config/moved.txt"));

    RecordingListener listener;
    auto patcher = Start<LooseFilePatcher>(&listener, 2);  // the newest archive not yet downloaded
    // The redirect is stored in the newest archive, whose pieces are all marked missing at this
    // point. It must be in effect with the start report, before any job picks an output path.
    ASSERT_TRUE(listener.WaitFor("initialized 2 "));
    EXPECT_EQ(product_->ResolveCatalogPath("Config\\moved.txt"), Installed("Settings/moved.txt"))
        << "the step applies the metadata of the patch it opened";
    const auto files = Files();
    for (int32_t piece = files[2].firstPiece; piece <= files[2].endPiece; ++piece) {
        patcher->OnPieceComplete(piece, false);
    }
    ASSERT_TRUE(listener.WaitFor("complete 2") || listener.WaitFor("error 2"));
    patcher->Join();
    EXPECT_EQ(listener.Count("error"), 0u);
    EXPECT_EQ(listener.Count("complete 2"), 1u);

    const std::map<std::string, std::string> expected = {
        {"Interface/a.txt", FileContent("la", 102)},
        {"Interface/Sub/b.txt", FileContent("lb", 102)},
        {"Interface/new.txt", FileContent("ln", 102)},
        {"Fonts/f.ttf", FileContent("lf", 100)},
        {"Settings/moved.txt", FileContent("lm", 102)},
    };
    const auto installed = InstalledFiles();
    // The loop checks only files that exist, so it finds wrong content and unexpected files but
    // not an absent one. The list of names closes that gap.
    std::vector<std::string> names;
    for (const auto& [name, content] : installed) {
        names.push_back(name);
        const auto wanted = expected.find(name);
        EXPECT_TRUE(wanted != expected.end() && wanted->second == content) << name << " differs";
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Fonts/f.ttf", "Interface/Sub/b.txt", "Interface/a.txt",
                                               "Interface/new.txt", "Settings/moved.txt"}));
}

}  // namespace
}  // namespace Duvaz
