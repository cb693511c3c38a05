// The maker's web seeds (type direct_seed): content servers that hold a torrent's files as plain files
// behind HTTP. libtorrent 2.0 takes no peer connection classes from outside, so these seeds are served
// by a fetcher of our own: libcurl's multi interface on a thread of its own asks each seed for whole
// pieces, one Range request per file slice ("Range: bytes=first-last"), fills alignment slices with
// zeros without asking, and hands each finished piece to libtorrent with torrent_handle::add_piece.
// Seeds take free pieces lowest rank (the manifest's level) first; in the end-game (nothing free, few
// pieces left) also pieces that BitTorrent peers are downloading.
// libtorrent checks the piece's hash; a failure bars that seed from that piece for
// url_seed_ban_duration minutes.
//
// Per torrent the seeds form an ordered list: the first num_active_web_seeds are in use, the list is
// re-sorted by each seed's 5-second rate every web_seed_sort_interval seconds, and after a reordering
// the bands behind the active seeds rotate (the next num_testing_web_seeds are dropped, the ones after
// them tried, the rest dropped).
//
// The fetcher keeps its own counters: bytes handed over by add_piece never reach libtorrent's payload
// counters, so the owner adds the fetcher's rate and total to what it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "libtorrent-extensions/extra_alerts.hpp"
#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace lt_ext {

// A web seed failed, was refused or was barred (libtorrent's url_seed_alert cannot be posted from
// outside the library). The URL carries no user information.
struct web_seed_alert final : extra_alert {
    static constexpr int alert_type = 1521;
    web_seed_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name, std::string url,
                   std::string msg);
    int type() const noexcept override { return alert_type; }
    char const* what() const noexcept override { return "url_seed_alert"; }
    std::string message() const override;
    lt::alert_category_t category() const noexcept override { return lt::alert_category::error; }
    bool discardable() const noexcept override { return false; }
    std::unique_ptr<extra_alert> clone() const override { return std::make_unique<web_seed_alert>(*this); }
    std::string server_url;
    std::string error_message;
};

// Where a web seed came from: the torrent file's own lists, or a tracker reply or an HTTP redirect,
// whose seeds must be on the content hosts.
enum class web_seed_origin { torrent_file, tracker, redirect };

struct web_fetcher_settings {
    std::int32_t num_active_web_seeds = 5;
    std::int32_t num_testing_web_seeds = 2;
    std::int32_t web_seed_sort_interval = 10;  // seconds
    std::int32_t url_seed_ban_duration = 1;    // minutes
    std::int32_t urlseed_wait_retry = 30;      // seconds, when a refusal names no Retry-After
    // Bytes per second of each request when not 0 (1 to 9 count as 10).
    std::int32_t direct_download_threshold = 0;
    // A request that receives nothing for this long is dropped.
    std::int32_t inactivity_timeout = 600;  // seconds
    std::int32_t connect_timeout = 30;      // seconds
    // Pieces one seed fetches at once.
    std::int32_t pieces_per_seed = 2;
    // Bytes of the piece buffers the fetcher made over all torrents and someone still holds (being
    // fetched, or handed to libtorrent and not yet let go of by the disk I/O, which keeps a piece
    // until it is checked and written): no piece starts that would take them past the bound. When
    // the disk is slower than the servers the handed pieces wait in memory, so this bounds the
    // download's memory. A torrent's bound is at least two of its pieces, so fetching one overlaps
    // the check of another; 0 removes the bound. 16 MiB still keeps up with a loopback server; more
    // only raises the download's peak memory.
    std::int64_t held_bytes_limit = std::int64_t{16} << 20;
    std::string user_agent;
    // Hosts that seeds from tracker replies and redirects may name (case is ignored); the hosts of
    // a torrent file's own seeds are always allowed for that torrent.
    std::vector<std::string> content_hosts;
};

