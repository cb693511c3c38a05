#include "libtorrent-extensions/stats_logger.hpp"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/time.hpp>

#include "libtorrent-extensions/web_peer.hpp"
#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace lt_ext {

std::string escape_report_text(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default:
                if (byte < 32 || byte > 127) {
                    out += "&#" + std::to_string(byte) + ";";
                } else {
                    out += c;
                }
        }
    }
    return out;
}

namespace {

constexpr char const* line_end = "\r\n";
// Reports waiting for their upload; beyond this the oldest is dropped.
constexpr std::size_t max_pending_uploads = 16;

std::int64_t clock_us() { return lt::total_microseconds(lt::clock_type::now().time_since_epoch()); }

std::string element(char const* name, std::string const& value) {
    return std::string("<") + name + ">" + value + "</" + name + ">" + line_end;
}

struct pending_upload {
    std::string report;
    std::string key;
    std::shared_ptr<zentrova_stats_logger::submit_callback> callback;
};

// Indexes of the session counters a statistics line sums (-1: not in this libtorrent).
struct counter_indexes {
    std::vector<int> received;
    std::vector<int> sent;
    int peers = lt::find_metric_idx("peer.num_peers_connected");
    int failed = lt::find_metric_idx("net.recv_failed_bytes");
    counter_indexes() {
        for (char const* name : {"net.recv_bytes", "net.recv_ip_overhead_bytes", "net.recv_tracker_bytes", "dht.dht_bytes_in"}) {
            received.push_back(lt::find_metric_idx(name));
        }
        for (char const* name : {"net.sent_bytes", "net.sent_ip_overhead_bytes", "net.sent_tracker_bytes", "dht.dht_bytes_out"}) {
            sent.push_back(lt::find_metric_idx(name));
        }
    }
};

std::int64_t sum(lt::span<std::int64_t const> counters, std::vector<int> const& indexes) {
    std::int64_t total = 0;
    for (int index : indexes) {
        if (index >= 0 && index < counters.size()) {
            total += counters[index];
        }
    }
    return total;
}

std::int64_t counter(lt::span<std::int64_t const> counters, int index) {
    return index >= 0 && index < counters.size() ? counters[index] : 0;
}

class report_logger final : public zentrova_stats_logger {
public:
    report_logger(lt::session& session, parameters const& p) : session_(session), parameters_(p) {
        parameters_.stats_interval = std::max<std::uint32_t>(1, parameters_.stats_interval);
        parameters_.submit_interval = std::max<std::uint32_t>(1, parameters_.submit_interval);
        if (!parameters_.report_key.empty()) {
            try {
                encryptor_ = std::make_unique<report_encryptor>(parameters_.report_key);
            } catch (std::exception const& error) {
                log(std::string("Statistics logging error: the report key is not usable: ") + error.what());
            }
        }
        uploader_ = std::thread([this] { upload_loop(); });
    }

    ~report_logger() override {
        std::deque<pending_upload> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            dropped.swap(pending_);
        }
        wake_.notify_all();
        uploader_.join();
        for (auto& upload : dropped) {
            if (upload.callback) {
                upload.callback->submitted();
            }
        }
    }

    void register_torrent(std::string const& internal_address, lt::torrent_handle const& handle) override {
        std::string fingerprint = session_fingerprint();
        std::string settings = (parameters_.flags & session_settings) != 0 ? settings_element() : std::string();
        std::lock_guard<std::mutex> lock(mutex_);
        settings_text_ = std::move(settings);
        internal_address_ = internal_address;
        torrent_ = handle;
        info_hash_ = lt::aux::to_hex(handle.info_hash());
        info_hash_bytes_ = handle.info_hash();
        fingerprint_ = fingerprint;
        registered_ = encryptor_ != nullptr;
        start_report();
    }

