// The UDP tracker client: its packets byte by byte, the replies it reads, and its exchange with a
// scripted tracker (tests/udp_tracker.py) that loses requests, refuses, or is not there.
#include "libtorrent-extensions/udp_tracker.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "libtorrent-extensions/test_announces.hpp"
#include "libtorrent-extensions/test_servers.hpp"

namespace lt_ext {
namespace {

using namespace std::chrono_literals;

// The 200 shows up again below, as 000000c8 in the packet and as 200 in the tracker's request
// lines.
announce_request sample_request() {
    announce_request request = testing::sample_announce_request();
    request.num_want = 200;
    return request;
}

// Stops at the end of bytes, so a packet that is too short gives a shorter text and a failed
// comparison, not a read past the end.
std::string hex(std::vector<char> const& bytes, std::size_t from, std::size_t count) {
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
        text += digits[static_cast<unsigned char>(bytes[i]) >> 4];
        text += digits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    return text;
}

TEST(UdpTracker, TheConnectAndAnnouncePacketsAreTheProtocolsBytes) {
    std::vector<char> connect = udp_connect_packet(0x01020304);
    // The protocol id in 8 bytes (0000041727101980), action 0 in 4 and the transaction in 4.
    EXPECT_EQ(hex(connect, 0, connect.size()), "00000417271019800000000001020304");

    std::vector<char> announce = udp_announce_packet(0x1122334455667788ULL, 7, sample_request(), "/announce?k=1");
    // 98 bytes of fixed fields, 2 for the option's type and length, 13 for the request string. It
    // is an ASSERT because the iterators below count on this size.
    ASSERT_EQ(announce.size(), 98u + 2 + 13);
    EXPECT_EQ(hex(announce, 0, 16), "11223344556677880000000100000007");
    EXPECT_EQ(hex(announce, 16, 20), "0102030405060708090a0b0c0d0e0f1011121314");
    EXPECT_EQ(std::string(announce.begin() + 36, announce.begin() + 56), "-ZT0100-abcdefghijkl");
    // downloaded, left, uploaded; event 2 (started); address 0; key; num_want; port.
    EXPECT_EQ(hex(announce, 56, 24), "0000000000000014000000000000001e000000000000000a");
    // The adjacent literals join into one text, one literal per field: 4 + 4 + 4 + 4 + 2 bytes
    // from offset 80 to 97. 0x1ae1 is port 6881.
    EXPECT_EQ(hex(announce, 80, 18), "00000002" "00000000" "00000abc" "000000c8" "1ae1");
    // Option type 2, then the length 0x0d, which is 13.
    EXPECT_EQ(hex(announce, 98, 2), "020d");
    EXPECT_EQ(std::string(announce.begin() + 100, announce.end()), "/announce?k=1");

    // The events as libtorrent numbers them; a request without statistics sends no counts.
    announce_request request = sample_request();
    request.send_stats = false;
    struct {
        char const* event;
        char const* code;
    } const events[] = {{"", "00000000"}, {"completed", "00000001"}, {"started", "00000002"}, {"stopped", "00000003"}};
    for (auto const& c : events) {
        request.event = c.event;
        std::vector<char> packet = udp_announce_packet(1, 2, request, "");
        // An empty request string adds no option at all, not one of length 0.
        EXPECT_EQ(packet.size(), 98u) << c.event;
        EXPECT_EQ(hex(packet, 80, 4), c.code) << c.event;
        // The three counts take 24 bytes, so 48 hex digits, and remain in the packet as zeros.
        EXPECT_EQ(hex(packet, 56, 24), std::string(48, '0')) << c.event;
    }
}

TEST(UdpTracker, RepliesOfTheTransactionAreReadOthersIgnored) {
    // Turns pairs of hex digits into bytes and appends tail as it is, so that a datagram can end
    // in plain text or in NULs.
    auto bytes = [](std::string const& hex_text, std::string const& tail = std::string()) {
        std::string out;
        for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) {
            out += static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16));
        }
        return out + tail;
    };
    // The checks after the loop take cases 4, 5 and 6 by index (announce, announce v6, error), so
    // a new case belongs at the end or those indices have to change.
    struct {
        char const* name;
        std::string datagram;
        std::uint32_t action;
        bool v6;
        udp_reply_kind kind;
    } const cases[] = {
        {"connect", bytes("000000000000000a0102030405060708"), 0, false, udp_reply_kind::connected},
        {"another transaction", bytes("000000000000000b0102030405060708"), 0, false, udp_reply_kind::other},
        {"short connect", bytes("000000000000000a01020304"), 0, false, udp_reply_kind::other},
        {"an announce answer to a connect", bytes("000000010000000a0000070800000001000000020102"), 0, false,
         udp_reply_kind::other},
        {"announce", bytes("000000010000000a000007080000000300000002", bytes("7f0000011ae10a0000021ae2ff")), 1, false,
         udp_reply_kind::announced},
        {"announce v6", bytes("000000010000000a0000070800000003000000020000000000000000000000000000000110e1"), 1, true,
         udp_reply_kind::announced},
        {"error", bytes("000000030000000a", std::string("Requested download is not authorized.\0", 38)), 1, false,
         udp_reply_kind::refused},
        {"empty error", bytes("000000030000000a"), 1, false, udp_reply_kind::refused},
        {"header only", bytes("000000010000000a"), 1, false, udp_reply_kind::refused},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t connection = 0;
        tracker_reply reply;
        lt::span<char const> datagram(c.datagram.data(), static_cast<std::ptrdiff_t>(c.datagram.size()));
        // Each case is read as transaction 10, the 0000000a in the datagrams; the one with
        // 0000000b must be ignored.
        ASSERT_EQ(read_udp_reply(datagram, 10, c.action, c.v6, connection, reply), c.kind);
        if (c.kind == udp_reply_kind::connected) {
            EXPECT_EQ(connection, 0x0102030405060708ULL);
        }
        // Holds for the three refused cases alike: the text ending in a NUL, the error without
        // text and the bare announce header, where the reader supplies a text of its own.
        if (c.kind == udp_reply_kind::refused) {
            EXPECT_FALSE(reply.failure_reason.empty());
            EXPECT_EQ(reply.failure_reason.find('\0'), std::string::npos);
        }
    }
    std::uint64_t connection = 0;
    tracker_reply reply;
    std::string announce = cases[4].datagram;
    ASSERT_EQ(read_udp_reply(lt::span<char const>(announce.data(), static_cast<std::ptrdiff_t>(announce.size())), 10, 1,
                             false, connection, reply),
              udp_reply_kind::announced);
    // 0x00000708 is 1800. The leechers (3) come before the seeders (2) in the datagram.
    EXPECT_EQ(reply.interval, 1800);
    EXPECT_EQ(reply.incomplete, 3);
    EXPECT_EQ(reply.complete, 2);
    EXPECT_EQ(reply.peers, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 6881}, {"10.0.0.2", 6882}}));
    std::string six = cases[5].datagram;
    ASSERT_EQ(read_udp_reply(lt::span<char const>(six.data(), static_cast<std::ptrdiff_t>(six.size())), 10, 1, true,
                             connection, reply),
              udp_reply_kind::announced);
    // With v6 set, an entry is 16 bytes of address and 2 of port; 0x10e1 is 4321.
    EXPECT_EQ(reply.peers, (std::vector<std::pair<std::string, int>>{{"::1", 4321}}));
    std::string refused = cases[6].datagram;
    read_udp_reply(lt::span<char const>(refused.data(), static_cast<std::ptrdiff_t>(refused.size())), 10, 1, false,
                   connection, reply);
    EXPECT_EQ(reply.failure_reason, "Requested download is not authorized.");
}

