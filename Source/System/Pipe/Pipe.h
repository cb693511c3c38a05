// Named pipes between local processes: a Unix-domain stream socket whose name is a path, carrying
// messages framed as a 32-bit length in machine byte order followed by that many bytes. A server
// loop answers each complete request with one reply; a client loop sends requests and reads
// replies. Both are driven by a Dispatcher that the caller supplies and that outlives the loop.
// The server never waits on one client: it gathers each client's message on its own and hands the
// dispatcher whole messages, one at a time, and a reply the client does not take is sent as the
// socket takes it (a client that takes none of it for too long is dropped).
#pragma once

#include "System/Platform/Socket.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace Zentrova::Thread {
struct ThreadHandle;
}

namespace Zentrova::NamedPipe {

using PeerCredentials = Zentrova::Platform::PeerCredentials;

// Bodies reach the dispatcher in chunks of at most this many bytes.
inline constexpr size_t kChunkSize = 16384;
// The longest message a loop takes unless the dispatcher says otherwise.
inline constexpr uint32_t kDefaultMaxMessageSize = 64u * 1024u * 1024u;
inline constexpr int kListenBacklog = 5;
inline constexpr int kWaitMs = 100;
// How long the server waits for a client to take any more of its reply unless the dispatcher says
// otherwise.
inline constexpr int64_t kDefaultReplyTimeoutMs = 10000;

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // One chunk of an incoming message; isLast on the chunk that completes it (an empty reply
    // arrives on the client as one empty chunk with isLast).
    virtual void OnData(const char* bytes, size_t length, bool isLast) = 0;
    // The next outgoing message: the server asks after each complete request, the client before
    // each send (and may block until it has one).
    virtual void GetResponse(std::string& text) = 0;
    // The loop goes on while this answers true (asked at least every 100 ms by the server).
    virtual bool IsRunning() = 0;
    // The socket path.
    virtual std::string GetName() = 0;
    // A failure: format has one %s (the name) and one %d (the system error number).
    virtual void LogError(const char* format, const char* name, int error);
    // Whether to talk to the process on the other end: the server asks once per accepted client
    // (false closes it), the client once after connecting (false ends the loop with -1).
    virtual bool AcceptPeer(const PeerCredentials& peer);
    // A message announced longer than this is refused before any of it is read: the server drops
    // the connection, the client ends with -1.
    virtual uint32_t MaxMessageSize() const;
    // The server drops a client that takes no byte of its pending reply for this long.
    virtual int64_t ReplyTimeoutMs() const;

    // The process on the other end of the connection whose message is being delivered; valid
    // inside OnData and GetResponse (and AcceptPeer).
    const PeerCredentials& CurrentPeer() const { return currentPeer_; }
    void SetCurrentPeer(const PeerCredentials& peer) { currentPeer_ = peer; }

private:
    PeerCredentials currentPeer_;
};

// One client of the server.
struct Connection {
    int socket = -1;            // non-blocking
    uint32_t expected = 0;      // body bytes still to come for the current message
    bool inBody = false;        // the length has been read and a body is under way
    unsigned char header[4] = {};
    size_t headerHave = 0;      // bytes of the length read so far (it may arrive in pieces)
    PeerCredentials peer;
    std::string message;        // the body so far; the dispatcher gets it once it is whole
    std::string reply;          // the framed reply being sent
    size_t replySent = 0;
    bool awaitingWrite = false; // the reply waits for room: watched for writability, not read
    uint64_t replyProgressMs = 0;  // when the client last took bytes of its reply (monotonic)
};
using ConnectionList = std::list<Connection*>;

// The server's reading of one connection, the steps of its loop. ReadMessage reads what has arrived
// on the socket without waiting and adds it to the connection's message: kComplete once the length
// its prefix announced has come, kClosed when the peer closed, a read failed or the length passes
// the dispatcher's limit (logged). Deliver hands a complete message to the dispatcher in chunks of
// kChunkSize, the last with isLast, with the connection's peer as the current one, and frees it.
enum class ReadResult { kWait, kComplete, kClosed };
ReadResult ReadMessage(Dispatcher* dispatcher, Connection* record, const std::string& name);
void Deliver(Dispatcher* dispatcher, Connection* record);

// The server loop: 0 after an orderly stop, -1 after a failure.
int ServerThread(Dispatcher* dispatcher);
// ServerThread on a thread named "NamedPipe Server Thread"; the caller keeps (joins, releases) the
// handle. The socket listens before these return, so clients may connect at once; false when it
// cannot be created or the thread cannot start.
bool StartServer(Dispatcher* dispatcher, Zentrova::Thread::ThreadHandle** outHandle);
bool StartDetached(Dispatcher* dispatcher);
// The client loop on the calling thread: 0 or -1.
int ClientThread(Dispatcher* dispatcher);
// ClientThread on a detached thread named "NamedPipe Client Thread".
bool StartClientDetached(Dispatcher* dispatcher);

// A listening Unix-domain socket bound to name, a stale socket file of that name removed first
// (anything else there is left alone and the call fails); -1 on failure (errno set).
int CreateServerSocket(const std::string& name);
// Accepts one client (its socket made non-blocking) and appends its record; the new socket, or -1.
int Accept(int listening, ConnectionList& list);
// Takes the record's socket off the event queue, drops the record from the list, closes and frees.
void CloseConnection(int queue, ConnectionList& list, ConnectionList::iterator position);

}  // namespace Zentrova::NamedPipe
