// The downloader's side of the content servers' web seeds: the fetcher's settings from the session's,
// the system proxy of each seed, and a new torrent's own seeds.
#pragma once

#include <string>

#include <libtorrent/settings_pack.hpp>

#include "libtorrent-extensions/session_settings.hpp"
#include "libtorrent-extensions/web_peer.hpp"

namespace Shared::BitTorrent {

class Torrent;

// The system proxy of a web seed's URL in curl's form ("http://host:port"), or "" to go direct.
std::string WebSeedProxy(const std::string& url);
lt_ext::web_fetcher_settings WebSeedSettings(const lt_ext::extension_settings& extensions,
                                             const lt::settings_pack& session);
// Hands the torrent to the fetcher with its direct seeds (their Cookie header included); the fetcher
// fetches only the pieces the priority buckets leave free.
void AddWebSeeds(lt_ext::web_fetcher& fetcher, Torrent* torrent);

}  // namespace Shared::BitTorrent
