// The announce to udp:// trackers (the UDP tracker protocol, BEP 15), as libtorrent's own client
// speaks it: a connect exchange gives a connection id, which serves the announces to that tracker for
// a minute; a request without an answer goes again after 15 * 2^n seconds, within the announce's
// time. The request string of the tracker URL (its path and query) goes as the URL data option
// (BEP 41). What the reply carries becomes a tracker_reply as an HTTP tracker's would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/span.hpp>

#include "libtorrent-extensions/tracker_extensions.hpp"

namespace lt_ext {

constexpr std::uint64_t udp_tracker_protocol_id = 0x41727101980ULL;

// "udp://host:port/request": false for another scheme or a URL without a port.
bool parse_udp_tracker_url(std::string const& url, std::string& host, std::string& port, std::string& request_string);

std::vector<char> udp_connect_packet(std::uint32_t transaction);
std::vector<char> udp_announce_packet(std::uint64_t connection, std::uint32_t transaction,
                                      announce_request const& request, std::string const& request_string);

// What a datagram from the tracker says about the request of this transaction.
enum class udp_reply_kind {
    other,      // not an answer to it (another transaction, too short): the wait goes on
    connected,  // connection holds the id
    announced,  // reply holds interval, counts and peers
    refused,    // reply.failure_reason holds the tracker's message
};
// expected_action: 0 (connect) or 1 (announce); v6: the peers are IPv6 (an IPv6 tracker's list).
udp_reply_kind read_udp_reply(lt::span<char const> datagram, std::uint32_t transaction, std::uint32_t expected_action,
                              bool v6, std::uint64_t& connection, tracker_reply& reply);

struct udp_announce_outcome {
    bool answered = false;  // reply holds the tracker's answer (or its refusal)
    std::string error;      // why not
    tracker_reply reply;
};

// The connection ids of the trackers, shared by the announces of one client (thread-safe).
class udp_tracker_client {
public:
    // first_wait: the wait before the first retransmission (the protocol's 15 s; tests shorten it).
    explicit udp_tracker_client(std::chrono::milliseconds first_wait = std::chrono::seconds(15));

    // One announce, at most timeout long; a set abort flag gives up at once.
    udp_announce_outcome announce(std::string const& url, announce_request const& request,
                                  std::chrono::milliseconds timeout, std::atomic<bool> const* abort = nullptr);

private:
    struct connection {
        std::uint64_t id = 0;
        std::chrono::steady_clock::time_point received;
    };
    bool cached(std::string const& key, std::uint64_t& id, std::chrono::steady_clock::time_point& received);
    void keep(std::string const& key, std::uint64_t id);
    void forget(std::string const& key);

    std::chrono::milliseconds first_wait_;
    std::mutex mutex_;
    std::map<std::string, connection> connections_;
};

}  // namespace lt_ext
