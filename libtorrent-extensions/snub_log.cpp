#include "libtorrent-extensions/snub_log.hpp"

#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>

namespace lt_ext {

char const* const snub_log_text = "snubbed because peer isn't sending requested pieces";

namespace {

class peer_snub_log final : public lt::peer_plugin {
public:
    peer_snub_log(lt::peer_connection_handle connection, lt::torrent_handle torrent, extra_alert_queue* alerts)
        : connection_(std::move(connection)), torrent_(std::move(torrent)), alerts_(alerts) {}

    // libtorrent runs its snub check after the plugins' tick, so a peer it snubs is logged from the
    // next tick on, once per tick until its data comes.
    void tick() override {
        lt::peer_info info;
        connection_.get_peer_info(info);
        if ((info.flags & lt::peer_info::snubbed) && info.download_queue_length > 0 &&
            alerts_->should_post(status_category)) {
            // The torrent's name and hash stay empty: handle calls from the network thread would
            // wait on that thread; the downloader knows the torrent by its handle.
            alerts_->post(std::make_unique<log_alert>(torrent_, lt::sha1_hash(), std::string(), snub_log_text));
        }
    }

private:
    lt::peer_connection_handle connection_;
    lt::torrent_handle torrent_;
    extra_alert_queue* alerts_;
};

class torrent_snub_log final : public lt::torrent_plugin {
public:
    torrent_snub_log(lt::torrent_handle torrent, extra_alert_queue* alerts)
        : torrent_(std::move(torrent)), alerts_(alerts) {}

    std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& connection) override {
        if (connection.type() != lt::connection_type::bittorrent) {
            return nullptr;
        }
        return std::make_shared<peer_snub_log>(connection, torrent_, alerts_);
    }

private:
    lt::torrent_handle torrent_;
    extra_alert_queue* alerts_;
};

}  // namespace

std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)> snub_log_factory(
    extra_alert_queue* alerts) {
    return [alerts](lt::torrent_handle const& torrent, lt::client_data_t) -> std::shared_ptr<lt::torrent_plugin> {
        return std::make_shared<torrent_snub_log>(torrent, alerts);
    };
}

}  // namespace lt_ext
