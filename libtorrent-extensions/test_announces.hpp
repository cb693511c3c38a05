// An announce request for the tracker client's tests: each count and key with a value of its own, so
// that a field in the wrong place shows.
#pragma once

#include "libtorrent-extensions/tracker_extensions.hpp"

namespace lt_ext::testing {

inline announce_request sample_announce_request() {
    announce_request request;
    for (int i = 0; i < 20; ++i) {
        request.info_hash[i] = static_cast<char>(i + 1);
    }
    request.peer_id = "-ZT0100-abcdefghijkl";
    request.port = 6881;
    request.uploaded = 10;
    request.downloaded = 20;
    request.left = 30;
    request.direct = 4096;
    request.xl = true;
    request.ls = 2;
    request.le = 1;
    request.key = 0xabc;
    request.event = "started";
    return request;
}

}  // namespace lt_ext::testing
