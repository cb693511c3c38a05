// The statistics report end to end: a registered torrent's report, with its ticks' statistics lines
// and its entries, reaches our fake object store (tests/object_store.py) signed, and decrypts with
// the test's key into the report's elements.
#include "libtorrent-extensions/stats_logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/disabled_disk_io.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "libtorrent-extensions/test_report_keys.hpp"
#include "libtorrent-extensions/test_servers.hpp"
#include "libtorrent-extensions/test_torrents.hpp"

namespace lt_ext {
namespace {

// Turns the logger's completion callback into something a test can block on, through one promise.
// Each object serves a single submission: a second submitted() would make set_value throw, and a
// second wait() would make get_future throw.
class recorded_submission final : public zentrova_stats_logger::submit_callback {
public:
    void submitted() override { done_.set_value(); }
    bool wait() { return done_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready; }

private:
    std::promise<void> done_;
};

// Keeps the logger's own log lines for the test to read. The mutex is public because lines is read
// directly: a reader must hold it, since log() may run on another thread than the test's.
class recorded_log final : public zentrova_stats_logger::log_callback {
public:
    void log(std::string const& line) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

size_t count_of(std::string const& text, std::string const& part) {
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping occurrences count too: "aa"
    // is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct StatsLogger : ::testing::Test {
    StatsLogger() {
        lt::settings_pack pack;
        // Port 0 lets the system pick a free loopback port, so parallel test runs don't collide.
        pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
        pack.set_bool(lt::settings_pack::enable_dht, false);
        pack.set_bool(lt::settings_pack::enable_lsd, false);
        // The ampersand tells two paths apart: the report is expected to carry the user agent as
        // it is, while the text of an error arrives escaped.
        pack.set_str(lt::settings_pack::user_agent, "agent/1 & co");
        lt::session_params session_params(pack);
        // The disabled disk back end keeps the session from touching files, so the torrent's
        // 1000-byte file need not exist under root.
        session_params.disk_io_constructor = lt::disabled_disk_io_constructor;
        session = std::make_unique<lt::session>(std::move(session_params));
        root = testing::make_temp_folder();
        std::vector<char> buffer = testing::bencoded(testing::make_torrent_entry({{"t/a.bin", 1000}}, 16384));
        auto info = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
        lt::add_torrent_params params;
        params.ti = info;
        params.save_path = root;
        // Both flags matter: an auto-managed torrent could be resumed by the session's queueing
        // even though it was added paused.
        params.flags |= lt::torrent_flags::paused;
        params.flags &= ~lt::torrent_flags::auto_managed;
        handle = session->add_torrent(params);
        // Fills port, which make_logger needs for the host, so the store has to start first. A
        // null store means the script didn't come up; the tests assert on it before doing anything
        // else. Key id and secret must equal the ones in make_logger, or the store refuses the
        // signature.
        store = testing::start_script({OBJECT_STORE_SERVER, "--key-id", "AKIDEXAMPLE0000000000", "--secret", "s3cr3t"},
                                      root + "/store.out", &port);
    }
    ~StatsLogger() override {
        // The logger was made on *session, so it is let go before the session. The store goes
        // before the folder its output file lies in. The log member is still alive at this point,
        // which the logger's callback pointer relies on.
        logger.reset();
        session.reset();
        store.reset();
        std::error_code ignored;
        // The overload with an error code doesn't throw for a file system error, which in a
        // destructor would end the program.
        std::filesystem::remove_all(root, ignored);
    }

    // Both intervals count ticks here: with stats_interval 1 each tick adds a statistics line, and
    // a submit_interval of 2 uploads on the second tick. A test that wants no upload of its own
    // accord passes a number it never reaches, such as 1000.
    void make_logger(std::uint32_t submit_interval) {
        zentrova_stats_logger::parameters p;
        p.host = "127.0.0.1:" + std::to_string(port);
        p.bucket = "reports";
        p.stats_interval = 1;
        p.submit_interval = submit_interval;
        p.os_version = "Linux 6.1";
        p.process = "/opt/agent";
        p.build = "1.2.3";
        p.callback = &log;
        p.report_key = testing::test_keys().public_der;
        p.credentials = {"AKIDEXAMPLE0000000000", "s3cr3t"};
        // The values 7 and 4096 are looked for in the report's header, which shows that this
        // function's result reaches it.
        p.settings = [] {
            report_settings settings;
            settings.extensions.num_active_web_seeds = 7;
            settings.local_download_rate_limit = 4096;
            return settings;
        };
        logger = make_stats_logger(*session, p);
    }

    // One tick, then the session's alerts until its counters came back.
    void tick_and_pump() {
        logger->tick();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            // The result is not needed: after a timeout pop_alerts just yields an empty list and
            // the loop tries again until the deadline.
            session->wait_for_alert(std::chrono::milliseconds(200));
            std::vector<lt::alert*> alerts;
            session->pop_alerts(&alerts);
            bool stats = false;
            for (lt::alert* alert : alerts) {
                // The whole batch goes to the logger before the function returns, even when the
                // statistics come first in it. The pointers are valid only until the next
                // pop_alerts, so they can't be kept for a later pass.
                logger->on_alert(*alert);
                stats = stats || lt::alert_cast<lt::session_stats_alert>(alert) != nullptr;
            }
            if (stats) {
                return;
            }
        }
        // Records a failure without leaving the test, so the checks that follow still run and show
        // what is missing.
        ADD_FAILURE() << "no session statistics came back";
    }

