// Platform services: socket, over BSD sockets, epoll and /proc.
#include "System/Platform/Socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "System/Platform/Process.h"

namespace Zentrova::Platform {

static_assert(sizeof(Ipv4Address) == sizeof(sockaddr_in), "Ipv4Address must match sockaddr_in");
static_assert(offsetof(Ipv4Address, portBe) == offsetof(sockaddr_in, sin_port), "port offset");
static_assert(offsetof(Ipv4Address, addressBe) == offsetof(sockaddr_in, sin_addr), "address offset");

namespace {

sockaddr_in ToSockaddr(const Ipv4Address& address) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = address.portBe;
    out.sin_addr.s_addr = address.addressBe;
    return out;
}

Ipv4Address FromSockaddr(const sockaddr_in& in) {
    Ipv4Address out;
    out.family = static_cast<uint16_t>(in.sin_family);
    out.portBe = in.sin_port;
    out.addressBe = in.sin_addr.s_addr;
    return out;
}

bool FillUnixAddress(const std::string& path, sockaddr_un* out) {
    std::memset(out, 0, sizeof(*out));
    out->sun_family = AF_UNIX;
    if (path.empty() || path.size() > MaxUnixPathLength() || path.find('\0') != std::string::npos) {
        errno = path.empty() ? EINVAL : ENAMETOOLONG;
        return false;
    }
    std::memcpy(out->sun_path, path.data(), path.size());
    return true;
}

// One row of the kernel's TCP table: the two endpoints, the socket's owner and its inode.
struct TcpRow {
    uint32_t localAddressBe = 0;
    uint16_t localPort = 0;
    uint32_t remoteAddressBe = 0;
    uint16_t remotePort = 0;
    uint32_t uid = kUnknownUserId;
    unsigned long long inode = 0;
};

// The table prints each 32-bit word of an address as the hex of its in-memory value, so turning
// the hex back into a word and copying its bytes gives the address bytes in network order.
bool ParseTableAddress(const char* text, bool ipv6, uint32_t* addressBe, uint16_t* port) {
    const size_t words = ipv6 ? 4 : 1;
    unsigned char bytes[16];
    for (size_t i = 0; i < words; ++i) {
        char word[9];
        std::memcpy(word, text + i * 8, 8);
        word[8] = 0;
        for (int k = 0; k < 8; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(word[k]))) {
                return false;
            }
        }
        const uint32_t value = static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
        std::memcpy(bytes + i * 4, &value, 4);
    }
    const char* colon = text + words * 8;
    if (*colon != ':') {
        return false;
    }
    char* end = nullptr;
    const unsigned long portValue = std::strtoul(colon + 1, &end, 16);
    if (end == colon + 1 || portValue > 0xFFFF) {
        return false;
    }
    if (ipv6) {
        // Only IPv4-mapped addresses (::ffff:a.b.c.d) can be the other end of an IPv4 connection.
        static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(bytes, kMappedPrefix, 12) != 0) {
            return false;
        }
        std::memcpy(addressBe, bytes + 12, 4);
    } else {
        std::memcpy(addressBe, bytes, 4);
    }
    *port = static_cast<uint16_t>(portValue);
    return true;
}

void ReadTcpTable(const char* path, bool ipv6, std::vector<TcpRow>* rows) {
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        return;
    }
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        if (header) {
            header = false;
            continue;
        }
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        char local[64], remote[64];
        unsigned long uid = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*s %63s %63s %*s %*s %*s %*s %lu %*s %llu", local, remote, &uid, &inode) != 4) {
            continue;
        }
        TcpRow row;
        row.uid = static_cast<uint32_t>(uid);
        row.inode = inode;
        if (inode != 0 && ParseTableAddress(local, ipv6, &row.localAddressBe, &row.localPort) &&
            ParseTableAddress(remote, ipv6, &row.remoteAddressBe, &row.remotePort)) {
            rows->push_back(row);
        }
    }
    std::fclose(file);
}

bool IsAllDigits(const char* text) {
    if (*text == 0) {
        return false;
    }
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// The first process (in directory order) with a descriptor on one of the inodes.
int FindInodeOwner(const std::vector<unsigned long long>& inodes) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    int owner = -1;
    while (owner < 0) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) {
            break;
        }
        if (!IsAllDigits(entry->d_name)) {
            continue;
        }
        const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdFolder.c_str());
        if (fds == nullptr) {
            continue;  // gone, or another user's
        }
        while (dirent* fd = readdir(fds)) {
            if (!IsAllDigits(fd->d_name)) {
                continue;
            }
            char target[64];
            const std::string link = fdFolder + "/" + fd->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0) {
                continue;
            }
            target[n] = 0;
            unsigned long long inode = 0;
            if (std::sscanf(target, "socket:[%llu]", &inode) != 1) {
                continue;
            }
            for (unsigned long long wanted : inodes) {
                if (inode == wanted) {
                    owner = std::atoi(entry->d_name);
                    break;
                }
            }
            if (owner >= 0) {
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return owner;
}

}  // namespace

