// The announce's extra parameters at a local recording tracker (tests/recording_tracker.py), the
// "direct" reply keys, and the direct list applied to the web seed fetcher.
#include "libtorrent-extensions/tracker_extensions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <libtorrent/disabled_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "libtorrent-extensions/test_announces.hpp"
#include "libtorrent-extensions/test_servers.hpp"
#include "libtorrent-extensions/test_torrents.hpp"

namespace lt_ext {
namespace {

announce_request sample_request() { return testing::sample_announce_request(); }

// The whole round trip: the reply file is served by a local tracker script, the announce is really
// sent, and the request the script recorded is read back.
TEST(TrackerExtensions, TheAnnounceCarriesDirectAndStatsBetweenNoPeerIdAndSupportCrypto) {
    std::string root = testing::make_temp_folder();
    // The peer is given with an explicit length because it contains zero bytes, which would end a
    // plain literal. The temporary stream closes at the end of the statement, so the file is
    // complete before the tracker starts.
    std::ofstream(root + "/reply") << "d8:intervali900e5:peers6:" << std::string("\x7f\x00\x00\x01\x1a\xe1", 6)
                                   << "6:directd3:url4:a||b9:thresholdi5eee";
    int port = 0;
    auto tracker = testing::start_script({RECORDING_TRACKER, "--reply", root + "/reply"}, root + "/tracker.out", &port);
    ASSERT_NE(tracker, nullptr);
    std::string base = "http://127.0.0.1:" + std::to_string(port);

    announce_outcome outcome =
        send_announce(announce_url(base + "/announce", sample_request()), "Agent/1", std::chrono::seconds(10));
    ASSERT_EQ(outcome.status, 200) << outcome.error;
    // The tracker script returns the request targets it has recorded at this path.
    std::string targets = testing::http_get(base + "/_requests");
    EXPECT_NE(targets.find("&key=abc&no_peer_id=1&direct=4096&stats=xl,1,ls,2,le,1&supportcrypto=1&event=started"),
              std::string::npos)
        << targets;
    // rfind with position 0 is a prefix test: the request must start with the path and the escaped
    // first bytes of the hash.
    EXPECT_EQ(targets.rfind("/announce?info_hash=%01%02%03", 0), 0u) << targets;

    tracker_reply reply;
    std::string error;
    ASSERT_TRUE(parse_tracker_reply(outcome.body, reply, error)) << error;
    EXPECT_EQ(reply.interval, 900);
    ASSERT_EQ(reply.peers.size(), 1u);
    EXPECT_EQ(reply.peers[0], (std::pair<std::string, int>("127.0.0.1", 6881)));
    EXPECT_TRUE(reply.direct.present);
    EXPECT_EQ(reply.direct.urls, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(reply.direct.threshold, 5);
    // With an error code remove_all does not throw, so a failed clean-up can't fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// The base URL already has a query, so the added parameters must continue it with '&' and leave
// the passkey in front.
TEST(TrackerExtensions, WithoutStatisticsTheCountsAreZeroButXlStays) {
    announce_request request = sample_request();
    request.send_stats = false;
    EXPECT_EQ(direct_parameters(request), "&direct=0&stats=xl,1,ls,0,le,0");
    std::string url = announce_url("http://t.example/announce?passkey=1", request);
    EXPECT_NE(url.find("/announce?passkey=1&info_hash="), std::string::npos);
    EXPECT_NE(url.find("&uploaded=0&downloaded=0&left=0&corrupt=0&redundant=0&"), std::string::npos);
}

TEST(TrackerExtensions, DirectListsOfReplies) {
    struct {
        char const* reply;
        bool present;
        std::vector<std::string> urls;
        int threshold;
    } const cases[] = {
        {"d6:directd3:url4:a||bee", true, {"a", "b"}, 0},
        {"d6:directd9:thresholdi5000eee", false, {}, 5000},
        {"d6:directd3:url2:|aee", true, {"", "a"}, 0},
        {"d6:directd3:url2:a|ee", true, {"a", ""}, 0},
        {"d6:directd3:url12:http://h/a ree", true, {"http://h/a%20r"}, 0},
        {"d8:intervali5ee", false, {}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        tracker_reply reply;
        std::string error;
        // The reply is parsed from a named string because the decoder refers to the buffer while
        // it reads.
        std::string text = c.reply;
        ASSERT_TRUE(parse_tracker_reply(text, reply, error)) << error;
        EXPECT_EQ(reply.direct.present, c.present);
        EXPECT_EQ(reply.direct.urls, c.urls);
        EXPECT_EQ(reply.direct.threshold, c.threshold);
    }
    tracker_reply reply;
    std::string error;
    // Ends after the key "peers" with no value, so decoding itself fails and error must be filled.
    std::string broken = "d5:peers";
    EXPECT_FALSE(parse_tracker_reply(broken, reply, error));
    EXPECT_FALSE(error.empty());
}

TEST(TrackerExtensions, PeersOfBothFamiliesAndTheTrackerIdAreRead) {
    // Two entries of 18 bytes: ::1 with port 0x10e1 = 4321, and 2001:db8::2 with port 0x0050 = 80.
    // The zero bytes are added by count because a literal would stop at them.
    std::string six = std::string(15, '\0') + '\x01' + "\x10\xe1" + std::string("\x20\x01\x0d\xb8", 4) +
                      std::string(11, '\0') + '\x02' + std::string("\x00\x50", 2);
    // The declared length is 36 + 3 = 39: "xyz" is a tail too short for a third peer and must be
    // ignored.
    std::string text = "d5:peers6:" + std::string("\x7f\x00\x00\x01\x1a\xe1", 6) + "6:peers6" +
                       std::to_string(six.size() + 3) + ":" + six + "xyz" + "10:tracker id4:t-42e";
    tracker_reply reply;
    std::string error;
    ASSERT_TRUE(parse_tracker_reply(text, reply, error)) << error;
    EXPECT_EQ(reply.peers,
              (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 6881}, {"::1", 4321}, {"2001:db8::2", 80}}));
    EXPECT_EQ(reply.tracker_id, "t-42");

    // A dictionary list may name IPv6 addresses as text; "peers6" adds to it.
    std::string listed = "d5:peersld2:ip3:::14:porti7eed2:ip8:10.0.0.14:porti8eee6:peers618:" + six.substr(0, 18) + "e";
    // Uses the same reply object again, so the checks below also show that the earlier peers and
    // tracker id are cleared.
    ASSERT_TRUE(parse_tracker_reply(listed, reply, error)) << error;
    EXPECT_EQ(reply.peers, (std::vector<std::pair<std::string, int>>{{"::1", 7}, {"10.0.0.1", 8}, {"::1", 4321}}));
    EXPECT_EQ(reply.tracker_id, "");

    // The id goes back escaped, between the crypto flag and the event, as libtorrent sends it.
    announce_request request = sample_request();
    request.tracker_id = "t 42";
    EXPECT_NE(announce_url("http://t/a", request).find("&supportcrypto=1&trackerid=t%2042&event=started"),
              std::string::npos);
    // Without an id the parameter must be missing altogether, not sent with an empty value.
    request.tracker_id.clear();
    EXPECT_EQ(announce_url("http://t/a", request).find("trackerid"), std::string::npos);
}

// Runs a real session and fetcher through two answers: one from a tracker that replaces the seed,
// then none, which brings the torrent file's seed back.
TEST(TrackerExtensions, TheDirectAnswerReplacesTheSeedsAndTheAlertListsThemInItsOrder) {
    lt::settings_pack pack;
    // Loopback with a port chosen by the system, and no DHT or local discovery, keeps the session
    // off the network.
    pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    // Nothing is read or written: no disk threads.
    lt::session_params session_params(pack);
    session_params.disk_io_constructor = lt::disabled_disk_io_constructor;
    lt::session session{std::move(session_params)};
    std::vector<char> buffer = testing::bencoded(testing::make_torrent_entry({{"t/a.bin", 1000}}, 16384));
    auto info = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
    std::string root = testing::make_temp_folder();
    lt::add_torrent_params params;
    params.ti = info;
    params.save_path = root;
    // Paused and not auto-managed, so the session does not start the torrent by itself.
    params.flags |= lt::torrent_flags::paused;
    params.flags &= ~lt::torrent_flags::auto_managed;
    lt::torrent_handle handle = session.add_torrent(params);

    web_fetcher fetcher(nullptr, nullptr, nullptr);
    web_fetcher_settings settings;
    // old.example is not listed here, yet it is accepted below with the torrent file as its
    // origin. The foreign host in the tracker's answer is expected to be refused.
    settings.content_hosts = {"a.example", "b.example"};
    fetcher.apply_settings(settings);
    torrent_keys keys;
    fetcher.add_torrent(handle, info, keys, nullptr);
    ASSERT_TRUE(fetcher.add_web_seed(handle, "http://old.example/", {}, web_seed_origin::torrent_file));

    direct_answer answer;
    answer.present = true;
    answer.urls = {"http://a.example/", "http://b.example/", "http://evil.example/"};
    answer.threshold = 5;
    std::int32_t threshold = 0;
    std::vector<std::string> list =
        apply_direct_answer(fetcher, handle, {"http://old.example/"}, "c=1", answer, threshold);
    EXPECT_EQ(threshold, 5);
    EXPECT_EQ(fetcher.settings().direct_download_threshold, 5);
    std::vector<std::string> seeds = fetcher.web_seeds(handle);
    // The seeds are added in shuffled order, so they are sorted before the comparison.
    std::sort(seeds.begin(), seeds.end());
    // The old seed is not listed and goes; the foreign host is refused.
    EXPECT_EQ(seeds, (std::vector<std::string>{"http://a.example/", "http://b.example/"}));
    // Three URLs from the answer plus the removed old seed; the refused host counts as well.
    ASSERT_EQ(list.size(), 4u);

    std::string message = tracker_reply_message("t", 3, 5, list);
    EXPECT_EQ(message.rfind("t received peers: 3 -- threshold: 5 seed count: 4 ", 0), 0u);
    std::string tail;
    for (auto const& url : list) {
        tail += url + ", ";
    }
    // Compares the end of the message with the returned list in its own order, so the message must
    // not reorder it. These plain URLs are expected to pass redact_url unchanged.
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail);

    // A threshold of 0 leaves the setting; no answer applies the torrent file's list.
    std::int32_t kept = 7;
    // With present false the list is the torrent file's: a.example and b.example are removed and
    // old.example is added again.
    apply_direct_answer(fetcher, handle, {"http://old.example/"}, "", direct_answer{}, kept);
    EXPECT_EQ(kept, 7);
    EXPECT_EQ(fetcher.web_seeds(handle), std::vector<std::string>{"http://old.example/"});
    fetcher.remove_torrent(handle);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace lt_ext
