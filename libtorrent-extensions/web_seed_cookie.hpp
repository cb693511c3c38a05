// The cookie that the maker's web seeds expect: stored with the torrent's keys and sent as a
// "Cookie" header by every web seed of the torrent.
#pragma once

#include <string>

#include <libtorrent/torrent_info.hpp>

#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace lt_ext {

// Stores cookie in keys and appends ("Cookie", cookie) to the extra headers of every web seed held
// at this moment: the direct seeds of keys and libtorrent's url and http seeds of info. Direct seeds
// added later (from tracker replies) take the stored cookie themselves.
void set_web_seed_cookie(torrent_keys& keys, lt::torrent_info& info, std::string const& cookie);

}  // namespace lt_ext
