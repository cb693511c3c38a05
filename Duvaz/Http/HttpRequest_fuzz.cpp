// Feeds arbitrary bytes to the request parser as a client would send them, through an exchange set
// up as the server sets it up (a default handler and a gate on body sizes), plus a pre-handler and a
// handler of one path. The input starts with a receive schedule, so the same request also arrives in
// pieces, cut short, or broken by a failed receive:
//   byte 0     low 3 bits: the number of schedule entries; high 5 bits: the body budget of the gate
//              in units of 128 bytes (0: no gate); the whole byte also picks the reply's status
//   entries    one byte for each receive, used in turn and then again from the first:
//              0xFF the receive fails, 0xFE the peer closes (0 bytes, whatever is left),
//              0x80 to 0xFD as many bytes as asked, 0x00 to 0x7F that value % 32 + 1 bytes
//   the rest   the bytes the client sends
// Checks the invariants a parsed request must keep and sends a reply through the real reply path.
#include "Duvaz/Http/HttpExchange.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr uint8_t kFail = 0xFF;
constexpr uint8_t kClose = 0xFE;
constexpr uint8_t kWhole = 0x80;
constexpr int64_t kBudgetUnit = 128;

struct Feed {
    const uint8_t* data = nullptr;
    size_t size = 0;
    const uint8_t* schedule = nullptr;
    size_t scheduleSize = 0;
    int64_t bodyBudget = 0;
    size_t receives = 0;
    std::string sent;
    bool gateRefused = false;
    int preHandlerRuns = 0;
    int handlerRuns = 0;
    bool pathHandlerRan = false;
    bool preHandlerFirst = true;
};

Feed& FeedOf(void* cookie) { return *static_cast<Feed*>(cookie); }

int64_t Recv(int32_t, char* buffer, size_t length, void* cookie) {
    Feed& feed = FeedOf(cookie);
    size_t wanted = length;
    if (feed.scheduleSize > 0) {
        const uint8_t entry = feed.schedule[feed.receives++ % feed.scheduleSize];
        if (entry == kFail)
            return -1;
        if (entry == kClose)
            return 0;
        if (entry < kWhole)
            wanted = size_t(entry % 32 + 1);
    }
    size_t n = std::min({feed.size, length, wanted});
    std::memcpy(buffer, feed.data, n);
    feed.data += n;
    feed.size -= n;
    return int64_t(n);
}

int64_t Send(int32_t, const char* data, size_t length, void* cookie) {
    FeedOf(cookie).sent.append(data, length);
    return int64_t(length);
}

bool Gate(int64_t length, void* cookie) {
    Feed& feed = FeedOf(cookie);
    feed.gateRefused = length > feed.bodyBudget;
    return !feed.gateRefused;
}

void PreHandler(HttpExchange&, void* cookie) { ++FeedOf(cookie).preHandlerRuns; }

int32_t DefaultHandler(HttpExchange&, void* cookie) {
    Feed& feed = FeedOf(cookie);
    feed.preHandlerFirst = feed.preHandlerFirst && feed.preHandlerRuns == 1;
    ++feed.handlerRuns;
    return 0;
}

int32_t AgentHandler(HttpExchange& exchange, void* cookie) {
    FeedOf(cookie).pathHandlerRan = true;
    return DefaultHandler(exchange, cookie);
}

void Check(bool condition) {
    if (!condition)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t entries = std::min(size_t(data[0] & 7), size - 1);
    const int64_t budget = int64_t(data[0] >> 3) * kBudgetUnit;
    const uint8_t* request = data + 1 + entries;
    Feed feed;
    feed.data = request;
    feed.size = size - 1 - entries;
    feed.schedule = data + 1;
    feed.scheduleSize = entries;
    feed.bodyBudget = budget;
    // Small limits, so that the fuzzer reaches them.
    HttpExchange exchange(2048, 4096);
    exchange.SetIo(Send, Recv);
    exchange.SetHandler(nullptr, DefaultHandler);
    exchange.SetHandler("/agent", AgentHandler);
    exchange.SetPreHandler(PreHandler);
    if (budget > 0)
        exchange.SetBodyGate(Gate);
    int32_t result = exchange.ReadRequest(3, &feed);
    if (result != 0) {
        Check(feed.handlerRuns == 0 && feed.preHandlerRuns == 0);
        if (feed.gateRefused)
            Check(feed.sent == "HTTP/1.0 408 Request Timeout\r\n\r\n");
        else
            Check(feed.sent.empty() || feed.sent == "HTTP/1.0 411 Length Required\r\n\r\n");
        return 0;
    }
    Check(feed.sent.empty());
    Check(feed.handlerRuns == 1 && feed.preHandlerFirst);
    Check(feed.pathHandlerRan == (exchange.GetPath() == "/agent"));
    Check(!feed.gateRefused && (budget == 0 || exchange.GetContentLength() <= budget));
    Check(exchange.GetVerb() >= HttpExchange::kVerbGet && exchange.GetVerb() <= HttpExchange::kVerbDelete);
    Check(exchange.GetRawUri().compare(0, exchange.GetPath().size(), exchange.GetPath()) == 0);
    Check(exchange.GetRawUri().find("\r\n") == std::string::npos);
    Check(exchange.GetContentLength() >= 0 && exchange.GetContentLength() <= 4096);
    Check(exchange.GetBody().size() == size_t(exchange.GetContentLength()));
    // However the pieces were cut, the body is the bytes that followed the head on the wire.
    const std::string delivered(reinterpret_cast<const char*>(request), size_t(feed.data - request));
    const size_t headEnd = delivered.find("\r\n\r\n");
    Check(headEnd != std::string::npos);
    Check(delivered.compare(headEnd + 4, exchange.GetBody().size(), exchange.GetBody()) == 0);
    for (const auto& [name, value] : exchange.GetRequestHeaders())
        Check(!name.empty() && name.find('\0') == std::string::npos);

    std::string body = exchange.GetBody();
    int32_t status = 100 + int32_t(data[0]) * 2;
    Check(exchange.SendResponse(status, body) == 0);
    Check(feed.sent.compare(0, 9, "HTTP/1.0 ") == 0);
    Check(feed.sent.size() >= body.size() && feed.sent.compare(feed.sent.size() - body.size(), body.size(), body) == 0);
    return 0;
}
