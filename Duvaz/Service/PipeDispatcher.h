// The agent's side of the pipe transport: each message is four NUL-separated fields (verb word, URI,
// header text, body), authorized like an HTTP request (the peer's process id comes from the socket's
// credentials and must match the "pid:" header line) and dispatched into the resource tree. The reply
// is the 32-bit status in machine byte order followed by the body text and its terminating NUL; a
// refused or malformed message gets exactly the four bytes of 401.
//
// OnData and GetResponse run on the pipe's server thread ("NamedPipe Server Thread"), one message at
// a time; Stop may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "System/Lock/Lock.h"
#include "System/Pipe/Pipe.h"
#include "System/Thread/Event.h"

namespace Duvaz {
struct ResourceReply;
}

namespace Duvaz::NamedPipe {

class Dispatcher : public Zentrova::NamedPipe::Dispatcher {
public:
    explicit Dispatcher(std::string name);
    ~Dispatcher() override;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void OnData(const char* bytes, size_t length, bool isLast) override;
    void GetResponse(std::string& text) override;
    bool IsRunning() override { return running_.load(); }
    std::string GetName() override { return name_; }
    // Into "Logs/AgentErrors.log".
    void LogError(const char* format, const char* name, int error) override;

    // The server thread ends within its next 100 ms wait.
    void Stop() { running_.store(false); }
    // The status (4 bytes) and the reply's body text with its NUL, queued for the server thread.
    void QueueReply(const ResourceReply& reply);
    void QueueStatus(int32_t status);

    // Verb word to verb code: GET 1, POST 2, PUT 3, DELETE 4, PATCH 5 (any case); anything else 0.
    static int32_t ParseVerb(const std::string& word);

private:
    void HandleMessage(const std::string& message);
    void Enqueue(std::string text);

    std::atomic<bool> running_{true};
    // The message being gathered from each peer process; the pipe hands one over in consecutive chunks.
    std::map<int32_t, std::string> inboxes_;
    std::deque<std::string> outbox_;
    Zentrova::Thread::Event replyEvent_;
    Zentrova::Lock::Mutex lock_;
    std::string name_;
};

}  // namespace Duvaz::NamedPipe
