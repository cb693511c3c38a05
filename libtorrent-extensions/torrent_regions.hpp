// Region tables of torrent files: per region code, the maker's content servers and trackers. The
// downloader selects one region before a torrent is added; the direct seeds then go to the web
// peers' fetcher and the trackers with the torrent's metadata.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace lt_ext {

// Splits a region table text at every '#' into its entries (empty pieces kept).
std::vector<std::string> split_region_entries(std::string_view text);

// Reads entries of the form "[CODE]url|url;url" into table: the code (letters, matched without
// regard to case, stored as written) is the key, the rest split at '|' and ';' its value, replacing
// an earlier entry of the same key. Entries without the bracketed code are skipped.
void parse_region_map(std::vector<std::string> const& entries, region_table& table);

// Replaces the direct seeds of keys and the trackers of info by those of region (upper-cased). The
// tables change nothing unless both are present; a code that the direct table lacks becomes "US".
void apply_region(torrent_keys& keys, lt::torrent_info& info, std::string region);

}  // namespace lt_ext
