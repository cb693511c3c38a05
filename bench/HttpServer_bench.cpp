// Requests per second and latency percentiles of the local HTTP server with a trivial handler, 16
// loopback clients at once, each making one connection per request (the server has no keep-alive).
// Argument: the listen backlog (128 is the server's default). Beside it the same load on lighttpd,
// started by the benchmark on a free loopback port, serving the same two-byte reply from a file with
// a listen backlog of 128 and no keep-alive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Http/HttpServer.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "System/Platform/Socket.h"

namespace {

namespace P = Zentrova::Platform;
namespace Net = Zentrova::Net;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kRequestsPerClient = 200;
constexpr char kReplyBody[] = "{}";

bool Trivial(HttpRequest*, HttpResponse* response) {
    response->Append(kReplyBody);
    return true;
}

// One request over a new connection; true when a whole 200 reply with the body came. The servers'
// headers differ, so only the status line and the body are compared.
bool OneRequest(uint16_t port) {
    static const std::string request = "GET /agent HTTP/1.0\r\n\r\n";
    static const std::string status = "HTTP/1.0 200 OK\r\n";
    static const std::string end = std::string("\r\n\r\n") + kReplyBody;
    int32_t fd = -1;
    if (!Net::Connect("127.0.0.1", port, &fd, Net::kKeepBuffer, Net::kKeepBuffer, true)) {
        return false;
    }
    bool ok = P::SendAll(fd, request.data(), request.size());
    std::string reply;
    char buffer[512];
    while (ok) {
        long n = P::ReceiveSocket(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        reply.append(buffer, size_t(n));
    }
    Net::CloseSocket(&fd);
    return ok && reply.starts_with(status) && reply.ends_with(end);
}

// kClients threads, kRequestsPerClient requests each, per iteration, against the server on port.
void Load(benchmark::State& state, uint16_t port) {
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
    Load(state, port);
    server.Stop();
}

BENCHMARK(BM_HttpServer16Clients)->Arg(10)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A free loopback port, as the system hands one out.
uint16_t FreePort() {
    int32_t fd = -1;
    uint16_t port = 0;
    Net::Address address;
    if (Net::ListenLocal(0, &fd, false, 1, 0, 0, true, false)) {
        if (Net::GetLocalAddress(fd, &address)) {
            port = P::NetToHost16(address.portBe);
        }
        Net::CloseSocket(&fd);
    }
    return port;
}

bool Listens(uint16_t port) {
    int32_t fd = -1;
    if (!Net::Connect("127.0.0.1", port, &fd, Net::kKeepBuffer, Net::kKeepBuffer, true)) {
        return false;
    }
    Net::CloseSocket(&fd);
    return true;
}

void BM_Lighttpd16Clients(benchmark::State& state) {
    std::string lighttpd;
    if (!P::FindOnPath("lighttpd", &lighttpd) && std::filesystem::exists("/usr/sbin/lighttpd")) {
        lighttpd = "/usr/sbin/lighttpd";
    }
    std::string folder;
    const uint16_t port = FreePort();
    if (lighttpd.empty() || port == 0 || !P::MakeTemporaryFolder("lighttpd-bench-", &folder)) {
        state.SkipWithError("lighttpd (Debian package lighttpd) or a port is missing");
        return;
    }
    std::filesystem::create_directory(folder + "/www");
    std::ofstream(folder + "/www/agent") << kReplyBody;
    std::ofstream(folder + "/lighttpd.conf")
        << "server.document-root = \"" << folder << "/www\"\n"
        << "server.bind = \"127.0.0.1\"\n"
        << "server.port = " << port << "\n"
        << "server.errorlog = \"" << folder << "/error.log\"\n"
        << "server.listen-backlog = 128\n"
        << "server.max-keep-alive-requests = 0\n";
    P::SpawnRequest request;
    request.executable = lighttpd;
    request.arguments = {lighttpd, "-D", "-f", folder + "/lighttpd.conf"};
    int32_t pid = 0;
    if (!P::SpawnProcess(request, &pid, nullptr)) {
        state.SkipWithError("lighttpd did not start");
    } else {
        for (int i = 0; i < 500 && !Listens(port); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (Listens(port)) {
            Load(state, port);
        } else {
            state.SkipWithError("lighttpd never listened");
        }
        P::KillProcess(pid);
        P::WaitChild(pid, -1, nullptr);
    }
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_Lighttpd16Clients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
