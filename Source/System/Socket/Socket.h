// IPv4 stream sockets for the rest of the system: listening, accepting, connecting by host name,
// readiness waits and shuffled name resolution. Failures answer false (or -1) and leave the module
// error number (one value per thread) and, where the system failed, the system error number.
#pragma once

#include "System/Platform/Socket.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace Zentrova::Net {

// Family, port in network order, address in network order; only the address is filled by the
// resolver.
using Address = Zentrova::Platform::Ipv4Address;

inline constexpr int32_t kNoSocket = -1;

// Module error numbers.
inline constexpr int32_t kErrorCreate = 8000;
inline constexpr int32_t kErrorNonBlocking = 8001;
inline constexpr int32_t kErrorBlocking = 8002;
inline constexpr int32_t kErrorNoSignal = 8003;
inline constexpr int32_t kErrorResolve = 8004;
inline constexpr int32_t kErrorReuseAddress = 8005;
inline constexpr int32_t kErrorAccept = 8006;
inline constexpr int32_t kErrorBind = 8007;
inline constexpr int32_t kErrorListen = 8008;
inline constexpr int32_t kErrorConnect = 8009;

// Operations for error mapping, and the mapped values.
inline constexpr int32_t kOperationConnect = 7000;
inline constexpr int32_t kOperationReceive = 7001;
inline constexpr int32_t kOperationSend = 7002;
inline constexpr int32_t kMappedInProgress = 9000;
inline constexpr int32_t kMappedWouldBlock = 9001;

// Readiness states.
inline constexpr int32_t kReadable = 1;
inline constexpr int32_t kWritable = 2;

// Buffer sizes: -1 keeps the system's value, 0 means 16384 bytes.
inline constexpr int32_t kKeepBuffer = -1;
inline constexpr int32_t kDefaultBufferSize = 16384;

// The most addresses ResolveHost is asked for by Connect and GetHostAddress.
inline constexpr int32_t kMaxResolvedAddresses = 64;

// A TCP stream socket into *socket; broken pipes never raise a signal on it (sends use
// MSG_NOSIGNAL, see Send).
bool CreateSocket(int32_t* socket, int32_t receiveBuffer, int32_t sendBuffer);
// CreateSocket, reuse-address (8005), non-blocking, bind to 127.0.0.1 or any address (8007),
// listen (8008). Any failure after the socket exists closes it and leaves *socket at -1.
bool ListenLocal(uint16_t port, int32_t* socket, bool reuseAddress, int32_t backlog, int32_t receiveBuffer,
                 int32_t sendBuffer, bool loopbackOnly, bool nonBlocking);
// One connection (8006); address may be null.
bool Accept(int32_t listening, int32_t* socket, Address* address);
// Resolves hostName (8004), takes the first address of the shuffled list and connects. True on an
// immediate success. A connect in progress answers false and keeps *socket open for a readiness
// test (MapError(kOperationConnect) answers kMappedInProgress then); any other failure closes it
// (8009).
bool Connect(const char* hostName, uint16_t port, int32_t* socket, int32_t receiveBuffer, int32_t sendBuffer,
             bool blocking);
// 0 when flags has neither kReadable nor kWritable; else 1 when the socket has no pending error and
// -1 when it has one (stored as the system error number).
int32_t CheckConnected(int32_t socket, int32_t flags);
bool SetBlocking(int32_t socket);     // 8002
bool SetNonBlocking(int32_t socket);  // 8001
// When *socket holds one: switch it to blocking, close it, set -1. Keeps the system error number.
bool CloseSocket(int32_t* socket);

// The IPv4 addresses of name (null = this machine), at most *count of them, sorted and then
// shuffled; *count becomes the number written.
bool ResolveHost(const char* name, Address* records, int32_t* count);
// The look-up ResolveHost asks: at most max addresses (network order) of name into addressesBe;
// answers how many, 0 when the name does not resolve. The system's by default.
using HostResolver = int (*)(const char* name, uint32_t* addressesBe, int max);
// Replaces the look-up (null restores the system's); for tests, before other threads resolve.
void SetHostResolver(HostResolver resolver);
// The first address of ResolveHost with room for 64 records.
bool GetHostAddress(const char* name, Address* address);

// Waits until any socket is readable or writable or timeoutUs passes (negative: no limit); each
// state is kReadable + kWritable; *count becomes the number of ready sockets. True when any is.
bool Poll(const int32_t* sockets, int32_t* states, int32_t* count, int64_t timeoutUs);
// Each list ends with -1 (either may be null). After the wait each list holds only its ready
// sockets, ended with -1. True when any socket is ready.
bool SelectLists(int32_t* readList, int32_t* writeList, int64_t timeoutUs);

// A set of sockets for SelectAny; after the wait it holds only the ready ones.
class SocketSet {
public:
    void Clear() { sockets_.clear(); }
    void Add(int32_t socket);
    bool Contains(int32_t socket) const;
    size_t Count() const { return sockets_.size(); }
    const std::vector<int32_t>& Sockets() const { return sockets_; }

private:
    std::vector<int32_t> sockets_;
};
// Clears both sets, puts every given socket that is not -1 into both (a null set is left out of
// the wait) and waits; false at once when no socket was given.
bool SelectAny(SocketSet* readSet, SocketSet* writeSet, int64_t timeoutUs, std::initializer_list<int32_t> sockets);

// Send and receive: byte count, 0 for end of stream on receive, -1 on failure (system error set;
// MapError(kOperationSend / kOperationReceive) tells a would-block apart).
long Send(int32_t socket, const void* data, size_t length);
long Receive(int32_t socket, void* data, size_t length);

// The socket's own and peer's addresses.
bool GetLocalAddress(int32_t socket, Address* address);
bool GetPeerAddress(int32_t socket, Address* address);
// The id of the process on the other end of a loopback connection accepted (or made) here; -1
// when it cannot be found.
int32_t FindPeerProcess(int32_t socket);

// 0 for no error; kMappedWouldBlock for "would block" on receive and send; kMappedInProgress for
// "in progress" on connect; else the system error number.
int32_t MapError(int32_t operation);
int32_t MapErrorValue(int32_t error, int32_t operation);

int32_t GetLastError();
void SetLastError(int32_t error);
int32_t GetSystemError();
void SetSystemError(int32_t error);

// low + (a pseudo-random number modulo (high - low)); high is excluded and must exceed low.
int32_t RandomInRange(int32_t low, int32_t high);

// Makes an address; port in host order.
Address MakeAddress(uint32_t addressBe, uint16_t port);
// The port of an address in host order.
uint16_t AddressPort(const Address& address);

}  // namespace Zentrova::Net
