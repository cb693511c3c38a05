// Content-server answers and range plans. The first 24 bytes give a transport encoding, a file size,
// an offset and a count: every plan must cover the count exactly, piece by piece, with byte ranges
// inside their pieces. The rest is a received body, checked block by block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "System/Streaming/Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Zentrova::Streaming::Transport;
    if (size < 24) {
        return 0;
    }
    int32_t md5Size = 0;
    int32_t splitSize = 0;
    uint64_t fileSize = 0;
    uint32_t offset = 0;
    uint32_t count = 0;
    std::memcpy(&md5Size, data, 4);
    std::memcpy(&splitSize, data + 4, 4);
    std::memcpy(&fileSize, data + 8, 8);
    std::memcpy(&offset, data + 16, 4);
    std::memcpy(&count, data + 20, 4);
    TransportRequest request;
    request.encoded = (md5Size & 1) != 0;
    request.transport.md5Size = md5Size % 70000;
    request.transport.splitSize = splitSize;
    request.remotePath = "f";
    std::vector<SubRequest> plan;
    if (PlanSplitRequests(request, fileSize, offset, count, &plan)) {
        uint64_t planned = 0;
        for (const SubRequest& sub : plan) {
            if (sub.first < 0 || sub.last < sub.first || sub.target != planned) {
                __builtin_trap();
            }
            planned += sub.count;
        }
        if (planned != count) {
            __builtin_trap();
        }
    }
    std::string body(reinterpret_cast<const char*>(data) + 24, size - 24);
    const size_t before = body.size();
    const uint32_t blockSize = static_cast<uint32_t>(static_cast<uint16_t>(md5Size)) + 1;
    if (VerifyTransportBlocks(&body, blockSize) && body.size() > before) {
        __builtin_trap();
    }
    return 0;
}
