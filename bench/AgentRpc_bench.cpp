// The agent's local interface against transmission-daemon's RPC, in turn in one run: both run as
// programs of their own on free loopback ports. Measured:
//   BM_AuthorizedRequest: requests/s and p50/p99 latency of an authorized request (GET "/agent" with
//     the client's token; transmission's "session-stats" with its session id) at 1, 16 and 64
//     connections, each client keeping its connection alive where the server lets it (the agent
//     closes after every reply, so its clients connect again) or closing it after each request;
//   BM_FirstRequest: latency of a client's first request, the one that gets it admitted (GET "/agent"
//     without a token, which makes the agent find the connection's process and issue a token; the
//     request without a session id, which transmission answers 409 with one), from a new client
//     process each time, and for the agent also from a process that holds a token already.
// Before the first benchmark, processes are started until 1,000 run on the machine (as "nobody" when
// the benchmark runs as root, so the agent's search skips them; else as this user).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchInputs.h"
#include "bench/SideBySide.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAgent = 0;
constexpr int kTransmission = 1;
constexpr int kKeepAlive = 0;
constexpr int kClose = 1;
constexpr int kRequestsPerRun = 6000;
constexpr int kFirstRequestSamples = 200;
constexpr int kProcessesOnTheMachine = 1000;
constexpr uid_t kNobody = 65534;

// ---- A minimal HTTP/1.1 client over one socket ---------------------------------------------------

using bench::FreePort;

int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

struct Reply {
    int status = 0;
    bool keepsConnection = false;
    std::string head;
    std::string body;
};

std::string HeaderValue(const std::string& head, const char* name) {
    const std::string wanted = std::string("\r\n") + name + ":";
    auto it = std::search(head.begin(), head.end(), wanted.begin(), wanted.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                      std::tolower(static_cast<unsigned char>(b)); });
    if (it == head.end()) {
        return "";
    }
    size_t at = static_cast<size_t>(it - head.begin()) + wanted.size();
    while (at < head.size() && head[at] == ' ') {
        ++at;
    }
    return head.substr(at, head.find("\r\n", at) - at);
}

// Sends the request and reads one reply: by its Content-Length, else until the server closes.
bool Exchange(int fd, const std::string& request, Reply* reply) {
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    std::string data;
    char buffer[16384];
    size_t headEnd = std::string::npos;
    long long length = -1;
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                reply->head = data.substr(0, headEnd + 2);
                const std::string value = HeaderValue(reply->head, "Content-Length");
                length = value.empty() ? -1 : std::atoll(value.c_str());
            }
        }
        if (headEnd != std::string::npos && length >= 0 &&
            data.size() >= headEnd + 4 + static_cast<size_t>(length)) {
            break;
        }
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            if (headEnd == std::string::npos) {
                return false;
            }
            length = -2;  // ended by the close
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    reply->body = data.substr(headEnd + 4);
    reply->status = std::atoi(reply->head.c_str() + 9);
    const bool http11 = reply->head.compare(0, 8, "HTTP/1.1") == 0;
    const std::string connection = HeaderValue(reply->head, "Connection");
    reply->keepsConnection = length != -2 && (http11 ? connection != "close" : connection == "keep-alive");
    return true;
}

// ---- The two servers -------------------------------------------------------------------------------

struct Server {
    int kind = kAgent;
    pid_t pid = -1;
    uint16_t port = 0;
    fs::path root;
    std::string credential;  // the agent's token, transmission's session id
    std::string error;

