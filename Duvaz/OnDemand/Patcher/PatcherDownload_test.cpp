// The patcher fed by the real download step: a new torrent of the update's archives from Debian's
// aria2c through opentracker on the loopback. Nothing of the torrent is on the disk when it is ready,
// so the archive set opens the archives through the streaming storage (their chunks from a range
// server as the reads need them) while the torrent writes the same partial files.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/DownloadEngine/Downloads/DownloaderComponent.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/OnDemand/PatchFixture.h"
#include "Duvaz/OnDemand/Patcher/Patcher.h"
#include "Duvaz/OnDemand/Patcher/PatcherTestSupport.h"
#include "Shared/Shared/BitTorrent/DownloaderTestSupport.h"
#include "System/Kevra/SFile.h"
#include "System/Log/Log.h"
#include "System/Streaming/SharedBitfield.h"
#include "System/Streaming/StreamingSessionSupport.h"

namespace Duvaz {
namespace {

using Shared::BitTorrent::Testing::Aria2Seeder;
using Shared::BitTorrent::Testing::OpenTracker;
using Shared::BitTorrent::Testing::TorrentFiles;
using Testing::FileContent;
using Testing::RecordingListener;
using Zentrova::Lock::RefPtr;

constexpr int kPieceSize = 16384;
constexpr size_t kRecords = 2500;  // about 80 KiB a file, so the archives span many pieces

// Adds a download engine to the streaming session, whose install folder and range server the test
// uses. The engine is a process-wide instance, so each test creates it and destroys it again.
class PatcherFromTheDownload : public Zentrova::Streaming::Testing::StreamingSession {
protected:
    void SetUp() override {
        StreamingSession::SetUp();
        Zentrova::Log::SetLogDirectory(install_.c_str());
        Zentrova::Storage::InstallSharedBitfieldFactory(0);  // as the agent: one bitfield a storage file
        DownloadEngine::CreateInstance(engine_);
        // Set before SignalStart, so the engine has it from the start. Keeping to the loopback and
        // a free port lets the test run beside other programs that use torrents.
        engine_->SetDownloaderParameterHook([](Shared::BitTorrent::DownloaderParameters& parameters) {
            Shared::BitTorrent::Testing::RestrictToLoopbackOnAFreePort(parameters);
            parameters.diskThreads = 2;
        });
        engine_->SignalStart();
    }
    // Undoes SetUp backwards: the fixture's own reference goes before the instance is destroyed,
    // and the log files are closed before the base class ends the session they were written in.
    void TearDown() override {
        engine_.Reset();
        DownloadEngine::DestroyInstance();
        Zentrova::Log::CloseAllFiles(0);
        Zentrova::Log::SetLogDirectory(nullptr);
        StreamingSession::TearDown();
    }

    // The update's archives (base 100, deltas 101 and 102 of the data set enUS), name to bytes.
    std::vector<std::pair<std::string, std::string>> WriteArchives() {
        const std::string scratch = Path("scratch");
        std::filesystem::create_directories(scratch);
        auto delta = [&](const std::string& name, const std::string& from, const std::string& to) {
            const std::string bytes = Testing::MakeBsdiffDelta(from, to, scratch);
            // EXPECT rather than ASSERT, because an ASSERT can't be used in a function that
            // returns a value. The test calls HasFailure after WriteArchives to stop on such a
            // failure.
            EXPECT_FALSE(bytes.empty()) << "bsdiff";
            return Testing::FixtureFile(name, bytes, to);
        };
        // Each file takes a different path. a.txt needs two deltas in a row, the result of 101
        // being the source of 102; b.txt skips 101 and goes from 100 straight to 102; c.txt has no
        // delta; gone.txt is in the base and comes again in 101 without content.
        const std::vector<std::pair<std::string, std::vector<Testing::FixtureFile>>> archives = {
            {"Data/game-update-100.KVR",
             {{"base\\a.txt", FileContent("a", 100, kRecords)},
              {"base\\b.txt", FileContent("b", 100, kRecords)},
              {"base\\gone.txt", "soon gone"},
              {"enUS\\c.txt", FileContent("c", 100, kRecords)},
              {"(patch_metadata)", "base"}}},
            {"Data/enUS/game-update-enUS-101.KVR",
             {delta("a.txt", FileContent("a", 100, kRecords), FileContent("a", 101, kRecords)),
              {"gone.txt", "", "", true},
              {"(patch_metadata)", "enUS"}}},
            {"Data/enUS/game-update-enUS-102.KVR",
             {delta("a.txt", FileContent("a", 101, kRecords), FileContent("a", 102, kRecords)),
              delta("b.txt", FileContent("b", 100, kRecords), FileContent("b", 102, kRecords)),
              {"(patch_metadata)", "enUS"}}},
        };
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [name, files] : archives) {
            // Written under "seed", the folder the seeder later serves from, with the same
            // relative names the torrent uses.
            const std::string path = Path("seed/" + name);
            EXPECT_TRUE(Testing::WriteGameArchive(path, files)) << name;
            out.emplace_back(name, Testing::ReadDisk(path));
        }
        return out;
    }

