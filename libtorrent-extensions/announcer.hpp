// The torrent's tracker client. libtorrent 2.0's own client sends no parameters of ours and reads no
// reply keys of ours, so the session is given no trackers: this announcer announces each torrent to
// its trackers (http, https and udp) on its own thread, with the extra parameters, hands the reply's peers to libtorrent
// (connect_peer), applies the reply's direct list and threshold to the web seeds, and reports each
// outcome as an announce_alert on the extra queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "libtorrent-extensions/extra_alerts.hpp"
#include "libtorrent-extensions/web_peer.hpp"

namespace lt_ext {

// One announce's outcome: a reply (with the peers and the direct list as applied), a tracker's
// warning, or an error (the HTTP status: 0 when no answer came; 200 when the reply refused the
// announce or could not be read).
struct announce_alert final : extra_alert {
    enum class kind { reply, warning, error };
    static constexpr int alert_type = 1522;
    announce_alert(lt::torrent_handle const& h, lt::sha1_hash const& hash, std::string name, kind what_happened,
                   std::string tracker_url);
    int type() const noexcept override { return alert_type; }
    char const* what() const noexcept override;
    std::string message() const override;
    lt::alert_category_t category() const noexcept override { return status_category; }
    bool discardable() const noexcept override { return false; }
    std::unique_ptr<extra_alert> clone() const override { return std::make_unique<announce_alert>(*this); }

    kind outcome;
    std::string url;  // the tracker's, without credentials
    // reply
    std::uint32_t num_peers = 0;
    std::vector<std::string> direct_urls;
    std::int32_t threshold = 0;
    // warning and error
    long status = 0;
    std::string text;
};

struct announcer_settings {
    std::string user_agent;
    bool xl = false;
    int num_want = 200;
    // Seconds before a failed announce is tried again (doubled for each failure in a row, up to 32
    // times), and the shortest time between two announces.
    int retry_interval = 60;
    int min_interval = 1;
    long timeout = 20;
};

class announcer {
public:
    // fetcher may be null (no web seeds); alerts and the session outlive the announcer.
    announcer(lt::session& session, extra_alert_queue& alerts, web_fetcher* fetcher);
    ~announcer();
    announcer(announcer const&) = delete;
    announcer& operator=(announcer const&) = delete;

    void apply_settings(announcer_settings const& settings);
    announcer_settings settings() const;

    // Once the torrent runs, it announces to its trackers in order; the first that answers serves.
    void add_torrent(lt::torrent_handle const& handle, std::string const& name, std::vector<std::string> trackers,
                     std::vector<std::string> direct_urls, std::string cookie);
    // Sends "stopped" for a torrent that had started (on the announcer's thread, not waited for).
    void remove_torrent(lt::torrent_handle const& handle);
    // A paused torrent leaves its trackers as libtorrent's client left them: "stopped" goes for it
    // (as for a removal), and it starts again with "started" once it runs.
    void pause_torrent(lt::torrent_handle const& handle);
    // The next announce of the torrent goes now (a resumed torrent's "started", a finished one's
    // "completed").
    void announce_now(lt::torrent_handle const& handle);
    // The end of announcing: an announce under way gives up, then "stopped" goes for every torrent
    // that had started (and every removal not yet sent), all at once, and this returns within budget.
    // The session must still run. Without it, the destructor sends nothing.
    void stop_announcing(std::chrono::milliseconds budget);
    // The last positive threshold a reply gave, 0 before one.
    std::int32_t direct_download_threshold() const;

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace lt_ext
