// Server answers' Content-Range values and seed URLs from tracker replies and redirects.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libtorrent-extensions/web_peer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<char const*>(data), size);
    std::int64_t first = 0;
    std::int64_t last = 0;
    lt_ext::parse_content_range(text, &first, &last);
    lt_ext::redact_url(text);
    lt_ext::is_content_host_url(text, {"host"});
    return 0;
}
