// A libtorrent peer of its own process for the downloader's tests: it seeds (or fetches) one torrent
// with libtorrent's own disk I/O on a free loopback port, prints "port <n>" as its first line and
// runs until it is killed. Options:
//   --upload-limit=<bytes per second>
//   --request-log=<path>   one line "<piece> <offset>" for every block a peer asks for, in order
//   --connect=<port>       connects to a peer on 127.0.0.1
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include "libtorrent-extensions/test_torrents.hpp"

namespace {

bool Option(const char* argument, const char* name, std::string* value) {
    size_t length = std::strlen(name);
    if (std::strncmp(argument, name, length) != 0) {
        return false;
    }
    *value = argument + length;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " <torrent> <folder> [--upload-limit=n] [--request-log=path] [--connect=port]\n";
        return 2;
    }
    int uploadLimit = 0;
    int connectPort = 0;
    std::string requestLog;
    for (int k = 3; k < argc; ++k) {
        std::string value;
        if (Option(argv[k], "--upload-limit=", &value)) {
            uploadLimit = std::atoi(value.c_str());
        } else if (Option(argv[k], "--request-log=", &value)) {
            requestLog = value;
        } else if (Option(argv[k], "--connect=", &value)) {
            connectPort = std::atoi(value.c_str());
        }
    }
    lt::settings_pack pack = lt_ext::testing::loopback_settings();
    pack.set_int(lt::settings_pack::upload_rate_limit, uploadLimit);
    lt::alert_category_t mask = lt::alert_category::error | lt::alert_category::status;
    if (!requestLog.empty()) {
        mask |= lt::alert_category::incoming_request;
    }
    pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(mask)));
    lt::session session{lt::session_params(pack)};

    lt::add_torrent_params add;
    lt::error_code error;
    add.ti = std::make_shared<lt::torrent_info>(std::string(argv[1]), error);
    if (error) {
        std::cerr << "cannot read " << argv[1] << ": " << error.message() << "\n";
        return 2;
    }
    add.save_path = argv[2];
    add.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    lt::torrent_handle handle = session.add_torrent(std::move(add));
    std::cout << "port " << session.listen_port() << std::endl;
    if (connectPort > 0) {
        handle.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), static_cast<unsigned short>(connectPort)));
    }

    std::ofstream log;
    if (!requestLog.empty()) {
        log.open(requestLog, std::ios::out | std::ios::trunc);
    }
    for (;;) {
        session.wait_for_alert(std::chrono::milliseconds(500));
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            if (auto* request = lt::alert_cast<lt::incoming_request_alert>(alert)) {
                log << static_cast<int>(request->req.piece) << ' ' << request->req.start << std::endl;
            } else if (lt::alert_cast<lt::torrent_error_alert>(alert) != nullptr ||
                       lt::alert_cast<lt::file_error_alert>(alert) != nullptr) {
                std::cerr << alert->message() << std::endl;
            }
        }
    }
}
