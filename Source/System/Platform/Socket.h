// Platform services: socket. See Platform.h.
//
// Thin calls over the system's IPv4 TCP and Unix-domain stream sockets, readiness waits and the
// kernel's connection tables. Descriptors are plain ints (-1 = none) owned by the caller. Unless a
// contract says otherwise, a call is thread-safe, never raises, and on failure answers false or -1
// with the system error number left in errno (read it with SocketErrno()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Zentrova::Platform {

// The system's IPv4 socket address, byte for byte (16 bytes): family, port and address in
// network byte order, eight zero bytes.
struct Ipv4Address {
    uint16_t family = 0;
    uint16_t portBe = 0;
    uint32_t addressBe = 0;
    uint8_t zero[8] = {};
};
static_assert(sizeof(Ipv4Address) == 16, "Ipv4Address keeps the system layout");

// A Unix-domain peer as the kernel recorded it when the connection was made.
struct PeerCredentials {
    int32_t pid = -1;
    uint32_t uid = 0xFFFFFFFFu;
    uint32_t gid = 0xFFFFFFFFu;
};

// The calling thread's system error number; setting it is for callers that must keep it intact.
int SocketErrno();
void SetSocketErrno(int error);
// Whether a system error number means "would block" (EWOULDBLOCK/EAGAIN) or "in progress"
// (EINPROGRESS); the values differ from the original platform, so compare by name only.
bool IsWouldBlockError(int error);
bool IsInProgressError(int error);
bool IsInterruptedError(int error);
// The numbers themselves, for callers that must store one (ENAMETOOLONG is used for refused names).
int WouldBlockErrorValue();
int InProgressErrorValue();
int NameTooLongErrorValue();
int MessageTooLongErrorValue();

// Host and network byte order.
uint16_t HostToNet16(uint16_t value);
uint32_t HostToNet32(uint32_t value);
uint16_t NetToHost16(uint16_t value);
uint32_t NetToHost32(uint32_t value);
// 127.0.0.1 and 0.0.0.0 in network byte order.
uint32_t LoopbackAddressBe();
uint32_t AnyAddressBe();
// An Ipv4Address with the family set; port in host order.
Ipv4Address MakeIpv4Address(uint32_t addressBe, uint16_t port);

// New TCP/IPv4 stream socket (close-on-exec), or -1.
int CreateTcpSocket();
// Receive (receive = true) or send buffer size of a socket; -1 on failure.
int GetSocketBufferSize(int fd, bool receive);
bool SetSocketBufferSize(int fd, bool receive, int size);
// SO_REUSEADDR on.
bool SetReuseAddress(int fd);
// O_NONBLOCK off (blocking = true) or on.
bool SetSocketBlocking(int fd, bool blocking);
bool BindIpv4(int fd, const Ipv4Address& address);
bool ListenSocket(int fd, int backlog);
// Accepts one connection (close-on-exec); the peer address goes to peer when given. -1 on failure.
int AcceptIpv4(int fd, Ipv4Address* peer);
// Connects; true at once on success. A non-blocking socket answers false with EINPROGRESS.
bool ConnectIpv4(int fd, const Ipv4Address& address);
// The socket's own and its peer's address.
bool GetLocalIpv4(int fd, Ipv4Address* out);
bool GetPeerIpv4(int fd, Ipv4Address* out);
// Takes the socket's pending error (SO_ERROR) into *error; false when the query itself fails.
bool TakeSocketError(int fd, int* error);
// Closes a descriptor; errno is preserved across the call.
void CloseDescriptor(int fd);

// Send and receive on a stream socket; a broken connection never raises SIGPIPE (MSG_NOSIGNAL).
// Answer the byte count, 0 for end of stream on receive, -1 on failure.
long SendSocket(int fd, const void* data, size_t length);
long ReceiveSocket(int fd, void* data, size_t length);
// Receives what is there now without waiting; a blocking socket answers -1 with "would block" when
// nothing is.
long ReceiveSocketNoWait(int fd, void* data, size_t length);
// Sends every byte, repeating after interruptions and short writes (blocking sockets).
bool SendAll(int fd, const void* data, size_t length);
// Receives exactly length bytes, repeating after interruptions. Answers length, 0 when the stream
// ended before the first byte or -1 on failure (errno) or on an end of stream in the middle.
long ReceiveAll(int fd, void* data, size_t length);