    DownloadEngine::Ptr engine_;
};

TEST_F(PatcherFromTheDownload, ANewTorrentFromASeederEndsWithEveryPatchedFileInItsCache) {
    if (!Aria2Seeder::Available() || !OpenTracker::Available()) {
        GTEST_SKIP() << "aria2c and opentracker are needed (scripts/install-deps installs them)";
    }
    const auto archives = WriteArchives();
    // Failed EXPECTs in the helper don't end the test by themselves, and going on with broken
    // archives would only fail later and less clearly.
    ASSERT_FALSE(HasFailure());

    // The torrent of the three archives, its files the streaming storage's partial files.
    std::vector<lt_ext::testing::test_file> files;
    std::string data;
    std::string manifest;
    // The bytes are joined in the order of the file list, because a torrent's pieces run across
    // its files as one stream; another order would put wrong data behind the piece hashes.
    for (const auto& [name, bytes] : archives) {
        files.push_back({name, static_cast<int64_t>(bytes.size())});
        data += bytes;
        manifest += Serve(name, bytes, "\tflags=4\n");
    }
    // The partial files' version is the manifest's "fileversion" of each file.
    auto streaming = [](lt::entry& entry, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            lt_ext::testing::file_entry(entry, static_cast<int>(i))["type"] = "streaming";
            lt_ext::testing::file_entry(entry, static_cast<int>(i))["streamVersion"] = 1;
        }
    };
    // The tracker must be told the info hash when it starts, but its announce URL is known only
    // afterwards. So a first torrent without the URL supplies the hash, and a second one carries
    // the URL. The announce entry lies outside the hashed info part, so both share one hash, which
    // the assertion below confirms.
    const TorrentFiles plain = Shared::BitTorrent::Testing::WriteTestTorrentOf(
        Path("t0"), files, kPieceSize, data, [&](lt::entry& entry) { streaming(entry, files.size()); });
    OpenTracker tracker;
    ASSERT_TRUE(tracker.Start(Path("tracker"), {plain.infoHash}));
    const TorrentFiles torrent = Shared::BitTorrent::Testing::WriteTestTorrentOf(
        Path("t"), files, kPieceSize, data, [&](lt::entry& entry) {
            streaming(entry, files.size());
            entry["announce"] = tracker.AnnounceUrl();
        });
    ASSERT_EQ(torrent.infoHash, plain.infoHash);
    Aria2Seeder seeder;
    // The upload limit slows the seeder, so the pieces arrive over time and the patcher works
    // while the download is still going on.
    ASSERT_TRUE(seeder.Start(torrent.torrentPath, Path("seed"), true, {"--max-upload-limit=400K"}));

    ASSERT_TRUE(Start(manifest));
    // Checked after the session started: had the archive been on disk already, the run would not
    // show that it can be opened through streaming.
    ASSERT_FALSE(std::filesystem::exists(install_ + "/Data/game-update-100.KVR")) << "a new torrent";

    ProductPtr product(new Product("zpatch", false));
    Testing::ConfigureProduct(*product, install_);

    RecordingListener patching;
    RefPtr<Patcher> patcher(new Patcher(product));
    patcher->SetInitialPieces({0, INT_MAX});
    patcher->AddUpdateListener(&patching);
    patcher->SetSource(kSourcePatching);
    // Started before the download exists; its run waits until the torrent is reported ready.
    ASSERT_TRUE(patcher->Start());

    RecordingListener downloading;
    RefPtr<DownloaderComponent> download(
        new DownloaderComponent(torrent.torrentPath, install_, engine_->CreateTorrentConfiguration(kDownloadUpdate)));
    download->SetInitialPieces({0, INT_MAX});
    download->AddUpdateListener(&downloading);
    download->SetSource(kSourceDownload);
    // Registered before the download starts. If the ready signal or the file list were sent before
    // this, the patcher would miss them and go on waiting.
    download->GetStatusHandler()->ListenerRegistry<PieceListener>::AddListener(patcher.Get());
    ASSERT_TRUE(download->Start());

    // The number is the progress source set above: 4 is kSourcePatching, and 3 further down is
    // kSourceDownload.
    EXPECT_TRUE(patching.WaitFor("complete 4")) << ::testing::PrintToString(patching.Calls());
    EXPECT_EQ(patching.Count("error"), 0u) << ::testing::PrintToString(patching.Calls());
    EXPECT_TRUE(downloading.WaitFor("complete 3")) << ::testing::PrintToString(downloading.Calls());
    ASSERT_TRUE(download->Join());
    // The registry was given a plain pointer, so it is taken out once the download has ended and
    // while the patcher still lives.
    download->GetStatusHandler()->ListenerRegistry<PieceListener>::RemoveListener(patcher.Get());
    ASSERT_TRUE(patcher->Join());

    // The cache holds just the two files that deltas changed, both at version 102: a.txt after two
    // steps and b.txt after one. Neither the untouched c.txt nor gone.txt may appear.
    EXPECT_EQ(Testing::ReadCacheFiles(install_ + "/Data/Cache/enUS/patch-enUS-102.KVR"),
              (std::map<std::string, std::string>{{"a.txt", FileContent("a", 102, kRecords)},
                                                  {"b.txt", FileContent("b", 102, kRecords)}}));
    EXPECT_FALSE(ContentRequests(*server_).empty())
        << "the archives opened at torrent-ready, before any piece came: the streaming storage served them";
    const std::string log = Testing::ReadRunLog(kAgentUpdateLog);
    EXPECT_NE(log.find("PatchApplication piece completed"), std::string::npos) << log;
    // Prints the logs when an EXPECT failed, since TearDown ends the session. The files are closed
    // first so that they are complete when read. A failed ASSERT leaves the test before this
    // point.
    if (HasFailure()) {
        Zentrova::Log::CloseAllFiles(0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(install_)) {
            if (entry.path().extension() == ".log") {
                std::printf("==== %s\n%s\n", entry.path().c_str(), Testing::ReadDisk(entry.path().string()).c_str());
            }
        }
    }
}

}  // namespace
}  // namespace Duvaz
