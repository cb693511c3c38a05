// The downloader's own tracker client at a recording tracker (tests/recording_tracker.py): the
// announce's extra parameters and events, the reply's peers connected, its threshold kept.
#include "Shared/Shared/BitTorrent/Announce.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Shared/Shared/BitTorrent/DownloaderTestSupport.h"
#include "Shared/Shared/BitTorrent/PeerProcesses.h"
#include "libtorrent-extensions/test_servers.hpp"

namespace Shared::BitTorrent {
namespace {

using namespace Testing;

class AnnounceTest : public DownloaderFixture {
protected:
    void SetUp() override {
        DownloaderFixture::SetUp();
        // libtorrent may take its next second to connect a peer: no inactivity within the test.
        source_.ints[kInactivityInterval] = 60;
        CreateDownloader();
    }
    void TearDown() override {
        Downloader::Destroy(downloader_);
        tracker_.reset();
        DownloaderFixture::TearDown();
    }

    // The request targets the tracker saw, once count of them hold text (empty when they did not in time).
    std::string WaitForRequest(const std::string& base, const std::string& text, int count = 1) {
        for (int i = 0; i < 600; ++i) {
            std::string targets = lt_ext::testing::http_get(base + "/_requests");
            int found = 0;
            for (size_t at = targets.find(text); at != std::string::npos; at = targets.find(text, at + 1)) {
                ++found;
            }
            if (found >= count) {
                return targets;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::string();
    }

    // The recording tracker answering the reply file; its base URL, or "" when it did not start.
    std::string StartTracker() {
        int port = 0;
        tracker_ = lt_ext::testing::start_script({RECORDING_TRACKER, "--reply", Path("reply")}, Path("tracker.out"), &port);
        return tracker_ == nullptr ? std::string() : "http://127.0.0.1:" + std::to_string(port);
    }

    // A torrent whose first tier does not answer (closed) and whose second is the recording tracker:
    // the flag 32 comes, then the second tier's reply clears it.
    void ExpectTheFlagOfASilentFirstTier(const std::string& closed) {
        Zentrova::File::Testing::WriteWhole(Path("reply"), "d8:intervali900e5:peers0:e");
        std::string base = StartTracker();
        ASSERT_NE(base, "");
        TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", 40000}}, 16384, [&](lt::entry& entry) {
            entry["announce-list"] = lt::entry::list_type{lt::entry::list_type{lt::entry(closed)},
                                                          lt::entry::list_type{lt::entry(base + "/announce")}};
        });
        Torrent* added = AddRunning(torrent, "leech");
        ASSERT_NE(added, nullptr);
        ASSERT_TRUE(events_.WaitFor("flag 32")) << ::testing::PrintToString(events_.Events());
        EXPECT_NE(WaitForRequest(base, "event=started"), "");
        // The reply of the second tracker clears the flag the first one set.
        ASSERT_TRUE(sink_.WaitForLineContaining("received peers: 0 -- threshold: 0 seed count: 0 "));
        EXPECT_EQ(added->GetStatus().GetFlags() & TorrentStatus::TrackerNotResponding, 0u);
    }

