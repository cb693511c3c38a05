/*
 * Builds the announce URL with the extra download statistics, sends it over HTTP, reads the
 * tracker's bencoded reply and brings the web seeds in line with its "direct" part. The steps are
 * separate functions joined by plain structs: an announce_request becomes a URL, the response body
 * becomes a tracker_reply, and its direct_answer drives the web fetcher. Sending reports failures
 * in its outcome and parsing by its return value. The list returned when an answer is applied can
 * be passed on to the message builder.
 */
#include "libtorrent-extensions/tracker_extensions.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <libtorrent/address.hpp>
#include <libtorrent/bdecode.hpp>

#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace lt_ext {

namespace {

// Takes a pointer and a length because hashes are raw bytes that may include zero. Letters, digits
// and "-_.~" pass through; the rest is escaped, so "t 42" becomes "t%2042".
std::string url_escape(char const* data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            append_percent_escape(out, c);
        }
    }
    return out;
}

// Makes a copy: the views that bdecode hands out point into the reply buffer and must not outlive
// it.
std::string text_of(lt::string_view view) { return std::string(view.data(), view.size()); }

}  // namespace

void read_compact_peers(lt::string_view compact, bool v6, std::vector<std::pair<std::string, int>>& peers) {
    size_t const address_size = v6 ? 16 : 4;
    // Runs only while a whole entry is left. With IPv4, 13 bytes give peers at 0 and 6, and the
    // last byte is dropped.
    for (size_t at = 0; at + address_size + 2 <= compact.size(); at += address_size + 2) {
        // Reads through unsigned char, as a negative char would spoil both the dotted address and
        // the port.
        auto byte = [&](size_t i) { return static_cast<unsigned char>(compact[at + i]); };
        std::string address;
        if (v6) {
            lt::address_v6::bytes_type bytes;
            std::copy(compact.begin() + static_cast<std::ptrdiff_t>(at),
                      compact.begin() + static_cast<std::ptrdiff_t>(at + 16), bytes.begin());
            address = lt::address_v6(bytes).to_string();
        } else {
            address = std::to_string(byte(0)) + "." + std::to_string(byte(1)) + "." + std::to_string(byte(2)) + "." +
                      std::to_string(byte(3));
        }
        // The port is big-endian: bytes 0x1a 0xe1 give 26 * 256 + 225 = 6881.
        peers.emplace_back(std::move(address), static_cast<int>(byte(address_size) << 8 | byte(address_size + 1)));
    }
}

// The buffer is ample: the three 64-bit numbers take at most 20 characters each and the rest is
// fixed text. The xl flag is sent even when send_stats is off, as it is not a byte count.
std::string direct_parameters(announce_request const& request) {
    char text[1024];
    std::snprintf(text, sizeof text, "&direct=%" PRId64 "&stats=xl,%d,ls,%" PRId64 ",le,%" PRId64,
                  request.send_stats ? request.direct : 0, request.xl ? 1 : 0, request.send_stats ? request.ls : 0,
                  request.send_stats ? request.le : 0);
    return text;
}

std::string announce_url(std::string const& tracker, announce_request const& request) {
    // Every byte count in the URL goes through here, so send_stats turns them all to 0 in one
    // place; direct_parameters applies the same rule to its own.
    auto counted = [&](std::int64_t value) { return std::to_string(request.send_stats ? value : 0); };
    std::string url = tracker;
    url += tracker.find('?') == std::string::npos ? "?" : "&";
    url += "info_hash=" + url_escape(request.info_hash.data(), request.info_hash.size());
    url += "&peer_id=" + url_escape(request.peer_id.data(), request.peer_id.size());
    url += "&port=" + std::to_string(request.port);
    url += "&uploaded=" + counted(request.uploaded);
    url += "&downloaded=" + counted(request.downloaded);
    url += "&left=" + counted(request.left);
    url += "&corrupt=" + counted(request.corrupt);
    url += "&redundant=" + counted(request.redundant);
    // Holds the key easily: 32 bits are at most 8 hex digits and a terminator.
    char key[16];
    std::snprintf(key, sizeof key, "%x", request.key);
    url += "&compact=1&numwant=" + std::to_string(request.num_want) + "&key=" + key + "&no_peer_id=1";
    url += direct_parameters(request);
    url += "&supportcrypto=1";
    if (!request.tracker_id.empty()) {
        url += "&trackerid=" + url_escape(request.tracker_id.data(), request.tracker_id.size());
    }
    if (!request.event.empty()) {
        url += "&event=" + request.event;
    }
    return url;
}