// The refused URLs each break one rule: no port, port 0, a port above 65535, a port that is not a
// number, an empty host, another scheme.
TEST(UdpTracker, TrackerUrls) {
    struct {
        char const* url;
        bool valid;
        char const* host;
        char const* port;
        char const* request;
    } const cases[] = {
        {"udp://127.0.0.1:6969/announce", true, "127.0.0.1", "6969", "/announce"},
        {"udp://tracker.example:80", true, "tracker.example", "80", ""},
        {"udp://[::1]:6969/announce?passkey=a", true, "::1", "6969", "/announce?passkey=a"},
        {"udp://user@host:1/a", true, "host", "1", "/a"},
        {"udp://host/announce", false, "", "", ""},
        {"udp://host:0/", false, "", "", ""},
        {"udp://host:65536/", false, "", "", ""},
        {"udp://host:x1/", false, "", "", ""},
        {"udp://:6969/", false, "", "", ""},
        {"http://host:6969/announce", false, "", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        std::string host;
        std::string port;
        std::string request;
        ASSERT_EQ(parse_udp_tracker_url(c.url, host, port, request), c.valid);
        // The parts are compared only for accepted URLs, since a refused one may leave host and
        // port partly filled.
        if (c.valid) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(request, c.request);
        }
    }
}

