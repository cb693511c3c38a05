/*
 * Drops BitTorrent connections while a shared flag is off. The factory gives each torrent a
 * plugin, which gives each new connection a peer plugin, and all of them hold the same atomic
 * flag. One store therefore reaches the connections that are already up, with no list of them to
 * walk.
 */
#include "libtorrent-extensions/p2p_switch.hpp"

#include <libtorrent/operations.hpp>
#include <libtorrent/peer_connection_handle.hpp>

namespace lt_ext {

namespace {

class peer_switch final : public lt::peer_plugin {
public:
    peer_switch(lt::peer_connection_handle connection, std::shared_ptr<std::atomic<bool>> enabled)
        : connection_(std::move(connection)), enabled_(std::move(enabled)) {}

    // A new connection goes at its handshake, one that was up when the switch went off at its next tick.
    bool on_handshake(lt::span<char const>) override {
        drop_if_off();
        // False would make libtorrent remove this plugin from the connection, and a later
        // switch-off would then find no tick to act in.
        return true;
    }
    void tick() override { drop_if_off(); }

private:
    void drop_if_off() {
        if (!enabled_->load() && connection_.type() == lt::connection_type::bittorrent) {
            connection_.disconnect(lt::error_code(), lt::operation_t::bittorrent);
        }
    }

    lt::peer_connection_handle connection_;
    std::shared_ptr<std::atomic<bool>> enabled_;
};

class torrent_switch final : public lt::torrent_plugin {
public:
    explicit torrent_switch(std::shared_ptr<std::atomic<bool>> enabled) : enabled_(std::move(enabled)) {}

    std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& connection) override {
        return std::make_shared<peer_switch>(connection, enabled_);
    }

private:
    std::shared_ptr<std::atomic<bool>> enabled_;
};

}  // namespace

std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)> p2p_switch::factory()
    const {
    // The lambda captures the flag and not the switch object, so plugins may outlive the switch.
    std::shared_ptr<std::atomic<bool>> enabled = enabled_;
    return [enabled](lt::torrent_handle const&, lt::client_data_t) -> std::shared_ptr<lt::torrent_plugin> {
        return std::make_shared<torrent_switch>(enabled);
    };
}

}  // namespace lt_ext
