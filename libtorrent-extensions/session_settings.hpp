// The session settings this system adds to libtorrent's. libtorrent 2.0's settings_pack takes no
// settings of ours, so they travel beside it: the downloader keeps one record per session and hands
// it to what reads it (the tick, the web peers, the tracker client, the statistics report).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lt_ext {

struct extension_settings {
    // Bytes per second; from tracker replies: the download rate limit of every web seed connection
    // opened while it is not 0.
    std::int32_t direct_download_threshold = 0;
    // A torrent's check reads and hashes every present piece.
    bool enable_full_file_check = false;
    // False drops every BitTorrent peer (web seeds stay).
    bool enable_p2p = true;
    // Web seeds in use at once, from the front of the list, and the size of the rotation bands.
    std::int32_t num_active_web_seeds = 5;
    std::int32_t num_testing_web_seeds = 2;
    // Seconds between two reorderings of a torrent's web seeds.
    std::int32_t web_seed_sort_interval = 10;
    // Seconds without download payload before a downloading torrent reports its inactivity.
    std::int32_t inactivity_interval = 15;
    // The tracker announce carries the maker's extra parameters.
    bool announce_xl = false;
    // Minutes a web seed stays barred from a piece whose hash check its data failed.
    std::int32_t url_seed_ban_duration = 1;
    // Hosts of the content servers: web seeds that tracker replies and redirects name must be on them
    // (the torrent file's own seed hosts count as well), and only they receive the torrent's Cookie.
    std::vector<std::string> content_hosts;
};

}  // namespace lt_ext
