// The web seed fetcher against real HTTP servers: Debian's lighttpd for plain range serving, and our
// scripted range server (tests/range_server.py) for the faults. Each runs as a process of the test's
// own on a free loopback port and is stopped by its pid.
#include "libtorrent-extensions/web_peer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "libtorrent-extensions/test_servers.hpp"
#include "libtorrent-extensions/test_torrents.hpp"


namespace lt_ext {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

std::unique_ptr<testing::server_process> start_fault_server(std::string const& root, int* port) {
    return testing::start_script({WEB_SEED_FAULT_SERVER, "--root", root + "/www"}, root + "/fault-server.out", port);
}

std::string file_text(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string pattern_bytes(size_t size, unsigned seed) {
    std::string data(size, '\0');
    for (char& c : data) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return data;
}

constexpr int piece_length = 65536;

// A torrent "t" of two real files around an alignment file, its bytes served from root/www.
struct web_torrent {
    std::shared_ptr<lt::torrent_info> info;
    torrent_keys keys;
    std::string a;
    std::string b;
    std::int64_t pad_size = 0;
};

web_torrent make_multi_file_torrent(std::string const& root) {
    web_torrent out;
    out.a = pattern_bytes(150000, 1);
    out.pad_size = 3 * piece_length - 150000;  // b starts on a piece boundary
    out.b = pattern_bytes(100000, 2);
    std::string all = out.a + std::string(static_cast<size_t>(out.pad_size), '\0') + out.b;
    lt::entry entry = testing::make_torrent_entry(
        {{"t/a.bin", 150000}, {"t/pad", out.pad_size}, {"t/b.bin", 100000}}, piece_length, all);
    testing::file_entry(entry, 1)["type"] = "alignment";
    std::vector<char> buffer = testing::bencoded(entry);
    out.info = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
    std::string error;
    read_torrent_keys(buffer, out.keys, error);
    fs::create_directories(root + "/www/t");
    std::ofstream(root + "/www/t/a.bin", std::ios::binary) << out.a;
    std::ofstream(root + "/www/t/b.bin", std::ios::binary) << out.b;
    return out;
}

// A session without peers of any kind, the fetcher beside it, and the test's alert loop.
class web_peer_test : public ::testing::Test {
protected:
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        root_ = make_temp_folder();
        ASSERT_FALSE(root_.empty());
        lt::settings_pack pack = loopback_settings();
        pack.set_int(lt::settings_pack::alert_mask,
                     static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error |
                                                                  lt::alert_category::piece_progress)));
        // The posix disk I/O runs on the network thread: no disk threads to race with the teardown.
        lt::session_params params(pack);
        params.disk_io_constructor = lt::posix_disk_io_constructor;
        session_ = std::make_unique<lt::session>(std::move(params));
        fetcher_ = std::make_unique<web_fetcher>(&alerts_, nullptr, [this](std::string const& line) {
            std::lock_guard<std::mutex> lock(log_mutex_);
            log_.push_back(line);
        });
        web_fetcher_settings settings;
        settings.urlseed_wait_retry = 1;
        settings.content_hosts = {"localhost"};
        fetcher_->apply_settings(settings);
    }
    void TearDown() override {
        fetcher_.reset();
        session_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    lt::torrent_handle add(web_torrent const& torrent) {
        lt::add_torrent_params params;
        params.ti = torrent.info;
        params.save_path = root_ + "/download";
        lt::torrent_handle handle = session_->add_torrent(params);
        fetcher_->add_torrent(handle, torrent.info, torrent.keys, nullptr);
        return handle;
    }

    // Feeds the session's alerts to the fetcher until the predicate holds; false after the limit.
    template <class Predicate>
    bool pump_until(Predicate predicate, std::chrono::seconds limit = 60s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<lt::alert*> alerts;
            session_->wait_for_alert(100ms);
            session_->pop_alerts(&alerts);
            for (lt::alert const* alert : alerts) {
                fetcher_->on_alert(*alert);
            }
            std::vector<std::unique_ptr<extra_alert>> extras;
            alerts_.pop_alerts(extras);
            for (auto const& extra : extras) {
                extra_messages_.push_back(extra->message());
            }
            if (predicate()) {
                return true;
            }
        }
        return false;
    }

    bool complete(lt::torrent_handle const& handle) {
        return pump_until([&] { return handle.status().is_seeding; });
    }

    bool saw_message(std::string const& text) const {
        for (auto const& message : extra_messages_) {
            if (message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    bool logged(std::string const& text) {
        std::lock_guard<std::mutex> lock(log_mutex_);
        for (auto const& line : log_) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // What the fetcher and the torrent went through, for a failure's message.
    std::string describe(lt::torrent_handle const& handle) {
        std::string text;
        for (auto const& message : extra_messages_) {
            text += "alert: " + message + "\n";
        }
        std::lock_guard<std::mutex> lock(log_mutex_);
        for (auto const& line : log_) {
            text += "log: " + line + "\n";
        }
        lt::torrent_status status = handle.status(lt::torrent_handle::query_pieces);
        text += "pieces: " + std::to_string(status.num_pieces) + " state " + std::to_string(status.state) + "\n";
        for (int piece = 0; piece < status.pieces.size(); ++piece) {
            text += status.pieces.get_bit(lt::piece_index_t{piece}) ? "1" : "0";
            text += fetcher_->is_fetching(handle, lt::piece_index_t{piece}) ? "f " : "- ";
        }
        for (auto const& seed : fetcher_->seed_statuses(handle)) {
            text += "\nseed " + seed.url + " connected " + std::to_string(seed.connected) + " total " +
                    std::to_string(seed.total) + " barred " + std::to_string(seed.barred_pieces);
        }
        return text;
    }

    void expect_files(web_torrent const& torrent) {
        EXPECT_EQ(file_text(root_ + "/download/t/a.bin"), torrent.a);
        EXPECT_EQ(file_text(root_ + "/download/t/b.bin"), torrent.b);
    }

    std::string root_;
    extra_alert_queue alerts_{2000, status_category | progress_category | lt::alert_category::error};
    std::unique_ptr<lt::session> session_;
    std::unique_ptr<web_fetcher> fetcher_;
    std::vector<std::string> extra_messages_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

TEST_F(web_peer_test, ADownloadServedOnlyByLighttpdCompletesAndVerifies) {
    ASSERT_FALSE(lighttpd_path().empty()) << "lighttpd is not installed (scripts/install-deps installs it)";
    web_torrent torrent = make_multi_file_torrent(root_);
    int port = 0;
    auto server = start_lighttpd(root_, &port);
    ASSERT_NE(server, nullptr);
    lt::torrent_handle handle = add(torrent);
    // No trailing '/': the fetcher adds it before the file paths.
    ASSERT_TRUE(fetcher_->add_web_seed(handle, "http://127.0.0.1:" + std::to_string(port), {}, web_seed_origin::torrent_file));
    ASSERT_TRUE(complete(handle));
    expect_files(torrent);
    std::int64_t rate = 0;
    std::int64_t total = 0;
    fetcher_->counters(handle, &rate, &total);
    // The alignment file is never asked for.
    EXPECT_EQ(total, 250000);
    auto statuses = fetcher_->seed_statuses(handle);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].total, 250000);
}

TEST_F(web_peer_test, ASingleFileTorrentAsksForItsNameUnderAFolderSeed) {
    ASSERT_FALSE(lighttpd_path().empty());
    std::string data = pattern_bytes(200000, 3);
    lt::entry entry = testing::make_torrent_entry({{"single.bin", 200000}}, piece_length, data);
    std::vector<char> buffer = testing::bencoded(entry);
    web_torrent torrent;
    torrent.info = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
    std::string error;
    read_torrent_keys(buffer, torrent.keys, error);
    fs::create_directories(root_ + "/www/folder");
    std::ofstream(root_ + "/www/folder/single.bin", std::ios::binary) << data;
    int port = 0;
    auto server = start_lighttpd(root_, &port);
    ASSERT_NE(server, nullptr);
    lt::torrent_handle handle = add(torrent);
    ASSERT_TRUE(fetcher_->add_web_seed(handle, "http://127.0.0.1:" + std::to_string(port) + "/folder/", {},
                                       web_seed_origin::torrent_file));
    ASSERT_TRUE(complete(handle));
    EXPECT_EQ(file_text(root_ + "/download/single.bin"), data);
}

struct fault_case {
    char const* name;
    char const* kind;
    int count;
    char const* arg;         // "{lighttpd}" stands for the lighttpd port
    bool completes;          // the download ends through the faulty seed (or its redirect)
    char const* message;     // in an alert, or in the log when log_only
    bool log_only;
    std::size_t seeds_left;  // of the faulty seed's torrent
    bool backup = false;     // lighttpd serves as a second seed
};

TEST_F(web_peer_test, FaultsOfTheServerGiveARetryABarOrTheError) {
    ASSERT_FALSE(lighttpd_path().empty());
    const fault_case cases[] = {
        {"200 without ranges", "full", -1, "", true, "", true, 1},
        {"server closes mid-body", "close", 1, "", true, "disconnected", true, 1},
        {"Retry-After", "retry", 1, "1", true, "503 Service Unavailable", false, 1},
        {"redirect to an allowed host", "redirect", 1, "http://localhost:{lighttpd}/t/a.bin", true,
         "redirected to http://localhost:", true, 1},
        {"redirect to a foreign host", "redirect", 1, "http://foreign.example:{lighttpd}/t/a.bin", false,
         "not on a content host", true, 0},
        {"wrong bytes", "corrupt", 1, "", true, "peer banned", false, 2, true},
        {"invalid range", "badrange", 1, "", false, "Server returned invalid range values.", false, 0},
    };
    int lighttpd_port = 0;
    auto lighttpd = start_lighttpd(root_, &lighttpd_port);
    ASSERT_NE(lighttpd, nullptr);
    for (fault_case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = root_ + "/" + std::to_string(&c - cases);
        fs::create_directories(folder);
        web_torrent torrent = make_multi_file_torrent(folder);
        // lighttpd serves the same files (redirect targets).
        fs::create_directories(root_ + "/www/t");
        fs::copy_file(folder + "/www/t/a.bin", root_ + "/www/t/a.bin", fs::copy_options::overwrite_existing);
        fs::copy_file(folder + "/www/t/b.bin", root_ + "/www/t/b.bin", fs::copy_options::overwrite_existing);
        int port = 0;
        auto server = start_fault_server(folder, &port);
        ASSERT_NE(server, nullptr);
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        std::string arg = c.arg;
        if (auto at = arg.find("{lighttpd}"); at != std::string::npos) {
            arg.replace(at, 10, std::to_string(lighttpd_port));
        }
        http_get(base + "/_control/fault?path=/t/a.bin&kind=" + c.kind + "&count=" + std::to_string(c.count) +
                 "&arg=" + arg);

        lt::add_torrent_params params;
        params.ti = torrent.info;
        params.save_path = folder + "/download";
        lt::torrent_handle handle = session_->add_torrent(params);
        fetcher_->add_torrent(handle, torrent.info, torrent.keys, nullptr);
        ASSERT_TRUE(fetcher_->add_web_seed(handle, base + "/", {}, web_seed_origin::torrent_file));
        if (c.backup) {
            ASSERT_TRUE(fetcher_->add_web_seed(handle, "http://127.0.0.1:" + std::to_string(lighttpd_port) + "/", {},
                                               web_seed_origin::torrent_file));
        }
        if (c.completes) {
            ASSERT_TRUE(pump_until([&] { return handle.status().is_seeding; })) << describe(handle);
            EXPECT_EQ(file_text(folder + "/download/t/a.bin"), torrent.a);
            EXPECT_EQ(file_text(folder + "/download/t/b.bin"), torrent.b);
        }
        if (c.log_only) {
            if (*c.message != '\0') {
                EXPECT_TRUE(pump_until([&] { return logged(c.message); }, 20s));
            }
        } else {
            EXPECT_TRUE(pump_until([&] { return saw_message(c.message); }, 20s));
        }
        if (c.seeds_left == 0) {
            EXPECT_TRUE(pump_until([&] { return fetcher_->web_seeds(handle).empty(); }, 20s));
            EXPECT_FALSE(handle.status().is_seeding);
        } else {
            EXPECT_EQ(fetcher_->web_seeds(handle).size(), c.seeds_left);
        }
        std::string requests = http_get(base + "/_control/requests");
        EXPECT_EQ(requests.find("/t/pad"), std::string::npos) << "the alignment file was asked for";
        fetcher_->remove_torrent(handle);
        session_->remove_torrent(handle);
        extra_messages_.clear();
        std::lock_guard<std::mutex> lock(log_mutex_);
        log_.clear();
    }
}

TEST_F(web_peer_test, ARefusalAlertsWithItsStatusAndRetriesLater) {
    web_torrent torrent = make_multi_file_torrent(root_);
    int port = 0;
    auto server = start_fault_server(root_, &port);
    ASSERT_NE(server, nullptr);
    lt::torrent_handle handle = add(torrent);
    // Nothing under this folder: 404 for every file.
    ASSERT_TRUE(fetcher_->add_web_seed(handle, "http://127.0.0.1:" + std::to_string(port) + "/missing/", {},
                                       web_seed_origin::torrent_file));
    ASSERT_TRUE(pump_until([&] { return saw_message("404 Not Found"); }));
    // urlseed_wait_retry is 1 s: the seed is asked again.
    ASSERT_TRUE(pump_until([&] {
        std::string requests = http_get("http://127.0.0.1:" + std::to_string(port) + "/_control/requests");
        return std::count(requests.begin(), requests.end(), '\n') >= 2;
    }));
    EXPECT_FALSE(handle.status().is_seeding);
}

// A disk slower than the server: the checks of handed pieces report late (here the test passes the
// session's alerts on only every 30 ms). The fetcher never holds more than its bound, a bound below
// two pieces counts as two, and the download still completes.
TEST_F(web_peer_test, PiecesWaitingForTheirCheckStayWithinTheBound) {
    ASSERT_FALSE(lighttpd_path().empty());
    constexpr int small_piece = 16384;
    constexpr int pieces = 40;
    struct bound_case {
        std::int64_t limit;
        std::int64_t held_at_most;
    };
    int port = 0;
    fs::create_directories(root_ + "/www");
    auto server = start_lighttpd(root_, &port);
    ASSERT_NE(server, nullptr);
    unsigned seed = 7;
    for (bound_case const& bound : {bound_case{3 * small_piece, 3 * small_piece}, bound_case{1, 2 * small_piece}}) {
        SCOPED_TRACE(bound.limit);
        std::string name = "bound-" + std::to_string(bound.limit) + ".bin";
        std::string data = pattern_bytes(pieces * small_piece - 1000, ++seed);
        std::vector<char> buffer = testing::bencoded(
            testing::make_torrent_entry({{name, static_cast<std::int64_t>(data.size())}}, small_piece, data));
        web_torrent torrent;
        torrent.info = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
        std::string error;
        read_torrent_keys(buffer, torrent.keys, error);
        std::ofstream(root_ + "/www/" + name, std::ios::binary) << data;

        // A fetcher of its own, so that its peak is this case's.
        fetcher_ = std::make_unique<web_fetcher>(&alerts_, nullptr, nullptr);
        web_fetcher_settings settings;
        settings.held_bytes_limit = bound.limit;
        fetcher_->apply_settings(settings);
        lt::torrent_handle handle = add(torrent);
        ASSERT_TRUE(fetcher_->add_web_seed(handle, "http://127.0.0.1:" + std::to_string(port) + "/" + name, {},
                                           web_seed_origin::torrent_file));
        auto end = std::chrono::steady_clock::now() + 60s;
        while (!handle.status().is_seeding && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(30ms);
            std::vector<lt::alert*> alerts;
            session_->pop_alerts(&alerts);
            for (lt::alert const* alert : alerts) {
                fetcher_->on_alert(*alert);
            }
        }
        ASSERT_TRUE(handle.status().is_seeding) << describe(handle);
        EXPECT_EQ(file_text(root_ + "/download/" + name), data);
        std::int64_t held = 0;
        std::int64_t peak = 0;
        ASSERT_TRUE(pump_until([&] {
            fetcher_->held_bytes(&held, &peak);
            return held == 0;
        }));
        EXPECT_LE(peak, bound.held_at_most);
        EXPECT_GT(peak, 0);
        fetcher_->remove_torrent(handle);
        session_->remove_torrent(handle);
    }
}

TEST_F(web_peer_test, SeedsFromRepliesMustBeOnContentHostsAndUrlsAreShownWithoutCredentials) {
    web_torrent torrent = make_multi_file_torrent(root_);
    lt::torrent_handle handle = add(torrent);
    EXPECT_TRUE(fetcher_->add_web_seed(handle, "http://cdn.example/t/", {}, web_seed_origin::torrent_file));
    // The torrent file's own hosts and the configured ones are content hosts.
    EXPECT_TRUE(fetcher_->add_web_seed(handle, "http://cdn.example/other/", {}, web_seed_origin::tracker));
    EXPECT_TRUE(fetcher_->add_web_seed(handle, "https://LOCALHOST/x/", {}, web_seed_origin::tracker));
    EXPECT_FALSE(fetcher_->add_web_seed(handle, "http://evil.example/x/", {{"Cookie", "c"}}, web_seed_origin::tracker));
    EXPECT_FALSE(fetcher_->add_web_seed(handle, "ftp://localhost/x/", {}, web_seed_origin::redirect));
    EXPECT_FALSE(fetcher_->add_web_seed(handle, "file:///etc/passwd", {}, web_seed_origin::torrent_file));
    EXPECT_TRUE(logged("(not on a content host): http://evil.example/x/"));
    EXPECT_EQ(fetcher_->web_seeds(handle).size(), 3u);

    EXPECT_EQ(redact_url("http://user:secret@cdn.example:8080/a?b"), "http://cdn.example:8080/a?b");
    EXPECT_EQ(redact_url("http://cdn.example/a@b"), "http://cdn.example/a@b");
    EXPECT_TRUE(fetcher_->add_web_seed(handle, "http://user:secret@cdn.example/p/", {}, web_seed_origin::torrent_file));
    auto statuses = fetcher_->seed_statuses(handle);
    ASSERT_EQ(statuses.size(), 4u);
    EXPECT_EQ(statuses[3].url, "http://cdn.example/p/");
}

// A server's Retry-After takes its integer value; a value past the clock's range waits the bound
// instead of overflowing the retry time.
TEST(web_peer_retry_after, TheIntegerValueBoundedOrTheSettingsWait) {
    struct Case {
        const char* value;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"120", 120},
        {"1", 1},
        {"  30 ", 30},
        {"3.5", 3},
        {"0", 7},
        {"-5", 7},
        {"", 7},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 7},
        {"99999999999999999999", 7},
        {"99999999999", max_retry_after_seconds},
        {"9223372036854775807", max_retry_after_seconds},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(retry_after_seconds(c.value, 7), c.expected) << c.value;
    }
    const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(retry_after_seconds("99999999999", 7));
    EXPECT_GT(retry, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace lt_ext
