// Torrent files come from the network: the raw key reader must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libtorrent-extensions/torrent_file_keys.hpp"
#include "libtorrent-extensions/torrent_regions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lt_ext::torrent_keys keys;
    std::string error;
    lt::span<char const> buffer(reinterpret_cast<char const*>(data), static_cast<std::ptrdiff_t>(size));
    if (lt_ext::read_torrent_keys(buffer, keys, error)) {
        for (lt_ext::file_keys const& file : keys.files) {
            (void)file.priorities.size();
        }
    }
    // The same bytes as a region table and as a URL.
    std::string text(reinterpret_cast<char const*>(data), size);
    lt_ext::region_table table;
    lt_ext::parse_region_map(lt_ext::split_region_entries(text), table);
    (void)lt_ext::normalise_web_seed_url(text);
    (void)lt_ext::sanitise_utf8(text);
    return 0;
}