int SocketErrno() { return errno; }
void SetSocketErrno(int error) { errno = error; }
bool IsWouldBlockError(int error) { return error == EWOULDBLOCK || error == EAGAIN; }
bool IsInProgressError(int error) { return error == EINPROGRESS; }
bool IsInterruptedError(int error) { return error == EINTR; }
int WouldBlockErrorValue() { return EWOULDBLOCK; }
int InProgressErrorValue() { return EINPROGRESS; }
int NameTooLongErrorValue() { return ENAMETOOLONG; }
int MessageTooLongErrorValue() { return EMSGSIZE; }

uint16_t HostToNet16(uint16_t value) { return htons(value); }
uint32_t HostToNet32(uint32_t value) { return htonl(value); }
uint16_t NetToHost16(uint16_t value) { return ntohs(value); }
uint32_t NetToHost32(uint32_t value) { return ntohl(value); }
uint32_t LoopbackAddressBe() { return htonl(INADDR_LOOPBACK); }
uint32_t AnyAddressBe() { return htonl(INADDR_ANY); }

Ipv4Address MakeIpv4Address(uint32_t addressBe, uint16_t port) {
    Ipv4Address out;
    out.family = AF_INET;
    out.portBe = htons(port);
    out.addressBe = addressBe;
    return out;
}

int CreateTcpSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

int GetSocketBufferSize(int fd, bool receive) {
    int value = 0;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &value, &length) != 0) {
        return -1;
    }
    return value;
}

bool SetSocketBufferSize(int fd, bool receive, int size) {
    return setsockopt(fd, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, sizeof(size)) == 0;
}

bool SetReuseAddress(int fd) {
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

bool SetSocketBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

bool BindIpv4(int fd, const Ipv4Address& address) {
    const sockaddr_in in = ToSockaddr(address);
    return bind(fd, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) == 0;
}

bool ListenSocket(int fd, int backlog) { return listen(fd, backlog) == 0; }

int AcceptIpv4(int fd, Ipv4Address* peer) {
    sockaddr_in in{};
    socklen_t length = sizeof(in);
    int accepted;
    do {
        accepted = accept4(fd, reinterpret_cast<sockaddr*>(&in), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted >= 0 && peer != nullptr) {
        *peer = FromSockaddr(in);
    }
    return accepted;
}

bool ConnectIpv4(int fd, const Ipv4Address& address) {
    const sockaddr_in in = ToSockaddr(address);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) == 0) {
        return true;
    }
    // An interrupted connect goes on in the background, as a non-blocking one does.
    if (errno == EINTR) {
        errno = EINPROGRESS;
    }
    return false;
}

bool GetLocalIpv4(int fd, Ipv4Address* out) {
    sockaddr_in in{};
    socklen_t length = sizeof(in);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
        return false;
    }
    *out = FromSockaddr(in);
    return true;
}

bool GetPeerIpv4(int fd, Ipv4Address* out) {
    sockaddr_in in{};
    socklen_t length = sizeof(in);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
        return false;
    }
    *out = FromSockaddr(in);
    return true;
}

bool TakeSocketError(int fd, int* error) {
    int value = 0;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &length) != 0) {
        return false;
    }
    *error = value;
    return true;
}

void CloseDescriptor(int fd) {
    const int saved = errno;
    if (fd >= 0) {
        close(fd);
    }
    errno = saved;
}

long SendSocket(int fd, const void* data, size_t length) {
    return static_cast<long>(send(fd, data, length, MSG_NOSIGNAL));
}

long ReceiveSocket(int fd, void* data, size_t length) { return static_cast<long>(recv(fd, data, length, 0)); }

long ReceiveSocketNoWait(int fd, void* data, size_t length) {
    return static_cast<long>(recv(fd, data, length, MSG_DONTWAIT));
}

bool SendAll(int fd, const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

long ReceiveAll(int fd, void* data, size_t length) {
    char* bytes = static_cast<char*>(data);
    size_t have = 0;
    while (have < length) {
        const ssize_t n = recv(fd, bytes + have, length - have, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            if (have == 0) {
                return 0;
            }
            errno = ECONNRESET;
            return -1;
        }
        have += static_cast<size_t>(n);
    }
    return static_cast<long>(have);
}

int ResolveIpv4(const char* name, uint32_t* addressesBe, int max) {
    if (name == nullptr || max <= 0) {
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) {
        return 0;
    }
    int count = 0;
    for (addrinfo* item = list; item != nullptr && count < max; item = item->ai_next) {
        if (item->ai_family != AF_INET || item->ai_addr == nullptr) {
            continue;
        }
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (int i = 0; i < count && !seen; ++i) {
            seen = addressesBe[i] == address;
        }
        if (!seen) {
            addressesBe[count++] = address;
        }
    }
    freeaddrinfo(list);
    return count;
}

bool GetMachineHostName(char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return false;
    }
    if (gethostname(out, size) != 0) {
        out[0] = 0;
        return false;
    }
    out[size - 1] = 0;
    return true;
}