// IPv4 addresses (network order) of a host name, at most max of them, without duplicates;
// answers the count, 0 when the name does not resolve.
int ResolveIpv4(const char* name, uint32_t* addressesBe, int max);
// This machine's host name, terminated within size bytes.
bool GetMachineHostName(char* out, size_t size);

// Readiness wait over count sockets. want[i] and ready[i] hold bit 0 readable, bit 1 writable
// (errors and hang-ups count as both, so the caller's next call sees them). A negative timeout
// waits without limit. Answers the number of ready sockets, 0 on time-out, -1 on failure.
int PollSockets(const int* fds, const int* want, int* ready, int count, int64_t timeoutUs);

// Unix-domain stream sockets. Names longer than the address can hold are refused (ENAMETOOLONG),
// never cut short.
int CreateUnixSocket();
bool BindUnix(int fd, const std::string& path);
bool ConnectUnix(int fd, const std::string& path);
// Accepts one connection on a listening Unix-domain socket (close-on-exec); -1 on failure.
int AcceptUnix(int fd);
// The most bytes of a name a Unix-domain address can hold.
size_t MaxUnixPathLength();
// Removes a stale socket file at path: true when nothing is there afterwards. Anything that is
// not a socket is left alone (false, EEXIST).
bool RemoveStaleSocketFile(const std::string& path);
// Removes the socket file at path when nothing listens on it any more (a connection to it is
// refused): what a killed server leaves behind. True when it was removed; anything that is not a
// socket, and a socket that a server still listens on, stays.
bool RemoveAbandonedSocketFile(const std::string& path);
// The credentials of the process on the other end of a connected Unix-domain socket.
bool GetPeerCredentials(int fd, PeerCredentials* out);

// An event queue of readable (or writable) descriptors (epoll). Wait answers 1 with *fd set, 0 on
// time-out or interruption, -1 on failure.
int CreateEventQueue();
bool EventQueueAddReadable(int queue, int fd);
// Watches a registered descriptor for writability instead of readability (writable), or back.
bool EventQueueWatchWritable(int queue, int fd, bool writable);
bool EventQueueRemove(int queue, int fd);
int EventQueueWait(int queue, int timeoutMs, int* fd);

// The other end of a TCP connection over IPv4 on this machine. local and remote are this end's
// addresses as GetLocalIpv4/GetPeerIpv4 give them. The other end's socket, its owner and its inode
// come from one query of the kernel's socket diagnostics (netlink), or, where those are missing, from
// one read of each TCP table (IPv4, and IPv6 for v4-mapped sockets). uid is the user that owns that
// socket; pid is a process with a descriptor on it among those this user may inspect, -1 when none
// is (another user's process, or the connection not yet accepted). The processes in likelyOwners
// are looked at first, then the owner's processes, newest first, and the others last. False when
// no socket is the other end.
inline constexpr uint32_t kUnknownUserId = 0xFFFFFFFFu;
struct TcpPeer {
    int pid = -1;
    uint32_t uid = kUnknownUserId;
};
bool FindTcpPeer(const Ipv4Address& local, const Ipv4Address& remote, TcpPeer* out,
                 const std::vector<int32_t>& likelyOwners = {});
// For tests: the look-up reads the TCP tables instead of asking the socket diagnostics.
void SkipSocketDiagnosticsForTesting(bool skip);
// FindTcpPeer's process, -1 when none is found.
int FindTcpPeerProcess(const Ipv4Address& local, const Ipv4Address& remote);
// FindTcpPeer, except that when no process is found because the other end is the superuser's (a
// normal user cannot read root's descriptors), the claimed pid is taken when that process runs as
// the superuser (real and effective): only root can own such a socket, so the kernel vouches for it.
bool FindTcpPeerOrRootClaim(const Ipv4Address& local, const Ipv4Address& remote, int claimedPid, TcpPeer* out,
                            const std::vector<int32_t>& likelyOwners = {});
// Its process, -1 when none is found.
int FindTcpPeerProcessOrRootClaim(const Ipv4Address& local, const Ipv4Address& remote, int claimedPid);

}  // namespace Zentrova::Platform
