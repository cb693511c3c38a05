// A small threaded HTTP/1.1 server on 127.0.0.1 for the client's tests: one thread per connection,
// one request per connection, replies chosen by a handler. Test use only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "System/Platform/Socket.h"
#include "System/String/Text.h"

namespace Zentrova::URL::Test {

// What ReadRequest builds from one connection. The handler gets it, and a copy stays in the
// server's log for the test to inspect.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of a header (any letter case), "" when absent; Has tells the two apart.
    std::string Header(const char* name) const {
        // The list keeps arrival order and repeated names, so a header sent twice yields its first
        // value here.
        for (const auto& [key, value] : headers) {
            if (String::EqualNoCase(key.c_str(), name)) {
                return value;
            }
        }
        return std::string();
    }
    bool Has(const char* name) const {
        for (const auto& header : headers) {
            if (String::EqualNoCase(header.first.c_str(), name)) {
                return true;
            }
        }
        return false;
    }
};

// What a handler returns. Status, headers and body count in kNormal mode; kRaw sends raw instead
// of them, and kHang sends nothing and holds the connection open until the server stops. The delay
// applies before any of the three modes is looked at.
struct Reply {
    enum class Mode { kNormal, kHang, kRaw };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Mode mode = Mode::kNormal;
    std::string raw;  // sent as it is in kRaw mode, then the connection closes
    int delayMs = 0;  // before answering

    static Reply Ok(std::string body) {
        Reply reply;
        reply.body = std::move(body);
        return reply;
    }
    static Reply Status(int status) {
        Reply reply;
        reply.status = status;
        return reply;
    }
    static Reply Redirect(int status, std::string location) {
        Reply reply;
        reply.status = status;
        reply.headers.emplace_back("Location", std::move(location));
        return reply;
    }
    static Reply Hang() {
        Reply reply;
        reply.mode = Mode::kHang;
        return reply;
    }
};

