// The snub log against a peer that has every piece and never sends one (tests/stalling_peer.py):
// once libtorrent snubs it, every tick logs it.
#include "libtorrent-extensions/snub_log.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <libtorrent/posix_disk_io.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "libtorrent-extensions/test_servers.hpp"
#include "libtorrent-extensions/test_torrents.hpp"

namespace lt_ext {
namespace {

TEST(SnubLog, APeerThatSendsNoRequestedPieceIsLoggedOnEveryTick) {
    std::string root = testing::make_temp_folder();
    int port = 0;
    auto peer = testing::start_script({STALLING_PEER, "--pieces", "4"}, root + "/peer.out", &port);
    ASSERT_NE(peer, nullptr);

    extra_alert_queue alerts;
    {
        lt::settings_pack pack;
        pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
        pack.set_bool(lt::settings_pack::enable_dht, false);
        pack.set_bool(lt::settings_pack::enable_lsd, false);
        pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
        pack.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
        pack.set_int(lt::settings_pack::piece_timeout, 1);
        lt::session_params session_params(pack);
        session_params.disk_io_constructor = lt::posix_disk_io_constructor;
        lt::session session{std::move(session_params)};
        session.add_extension(snub_log_factory(&alerts));

        std::vector<char> buffer = testing::bencoded(testing::make_torrent_entry({{"t/a.bin", 4 * 16384}}, 16384));
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
        params.save_path = root;
        lt::torrent_handle handle = session.add_torrent(params);
        handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));

        int logged = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (logged < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::vector<std::unique_ptr<extra_alert>> out;
            alerts.pop_alerts(out);
            for (auto const& alert : out) {
                if (auto const* log = extra_alert_cast<log_alert>(alert.get())) {
                    EXPECT_EQ(log->message(), snub_log_text);
                    EXPECT_EQ(log->handle, handle);
                    ++logged;
                }
            }
        }
        EXPECT_GE(logged, 2);
    }
    peer.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
}  // namespace lt_ext