    std::string Request(bool close) const {
        const char* connection = close ? "Connection: close\r\n" : "";
        if (kind == kAgent) {
            return "GET /agent HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + credential + "\r\n" + connection +
                   "\r\n";
        }
        static const std::string body = "{\"method\":\"session-stats\"}";
        return "POST /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Transmission-Session-Id: " + credential +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               connection + "\r\n" + body;
    }
    // The request of a client that has not been admitted yet.
    std::string FirstRequest() const {
        if (kind == kAgent) {
            return "GET /agent HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        }
        return "POST /transmission/rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
};

bool WaitListening(uint16_t port, pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        const int fd = Connect(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& root, const std::vector<std::string>& env) {
    const pid_t pid = fork();
    if (pid == 0) {
        chdir(root.c_str());
        for (const std::string& entry : env) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits for the server to listen and sends the first request of a client; false (with the error set)
// when it never listens or does not answer with the status expected.
bool Admit(Server* server, int expectedStatus, Reply* reply) {
    if (!WaitListening(server->port, server->pid)) {
        server->error = "the server did not start";
        return false;
    }
    const int fd = Connect(server->port);
    const bool ok = fd >= 0 && Exchange(fd, server->FirstRequest(), reply) && reply->status == expectedStatus;
    if (fd >= 0) {
        close(fd);
    }
    if (!ok) {
        server->error = "the first request was not answered " + std::to_string(expectedStatus) + ": " + reply->head;
    }
    return ok;
}

Server StartAgent() {
    Server server;
    server.root = fs::temp_directory_path() / ("duvaz-bench-" + std::to_string(getpid()));
    fs::remove_all(server.root);
    fs::create_directories(server.root / "b");
    fs::copy(DUVAZ_BENCH_BUNDLE, server.root / "b" / "Duvaz.app", fs::copy_options::recursive);
    std::ofstream(server.root / "Settings.xml")
        << "<settings>\n<setting name=\"analytics_url\" value=\"http://127.0.0.1:9\"/>\n"
           "<setting name=\"tracker_report_modifier\" value=\"0\"/>\n"
           "<setting name=\"tracker_stats_url\" value=\"http://127.0.0.1:9/announce\"/>\n"
           "<setting name=\"patch_host\" value=\"127.0.0.1\"/>\n"
           "<setting name=\"network_check_url\" value=\"http://127.0.0.1:9/\"/>\n</settings>\n";
    server.port = FreePort();
    const std::string home = server.root.string();
    server.pid = Spawn({(server.root / "b/Duvaz.app/Contents/MacOS/Duvaz").string(),
                        "--port=" + std::to_string(server.port), "--autoclosedelay=3600"},
                       server.root,
                       {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                        "XDG_CACHE_HOME=" + home + "/cache", "TMPDIR=" + home});
    Reply reply;
    if (Admit(&server, 200, &reply)) {
        const size_t at = reply.body.find("\"authorization\" : \"");
        server.credential = at == std::string::npos ? "" : reply.body.substr(at + 19, 32);
    }
    return server;
}

Server StartTransmission() {
    Server server;
    server.kind = kTransmission;
    server.root = fs::temp_directory_path() / ("transmission-bench-" + std::to_string(getpid()));
    fs::remove_all(server.root);
    fs::create_directories(server.root / "config");
    fs::create_directories(server.root / "downloads");
    const char* daemon = "/usr/bin/transmission-daemon";
    if (access(daemon, X_OK) != 0) {
        server.error = "transmission-daemon is not installed (scripts/install-deps)";
        return server;
    }
    server.port = FreePort();
    server.pid = Spawn({daemon, "-f", "-g", (server.root / "config").string(), "-p", std::to_string(server.port),
                        "-r", "127.0.0.1", "-a", "127.0.0.1", "-T", "-w", (server.root / "downloads").string(),
                        "-P", std::to_string(FreePort()), "-M", "-O", "-Y", "--no-utp"},
                       server.root, {"HOME=" + server.root.string()});
    Reply reply;
    if (Admit(&server, 409, &reply)) {
        server.credential = HeaderValue(reply.head, "X-Transmission-Session-Id");
    }
    return server;
}

void StopServer(Server& server) {
    if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(server.pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(server.pid, SIGKILL);
        waitpid(server.pid, &status, 0);
        server.pid = -1;
    }
    std::error_code ignored;
    fs::remove_all(server.root, ignored);
}

// Processes that only wait, so that the machine runs about kProcessesOnTheMachine of them.
struct Crowd {
    std::vector<pid_t> pids;

    void Gather() {
        size_t running = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            running += !name.empty() && std::all_of(name.begin(), name.end(), ::isdigit);
        }
        for (size_t i = running; i < kProcessesOnTheMachine; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                if (geteuid() == 0 && (setresgid(kNobody, kNobody, kNobody) != 0 ||
                                       setresuid(kNobody, kNobody, kNobody) != 0)) {
                    _exit(1);
                }
                for (;;) {
                    pause();
                }
            }
            if (pid > 0) {
                pids.push_back(pid);
            }
        }
    }
    ~Crowd() {
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
        }
        for (pid_t pid : pids) {
            waitpid(pid, nullptr, 0);
        }
    }
};

struct Servers {
    Crowd crowd;
    Server agent;
    Server transmission;
    Servers() {
        // The servers start first, so that the crowd is newer than they are, as on a machine where
        // the agent has run for a while.
        agent = StartAgent();
        transmission = StartTransmission();
        crowd.Gather();
    }
    ~Servers() {
        StopServer(agent);
        StopServer(transmission);
    }
};

Servers& TheServers() {
    static Servers servers;
    return servers;
}

double Percentile(std::vector<double>& values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// The latencies and failures of one side over all its passes.
struct Latencies {
    std::vector<double> us;
    int64_t failures = 0;

    // Counters named side + "_p50_us" and so on; requests_per_s is that of the median pass when
    // requests is given.
    void Report(benchmark::State& state, const std::string& side, int64_t requests, double medianSeconds) {
        if (requests > 0) {
            state.counters[side + "_requests_per_s"] = medianSeconds > 0 ? double(requests) / medianSeconds : 0;
        }
        state.counters[side + "_p50_us"] = Percentile(us, 0.50);
        state.counters[side + "_p99_us"] = Percentile(us, 0.99);
        state.counters[side + "_failures"] = static_cast<double>(failures);
    }
};

// One pass of kRequestsPerRun authorized requests over connections clients.
double AuthorizedRequests(const Server& server, bool closeEach, int connections, Latencies* latencies) {
    const std::string request = server.Request(closeEach);
    const int perClient = kRequestsPerRun / connections;
    std::vector<std::vector<double>> perThread(static_cast<size_t>(connections));
    std::atomic<int64_t> failed{0};
    const double seconds = bench::Seconds([&] {
        std::vector<std::thread> clients;
        for (int c = 0; c < connections; ++c) {
            clients.emplace_back([&, c] {
                std::vector<double>& mine = perThread[static_cast<size_t>(c)];
                mine.reserve(static_cast<size_t>(perClient));
                int fd = -1;
                for (int i = 0; i < perClient; ++i) {
                    const auto started = Clock::now();
                    if (fd < 0) {
                        fd = Connect(server.port);
                    }
                    Reply reply;
                    const bool ok = fd >= 0 && Exchange(fd, request, &reply) && reply.status == 200;
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
                    if (!ok) {
                        failed.fetch_add(1);
                    }
                    if (!ok || closeEach || !reply.keepsConnection) {
                        if (fd >= 0) {
                            close(fd);
                        }
                        fd = -1;
                    }
                }
                if (fd >= 0) {
                    close(fd);
                }
            });
        }
        for (std::thread& client : clients) {
            client.join();
        }
    });
    for (const auto& list : perThread) {
        latencies->us.insert(latencies->us.end(), list.begin(), list.end());
    }
    latencies->failures += failed.load();
    return seconds;
}

// The agent and transmission in turn; arguments: close after each request, connections.
void BM_AuthorizedRequest(benchmark::State& state) {
    const Servers& servers = TheServers();
    for (const Server* server : {&servers.agent, &servers.transmission}) {
        if (!server->error.empty()) {
            state.SkipWithError(server->error.c_str());
            return;
        }
    }
    const bool closeEach = state.range(0) == kClose;
    const int connections = static_cast<int>(state.range(1));
    Latencies ours;
    Latencies theirs;
    bench::RunSideBySide(
        state,
        std::to_string(kRequestsPerRun) + " authorized requests over " + std::to_string(connections) +
            (connections == 1 ? " connection" : " connections") +
            (closeEach ? " closed after each request" : " kept alive where the server lets it"),
        "transmission-daemon's session-stats", bench::Rounds(3),
        [&] { return AuthorizedRequests(servers.agent, closeEach, connections, &ours); },
        [&] { return AuthorizedRequests(servers.transmission, closeEach, connections, &theirs); });
    const int64_t requests = int64_t{kRequestsPerRun / connections} * connections;
    ours.Report(state, "ours", requests, state.counters["ours_s"]);
    theirs.Report(state, "theirs", requests, state.counters["theirs_s"]);
}

// One first request from a new process: the child measures its own exchange and sends the time back.
double FirstRequestFromNewProcess(const Server& server, int expectedStatus, bool* ok) {
    int channel[2];
    if (pipe(channel) != 0) {
        *ok = false;
        return 0;
    }
    const std::string request = server.FirstRequest();
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        timespec start{}, end{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        const int fd = Connect(server.port);
        Reply reply;
        const bool good = fd >= 0 && Exchange(fd, request, &reply) && reply.status == expectedStatus;
        clock_gettime(CLOCK_MONOTONIC, &end);
        const double us = good ? (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3 : -1;
        (void)!write(channel[1], &us, sizeof(us));
        _exit(0);
    }
    close(channel[1]);
    double us = -1;
    *ok = read(channel[0], &us, sizeof(us)) == sizeof(us) && us >= 0;
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return us;
}

// The first request of this process (which the agent has admitted before) without its token.
double FirstRequestFromThisProcess(const Server& server, int expectedStatus, bool* ok) {
    const auto started = Clock::now();
    const int fd = Connect(server.port);
    Reply reply;
    *ok = fd >= 0 && Exchange(fd, server.FirstRequest(), &reply) && reply.status == expectedStatus;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (fd >= 0) {
        close(fd);
    }
    return us;
}

// One pass of kFirstRequestSamples first requests; the answer is the sum of their own latencies
// (each child times only its exchange, not its fork).
double FirstRequests(const Server& server, bool newProcess, Latencies* latencies) {
    const int expected = server.kind == kAgent ? 200 : 409;
    double seconds = 0;
    for (int i = 0; i < kFirstRequestSamples; ++i) {
        bool ok = true;
        const double us = newProcess ? FirstRequestFromNewProcess(server, expected, &ok)
                                     : FirstRequestFromThisProcess(server, expected, &ok);
        if (ok) {
            latencies->us.push_back(us);
            seconds += us / 1e6;
        } else {
            ++latencies->failures;
        }
    }
    return seconds;
}

// The agent's first request from a new client process, in turn with transmission's first request
// (the 409 that hands out a session id).
void BM_FirstRequest(benchmark::State& state) {
    const Servers& servers = TheServers();
    for (const Server* server : {&servers.agent, &servers.transmission}) {
        if (!server->error.empty()) {
            state.SkipWithError(server->error.c_str());
            return;
        }
    }
    Latencies ours;
    Latencies theirs;
    bench::RunSideBySide(state,
                         std::to_string(kFirstRequestSamples) + " first GET /agent, each from a new client process, " +
                             std::to_string(kProcessesOnTheMachine) + " processes on the machine",
                         "transmission's first request (409 with a session id)", bench::Rounds(3),
                         [&] { return FirstRequests(servers.agent, true, &ours); },
                         [&] { return FirstRequests(servers.transmission, true, &theirs); });
    ours.Report(state, "ours", 0, 0);
    theirs.Report(state, "theirs", 0, 0);
}

// The agent alone: the first request of a process that held a token before.
void BM_FirstRequestAdmittedBefore(benchmark::State& state) {
    const Server& server = TheServers().agent;
    if (!server.error.empty()) {
        state.SkipWithError(server.error.c_str());
        return;
    }
    state.SetLabel(std::to_string(kFirstRequestSamples) +
                   " first GET /agent without a token from a process that held one before");
    Latencies latencies;
    for (auto _ : state) {
        FirstRequests(server, false, &latencies);
    }
    latencies.Report(state, "ours", 0, 0);
}

BENCHMARK(BM_AuthorizedRequest)
    ->ArgNames({"close", "connections"})
    ->ArgsProduct({{kKeepAlive, kClose}, {1, 16, 64}})
    ->Apply(bench::InTurn);
BENCHMARK(BM_FirstRequest)->Apply(bench::InTurn);
BENCHMARK(BM_FirstRequestAdmittedBefore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