int PollSockets(const int* fds, const int* want, int* ready, int count, int64_t timeoutUs) {
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<pollfd> items(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        items[i].fd = fds[i];
        items[i].events = static_cast<short>(((want[i] & 1) ? POLLIN : 0) | ((want[i] & 2) ? POLLOUT : 0));
        ready[i] = 0;
    }
    timespec limit{};
    timespec* limitPointer = nullptr;
    if (timeoutUs >= 0) {
        limit.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
        limit.tv_nsec = static_cast<long>((timeoutUs % 1000000) * 1000);
        limitPointer = &limit;
    }
    const int n = ppoll(items.data(), static_cast<nfds_t>(count), limitPointer, nullptr);
    if (n < 0) {
        return errno == EINTR ? 0 : -1;
    }
    int readyCount = 0;
    for (int i = 0; i < count; ++i) {
        const short got = items[i].revents;
        if (got == 0 || (got & POLLNVAL) != 0) {
            continue;
        }
        int state = 0;
        if ((got & (POLLIN | POLLERR | POLLHUP)) != 0) {
            state |= 1;
        }
        if ((got & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            state |= 2;
        }
        ready[i] = state & (want[i] & 3);
        if (ready[i] != 0) {
            ++readyCount;
        }
    }
    return readyCount;
}

int CreateUnixSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

size_t MaxUnixPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

bool BindUnix(int fd, const std::string& path) {
    sockaddr_un address;
    if (!FillUnixAddress(path, &address)) {
        return false;
    }
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool ConnectUnix(int fd, const std::string& path) {
    sockaddr_un address;
    if (!FillUnixAddress(path, &address)) {
        return false;
    }
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

int AcceptUnix(int fd) {
    int accepted;
    do {
        accepted = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    return accepted;
}

bool RemoveStaleSocketFile(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISSOCK(info.st_mode)) {
        errno = EEXIST;
        return false;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool GetPeerCredentials(int fd, PeerCredentials* out) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    out->pid = credentials.pid;
    out->uid = credentials.uid;
    out->gid = credentials.gid;
    return true;
}

int CreateEventQueue() { return epoll_create1(EPOLL_CLOEXEC); }

bool EventQueueAddReadable(int queue, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(queue, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventQueueWatchWritable(int queue, int fd, bool writable) {
    epoll_event event{};
    event.events = writable ? EPOLLOUT : EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(queue, EPOLL_CTL_MOD, fd, &event) == 0;
}

bool EventQueueRemove(int queue, int fd) { return epoll_ctl(queue, EPOLL_CTL_DEL, fd, nullptr) == 0; }

int EventQueueWait(int queue, int timeoutMs, int* fd) {
    epoll_event event{};
    const int n = epoll_wait(queue, &event, 1, timeoutMs);
    if (n < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (n == 0) {
        return 0;
    }
    *fd = event.data.fd;
    return 1;
}

bool FindTcpPeer(const Ipv4Address& local, const Ipv4Address& remote, TcpPeer* out) {
    std::vector<TcpRow> rows;
    ReadTcpTable("/proc/net/tcp", false, &rows);
    ReadTcpTable("/proc/net/tcp6", true, &rows);
    const uint16_t localPort = ntohs(local.portBe);
    const uint16_t remotePort = ntohs(remote.portBe);
    std::vector<unsigned long long> inodes;
    TcpPeer peer;
    for (const TcpRow& row : rows) {
        // The other end sees our remote address as its own and ours as its peer.
        if (row.localAddressBe == remote.addressBe && row.localPort == remotePort &&
            row.remoteAddressBe == local.addressBe && row.remotePort == localPort) {
            // Rows that disagree about the owner leave it unknown.
            peer.uid = inodes.empty() || peer.uid == row.uid ? row.uid : kUnknownUserId;
            inodes.push_back(row.inode);
        }
    }
    if (inodes.empty()) {
        return false;
    }
    peer.pid = FindInodeOwner(inodes);
    *out = peer;
    return true;
}

int FindTcpPeerProcess(const Ipv4Address& local, const Ipv4Address& remote) {
    TcpPeer peer;
    return FindTcpPeer(local, remote, &peer) ? peer.pid : -1;
}

int FindTcpPeerProcessOrRootClaim(const Ipv4Address& local, const Ipv4Address& remote, int claimedPid) {
    TcpPeer peer;
    if (!FindTcpPeer(local, remote, &peer)) {
        return -1;
    }
    if (peer.pid >= 0 || peer.uid != 0 || claimedPid <= 0) {
        return peer.pid;
    }
    uint32_t real = kUnknownUserId;
    uint32_t effective = kUnknownUserId;
    if (ProcessUserIds(claimedPid, &real, &effective) && real == 0 && effective == 0) {
        return claimedPid;
    }
    return -1;
}

}  // namespace Zentrova::Platform