// The acceptor thread hands each connection to a worker thread, which reads the request, logs it,
// asks the handler and sends the reply. The destructor joins those threads, so whatever a handler
// captures by reference must be declared before the server in order to outlive it.
class TestServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    explicit TestServer(Handler handler) : handler_(std::move(handler)) {
        // Requests must never wander off to a proxy.
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // Both spellings are set because libcurl reads either one. The change is to the whole
        // process's environment and stays after the server is gone.
        setenv("no_proxy", "127.0.0.1,localhost", 1);
        listener_ = Platform::CreateTcpSocket();
        Platform::SetReuseAddress(listener_);
        Platform::BindIpv4(listener_, Platform::MakeIpv4Address(Platform::LoopbackAddressBe(), 0));
        Platform::ListenSocket(listener_, 64);
        Platform::Ipv4Address local;
        // Binding to port 0 let the system pick a free port, so the number is known only by
        // reading the bound address back. It comes in network byte order.
        Platform::GetLocalIpv4(listener_, &local);
        port_ = Platform::NetToHost16(local.portBe);
        // Started in the constructor's body, after the socket is listening and after the members
        // declared below acceptor_, such as mutex_ and workers_, have been built; the loop uses
        // them at once.
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~TestServer() { Stop(); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The exchange lets the first call do the work, so the destructor after an explicit Stop does
    // nothing. The acceptor is joined first: after that no worker can be added, and the listener
    // can be closed without a poll still using it.
    void Stop() {
        if (stopping_.exchange(true)) {
            return;
        }
        acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The threads are taken out under the lock but joined without it. A worker locks
            // mutex_ to log its request, so joining while holding the lock could deadlock.
            workers.swap(workers_);
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        Platform::CloseDescriptor(listener_);
    }

    uint16_t Port() const { return port_; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string Url(const std::string& path) const { return Base() + path; }

    // Returns a copy, because a worker's push_back may move the elements while the caller still
    // reads them.
    std::vector<RecordedRequest> Requests() {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    // A request is logged before its handler runs, so once a client has the reply, the count
    // includes that request.
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_.size();
    }

    // A port on 127.0.0.1 where nothing listens.
    static uint16_t DeadPort() {
        // The system picks a free port for the bind, and with no listen call a connection to it is
        // refused. The number has to be read before the descriptor is closed.
        const int fd = Platform::CreateTcpSocket();
        Platform::BindIpv4(fd, Platform::MakeIpv4Address(Platform::LoopbackAddressBe(), 0));
        Platform::Ipv4Address local;
        Platform::GetLocalIpv4(fd, &local);
        Platform::CloseDescriptor(fd);
        return Platform::NetToHost16(local.portBe);
    }

private:
    void AcceptLoop() {
        while (!stopping_) {
            const int fds[1] = {listener_};
            const int want[1] = {1};
            int ready[1] = {0};
            // The bounded wait brings the loop back to test stopping_ even when no client
            // connects. Zero and negative results both just lead to another pass.
            if (Platform::PollSockets(fds, want, ready, 1, 20000) <= 0) {
                continue;
            }
            const int connection = Platform::AcceptIpv4(listener_, nullptr);
            if (connection < 0) {
                continue;
            }
            std::lock_guard<std::mutex> guard(mutex_);
            // A finished thread stays in the list until Stop joins it.
            workers_.emplace_back([this, connection] { Serve(connection); });
        }
    }

    // Reads up to the end of the headers and the body; false when the peer went away or we stop.
    bool ReadRequest(int fd, RecordedRequest* request) {
        std::string data;
        size_t headerEnd = std::string::npos;
        size_t wanted = 0;
        for (;;) {
            // The buffered data is examined before any wait, so a request that arrived whole in
            // one block returns without another receive. Once the end of the headers is found they
            // are not parsed again.
            if (headerEnd == std::string::npos) {
                headerEnd = data.find("\r\n\r\n");
                if (headerEnd != std::string::npos) {
                    Parse(data.substr(0, headerEnd), request);
                    const std::string length = request->Header("Content-Length");
                    // The total size to collect: with the blank line found at offset 40 and a
                    // Content-Length of 5, wanted is 40 + 4 + 5 = 49 and the body is the 5 bytes
                    // from offset 44. Without the header the body counts as empty.
                    wanted = headerEnd + 4 + (length.empty() ? 0 : std::stoul(length));
                }
            }
            if (headerEnd != std::string::npos && data.size() >= wanted) {
                request->body = data.substr(headerEnd + 4, wanted - headerEnd - 4);
                return true;
            }
            // Waiting here and not inside the receive call lets a silent peer's worker notice
            // stopping_ and end, which Stop relies on when it joins.
            if (!WaitReadable(fd)) {
                return false;
            }
            char chunk[4096];
            const long got = Platform::ReceiveSocket(fd, chunk, sizeof(chunk));
            if (got <= 0) {
                return false;
            }
            data.append(chunk, static_cast<size_t>(got));
        }
    }

    bool WaitReadable(int fd) {
        while (!stopping_) {
            const int fds[1] = {fd};
            const int want[1] = {1};
            int ready[1] = {0};
            if (Platform::PollSockets(fds, want, ready, 1, 20000) > 0) {
                return true;
            }
        }
        return false;
    }

    // Takes the head without its closing blank line, so the last header has no line break after it
    // and lineEnd becomes npos there, which ends the loop.
    static void Parse(const std::string& head, RecordedRequest* request) {
        size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        const size_t space = first.find(' ');
        request->method = first.substr(0, space);
        // The target lies between the first and the last space. In "GET /doc?x=1 HTTP/1.1" these
        // are at 3 and 12, so 8 characters from offset 4 give "/doc?x=1".
        request->target = first.substr(space + 1, first.rfind(' ') - space - 1);
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                // Skipping is fine for the loop's progress, since lineEnd already points at the
                // end of this line.
                continue;
            }
            size_t valueStart = colon + 1;
            while (valueStart < line.size() && line[valueStart] == ' ') {
                ++valueStart;
            }
            request->headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
        }
    }

    // Runs on the connection's own thread and owns the descriptor, which it closes whether or not
    // a request was read.
    void Serve(int fd) {
        RecordedRequest request;
        if (ReadRequest(fd, &request)) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                requests_.push_back(request);
            }
            // Called without the lock, so a handler may ask the server for Count or Requests.
            // Handlers for several connections can run at once and must guard any state they
            // change.
            const Reply reply = handler_(request);
            // Sleeps in steps of 5 ms, so that Stop need not sit out a long delay; 150 ms makes 30
            // steps.
            for (int waited = 0; waited < reply.delayMs && !stopping_; waited += 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (reply.mode == Reply::Mode::kHang) {
                while (!stopping_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            } else if (!stopping_) {
                const std::string text = reply.mode == Reply::Mode::kRaw ? reply.raw : Render(reply);
                Platform::SendAll(fd, text.data(), text.size());
            }
        }
        Platform::CloseDescriptor(fd);
    }

    static std::string Render(const Reply& reply) {
        std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\n";
        bool hasLength = false;
        for (const auto& [name, value] : reply.headers) {
            text += name + ": " + value + "\r\n";
            // A length given by the handler is kept as it is, so a reply can announce a size that
            // differs from its body.
            hasLength = hasLength || String::EqualNoCase(name.c_str(), "Content-Length");
        }
        if (!hasLength) {
            text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        // Tells the client not to reuse the connection, since Serve closes it after one reply.
        text += "Connection: close\r\n\r\n" + reply.body;
        return text;
    }

    Handler handler_;
    int listener_ = -1;
    uint16_t port_ = 0;
    // Atomic because the acceptor and the workers poll it without taking mutex_.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Guards workers_ and requests_.
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace Zentrova::URL::Test
