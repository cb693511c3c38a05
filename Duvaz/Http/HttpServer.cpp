#include "Duvaz/Http/HttpServer.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "System/Platform/Socket.h"
#include "System/Pool/Pool.h"
#include "System/System/System.h"
#include "System/Time/Time.h"

namespace {

namespace P = Zentrova::Platform;
namespace Net = Zentrova::Net;
namespace Thread = Zentrova::Thread;

constexpr int64_t kAcceptPollUs = 50 * 1000;
constexpr uint32_t kStopPollMs = 25;

constexpr int kWantRead = 1;
constexpr int kWantWrite = 2;

// Waits until the socket is ready for want or deadlineMs (monotonic) has passed; an interrupted
// wait goes on. True when ready.
bool WaitReady(int32_t socket, int want, uint64_t deadlineMs) {
    while (true) {
        uint64_t now = Zentrova::Time::MonotonicMs();
        if (now >= deadlineMs) {
            return false;
        }
        int ready = 0;
        int n = P::PollSockets(&socket, &want, &ready, 1, int64_t(deadlineMs - now) * 1000);
        if (n < 0) {
            return false;
        }
        if (n > 0) {
            return true;
        }
    }
}

int64_t IoTimeout(void* cookie) {
    const HTTPJob* job = static_cast<const HTTPJob*>(cookie);
    return job != nullptr ? std::max<int64_t>(job->Server()->Limits().ioTimeoutMs, 1) : 1;
}

// -2 when the time-out or the request's deadline passed, -1 on a failure, else what the receive
// gave (0: the peer closed).
int64_t RecvWithTimeout(int32_t socket, char* buffer, size_t length, void* cookie) {
    uint64_t deadline = Zentrova::Time::MonotonicMs() + uint64_t(IoTimeout(cookie));
    if (cookie != nullptr) {
        deadline = std::min(deadline, static_cast<const HTTPJob*>(cookie)->RequestDeadlineMs());
    }
    while (true) {
        if (!WaitReady(socket, kWantRead, deadline)) {
            return Zentrova::Time::MonotonicMs() >= deadline ? -2 : -1;
        }
        long n = P::ReceiveSocket(socket, buffer, length);
        if (n >= 0) {
            return n;
        }
        const int error = P::SocketErrno();
        if (!P::IsWouldBlockError(error) && !P::IsInterruptedError(error)) {
            return -1;
        }
    }
}

// Sends what the socket takes within the time-out; -1 when it takes nothing in time or fails.
int64_t SocketSend(int32_t socket, const char* data, size_t length, void* cookie) {
    const uint64_t deadline = Zentrova::Time::MonotonicMs() + uint64_t(IoTimeout(cookie));
    while (true) {
        long n = P::SendSocket(socket, data, length);
        if (n >= 0) {
            return n;
        }
        const int error = P::SocketErrno();
        if (!P::IsWouldBlockError(error) && !P::IsInterruptedError(error)) {
            return -1;
        }
        if (!WaitReady(socket, kWantWrite, deadline)) {
            return -1;
        }
    }
}

// The exchange's own dispatch step does nothing for the server: the callback answers instead.
int32_t IgnoreRequest(HttpExchange&, void*) { return 0; }

}  // namespace

// ---- LocalSocket --------------------------------------------------------------------------------

void LocalSocket::Init(LocalSocket* socket) {
    socket->fd = -1;
    socket->port = 0;
}

bool LocalSocket::ListenRange(LocalSocket* socket, uint16_t first, uint16_t last, bool reuseAddress,
                              bool loopbackOnly, int32_t backlog) {
    for (uint32_t port = first; port <= last; ++port) {
        // Non-blocking, so that the accept thread never waits in accept itself and can see a stop.
        if (Net::ListenLocal(uint16_t(port), &socket->fd, reuseAddress, backlog, 0, 0, loopbackOnly, true)) {
            socket->port = uint16_t(port);
            return true;
        }
    }
    return false;
}

bool LocalSocket::Listen(LocalSocket* socket, uint16_t port, bool reuseAddress, bool loopbackOnly,
                         int32_t backlog) {
    return ListenRange(socket, port, port, reuseAddress, loopbackOnly, backlog);
}

int32_t LocalSocket::Accept(LocalSocket* socket, Net::Address* peer) {
    int32_t client = Net::kNoSocket;
    if (!Net::Accept(socket->fd, &client, peer)) {
        return -1;
    }
    if (!Net::SetNonBlocking(client)) {
        Net::CloseSocket(&client);
        return -1;
    }
    return client;
}

void LocalSocket::Close(LocalSocket* socket) {
    if (socket->fd >= 0) {
        Net::CloseSocket(&socket->fd);
    }
}

