#include "System/Pipe/Pipe.h"

#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

#include <algorithm>
#include <cstring>

namespace P = Zentrova::Platform;

namespace Zentrova::NamedPipe {

namespace {

const char kServerThreadName[] = "NamedPipe Server Thread";
const char kClientThreadName[] = "NamedPipe Client Thread";

const char kErrorCreate[] = "Error creating pipe (%s). Errno: %d\n";
const char kErrorEvent1[] = "Error with pipe (%s) event (1). Errno: %d\n";
const char kErrorEvent2[] = "Error with pipe (%s) event (2). Errno: %d\n";
const char kErrorEvent3[] = "Error with pipe (%s) event (3). Errno: %d\n";
const char kErrorWrite[] = "Error writing to pipe (%s). Errno: %d\n";
const char kErrorClientSocket[] = "Error creating domain socket for pipe (%s). Errno: %d\n";
const char kErrorConnect[] = "Error connecting pipe (%s). Errno: %d\n";
const char kErrorDisconnected[] = "Pipe (%s) disconnected. Errno: %d\n";
const char kErrorTooLong[] = "Message on pipe (%s) is over the size limit. Errno: %d\n";
const char kErrorPeer[] = "Peer of pipe (%s) refused. Errno: %d\n";
const char kErrorReplyStalled[] = "Client of pipe (%s) took none of its reply in time and was dropped. Errno: %d\n";

// A length prefix and the message in one buffer, so that it goes out in one write.
std::string Frame(const std::string& message) {
    const uint32_t length = static_cast<uint32_t>(message.size());
    std::string framed(sizeof(length) + message.size(), '\0');
    std::memcpy(framed.data(), &length, sizeof(length));
    std::memcpy(framed.data() + sizeof(length), message.data(), message.size());
    return framed;
}

bool IsTransient(int error) { return P::IsWouldBlockError(error) || P::IsInterruptedError(error); }

// Room for want more bytes of a message of total bytes: grown by doubling, never past total, so an
// announced length alone costs nothing and a whole message about its size.
void MakeRoom(std::string& message, size_t want, size_t total) {
    const size_t needed = message.size() + want;
    if (needed > message.capacity()) {
        message.reserve(std::min(total, std::max(needed, 2 * message.capacity())));
    }
}

}  // namespace

// Reads what has arrived for one connection without waiting and adds it to the connection's own
// message, so a client that stops halfway holds up nobody else.
ReadResult ReadMessage(Dispatcher* dispatcher, Connection* record, const std::string& name) {
    if (!record->inBody) {
        const long n = P::ReceiveSocketNoWait(record->socket, record->header + record->headerHave,
                                              sizeof(record->header) - record->headerHave);
        if (n < 0) {
            return IsTransient(P::SocketErrno()) ? ReadResult::kWait : ReadResult::kClosed;
        }
        if (n == 0) {
            return ReadResult::kClosed;
        }
        record->headerHave += static_cast<size_t>(n);
        if (record->headerHave < sizeof(record->header)) {
            return ReadResult::kWait;  // the rest of the length comes with a later read
        }
        record->headerHave = 0;
        uint32_t length = 0;
        std::memcpy(&length, record->header, sizeof(length));
        if (length == 0) {
            return ReadResult::kWait;  // an empty message gets no reply
        }
        if (length > dispatcher->MaxMessageSize()) {
            dispatcher->LogError(kErrorTooLong, name.c_str(), P::MessageTooLongErrorValue());
            return ReadResult::kClosed;
        }
        record->expected = length;
        record->inBody = true;
        record->message.clear();
    }
    const size_t want = std::min<size_t>(record->expected, kChunkSize);
    std::string& message = record->message;
    MakeRoom(message, want, message.size() + record->expected);
    const size_t have = message.size();
    message.resize(have + want);
    const long n = P::ReceiveSocketNoWait(record->socket, message.data() + have, want);
    message.resize(have + static_cast<size_t>(std::max(n, 0L)));
    if (n < 0) {
        return IsTransient(P::SocketErrno()) ? ReadResult::kWait : ReadResult::kClosed;
    }
    if (n == 0) {
        return ReadResult::kClosed;
    }
    record->expected -= static_cast<uint32_t>(n);
    if (record->expected > 0) {
        return ReadResult::kWait;
    }
    record->inBody = false;
    return ReadResult::kComplete;
}

// Hands a whole message to the dispatcher in chunks, the last with isLast, and frees it.
void Deliver(Dispatcher* dispatcher, Connection* record) {
    dispatcher->SetCurrentPeer(record->peer);
    const std::string& message = record->message;
    for (size_t at = 0; at < message.size();) {
        const size_t n = std::min(kChunkSize, message.size() - at);
        at += n;
        dispatcher->OnData(message.data() + at - n, n, at == message.size());
    }
    std::string().swap(record->message);
}

namespace {

enum class SendResult { kDone, kPending, kFailed };

// Sends what the socket takes of the connection's reply now, without waiting.
SendResult SendSome(Connection* record) {
    while (record->replySent < record->reply.size()) {
        const long n = P::SendSocket(record->socket, record->reply.data() + record->replySent,
                                     record->reply.size() - record->replySent);
        if (n > 0) {
            record->replySent += static_cast<size_t>(n);
            record->replyProgressMs = Zentrova::Time::MonotonicMs();
            continue;
        }
        if (n < 0 && P::IsInterruptedError(P::SocketErrno())) {
            continue;
        }
        return n < 0 && P::IsWouldBlockError(P::SocketErrno()) ? SendResult::kPending : SendResult::kFailed;
    }
    return SendResult::kDone;
}

// Goes on with the connection's reply. Until it is all out the connection is watched for room to
// write and not read; then it is read again. A failed write is logged and ends the reply, the
// connection stays. False when the connection must be dropped.
bool PushReply(Dispatcher* dispatcher, int queue, Connection* record, const std::string& name) {
    const SendResult result = SendSome(record);
    if (result == SendResult::kFailed) {
        dispatcher->LogError(kErrorWrite, name.c_str(), P::SocketErrno());
    }
    const bool pending = result == SendResult::kPending;
    if (pending != record->awaitingWrite) {
        if (!P::EventQueueWatchWritable(queue, record->socket, pending)) {
            dispatcher->LogError(kErrorEvent3, name.c_str(), P::SocketErrno());
            return false;
        }
        record->awaitingWrite = pending;
    }
    if (!pending) {
        std::string().swap(record->reply);
        record->replySent = 0;
    }
    return true;
}

// Serves one connection the event queue reported: more of its reply, or more of its message and,
// once that is whole, the dispatcher's reply. False when the connection must be dropped.
bool ServeConnection(Dispatcher* dispatcher, int queue, Connection* record, const std::string& name) {
    if (record->awaitingWrite) {
        return PushReply(dispatcher, queue, record, name);
    }
    const ReadResult result = ReadMessage(dispatcher, record, name);
    if (result != ReadResult::kComplete) {
        return result == ReadResult::kWait;
    }
    Deliver(dispatcher, record);
    std::string reply;
    dispatcher->GetResponse(reply);
    if (reply.size() > UINT32_MAX) {
        dispatcher->LogError(kErrorWrite, name.c_str(), P::MessageTooLongErrorValue());
        return true;
    }
    record->reply = Frame(reply);
    record->replySent = 0;
    record->replyProgressMs = Zentrova::Time::MonotonicMs();
    return PushReply(dispatcher, queue, record, name);
}

// Drops the clients that have taken nothing of their pending reply for the dispatcher's time-out.
void DropStalledClients(Dispatcher* dispatcher, int queue, ConnectionList& list, const std::string& name) {
    const int64_t timeoutMs = std::max<int64_t>(dispatcher->ReplyTimeoutMs(), 0);
    const uint64_t now = Zentrova::Time::MonotonicMs();
    for (auto position = list.begin(); position != list.end();) {
        const auto next = std::next(position);
        const Connection* record = *position;
        if (record->awaitingWrite && now - record->replyProgressMs >= static_cast<uint64_t>(timeoutMs)) {
            dispatcher->LogError(kErrorReplyStalled, name.c_str(), P::WouldBlockErrorValue());
            CloseConnection(queue, list, position);
        }
        position = next;
    }
}

void CloseAll(int queue, ConnectionList& list) {
    while (!list.empty()) {
        CloseConnection(queue, list, list.begin());
    }
}

int EndServer(int queue, int listening, ConnectionList& list, const std::string& name, int result) {
    CloseAll(queue, list);
    P::CloseDescriptor(queue);
    P::CloseDescriptor(listening);
    P::RemoveStaleSocketFile(name);
    return result;
}

// What a server thread started by StartServer/StartDetached gets: its socket is already listening,
// so a client may connect as soon as the start call returns.
struct ServerStart {
    Dispatcher* dispatcher;
    int listening;
};

int ServeListening(Dispatcher* dispatcher, int listening);

int32_t ServerEntry(void* start) {
    const ServerStart begun = *static_cast<ServerStart*>(start);
    delete static_cast<ServerStart*>(start);
    return ServeListening(begun.dispatcher, begun.listening);
}

bool StartListening(Dispatcher* dispatcher, Zentrova::Thread::ThreadHandle** outHandle, bool detached) {
    const std::string name = dispatcher->GetName();
    const int listening = CreateServerSocket(name);
    if (listening < 0) {
        dispatcher->LogError(kErrorCreate, name.c_str(), P::SocketErrno());
        return false;
    }
    auto* start = new ServerStart{dispatcher, listening};
    const bool started = detached ? Zentrova::Thread::StartDetached(&ServerEntry, start, kServerThreadName)
                                  : Zentrova::Thread::Create(&ServerEntry, start, outHandle, kServerThreadName, 0, 0);
    if (!started) {
        delete start;
        P::CloseDescriptor(listening);
        P::RemoveStaleSocketFile(name);
    }
    return started;
}

int32_t ClientEntry(void* dispatcher) { return ClientThread(static_cast<Dispatcher*>(dispatcher)); }

}  // namespace

void Dispatcher::LogError(const char*, const char*, int) {}

bool Dispatcher::AcceptPeer(const PeerCredentials&) { return true; }

uint32_t Dispatcher::MaxMessageSize() const { return kDefaultMaxMessageSize; }

int64_t Dispatcher::ReplyTimeoutMs() const { return kDefaultReplyTimeoutMs; }

int CreateServerSocket(const std::string& name) {
    if (!P::RemoveStaleSocketFile(name)) {
        return -1;
    }
    const int fd = P::CreateUnixSocket();
    if (fd < 0) {
        return -1;
    }
    if (!P::BindUnix(fd, name) || !P::ListenSocket(fd, kListenBacklog)) {
        P::CloseDescriptor(fd);
        return -1;
    }
    return fd;
}

int Accept(int listening, ConnectionList& list) {
    const int fd = P::AcceptUnix(listening);
    if (fd < 0) {
        return -1;
    }
    // The one server thread must never wait on a client's socket.
    if (!P::SetSocketBlocking(fd, false)) {
        P::CloseDescriptor(fd);
        return -1;
    }
    auto* record = new Connection;
    record->socket = fd;
    P::GetPeerCredentials(fd, &record->peer);
    list.push_back(record);
    return fd;
}

void CloseConnection(int queue, ConnectionList& list, ConnectionList::iterator position) {
    Connection* record = *position;
    if (queue >= 0) {
        P::EventQueueRemove(queue, record->socket);
    }
    list.erase(position);
    P::CloseDescriptor(record->socket);
    delete record;
}

int ServerThread(Dispatcher* dispatcher) {
    const std::string name = dispatcher->GetName();
    const int listening = CreateServerSocket(name);
    if (listening < 0) {
        dispatcher->LogError(kErrorCreate, name.c_str(), P::SocketErrno());
        return -1;
    }
    return ServeListening(dispatcher, listening);
}

namespace {

int ServeListening(Dispatcher* dispatcher, int listening) {
    const std::string name = dispatcher->GetName();
    ConnectionList list;
    const int queue = P::CreateEventQueue();
    if (queue < 0 || !P::EventQueueAddReadable(queue, listening)) {
        dispatcher->LogError(kErrorEvent1, name.c_str(), P::SocketErrno());
        return EndServer(queue, listening, list, name, -1);
    }
    uint64_t nextStallCheckMs = 0;
    while (dispatcher->IsRunning()) {
        if (Zentrova::Time::MonotonicMs() >= nextStallCheckMs) {
            DropStalledClients(dispatcher, queue, list, name);
            nextStallCheckMs = Zentrova::Time::MonotonicMs() + kWaitMs;
        }
        int fd = -1;
        const int got = P::EventQueueWait(queue, kWaitMs, &fd);
        if (got < 0) {
            dispatcher->LogError(kErrorEvent2, name.c_str(), P::SocketErrno());
            return EndServer(queue, listening, list, name, -1);
        }
        if (got == 0) {
            continue;
        }
        if (fd == listening) {
            const int client = Accept(listening, list);
            if (client < 0) {
                continue;  // the client gave up before we took it
            }
            dispatcher->SetCurrentPeer(list.back()->peer);
            if (!dispatcher->AcceptPeer(list.back()->peer)) {
                CloseConnection(-1, list, std::prev(list.end()));
                continue;
            }
            if (!P::EventQueueAddReadable(queue, client)) {
                dispatcher->LogError(kErrorEvent3, name.c_str(), P::SocketErrno());
                return EndServer(queue, listening, list, name, -1);
            }
            continue;
        }
        auto position = std::find_if(list.begin(), list.end(), [fd](Connection* c) { return c->socket == fd; });
        if (position != list.end() && !ServeConnection(dispatcher, queue, *position, name)) {
            CloseConnection(queue, list, position);
        }
    }
    return EndServer(queue, listening, list, name, 0);
}

}  // namespace

int ClientThread(Dispatcher* dispatcher) {
    const std::string name = dispatcher->GetName();
    int fd = P::CreateUnixSocket();
    if (fd < 0) {
        dispatcher->LogError(kErrorClientSocket, name.c_str(), P::SocketErrno());
        return -1;
    }
    auto fail = [&](const char* format, int error) {
        dispatcher->LogError(format, name.c_str(), error);
        P::CloseDescriptor(fd);
        return -1;
    };
    if (!P::ConnectUnix(fd, name)) {
        return fail(kErrorConnect, P::SocketErrno());
    }
    PeerCredentials peer;
    P::GetPeerCredentials(fd, &peer);
    dispatcher->SetCurrentPeer(peer);
    if (!dispatcher->AcceptPeer(peer)) {
        return fail(kErrorPeer, 0);
    }
    std::string request;
    char buffer[kChunkSize];
    while (dispatcher->IsRunning()) {
        request.clear();
        dispatcher->GetResponse(request);
        if (request.size() > UINT32_MAX) {
            return fail(kErrorWrite, P::MessageTooLongErrorValue());
        }
        const std::string framed = Frame(request);
        if (!P::SendAll(fd, framed.data(), framed.size())) {
            return fail(kErrorWrite, P::SocketErrno());
        }
        if (request.empty()) {
            continue;  // the server answers nothing to an empty message
        }
        // A failed read is not skipped: the reply would then be taken for the next request's.
        uint32_t length = 0;
        if (P::ReceiveAll(fd, &length, sizeof(length)) != static_cast<long>(sizeof(length))) {
            return fail(kErrorDisconnected, P::SocketErrno());
        }
        if (length > dispatcher->MaxMessageSize()) {
            return fail(kErrorTooLong, P::MessageTooLongErrorValue());
        }
        if (length == 0) {
            dispatcher->OnData(buffer, 0, true);
            continue;
        }
        uint32_t remaining = length;
        while (remaining > 0) {
            const long n = P::ReceiveSocket(fd, buffer, std::min<size_t>(remaining, kChunkSize));
            if (n < 0 && IsTransient(P::SocketErrno())) {
                continue;
            }
            if (n <= 0) {
                return fail(kErrorDisconnected, P::SocketErrno());
            }
            remaining -= static_cast<uint32_t>(n);
            dispatcher->OnData(buffer, static_cast<size_t>(n), remaining == 0);
        }
    }
    P::CloseDescriptor(fd);
    return 0;
}

bool StartServer(Dispatcher* dispatcher, Zentrova::Thread::ThreadHandle** outHandle) {
    return StartListening(dispatcher, outHandle, false);
}

bool StartDetached(Dispatcher* dispatcher) { return StartListening(dispatcher, nullptr, true); }

bool StartClientDetached(Dispatcher* dispatcher) {
    return Zentrova::Thread::StartDetached(&ClientEntry, dispatcher, kClientThreadName);
}

}  // namespace Zentrova::NamedPipe