    std::unique_ptr<lt_ext::testing::server_process> tracker_;
};

TEST_F(AnnounceTest, TheAnnouncerSendsItsParametersConnectsTheRepliedPeerAndKeepsTheThreshold) {
    std::vector<lt_ext::testing::test_file> files = {{"game/Data/common.kvr", 300000}};
    TorrentFiles plain = WriteTestTorrent(Path("plain"), files, 32768);
    WriteTorrentData(plain, Path("seed"));
    TestPeer seeder;
    ASSERT_TRUE(seeder.Start(plain.torrentPath, Path("seed")));

    // The reply names the seeder (compact form) and a threshold, without a direct list.
    uint16_t port = seeder.Port();
    std::string peer = {'\x7f', '\0', '\0', '\x01', static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    Zentrova::File::Testing::WriteWhole(Path("reply"),
                                        "d6:directd9:thresholdi5000ee8:intervali900e5:peers6:" + peer + "e");
    std::string base = StartTracker();
    ASSERT_NE(base, "");
    TorrentFiles torrent = WriteTestTorrent(Path("t"), files, 32768,
                                            [&](lt::entry& entry) { entry["announce"] = base + "/announce"; });
    ASSERT_EQ(torrent.infoHash, plain.infoHash);

    Torrent* added = AddRunning(torrent, "leech");
    ASSERT_NE(added, nullptr);
    // libtorrent's own client has nothing to announce to.
    EXPECT_TRUE(added->Handle().trackers().empty());

    std::string started = WaitForRequest(base, "event=started");
    EXPECT_NE(started.find("&no_peer_id=1&direct=0&stats=xl,0,ls,0,le,0&supportcrypto=1"), std::string::npos)
        << started;
    EXPECT_NE(started.find("&left=300000&"), std::string::npos) << started;
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    EXPECT_EQ(ReadPrefix(save_ + "/game/Data/common.kvr", 300000), torrent.data);
    EXPECT_TRUE(sink_.WaitForLineContaining("received peers: 1 -- threshold: 5000 seed count: 0 "));
    EXPECT_EQ(downloader_->GetSettings().extensions.direct_download_threshold, 5000);
    EXPECT_EQ(added->GetStatus().GetFlags(), 0u);

    std::string completed = WaitForRequest(base, "event=completed");
    EXPECT_NE(completed.find("&downloaded=300000&left=0&"), std::string::npos) << completed;
    downloader_->RemoveTorrent(added);
    EXPECT_NE(WaitForRequest(base, "event=stopped"), "");
}

TEST_F(AnnounceTest, ATrackerThatDoesNotAnswerGivesItsFlagAndTheNextTierServes) {
    ExpectTheFlagOfASilentFirstTier("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/announce");
}

TEST_F(AnnounceTest, AUdpTrackerThatDoesNotAnswerGivesItsFlagAndTheNextTierServes) {
    ExpectTheFlagOfASilentFirstTier("udp://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/announce");
}

TEST_F(AnnounceTest, APauseSendsStoppedAndTheResumeStartedAtOnce) {
    // Half an hour between announces: only the pause and the resume make the later ones. The tracker's
    // id goes back with each of them.
    Zentrova::File::Testing::WriteWhole(Path("reply"), "d8:intervali1800e5:peers0:10:tracker id4:ab 1e");
    std::string base = StartTracker();
    ASSERT_NE(base, "");
    TorrentFiles torrent = WriteTestTorrent(Path("t"), {{"game/a.bin", 40000}}, 16384,
                                            [&](lt::entry& entry) { entry["announce"] = base + "/announce"; });
    Torrent* added = AddRunning(torrent, "leech");
    ASSERT_NE(added, nullptr);
    ASSERT_NE(WaitForRequest(base, "event=started"), "");

    added->Pause();
    std::string stopped = WaitForRequest(base, "event=stopped");
    EXPECT_NE(stopped.find("&left=40000&"), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("&supportcrypto=1&trackerid=ab%201&event=stopped"), std::string::npos) << stopped;
    added->Resume();
    std::string again = WaitForRequest(base, "event=started", 2);
    ASSERT_NE(again, "");
    // started, stopped, started: nothing else was announced in between.
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 3) << again;
    EXPECT_LT(again.find("event=stopped"), again.rfind("event=started")) << again;
    EXPECT_EQ(again.find("trackerid"), again.find("trackerid=ab%201&event=stopped")) << "not with the first";
    EXPECT_NE(again.find("trackerid=ab%201&event=started"), std::string::npos) << again;

    // Removing a paused torrent sends no second "stopped".
    added->Pause();
    ASSERT_NE(WaitForRequest(base, "event=stopped", 2), "");
    downloader_->RemoveTorrent(added);
    ASSERT_TRUE(events_.WaitFor("removed"));
    Downloader::Destroy(downloader_);
    std::string last = lt_ext::testing::http_get(base + "/_requests");
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 4) << last;
}

TEST_F(AnnounceTest, APauseOfTheWholeSessionSendsStoppedAndTheFinishAfterItsResumeCompleted) {
    std::vector<lt_ext::testing::test_file> files = {{"game/a.bin", 40000}};
    TorrentFiles plain = WriteTestTorrent(Path("plain"), files, 16384);
    WriteTorrentData(plain, Path("seed"));
    TestPeer seeder;
    ASSERT_TRUE(seeder.Start(plain.torrentPath, Path("seed")));
    Zentrova::File::Testing::WriteWhole(Path("reply"), "d8:intervali1800e5:peers0:e");
    std::string base = StartTracker();
    ASSERT_NE(base, "");
    TorrentFiles torrent = WriteTestTorrent(Path("t"), files, 16384,
                                            [&](lt::entry& entry) { entry["announce"] = base + "/announce"; });
    Torrent* added = AddRunning(torrent, "leech");
    ASSERT_NE(added, nullptr);
    ASSERT_NE(WaitForRequest(base, "event=started"), "");
    // The torrent's own flag stays clear while the session holds it: it must not start again.
    downloader_->Pause();
    ASSERT_NE(WaitForRequest(base, "event=stopped"), "");
    ASSERT_TRUE(events_.WaitFor("paused"));
    downloader_->Resume();
    ASSERT_NE(WaitForRequest(base, "event=started", 2), "");
    // The pause is over: the finish sends "completed", nothing of the pause again.
    ASSERT_TRUE(added->ConnectPeer("127.0.0.1", seeder.Port()));
    ASSERT_TRUE(events_.WaitFor("released")) << ::testing::PrintToString(events_.Events());
    ASSERT_NE(WaitForRequest(base, "event=completed"), "");
    downloader_->RemoveTorrent(added);
    ASSERT_TRUE(events_.WaitFor("removed"));
    // (An end that cuts a removal's "stopped" short sends it again: the tracker may see it twice.)
    ASSERT_NE(WaitForRequest(base, "event=stopped", 2), "");
    Downloader::Destroy(downloader_);
    std::string all = lt_ext::testing::http_get(base + "/_requests");
    std::vector<std::string> sequence;
    for (size_t at = all.find("event="); at != std::string::npos; at = all.find("event=", at + 1)) {
        sequence.push_back(all.substr(at + 6, all.find_first_of("&\n", at) - at - 6));
    }
    // The removal's "stopped" may come twice (see above), and nothing else may follow it.
    if (sequence.size() == 6 && sequence[5] == "stopped")
        sequence.pop_back();
    EXPECT_EQ(sequence, (std::vector<std::string>{"started", "stopped", "started", "completed", "stopped"})) << all;
    const auto requests = std::count(all.begin(), all.end(), '\n');
    EXPECT_TRUE(requests == 5 || requests == 6) << all;
}

TEST_F(AnnounceTest, TheEndSendsStoppedForTheTorrentsStillAddedWithinItsBudget) {
    // One torrent at a UDP tracker that answers its "started" and nothing after, another at an HTTP
    // tracker: the silent one holds the end no longer than the budget, the other's "stopped" comes.
    Zentrova::File::Testing::WriteWhole(Path("reply"), "d8:intervali1800e5:peers0:e");
    std::string base = StartTracker();
    ASSERT_NE(base, "");
    int udpPort = 0;
    auto silent = lt_ext::testing::start_script({UDP_TRACKER, "--silent-after", "1"}, Path("udp.out"), &udpPort);
    ASSERT_NE(silent, nullptr);
    std::string udpUrl = "udp://127.0.0.1:" + std::to_string(udpPort) + "/announce";
    TorrentFiles http = WriteTestTorrent(Path("t1"), {{"game/a.bin", 40000}}, 16384,
                                         [&](lt::entry& entry) { entry["announce"] = base + "/announce"; });
    TorrentFiles udp = WriteTestTorrent(
        Path("t2"), {{"game/b.bin", 40000}}, 16384, [&](lt::entry& entry) { entry["announce"] = udpUrl; }, 99);
    ASSERT_NE(AddRunning(http, "one"), nullptr);
    ASSERT_NE(AddRunning(udp, "two"), nullptr);
    ASSERT_NE(WaitForRequest(base, "event=started"), "");
    ASSERT_TRUE(sink_.WaitForLineContaining("(" + udpUrl + ") received peers: 0 "));

    auto start = std::chrono::steady_clock::now();
    Downloader::Destroy(downloader_);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2s) << "the silent tracker's stop waits out the budget";
    EXPECT_LT(took, 6s);
    std::string requests = lt_ext::testing::http_get(base + "/_requests");
    EXPECT_NE(requests.find("&event=stopped"), std::string::npos) << requests;
    std::string udpRequests = lt_ext::testing::http_get("http://127.0.0.1:" + std::to_string(udpPort) + "/_requests");
    EXPECT_NE(udpRequests.find(" 3 "), std::string::npos) << udpRequests;  // the event "stopped"
}

TEST(AnnounceTrackers, TheTorrentsTrackersLeaveItsMetadataInTierOrder) {
    lt::entry entry = lt_ext::testing::make_torrent_entry({{"a.bin", 20000}}, 16384, std::string(20000, 'a'));
    entry["announce-list"] = lt::entry::list_type{lt::entry::list_type{lt::entry("http://t1/a")},
                                                  lt::entry::list_type{lt::entry("http://t2/a"), lt::entry("http://t3/a")}};
    std::vector<char> bytes = lt_ext::testing::bencoded(entry);
    lt::torrent_info info(bytes, lt::from_span);
    // libtorrent shuffles the trackers inside a tier.
    std::vector<std::string> trackers = TakeTrackers(info);
    ASSERT_EQ(trackers.size(), 3u);
    EXPECT_EQ(trackers[0], "http://t1/a");
    std::sort(trackers.begin() + 1, trackers.end());
    EXPECT_EQ(trackers, (std::vector<std::string>{"http://t1/a", "http://t2/a", "http://t3/a"}));
    EXPECT_TRUE(info.trackers().empty());
}

}  // namespace
}  // namespace Shared::BitTorrent
