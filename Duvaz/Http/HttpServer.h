// The agent's small HTTP/1.0 server on a local TCP port: one thread "Duvaz HTTP accept" accepts
// connections, each connection becomes an HTTPJob that a worker of the server's pool serves (one
// request, one reply, then the connection is closed; no keep-alive). The request callback runs on
// the workers, concurrently. What one connection can cost is bounded: the header block and the body
// by size (HttpExchange), every receive and send by a time-out, the whole request by a deadline. So
// is what all of them cost together: the jobs that exist at once and the bytes of bodies they hold;
// a connection beyond either gets the busy reply (408). The pool grows with the connections served
// at once; the workers it grew by end once idle (HttpServerLimits::workerIdleMs).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "Duvaz/Http/HttpExchange.h"
#include "System/Lock/Lock.h"
#include "System/Socket/Socket.h"
#include "System/Thread/Thread.h"

namespace Zentrova::Thread {
class ThreadPool;
}

// The listening socket.
struct LocalSocket {
    int32_t fd = -1;    // -1 when closed
    uint16_t port = 0;  // the port listened on, 0 when none

    static void Init(LocalSocket* socket);
    // Tries first..last (inclusive) in turn; the first port that listens is kept.
    // False when none does (the socket error number tells why: 8005, 8007 or 8008).
    static constexpr int32_t kDefaultBacklog = 128;
    static bool ListenRange(LocalSocket* socket, uint16_t first, uint16_t last, bool reuseAddress,
                            bool loopbackOnly, int32_t backlog = kDefaultBacklog);
    static bool Listen(LocalSocket* socket, uint16_t port, bool reuseAddress, bool loopbackOnly,
                       int32_t backlog = kDefaultBacklog);
    // One connection, switched to non-blocking (every wait on it is a timed poll); -1 on failure.
    static int32_t Accept(LocalSocket* socket, Zentrova::Net::Address* peer);
    static void Close(LocalSocket* socket);
    static void CloseClient(int32_t descriptor);
};

// The reply a callback fills.
struct HttpResponse {
    int32_t status = 404;
    std::string body;

    // Appends text (null appends nothing) and sets the status to 200.
    void Append(const char* text);
    const std::string& GetBody() const { return body; }
};

// One request as the callback sees it.
class HttpRequest {
public:
    // Verb codes.
    static constexpr int32_t kVerbOther = 0;
    static constexpr int32_t kVerbGet = 1;
    static constexpr int32_t kVerbPost = 2;
    static constexpr int32_t kVerbPut = 3;
    static constexpr int32_t kVerbDelete = 4;

    virtual ~HttpRequest() = default;
    virtual int32_t GetId() const = 0;
    // The value of one query parameter; empty when there is none of that name.
    virtual std::string GetParameter(const std::string& name) const = 0;
    // Every query parameter's value followed by "\n", in byte order of the names.
    virtual std::string GetParameterValues() const = 0;
    // The request target as received, query included.
    virtual const std::string& GetRawUri() const = 0;
    // The target without "?" and the query.
    virtual const std::string& GetPath() const = 0;
    virtual void* GetContext() const = 0;
    virtual const std::string& GetBody() const = 0;
    // Every header as name ": " value "\n", names as sent, ordered without regard to case.
    virtual std::string GetHeaderText() const = 0;
    virtual int32_t GetVerb() const = 0;
    // The client's IPv4 address and port as accept gave them (16 bytes, network byte order).
    virtual const Zentrova::Net::Address* GetPeerAddress() const = 0;
};

// Answers true to have the reply sent, false to have the connection closed without one.
using HttpCallback = bool (*)(HttpRequest* request, HttpResponse* response);

struct HttpServerLimits {
    // How long one receive or send may wait for the client before the connection is given up.
    int64_t ioTimeoutMs = 10000;
    // How long the whole request, head and body, may take to arrive after the connection is taken,
    // however steadily it trickles in.
    int64_t requestTimeoutMs = 60000;
    size_t maxHeadBytes = HttpExchange::kDefaultMaxHeadBytes;
    int64_t maxBodyBytes = HttpExchange::kDefaultMaxBodyBytes;
    // Jobs (connections being served) at once; one more is answered with the busy reply at once.
    int32_t maxActiveJobs = 1024;
    // Bytes of announced bodies that all jobs together may hold; a request whose body does not fit
    // is answered with the busy reply before any of the body is read.
    int64_t maxBodyBytesInFlight = 4 * HttpExchange::kDefaultMaxBodyBytes;
    // Connections the system queues before accept takes them; beyond it, clients' connects stall in
    // SYN retransmission (a second or more) until the queue has room.
    int32_t backlog = LocalSocket::kDefaultBacklog;
    // How long a worker beyond the pool's starting count waits for work before it ends.
    int64_t workerIdleMs = 30000;
};

