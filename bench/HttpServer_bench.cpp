// Requests per second and latency percentiles of the local HTTP server with a trivial handler, 16
// loopback clients at once, each making one connection per request (the server has no keep-alive).
// Argument: the listen backlog (128 is the server's default). Beside it the same load on lighttpd,
// started by the benchmark on a free loopback port, serving the same two-byte reply from a file with
// a listen backlog of 128 and no keep-alive, in turn in one run.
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
#include "bench/SideBySide.h"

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

// One pass: kClients threads, kRequestsPerClient requests each, against the server on port; the
// latencies and failures of every pass are kept for the side's figures.
struct Load {
    double Pass(uint16_t port) {
        std::vector<std::vector<double>> perClient(kClients);
        std::atomic<int64_t> failed{0};
        const double seconds = bench::Seconds([&] {
            std::vector<std::thread> clients;
            for (int c = 0; c < kClients; ++c) {
                clients.emplace_back([&, c] {
                    perClient[c].reserve(kRequestsPerClient);
                    for (int i = 0; i < kRequestsPerClient; ++i) {
                        auto started = Clock::now();
                        if (!OneRequest(port)) {
                            failed.fetch_add(1);
                        }
                        perClient[c].push_back(
                            std::chrono::duration<double, std::micro>(Clock::now() - started).count());
                    }
                });
            }
            for (std::thread& client : clients) {
                client.join();
            }
        });
        for (const auto& list : perClient) {
            latenciesUs.insert(latenciesUs.end(), list.begin(), list.end());
        }
        failures += failed.load();
        return seconds;
    }
    // The side's figures as counters named side + "_requests_per_s" and so on; the rate is that of
    // the side's median pass.
    void Report(benchmark::State& state, const std::string& side, double medianSeconds) {
        std::sort(latenciesUs.begin(), latenciesUs.end());
        auto percentile = [&](double p) {
            return latenciesUs.empty() ? 0.0
                                       : latenciesUs[std::min(latenciesUs.size() - 1, size_t(p * latenciesUs.size()))];
        };
        state.counters[side + "_requests_per_s"] =
            medianSeconds > 0 ? double(kClients) * kRequestsPerClient / medianSeconds : 0;
        state.counters[side + "_p50_us"] = percentile(0.50);
        state.counters[side + "_p99_us"] = percentile(0.99);
        state.counters[side + "_max_us"] = latenciesUs.empty() ? 0.0 : latenciesUs.back();
        state.counters[side + "_failures"] = double(failures);
    }
    std::vector<double> latenciesUs;
    int64_t failures = 0;
};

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

// lighttpd over a folder with the reply as its file "agent", on a free loopback port, for one benchmark.
struct Lighttpd {
    Lighttpd() {
        std::string lighttpd;
        if (!P::FindOnPath("lighttpd", &lighttpd) && std::filesystem::exists("/usr/sbin/lighttpd")) {
            lighttpd = "/usr/sbin/lighttpd";
        }
        const uint16_t free = FreePort();
        if (lighttpd.empty() || free == 0 || !P::MakeTemporaryFolder("lighttpd-bench-", &folder)) {
            error = "lighttpd (Debian package lighttpd) or a port is missing";
            return;
        }
        std::filesystem::create_directory(folder + "/www");
        std::ofstream(folder + "/www/agent") << kReplyBody;
        std::ofstream(folder + "/lighttpd.conf")
            << "server.document-root = \"" << folder << "/www\"\n"
            << "server.bind = \"127.0.0.1\"\n"
            << "server.port = " << free << "\n"
            << "server.errorlog = \"" << folder << "/error.log\"\n"
            << "server.listen-backlog = 128\n"
            << "server.max-keep-alive-requests = 0\n";
        P::SpawnRequest request;
        request.executable = lighttpd;
        request.arguments = {lighttpd, "-D", "-f", folder + "/lighttpd.conf"};
        if (!P::SpawnProcess(request, &pid, nullptr)) {
            error = "lighttpd did not start";
            return;
        }
        for (int i = 0; i < 500 && !Listens(free); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!Listens(free)) {
            error = "lighttpd never listened";
            return;
        }
        port = free;
    }
    ~Lighttpd() {
        if (pid > 0) {
            P::KillProcess(pid);
            P::WaitChild(pid, -1, nullptr);
        }
        if (!folder.empty()) {
            std::filesystem::remove_all(folder);
        }
    }
    std::string folder;
    std::string error;
    int32_t pid = 0;
    uint16_t port = 0;
};

// Argument: our server's listen backlog (128 is its default).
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
    Lighttpd lighttpd;
    if (!lighttpd.error.empty()) {
        server.Stop();
        state.SkipWithError(lighttpd.error.c_str());
        return;
    }
    Load ours;
    Load theirs;
    bench::RunSideBySide(state,
                         std::to_string(kClients) + " loopback clients, " + std::to_string(kRequestsPerClient) +
                             " trivial requests each, a connection a request, listen backlog " +
                             std::to_string(state.range(0)),
                         "lighttpd, backlog 128, no keep-alive", bench::Rounds(5), [&] { return ours.Pass(port); },
                         [&] { return theirs.Pass(lighttpd.port); });
    ours.Report(state, "ours", state.counters["ours_s"]);
    theirs.Report(state, "theirs", state.counters["theirs_s"]);
    server.Stop();
}

BENCHMARK(BM_HttpServer16Clients)->Arg(128)->Arg(10)->Apply(bench::InTurn);

}  // namespace
