// A download through the agent's engine from a real seeder (Debian's aria2c) on the loopback.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <chrono>
#include <thread>

#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/DownloadEngine/Downloads/Downloads.h"
#include "Duvaz/DownloadEngine/Downloads/StatusInfo.h"
#include "Shared/Shared/BitTorrent/DownloaderTestSupport.h"
#include "Shared/Shared/BitTorrent/Torrent.h"
#include "System/Log/Log.h"

namespace Duvaz {
namespace {

using Shared::BitTorrent::Testing::Aria2Seeder;
using Shared::BitTorrent::Testing::TorrentFiles;

// The test's download connects its torrent to the seeder as soon as it is added.
class SeededDownload : public DownloaderObj {
public:
    SeededDownload(const TorrentConfigurationPtr& config, const std::string& torrentPath, const std::string& savePath,
                   uint16_t seederPort)
        : DownloaderObj(config, torrentPath, savePath), seederPort_(seederPort) {}
    // The base class handles the torrent first; the peer is then given directly, so the test needs
    // no tracker to find the seeder.
    void OnTorrentAdded(Shared::BitTorrent::Torrent* torrent) override {
        DownloaderObj::OnTorrentAdded(torrent);
        connected = torrent->ConnectPeer("127.0.0.1", seederPort_);
    }
    // Set inside a callback of the running download and read by the test, hence atomic.
    std::atomic<bool> connected{false};

private:
    uint16_t seederPort_;
};

// Counts the resumes of its torrent.
class CountingDownload : public SeededDownload {
public:
    using SeededDownload::SeededDownload;
    void OnTorrentResumed(Shared::BitTorrent::Torrent* torrent) override {
        ++resumes;
        SeededDownload::OnTorrentResumed(torrent);
    }
    // The test reads this while the download is still running, before any join, so a plain int
    // would be a data race.
    std::atomic<int> resumes{0};
};

class PeerDownloadTest : public Zentrova::File::Testing::ScratchTest {
protected:
    void SetUp() override {
        Zentrova::File::Testing::ScratchTest::SetUp();
        Zentrova::Log::SetLogDirectory(Path("logs").c_str());
        DownloadEngine::CreateInstance(engine_);
        // Set before the start is signalled, so that it is in place when the first add creates the
        // downloader. It keeps the traffic on the loopback.
        engine_->SetDownloaderParameterHook([](Shared::BitTorrent::DownloaderParameters& parameters) {
            Shared::BitTorrent::Testing::RestrictToLoopbackOnAFreePort(parameters);
            parameters.diskThreads = 2;
        });
        // Without this an add would wait for the start and the tests would never get past their
        // first join.
        engine_->SignalStart();
    }
    void TearDown() override {
        engine_.Reset();
        DownloadEngine::DestroyInstance();  // the downloader goes with the engine's last reference
        Zentrova::Log::CloseAllFiles(0);
        Zentrova::Log::SetLogDirectory(nullptr);
        Zentrova::File::Testing::ScratchTest::TearDown();
    }