class HttpProtocol;

// One accepted connection; owns its socket.
class HTTPJob : public HttpRequest {
public:
    HTTPJob(LocalSocket* listener, int32_t socket, HttpProtocol* server, int32_t id, void* context,
            const Zentrova::Net::Address& peer);
    ~HTTPJob() override;
    HTTPJob(const HTTPJob&) = delete;
    HTTPJob& operator=(const HTTPJob&) = delete;

    int32_t GetId() const override { return id_; }
    std::string GetParameter(const std::string& name) const override;
    std::string GetParameterValues() const override;
    const std::string& GetRawUri() const override { return exchange_.GetRawUri(); }
    const std::string& GetPath() const override { return exchange_.GetPath(); }
    void* GetContext() const override { return context_; }
    const std::string& GetBody() const override { return exchange_.GetBody(); }
    std::string GetHeaderText() const override;
    int32_t GetVerb() const override;
    const Zentrova::Net::Address* GetPeerAddress() const override { return &peer_; }

    HttpExchange& Exchange() { return exchange_; }
    int32_t Socket() const { return socket_; }
    HttpProtocol* Server() const { return server_; }
    // When the request must have arrived whole (monotonic milliseconds).
    uint64_t RequestDeadlineMs() const { return requestDeadlineMs_; }

private:
    // The exchange's body gate: takes the body's bytes from the server's budget for the job's life.
    static bool AdmitBody(int64_t length, void* job);

    int32_t id_;
    HttpExchange exchange_;
    LocalSocket* listener_;
    int32_t socket_;
    HttpProtocol* server_;
    void* context_;
    Zentrova::Net::Address peer_;
    uint64_t requestDeadlineMs_;
    int64_t bodyBytesHeld_ = 0;
};

class HttpProtocol {
public:
    static constexpr uint16_t kDefaultPort = 1119;
    static constexpr int32_t kStartRetries = 100;

    HttpProtocol();
    virtual ~HttpProtocol();
    HttpProtocol(const HttpProtocol&) = delete;
    HttpProtocol& operator=(const HttpProtocol&) = delete;

    // Takes effect for connections accepted afterwards; set it before Listen.
    void SetLimits(const HttpServerLimits& limits) { limits_ = limits; }
    const HttpServerLimits& Limits() const { return limits_; }

    // Listens on the first free port of firstPort..lastPort (0 stands for 1119; reuse-address only
    // when one port is asked for), on 127.0.0.1 with loopbackOnly, else on every address, and starts
    // the pool and the accept thread. False when already listening or no port can be had.
    bool Listen(HttpCallback callback, void* context, bool loopbackOnly, uint16_t firstPort, uint16_t lastPort,
                uint16_t* outPort);
    // Stops accepting and returns once every job has ended. Always true.
    bool Stop();

    uint16_t GetPort() const { return listener_.port; }
    bool IsRunning() const { return running_.load(); }
    int32_t ActiveJobs() const { return activeJobs_.load(); }
    // Connections taken so far (the last job id given).
    int32_t JobsMade() const { return jobSequence_.load(); }
    int64_t BodyBytesInFlight() const { return bodyBytesInFlight_.load(); }
    // The pool's workers now (0 when not listening).
    size_t WorkerCount() const;

protected:
    // Starts one job on the pool (a seam for tests of the busy reply).
    virtual bool StartJob(Zentrova::Thread::Entry entry, void* job, Zentrova::Thread::ThreadHandle** handle);

private:
    friend class HTTPJob;

    static int32_t AcceptLoop(void* server);
    bool Dispatch(int32_t descriptor, const Zentrova::Net::Address& peer);
    HTTPJob* MakeJob(int32_t descriptor, const Zentrova::Net::Address& peer);
    void RegisterJob(HTTPJob* job);
    void UnregisterJob(HTTPJob* job);
    static int32_t RunJob(void* job);
    bool ServeRequest(HTTPJob* job);
    bool SendBusy(HTTPJob* job);
    // Takes length bytes from the budget of bodies in flight; false when they do not fit.
    bool ReserveBodyBytes(int64_t length);

    Zentrova::Thread::ThreadPool* pool_ = nullptr;
    Zentrova::Thread::ThreadHandle* acceptThread_ = nullptr;
    LocalSocket listener_;
    std::atomic<int32_t> activeJobs_{0};
    std::atomic<int64_t> bodyBytesInFlight_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<int32_t> jobSequence_{0};
    std::map<int32_t, HTTPJob*> jobs_;
    Zentrova::Lock::Mutex jobsLock_;
    void* context_ = nullptr;
    HttpCallback callback_ = nullptr;
    HttpServerLimits limits_;
};
