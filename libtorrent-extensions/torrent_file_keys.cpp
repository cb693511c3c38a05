/*
 * Turns the raw bencode of a torrent into a torrent_keys record, with the URL, UTF-8 and path
 * helpers this needs. The buffer overload of read_torrent_keys decodes the bytes and hands the
 * root node to the other overload, which resets the record, hashes the info dictionary, checks
 * names and paths and then copies the optional keys. A wrong overall shape or a refused name or
 * path ends the read with false and a message, while an optional key that is missing or of another
 * type gets its default. Decoded nodes refer to the caller's buffer, so text is copied into
 * strings before it is stored.
 */
#include "libtorrent-extensions/torrent_file_keys.hpp"

#include <cctype>

#include <libtorrent/hasher.hpp>

#include "libtorrent-extensions/torrent_regions.hpp"

namespace lt_ext {

namespace {

// libtorrent's string_view is boost's.
std::string_view view_of(lt::string_view view) { return std::string_view(view.data(), view.size()); }
// Copies the bytes unchecked: file tags, file types and names quoted in errors may hold invalid
// UTF-8, unlike the labels.
std::string text_of(lt::string_view view) { return std::string(view.data(), view.size()); }

// A string value of dict under key, sanitised; empty when missing or of another type.
std::string label_value(lt::bdecode_node const& dict, char const* key) {
    lt::bdecode_node node = dict.dict_find_string(key);
    return node ? sanitise_utf8(view_of(node.string_value())) : std::string();
}

// An integer of dict under key as a 32-bit value, or fallback when missing or of another type.
std::int32_t int32_value(lt::bdecode_node const& dict, char const* key, std::int32_t fallback) {
    lt::bdecode_node node = dict.dict_find_int(key);
    // The cast keeps the low 32 bits, so 0x100000005 reads as 5; a value out of range does not
    // give the fallback.
    return node ? static_cast<std::int32_t>(node.int_value()) : fallback;
}

// '%' is left out on purpose, so that is_escape_at decides about it. '#' is left out too and
// becomes "%23".
bool is_unreserved_path_char(unsigned char c) {
    if (std::isalnum(c) != 0) {
        return true;
    }
    switch (c) {
        case '-': case '.': case '_': case '~':                              // unreserved
        case '!': case '$': case '&': case '\'': case '(': case ')':         // sub-delims
        case '*': case '+': case ',': case ';': case '=':
        case ':': case '@': case '/': case '?':                              // path and query
            return true;
        default:
            return false;
    }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether path[i] is the start of an escape that is already there ("%2F").
bool is_escape_at(std::string const& path, size_t i) {
    // The length test comes before the two look-aheads: in "/100%" the '%' is the last character,
    // so it is no escape and later becomes "%25".
    return path[i] == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2]);
}

// Uses the same two tests as escape_path, so it is true exactly when escape_path would change the
// text. Keep the two in step.
bool path_needs_escaping(std::string const& path) {
    for (size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (!is_unreserved_path_char(c) && !is_escape_at(path, i)) {
            return true;
        }
    }
    return false;
}

std::string escape_path(std::string const& path) {
    std::string out;
    // In the worst case each byte grows to three, so the string never reallocates in the loop.
    out.reserve(path.size() * 3);
    for (size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        // For an existing escape only the '%' is copied here; its two hex digits pass on the next
        // turns as alphanumerics. Escaping a text twice therefore gives the same result as once.
        if (is_unreserved_path_char(c) || is_escape_at(path, i)) {
            out += static_cast<char>(c);
        } else {
            append_percent_escape(out, c);
        }
    }
    return out;
}

}  // namespace

// Fills parts as it goes, so after false some fields may already be set. user_info and port are
// written only when the URL has them: pass a fresh url_parts.
bool split_url(std::string const& url, url_parts& parts) {
    size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos || scheme_end == 0) {
        return false;
    }
    for (size_t i = 0; i < scheme_end; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    parts.protocol = url.substr(0, scheme_end);
    size_t authority_start = scheme_end + 3;
    size_t path_start = url.find('/', authority_start);
    std::string authority = url.substr(authority_start, path_start == std::string::npos ? std::string::npos
                                                                                         : path_start - authority_start);
    parts.path = path_start == std::string::npos ? std::string() : url.substr(path_start);
    // The last '@' divides, so "a@b@host" gives the user information "a@b". An '@' in the path
    // plays no part, as the authority is already cut at the first '/'.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        parts.user_info = authority.substr(0, at);
        // The user information must go before the port is looked for, else the colon in
        // "user:pw@host" would be taken for the port's.
        authority.erase(0, at + 1);
    }
    size_t port_colon = std::string::npos;
    // An address in brackets has colons of its own, so the port is looked for only behind the ']'.
    // "[::1]:81" gives the host "[::1]", brackets kept, and the port "81".
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return false;
            }
            port_colon = close + 1;
        }
    } else {
        port_colon = authority.find(':');
    }
    parts.host = authority.substr(0, port_colon);
    if (port_colon != std::string::npos) {
        parts.port = authority.substr(port_colon + 1);
        // One to five digits always fit an int, so std::stoi in normalise_web_seed_url cannot
        // throw. A colon with nothing behind it is refused.
        if (parts.port.empty() || parts.port.size() > 5) {
            return false;
        }
        for (char c : parts.port) {
            if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
                return false;
            }
        }
    }
    return !parts.host.empty();
}

