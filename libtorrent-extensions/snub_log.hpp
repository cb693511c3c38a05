// The snub log: a torrent plugin of the session whose peer plugins post a log_alert on every peer
// tick while their peer is snubbed with block requests outstanding (libtorrent's snub condition:
// requests out and no piece data for longer than its piece timeout), so the log shows a stalling
// peer for as long as it stalls.
#pragma once

#include <functional>
#include <memory>

#include <libtorrent/extensions.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "libtorrent-extensions/extra_alerts.hpp"

namespace lt_ext {

// The log line of a snubbed peer.
extern char const* const snub_log_text;

// For lt::session::add_extension; alerts must outlive the session.
std::function<std::shared_ptr<lt::torrent_plugin>(lt::torrent_handle const&, lt::client_data_t)> snub_log_factory(
    extra_alert_queue* alerts);

}  // namespace lt_ext
