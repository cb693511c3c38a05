// Requests per second and latency percentiles of the local HTTP server with a trivial handler, 16
// loopback clients at once, each making one connection per request (the server has no keep-alive).
// Argument: the listen backlog (128 is the server's default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Http/HttpServer.h"
#include "System/Platform/Process.h"
#include "System/Platform/Socket.h"

namespace {

namespace P = Zentrova::Platform;
namespace Net = Zentrova::Net;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kRequestsPerClient = 200;

bool Trivial(HttpRequest*, HttpResponse* response) {
    response->Append("{}");
    return true;
}

// One request over a new connection; true when the whole reply came.
bool OneRequest(uint16_t port) {
    static const std::string request = "GET /agent HTTP/1.0\r\n\r\n";
    static const std::string expected = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    int32_t fd = -1;
    if (!Net::Connect("127.0.0.1", port, &fd, Net::kKeepBuffer, Net::kKeepBuffer, true)) {
        return false;
    }
    bool ok = P::SendAll(fd, request.data(), request.size());
    std::string reply;
    char buffer[256];
    while (ok) {
        long n = P::ReceiveSocket(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        reply.append(buffer, size_t(n));
    }
    Net::CloseSocket(&fd);
    return ok && reply == expected;
}

void BM_HttpServer16Clients(benchmark::State& state) {
    HttpServerLimits limits;
    limits.backlog = int32_t(state.range(0));
    HttpProtocol server;
    server.SetLimits(limits);
    const uint16_t base = uint16_t(30000 + (P::CurrentProcessId() * 13) % 20000);
    uint16_t port = 0;
    if (!server.Listen(Trivial, nullptr, true, base, uint16_t(base + 500), &port)) {
        state.SkipWithError("no port to listen on");
        return;
    }
    std::vector<double> latenciesUs;
    int64_t requests = 0;
    int64_t failures = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> perClient(kClients);
        std::atomic<int64_t> failed{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                perClient[c].reserve(kRequestsPerClient);
                for (int i = 0; i < kRequestsPerClient; ++i) {
                    auto started = Clock::now();
                    if (!OneRequest(port)) {
                        failed.fetch_add(1);
                    }
                    perClient[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
        for (const auto& list : perClient) {
            latenciesUs.insert(latenciesUs.end(), list.begin(), list.end());
        }
        requests += int64_t(kClients) * kRequestsPerClient;
        failures += failed.load();
    }
    server.Stop();
    std::sort(latenciesUs.begin(), latenciesUs.end());
    auto percentile = [&](double p) {
        return latenciesUs.empty() ? 0.0 : latenciesUs[std::min(latenciesUs.size() - 1, size_t(p * latenciesUs.size()))];
    };
    state.counters["requests_per_s"] = benchmark::Counter(double(requests), benchmark::Counter::kIsRate);
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
    state.counters["max_us"] = latenciesUs.empty() ? 0.0 : latenciesUs.back();
    state.counters["failures"] = double(failures);
}

BENCHMARK(BM_HttpServer16Clients)->Arg(10)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
