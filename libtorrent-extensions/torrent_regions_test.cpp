/*
 * Checks how region tables are parsed and applied, and that the web seed cookie reaches the seeds.
 * Most tests build a small torrent in memory and read the same bytes twice, once for the extra
 * keys and once as libtorrent metadata. They then change both halves in one call and compare the
 * seed and tracker URLs that result, in order.
 */
#include "libtorrent-extensions/torrent_regions.hpp"

#include <gtest/gtest.h>

#include "libtorrent-extensions/test_torrents.hpp"
#include "libtorrent-extensions/web_seed_cookie.hpp"

namespace lt_ext {
namespace {

using testing::bencoded;
using testing::make_torrent_entry;

// The text mixes good and bad entries: "junk" has no bracketed code and "[U1]g" has a digit in it,
// so both are skipped, while "[]e" is stored under the empty code.
TEST(RegionTables, EntriesAreKeyedByTheirCodeAsWritten) {
    region_table table;
    parse_region_map(split_region_entries("[us]a#[EU]b|c;d#junk#[]e#x[KR]f#[U1]g#[EU]h||i"), table);
    EXPECT_EQ(table.at("us"), std::vector<std::string>{"a"});
    // A later entry of the same code replaces the earlier one; empty pieces stay.
    EXPECT_EQ(table.at("EU"), (std::vector<std::string>{"h", "", "i"}));
    EXPECT_EQ(table.at(""), std::vector<std::string>{"e"});
    EXPECT_EQ(table.at("KR"), std::vector<std::string>{"f"});
    EXPECT_EQ(table.count("U1"), 0u);
    // The four keys are "us", "EU", "KR" and the empty one; the second "[EU]" overwrote b, c, d
    // instead of adding a key.
    EXPECT_EQ(table.size(), 4u);
}

// Both halves come from the same bytes, as apply_region and set_web_seed_cookie take them as a
// pair.
struct Metadata {
    torrent_keys keys;
    std::shared_ptr<lt::torrent_info> info;
};

// A torrent with one announce tracker, one url-list seed, one direct seed and the two tables.
Metadata torrent_with(char const* direct_table, char const* tracker_table) {
    lt::entry torrent = make_torrent_entry({{"pack/a.bin", 20000}, {"pack/b.bin", 100}}, 16384);
    torrent["announce"] = "http://announce.example/announce";
    torrent["url-list"] = "http://urllist.example/";
    torrent["direct download"] = "http://direct.example/";
    // A null table leaves its key out of the torrent altogether, which is how the cases without a
    // table are made.
    if (direct_table != nullptr) {
        torrent["region direct urls"] = direct_table;
    }
    if (tracker_table != nullptr) {
        torrent["region trackers"] = tracker_table;
    }
    std::vector<char> buffer = bencoded(torrent);
    Metadata metadata;
    std::string error;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    EXPECT_TRUE(read_torrent_keys(buffer, metadata.keys, error)) << error;
    metadata.info = std::make_shared<lt::torrent_info>(buffer, lt::from_span);
    return metadata;
}

// Keeps the order of the seeds, so the comparisons check order as well as content.
std::vector<std::string> direct_seed_urls(torrent_keys const& keys) {
    std::vector<std::string> urls;
    for (lt::web_seed_entry const& seed : keys.direct_seeds) {
        urls.push_back(seed.url);
    }
    return urls;
}

// Also checks that each tracker is in tier 0, which holds for the original announce and for those
// a region adds.
std::vector<std::string> tracker_urls(lt::torrent_info const& info) {
    std::vector<std::string> urls;
    for (lt::announce_entry const& tracker : info.trackers()) {
        EXPECT_EQ(tracker.tier, 0);
        urls.push_back(tracker.url);
    }
    return urls;
}

// Each row gives the two tables, the region asked for, and the seeds and trackers expected
// afterwards. The original lists are expected wherever a table has nothing to apply.
TEST(RegionTables, ApplyingARegion) {
    struct Case {
        char const* name;
        char const* direct_table;
        char const* tracker_table;
        char const* region;
        std::vector<std::string> seeds;
        std::vector<std::string> trackers;
    };
    std::vector<std::string> const original_seeds{"http://direct.example/"};
    std::vector<std::string> const original_trackers{"http://announce.example/announce"};
    for (Case const& c : {
             // In this row "eu" is upper-cased to "EU" and found. In the next, "us" becomes "US",
             // which differs from the stored key "us"; the fallback is "US" as well, so both
             // lookups miss and everything stays.
             Case{"code matched without regard to case", "[us]http://us/#[EU]http://eu/a|http://eu/b",
                  "[EU]http://t.eu/1|http://t.eu/2", "eu", {"http://eu/a", "http://eu/b"},
                  {"http://t.eu/1", "http://t.eu/2"}},
             Case{"a key written in lower case is never found", "[us]http://us/#[EU]http://eu/", "[EU]http://t.eu/",
                  "us", original_seeds, original_trackers},
             Case{"no tracker table: nothing changes", "[US]http://us/", nullptr, "US", original_seeds,
                  original_trackers},
             Case{"no direct table: nothing changes", nullptr, "[US]http://t.us/", "US", original_seeds,
                  original_trackers},
             Case{"an unknown code falls back to US", "[US]http://us/", "[US]http://t.us/", "zz", {"http://us/"},
                  {"http://t.us/"}},
             Case{"a region without trackers keeps the announce", "[US]http://us/#[KR]http://kr/",
                  "[US]http://t.us/", "kr", {"http://kr/"}, original_trackers},
             Case{"an empty code changes nothing", "[US]http://us/", "[US]http://t.us/", "", original_seeds,
                  original_trackers},
             Case{"URLs are normalised as seeds", "[US]http://us/a b", "[US]http://t.us/", "US", {"http://us/a%20b"},
                  {"http://t.us/"}},
         }) {
        // A fresh torrent for each row, since apply_region changes both halves in place.
        Metadata metadata = torrent_with(c.direct_table, c.tracker_table);
        apply_region(metadata.keys, *metadata.info, c.region);
        EXPECT_EQ(direct_seed_urls(metadata.keys), c.seeds) << c.name;
        EXPECT_EQ(tracker_urls(*metadata.info), c.trackers) << c.name;
        // libtorrent's own web seeds are never touched by a region.
        ASSERT_EQ(metadata.info->web_seeds().size(), 1u) << c.name;
        EXPECT_EQ(metadata.info->web_seeds()[0].url, "http://urllist.example/") << c.name;
    }
}

// The space in the first region's URL is the point: its seed carries "%20" while direct_urls keeps
// the space. Removal has to compare normalised forms, or the US seed would survive beside the EU
// one.
TEST(RegionTables, ASecondRegionReplacesTheFirstRegionsSeeds) {
    Metadata metadata = torrent_with("[US]http://us/x y#[EU]http://eu/", "[US]http://t.us/#[EU]http://t.eu/");
    apply_region(metadata.keys, *metadata.info, "US");
    apply_region(metadata.keys, *metadata.info, "EU");
    EXPECT_EQ(direct_seed_urls(metadata.keys), std::vector<std::string>{"http://eu/"});
    // direct_urls must follow the seeds, since the next call finds the seeds to remove through it.
    EXPECT_EQ(metadata.keys.direct_urls, std::vector<std::string>{"http://eu/"});
    EXPECT_EQ(tracker_urls(*metadata.info), std::vector<std::string>{"http://t.eu/"});
}

// With no region tables the torrent holds one direct seed in the keys and one url-list seed in the
// metadata, so the test covers both places where seeds are kept.
TEST(WebSeedCookie, EverySeedHeldNowGetsTheCookieHeader) {
    Metadata metadata = torrent_with(nullptr, nullptr);
    set_web_seed_cookie(metadata.keys, *metadata.info, "session=42");
    EXPECT_EQ(metadata.keys.web_seed_cookie, "session=42");
    using headers = lt::web_seed_entry::headers_t;
    // The whole header list is compared, so a second or repeated header would fail too.
    headers const expected{{"Cookie", "session=42"}};
    ASSERT_EQ(metadata.keys.direct_seeds.size(), 1u);
    EXPECT_EQ(metadata.keys.direct_seeds[0].extra_headers, expected);
    ASSERT_EQ(metadata.info->web_seeds().size(), 1u);
    EXPECT_EQ(metadata.info->web_seeds()[0].extra_headers, expected);
}

}  // namespace
}  // namespace lt_ext