    void submit(std::string const& reason, std::shared_ptr<submit_callback> callback) override {
        std::shared_ptr<submit_callback> refused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!registered_) {
                return;
            }
            report_ += "<footer timestamp=\"" + time_stamp() + "\" ms=\"" + std::to_string(clock_us()) + "\">" +
                       line_end;
            report_ += element("reason", reason);
            report_ += element("external_ip", external_ip_);
            report_ += std::string("</footer>") + line_end + "</report>" + line_end;
            pending_upload upload;
            upload.report = std::move(report_);
            upload.key = report_object_key(std::time(nullptr), info_hash_bytes_, external_ip_, internal_address_,
                                           parameters_.process);
            upload.callback = std::move(callback);
            if (pending_.size() >= max_pending_uploads) {
                refused = std::move(pending_.front().callback);
                pending_.pop_front();
            }
            pending_.push_back(std::move(upload));
            start_report();
        }
        wake_.notify_all();
        if (refused) {
            refused->submitted();
        }
    }

    bool has_upload() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return registered_;
    }

    void log_message(std::string const& text) override { entry(message_entries, "message", text); }
    void log_error(std::string const& text) override { entry(error_entries, "error", text); }

    void on_alert(lt::alert const& alert) override {
        if (auto const* ip = lt::alert_cast<lt::external_ip_alert>(&alert)) {
            std::lock_guard<std::mutex> lock(mutex_);
            external_ip_ = ip->external_address.to_string();
        } else if (auto const* stats = lt::alert_cast<lt::session_stats_alert>(&alert)) {
            bool wanted = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                wanted = lines_asked_ > 0 && registered_;
                lines_asked_ = 0;
            }
            if (wanted) {
                write_statistics_lines(stats->counters());
            }
        }
    }

    void tick() override {
        bool lines = false;
        bool due = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (registered_) {
                std::uint64_t n = ticks_++;
                lines = n % parameters_.stats_interval == 0;
                if (lines) {
                    ++lines_asked_;
                }
            }
            due = ticks_ % parameters_.submit_interval == 0;
        }
        if (lines) {
            // The counters come back as a session_stats_alert through on_alert.
            session_.post_session_stats();
        }
        if (due) {
            submit("interval", nullptr);
        }
    }