namespace {

// Whether every element of a "path" list (or a "name") may go under a save path; names the first
// element that may not.
bool check_path_list(lt::bdecode_node const& list, std::string& bad) {
    for (int i = 0; i < list.list_size(); ++i) {
        lt::bdecode_node element = list.list_at(i);
        if (element.type() == lt::bdecode_node::string_t && !is_safe_path_element(view_of(element.string_value()))) {
            bad = text_of(element.string_value());
            return false;
        }
    }
    return true;
}

// Both spellings are checked, as a loader may use either. A name that is missing or no string is
// not refused here.
bool check_names(lt::bdecode_node const& info, std::string& error) {
    for (char const* key : {"name", "name.utf-8"}) {
        lt::bdecode_node name = info.dict_find_string(key);
        if (name && !is_safe_path_element(view_of(name.string_value()))) {
            error = "torrent name is not a plain relative path: \"" + text_of(name.string_value()) + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string escape_url_path(std::string const& path) { return escape_path(path); }

void append_percent_escape(std::string& out, unsigned char c) {
    static char const digits[] = "0123456789ABCDEF";
    out += '%';
    // The high four bits give the first digit and the low four the second: 0xC3 becomes "%C3".
    out += digits[c >> 4];
    out += digits[c & 15];
}

file_keys const& torrent_keys::file(int index) const {
    // One shared default object that lives as long as the program, so the returned reference stays
    // valid for an index outside the list.
    static file_keys const defaults;
    return index >= 0 && static_cast<size_t>(index) < files.size() ? files[static_cast<size_t>(index)] : defaults;
}

bool read_torrent_keys(lt::span<char const> buffer, torrent_keys& out, std::string& error) {
    lt::error_code ec;
    int position = 0;
    lt::bdecode_node torrent = lt::bdecode(buffer, ec, &position);
    if (ec) {
        // The other overload, which normally resets the record, is not reached on this path.
        out = torrent_keys{};
        error = "torrent file is not valid bencode (" + ec.message() + " at byte " + std::to_string(position) + ")";
        return false;
    }
    return read_torrent_keys(torrent, out, error);
}

bool read_torrent_keys(lt::bdecode_node const& torrent, torrent_keys& out, std::string& error) {
    // Clears what an earlier read left. A later refusal can still leave the record partly filled,
    // so use it only after true.
    out = torrent_keys{};
    if (torrent.type() != lt::bdecode_node::dict_t) {
        error = "torrent file is not a dictionary";
        return false;
    }
    lt::bdecode_node info = torrent.dict_find_dict("info");
    if (!info) {
        error = "torrent file has no info dictionary";
        return false;
    }
    // Hashes the bytes as they stand in the buffer, not a re-encoding, so unknown keys inside
    // "info" count and the result matches the v1 info-hash.
    out.info_hash = lt::hasher(info.data_section()).final();
    if (!check_names(info, error)) {
        return false;
    }

    lt::bdecode_node files = info.dict_find_list("files");
    if (files) {
        out.files.resize(static_cast<size_t>(files.list_size()));
        for (int i = 0; i < files.list_size(); ++i) {
            lt::bdecode_node file = files.list_at(i);
            if (file.type() != lt::bdecode_node::dict_t) {
                // The skipped element keeps its default entry, so later files keep their index.
                continue;
            }
            for (char const* key : {"path", "path.utf-8"}) {
                std::string bad;
                lt::bdecode_node path = file.dict_find_list(key);
                if (path && !check_path_list(path, bad)) {
                    error = "torrent file path of file " + std::to_string(i) +
                            " is not a plain relative path: element \"" + bad + "\"";
                    return false;
                }
            }
            parse_file_extras(file, out.files[static_cast<size_t>(i)]);
        }
    } else {
        out.files.resize(1);
    }

    if (lt::bdecode_node direct = torrent.dict_find_string("direct download")) {
        for (std::string& url : split_url_list(view_of(direct.string_value()))) {
            // The seed must be made before the next line moves url away. Both lists grow together,
            // so equal indexes mean the same URL.
            out.direct_seeds.push_back(make_direct_seed(url));
            out.direct_urls.push_back(std::move(url));
        }
    }
    if (lt::bdecode_node table = torrent.dict_find_string("region direct urls")) {
        parse_region_map(split_region_entries(view_of(table.string_value())), out.region_direct_urls);
    }
    if (lt::bdecode_node table = torrent.dict_find_string("region trackers")) {
        parse_region_map(split_region_entries(view_of(table.string_value())), out.region_trackers);
    }
    out.download_label = label_value(torrent, "download label");
    out.locale = label_value(torrent, "locale");
    out.launch_target = label_value(torrent, "launch target");
    out.mac_launch_target = label_value(torrent, "mac launch target");
    out.download_type = int32_value(torrent, "download type", 0);
    out.choose_path = int32_value(torrent, "choose path", 0);
    out.pick_behavior = int32_value(torrent, "pick behavior", 0);
    // The fallbacks overwrite the member defaults of torrent_keys, so the two must agree.
    out.autolaunch = int32_value(torrent, "autolaunch", -2);
    return true;
}

void parse_file_extras(lt::bdecode_node const& file, file_keys& out) {
    out = file_keys{};
    if (lt::bdecode_node list = file.dict_find_list("priorities")) {
        for (int i = 0; i < list.list_size(); ++i) {
            lt::bdecode_node element = list.list_at(i);
            // An element of another type becomes 0 instead of being dropped, which keeps the
            // positions of the others; tags do the same with an empty string.
            out.priorities.push_back(element.type() == lt::bdecode_node::int_t ? element.int_value() : 0);
        }
    }
    if (lt::bdecode_node list = file.dict_find_list("tags")) {
        for (int i = 0; i < list.list_size(); ++i) {
            lt::bdecode_node element = list.list_at(i);
            out.tags.push_back(element.type() == lt::bdecode_node::string_t ? text_of(element.string_value())
                                                                             : std::string());
        }
    }
    if (lt::bdecode_node type = file.dict_find_string("type")) {
        out.type = text_of(type.string_value());
    }
    out.stream_version = int32_value(file, "streamVersion", 0);
    out.priority_version = int32_value(file, "priorityVersion", -1);
}

std::vector<std::string> split_url_list(std::string_view text) {
    // Starting with one empty piece keeps back() valid and makes n separators give n + 1 pieces,
    // so an empty text gives one empty piece.
    std::vector<std::string> pieces(1);
    for (char c : text) {
        if (c == '|' || c == ';') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    return pieces;
}

std::string normalise_web_seed_url(std::string const& url) {
    url_parts parts;
    // Returning the input itself keeps URLs that need no escaping byte for byte; only a rebuilt
    // URL passes through the split parts.
    if (!split_url(url, parts) || !path_needs_escaping(parts.path)) {
        return url;
    }
    // A URL without a port keeps having none: ":-1" or a guessed default would change where it goes.
    return parts.protocol + "://" + parts.user_info + (parts.user_info.empty() ? "" : "@") + parts.host +
           (parts.port.empty() ? "" : ":" + std::to_string(std::stoi(parts.port))) + escape_path(parts.path);
}

lt::web_seed_entry make_direct_seed(std::string const& url) {
    lt::web_seed_entry seed(normalise_web_seed_url(url), lt::web_seed_entry::url_seed);
    // The constructor gets a type libtorrent knows; the maker's own value then replaces it.
    seed.type = direct_seed;
    return seed;
}

// Reads one sequence per turn: the lead byte sets the length, continuation bytes add six bits
// each, and the code point is then checked. A broken sequence gives one '_', however many bytes it
// took.
std::string sanitise_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        size_t length = 0;
        std::uint32_t code = 0;
        // The least code point that needs this length. It exposes overlong forms: C0 AF decodes to
        // 0x2F, below 0x80.
        std::uint32_t smallest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, smallest = 0x10000;
        }
        size_t taken = 1;  // the bytes that belong to this (possibly broken) sequence
        // A stray continuation byte or a lead from 0xF8 up matched no pattern, so its length is
        // still 0.
        bool valid = length != 0;
        while (valid && taken < length) {
            // The byte that breaks the sequence is not taken but read again as a new lead: the
            // bytes C3 41 give "_A".
            if (i + taken >= text.size() || (static_cast<unsigned char>(text[i + taken]) & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            code = (code << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
            ++taken;
        }
        if (valid && (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
            valid = false;
        }
        if (valid) {
            out.append(text.substr(i, length));
        } else {
            out += '_';
        }
        // taken is at least 1, so the loop always moves on.
        i += taken;
    }
    return out;
}

bool is_safe_path_element(std::string_view element) {
    if (!element.empty() && (element[0] == '/' || element[0] == '\\')) {
        return false;
    }
    size_t start = 0;
    while (start <= element.size()) {
        // Both separators count on every platform, so "Data\..\.." is refused everywhere.
        size_t end = element.find_first_of("/\\", start);
        std::string_view component =
            element.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Only a whole component counts: "a..b" and "..." pass, while "a/../../x" fails at its
        // second component.
        if (component == "..") {
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace lt_ext
