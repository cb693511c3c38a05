// The maker's trackers take part in directing a download: every announce says how much the torrent
// received from the content servers ("&direct=...&stats=..."), and a reply may carry a "direct"
// dictionary with the content-server URLs the torrent fetches from ("url", '|' separated) and a rate
// limit for those fetches ("threshold"). libtorrent 2.0's tracker client takes no parameters or reply
// keys of ours, so the announce is built and its reply read here, and the direct list is applied to
// the web seed fetcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/span.hpp>
#include <libtorrent/string_view.hpp>

#include "libtorrent-extensions/web_peer.hpp"

namespace lt_ext {

struct announce_request {
    lt::sha1_hash info_hash;
    std::string peer_id;  // 20 bytes
    int port = 0;
    std::int64_t uploaded = 0;
    std::int64_t downloaded = 0;
    std::int64_t left = 0;
    std::int64_t corrupt = 0;
    std::int64_t redundant = 0;
    int num_want = 50;
    std::uint32_t key = 0;
    // Payload from the content servers, and the two statistics-upload counts.
    std::int64_t direct = 0;
    bool xl = false;
    std::int64_t ls = 0;
    std::int64_t le = 0;
    // False: the byte counts (direct, ls and le among them) are sent as 0.
    bool send_stats = true;
    // What the tracker gave as its "tracker id" in an earlier reply; sent back as "trackerid".
    std::string tracker_id;
    std::string event;  // "", "started", "completed", "stopped"
};

// "&direct=<n>&stats=xl,<0|1>,ls,<n>,le,<n>".
std::string direct_parameters(announce_request const& request);
// The announce URL: libtorrent's parameters up to "&no_peer_id=1", ours, then "&supportcrypto=1", the
// tracker id and the event. A tracker URL that has a query already continues it with '&'.
std::string announce_url(std::string const& tracker, announce_request const& request);

struct direct_answer {
    std::vector<std::string> urls;
    std::int32_t threshold = 0;
    bool present = false;  // the reply had "direct" with "url"
};

struct tracker_reply {
    std::string failure_reason;
    std::string warning_message;
    std::int32_t interval = 1800;
    std::int32_t min_interval = 0;
    std::int32_t complete = -1;
    std::int32_t incomplete = -1;
    std::string tracker_id;  // empty when the reply had none
    std::vector<std::pair<std::string, int>> peers;  // address text (IPv4 or IPv6) and port
    direct_answer direct;
};

// Appends the peers of a compact list: 6 bytes each (IPv4 address, port), or 18 (IPv6) when v6; a
// short tail is ignored.
void read_compact_peers(lt::string_view compact, bool v6, std::vector<std::pair<std::string, int>>& peers);

// Reads a bencoded reply ("peers" in either form, then "peers6"); false, with the reason, for one that does not decode to a dictionary.
bool parse_tracker_reply(lt::span<char const> body, tracker_reply& reply, std::string& error);

// Brings the torrent's web seeds in line with the answer (or, without one, the torrent file's own
// direct URLs): seeds not listed go, listed ones not yet there come (origin tracker, with the cookie);
// a positive threshold becomes threshold_setting. Returns the list as applied, shuffled.
std::vector<std::string> apply_direct_answer(web_fetcher& fetcher, lt::torrent_handle const& handle,
                                             std::vector<std::string> const& torrent_direct_urls,
                                             std::string const& cookie, direct_answer const& answer,
                                             std::int32_t& threshold_setting);

// "<torrent message> received peers: <n> -- threshold: <t> seed count: <k> " then "<url>, " each.
std::string tracker_reply_message(std::string const& torrent_message, std::uint32_t num_peers,
                                  std::int32_t threshold, std::vector<std::string> const& urls);

}  // namespace lt_ext

namespace lt_ext {

struct announce_outcome {
    long status = 0;        // HTTP status; 0 when no answer came
    std::string body;
    std::string error;      // the transport failure
};

// One announce over HTTP(S): no proxy of the environment, no redirects, at most timeout long; a set
// abort flag gives up at once (status 0).
announce_outcome send_announce(std::string const& url, std::string const& user_agent, std::chrono::milliseconds timeout,
                               std::atomic<bool> const* abort = nullptr);

}  // namespace lt_ext
