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

namespace {

namespace P = Zentrova::Platform;
namespace Net = Zentrova::Net;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

constexpr int64_t kTestIoTimeoutMs = 300;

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

// Connects count clients, each once the server has taken the one before, so that the listen backlog
// of 10 never overflows into the client's SYN retransmission delay.
std::vector<int32_t> ConnectMany(HttpProtocol& server, uint16_t port, int count) {
    std::vector<int32_t> clients;
    const int32_t before = server.ActiveJobs();
    for (int i = 0; i < count; ++i) {
        int32_t fd = ConnectTo(port);
        if (fd < 0) {
            break;
        }
        clients.push_back(fd);
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (server.ActiveJobs() < before + i + 1 - 8 && Clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    return clients;
}

TEST_F(HttpServerTest, SilentClientsDoNotStopOthers) {
    std::vector<int32_t> silent = ConnectMany(server_, port_, 300);
    ASSERT_EQ(silent.size(), 300u);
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
    std::vector<int32_t> clients = ConnectMany(server, port, 300);
    ASSERT_EQ(clients.size(), 300u);
    const std::string request = "GET /ok HTTP/1.0\r\n\r\n";
    for (int32_t fd : clients) {
        ASSERT_TRUE(P::SendAll(fd, request.data(), request.size()));
    }
    int good = 0;
    for (int32_t fd : clients) {
        good += ReadUntilClosed(fd) == "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        CloseClient(fd);
    }
    EXPECT_EQ(good, 300);
    server.Stop();
    EXPECT_EQ(server.ActiveJobs(), 0);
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
