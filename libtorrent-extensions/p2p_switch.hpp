// Turning BitTorrent peers off: a torrent plugin of the session whose peer plugins drop every standard
// BitTorrent connection (incoming and outgoing, found by the tracker, DHT, LSD or PEX) at its next
// tick while the switch is off. Web seeds are not libtorrent connections and go on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <libtorrent/extensions.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace lt_ext {

class p2p_switch {
public:
    void set_enabled(bool enabled) { enabled_->store(enabled); }
    bool enabled() const { return enabled_->load(); }
    // For lt::session::add_extension.
    std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)> factory() const;

private:
    std::shared_ptr<std::atomic<bool>> enabled_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace lt_ext