    // Waits for the completion callback before asking the store, because earlier the store could
    // still hold the previous report. The checks are EXPECT rather than ASSERT since ASSERT can't
    // be used in a function that returns a value.
    std::string submit_and_fetch(std::string const& reason) {
        auto done = std::make_shared<recorded_submission>();
        logger->submit(reason, done);
        EXPECT_TRUE(done->wait());
        std::string base = "http://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(testing::http_get(base + "/_last").substr(0, 4), "200 ");
        return testing::decrypt_report(testing::http_get(base + "/_body"));
    }

    std::unique_ptr<lt::session> session;
    std::string root;
    lt::torrent_handle handle;
    int port = 0;
    std::unique_ptr<testing::server_process> store;
    // Declared before logger, which holds its address, so that it is also destroyed after it.
    recorded_log log;
    std::shared_ptr<zentrova_stats_logger> logger;
};

// Goes through a report's life: calls before a registration leave no trace, two ticks and an error
// fill the report, and a second submission shows that the entries were dropped while the header is
// written anew.
TEST_F(StatsLogger, ARegisteredTorrentsReportReachesTheStoreAndHoldsItsElements) {
    ASSERT_NE(store, nullptr);
    make_logger(1000);
    // Before a registration nothing is reported and nothing waits.
    EXPECT_FALSE(logger->has_upload());
    logger->log_error("early");
    logger->tick();
    auto ignored = std::make_shared<recorded_submission>();
    logger->submit("shutdown", ignored);

    logger->register_torrent("10.0.0.5", handle);
    EXPECT_TRUE(logger->has_upload());
    tick_and_pump();
    tick_and_pump();
    // Covers each kind of escaping: the three markup characters become entities, and the byte
    // 0xC8, which is 200, becomes &#200;.
    logger->log_error("bad <piece> & \xc8");
    logger->log_message("a message is not kept with the default mask");
    std::string report = submit_and_fetch("shutdown");

    std::string hash = lt::aux::to_hex(handle.info_hash());
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(report.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<report version=\"1\">\r\n<header timestamp=\"", 0), 0u)
        << report;
    // Parts that span several lines also fix the order of the elements: the one ending in
    // </header> shows that the web seed counts close the settings and the settings close the
    // header.
    for (std::string part : {std::string("<internal_ip>10.0.0.5</internal_ip>\r\n"), "<torrent_hash>" + hash + "</torrent_hash>\r\n",
                             std::string("<os_version>Linux 6.1</os_version>\r\n"), std::string("<process>/opt/agent</process>\r\n"),
                             std::string("<build>1.2.3</build>\r\n"), std::string("<session_settings>\r\n<enable_outgoing_tcp>1</enable_outgoing_tcp>"),
                             std::string("<user_agent>agent/1 & co</user_agent>"),
                             std::string("<local_download_rate_limit>4096</local_download_rate_limit>"),
                             std::string("<num_active_web_seeds>7</num_active_web_seeds>\r\n<num_testing_web_seeds>2</num_testing_web_seeds>\r\n</session_settings>\r\n</header>\r\n"),
                             std::string("&gt; &amp; &#200;</error>\r\n"), std::string("<footer timestamp=\""),
                             std::string("<reason>shutdown</reason>\r\n"), std::string("</footer>\r\n</report>\r\n")}) {
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    }
    EXPECT_NE(report.find("<fingerprint>"), std::string::npos);
    EXPECT_EQ(count_of(report, "<stats timestamp=\""), 2u) << report;
    EXPECT_EQ(report.find("early"), std::string::npos);
    EXPECT_EQ(report.find("<message"), std::string::npos);
    // Both searches must end at the same place, so the first "bad " in the report begins the
    // escaped text and no raw copy stands before it.
    EXPECT_EQ(report.find("bad &lt;piece&gt; &amp; &#200;"), report.find("bad "));
    // A stats line: seven numbers.
    size_t line = report.find("<stats ");
    // Cuts out the text between the end of the opening tag and the next "<"; its six commas
    // separate seven values.
    std::string values = report.substr(report.find('>', line) + 1);
    values = values.substr(0, values.find('<'));
    EXPECT_EQ(count_of(values, ","), 6u) << values;

    // The next report starts fresh: a header, none of the last one's entries.
    std::string next = submit_and_fetch("again");
    EXPECT_EQ(next.rfind("<?xml version=\"1.0\"", 0), 0u);
    EXPECT_NE(next.find("<torrent_hash>" + hash), std::string::npos);
    EXPECT_EQ(next.find("<error"), std::string::npos);
    EXPECT_NE(next.find("<reason>again</reason>"), std::string::npos);
}

TEST_F(StatsLogger, TheSubmitIntervalUploadsOnTicksAndAFailedUploadIsLogged) {
    ASSERT_NE(store, nullptr);
    make_logger(2);
    logger->register_torrent("10.0.0.5", handle);
    tick_and_pump();
    tick_and_pump();  // the second tick submits "interval"
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // An upload started by a tick gives the test no callback to wait for, so it polls the store,
    // which answers "none" until a PUT has arrived.
    while (testing::http_get(base + "/_last") == "none" && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string report = testing::decrypt_report(testing::http_get(base + "/_body"));
    EXPECT_NE(report.find("<reason>interval</reason>"), std::string::npos) << report;

    // With the store gone the next upload can't connect. The callback must still come, and the
    // error must be in the log by then, because the log is read right after the wait.
    store.reset();
    auto done = std::make_shared<recorded_submission>();
    logger->submit("shutdown", done);
    ASSERT_TRUE(done->wait());
    std::lock_guard<std::mutex> lock(log.mutex);
    // Fatal on purpose: back() on an empty vector is undefined.
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().rfind("Statistics logging error: ", 0), 0u);
}

}  // namespace
}  // namespace lt_ext
