// Feeds arbitrary bytes to the request parser as a client would send them. The first byte chooses
// the packet size, so the same request is also read in small pieces. Checks the invariants a parsed
// request must keep and sends a reply through the real reply path.
#include "Duvaz/Http/HttpExchange.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Feed {
    const uint8_t* data;
    size_t size;
    size_t chunk;
    std::string sent;
};

int64_t Recv(int32_t, char* buffer, size_t length, void* cookie) {
    Feed& feed = *static_cast<Feed*>(cookie);
    size_t n = std::min({feed.size, length, feed.chunk});
    std::memcpy(buffer, feed.data, n);
    feed.data += n;
    feed.size -= n;
    return int64_t(n);
}

int64_t Send(int32_t, const char* data, size_t length, void* cookie) {
    static_cast<Feed*>(cookie)->sent.append(data, length);
    return int64_t(length);
}

void Check(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Feed feed{data + 1, size - 1, data[0] < 128 ? size_t(data[0] % 16 + 1) : HttpExchange::kBufferSize, {}};
    // Small limits, so that the fuzzer reaches them.
    HttpExchange exchange(2048, 4096);
    exchange.SetIo(Send, Recv);
    int32_t result = exchange.ReadRequest(3, &feed);
    if (result != 0) {
        Check(feed.sent.empty() || feed.sent == "HTTP/1.0 411 Length Required\r\n\r\n");
        return 0;
    }
    Check(feed.sent.empty());
    Check(exchange.GetVerb() >= HttpExchange::kVerbGet && exchange.GetVerb() <= HttpExchange::kVerbDelete);
    Check(exchange.GetRawUri().compare(0, exchange.GetPath().size(), exchange.GetPath()) == 0);
    Check(exchange.GetRawUri().find("\r\n") == std::string::npos);
    Check(exchange.GetContentLength() >= 0 && exchange.GetContentLength() <= 4096);
    Check(exchange.GetBody().size() == size_t(exchange.GetContentLength()));
    for (const auto& [name, value] : exchange.GetRequestHeaders())
        Check(!name.empty() && name.find('\0') == std::string::npos);

    std::string body = exchange.GetBody();
    int32_t status = 100 + int32_t(data[0]) * 2;
    Check(exchange.SendResponse(status, body) == 0);
    Check(feed.sent.compare(0, 9, "HTTP/1.0 ") == 0);
    Check(feed.sent.size() >= body.size() && feed.sent.compare(feed.sent.size() - body.size(), body.size(), body) == 0);
    return 0;
}