bool parse_tracker_reply(lt::span<char const> body, tracker_reply& reply, std::string& error) {
    lt::error_code ec;
    lt::bdecode_node root = lt::bdecode(body, ec);
    // On failure only error is written; reply keeps what it held before.
    if (ec || root.type() != lt::bdecode_node::dict_t) {
        error = ec ? ec.message() : std::string("the reply is not a dictionary");
        return false;
    }
    // Resets the reply, so an object used for an earlier announce carries over no peers, tracker
    // id or direct URLs.
    reply = tracker_reply();
    reply.failure_reason = text_of(root.dict_find_string_value("failure reason"));
    reply.warning_message = text_of(root.dict_find_string_value("warning message"));
    reply.interval = static_cast<std::int32_t>(root.dict_find_int_value("interval", 1800));
    reply.min_interval = static_cast<std::int32_t>(root.dict_find_int_value("min interval", 0));
    reply.complete = static_cast<std::int32_t>(root.dict_find_int_value("complete", -1));
    reply.incomplete = static_cast<std::int32_t>(root.dict_find_int_value("incomplete", -1));
    reply.tracker_id = text_of(root.dict_find_string_value("tracker id"));
    // The typed lookups yield an empty node when the key is absent or has another type, so a
    // "peers" list falls through to the second branch.
    if (lt::bdecode_node peers = root.dict_find_string("peers")) {
        read_compact_peers(peers.string_value(), false, reply.peers);
    } else if (lt::bdecode_node list = root.dict_find_list("peers")) {
        for (int i = 0; i < list.list_size(); ++i) {
            lt::bdecode_node peer = list.list_at(i);
            if (peer.type() != lt::bdecode_node::dict_t) {
                continue;
            }
            std::string ip = text_of(peer.dict_find_string_value("ip"));
            std::int64_t port = peer.dict_find_int_value("port", -1);
            // The default of -1 for a missing port fails this test, as do 0 and values above
            // 65535. The address is kept as text and not parsed here.
            if (!ip.empty() && port > 0 && port < 65536) {
                reply.peers.emplace_back(ip, static_cast<int>(port));
            }
        }
    }
    if (lt::bdecode_node peers6 = root.dict_find_string("peers6")) {
        read_compact_peers(peers6.string_value(), true, reply.peers);
    }
    if (lt::bdecode_node direct = root.dict_find_dict("direct")) {
        if (lt::bdecode_node urls = direct.dict_find_string("url")) {
            // Set by "url" alone, even if its text is empty. A "direct" that carries only a
            // threshold leaves it false, and the torrent file's list then stays in force.
            reply.direct.present = true;
            std::string text = text_of(urls.string_value());
            // Adjacent separators merge; one at either end still gives an empty first or last URL.
            size_t start = 0;
            // For "a||b" the first bar is at 1 and the next URL starts at 3, giving "a" and "b".
            // "|a" gives an empty URL and "a"; "a|" finds nothing after the bar and adds an empty
            // one.
            for (;;) {
                size_t bar = text.find('|', start);
                std::string token = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
                reply.direct.urls.push_back(normalise_web_seed_url(token));
                if (bar == std::string::npos) {
                    break;
                }
                start = text.find_first_not_of('|', bar);
                if (start == std::string::npos) {
                    reply.direct.urls.emplace_back();
                    break;
                }
            }
        }
        if (lt::bdecode_node threshold = direct.dict_find_int("threshold")) {
            reply.direct.threshold = static_cast<std::int32_t>(threshold.int_value());
        }
    }
    return true;
}

