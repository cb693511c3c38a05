/*
 * Tests the key reader and its helpers on torrents built in memory: a generated entry is changed,
 * bencoded and read back, and the record is compared with literal values. three_file_torrent
 * supplies the usual base entry and read_ok the reads that must succeed; tests of refusals call
 * read_torrent_keys themselves to see the message. Some tests also load the same bytes with
 * lt::torrent_info, to compare info-hashes or to show what libtorrent does with web seeds and
 * unsafe paths.
 */
#include "libtorrent-extensions/torrent_file_keys.hpp"

#include <gtest/gtest.h>

#include <libtorrent/torrent_info.hpp>

#include "libtorrent-extensions/test_torrents.hpp"

namespace lt_ext {
namespace {

using testing::bencoded;
using testing::file_entry;
using testing::int_list;
using testing::make_torrent_entry;
using testing::string_list;

// The sizes add up to 48868 bytes, which is three pieces of 16384. Several files under one
// directory give the entry the "files" list that file_entry needs. No data is passed, since these
// tests never look at piece hashes.
lt::entry three_file_torrent() {
    return make_torrent_entry({{"pack/Data/common.kvr", 40000}, {"pack/alignment", 8768}, {"pack/readme.txt", 100}},
                              16384);
}

torrent_keys read_ok(lt::entry const& torrent) {
    torrent_keys keys;
    std::string error;
    std::vector<char> buffer = bencoded(torrent);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. After a failure the caller goes on with whatever the record holds.
    EXPECT_TRUE(read_torrent_keys(buffer, keys, error)) << error;
    return keys;
}

// The values set here differ from the defaults, so a key that is not read shows up as a failure.
TEST(TorrentFileKeys, EveryKeyReadsBack) {
    lt::entry torrent = three_file_torrent();
    torrent["direct download"] = "http://cdn.example/a|http://cdn.example/b";
    // '#' stands between two regions here; the EU list checked below must hold its own URL alone.
    torrent["region direct urls"] = "[US]http://us.example/#[EU]http://eu.example/";
    torrent["region trackers"] = "[US]http://t.us/announce";
    torrent["download label"] = "Game";
    torrent["locale"] = "enUS";
    torrent["launch target"] = "Game.exe";
    torrent["mac launch target"] = "Game.app";
    torrent["download type"] = 3;
    torrent["choose path"] = 1;
    torrent["pick behavior"] = 1;
    torrent["autolaunch"] = 7;
    // A reference into the entry, so these edits change torrent itself. They sit inside "info" and
    // therefore change the info-hash.
    lt::entry& first = file_entry(torrent, 0);
    first["priorities"] = int_list({16384, 32768});
    first["tags"] = string_list({"enUS", "NEXT"});
    first["type"] = "streaming";
    first["streamVersion"] = 4;
    first["priorityVersion"] = 1;
    file_entry(torrent, 1)["type"] = "alignment";

    torrent_keys keys = read_ok(torrent);
    std::vector<char> buffer = bencoded(torrent);
    lt::torrent_info info(buffer, lt::from_span);
    // libtorrent hashes the same bytes, per-file keys included, so equality shows that the reader
    // hashes the info section as written.
    EXPECT_EQ(keys.info_hash, info.info_hashes().v1);

    EXPECT_EQ(keys.direct_urls, (std::vector<std::string>{"http://cdn.example/a", "http://cdn.example/b"}));
    // Must be fatal, as the next line indexes the list.
    ASSERT_EQ(keys.direct_seeds.size(), 2u);
    EXPECT_EQ(keys.direct_seeds[1].url, "http://cdn.example/b");
    EXPECT_EQ(keys.region_direct_urls.at("EU"), std::vector<std::string>{"http://eu.example/"});
    EXPECT_EQ(keys.region_trackers.at("US"), std::vector<std::string>{"http://t.us/announce"});
    EXPECT_EQ(keys.download_label, "Game");
    EXPECT_EQ(keys.locale, "enUS");
    EXPECT_EQ(keys.launch_target, "Game.exe");
    EXPECT_EQ(keys.mac_launch_target, "Game.app");
    EXPECT_EQ(keys.download_type, 3);
    EXPECT_EQ(keys.choose_path, 1);
    EXPECT_EQ(keys.pick_behavior, 1);
    EXPECT_EQ(keys.autolaunch, 7);

    ASSERT_EQ(keys.files.size(), 3u);
    EXPECT_EQ(keys.files[0].priorities, (std::vector<std::int64_t>{16384, 32768}));
    EXPECT_EQ(keys.files[0].tags, (std::vector<std::string>{"enUS", "NEXT"}));
    EXPECT_EQ(keys.files[0].type, "streaming");
    EXPECT_EQ(keys.files[0].stream_version, 4);
    EXPECT_EQ(keys.files[0].priority_version, 1);
    EXPECT_EQ(keys.files[1].type, "alignment");
    // File 2 was given no keys of its own.
    EXPECT_EQ(keys.files[2].priority_version, -1);
    // Index 7 is outside the three files, so the shared defaults answer.
    EXPECT_TRUE(keys.file(7).tags.empty());
}

TEST(TorrentFileKeys, TopLevelKeysLeaveTheInfoHashAlone) {
    lt::entry plain = three_file_torrent();
    // A deep copy: the keys added next do not reach plain.
    lt::entry extended = plain;
    extended["direct download"] = "http://cdn.example/a";
    extended["region trackers"] = "[US]http://t.us/announce";
    extended["autolaunch"] = 1;
    std::vector<char> plain_buffer = bencoded(plain);
    std::vector<char> extended_buffer = bencoded(extended);
    EXPECT_EQ(lt::torrent_info(plain_buffer, lt::from_span).info_hashes().v1,
              lt::torrent_info(extended_buffer, lt::from_span).info_hashes().v1);
    // The same comparison for the reader's own hash.
    EXPECT_EQ(read_ok(plain).info_hash, read_ok(extended).info_hash);
}

TEST(TorrentFileKeys, SingleFileTorrentHasTheDefaults) {
    // One path without a directory yields no "files" list, so the reader makes a single default
    // entry.
    torrent_keys keys = read_ok(make_torrent_entry({{"single.bin", 1000}}, 16384));
    ASSERT_EQ(keys.files.size(), 1u);
    EXPECT_TRUE(keys.files[0].priorities.empty());
    EXPECT_TRUE(keys.files[0].tags.empty());
    EXPECT_TRUE(keys.files[0].type.empty());
    EXPECT_EQ(keys.files[0].stream_version, 0);
    EXPECT_EQ(keys.files[0].priority_version, -1);
    EXPECT_EQ(keys.autolaunch, -2);
    EXPECT_TRUE(keys.direct_seeds.empty());
}

// Two cases differ: a key whose whole value has another type gives the default, while a list with
// wrong elements keeps its length.
TEST(TorrentFileKeys, KeysOfAnotherTypeCountAsMissing) {
    lt::entry torrent = three_file_torrent();
    torrent["direct download"] = 5;
    torrent["download label"] = int_list({1});
    // Text that looks like a number is still a string and is not converted.
    torrent["autolaunch"] = "9";
    torrent["pick behavior"] = "1";
    lt::entry& first = file_entry(torrent, 0);
    first["priorities"] = string_list({"x"});
    first["tags"] = int_list({3});
    first["type"] = 2;
    first["priorityVersion"] = "0";
    // Not a list at all, so no priorities result, unlike the one-element list of file 0, which
    // gives a single 0.
    file_entry(torrent, 1)["priorities"] = "100";

    torrent_keys keys = read_ok(torrent);
    EXPECT_TRUE(keys.direct_seeds.empty());
    EXPECT_TRUE(keys.download_label.empty());
    EXPECT_EQ(keys.autolaunch, -2);
    EXPECT_EQ(keys.pick_behavior, 0);
    // Elements of another type inside the lists read as 0 and as the empty text.
    EXPECT_EQ(keys.files[0].priorities, std::vector<std::int64_t>{0});
    EXPECT_EQ(keys.files[0].tags, std::vector<std::string>{""});
    EXPECT_TRUE(keys.files[0].type.empty());
    EXPECT_EQ(keys.files[0].priority_version, -1);
    EXPECT_TRUE(keys.files[1].priorities.empty());
}

TEST(TorrentFileKeys, IntegersAreKeptAsSigned32BitValues) {
    lt::entry torrent = three_file_torrent();
    // This is 2^32 + 5; its low 32 bits are 5.
    torrent["download type"] = std::int64_t{0x100000005};
    file_entry(torrent, 0)["streamVersion"] = std::int64_t{-1};
    torrent_keys keys = read_ok(torrent);
    EXPECT_EQ(keys.download_type, 5);
    EXPECT_EQ(keys.files[0].stream_version, -1);
}

TEST(TorrentFileKeys, DirectDownloadGivesDirectSeedsInOrderAndKeepsEmptyPieces) {
    struct Case {
        std::string value;
        std::vector<std::string> urls;
    };
    // "first|" ends in a separator and "a||b" has two in a row; both must yield an empty piece,
    // and a seed for it.
    for (Case const& c : {Case{"first|second;third", {"first", "second", "third"}},
                          Case{"first|", {"first", ""}}, Case{"a||b", {"a", "", "b"}}}) {
        lt::entry torrent = three_file_torrent();
        torrent["direct download"] = c.value;
        // The standard web seed key, which gives libtorrent one seed of its own to find.
        torrent["url-list"] = "http://url-list.example/";
        torrent_keys keys = read_ok(torrent);
        EXPECT_EQ(keys.direct_urls, c.urls) << c.value;
        ASSERT_EQ(keys.direct_seeds.size(), c.urls.size()) << c.value;
        for (size_t i = 0; i < c.urls.size(); ++i) {
            EXPECT_EQ(keys.direct_seeds[i].type, direct_seed);
            // None of the pieces contains "://", so normalising returns each as written.
            EXPECT_EQ(keys.direct_seeds[i].url, c.urls[i]);
            EXPECT_TRUE(keys.direct_seeds[i].extra_headers.empty());
        }
        // libtorrent's own list keeps the url-list seed only: direct seeds never reach it.
        std::vector<char> buffer = bencoded(torrent);
        lt::torrent_info info(buffer, lt::from_span);
        ASSERT_EQ(info.web_seeds().size(), 1u);
        EXPECT_EQ(info.web_seeds()[0].type, lt::web_seed_entry::url_seed);
    }
}

TEST(TorrentFileKeys, LabelsWithInvalidUtf8GetUnderscores) {
    lt::entry torrent = three_file_torrent();
    // 0xFF can start no sequence, C3 A9 is a valid pair that stays, and the last C3 is cut off by
    // the end of the text: two underscores in all.
    torrent["download label"] = std::string("Ga\xffme \xc3\xa9t\xc3");
    torrent["locale"] = std::string("\xed\xa0\x80x");  // an encoded surrogate
    torrent_keys keys = read_ok(torrent);
    EXPECT_EQ(keys.download_label, "Ga_me \xc3\xa9t_");
    // ED A0 80 decodes to 0xD800. The three bytes are well formed, so they are taken together and
    // give one '_', not three.
    EXPECT_EQ(keys.locale, "_x");
    EXPECT_EQ(sanitise_utf8("\xc0\xaf"), "_");                  // overlong '/'
    // A valid four-byte sequence comes through unchanged.
    EXPECT_EQ(sanitise_utf8("\xf0\x9f\x98\x80!"), "\xf0\x9f\x98\x80!");
}

// libtorrent quietly drops such elements while it loads the torrent, so the refusal must come from
// the raw bencode.
TEST(TorrentFileKeys, PathsThatLeaveTheSavePathAreRefused) {
    struct Case {
        char const* key;
        std::vector<std::string> path;
    };
    // The cases cover a plain "..", a start at either kind of slash, ".." hidden inside one
    // element with either separator, and the second spelling of the key.
    for (Case const& c : {Case{"path", {"..", "evil.bin"}}, Case{"path", {"/etc", "passwd"}},
                          Case{"path", {"Data", "a/../../x"}}, Case{"path", {"Data\\..\\..", "x"}},
                          Case{"path.utf-8", {"..", "x"}}, Case{"path", {"\\root", "x"}}}) {
        lt::entry torrent = three_file_torrent();
        // "path" replaces the good list, while "path.utf-8" is added beside it, so that case fails
        // only if the reader checks both keys.
        file_entry(torrent, 2)[c.key] = string_list(c.path);
        std::vector<char> buffer = bencoded(torrent);

        // libtorrent takes the torrent and rewrites the element into something harmless.
        lt::error_code ec;
        lt::torrent_info info(buffer, ec, lt::from_span);
        // Shows that libtorrent accepts the torrent, so its loading alone would not refuse the
        // path.
        ASSERT_FALSE(ec) << ec.message();
        std::string loaded = info.files().file_path(lt::file_index_t(2));
        // rfind from position 0 can match only at the start, so this tests for the prefix "pack/".
        EXPECT_EQ(loaded.rfind("pack/", 0), 0u) << loaded;
        EXPECT_TRUE(is_safe_path_element(loaded)) << loaded;
        torrent_keys keys;
        std::string error;
        EXPECT_FALSE(read_torrent_keys(buffer, keys, error)) << c.path[0];
        EXPECT_NE(error.find("file 2 is not a plain relative path"), std::string::npos) << error;
    }

    lt::entry named = three_file_torrent();
    // The file paths stay good, so only the check of the name can refuse this torrent.
    named["info"]["name"] = "..";
    torrent_keys keys;
    std::string error;
    std::vector<char> buffer = bencoded(named);
    EXPECT_FALSE(read_torrent_keys(buffer, keys, error));
    EXPECT_NE(error.find("torrent name"), std::string::npos) << error;

    lt::entry harmless = three_file_torrent();
    // Dots are refused only as a component that is exactly "..".
    file_entry(harmless, 2)["path"] = string_list({"a..b", ".x", "..."});
    // The expectation inside read_ok is the whole check, so the result is dropped.
    read_ok(harmless);
}

TEST(TorrentFileKeys, DataThatIsNoTorrentIsRefusedWithAReason) {
    struct Case {
        std::string data;
        char const* reason;
    };
    std::vector<char> good = bencoded(three_file_torrent());
    // In order: data that ends after a key, a valid list instead of a dictionary, an "info" that
    // is an integer, and a good torrent without its final 'e'.
    for (Case const& c : {Case{"d4:info", "not valid bencode"}, Case{"li1ee", "not a dictionary"},
                          Case{"d4:infoi1ee", "no info dictionary"},
                          Case{std::string(good.begin(), good.end() - 1), "not valid bencode"}}) {
        torrent_keys keys;
        std::string error;
        // The explicit length passes exactly the bytes of the case, with no terminating zero.
        EXPECT_FALSE(read_torrent_keys(lt::span<char const>(c.data.data(), std::ptrdiff_t(c.data.size())), keys,
                                       error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(TorrentFileKeys, WebSeedUrlsAreEscapedOnlyWhenTheirPathNeedsIt) {
    struct Case {
        char const* in;
        char const* out;
    };
    // The rebuilt URLs keep user information, port and brackets, and é is escaped byte by byte as
    // "%C3%A9". A lone '%' becomes "%25", but "%20" is not escaped again. "host:port" has no
    // numeric port, so that text comes back as written although its path has a space.
    for (Case const& c : {
             Case{"http://cdn.example:8080/game data/a b", "http://cdn.example:8080/game%20data/a%20b"},
             Case{"http://user:pw@cdn.example/x\xc3\xa9", "http://user:pw@cdn.example/x%C3%A9"},
             Case{"http://cdn.example/ok/path?x=1&y=2", "http://cdn.example/ok/path?x=1&y=2"},
             Case{"http://cdn.example/already%20escaped", "http://cdn.example/already%20escaped"},
             Case{"http://cdn.example/100%", "http://cdn.example/100%25"},
             Case{"http://[::1]:81/a b", "http://[::1]:81/a%20b"},
             Case{"no scheme here/a b", "no scheme here/a b"},
             Case{"http://host:port/a b", "http://host:port/a b"},
             Case{"", ""},
         }) {
        EXPECT_EQ(normalise_web_seed_url(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace lt_ext
