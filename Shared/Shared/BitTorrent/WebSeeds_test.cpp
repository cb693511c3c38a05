// A download through the downloader served only by a content server (Debian's lighttpd on a free
// loopback port): the torrent file's direct seed fetches it and the snapshots count the fetched bytes
// in the payload figures.
#include "Shared/Shared/BitTorrent/WebSeeds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "Shared/Shared/BitTorrent/DownloaderTestSupport.h"
#include "libtorrent-extensions/test_servers.hpp"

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

// Eight pieces, each the end of a file and a pad file (libtorrent's and the maker's alignment kind in
// turn). A BitTorrent peer that has the last four pieces and never sends one (libtorrent told to wait
// for it) holds the pieces it is asked for; the web seed takes the lowest free pieces first and each
// of its answers waits a second, so it hears of the peer's pieces before it would take them. The download ends only when, with nothing else free and few pieces
// left, the web seed fetches those pieces too (the end-game), asking for every slice of them but never
// for one inside a pad file.
TEST_F(WebSeedDownloadTest, InTheEndGameTheWebSeedFetchesPeersPiecesButNoRangeInsideAPadFile) {
    constexpr int kPiece = 32768;
    constexpr int kPieces = 8;
    constexpr int kData = 20000;
    std::vector<lt_ext::testing::test_file> files;
    for (int piece = 0; piece < kPieces; ++piece) {
        files.push_back({"game/part" + std::to_string(piece) + ".bin", kData});
        files.push_back({"game/.pad/" + std::to_string(piece), kPiece - kData});
    }
    std::filesystem::create_directories(Path("www"));
    int serverPort = 0;
    auto server = lt_ext::testing::start_script({RANGE_SERVER, "--root", Path("www")}, Path("range.out"), &serverPort);
    ASSERT_NE(server, nullptr);
    int peerPort = 0;
    auto stalling = lt_ext::testing::start_script({STALLING_PEER, "--pieces", std::to_string(kPieces), "--from", "4"},
                                                  Path("stalling.out"), &peerPort);
    ASSERT_NE(stalling, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(serverPort) + "/";
    // The pad files hold zeros; the content server has only the real files.
    std::string data = Bytes(static_cast<size_t>(kPieces) * kPiece, 23);
    for (int piece = 0; piece < kPieces; ++piece) {
        std::fill_n(data.begin() + int64_t{piece} * kPiece + kData, kPiece - kData, '\0');
    }
    TorrentFiles torrent = WriteTestTorrentOf(Path("t"), files, kPiece, data, [&](lt::entry& entry) {
        for (int piece = 0; piece < kPieces; ++piece) {
            lt::entry& pad = lt_ext::testing::file_entry(entry, static_cast<size_t>(2 * piece + 1));
            if (piece % 2 == 0) {
                pad["attr"] = "p";
            } else {
                pad["type"] = "alignment";
            }
        }
        entry["direct download"] = url;
    });
    for (int piece = 0; piece < kPieces; ++piece) {
        std::string name = "game/part" + std::to_string(piece) + ".bin";
        std::filesystem::create_directories(Path("www/game"));
        Zentrova::File::Testing::WriteWhole(Path("www/" + name),
                                            torrent.data.substr(static_cast<size_t>(piece) * kPiece, kData));
    }
    ASSERT_EQ(lt_ext::testing::http_get(url + "_control/fault?path=*&kind=slow&count=-1&delay=1000"), "ok");

    CreateDownloader();
    lt::settings_pack patient;
    patient.set_int(lt::settings_pack::piece_timeout, 3600);
    patient.set_int(lt::settings_pack::request_timeout, 3600);
    patient.set_int(lt::settings_pack::peer_timeout, 3600);
    // The stalling peer speaks only the plain handshake.
    patient.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
    downloader_->Session().apply_settings(patient);
    RequestRecorder recorder;
    downloader_->Session().add_extension(recorder.Factory());
    Torrent* added = AddRunning(torrent);
    ASSERT_NE(added, nullptr);
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", static_cast<uint16_t>(peerPort)));
    ASSERT_TRUE(events_.WaitFor("finished")) << ::testing::PrintToString(events_.Events());
    for (int piece = 0; piece < kPieces; ++piece) {
        std::string name = "game/part" + std::to_string(piece) + ".bin";
        EXPECT_EQ(ReadPrefix(save_ + "/" + name, kData), torrent.data.substr(static_cast<size_t>(piece) * kPiece, kData));
    }

    std::set<int> askedOfThePeer;
    for (const RequestRecorder::Entry& entry : recorder.Entries()) {
        if (!entry.passed) {
            askedOfThePeer.insert(entry.piece);
        }
    }
    std::istringstream log(lt_ext::testing::http_get(url + "_control/requests"));
    std::string path;
    std::string range;
    std::vector<int> fetched;
    while (log >> path >> range) {
        // Only the real files, each from its start to its end: nothing of a pad file.
        EXPECT_EQ(path.find(".pad"), std::string::npos) << path;
        EXPECT_EQ(range, "bytes=0-" + std::to_string(kData - 1)) << path;
        fetched.push_back(std::stoi(path.substr(path.find("part") + 4)));
    }
    // The peer was asked for pieces the web seed did not take at once (its first two, 0 and 1): only
    // the end-game fetched them.
    ASSERT_GE(fetched.size(), 2u);
    // The two go out together, so the server may log either first.
    EXPECT_EQ(std::set<int>(fetched.begin(), fetched.begin() + 2), (std::set<int>{0, 1}));
    EXPECT_FALSE(askedOfThePeer.empty());
    EXPECT_GE(*askedOfThePeer.begin(), 4);
    for (int piece : askedOfThePeer) {
        EXPECT_NE(std::find(fetched.begin(), fetched.end(), piece), fetched.end()) << piece;
    }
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
