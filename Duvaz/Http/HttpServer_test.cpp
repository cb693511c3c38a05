#include "Duvaz/Http/HttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "System/Platform/Process.h"
#include "System/Platform/Socket.h"
#include "System/System/System.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace P = Zentrova::Platform;
namespace Net = Zentrova::Net;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

constexpr int64_t kTestIoTimeoutMs = 300;
constexpr int64_t kTestRequestTimeoutMs = 1000;

// A port range of its own per test process, so parallel test programs rarely meet.
uint16_t BasePort() { return uint16_t(20000 + (P::CurrentProcessId() * 7) % 30000); }

int32_t ConnectTo(uint16_t port) {
    int32_t fd = -1;
    if (!Net::Connect("127.0.0.1", port, &fd, Net::kKeepBuffer, Net::kKeepBuffer, true)) {
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes (or timeoutMs passes: closed stays false).
std::string ReadUntilClosed(int32_t fd, bool* closed = nullptr, int64_t timeoutMs = 5000) {
    std::string text;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (closed != nullptr) {
        *closed = false;
    }
    while (Clock::now() < deadline) {
        int want = 1;
        int ready = 0;
        if (P::PollSockets(&fd, &want, &ready, 1, 20000) <= 0) {
            continue;
        }
        char buffer[65536];
        long n = P::ReceiveSocket(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            if (closed != nullptr) {
                *closed = true;
            }
            break;
        }
        text.append(buffer, size_t(n));
    }
    return text;
}

void CloseClient(int32_t fd) { Net::CloseSocket(&fd); }

// One request over a fresh connection; the whole reply.
std::string Exchange(uint16_t port, const std::string& request) {
    int32_t fd = ConnectTo(port);
    if (fd < 0) {
        return "<no connection>";
    }
    P::SendAll(fd, request.data(), request.size());
    std::string reply = ReadUntilClosed(fd);
    CloseClient(fd);
    return reply;
}

bool Callback(HttpRequest* request, HttpResponse* response) {
    const std::string& path = request->GetPath();
    if (path == "/ok") {
        response->Append("{}");
    } else if (path == "/refuse") {
        return false;
    } else if (path == "/id") {
        response->Append(std::to_string(request->GetId()).c_str());
    } else if (path == "/slow") {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        response->Append("slow");
    } else if (path == "/big") {
        response->body.assign(16 << 20, 'b');
        response->status = 200;
    } else if (path.rfind("/status/", 0) == 0) {
        response->status = std::stoi(path.substr(8));
        response->body = "x";
    } else if (path == "/echo") {
        const Net::Address* peer = request->GetPeerAddress();
        char peerText[64];
        std::snprintf(peerText, sizeof(peerText), "%u %08X %u", peer->family, P::NetToHost32(peer->addressBe),
                      Net::AddressPort(*peer));
        response->Append(("verb=" + std::to_string(request->GetVerb()) + "\npath=" + request->GetPath() +
                          "\nraw=" + request->GetRawUri() + "\nvalues=" + request->GetParameterValues() +
                          "a=" + request->GetParameter("a") + "\nnone=" + request->GetParameter("none") +
                          "\nheaders=" + request->GetHeaderText() + "peer=" + peerText + "\nbody=")
                             .c_str());
        response->body += request->GetBody();
    }
    return true;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        HttpServerLimits limits;
        limits.ioTimeoutMs = kTestIoTimeoutMs;
        limits.requestTimeoutMs = kTestRequestTimeoutMs;
        limits.maxHeadBytes = 16 * 1024;
        limits.maxBodyBytes = 1 << 20;
        server_.SetLimits(limits);
        ASSERT_TRUE(server_.Listen(Callback, nullptr, true, BasePort(), uint16_t(BasePort() + 200), &port_));
        EXPECT_EQ(port_, server_.GetPort());
    }
    void TearDown() override { EXPECT_TRUE(server_.Stop()); }

    bool WaitIdle(int64_t timeoutMs = 5000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (server_.ActiveJobs() != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return server_.ActiveJobs() == 0;
    }

    HttpProtocol server_;
    uint16_t port_ = 0;
};

TEST_F(HttpServerTest, RepliesAreByteExact) {
    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {"GET /ok HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
        {"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}"},
        {"GET /nothing HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n\r\n"},
        {"GET /refuse HTTP/1.0\r\n\r\n", ""},
        {"GET /status/299 HTTP/1.0\r\n\r\n", "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 1\r\n\r\nx"},
        {"DELETE /status/401 HTTP/1.0\r\n\r\n", "HTTP/1.0 401 Unauthorized\r\nContent-Length: 1\r\n\r\nx"},
        {"POST /ok HTTP/1.0\r\nContent-Length: -1\r\n\r\n", "HTTP/1.0 411 Length Required\r\n\r\n"},
        {"POST /ok HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.0 411 Length Required\r\n\r\n"},
        {"POST /ok HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         "HTTP/1.0 411 Length Required\r\n\r\n"},
        {"POST /ok HTTP/1.0\r\ncontent-length: 2000000\r\n\r\n", "HTTP/1.0 411 Length Required\r\n\r\n"},
        {"BREW /ok HTTP/1.0\r\n\r\n", ""},
        {"GET /ok HTTP/2.0\r\n\r\n", ""},
        {"GET /ok HTTP/1.0\r\nno separator\r\n\r\n", ""},
        {std::string("GET /o\0k HTTP/1.0\r\n\r\n", 21), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Exchange(port_, c.request), c.reply) << c.request;
    }
}

TEST_F(HttpServerTest, CallbackSeesTheRequest) {
    const std::string request =
        "POST /echo?b=2&a=1 HTTP/1.0\r\nX-Zeta: z\r\nalpha: A\r\ncontent-length: 6\r\n\r\nhel\0lo"s;
    int32_t fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    Net::Address local;
    ASSERT_TRUE(Net::GetLocalAddress(fd, &local));
    P::SendAll(fd, request.data(), request.size());  // the body's NUL is data
    const std::string reply = ReadUntilClosed(fd);
    CloseClient(fd);

    char peer[64];
    std::snprintf(peer, sizeof(peer), "2 7F000001 %u", Net::AddressPort(local));
    const std::string body = std::string("verb=2\npath=/echo\nraw=/echo?b=2&a=1\nvalues=1\n2\na=1\nnone=\n") +
                             "headers=alpha: A\ncontent-length: 6\nX-Zeta: z\npeer=" + peer + "\nbody=hel" +
                             std::string(1, '\0') + "lo";
    EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(HttpServerTest, OneByteWritesMakeTheSameRequest) {
    const std::string request = "PUT /echo?a=x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    const std::string whole = Exchange(port_, request);
    ASSERT_NE(whole.find("verb=3\n"), std::string::npos);
    int32_t fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    for (char c : request) {
        ASSERT_TRUE(P::SendAll(fd, &c, 1));
    }
    std::string reply = ReadUntilClosed(fd);
    CloseClient(fd);
    // Only the client's port differs.
    auto withoutPeer = [](std::string text) { return text.substr(0, text.find("peer=")); };
    EXPECT_EQ(withoutPeer(reply), withoutPeer(whole));
}

TEST_F(HttpServerTest, HostileClientsEndWithoutAReply) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"silent", ""},
        {"no line end", "GET /ok HTTP/1.0"},
        {"head never ends", "GET /ok HTTP/1.0\r\nA: b\r\n"},
        {"short body", "POST /ok HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"},
        {"huge head", "GET /ok HTTP/1.0\r\nX: " + std::string(64 * 1024, 'h')},
    };
    for (const Case& c : cases) {
        auto started = Clock::now();
        int32_t fd = ConnectTo(port_);
        ASSERT_GE(fd, 0);
        P::SendAll(fd, c.bytes.data(), c.bytes.size());
        bool closed = false;
        EXPECT_EQ(ReadUntilClosed(fd, &closed), "") << c.name;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(3)) << c.name;
        CloseClient(fd);
    }
    // The server is unharmed.
    EXPECT_EQ(Exchange(port_, "GET /ok HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(WaitIdle());
}

TEST_F(HttpServerTest, ClientThatNeverReadsDoesNotHoldAWorker) {
    int32_t fd = ConnectTo(port_);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /big HTTP/1.0\r\n\r\n";
    P::SendAll(fd, request.data(), request.size());
    auto deadline = Clock::now() + std::chrono::seconds(2);
    while (server_.ActiveJobs() == 0 && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    auto started = Clock::now();
    EXPECT_TRUE(WaitIdle(5000));
    // The reply does not fit the socket buffers: the send gave up after the time-out.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(kTestIoTimeoutMs / 2));
    CloseClient(fd);
}

size_t CountEntries(const char* folder);

// A client here costs about four descriptors (its socket, the server's, the worker's own), and the
// sanitizers' runtime needs some of its own: with none left it reports nonsense (an "invalid vptr"
// in the test framework's printer). Raises the soft open-file limit to the hard one (a normal user's
// soft limit is often 1024) and answers how many of wanted clients fit, saying so when not all do.
int ClientsThatFit(int wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return wanted;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    const rlim_t used = CountEntries("/proc/self/fd") + 64;
    const int fit = limit.rlim_cur > used ? static_cast<int>(std::min<rlim_t>((limit.rlim_cur - used) / 4, wanted)) : 0;
    if (fit < wanted) {
        std::printf("The open-file limit of %llu descriptors fits %d of %d clients: the test uses %d.\n",
                    static_cast<unsigned long long>(limit.rlim_cur), fit, wanted, fit);
    }
    return fit;
}

// Connects count clients, each once the server has taken all but a few of the ones before, so that a
// small listen backlog never overflows into the client's SYN retransmission delay.
std::vector<int32_t> ConnectMany(HttpProtocol& server, uint16_t port, int count) {
    std::vector<int32_t> clients;
    const int32_t before = server.JobsMade();
    for (int i = 0; i < count; ++i) {
        int32_t fd = ConnectTo(port);
        if (fd < 0) {
            break;
        }
        clients.push_back(fd);
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (server.JobsMade() < before + i + 1 - 8 && Clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    return clients;
}

TEST_F(HttpServerTest, SilentClientsDoNotStopOthers) {
    const int count = ClientsThatFit(300);
    std::vector<int32_t> silent = ConnectMany(server_, port_, count);
    ASSERT_EQ(silent.size(), size_t(count));
    auto started = Clock::now();
    EXPECT_EQ(Exchange(port_, "GET /ok HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(kTestIoTimeoutMs));
    for (int32_t fd : silent) {
        bool closed = false;
        EXPECT_EQ(ReadUntilClosed(fd, &closed), "");
        EXPECT_TRUE(closed);
        CloseClient(fd);
    }
    EXPECT_TRUE(WaitIdle());
}

TEST(HttpServer, HundredsOfConcurrentClients) {
    HttpProtocol server;
    uint16_t port = 0;
    ASSERT_TRUE(server.Listen(Callback, nullptr, true, uint16_t(BasePort() + 900), uint16_t(BasePort() + 1000), &port));
    const int count = ClientsThatFit(300);
    std::vector<int32_t> clients = ConnectMany(server, port, count);
    ASSERT_EQ(clients.size(), size_t(count));
    const std::string request = "GET /ok HTTP/1.0\r\n\r\n";
    for (int32_t fd : clients) {
        ASSERT_TRUE(P::SendAll(fd, request.data(), request.size()));
    }
    int good = 0;
    for (int32_t fd : clients) {
        good += ReadUntilClosed(fd) == "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        CloseClient(fd);
    }
    EXPECT_EQ(good, count);
    server.Stop();
    EXPECT_EQ(server.ActiveJobs(), 0);
}

size_t CountEntries(const char* folder) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

// After a burst of clients served at once, the workers the pool grew by end once idle: the threads
// and descriptors of the process come back to what they were before the burst.
TEST(HttpServer, WorkersABurstAddedEndOnceIdle) {
    HttpProtocol server;
    HttpServerLimits limits;
    limits.workerIdleMs = 100;
    server.SetLimits(limits);
    uint16_t port = 0;
    ASSERT_TRUE(server.Listen(Callback, nullptr, true, uint16_t(BasePort() + 1100), uint16_t(BasePort() + 1200), &port));
    const size_t starting = server.WorkerCount();
    const size_t threads = CountEntries("/proc/self/task");
    const size_t descriptors = CountEntries("/proc/self/fd");
    const int count = ClientsThatFit(200);
    std::vector<int32_t> clients = ConnectMany(server, port, count);
    ASSERT_EQ(clients.size(), size_t(count));
    // Every client has a job of its own, waiting for its request: as many workers as clients.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while ((server.ActiveJobs() < count || server.WorkerCount() < size_t(count)) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(server.WorkerCount(), size_t(count));
    const std::string request = "GET /ok HTTP/1.0\r\n\r\n";
    int good = 0;
    for (int32_t fd : clients) {
        P::SendAll(fd, request.data(), request.size());
        good += ReadUntilClosed(fd) == "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        CloseClient(fd);
    }
    EXPECT_EQ(good, count);
    deadline = Clock::now() + std::chrono::seconds(10);
    while ((server.WorkerCount() != starting || CountEntries("/proc/self/task") != threads ||
            CountEntries("/proc/self/fd") != descriptors) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.WorkerCount(), starting);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
    // The pool still grows as it did.
    EXPECT_EQ(Exchange(port, request), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    server.Stop();
}

TEST_F(HttpServerTest, TricklingClientsAreCutOffByTheRequestDeadline) {
    // Each byte comes well within the time-out of one receive; only the deadline of the whole
    // request ends them, in the head or in the body.
    struct Trickler {
        int32_t fd;
        std::string bytes;
        size_t sent = 0;
        bool closed = false;
        std::string received;
    };
    std::vector<Trickler> tricklers;
    for (int32_t fd : ConnectMany(server_, port_, 40)) {
        const std::string head = tricklers.size() % 2 == 0
                                     ? "GET /ok HTTP/1.0\r\nX-Slow: " + std::string(2000, 's')
                                     : "POST /echo HTTP/1.0\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'b');
        tricklers.push_back({fd, head, 0, false, {}});
    }
    ASSERT_EQ(tricklers.size(), 40u);
    // The POST heads go out whole, so that those clients trickle their bodies.
    for (Trickler& t : tricklers) {
        if (t.bytes[0] == 'P') {
            t.sent = t.bytes.find("\r\n\r\n") + 4;
            ASSERT_TRUE(P::SendAll(t.fd, t.bytes.data(), t.sent));
        }
    }
    std::string normal;
    std::thread client([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        normal = Exchange(port_, "GET /ok HTTP/1.0\r\n\r\n");
    });
    const auto started = Clock::now();
    int open = int(tricklers.size());
    while (open > 0 && Clock::now() - started < std::chrono::seconds(20)) {
        for (Trickler& t : tricklers) {
            if (t.closed) {
                continue;
            }
            int want = 1;
            int ready = 0;
            if (P::PollSockets(&t.fd, &want, &ready, 1, 0) > 0) {
                char buffer[256];
                long n = P::ReceiveSocket(t.fd, buffer, sizeof(buffer));
                if (n > 0) {
                    t.received.append(buffer, size_t(n));
                    continue;
                }
                t.closed = true;
                --open;
                continue;
            }
            if (t.sent < t.bytes.size() && P::SendSocket(t.fd, &t.bytes[t.sent], 1) == 1) {
                ++t.sent;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    client.join();
    EXPECT_EQ(normal, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    for (Trickler& t : tricklers) {
        EXPECT_TRUE(t.closed) << t.bytes.substr(0, 4) << " after " << t.sent << " bytes";
        EXPECT_EQ(t.received, "");
        EXPECT_LT(t.sent, t.bytes.size());
        CloseClient(t.fd);
    }
    EXPECT_TRUE(WaitIdle());
}

TEST_F(HttpServerTest, StopWaitsForTheReplyBeingServed) {
    std::string reply;
    std::thread client([&] { reply = Exchange(port_, "GET /slow HTTP/1.0\r\n\r\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    auto started = Clock::now();
    EXPECT_TRUE(server_.Stop());
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_EQ(server_.ActiveJobs(), 0);
    client.join();
    EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nslow");
    EXPECT_FALSE(server_.IsRunning());
    EXPECT_EQ(ConnectTo(port_), -1);
}

// A server with small limits on what its connections may cost together.
class BoundedServerTest : public ::testing::Test {
protected:
    static constexpr int64_t kBody = 768 * 1024;

    void SetUp() override {
        HttpServerLimits limits;
        limits.ioTimeoutMs = 5000;
        limits.maxBodyBytes = 1 << 20;
        limits.maxBodyBytesInFlight = 2 << 20;  // two bodies of kBody fit, three do not
        limits.maxActiveJobs = 8;
        server_.SetLimits(limits);
        ASSERT_TRUE(server_.Listen(Callback, nullptr, true, uint16_t(BasePort() + 1100), uint16_t(BasePort() + 1200),
                                   &port_));
    }
    void TearDown() override { EXPECT_TRUE(server_.Stop()); }

    // Waits until the server holds jobs jobs (or the bound passes).
    bool WaitForJobs(int32_t jobs) {
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (server_.ActiveJobs() != jobs && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return server_.ActiveJobs() == jobs;
    }

    HttpProtocol server_;
    uint16_t port_ = 0;
};

TEST_F(BoundedServerTest, BodiesBeyondTheBudgetGetTheBusyReply) {
    const std::string head = "POST /echo HTTP/1.0\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    std::vector<int32_t> large;
    for (int i = 0; i < 4; ++i) {
        int32_t fd = ConnectTo(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(P::SendAll(fd, head.data(), head.size()));
        large.push_back(fd);
    }
    // Two bodies are taken into the budget and wait to be sent; the other two are refused.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (large.size() > 2 && Clock::now() < deadline) {
        for (auto fd = large.begin(); fd != large.end();) {
            int want = 1;
            int ready = 0;
            if (P::PollSockets(&*fd, &want, &ready, 1, 1000) > 0) {
                EXPECT_EQ(ReadUntilClosed(*fd), "HTTP/1.0 408 Request Timeout\r\n\r\n");
                CloseClient(*fd);
                fd = large.erase(fd);
            } else {
                ++fd;
            }
        }
    }
    const std::vector<int32_t> admitted = large;
    ASSERT_EQ(admitted.size(), 2u);
    EXPECT_EQ(server_.BodyBytesInFlight(), 2 * kBody);

    // Requests that fit are served meanwhile.
    EXPECT_EQ(Exchange(port_, "GET /ok HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_NE(Exchange(port_, "PUT /echo HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc").find("body=abc"),
              std::string::npos);

    const std::string body(size_t(kBody), 'x');
    for (int32_t fd : admitted) {
        ASSERT_TRUE(P::SendAll(fd, body.data(), body.size()));
        const std::string reply = ReadUntilClosed(fd);
        EXPECT_EQ(reply.compare(0, 15, "HTTP/1.0 200 OK"), 0);
        EXPECT_EQ(reply.substr(reply.size() - body.size()), body);
        CloseClient(fd);
    }
    // The budget is given back as the jobs end.
    ASSERT_TRUE(WaitForJobs(0));
    EXPECT_EQ(server_.BodyBytesInFlight(), 0);
    const std::string reply = Exchange(port_, head + body);
    EXPECT_EQ(reply.substr(reply.size() - body.size()), body);
}

TEST_F(BoundedServerTest, ConnectionsBeyondTheJobCapGetTheBusyReply) {
    std::vector<int32_t> silent;
    for (int i = 0; i < 8; ++i) {
        int32_t fd = ConnectTo(port_);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    ASSERT_TRUE(WaitForJobs(8));
    for (int i = 0; i < 3; ++i) {
        int32_t fd = ConnectTo(port_);
        ASSERT_GE(fd, 0);
        bool closed = false;
        EXPECT_EQ(ReadUntilClosed(fd, &closed), "HTTP/1.0 408 Request Timeout\r\n\r\n");
        EXPECT_TRUE(closed);
        CloseClient(fd);
    }
    // A refused job closes its client before it counts itself out.
    EXPECT_TRUE(WaitForJobs(8));
    for (int32_t fd : silent) {
        CloseClient(fd);
    }
    ASSERT_TRUE(WaitForJobs(0));
    EXPECT_EQ(Exchange(port_, "GET /ok HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}");
}

// The listening IPv4 socket of this process on port, or -1.
int ListenerOnPort(uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        int listening = 0;
        socklen_t size = sizeof(listening);
        sockaddr_in address{};
        socklen_t addressSize = sizeof(address);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

int ReuseAddressOf(int fd) {
    int value = -1;
    socklen_t size = sizeof(value);
    return getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &size) == 0 ? value : -1;
}

TEST(HttpServer, ReuseAddressOnlyWhenOnePortIsAsked) {
    HttpProtocol single;
    uint16_t port = 0;
    for (uint16_t p = uint16_t(BasePort() + 1300); port == 0 && p < BasePort() + 1400; ++p) {
        single.Listen(Callback, nullptr, true, p, p, &port);
    }
    ASSERT_NE(port, 0);
    EXPECT_EQ(ReuseAddressOf(ListenerOnPort(port)), 1);

    HttpProtocol range;
    uint16_t rangePort = 0;
    ASSERT_TRUE(range.Listen(Callback, nullptr, true, uint16_t(BasePort() + 1400), uint16_t(BasePort() + 1500),
                             &rangePort));
    EXPECT_EQ(ReuseAddressOf(ListenerOnPort(rangePort)), 0);
}

// The threads of this process whose kernel name (at most 15 bytes of the name given) is name.
int ThreadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        count += std::getline(comm, text) && text == name;
    }
    return count;
}

// The live threads of the thread module named name.
int HandlesNamed(const std::string& name) {
    struct Count {
        const std::string& name;
        int count;
    } count{name, 0};
    Zentrova::Thread::ForEachThread(
        [](Zentrova::Thread::ThreadHandle* handle, void* context) {
            auto* c = static_cast<Count*>(context);
            c->count += c->name == Zentrova::Thread::GetName(handle);
        },
        &count);
    return count.count;
}

TEST(HttpServer, StartsItsWorkersAndTheNamedAcceptThread) {
    // The thread module gives the kernel the first 15 bytes of a name.
    const std::string worker = "Zentrova Thread";
    const std::string acceptor = "Duvaz HTTP acce";
    const int workersBefore = ThreadsNamed(worker);
    const int acceptorsBefore = ThreadsNamed(acceptor);
    const int acceptHandlesBefore = HandlesNamed("Duvaz HTTP accept");
    const int expected = int(std::max<uint32_t>(2, Zentrova::System::GetProcessorCount()));

    HttpProtocol server;
    uint16_t port = 0;
    ASSERT_TRUE(
        server.Listen(Callback, nullptr, true, uint16_t(BasePort() + 1500), uint16_t(BasePort() + 1600), &port));
    // A new thread names itself as it starts.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while ((ThreadsNamed(worker) < workersBefore + expected || ThreadsNamed(acceptor) == acceptorsBefore) &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ThreadsNamed(worker) - workersBefore, expected);
    EXPECT_EQ(ThreadsNamed(acceptor) - acceptorsBefore, 1);
    EXPECT_EQ(HandlesNamed("Duvaz HTTP accept") - acceptHandlesBefore, 1);

    server.Stop();
    EXPECT_EQ(ThreadsNamed(acceptor), acceptorsBefore);
}

// The listening sockets of the kernel's table for a port: their local addresses in its hex form.
std::vector<std::string> ListeningAddresses(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::vector<std::string> out;
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    while (std::getline(table, line)) {
        char local[64] = {};
        char remote[64] = {};
        unsigned state = 0;
        if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) == 3 && state == 0x0A &&
            std::string(local).find(wanted) == 8) {
            out.push_back(std::string(local).substr(0, 8));
        }
    }
    return out;
}

TEST(HttpServer, ListensOnLoopbackOnlyWhenAsked) {
    HttpProtocol loopback;
    uint16_t port = 0;
    ASSERT_TRUE(loopback.Listen(Callback, nullptr, true, uint16_t(BasePort() + 300), uint16_t(BasePort() + 400), &port));
    EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"0100007F"});

    HttpProtocol every;
    uint16_t everyPort = 0;
    ASSERT_TRUE(every.Listen(Callback, nullptr, false, port, uint16_t(BasePort() + 400), &everyPort));
    EXPECT_GT(everyPort, port);  // the taken port is passed over
    EXPECT_EQ(ListeningAddresses(everyPort), std::vector<std::string>{"00000000"});
}

TEST(HttpServer, ListenStates) {
    HttpProtocol server;
    uint16_t port = 0;
    ASSERT_TRUE(server.Listen(Callback, nullptr, true, uint16_t(BasePort() + 500), uint16_t(BasePort() + 600), &port));
    uint16_t other = 0;
    EXPECT_FALSE(server.Listen(Callback, nullptr, true, uint16_t(port + 1), uint16_t(port + 100), &other));
    EXPECT_EQ(other, 0);
    EXPECT_EQ(server.GetPort(), port);

    // A range with no free port fails and leaves the server ready for another range.
    HttpProtocol second;
    EXPECT_FALSE(second.Listen(Callback, nullptr, true, port, port, nullptr));
    EXPECT_FALSE(second.IsRunning());
    EXPECT_TRUE(second.Listen(Callback, nullptr, true, port, uint16_t(port + 100), &other));
    EXPECT_NE(other, port);

    // Ids count from 1 over the life of the server, across a stop.
    for (int expected = 1; expected <= 3; ++expected) {
        EXPECT_EQ(Exchange(port, "GET /id HTTP/1.0\r\n\r\n"),
                  "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(expected));
    }
    EXPECT_TRUE(server.Stop());
    EXPECT_TRUE(server.Stop());
    ASSERT_TRUE(server.Listen(nullptr, nullptr, true, port, uint16_t(port + 100), &port));
    EXPECT_EQ(Exchange(port, "GET /id HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");

    HttpProtocol defaults;
    uint16_t defaultPort = 0;
    if (!defaults.Listen(Callback, nullptr, true, 0, 0, &defaultPort)) {
        GTEST_SKIP() << "port 1119 is taken on this machine";
    }
    EXPECT_EQ(defaultPort, HttpProtocol::kDefaultPort);
}

// A server whose pool never has a worker to spare.
class BusyServer : public HttpProtocol {
public:
    std::atomic<int> attempts{0};

protected:
    bool StartJob(Zentrova::Thread::Entry, void*, Zentrova::Thread::ThreadHandle**) override {
        attempts.fetch_add(1);
        return false;
    }
};

std::atomic<int> busyCalls{0};
bool CountingCallback(HttpRequest*, HttpResponse* response) {
    busyCalls.fetch_add(1);
    response->Append("{}");
    return true;
}

TEST(HttpServer, NoWorkerAnswers408) {
    BusyServer server;
    uint16_t port = 0;
    ASSERT_TRUE(server.Listen(CountingCallback, nullptr, true, uint16_t(BasePort() + 700), uint16_t(BasePort() + 800),
                              &port));
    EXPECT_EQ(Exchange(port, "GET /ok HTTP/1.0\r\n\r\n"), "HTTP/1.0 408 Request Timeout\r\n\r\n");
    EXPECT_EQ(server.attempts, 1 + HttpProtocol::kStartRetries);
    EXPECT_EQ(busyCalls, 0);
    // The job is counted out just after the connection closes, so give it a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (server.ActiveJobs() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(server.ActiveJobs(), 0);
    server.Stop();
}

}  // namespace
