/*
 * Turns a region table's text into lists of URLs per region code, and swaps a torrent's direct
 * seeds and trackers for those of one region. The text is first cut into entries, then a PCRE2
 * pattern separates each entry's code from its URLs. Applying a region changes the torrent's keys
 * and its metadata together, and keeps the record of direct URLs in step with the seeds so that a
 * later region can replace them again.
 */
#include "libtorrent-extensions/torrent_regions.hpp"

// Must stand before the include: it makes the unsuffixed pcre2_ names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <libtorrent/announce_entry.hpp>

namespace lt_ext {

namespace {

// Not anchored, so text ahead of the bracket is ignored. The code may be empty, but a digit in it
// prevents the match.
constexpr char region_entry_pattern[] = "\\[([A-Z]*)\\](.*)";

struct code_deleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct match_deleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

std::vector<std::string> split_region_entries(std::string_view text) {
    std::vector<std::string> entries(1);
    for (char c : text) {
        if (c == '#') {
            entries.emplace_back();
        } else {
            entries.back() += c;
        }
    }
    return entries;
}

void parse_region_map(std::vector<std::string> const& entries, region_table& table) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    std::unique_ptr<pcre2_code, code_deleter> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(region_entry_pattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS,
                      &error_code, &error_offset, nullptr));
    if (!code) {
        return;
    }
    // Room for the whole match and the two groups.
    std::unique_ptr<pcre2_match_data, match_deleter> match(pcre2_match_data_create(3, nullptr));
    if (!match) {
        return;
    }
    for (std::string const& entry : entries) {
        int found = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(entry.data()), entry.size(), 0, 0,
                                match.get(), nullptr);
        // A match returns 3, since both groups take part even when empty; no match or an error is
        // negative.
        if (found < 3) {
            continue;
        }
        // Offsets come in start/end pairs, pair 0 being the whole match. For "[EU]b|c;d" group 1
        // is 1 to 3 ("EU") and group 2 is 4 to 9 ("b|c;d").
        PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
        std::string key = entry.substr(offsets[2], offsets[3] - offsets[2]);
        std::string urls = entry.substr(offsets[4], offsets[5] - offsets[4]);
        table[key] = split_url_list(urls);
    }
}

void apply_region(torrent_keys& keys, lt::torrent_info& info, std::string region) {
    for (char& c : region) {
        // The cast matters: toupper is undefined for a negative char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (region.empty() || keys.region_direct_urls.empty() || keys.region_trackers.empty()) {
        return;
    }
    if (keys.region_direct_urls.find(region) == keys.region_direct_urls.end()) {
        // The fallback also governs the tracker lookup below, even if the tracker table knows the
        // original code.
        region = "US";
    }
    auto direct = keys.region_direct_urls.find(region);
    if (direct != keys.region_direct_urls.end()) {
        // The seeds made from the URLs as written carry them normalised, so compare in that form.
        std::vector<std::string> old_seeds;
        for (std::string const& url : keys.direct_urls) {
            old_seeds.push_back(normalise_web_seed_url(url));
        }
        // Seeds of another type, or whose URL is not among the old direct URLs, stay.
        std::erase_if(keys.direct_seeds, [&](lt::web_seed_entry const& seed) {
            return seed.type == direct_seed &&
                   std::find(old_seeds.begin(), old_seeds.end(), seed.url) != old_seeds.end();
        });
        keys.direct_urls.clear();
        for (std::string const& url : direct->second) {
            keys.direct_seeds.push_back(make_direct_seed(url));
            keys.direct_urls.push_back(url);
        }
    }
    auto trackers = keys.region_trackers.find(region);
    if (trackers != keys.region_trackers.end()) {
        info.clear_trackers();
        for (std::string const& url : trackers->second) {
            info.add_tracker(url, 0, lt::announce_entry::source_client);
        }
    }
}

}  // namespace lt_ext
