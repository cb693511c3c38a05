// The maker's keys of a torrent file beyond the metainfo format, read from the raw bencode: the
// top-level keys outside "info" (so they never change the info-hash) and the per-file keys of the
// info dictionary's "files" list. libtorrent's torrent_info reads everything else; this record
// travels beside it and names its torrent by info-hash and its files by file index.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/span.hpp>
#include <libtorrent/torrent_info.hpp>

namespace lt_ext {

// The web seed type of the maker's content servers ("direct download"); libtorrent's own types are
// 0 (url seed) and 1 (http seed). Seeds of this type never go into libtorrent's own list.
constexpr std::uint8_t direct_seed = 2;

// Region code (as written) to its list of URLs.
using region_table = std::map<std::string, std::vector<std::string>>;

// The per-file keys, with their defaults for a missing key or one of another bencoded type.
struct file_keys {
    std::vector<std::int64_t> priorities;  // byte offsets of level boundaries ("priorities")
    std::vector<std::string> tags;         // "tags"
    std::string type;                      // "type": "alignment" and "streaming" are acted on
    std::int32_t stream_version = 0;       // "streamVersion"
    std::int32_t priority_version = -1;    // "priorityVersion"
};

struct torrent_keys {
    lt::sha1_hash info_hash;  // SHA-1 of the raw "info" section

    // "direct download" as written, later the applied region's direct URLs.
    std::vector<std::string> direct_urls;
    // The seeds of type direct_seed made from them (URLs normalised), in order.
    std::vector<lt::web_seed_entry> direct_seeds;
    region_table region_trackers;
    region_table region_direct_urls;

    std::string download_label;
    std::string locale;
    std::string launch_target;
    std::string mac_launch_target;
    std::string web_seed_cookie;

    std::int32_t autolaunch = -2;
    std::int32_t download_type = 0;
    std::int32_t choose_path = 0;
    // 0: pieces of equal priority in random order; any other value: in index order.
    std::int32_t pick_behavior = 0;

    // One entry per file of the torrent, by file index (one default entry for a single-file torrent).
    std::vector<file_keys> files;

    // The keys of file index, or the defaults when the index is outside the list.
    file_keys const& file(int index) const;
};

// Reads the keys of a whole torrent file. False, with a message in error, when the data is no
// bencoded dictionary with an "info" dictionary, or when a name or path of the torrent is not a
// plain relative path (an element that starts at the root or has a ".." component): libtorrent
// would quietly drop such elements, so the torrent is refused here instead.
bool read_torrent_keys(lt::span<char const> buffer, torrent_keys& out, std::string& error);
bool read_torrent_keys(lt::bdecode_node const& torrent, torrent_keys& out, std::string& error);

// The per-file reader: the keys of one dictionary of the "files" list into out.
void parse_file_extras(lt::bdecode_node const& file, file_keys& out);

// Splits at every '|' and ';', keeping empty pieces ("a||b" gives "a", "", "b").
std::vector<std::string> split_url_list(std::string_view text);

// A URL that splits into protocol, user information, host, optional port and path, and whose path
// holds characters that need escaping, comes back rebuilt with the path escaped; any other text as
// written.
std::string normalise_web_seed_url(std::string const& url);

// The pieces of a URL "protocol://[user@]host[:port][/path]".
struct url_parts {
    std::string protocol;
    std::string user_info;
    std::string host;
    std::string port;  // digits, or empty when the URL names none
    std::string path;  // from the first '/' after the host, query included
};
bool split_url(std::string const& url, url_parts& parts);
// Percent-escapes what a URL path may not hold; '/' and escapes already there stay.
std::string escape_url_path(std::string const& path);
// Appends c as "%XX" (upper-case hex digits), the one escape the URL writers share.
void append_percent_escape(std::string& out, unsigned char c);
// A seed of type direct_seed for url (normalised), without authorization or extra headers.
lt::web_seed_entry make_direct_seed(std::string const& url);

// The text with every invalid UTF-8 sequence replaced by '_'.
std::string sanitise_utf8(std::string_view text);

// Whether one element of a torrent's name or path may be joined under a save path: it does not
// start at the root and none of its components (split at '/' and '\\') is "..".
bool is_safe_path_element(std::string_view element);

}  // namespace lt_ext
