// UDP tracker datagrams: connect and announce answers, errors, in both peer forms.
#include <cstddef>
#include <cstdint>

#include "libtorrent-extensions/udp_tracker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lt::span<char const> datagram(reinterpret_cast<char const*>(data), static_cast<std::ptrdiff_t>(size));
    // Takes the transaction from bytes 4 to 7 of the input, big-endian as the reader does, so that
    // inputs of 8 bytes or more pass the transaction check and reach the parsing behind it.
    // Shorter ones are turned away by their size.
    std::uint32_t transaction = size >= 8 ? static_cast<std::uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7]
                                          : 0;
    for (std::uint32_t action : {0u, 1u}) {
        for (bool v6 : {false, true}) {
            std::uint64_t connection = 0;
            lt_ext::tracker_reply reply;
            lt_ext::read_udp_reply(datagram, transaction, action, v6, connection, reply);
        }
    }
    return 0;
}
