// The key of a URI or a resource name. Keys compare by their hash alone (the 64-bit FNV-1a of the
// upper-cased text, as a signed number), so URIs match without regard to letter case and a lookup
// never compares texts. The text keeps the spelling it was made with.
#pragma once

#include <cstdint>
#include <string>

namespace Duvaz {

struct UriKey {
    int64_t hash = 0;
    std::string text;
    bool persist = false;

    UriKey() = default;
    // The hash is computed from the text.
    UriKey(std::string keyText, bool persistent);
    UriKey(int64_t keyHash, std::string keyText, bool persistent)
        : hash(keyHash), text(std::move(keyText)), persist(persistent) {}

    static int64_t Hash(const std::string& text);

    // The text up to the last '/', flag copied; a text without '/' gives the empty text, flag false.
    static UriKey Parent(const UriKey& key);
    // parent + name when the parent ends with '/', otherwise parent + "/" + name; persistent only
    // when both are.
    static UriKey Join(const UriKey& parent, const UriKey& name);
    // The text after the last '/', with the key's flag; a text without '/' is the key itself.
    static UriKey NameOf(const UriKey& key);

    bool operator==(const UriKey& other) const { return hash == other.hash; }
    bool operator<(const UriKey& other) const { return hash < other.hash; }
};

// Ordering of maps and sets keyed by UriKey: the signed hash, ascending.
struct UriKeyLess {
    bool operator()(const UriKey& a, const UriKey& b) const { return a.hash < b.hash; }
};

}  // namespace Duvaz
