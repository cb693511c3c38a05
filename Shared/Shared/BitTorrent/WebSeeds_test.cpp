// A download through the downloader served only by a content server (Debian's lighttpd on a free
// loopback port): the torrent file's direct seed fetches it and the snapshots count the fetched bytes
// in the payload figures.
#include "Shared/Shared/BitTorrent/WebSeeds.h"

#include <gtest/gtest.h>

#include "Shared/Shared/BitTorrent/DownloaderTestSupport.h"

namespace Shared::BitTorrent {
namespace {

using namespace Testing;

using WebSeedDownloadTest = DownloaderFixture;

TEST_F(WebSeedDownloadTest, ADownloadServedOnlyByAContentServerCompletesWithItsBytesInThePayloadFigures) {
    Lighttpd server;
    std::filesystem::create_directories(Path("www"));
    ASSERT_TRUE(server.Start(Path("."), Path("www"))) << "lighttpd is not installed (scripts/install-deps)";
    const std::string url = server.Url();
    TorrentFiles torrent =
        WriteTestTorrent(Path("t"), {{"game/a.bin", 100000}, {"game/b.bin", 70000}}, 32768, [&](lt::entry& entry) {
            entry["direct download"] = url;
            entry["web seed cookie"] = "session=1";
        });
    WriteTorrentData(torrent, Path("www"));

    CreateDownloader();
    Torrent* added = AddRunning(torrent);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(downloader_->WebSeeds().web_seeds(added->Handle()), std::vector<std::string>{url});
    ASSERT_TRUE(events_.WaitFor("finished"));
    EXPECT_EQ(ReadPrefix(save_ + "/game/a.bin", 100000), torrent.data.substr(0, 100000));
    EXPECT_EQ(ReadPrefix(save_ + "/game/b.bin", 70000), torrent.data.substr(100000));
    ASSERT_TRUE(events_.WaitForSnapshot([](const TorrentStatus& status) { return status.GetDirectDownloadTotal() == 170000; }));
    TorrentStatus status = events_.LastStatus();
    EXPECT_GE(status.GetTotalPayloadDownload(), 170000);
    EXPECT_EQ(status.GetPeerDownloadTotal(), status.GetTotalPayloadDownload() - 170000);
}

// With the smallest bound (two pieces) the fetcher starts a piece only when one handed over before
// has passed its check through our disk I/O and the downloader's alerts: the download completes and
// the fetcher never held more.
TEST_F(WebSeedDownloadTest, AtTheSmallestBoundHandedPiecesSettleAndTheDownloadCompletes) {
    Lighttpd server;
    std::filesystem::create_directories(Path("www"));
    ASSERT_TRUE(server.Start(Path("."), Path("www"))) << "lighttpd is not installed (scripts/install-deps)";
    const std::string url = server.Url();
    constexpr int kPiece = 16384;
    constexpr int kBytes = 48 * kPiece - 500;
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", kBytes}}, kPiece,
                                            [&](lt::entry& entry) { entry["direct download"] = url; });
    WriteTorrentData(torrent, Path("www"));

    CreateDownloader();
    lt_ext::web_fetcher_settings settings = downloader_->WebSeeds().settings();
    settings.held_bytes_limit = 1;
    downloader_->WebSeeds().apply_settings(settings);
    Torrent* added = AddRunning(torrent);
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(events_.WaitFor("finished"));
    EXPECT_EQ(ReadPrefix(save_ + "/game/a.bin", kBytes), torrent.data);
    int64_t held = 0;
    int64_t peak = 0;
    downloader_->WebSeeds().held_bytes(&held, &peak);
    EXPECT_LE(peak, 2 * kPiece);
    EXPECT_GT(peak, 0);
}

TEST(WebSeedSettings, TheFetcherTakesTheExtensionAndSessionSettings) {
    lt_ext::extension_settings extensions;
    extensions.num_active_web_seeds = 3;
    extensions.url_seed_ban_duration = 4;
    extensions.direct_download_threshold = 5000;
    extensions.content_hosts = {"cdn.example"};
    lt::settings_pack session;
    session.set_int(lt::settings_pack::urlseed_wait_retry, 7);
    session.set_str(lt::settings_pack::user_agent, "Agent/1");
    lt_ext::web_fetcher_settings settings = WebSeedSettings(extensions, session);
    EXPECT_EQ(settings.num_active_web_seeds, 3);
    EXPECT_EQ(settings.url_seed_ban_duration, 4);
    EXPECT_EQ(settings.direct_download_threshold, 5000);
    EXPECT_EQ(settings.content_hosts, std::vector<std::string>{"cdn.example"});
    EXPECT_EQ(settings.urlseed_wait_retry, 7);
    EXPECT_EQ(settings.user_agent, "Agent/1");
}

}  // namespace
}  // namespace Shared::BitTorrent

namespace Shared::BitTorrent {
namespace {

using namespace Testing;

// BitTorrent peers off: the connection to a seeding libtorrent peer goes at its handshake, before any
// block is asked for; turned on again, peers serve the download.
TEST_F(WebSeedDownloadTest, WithP2POffBitTorrentPeersAreDroppedAndOnAgainTheyServe) {
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", 200000}}, 32768);
    WriteTorrentData(torrent, Path("seed"));
    TestPeer seeder;
    std::string requests = Path("requests.log");
    ASSERT_TRUE(seeder.Start(torrent.torrentPath, Path("seed"), {"--request-log=" + requests}));

    CreateDownloader();
    downloader_->SetP2PEnabled(false);
    Torrent* added = AddRunning(torrent);
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(events_.WaitFor("started"));
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", seeder.Port()));
    std::this_thread::sleep_for(2s);  // two ticks of the peer plugins
    EXPECT_EQ(events_.CountPrefix("piece "), 0);
    EXPECT_TRUE(!std::filesystem::exists(requests) || std::filesystem::file_size(requests) == 0);

    // libtorrent waits before it connects again to a peer it just dropped: a second seeder serves.
    downloader_->SetP2PEnabled(true);
    TestPeer second;
    ASSERT_TRUE(second.Start(torrent.torrentPath, Path("seed")));
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", second.Port()));
    ASSERT_TRUE(events_.WaitFor("finished"));
    EXPECT_EQ(ReadPrefix(save_ + "/game/a.bin", 200000), torrent.data);
}

}  // namespace
}  // namespace Shared::BitTorrent
