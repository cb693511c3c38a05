#include "System/Pipe/Pipe.h"

#include "System/Thread/Thread.h"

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

// A length prefix and the message in one buffer, so that it goes out in one write.
std::string Frame(const std::string& message) {
    const uint32_t length = static_cast<uint32_t>(message.size());
    std::string framed(sizeof(length) + message.size(), '\0');
    std::memcpy(framed.data(), &length, sizeof(length));
    std::memcpy(framed.data() + sizeof(length), message.data(), message.size());
    return framed;
}

bool IsTransient(int error) { return P::IsWouldBlockError(error) || P::IsInterruptedError(error); }

enum class ReadResult { kWait, kProgress, kClosed };

// Reads what has arrived for one connection without blocking the server; hands a chunk to the
// dispatcher and answers the reply once the message is complete.
ReadResult ServeReadable(Dispatcher* dispatcher, Connection* record, const std::string& name) {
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
    }
    const size_t want = std::min<size_t>(record->expected, kChunkSize);
    const long n = P::ReceiveSocketNoWait(record->socket, record->buffer, want);
    if (n < 0) {
        return IsTransient(P::SocketErrno()) ? ReadResult::kWait : ReadResult::kClosed;
    }
    if (n == 0) {
        return ReadResult::kClosed;
    }
    record->expected -= static_cast<uint32_t>(n);
    const bool last = record->expected == 0;
    dispatcher->SetCurrentPeer(record->peer);
    dispatcher->OnData(record->buffer, static_cast<size_t>(n), last);
    if (!last) {
        return ReadResult::kProgress;
    }
    record->inBody = false;
    std::string reply;
    dispatcher->GetResponse(reply);
    if (reply.size() > UINT32_MAX) {
        dispatcher->LogError(kErrorWrite, name.c_str(), P::MessageTooLongErrorValue());
        return ReadResult::kWait;
    }
    const std::string framed = Frame(reply);
    if (!P::SendAll(record->socket, framed.data(), framed.size())) {
        dispatcher->LogError(kErrorWrite, name.c_str(), P::SocketErrno());
    }
    return ReadResult::kWait;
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
    // While one connection is in the middle of a message, only it is served: the dispatcher
    // assembles one message at a time, so chunks of two messages must never interleave.
    ConnectionList::iterator busy = list.end();
    while (dispatcher->IsRunning()) {
        int fd = -1;
        int got;
        if (busy != list.end()) {
            const int want = 1;
            int ready = 0;
            fd = (*busy)->socket;
            got = P::PollSockets(&fd, &want, &ready, 1, static_cast<int64_t>(kWaitMs) * 1000);
        } else {
            got = P::EventQueueWait(queue, kWaitMs, &fd);
        }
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
        if (position == list.end()) {
            continue;
        }
        const ReadResult result = ServeReadable(dispatcher, *position, name);
        if (result == ReadResult::kClosed) {
            CloseConnection(queue, list, position);
            busy = list.end();
        } else {
            busy = (*position)->inBody ? position : list.end();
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