void LocalSocket::CloseClient(int32_t descriptor) {
    if (descriptor >= 0) {
        Net::CloseSocket(&descriptor);
    }
}

// ---- HttpResponse -------------------------------------------------------------------------------

void HttpResponse::Append(const char* text) {
    if (text != nullptr) {
        body += text;
    }
    status = 200;
}

// ---- HTTPJob ------------------------------------------------------------------------------------

HTTPJob::HTTPJob(LocalSocket* listener, int32_t socket, HttpProtocol* server, int32_t id, void* context,
                 const Net::Address& peer)
    : id_(id),
      exchange_(server->Limits().maxHeadBytes, server->Limits().maxBodyBytes),
      listener_(listener),
      socket_(socket),
      server_(server),
      context_(context),
      peer_(peer),
      requestDeadlineMs_(Zentrova::Time::MonotonicMs() +
                         uint64_t(std::max<int64_t>(server->Limits().requestTimeoutMs, 1))) {
    exchange_.SetIo(SocketSend, RecvWithTimeout);
    exchange_.SetHandler(nullptr, IgnoreRequest);
    exchange_.SetBodyGate(AdmitBody);
    exchange_.SetConnection(socket_, this);
}

HTTPJob::~HTTPJob() {
    LocalSocket::CloseClient(socket_);
    server_->UnregisterJob(this);
    server_->bodyBytesInFlight_.fetch_sub(bodyBytesHeld_);
    server_->activeJobs_.fetch_sub(1);
}

bool HTTPJob::AdmitBody(int64_t length, void* argument) {
    HTTPJob* job = static_cast<HTTPJob*>(argument);
    if (!job->server_->ReserveBodyBytes(length)) {
        return false;
    }
    job->bodyBytesHeld_ += length;
    return true;
}

std::string HTTPJob::GetParameter(const std::string& name) const { return exchange_.GetParameter(name); }

std::string HTTPJob::GetParameterValues() const {
    std::string text;
    for (const auto& [name, value] : exchange_.GetQueryParameters()) {
        text += value;
        text += '\n';
    }
    return text;
}

std::string HTTPJob::GetHeaderText() const {
    std::string text;
    for (const auto& [name, value] : exchange_.GetRequestHeaders()) {
        text += name;
        text += ": ";
        text += value;
        text += '\n';
    }
    return text;
}

int32_t HTTPJob::GetVerb() const {
    switch (exchange_.GetVerb()) {
    case HttpExchange::kVerbGet: return kVerbGet;
    case HttpExchange::kVerbPost: return kVerbPost;
    case HttpExchange::kVerbPut: return kVerbPut;
    case HttpExchange::kVerbDelete: return kVerbDelete;
    default: return kVerbOther;
    }
}

// ---- HttpProtocol -------------------------------------------------------------------------------

HttpProtocol::HttpProtocol() {
    LocalSocket::Init(&listener_);
    Zentrova::Lock::InitMutex(&jobsLock_);
    // Builds the reason-phrase table now rather than on a worker.
    (void)HttpStatusLine(200);
}

HttpProtocol::~HttpProtocol() {
    Stop();
    Zentrova::Lock::DestroyMutex(&jobsLock_);
}

bool HttpProtocol::Listen(HttpCallback callback, void* context, bool loopbackOnly, uint16_t firstPort,
                          uint16_t lastPort, uint16_t* outPort) {
    if (pool_ != nullptr || acceptThread_ != nullptr) {
        return false;
    }
    if (firstPort == 0) {
        firstPort = kDefaultPort;
    }
    if (lastPort == 0) {
        lastPort = kDefaultPort;
    }
    if (!LocalSocket::ListenRange(&listener_, firstPort, lastPort, firstPort == lastPort, loopbackOnly,
                                  std::max(limits_.backlog, 1))) {
        return false;
    }
    if (outPort != nullptr) {
        *outPort = listener_.port;
    }
    running_ = true;
    stopRequested_ = false;
    const uint32_t workers = std::max<uint32_t>(2, Zentrova::System::GetProcessorCount());
    pool_ = new Thread::ThreadPool(workers, 0, 0, 0, 0);
    pool_->SetIdleLimitMs(static_cast<uint32_t>(std::clamp<int64_t>(limits_.workerIdleMs, 1, UINT32_MAX)));
    callback_ = callback;
    context_ = context;
    if (!Thread::Create(AcceptLoop, this, &acceptThread_, "Duvaz HTTP accept")) {
        acceptThread_ = nullptr;
        delete pool_;
        pool_ = nullptr;
        LocalSocket::Close(&listener_);
        listener_.port = 0;
        running_ = false;
        return false;
    }
    return true;
}