// A Content-Range header's "bytes first-last/total": false when it is not of that form.
bool parse_content_range(std::string const& value, std::int64_t* first, std::int64_t* last);
// The longest wait a Retry-After value is taken for: the retry time is a time point, which a value
// such as 99999999999 would carry past its range.
inline constexpr std::int64_t max_retry_after_seconds = std::int64_t{366} * 24 * 3600;
// The seconds a refusal's Retry-After value asks for: its integer value, at most
// max_retry_after_seconds; fallback when there is none or it is below 1 (an HTTP date among them).
std::int64_t retry_after_seconds(std::string const& value, std::int64_t fallback);
// Cuts the user information out of a URL, for peer lists and logs.
std::string redact_url(std::string const& url);
// Whether the URL is http or https on one of the hosts.
bool is_content_host_url(std::string const& url, std::vector<std::string> const& hosts);

class web_fetcher {
public:
    using headers = std::vector<std::pair<std::string, std::string>>;
    // The system proxy for a URL as curl names it ("http://host:port"), or "" for none.
    using proxy_lookup = std::function<std::string(std::string const& url)>;
    using log_sink = std::function<void(std::string const& line)>;
    // The rank of a piece that may be fetched now (wanted, in the current bucket): free pieces are
    // fetched lowest rank first; 0: not now. Called under the fetcher's lock on its thread.
    using piece_filter = std::function<std::uint32_t(lt::piece_index_t)>;

    struct seed_status {
        std::string url;  // without user information
        bool connected = false;
        std::int64_t rate = 0;   // 5-second average, bytes per second
        std::int64_t total = 0;  // payload bytes fetched
        std::int64_t request_interval_ms = 0;
        std::int32_t download_limit = 0;
        std::int32_t barred_pieces = 0;
    };

    // alerts may be null; proxy and log may be empty.
    web_fetcher(extra_alert_queue* alerts, proxy_lookup proxy, log_sink log);
    ~web_fetcher();
    web_fetcher(web_fetcher const&) = delete;
    web_fetcher& operator=(web_fetcher const&) = delete;

    // Ends the fetcher's thread and its transfers; nothing is fetched or handed over after it returns.
    // The torrents' metadata stays held until the fetcher is destroyed, so its owner can let the
    // session's disk threads end first.
    void stop();

    void apply_settings(web_fetcher_settings const& settings);
    web_fetcher_settings settings() const;

    // The torrent's seeds are added one by one; a null filter lets every missing piece be fetched, in
    // index order.
    void add_torrent(lt::torrent_handle const& handle, std::shared_ptr<lt::torrent_info const> info,
                     torrent_keys const& keys, piece_filter filter);
    // Returns once no request of the torrent runs and its filter is no longer called.
    void remove_torrent(lt::torrent_handle const& handle);
    // False (and a log line) for a URL that is not http(s), a seed of a tracker or redirect on a
    // host outside the content hosts, or a URL the torrent has already.
    bool add_web_seed(lt::torrent_handle const& handle, std::string const& url, headers extra_headers,
                      web_seed_origin origin);
    void remove_web_seed(lt::torrent_handle const& handle, std::string const& url);
    // The seeds' URLs as added, in the list's order.
    std::vector<std::string> web_seeds(lt::torrent_handle const& handle) const;
    std::vector<seed_status> seed_statuses(lt::torrent_handle const& handle) const;

    // The session's alerts (piece_finished_alert and hash_failed_alert settle handed-over pieces).
    void on_alert(lt::alert const& alert);
    // The torrent's fetched payload: 5-second rate and total.
    void counters(lt::torrent_handle const& handle, std::int64_t* rate, std::int64_t* total) const;
    // Whether the fetcher is fetching the piece now or waits for its hash check.
    bool is_fetching(lt::torrent_handle const& handle, lt::piece_index_t piece) const;
    // The bytes held under held_bytes_limit: now, and the most since the fetcher was made.
    void held_bytes(std::int64_t* now, std::int64_t* peak) const;

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace lt_ext
