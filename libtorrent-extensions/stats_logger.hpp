// The statistics report of a torrent's transfer: an XML text with a header (the machine's and the
// session's identity and settings), a statistics line every stats_interval ticks, one line per web
// seed, and error and message entries. Every submit_interval ticks, and when the torrent is removed,
// the report is closed, encrypted and uploaded (stats_upload.hpp) and the next one starts.
//
// libtorrent 2.0 deadlocks on handle calls made from plugin callbacks, so the logger is not a session
// plugin: the downloader's thread ticks it once a second and hands it the session's alerts, and the
// session's counters come back as its session_stats_alert. Uploads run on a thread of the logger's
// own, one after the other, so a submission never blocks the downloader's thread and a second
// submission does not replace the first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "libtorrent-extensions/session_settings.hpp"
#include "libtorrent-extensions/stats_upload.hpp"

namespace lt_ext {

class web_fetcher;

// What the report's header gives of the settings that libtorrent 2.0 does not hold.
struct report_settings {
    extension_settings extensions;
    std::int32_t local_download_rate_limit = 0;
    std::int32_t local_upload_rate_limit = 0;
};

class zentrova_stats_logger {
public:
    // Where the logger's own failures go (a line of text).
    class log_callback {
    public:
        virtual ~log_callback() = default;
        virtual void log(std::string const& line) = 0;
    };

    // Told once that a submission ended (sent, failed or given up). Shared, so that a waiter that has
    // stopped waiting does not take it away from a late upload.
    class submit_callback {
    public:
        virtual ~submit_callback() = default;
        virtual void submitted() = 0;
    };

    // Entry kinds of the detail mask.
    static constexpr std::uint32_t statistics_lines = 1;
    static constexpr std::uint32_t content_server_lines = 2;
    static constexpr std::uint32_t error_entries = 4;
    static constexpr std::uint32_t session_settings = 8;
    static constexpr std::uint32_t message_entries = 16;

    struct parameters {
        std::string host;  // the object store, "name[:port]"
        std::string bucket;
        std::uint32_t stats_interval = 1;
        std::uint32_t submit_interval = 1;
        std::string os_version;
        std::string process;
        std::string build;
        log_callback* callback = nullptr;  // not owned
        std::uint32_t flags = 15;
        // The report public key (DER SubjectPublicKeyInfo of a 3072-bit RSA key) and the store's
        // credentials. Without a usable key no torrent gets an upload, and nothing is reported.
        std::vector<std::uint8_t> report_key;
        object_store_credentials credentials;
        bool https = false;
        // Not owned, may be null: the web seeds' counters.
        web_fetcher const* fetcher = nullptr;
        // Our own session settings as they are now (may be empty).
        std::function<report_settings()> settings;
    };

    virtual ~zentrova_stats_logger() = default;

    // Starts a fresh report of the torrent.
    virtual void register_torrent(std::string const& internal_address, lt::torrent_handle const& handle) = 0;
    // Ends the report, sends it and starts the next; callback (may be null) is told once when the
    // upload ended. Nothing happens (and callback is not called) when no torrent registered.
    virtual void submit(std::string const& reason, std::shared_ptr<submit_callback> callback) = 0;
    // A torrent registered: a submission would send a report.
    virtual bool has_upload() const = 0;
    virtual void log_message(std::string const& text) = 0;
    virtual void log_error(std::string const& text) = 0;
    // The downloader's thread: every session alert, and one tick a second.
    virtual void on_alert(lt::alert const& alert) = 0;
    virtual void tick() = 0;
};

std::shared_ptr<zentrova_stats_logger> make_stats_logger(lt::session& session,
                                                         zentrova_stats_logger::parameters const& parameters);

// The escaping of error and message texts: the five XML characters by name, bytes outside 32..127
// as decimal references.
std::string escape_report_text(std::string const& text);

}  // namespace lt_ext