std::vector<std::string> apply_direct_answer(web_fetcher& fetcher, lt::torrent_handle const& handle,
                                             std::vector<std::string> const& torrent_direct_urls,
                                             std::string const& cookie, direct_answer const& answer,
                                             std::int32_t& threshold_setting) {
    // An answer that is present replaces the torrent file's list as a whole; the two are not
    // merged.
    std::vector<std::string> list = answer.present ? answer.urls : torrent_direct_urls;
    web_seed_origin origin = answer.present ? web_seed_origin::tracker : web_seed_origin::torrent_file;
    if (answer.threshold > 0) {
        threshold_setting = answer.threshold;
        // Changes one field of the current settings and hands the whole set back, so the others
        // keep their values.
        web_fetcher_settings settings = fetcher.settings();
        settings.direct_download_threshold = answer.threshold;
        fetcher.apply_settings(settings);
    }
    // Taken before anything changes: both the removals and the additions below are decided against
    // this snapshot.
    std::vector<std::string> existing = fetcher.web_seeds(handle);
    std::set<std::string> removals;
    for (std::string const& url : existing) {
        if (std::find(list.begin(), list.end(), url) == list.end()) {
            removals.insert(url);
            // Seeds about to go join the list too, so the returned list names them along with the
            // ones that stay or come.
            list.push_back(url);
        }
    }
    // Swaps each element with a random one at or before it. Lists of none or one skip the loop.
    for (size_t i = 1; i < list.size(); ++i) {
        std::swap(list[i], list[static_cast<size_t>(std::rand()) % (i + 1)]);
    }
    web_fetcher::headers headers;
    if (!cookie.empty()) {
        headers.emplace_back("Cookie", cookie);
    }
    for (std::string const& url : list) {
        // Removals are tested first, since their URLs are in the list as well. Of the rest, only
        // non-empty URLs not yet held are added. The fetcher's answer is not looked at, so a URL
        // it refuses still appears in the returned list.
        if (removals.count(url) != 0) {
            fetcher.remove_web_seed(handle, url);
        } else if (std::find(existing.begin(), existing.end(), url) == existing.end() && !url.empty()) {
            fetcher.add_web_seed(handle, url, headers, origin);
        }
    }
    return list;
}

std::string tracker_reply_message(std::string const& torrent_message, std::uint32_t num_peers,
                                  std::int32_t threshold, std::vector<std::string> const& urls) {
    char head[400];
    std::snprintf(head, sizeof head, "%s received peers: %u -- threshold: %d seed count: %u ", torrent_message.c_str(),
                  num_peers, threshold, static_cast<unsigned>(urls.size()));
    std::string text = head;
    for (std::string const& url : urls) {
        // URLs pass through redact_url before they enter the message. Each is followed by ", ",
        // the last one too.
        text += redact_url(url) + ", ";
    }
    return text;
}

}  // namespace lt_ext

#include <curl/curl.h>

namespace lt_ext {

namespace {

// curl calls this for each piece of the body. Returning less than was offered makes curl stop with
// a write error, so a body over 4 MiB ends as a transport failure with status 0.
size_t append_body(char* data, size_t size, size_t count, void* out) {
    auto* body = static_cast<std::string*>(out);
    if (body->size() + size * count > (4u << 20)) {
        return 0;  // a tracker reply is small: refuse a flood
    }
    body->append(data, size * count);
    return size * count;
}

// A non-zero return makes curl abandon the transfer, which send_announce reports as an error with
// status 0.
int abort_check(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto const* flag = static_cast<std::atomic<bool> const*>(abort);
    return flag != nullptr && flag->load() ? 1 : 0;
}

}  // namespace

announce_outcome send_announce(std::string const& url, std::string const& user_agent, std::chrono::milliseconds timeout,
                               std::atomic<bool> const* abort) {
    announce_outcome outcome;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // A redirect therefore comes back as the outcome, with its 3xx status.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // curl takes 0 as no time limit, so zero or negative timeouts are raised to 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
    if (abort != nullptr) {
        // curl calls the progress function only when NOPROGRESS is switched off.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &abort_check);
        // The cast only satisfies the void pointer; abort_check reads the flag and never writes
        // it. The flag must live until the transfer ends.
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
    }
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    if (!user_agent.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &outcome.body);
    CURLcode result = curl_easy_perform(easy);
    // HTTP errors such as 404 count as success here, so callers have to look at status as well as
    // error.
    if (result == CURLE_OK) {
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
    } else {
        outcome.error = curl_easy_strerror(result);
    }
    curl_easy_cleanup(easy);
    return outcome;
}

}  // namespace lt_ext
