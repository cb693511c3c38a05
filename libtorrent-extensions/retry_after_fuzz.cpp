// Web seeds' Retry-After values: the wait is at least a second, never past the bound, and the retry
// time the fetcher makes of it stays a valid time point.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "libtorrent-extensions/web_peer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<char const*>(data), size);
    const std::int64_t delay = lt_ext::retry_after_seconds(value, 30);
    if (delay < 1 || delay > lt_ext::max_retry_after_seconds) {
        std::abort();
    }
    const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
    if (retry <= std::chrono::steady_clock::time_point{}) {
        std::abort();
    }
    return 0;
}
