/*
 * Wraps the platform layer's IPv4 TCP calls in functions that mostly return plain success or
 * failure. Two errors are kept apart: the module's own code, one per thread, and the system error,
 * which MapError translates for a given operation. A socket travels through an int32_t that holds
 * kNoSocket whenever there is none, and failing operations put it back to that. Connect goes
 * through ResolveHost and CreateSocket, and a non-blocking caller then waits with Poll,
 * SelectLists or SelectAny and asks CheckConnected for the outcome.
 */
#include "System/Socket/Socket.h"

#include "System/Time/Time.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace P = Zentrova::Platform;

namespace Zentrova::Net {

namespace {

// Only the thread that has just failed reads it, so one value per thread is enough.
thread_local int32_t tLastError = 0;

// Atomic because SetHostResolver may swap it while another thread is resolving; a lookup loads it
// once and uses that function throughout.
std::atomic<HostResolver> gHostResolver{&P::ResolveIpv4};

// Returns false so that a caller can record the code and fail in a single expression, as
// SetBlocking does with ||.
bool Fail(int32_t error) {
    tLastError = error;
    return false;
}

// Closes a socket that a failing operation created; the failure's system error survives.
bool FailAndClose(int32_t error, int32_t* socket) {
    tLastError = error;
    CloseSocket(socket);
    return false;
}

// kKeepBuffer leaves the system's size alone, 0 stands for kDefaultBufferSize, and other values
// are taken as given. The size is set only when it differs, and a refusal doesn't fail the caller.
void ApplyBufferSize(int32_t socket, bool receive, int32_t size) {
    if (size == kKeepBuffer) {
        return;
    }
    const int wanted = size == 0 ? kDefaultBufferSize : size;
    if (P::GetSocketBufferSize(socket, receive) != wanted) {
        P::SetSocketBufferSize(socket, receive, wanted);
    }
}

size_t ListLength(const int32_t* list) {
    size_t n = 0;
    if (list != nullptr) {
        while (list[n] != kNoSocket) {
            ++n;
        }
    }
    return n;
}

}  // namespace

bool CreateSocket(int32_t* socket, int32_t receiveBuffer, int32_t sendBuffer) {
    *socket = P::CreateTcpSocket();
    // Any negative descriptor becomes kNoSocket, the value that CloseSocket and the list functions
    // test for.
    if (*socket < 0) {
        *socket = kNoSocket;
        return Fail(kErrorCreate);
    }
    ApplyBufferSize(*socket, true, receiveBuffer);
    ApplyBufferSize(*socket, false, sendBuffer);
    // There is no per-socket no-signal option here: Send passes MSG_NOSIGNAL instead.
    return true;
}

bool ListenLocal(uint16_t port, int32_t* socket, bool reuseAddress, int32_t backlog, int32_t receiveBuffer,
                 int32_t sendBuffer, bool loopbackOnly, bool nonBlocking) {
    if (!CreateSocket(socket, receiveBuffer, sendBuffer)) {
        return false;
    }
    // Address reuse affects the bind, so it has to be set before it.
    if (reuseAddress && !P::SetReuseAddress(*socket)) {
        return FailAndClose(kErrorReuseAddress, socket);
    }
    // SetNonBlocking has already recorded its own code, so the socket is just closed here and that
    // code stays in place.
    if (nonBlocking && !SetNonBlocking(*socket)) {
        CloseSocket(socket);
        return false;
    }
    const Address address = P::MakeIpv4Address(loopbackOnly ? P::LoopbackAddressBe() : P::AnyAddressBe(), port);
    if (!P::BindIpv4(*socket, address)) {
        return FailAndClose(kErrorBind, socket);
    }
    if (!P::ListenSocket(*socket, backlog)) {
        return FailAndClose(kErrorListen, socket);
    }
    return true;
}

bool Accept(int32_t listening, int32_t* socket, Address* address) {
    *socket = P::AcceptIpv4(listening, address);
    if (*socket < 0) {
        *socket = kNoSocket;
        return Fail(kErrorAccept);
    }
    // No option to set for broken pipes (8003 cannot happen): sends use MSG_NOSIGNAL.
    return true;
}

bool Connect(const char* hostName, uint16_t port, int32_t* socket, int32_t receiveBuffer, int32_t sendBuffer,
             bool blocking) {
    *socket = kNoSocket;
    Address records[kMaxResolvedAddresses];
    int32_t count = kMaxResolvedAddresses;
    if (!ResolveHost(hostName, records, &count)) {
        // Resolving comes before the socket is created, so there is nothing to close yet and
        // *socket is still kNoSocket.
        return Fail(kErrorResolve);
    }
    if (!CreateSocket(socket, receiveBuffer, sendBuffer)) {
        return false;
    }
    if (!(blocking ? SetBlocking(*socket) : SetNonBlocking(*socket))) {
        CloseSocket(socket);
        return false;
    }
    // Only the first record is tried. ResolveHost has shuffled them, so repeated calls can reach
    // different addresses of the host.
    const Address target = P::MakeIpv4Address(records[0].addressBe, port);
    if (P::ConnectIpv4(*socket, target)) {
        return true;
    }
    // This reads the system error left by the connect, so no other system call may come in
    // between. On this path false comes with an open socket that the caller still owns; after
    // other failures *socket is kNoSocket.
    if (MapError(kOperationConnect) == kMappedInProgress) {
        return false;  // still connecting; the caller waits for writability
    }
    return FailAndClose(kErrorConnect, socket);
}

// Returns 0 while the socket is neither readable nor writable, 1 once it is connected and -1 when
// the attempt failed. Readiness alone isn't enough, since a failed connect also makes a socket
// ready.
int32_t CheckConnected(int32_t socket, int32_t flags) {
    if ((flags & (kReadable | kWritable)) == 0) {
        return 0;
    }
    int error = 0;
    if (!P::TakeSocketError(socket, &error)) {
        return -1;  // the query's own error is already the system error
    }
    if (error == 0) {
        return 1;
    }
    // Stored as the system error so that MapError and GetSystemError see it as if the connect had
    // just failed.
    SetSystemError(error);
    return -1;
}

bool SetBlocking(int32_t socket) { return P::SetSocketBlocking(socket, true) || Fail(kErrorBlocking); }

bool SetNonBlocking(int32_t socket) { return P::SetSocketBlocking(socket, false) || Fail(kErrorNonBlocking); }

// Closing nothing counts as success, so a second call on the same variable does no harm.
bool CloseSocket(int32_t* socket) {
    if (socket == nullptr || *socket == kNoSocket) {
        return true;
    }
    // The calls below may change the system error, and FailAndClose's callers still need the one
    // from their failed operation.
    const int saved = P::SocketErrno();
    P::SetSocketBlocking(*socket, true);
    P::CloseDescriptor(*socket);
    *socket = kNoSocket;
    P::SetSocketErrno(saved);
    return true;
}

bool ResolveHost(const char* name, Address* records, int32_t* count) {
    // *count is the room in records on entry and the number filled in on return, so it has to be
    // positive here.
    if (records == nullptr || count == nullptr || *count <= 0) {
        return false;
    }
    char hostName[257];
    // A null name means this machine's own host name.
    if (name == nullptr) {
        if (!P::GetMachineHostName(hostName, sizeof(hostName))) {
            *count = 0;
            return false;
        }
        name = hostName;
    }
    std::vector<uint32_t> found(static_cast<size_t>(*count));
    // The resolver's answer is capped at the room given, because n is used to index both found and
    // records.
    const int n = std::min(gHostResolver.load()(name, found.data(), *count), *count);
    *count = n;
    if (n <= 0) {
        *count = 0;
        return false;
    }
    // Sorting first makes the result independent of the resolver's order; the shuffle then spreads
    // repeated connections over the host's addresses.
    std::sort(found.begin(), found.begin() + n,
              [](uint32_t a, uint32_t b) { return P::NetToHost32(a) < P::NetToHost32(b); });
    for (int i = 0; i < n; ++i) {
        records[i] = Address{};
        records[i].addressBe = found[static_cast<size_t>(i)];
    }
    // This seeds the process-wide generator that RandomInRange also draws from.
    std::srand(static_cast<unsigned>(Zentrova::Time::MonotonicMs()));
    for (int i = 0; i < 5; ++i) {
        std::rand();
    }
    // Each place swaps with a random one from itself to the end. With three records, i = 0 picks
    // offset 0 to 2 and i = 1 picks 0 or 1; the last has nothing left to swap with.
    for (int i = 0; i + 1 < n; ++i) {
        const int offset = std::rand() % (n - i);
        if (offset != 0) {
            std::swap(records[i], records[i + offset]);
        }
    }
    return true;
}

// Null brings back the platform's resolver, so the stored pointer is never null and ResolveHost
// can call it unchecked.
void SetHostResolver(HostResolver resolver) { gHostResolver = resolver != nullptr ? resolver : &P::ResolveIpv4; }

bool GetHostAddress(const char* name, Address* address) {
    Address records[kMaxResolvedAddresses];
    int32_t count = kMaxResolvedAddresses;
    if (!ResolveHost(name, records, &count)) {
        return false;
    }
    *address = records[0];
    return true;
}

// *count goes in as the number of sockets and comes back as the number that are ready, or 0 on a
// timeout or error. states is parallel to sockets.
bool Poll(const int32_t* sockets, int32_t* states, int32_t* count, int64_t timeoutUs) {
    const int n = *count;
    std::vector<int> want(static_cast<size_t>(std::max(n, 0)), kReadable | kWritable);
    const int ready = P::PollSockets(sockets, want.data(), states, n, timeoutUs);
    *count = ready > 0 ? ready : 0;
    return ready > 0;
}

// Both lists end in kNoSocket and come back holding just their ready sockets; null counts as
// empty. For reads {4, 7} and writes {9} the poll sees {4, 7, 9}. If 7 and 9 are ready, the lists
// become {7} and {9}.
bool SelectLists(int32_t* readList, int32_t* writeList, int64_t timeoutUs) {
    const size_t reads = ListLength(readList);
    const size_t writes = ListLength(writeList);
    std::vector<int> fds, want, ready;
    for (size_t i = 0; i < reads; ++i) {
        fds.push_back(readList[i]);
        want.push_back(kReadable);
    }
    for (size_t i = 0; i < writes; ++i) {
        fds.push_back(writeList[i]);
        want.push_back(kWritable);
    }
    ready.resize(fds.size());
    const int n = P::PollSockets(fds.data(), want.data(), ready.data(), static_cast<int>(fds.size()), timeoutUs);
    // Rewrite in place: a list only shrinks, so its end marker always fits.
    size_t out = 0;
    for (size_t i = 0; i < reads; ++i) {
        // On a timeout or error n isn't positive, so nothing is kept and both lists come back
        // empty.
        if (n > 0 && ready[i] != 0) {
            readList[out++] = fds[i];
        }
    }
    if (readList != nullptr) {
        readList[out] = kNoSocket;
    }
    out = 0;
    for (size_t i = 0; i < writes; ++i) {
        // The write entries follow the read entries in the polled arrays, hence the offset by
        // reads.
        if (n > 0 && ready[reads + i] != 0) {
            writeList[out++] = fds[reads + i];
        }
    }
    if (writeList != nullptr) {
        writeList[out] = kNoSocket;
    }
    return n > 0;
}

void SocketSet::Add(int32_t socket) {
    // Leaves out kNoSocket, which would end the list early in SelectAny, and keeps each socket
    // once.
    if (socket != kNoSocket && !Contains(socket)) {
        sockets_.push_back(socket);
    }
}

bool SocketSet::Contains(int32_t socket) const {
    return std::find(sockets_.begin(), sockets_.end(), socket) != sockets_.end();
}

// Watches the same sockets for reading, writing or both, depending on which sets are given. Old
// contents of the sets are dropped, and on return they hold the ready sockets.
bool SelectAny(SocketSet* readSet, SocketSet* writeSet, int64_t timeoutUs, std::initializer_list<int32_t> sockets) {
    std::vector<int32_t> lists[2];
    SocketSet* sets[2] = {readSet, writeSet};
    bool any = false;
    for (int k = 0; k < 2; ++k) {
        if (sets[k] != nullptr) {
            sets[k]->Clear();
        }
        for (int32_t socket : sockets) {
            if (socket != kNoSocket) {
                any = true;
                if (sets[k] != nullptr) {
                    sets[k]->Add(socket);
                }
            }
        }
        if (sets[k] != nullptr) {
            lists[k] = sets[k]->Sockets();
            // SelectLists finds the end of a list by this marker, and the loop that copies the
            // results back stops at it too.
            lists[k].push_back(kNoSocket);
        }
    }
    // With nothing to watch it returns at once instead of sleeping through the timeout.
    if (!any || (readSet == nullptr && writeSet == nullptr)) {
        return false;
    }
    const bool ready = SelectLists(readSet != nullptr ? lists[0].data() : nullptr,
                                   writeSet != nullptr ? lists[1].data() : nullptr, timeoutUs);
    for (int k = 0; k < 2; ++k) {
        if (sets[k] != nullptr) {
            sets[k]->Clear();
            for (size_t i = 0; lists[k][i] != kNoSocket; ++i) {
                sets[k]->Add(lists[k][i]);
            }
        }
    }
    return ready;
}

long Send(int32_t socket, const void* data, size_t length) { return P::SendSocket(socket, data, length); }

long Receive(int32_t socket, void* data, size_t length) { return P::ReceiveSocket(socket, data, length); }

bool GetLocalAddress(int32_t socket, Address* address) { return P::GetLocalIpv4(socket, address); }

bool GetPeerAddress(int32_t socket, Address* address) { return P::GetPeerIpv4(socket, address); }

// A TCP connection is identified by both its ends, so failing to get either address gives -1.
int32_t FindPeerProcess(int32_t socket) {
    Address local, remote;
    if (!GetLocalAddress(socket, &local) || !GetPeerAddress(socket, &remote)) {
        return -1;
    }
    return P::FindTcpPeerProcess(local, remote);
}

int32_t MapError(int32_t operation) { return MapErrorValue(GetSystemError(), operation); }

// The operation decides the meaning: would-block is mapped just for sends and receives,
// in-progress just for connects. Other errors pass through as they are, and 0 stays 0.
int32_t MapErrorValue(int32_t error, int32_t operation) {
    if (error == 0) {
        return 0;
    }
    if ((operation == kOperationReceive || operation == kOperationSend) && P::IsWouldBlockError(error)) {
        return kMappedWouldBlock;
    }
    if (operation == kOperationConnect && P::IsInProgressError(error)) {
        return kMappedInProgress;
    }
    return error;
}

// The module's code for the calling thread. Successful calls don't reset it, so it means something
// only right after a failure.
int32_t GetLastError() { return tLastError; }
void SetLastError(int32_t error) { tLastError = error; }
int32_t GetSystemError() { return P::SocketErrno(); }
void SetSystemError(int32_t error) { P::SetSocketErrno(error); }

// high itself is never returned: for 5 and 8 the span is 3 and the results are 5, 6 and 7.
int32_t RandomInRange(int32_t low, int32_t high) {
    if (high <= low) {
        return low;  // an empty range has no other answer, and must not divide by zero
    }
    // Computed in 64 bits because the distance between two int32_t values can exceed the type, for
    // example from -2000000000 to 2000000000.
    const int64_t span = static_cast<int64_t>(high) - low;
    return static_cast<int32_t>(low + std::rand() % span);
}

Address MakeAddress(uint32_t addressBe, uint16_t port) { return P::MakeIpv4Address(addressBe, port); }

uint16_t AddressPort(const Address& address) { return P::NetToHost16(address.portBe); }

}  // namespace Zentrova::Net
