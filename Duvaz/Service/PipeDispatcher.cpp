#include "Duvaz/Service/PipeDispatcher.h"

#include <cstring>

#include "Duvaz/Resource/Resource.h"
#include "Duvaz/Service/Authorization.h"
#include "Duvaz/Service/Frontend.h"
#include "Duvaz/Log/Log.h"
#include "System/String/String.h"

namespace Duvaz::NamedPipe {

namespace {

constexpr int32_t kUnauthorized = 401;

std::string StatusBytes(int32_t status) {
    std::string text(sizeof(status), '\0');
    std::memcpy(text.data(), &status, sizeof(status));
    return text;
}

}  // namespace

Dispatcher::Dispatcher(std::string name) : name_(std::move(name)) {
    Zentrova::Lock::InitMutex(&lock_);
    Zentrova::Thread::CreateEvent(&replyEvent_);
}

Dispatcher::~Dispatcher() {
    Zentrova::Thread::DestroyEvent(&replyEvent_);
    Zentrova::Lock::DestroyMutex(&lock_);
}

int32_t Dispatcher::ParseVerb(const std::string& word) {
    static const struct {
        const char* word;
        int32_t verb;
    } kVerbs[] = {{"GET", kVerbGet}, {"DELETE", kVerbDelete}, {"PUT", kVerbPut}, {"POST", kVerbPost},
                  {"PATCH", kVerbPatch}};
    for (const auto& entry : kVerbs) {
        if (Zentrova::String::EqualNoCase(word.c_str(), entry.word)) {
            return entry.verb;
        }
    }
    return 0;
}

void Dispatcher::OnData(const char* bytes, size_t length, bool isLast) {
    int32_t peer = CurrentPeer().pid;
    std::string& inbox = inboxes_[peer];
    inbox.append(bytes, length);
    if (!isLast) {
        return;
    }
    std::string message = std::move(inbox);
    inboxes_.erase(peer);
    HandleMessage(message);
}

void Dispatcher::HandleMessage(const std::string& message) {
    // Four fields, the first three ended by NUL; a message with fewer is refused as it stands.
    size_t ends[3];
    size_t from = 0;
    for (size_t& end : ends) {
        end = message.find('\0', from);
        if (end == std::string::npos) {
            ReportRefusedRequest();
            QueueStatus(kUnauthorized);
            return;
        }
        from = end + 1;
    }
    ResourceRequest request;
    request.verb = ParseVerb(message.substr(0, ends[0]));
    request.uri = message.substr(ends[0] + 1, ends[1] - ends[0] - 1);
    request.headers = message.substr(ends[1] + 1, ends[2] - ends[1] - 1);
    request.body = message.substr(ends[2] + 1);
    request.findSender = [credentials = CurrentPeer()](RequestSender* out) {
        if (credentials.pid < 1) {
            return false;
        }
        out->pid = credentials.pid;
        out->uid = credentials.uid;
        return true;
    };

    RequestPeer peer;
    peer.kind = RequestPeer::kPipe;
    peer.pipePeer = {CurrentPeer().pid, CurrentPeer().uid};
    // The tree sees the header text the client sent; an issued token reaches it through the token.
    std::string headerCopy = request.headers;
    if (!AuthorizeRequest(request.verb, request.uri, peer, headerCopy, &request.token)) {
        ReportRefusedRequest();
        QueueStatus(kUnauthorized);
        return;
    }
    OwnedReply reply;
    SetJsonFormat(reply.Get());
    DispatchToTree(request, reply.Get());
    QueueReply(reply.Get());
}

void Dispatcher::QueueReply(const ResourceReply& reply) {
    std::string text = StatusBytes(reply.status);
    // A tree that wrote no text leaves the body empty: the status goes alone.
    if (reply.body != nullptr && reply.body[0] != '\0') {
        text.append(reply.body, std::strlen(reply.body) + 1);
    }
    Enqueue(std::move(text));
}

void Dispatcher::QueueStatus(int32_t status) { Enqueue(StatusBytes(status)); }

void Dispatcher::Enqueue(std::string text) {
    {
        Zentrova::Lock::ScopedLock guard(&lock_);
        outbox_.push_back(std::move(text));
    }
    Zentrova::Thread::SignalEvent(&replyEvent_);
}

void Dispatcher::GetResponse(std::string& text) {
    for (;;) {
        {
            Zentrova::Lock::ScopedLock guard(&lock_);
            if (!outbox_.empty()) {
                text = std::move(outbox_.front());
                outbox_.pop_front();
                return;
            }
        }
        if (!Zentrova::Thread::WaitEvent(&replyEvent_)) {
            text.clear();
            return;
        }
    }
}

void Dispatcher::LogError(const char* format, const char* name, int error) {
    LogPrintf(kAgentErrorsLog, 0, format, name, error);
}

}  // namespace Duvaz::NamedPipe
