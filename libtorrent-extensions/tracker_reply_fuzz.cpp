// Tracker replies: bencoded dictionaries with peers and the "direct" keys.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libtorrent-extensions/tracker_extensions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lt_ext::tracker_reply reply;
    std::string error;
    lt_ext::parse_tracker_reply(lt::span<char const>(reinterpret_cast<char const*>(data), static_cast<std::ptrdiff_t>(size)),
                                reply, error);
    return 0;
}