// Runs the scripted tracker as a process for each test, with its output in a temporary folder. A
// test calls Start first: it fills port_, which Requests needs.
class UdpTrackerExchange : public ::testing::Test {
protected:
    void TearDown() override {
        // The process goes before the folder, because its output file lies there. The error_code
        // overload keeps a failed removal from throwing.
        tracker_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // The scripted tracker with the options; its announce URL, or "" when it did not start.
    std::string Start(std::vector<std::string> options) {
        options.insert(options.begin(), UDP_TRACKER);
        tracker_ = testing::start_script(options, root_ + "/tracker.out", &port_);
        return tracker_ == nullptr ? std::string() : "udp://127.0.0.1:" + std::to_string(port_) + "/announce";
    }
    // Asks the tracker for its log over HTTP, on the same port number that it serves over UDP. The
    // lines are in order of arrival, one for each request, including those it dropped.
    std::vector<std::string> Requests() {
        std::string text = testing::http_get("http://127.0.0.1:" + std::to_string(port_) + "/_requests");
        std::vector<std::string> lines;
        // Only text ended by a newline makes a line, so an empty log gives an empty list.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            lines.push_back(text.substr(at, end - at));
        }
        return lines;
    }

    std::string root_ = testing::make_temp_folder();
    std::unique_ptr<testing::server_process> tracker_;
    int port_ = 0;
};

// The first connect is lost after 200 ms and the second is answered. The first announce then waits
// 400 ms, as the doubling carries over, and the next one is answered: four requests. The second
// announce of the same client adds one more.
TEST_F(UdpTrackerExchange, LostRequestsGoAgainAndTheConnectionIdServesTheNextAnnounce) {
    std::string url = Start({"--drop-connects", "1", "--drop-announces", "1", "--peer", "127.0.0.1:7001", "--peer",
                             "127.0.0.1:7002"});
    ASSERT_NE(url, "");
    // The protocol's 15 s shortened to 200 ms: each lost request goes again after it.
    udp_tracker_client client(200ms);
    udp_announce_outcome first = client.announce(url, sample_request(), 20s);
    ASSERT_TRUE(first.answered) << first.error;
    EXPECT_TRUE(first.reply.failure_reason.empty());
    EXPECT_EQ(first.reply.interval, 1800);
    EXPECT_EQ(first.reply.complete, 2);
    EXPECT_EQ(first.reply.peers, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 7001}, {"127.0.0.1", 7002}}));

    // A different event and num_want let the last log line be told from the earlier announces.
    announce_request stop = sample_request();
    stop.event = "stopped";
    stop.num_want = 0;
    udp_announce_outcome second = client.announce(url, stop, 20s);
    ASSERT_TRUE(second.answered) << second.error;
    std::vector<std::string> requests = Requests();
    ASSERT_EQ(requests.size(), 5u) << ::testing::PrintToString(requests);
    EXPECT_EQ(requests[0], "connect");
    EXPECT_EQ(requests[1], "connect");
    // The same id for all three announces: the second announce needs no connect.
    std::string id = requests[2].substr(9, 16);
    // After the id come the event code, the port, num_want and the request string from the URL
    // data option.
    EXPECT_EQ(requests[2], "announce " + id + " 2 6881 200 /announce");
    // The retransmission repeats the whole announce; the transaction number, which differs, is not
    // in the log line.
    EXPECT_EQ(requests[3], requests[2]);
    EXPECT_EQ(requests[4], "announce " + id + " 3 6881 0 /announce");
}