    DownloadEngine::Ptr engine_;
};

TEST_F(PeerDownloadTest, TheDownloadTaskRunsFromTheSeederToItsReleasedFiles) {
    if (!Aria2Seeder::Available()) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    TorrentFiles torrent = Shared::BitTorrent::Testing::WriteTestTorrent(
        Path("t"), {{"game/Data/common.kvr", 600000}, {"game/readme.txt", 1234}}, 32768);
    Shared::BitTorrent::Testing::WriteTorrentData(torrent, Path("seed"));
    Aria2Seeder seeder;
    ASSERT_TRUE(seeder.Start(torrent.torrentPath, Path("seed"), true));

    auto config = engine_->CreateTorrentConfiguration(kDownloadUpdate);
    Zentrova::Lock::RefPtr<SeededDownload> download(
        new SeededDownload(config, torrent.torrentPath, Path("leech"), seeder.Port()));
    Zentrova::Lock::RefPtr<StatusInfo> status(new StatusInfo);
    download->SetStatus(status.Get());
    ASSERT_TRUE(download->Start());
    // The checks below read final values, so they have to wait until the task has ended.
    ASSERT_TRUE(download->Join());
    EXPECT_TRUE(download->connected);
    EXPECT_TRUE(download->HasCompleted());
    EXPECT_FALSE(download->IsActive()) << "the released files stop the download";
    EXPECT_DOUBLE_EQ(status->GetProgress(), 1.0);
    EXPECT_EQ(status->GetTotalBytes(), 600000 + 1234);
    EXPECT_EQ(status->GetErrorCode(), 0);
    // The test data is one string with the files' bytes in list order. The first file is compared
    // with bytes 0 to 599999 and the second with the 1234 bytes from 600000 on.
    int64_t offset = 0;
    for (const auto& file : torrent.files) {
        const std::string path = Path("leech") + "/" + file.path;
        EXPECT_EQ(Zentrova::File::Testing::ReadWhole(path),
                  torrent.data.substr(static_cast<size_t>(offset), static_cast<size_t>(file.size)))
            << path;
        offset += file.size;
    }
}

TEST_F(PeerDownloadTest, AVolumeTooSmallIsNotResumedOverAndOverAndTheDownloadGoesOnOnceThereIsRoom) {
    if (!Aria2Seeder::Available()) {
        GTEST_SKIP() << "aria2c is not installed";
    }
    // A volume of its own with 1 MiB, so that running out of space touches only the download and
    // not the seeder's data or the logs.
    if (!MountTmpfs("small", "size=1m")) {
        GTEST_SKIP() << "a small tmpfs needs root";
    }
    // 2 << 20 is 2097152 bytes, twice what the small volume holds, so the download cannot fit
    // before the volume grows.
    TorrentFiles torrent =
        Shared::BitTorrent::Testing::WriteTestTorrent(Path("t"), {{"game/Data/common.kvr", 2 << 20}}, 65536);
    Shared::BitTorrent::Testing::WriteTorrentData(torrent, Path("seed"));
    Aria2Seeder seeder;
    ASSERT_TRUE(seeder.Start(torrent.torrentPath, Path("seed"), true));

    auto config = engine_->CreateTorrentConfiguration(kDownloadUpdate);
    Zentrova::Lock::RefPtr<CountingDownload> download(
        new CountingDownload(config, torrent.torrentPath, Path("small/leech"), seeder.Port()));
    Zentrova::Lock::RefPtr<StatusInfo> status(new StatusInfo);
    download->SetStatus(status.Get());
    ASSERT_TRUE(download->Start());
    // Polls for up to 600 * 50 ms = 30 seconds and stops as soon as the lack of space is reported.
    // The assertion after the loop tells a timeout from success.
    for (int i = 0; i < 600 && status->GetErrorCode() != kImpedimentNoSpace; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status->GetErrorCode(), kImpedimentNoSpace);
    // Each resume on the full volume fails its check again at once: they would pile up here.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Read after the two seconds of waiting: a resume for every failed check would have driven the
    // count far past 2 by then.
    EXPECT_LE(download->resumes.load(), 2);

    // A remount changes the size in place and keeps the files already written; unmounting would
    // throw them away.
    ASSERT_EQ(::mount("tmpfs", Path("small").c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
    // Nothing in the test resumes the download, so this returns only if it notices the new room by
    // itself.
    ASSERT_TRUE(download->Join());
    EXPECT_TRUE(download->HasCompleted());
    // The impediment has to be withdrawn as well, or a finished download would still report a lack
    // of space.
    EXPECT_EQ(status->GetErrorCode(), 0);
    EXPECT_EQ(Zentrova::File::Testing::ReadWhole(Path("small/leech/game/Data/common.kvr")), torrent.data);
}

TEST_F(PeerDownloadTest, ATorrentThatCannotBeAddedEndsTheTaskWithOne) {
    auto config = engine_->CreateTorrentConfiguration(kDownloadUnthrottled);
    Zentrova::Lock::RefPtr<DownloaderObj> download(new DownloaderObj(config, Path("missing.torrent"), Path("leech")));
    // Runs the task's body on this thread, without Start or Join, so its exit value can be
    // compared directly. The start was already signalled in SetUp, so the add fails on the missing
    // file and does not wait.
    EXPECT_EQ(download->Run(), 1);
}

}  // namespace
}  // namespace Duvaz
