// What the downloader needs of the statistics logger, which is not built yet: the report of a
// torrent's transfer, its entries and its submission. Until it lands, make_stats_logger gives a
// logger that keeps nothing (no torrent ever has an upload, so a removal submits nothing and does
// not wait).
//
// libtorrent 2.0 deadlocks on handle calls made from plugin callbacks, so the logger is not a session
// plugin: the downloader's thread hands it the session's alerts and ticks it once a second.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace lt_ext {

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
        std::string host;
        std::string bucket;
        std::uint32_t stats_interval = 1;
        std::uint32_t submit_interval = 1;
        std::string os_version;
        std::string process;
        std::string build;
        log_callback* callback = nullptr;  // not owned
        std::uint32_t flags = 15;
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

}  // namespace lt_ext
