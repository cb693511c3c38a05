#include "libtorrent-extensions/web_seed_cookie.hpp"

#include <vector>

namespace lt_ext {

void set_web_seed_cookie(torrent_keys& keys, lt::torrent_info& info, std::string const& cookie) {
    keys.web_seed_cookie = cookie;
    for (lt::web_seed_entry& seed : keys.direct_seeds) {
        seed.extra_headers.emplace_back("Cookie", cookie);
    }
    std::vector<lt::web_seed_entry> seeds = info.web_seeds();
    for (lt::web_seed_entry& seed : seeds) {
        seed.extra_headers.emplace_back("Cookie", cookie);
    }
    info.set_web_seeds(std::move(seeds));
}

}  // namespace lt_ext