// A new client has no cached id, so the refusal is final: the second try with a new id is only for
// cached ones.
TEST_F(UdpTrackerExchange, ARefusalCarriesTheTrackersText) {
    std::string url = Start({"--refuse", "Requested download is not authorized for use with this tracker."});
    ASSERT_NE(url, "");
    udp_tracker_client client(200ms);
    udp_announce_outcome outcome = client.announce(url, sample_request(), 20s);
    ASSERT_TRUE(outcome.answered) << outcome.error;
    EXPECT_EQ(outcome.reply.failure_reason, "Requested download is not authorized for use with this tracker.");
}

TEST_F(UdpTrackerExchange, ATrackerNamedByHostIsLookedUp) {
    std::string url = Start({"--peer", "127.0.0.1:7001"});
    ASSERT_NE(url, "");
    // localhost is not numeric, so this takes the lookup thread. Should the name give ::1 as well,
    // the IPv4 address is preferred, the one from the tracker's original URL.
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    udp_tracker_client client(200ms);
    udp_announce_outcome outcome = client.announce(url, sample_request(), 20s);
    ASSERT_TRUE(outcome.answered) << outcome.error;
    EXPECT_EQ(outcome.reply.peers.size(), 1u);
}

// No connect is answered, so no announce is ever sent and the log holds connects only.
TEST_F(UdpTrackerExchange, ASilentTrackerEndsTheAnnounceWithinItsTimeAfterRetransmissions) {
    std::string url = Start({"--drop-connects", "1000"});
    ASSERT_NE(url, "");
    udp_tracker_client client(100ms);
    auto start = std::chrono::steady_clock::now();
    udp_announce_outcome outcome = client.announce(url, sample_request(), 1500ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(outcome.answered);
    EXPECT_FALSE(outcome.error.empty());
    // The client's deadline is counted from after start was taken, so giving up for lack of time
    // cannot come before 1500 ms.
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 10s);
    // 100, 200, 400, 800 ms: at least the first retransmissions went within the 1.5 s.
    std::vector<std::string> requests = Requests();
    // Connects go at about 0, 100, 300 and 700 ms, and the wait of 800 ms then ends at the
    // deadline: four in all. The bounds leave one either way for timing.
    EXPECT_GE(requests.size(), 3u) << ::testing::PrintToString(requests);
    EXPECT_LE(requests.size(), 5u) << ::testing::PrintToString(requests);
}

TEST(UdpTrackerAbsent, AClosedPortOrAnAbortEndsTheAnnounceAtOnce) {
    int port = testing::free_port();
    // This client has the default first wait of 15 s, so finishing within 10 s shows that the
    // socket error ended the announce, not a timeout.
    udp_tracker_client client;
    auto start = std::chrono::steady_clock::now();
    udp_announce_outcome closed =
        client.announce("udp://127.0.0.1:" + std::to_string(port) + "/announce", sample_request(), 30s);
    EXPECT_FALSE(closed.answered);
    EXPECT_FALSE(closed.error.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // The flag is set beforehand and the host is numeric, so the announce passes the lookup and
    // stops at the loop's first check, before it sends a datagram.
    std::atomic<bool> abort{true};
    start = std::chrono::steady_clock::now();
    udp_announce_outcome aborted = client.announce("udp://127.0.0.1:9/announce", sample_request(), 30s, &abort);
    EXPECT_FALSE(aborted.answered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace lt_ext