size_t HttpProtocol::WorkerCount() const { return pool_ != nullptr ? pool_->WorkerCount() : 0; }

bool HttpProtocol::Stop() {
    stopRequested_ = true;
    if (acceptThread_ != nullptr) {
        // The accept loop sees the flag within one poll and then waits for the jobs to end.
        Thread::Join(acceptThread_);
        Thread::Release(acceptThread_);
        acceptThread_ = nullptr;
    }
    // Closed only once the accept thread is gone, so it never polls a reused descriptor.
    LocalSocket::Close(&listener_);
    listener_.port = 0;
    delete pool_;
    pool_ = nullptr;
    running_ = false;
    return true;
}

int32_t HttpProtocol::AcceptLoop(void* argument) {
    HttpProtocol* server = static_cast<HttpProtocol*>(argument);
    while (!server->stopRequested_.load()) {
        int want = kWantRead;
        int ready = 0;
        int n = P::PollSockets(&server->listener_.fd, &want, &ready, 1, kAcceptPollUs);
        if (n <= 0 || server->stopRequested_.load()) {
            continue;
        }
        Net::Address peer;
        int32_t client = LocalSocket::Accept(&server->listener_, &peer);
        if (client < 0) {
            // Out of descriptors, or the client gave up first: do not spin on a listener that stays readable.
            if (!P::IsWouldBlockError(P::SocketErrno())) {
                Thread::SleepMs(1);
            }
            continue;
        }
        server->Dispatch(client, peer);
    }
    while (server->activeJobs_.load() != 0) {
        Thread::SleepMs(kStopPollMs);
    }
    return 1;
}

bool HttpProtocol::Dispatch(int32_t descriptor, const Net::Address& peer) {
    HTTPJob* job = MakeJob(descriptor, peer);
    RegisterJob(job);
    // Past the cap the pool is not asked: every job holds a worker thread and its buffers.
    const bool overCap = activeJobs_.load() > std::max(limits_.maxActiveJobs, 1);
    Thread::ThreadHandle* handle = nullptr;
    bool started = !overCap && StartJob(RunJob, job, &handle);
    for (int32_t retry = 0; !overCap && !started && retry < kStartRetries; ++retry) {
        Thread::SleepMs(1);
        started = StartJob(RunJob, job, &handle);
    }
    if (started) {
        Thread::Release(handle);  // the pool keeps its own reference
        return true;
    }
    bool sent = SendBusy(job);
    delete job;
    return sent;
}

bool HttpProtocol::StartJob(Thread::Entry entry, void* job, Thread::ThreadHandle** handle) {
    return Thread::PoolStart(pool_, entry, job, handle, 0, 0) && *handle != nullptr;
}

HTTPJob* HttpProtocol::MakeJob(int32_t descriptor, const Net::Address& peer) {
    activeJobs_.fetch_add(1);
    const int32_t id = jobSequence_.fetch_add(1) + 1;
    return new HTTPJob(&listener_, descriptor, this, id, context_, peer);
}

void HttpProtocol::RegisterJob(HTTPJob* job) {
    Zentrova::Lock::ScopedLock lock(&jobsLock_);
    jobs_[job->GetId()] = job;
}

void HttpProtocol::UnregisterJob(HTTPJob* job) {
    Zentrova::Lock::ScopedLock lock(&jobsLock_);
    jobs_.erase(job->GetId());
}

int32_t HttpProtocol::RunJob(void* argument) {
    HTTPJob* job = static_cast<HTTPJob*>(argument);
    job->Server()->ServeRequest(job);
    delete job;
    return 0;
}

bool HttpProtocol::ServeRequest(HTTPJob* job) {
    if (job->Exchange().ReadRequest(job->Socket(), job) != 0) {
        return false;
    }
    HttpResponse response;
    if (callback_ != nullptr && !callback_(job, &response)) {
        return false;
    }
    return job->Exchange().SendResponse(response.status, response.body) == 0;
}

bool HttpProtocol::ReserveBodyBytes(int64_t length) {
    const int64_t budget = std::max<int64_t>(limits_.maxBodyBytesInFlight, 0);
    int64_t held = bodyBytesInFlight_.load();
    do {
        if (length > budget - held) {
            return false;
        }
    } while (!bodyBytesInFlight_.compare_exchange_weak(held, held + length));
    return true;
}

bool HttpProtocol::SendBusy(HTTPJob* job) {
    job->Exchange().SetConnection(job->Socket(), job);
    return job->Exchange().SendBusyReply() == 0;
}