private:
    void log(std::string const& line) {
        if (parameters_.callback != nullptr) {
            parameters_.callback->log(line);
        }
    }

    std::string session_fingerprint() {
        std::string id = session_.get_settings().get_str(lt::settings_pack::peer_fingerprint);
        id.resize(20, '\0');
        return lt::aux::to_hex(id);
    }

    static std::string time_stamp() { return report_time_stamp(std::time(nullptr)); }

    void entry(std::uint32_t flag, char const* name, std::string const& text) {
        if ((parameters_.flags & flag) == 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!registered_) {
            return;
        }
        report_ += std::string("<") + name + " timestamp=\"" + time_stamp() + "\">" + escape_report_text(text) + "</" +
                   name + ">" + line_end;
    }

    // Under the mutex.
    void start_report() {
        report_ = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>") + line_end + "<report version=\"1\">" +
                  line_end;
        report_ += "<header timestamp=\"" + time_stamp() + "\" ms=\"" + std::to_string(clock_us()) + "\">" + line_end;
        report_ += element("internal_ip", internal_address_);
        report_ += element("external_ip", external_ip_);
        report_ += element("torrent_hash", info_hash_);
        report_ += element("os_version", parameters_.os_version);
        report_ += element("process", parameters_.process);
        report_ += element("build", parameters_.build);
        report_ += element("fingerprint", fingerprint_);
        if ((parameters_.flags & session_settings) != 0) {
            report_ += settings_text_;
        }
        report_ += std::string("</header>") + line_end;
    }

    std::string settings_element() {
        lt::settings_pack pack = session_.get_settings();
        report_settings given = parameters_.settings ? parameters_.settings() : report_settings{};
        extension_settings const& ours = given.extensions;
        auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
        auto number = [&](int name) { return std::to_string(pack.get_int(name)); };
        std::string text = std::string("<session_settings>") + line_end;
        text += element("enable_outgoing_tcp", flag(pack.get_bool(lt::settings_pack::enable_outgoing_tcp)));
        text += element("enable_outgoing_utp", flag(pack.get_bool(lt::settings_pack::enable_outgoing_utp)));
        text += element("enable_incoming_tcp", flag(pack.get_bool(lt::settings_pack::enable_incoming_tcp)));
        text += element("enable_incoming_utp", flag(pack.get_bool(lt::settings_pack::enable_incoming_utp)));
        text += element("strict_end_game_mode", flag(pack.get_bool(lt::settings_pack::strict_end_game_mode)));
        text += element("urlseed_wait_retry", number(lt::settings_pack::urlseed_wait_retry));
        text += element("user_agent", pack.get_str(lt::settings_pack::user_agent));
        text += element("connections_limit", number(lt::settings_pack::connections_limit));
        text += element("connection_speed", number(lt::settings_pack::connection_speed));
        text += element("max_peerlist_size", number(lt::settings_pack::max_peerlist_size));
        text += element("max_pex_peers", number(lt::settings_pack::max_pex_peers));
        text += element("enable_full_file_check", flag(ours.enable_full_file_check));
        text += element("download_rate_limit", number(lt::settings_pack::download_rate_limit));
        text += element("local_download_rate_limit", std::to_string(given.local_download_rate_limit));
        text += element("upload_rate_limit", number(lt::settings_pack::upload_rate_limit));
        text += element("local_upload_rate_limit", std::to_string(given.local_upload_rate_limit));
        text += element("enable_p2p", flag(ours.enable_p2p));
        text += element("num_active_web_seeds", std::to_string(ours.num_active_web_seeds));
        text += element("num_testing_web_seeds", std::to_string(ours.num_testing_web_seeds));
        text += std::string("</session_settings>") + line_end;
        return text;
    }

    void write_statistics_lines(lt::span<std::int64_t const> counters) {
        lt::torrent_handle torrent;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            torrent = torrent_;
        }
        std::int64_t web_rate = 0;
        std::int64_t web_total = 0;
        std::vector<web_fetcher::seed_status> seeds;
        if (parameters_.fetcher != nullptr) {
            parameters_.fetcher->counters(torrent, &web_rate, &web_total);
            if ((parameters_.flags & content_server_lines) != 0) {
                seeds = parameters_.fetcher->seed_statuses(torrent);
            }
        }
        std::string settings = (parameters_.flags & session_settings) != 0 ? settings_element() : std::string();
        std::int64_t now = clock_us();
        std::string stamp = time_stamp();
        // The web seeds' bytes do not pass through the session's counters.
        std::int64_t received = sum(counters, indexes_.received) + web_total;
        std::int64_t sent = sum(counters, indexes_.sent);

        std::lock_guard<std::mutex> lock(mutex_);
        settings_text_ = std::move(settings);
        std::int64_t elapsed_ms = std::max<std::int64_t>(1, (now - last_line_us_) / 1000);
        last_line_us_ = now;
        std::int64_t down_rate = (received - previous_received_) * 1000 / elapsed_ms;
        std::int64_t up_rate = (sent - previous_sent_) * 1000 / elapsed_ms;
        previous_received_ = received;
        previous_sent_ = sent;
        std::string attributes = "timestamp=\"" + stamp + "\" ms=\"" + std::to_string(now) + "\"";
        if ((parameters_.flags & statistics_lines) != 0) {
            report_ += "<stats " + attributes + ">" + std::to_string(down_rate) + "," + std::to_string(up_rate) + "," +
                       std::to_string(received) + "," + std::to_string(sent) + "," + std::to_string(web_total) + "," +
                       std::to_string(counter(counters, indexes_.peers)) + "," +
                       std::to_string(counter(counters, indexes_.failed)) + "</stats>" + line_end;
        }
        for (auto const& seed : seeds) {
            if (!seed.connected) {
                continue;
            }
            url_parts parts;
            std::string host = split_url(seed.url, parts) ? parts.host : seed.url;
            report_ += "<cdn_stats address=\"" + escape_report_text(host) + "\" " + attributes + ">" +
                       std::to_string(seed.rate) + "," + std::to_string(seed.total) + "," +
                       std::to_string(seed.request_interval_ms) + "," + std::to_string(seed.download_limit) + "," +
                       std::to_string(seed.download_limit) + "," + std::to_string(seed.barred_pieces) + "</cdn_stats>" +
                       line_end;
        }
    }

    void upload_loop() {
        std::vector<std::uint8_t> ciphertext;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) {
                return;
            }
            pending_upload upload = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            report_upload request;
            request.url = std::string(parameters_.https ? "https://" : "http://") + parameters_.host + "/" + upload.key;
            request.host_header = parameters_.bucket + "." + parameters_.host;
            request.resource = "/" + parameters_.bucket + "/" + upload.key;
            request.timeout_seconds = 30;
            upload_outcome outcome = put_report(*encryptor_, parameters_.credentials, request, upload.report,
                                                ciphertext, std::time(nullptr));
            if (!outcome.succeeded) {
                log("Statistics logging error: " + outcome.status_text.substr(0, 2000));
            }
            if (upload.callback) {
                upload.callback->submitted();
            }
            lock.lock();
            if (outcome.succeeded) {
                ++uploads_succeeded_;
            } else {
                ++uploads_failed_;
            }
        }
    }

    lt::session& session_;
    parameters parameters_;
    counter_indexes const indexes_;
    std::unique_ptr<report_encryptor> encryptor_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool registered_ = false;
    std::uint64_t ticks_ = 0;
    int lines_asked_ = 0;
    std::int64_t last_line_us_ = 0;
    std::int64_t previous_received_ = 0;
    std::int64_t previous_sent_ = 0;
    std::string report_;
    std::string internal_address_;
    std::string external_ip_ = lt::address().to_string();
    std::string info_hash_;
    lt::sha1_hash info_hash_bytes_;
    std::string fingerprint_;
    std::string settings_text_;
    lt::torrent_handle torrent_;
    std::deque<pending_upload> pending_;
    std::uint64_t uploads_succeeded_ = 0;
    std::uint64_t uploads_failed_ = 0;
    std::thread uploader_;
};

}  // namespace

std::shared_ptr<zentrova_stats_logger> make_stats_logger(lt::session& session,
                                                         zentrova_stats_logger::parameters const& parameters) {
    return std::make_shared<report_logger>(session, parameters);
}

}  // namespace lt_ext
