#include "System/Pipe/Pipe.h"

#include "System/Thread/Thread.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace NP = Zentrova::NamedPipe;

namespace {

using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/pipe-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string Path(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Logs every failure so tests can look for them.
class RecordingLog {
public:
    void Add(const char* format, const char* name, int error) {
        char text[512];
        std::snprintf(text, sizeof(text), format, name, error);
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(text);
    }
    bool Contains(const std::string& part) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Answers every request with "echo:" and the request, and notes how the request arrived.
class EchoServer : public NP::Dispatcher {
public:
    explicit EchoServer(std::string name, uint32_t limit = NP::kDefaultMaxMessageSize)
        : name_(std::move(name)), limit_(limit) {}

    void OnData(const char* bytes, size_t length, bool isLast) override {
        inbox_.append(bytes, length);
        chunks_.push_back(length);
        if (isLast) {
            reply_ = inbox_ == "big" ? std::string(bigReplyBytes, 'B') : "echo:" + inbox_;
            lastChunks_ = chunks_;
            inbox_.clear();
            chunks_.clear();
            peerPid_ = CurrentPeer().pid;
            ++messages_;
        }
    }
    void GetResponse(std::string& text) override { text = reply_; }
    bool IsRunning() override { return running_; }
    std::string GetName() override { return name_; }
    void LogError(const char* format, const char* name, int error) override { log.Add(format, name, error); }
    bool AcceptPeer(const NP::PeerCredentials& peer) override {
        acceptedUid_ = peer.uid;
        return admit_;
    }
    uint32_t MaxMessageSize() const override { return limit_; }
    int64_t ReplyTimeoutMs() const override { return replyTimeoutMs; }

    void Stop() { running_ = false; }

    RecordingLog log;
    std::atomic<bool> admit_{true};
    std::atomic<int> messages_{0};
    std::atomic<int> peerPid_{0};
    std::atomic<uint32_t> acceptedUid_{0};
    std::vector<size_t> lastChunks_;
    // The reply to the request "big", and how long a client may leave its reply untaken.
    size_t bigReplyBytes = 0;
    int64_t replyTimeoutMs = NP::kDefaultReplyTimeoutMs;

private:
    std::string name_;
    uint32_t limit_;
    std::atomic<bool> running_{true};
    std::string inbox_;
    std::vector<size_t> chunks_;
    std::string reply_;
};

// Sends its requests one after the other and keeps the replies.
class Client : public NP::Dispatcher {
public:
    Client(std::string name, std::vector<std::string> requests)
        : name_(std::move(name)), pending_(requests.begin(), requests.end()) {}

    void OnData(const char* bytes, size_t length, bool isLast) override {
        inbox_.append(bytes, length);
        if (isLast) {
            replies.push_back(inbox_);
            inbox_.clear();
            ++replyCount;
        }
    }
    void GetResponse(std::string& text) override {
        text = pending_.front();
        pending_.pop_front();
        threadName = Zentrova::Thread::GetName(nullptr);
        std::ifstream comm("/proc/thread-self/comm");
        std::getline(comm, kernelThreadName);
    }
    bool IsRunning() override {
        const bool running = !pending_.empty();
        if (!running) {
            loopEnded = true;  // the loop's last touch of this dispatcher
        }
        return running;
    }
    std::string GetName() override { return name_; }
    void LogError(const char* format, const char* name, int error) override { log.Add(format, name, error); }

    RecordingLog log;
    std::vector<std::string> replies;
    std::atomic<int> replyCount{0};
    std::atomic<bool> loopEnded{false};
    // The thread the loop runs on, by the thread module's name and by the kernel's.
    std::string threadName;
    std::string kernelThreadName;

private:
    std::string name_;
    std::deque<std::string> pending_;
    std::string inbox_;
};

// Runs a server loop on a thread of its own for the length of a test.
class RunningServer {
public:
    explicit RunningServer(EchoServer* server) : server_(server) {
        thread_ = std::thread([this] { result_ = NP::ServerThread(server_); });
        WaitUntilListening(server->GetName());
    }
    ~RunningServer() { Stop(); }
    int Stop() {
        if (thread_.joinable()) {
            server_->Stop();
            thread_.join();
        }
        return result_;
    }

    // Until a connection goes through (a stale file of the same name may be there before).
    static void WaitUntilListening(const std::string& path);

private:
    EchoServer* server_;
    std::thread thread_;
    int result_ = -2;
};

int RawConnect(const std::string& path);

void RunningServer::WaitUntilListening(const std::string& path) {
    for (int i = 0; i < 5000; ++i) {
        const int fd = RawConnect(path);
        if (fd >= 0) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

int RawConnect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void WriteBytes(int fd, const void* data, size_t length) {
    ASSERT_EQ(send(fd, data, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));
}

void WriteLength(int fd, uint32_t length) { WriteBytes(fd, &length, sizeof(length)); }

// Reads one framed reply; "<closed>" when the stream ends first.
std::string ReadReply(int fd) {
    uint32_t length = 0;
    if (recv(fd, &length, sizeof(length), MSG_WAITALL) != static_cast<ssize_t>(sizeof(length))) {
        return "<closed>";
    }
    std::string body(length, '\0');
    if (length > 0 && recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) {
        return "<closed>";
    }
    return body;
}

// Receives on fd give up after seconds, so a server that never answers fails a test, not hangs it.
void LimitReceiveWait(int fd, int seconds) {
    timeval limit{seconds, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
}

// A client loop with one request on a thread of its own, to be waited for with a bound.
class BackgroundClient {
public:
    BackgroundClient(const std::string& name, const std::string& request) : client_(name, {request}) {
        thread_ = std::thread([this] {
            result_ = NP::ClientThread(&client_);
            done_ = true;
        });
    }
    ~BackgroundClient() { thread_.join(); }
    // Whether the loop ended within the bound.
    bool WaitFor(std::chrono::milliseconds bound) {
        for (auto end = std::chrono::steady_clock::now() + bound; !done_ && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(1ms);
        }
        return done_;
    }
    // The one reply, or why there is none.
    std::string Reply() {
        if (!done_ || result_ != 0 || client_.replies.size() != 1) {
            return "<no reply: " + std::to_string(result_) + ">";
        }
        return client_.replies[0];
    }

private:
    Client client_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    int result_ = -2;
};

}  // namespace

TEST(NamedPipe, MessagesRoundTripAcrossManyConcurrentClients) {
    TempFolder folder;
    EchoServer server(folder.Path("agent.pipe"));
    RunningServer running(&server);

    constexpr int kClients = 64;
    constexpr int kMessages = 4;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        std::vector<std::string> requests;
        for (int j = 0; j < kMessages; ++j) {
            std::string text = "client " + std::to_string(i) + " message " + std::to_string(j);
            if (j == 1) {
                text += std::string(40000 + i, static_cast<char>('a' + i % 26));  // several chunks
            }
            requests.push_back(text);
        }
        clients.push_back(std::make_unique<Client>(server.GetName(), requests));
    }
    std::vector<std::thread> threads;
    std::vector<int> results(kClients, -2);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] { results[i] = NP::ClientThread(clients[i].get()); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(results[i], 0) << i;
        ASSERT_EQ(clients[i]->replies.size(), static_cast<size_t>(kMessages)) << i;
        for (int j = 0; j < kMessages; ++j) {
            const std::string& reply = clients[i]->replies[j];
            const std::string head = "echo:client " + std::to_string(i) + " message " + std::to_string(j);
            EXPECT_EQ(reply.compare(0, head.size(), head), 0) << reply.substr(0, 40);
            if (j == 1) {
                EXPECT_EQ(reply.size(), head.size() + 40000 + i);
                EXPECT_EQ(reply.find_first_not_of(static_cast<char>('a' + i % 26), head.size()),
                          std::string::npos);
            }
        }
    }
    EXPECT_EQ(server.messages_, kClients * kMessages);
    EXPECT_EQ(server.peerPid_, getpid());
    EXPECT_EQ(server.acceptedUid_, getuid());
    EXPECT_EQ(running.Stop(), 0);
    struct stat info;
    EXPECT_NE(stat(server.GetName().c_str(), &info), 0) << "socket file removed at the end";
}

TEST(NamedPipe, LengthAndBodySplitAcrossReadsAreReadWhole) {
    TempFolder folder;
    EchoServer server(folder.Path("split.pipe"));
    RunningServer running(&server);
    const int fd = RawConnect(server.GetName());
    ASSERT_GE(fd, 0);

    const std::string body(40000, 'q');
    const uint32_t length = static_cast<uint32_t>(body.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(&length);
    WriteBytes(fd, bytes, 1);
    std::this_thread::sleep_for(20ms);
    WriteBytes(fd, bytes + 1, 2);
    std::this_thread::sleep_for(20ms);
    WriteBytes(fd, bytes + 3, 1);
    WriteBytes(fd, body.data(), 100);
    std::this_thread::sleep_for(20ms);
    WriteBytes(fd, body.data() + 100, body.size() - 100);

    EXPECT_EQ(ReadReply(fd), "echo:" + body);
    ASSERT_GE(server.lastChunks_.size(), 3u);
    size_t total = 0;
    for (size_t chunk : server.lastChunks_) {
        EXPECT_LE(chunk, NP::kChunkSize);
        total += chunk;
    }
    EXPECT_EQ(total, body.size());

    // An empty message is answered with nothing; the next one is served as usual.
    WriteLength(fd, 0);
    WriteLength(fd, 2);
    WriteBytes(fd, "hi", 2);
    EXPECT_EQ(ReadReply(fd), "echo:hi");
    close(fd);
}

// The server's steps on one connection, over a socket pair: every piece that arrives is taken at
// once, the message is handed over whole, and a length past the limit ends the connection.
TEST(NamedPipe, TheStepsOfOneConnectionReadPiecesAndDeliverTheWholeMessage) {
    EchoServer server("steps", 50000);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    NP::Connection record;
    record.socket = ends[0];
    record.peer.pid = 77;
    const std::string body(40000, 'q');
    const uint32_t length = static_cast<uint32_t>(body.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(&length);

    WriteBytes(ends[1], bytes, 3);
    EXPECT_EQ(NP::ReadMessage(&server, &record, "steps"), NP::ReadResult::kWait);
    WriteBytes(ends[1], bytes + 3, 1);
    WriteBytes(ends[1], body.data(), 100);
    EXPECT_EQ(NP::ReadMessage(&server, &record, "steps"), NP::ReadResult::kWait);
    EXPECT_EQ(NP::ReadMessage(&server, &record, "steps"), NP::ReadResult::kWait);  // nothing more yet
    WriteBytes(ends[1], body.data() + 100, body.size() - 100);
    NP::ReadResult result = NP::ReadResult::kWait;
    for (int reads = 0; reads < 10 && result == NP::ReadResult::kWait; ++reads) {
        result = NP::ReadMessage(&server, &record, "steps");
    }
    ASSERT_EQ(result, NP::ReadResult::kComplete);
    EXPECT_EQ(server.messages_, 0);
    NP::Deliver(&server, &record);
    EXPECT_EQ(server.messages_, 1);
    EXPECT_EQ(server.peerPid_, 77);
    EXPECT_EQ(server.lastChunks_, (std::vector<size_t>{NP::kChunkSize, NP::kChunkSize, body.size() - 2 * NP::kChunkSize}));
    EXPECT_TRUE(record.message.empty());

    WriteLength(ends[1], 50001);
    EXPECT_EQ(NP::ReadMessage(&server, &record, "steps"), NP::ReadResult::kClosed);
    EXPECT_TRUE(server.log.Contains("over the size limit"));
    close(ends[1]);
    EXPECT_EQ(NP::ReadMessage(&server, &record, "steps"), NP::ReadResult::kClosed);
    close(ends[0]);
}

TEST(NamedPipe, MessageOverTheLimitIsRefusedWithoutReadingIt) {
    TempFolder folder;
    EchoServer server(folder.Path("limit.pipe"), 1024);
    RunningServer running(&server);

    const int fd = RawConnect(server.GetName());
    ASSERT_GE(fd, 0);
    // The length and the first bytes go in one send: the server may refuse and close as soon as it
    // has read the length, and a later send would then meet a closed connection.
    const uint32_t length = 0xFFFFFF00u;
    char message[sizeof(length) + 3];
    std::memcpy(message, &length, sizeof(length));
    std::memcpy(message + sizeof(length), "abc", 3);
    WriteBytes(fd, message, sizeof(message));
    EXPECT_EQ(ReadReply(fd), "<closed>");
    close(fd);
    EXPECT_EQ(server.messages_, 0);
    EXPECT_TRUE(server.log.Contains("over the size limit"));

    // The server goes on for other clients; a message at the limit is taken.
    Client client(server.GetName(), {std::string(1024, 'z')});
    EXPECT_EQ(NP::ClientThread(&client), 0);
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_EQ(client.replies[0].size(), 5u + 1024u);
}

TEST(NamedPipe, ClientReadsSplitRepliesAndRefusesOverLimitOnes) {
    TempFolder folder;
    const std::string path = folder.Path("fake.pipe");
    const int listening = NP::CreateServerSocket(path);
    ASSERT_GE(listening, 0);

    // A hand-made server that answers the first request in pieces and the second with a length
    // far over the client's limit.
    std::thread fake([&] {
        const int fd = accept(listening, nullptr, nullptr);
        ReadReply(fd);
        const std::string reply(20000, 'r');
        const uint32_t length = static_cast<uint32_t>(reply.size());
        const auto* bytes = reinterpret_cast<const unsigned char*>(&length);
        WriteBytes(fd, bytes, 3);
        std::this_thread::sleep_for(20ms);
        WriteBytes(fd, bytes + 3, 1);
        WriteBytes(fd, reply.data(), 5);
        std::this_thread::sleep_for(20ms);
        WriteBytes(fd, reply.data() + 5, reply.size() - 5);
        ReadReply(fd);
        WriteLength(fd, 0xF0000000u);
        std::this_thread::sleep_for(50ms);
        close(fd);
    });
    Client client(path, {"first", "second", "third"});
    EXPECT_EQ(NP::ClientThread(&client), -1);
    fake.join();
    close(listening);
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_EQ(client.replies[0], std::string(20000, 'r'));
    EXPECT_TRUE(client.log.Contains("over the size limit"));
}

TEST(NamedPipe, ClosedClientIsDroppedAndServerGoesOn) {
    TempFolder folder;
    EchoServer server(folder.Path("drop.pipe"));
    RunningServer running(&server);

    const int quitter = RawConnect(server.GetName());
    ASSERT_GE(quitter, 0);
    WriteLength(quitter, 50);
    WriteBytes(quitter, "partial", 7);
    close(quitter);  // in the middle of a message

    Client client(server.GetName(), {"after"});
    EXPECT_EQ(NP::ClientThread(&client), 0);
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_EQ(client.replies[0].substr(client.replies[0].size() - 5), "after");
    EXPECT_EQ(running.Stop(), 0);
}

TEST(NamedPipe, ClientStoppedMidMessageHoldsUpNobody) {
    TempFolder folder;
    EchoServer server(folder.Path("stall.pipe"));
    RunningServer running(&server);

    // Two clients each send part of a message, then the first goes silent.
    const std::string first(100, 'f');
    const int stalled = RawConnect(server.GetName());
    const int other = RawConnect(server.GetName());
    ASSERT_GE(stalled, 0);
    ASSERT_GE(other, 0);
    LimitReceiveWait(stalled, 10);
    LimitReceiveWait(other, 10);
    WriteLength(stalled, static_cast<uint32_t>(first.size()));
    WriteBytes(stalled, first.data(), 10);
    WriteLength(other, 6);
    WriteBytes(other, "ab", 2);
    std::this_thread::sleep_for(20ms);
    WriteBytes(other, "cdef", 4);
    EXPECT_EQ(ReadReply(other), "echo:abcdef");

    // A client loop is answered too, while the stalled client stays connected.
    BackgroundClient client(server.GetName(), "meanwhile");
    EXPECT_TRUE(client.WaitFor(5000ms));
    EXPECT_EQ(client.Reply(), "echo:meanwhile");

    // The stalled message was kept apart from the others: it completes as it was sent.
    WriteBytes(stalled, first.data() + 10, first.size() - 10);
    EXPECT_EQ(ReadReply(stalled), "echo:" + first);
    close(stalled);
    close(other);
    EXPECT_EQ(server.messages_, 3);
}

TEST(NamedPipe, ClientThatNeverReadsItsReplyIsDroppedWithoutHoldingUpOthers) {
    TempFolder folder;
    EchoServer server(folder.Path("slow.pipe"));
    server.bigReplyBytes = 8u << 20;  // far more than the socket buffers hold
    server.replyTimeoutMs = 300;
    RunningServer running(&server);

    const int idle = RawConnect(server.GetName());
    ASSERT_GE(idle, 0);
    WriteLength(idle, 3);
    WriteBytes(idle, "big", 3);
    for (int i = 0; i < 5000 && server.messages_ < 1; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(server.messages_, 1);

    BackgroundClient client(server.GetName(), "next");
    EXPECT_TRUE(client.WaitFor(5000ms));
    EXPECT_EQ(client.Reply(), "echo:next");

    // Once the time-out passed, the idle client finds part of its reply and then the end.
    for (int i = 0; i < 5000 && !server.log.Contains("took none of its reply in time"); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(server.log.Contains("took none of its reply in time"));
    LimitReceiveWait(idle, 10);
    size_t received = 0;
    char buffer[65536];
    long n;
    while ((n = recv(idle, buffer, sizeof(buffer), 0)) > 0) {
        received += static_cast<size_t>(n);
    }
    EXPECT_EQ(n, 0) << "the connection was closed, not timed out";
    EXPECT_LT(received, server.bigReplyBytes);
    close(idle);

    // A reply the client does take goes out whole, however large.
    const int reader = RawConnect(server.GetName());
    ASSERT_GE(reader, 0);
    LimitReceiveWait(reader, 10);
    WriteLength(reader, 3);
    WriteBytes(reader, "big", 3);
    EXPECT_EQ(ReadReply(reader), std::string(server.bigReplyBytes, 'B'));
    close(reader);
}

TEST(NamedPipe, RefusedPeerIsClosedBeforeAnyMessage) {
    TempFolder folder;
    EchoServer server(folder.Path("peer.pipe"));
    server.admit_ = false;
    RunningServer running(&server);
    Client client(server.GetName(), {"hello"});
    EXPECT_EQ(NP::ClientThread(&client), -1);
    // The server may close before or after the request went out, so the client sees either a
    // failed write or a closed connection; never a reply.
    EXPECT_TRUE(client.log.Contains("disconnected") || client.log.Contains("Error writing"));
    EXPECT_TRUE(client.replies.empty());
    EXPECT_EQ(server.messages_, 0);
}

TEST(NamedPipe, StaleSocketFileIsReplacedButOtherFilesAreKept) {
    TempFolder folder;
    const std::string stale = folder.Path("stale.pipe");
    const int old = NP::CreateServerSocket(stale);
    ASSERT_GE(old, 0);
    close(old);  // leaves the socket file behind, as a crash would
    EchoServer server(stale);
    {
        RunningServer running(&server);
        Client client(stale, {"x"});
        EXPECT_EQ(NP::ClientThread(&client), 0);
    }

    const std::string regular = folder.Path("notes.txt");
    std::ofstream(regular) << "keep me";
    EchoServer refused(regular);
    EXPECT_EQ(NP::ServerThread(&refused), -1);
    EXPECT_TRUE(refused.log.Contains("Error creating pipe (" + regular + ")"));
    std::ifstream in(regular);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST(NamedPipe, FailuresToCreateOrConnectAreLogged) {
    TempFolder folder;
    Client missing(folder.Path("nobody.pipe"), {"x"});
    EXPECT_EQ(NP::ClientThread(&missing), -1);
    EXPECT_TRUE(missing.log.Contains("Error connecting pipe ("));

    EchoServer tooLong(folder.Path(std::string(200, 'n').c_str()));
    EXPECT_EQ(NP::ServerThread(&tooLong), -1);
    EXPECT_TRUE(tooLong.log.Contains("Error creating pipe"));
}

TEST(NamedPipe, ServerAndClientRunOnNamedThreads) {
    TempFolder folder;
    EchoServer server(folder.Path("threads.pipe"));
    Zentrova::Thread::ThreadHandle* handle = nullptr;
    ASSERT_TRUE(NP::StartServer(&server, &handle));
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(Zentrova::Thread::GetName(handle), "NamedPipe Server Thread");
    RunningServer::WaitUntilListening(server.GetName());

    // The detached client runs on its own thread; the dispatcher outlives it.
    auto client = std::make_shared<Client>(server.GetName(), std::vector<std::string>{"detached"});
    ASSERT_TRUE(NP::StartClientDetached(client.get()));
    for (int i = 0; i < 5000 && server.messages_ < 1; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(server.messages_, 1);
    server.Stop();
    EXPECT_TRUE(Zentrova::Thread::Join(handle));
    EXPECT_EQ(handle->exitCode, 0);
    Zentrova::Thread::Release(handle);
    // The dispatcher must outlive the detached client's loop: it goes only once the loop is done with it.
    for (int i = 0; i < 5000 && !client->loopEnded; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(client->loopEnded) << "the detached client never finished";
    EXPECT_EQ(client->replyCount, 1);
    // The kernel keeps the first 15 bytes of a thread name.
    EXPECT_EQ(client->threadName, "NamedPipe Client Thread");
    EXPECT_EQ(client->kernelThreadName, "NamedPipe Clien");
}

namespace {

TEST(NamedPipe, StartServerListensBeforeItReturns) {
    TempFolder folder;
    for (int round = 0; round < 20; ++round) {
        EchoServer server(folder.Path("started.pipe"));
        Zentrova::Thread::ThreadHandle* handle = nullptr;
        ASSERT_TRUE(NP::StartServer(&server, &handle));
        Client client(server.GetName(), {"at once"});  // no wait: the socket must already listen
        EXPECT_EQ(NP::ClientThread(&client), 0);
        ASSERT_EQ(client.replies.size(), 1u);
        server.Stop();
        Zentrova::Thread::Join(handle);
        Zentrova::Thread::Release(handle);
    }
}

TEST(NamedPipe, StartServerFailsWhenTheSocketCannotBeMade) {
    EchoServer server("/nonexistent-folder/for/sure/x.pipe");
    Zentrova::Thread::ThreadHandle* handle = nullptr;
    EXPECT_FALSE(NP::StartServer(&server, &handle));
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
