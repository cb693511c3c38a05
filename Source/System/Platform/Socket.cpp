// Platform services: socket, over BSD sockets, epoll and /proc.
#include "System/Platform/Socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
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

// The whole of a /proc file. Its text is made as it is read, so it comes in as few reads as the
// buffer allows: one, unless the table outgrows the buffer.
bool ReadProcText(const char* path, std::string* out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out->assign(256 * 1024, '\0');
    size_t have = 0;
    for (;;) {
        if (have == out->size()) {
            out->resize(out->size() * 2);
        }
        const ssize_t n = ::read(fd, out->data() + have, out->size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            out->resize(have);
            return n == 0;
        }
        have += static_cast<size_t>(n);
    }
}

// The rows of one table (/proc/net/tcp or tcp6) whose local end is from and remote end is to.
void FindTableRows(const char* path, bool ipv6, const Ipv4Address& from, const Ipv4Address& to,
                   std::vector<TcpRow>* rows) {
    std::string text;
    if (!ReadProcText(path, &text)) {
        return;
    }
    const uint16_t fromPort = ntohs(from.portBe);
    const uint16_t toPort = ntohs(to.portBe);
    size_t at = text.find('\n');  // the header line
    while (at != std::string::npos && at + 1 < text.size()) {
        const size_t begin = at + 1;
        at = text.find('\n', begin);
        const std::string line = text.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        char local[64], remote[64];
        unsigned long uid = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %63s %63s %*s %*s %*s %*s %lu %*s %llu", local, remote, &uid,
                        &inode) != 4) {
            continue;
        }
        TcpRow row;
        row.uid = static_cast<uint32_t>(uid);
        row.inode = inode;
        if (inode != 0 && ParseTableAddress(local, ipv6, &row.localAddressBe, &row.localPort) &&
            ParseTableAddress(remote, ipv6, &row.remoteAddressBe, &row.remotePort) &&
            row.localAddressBe == from.addressBe && row.localPort == fromPort &&
            row.remoteAddressBe == to.addressBe && row.remotePort == toPort) {
            rows->push_back(row);
        }
    }
}

// What the kernel's socket diagnostics answered about one socket.
enum class DiagAnswer { kFound, kNone, kUnavailable };

std::atomic<bool> g_skipSocketDiagnostics{false};

// Asks the kernel's socket diagnostics (netlink) for the TCP socket whose own end is from and whose
// other end is to, in one family: IPv4, or IPv6 with v4-mapped addresses.
DiagAnswer QuerySocketDiagnostics(int family, const Ipv4Address& from, const Ipv4Address& to, TcpRow* row) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return DiagAnswer::kUnavailable;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    id.idiag_sport = from.portBe;
    id.idiag_dport = to.portBe;
    if (family == AF_INET) {
        id.idiag_src[0] = from.addressBe;
        id.idiag_dst[0] = to.addressBe;
    } else {
        id.idiag_src[2] = htonl(0xFFFF);
        id.idiag_src[3] = from.addressBe;
        id.idiag_dst[2] = htonl(0xFFFF);
        id.idiag_dst[3] = to.addressBe;
    }
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    DiagAnswer answer = DiagAnswer::kUnavailable;
    if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(message))) {
        alignas(nlmsghdr) char reply[8192];
        ssize_t n;
        do {
            n = ::recv(fd, reply, sizeof(reply), 0);
        } while (n < 0 && errno == EINTR);
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
        if (n > 0 && NLMSG_OK(header, static_cast<uint32_t>(n))) {
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                row->uid = found->idiag_uid;
                row->inode = found->idiag_inode;
                answer = row->inode != 0 ? DiagAnswer::kFound : DiagAnswer::kNone;
            } else if (header->nlmsg_type == NLMSG_ERROR &&
                       header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // No such socket is an answer; anything else (no diagnostics module) is not.
                answer = error->error == -ENOENT ? DiagAnswer::kNone : DiagAnswer::kUnavailable;
            }
        }
    }
    ::close(fd);
    return answer;
}

// The socket from..to: its owner and its inode (IPv4, then v4-mapped IPv6). False when none is.
bool FindSocketRow(const Ipv4Address& from, const Ipv4Address& to, TcpRow* out) {
    if (!g_skipSocketDiagnostics.load()) {
        TcpRow row;
        const DiagAnswer v4 = QuerySocketDiagnostics(AF_INET, from, to, &row);
        const DiagAnswer v6 = v4 == DiagAnswer::kFound ? v4 : QuerySocketDiagnostics(AF_INET6, from, to, &row);
        if (v6 == DiagAnswer::kFound) {
            *out = row;
            return true;
        }
        if (v4 != DiagAnswer::kUnavailable && v6 != DiagAnswer::kUnavailable) {
            return false;
        }
    }
    std::vector<TcpRow> rows;
    FindTableRows("/proc/net/tcp", false, from, to, &rows);
    FindTableRows("/proc/net/tcp6", true, from, to, &rows);
    if (rows.empty()) {
        return false;
    }
    *out = rows.front();
    for (const TcpRow& row : rows) {
        // Rows that disagree about the owner leave it unknown.
        if (row.uid != out->uid) {
            out->uid = kUnknownUserId;
        }
    }
    return true;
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

// Whether the process has a descriptor on the socket whose link text is target ("socket:[<inode>]").
bool HoldsSocket(int proc, int32_t pid, const std::string& target) {
    char folder[32];
    std::snprintf(folder, sizeof(folder), "%d/fd", pid);
    const int fd = ::openat(proc, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;  // gone, or another user's
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return false;
    }
    bool holds = false;
    char link[64];
    while (!holds) {
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        const ssize_t n = ::readlinkat(fd, entry->d_name, link, sizeof(link));
        holds = n == static_cast<ssize_t>(target.size()) && std::memcmp(link, target.data(), target.size()) == 0;
    }
    ::closedir(listing);
    return holds;
}

// The most recently handed out process id, or -1.
int32_t LastProcessId() {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    text[n > 0 ? n : 0] = '\0';
    return n > 0 ? static_cast<int32_t>(std::atol(text)) : -1;
}

// The process an id of the table belongs to: a thread's id names its process's descriptors too.
int32_t ProcessOf(int proc, int32_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "%d/status", id);
    const int fd = ::openat(proc, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return id;
    }
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    text[n > 0 ? n : 0] = '\0';
    const char* tgid = std::strstr(text, "\nTgid:");
    return tgid != nullptr ? static_cast<int32_t>(std::atol(tgid + 6)) : id;
}

// How many of the most recent ids are tried one by one before the table is listed: listing /proc
// makes an entry for every process (about 1.5 us each), a try of an id that is gone costs one look-up.
constexpr int32_t kRecentIds = 512;
// How many of those come before the likely owners.
constexpr int32_t kNewestIds = 8;

// Finds the holder of one socket among the process table; each id is tried once.
class HolderSearch {
public:
    HolderSearch(int proc, unsigned long long inode, uint32_t uid)
        : proc_(proc), uid_(uid), target_("socket:[" + std::to_string(inode) + "]") {}

    // Whether the id holds the socket; an id of another user's process is kept for the end.
    bool Try(int32_t id) {
        // An id nobody has costs a signal check, far less than a look-up in /proc.
        if (id <= 0 || !tried_.insert(id).second || (::kill(id, 0) != 0 && errno == ESRCH)) {
            return false;
        }
        if (uid_ != kUnknownUserId) {
            char name[16];
            std::snprintf(name, sizeof(name), "%d", id);
            struct stat info;
            if (::fstatat(proc_, name, &info, 0) != 0) {
                return false;
            }
            if (info.st_uid != uid_) {
                others_.push_back(id);
                return false;
            }
        }
        return HoldsSocket(proc_, id, target_);
    }
    // The others, when none of the owner's processes holds it.
    int32_t TryOthers() {
        for (int32_t id : others_) {
            if (HoldsSocket(proc_, id, target_)) {
                return id;
            }
        }
        return -1;
    }

private:
    int proc_;
    uint32_t uid_;
    std::string target_;
    std::set<int32_t> tried_;
    std::vector<int32_t> others_;
};

// The process holding the socket inode, or -1. The few newest ids come first, then processes that
// already asked (likely), then the owner's processes, newest first: a client that connects for the
// first time has most often just been started, so the most recent ids are tried before the table is
// listed. The others (uid
// unknown, or a process whose record the kernel shows as root's) only when none of those holds it.
int FindSocketHolder(unsigned long long inode, uint32_t uid, const std::vector<int32_t>& likely) {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return -1;
    }
    HolderSearch search(proc, inode, uid);
    int32_t holder = -1;
    // A client that has just started is among the very newest ids; the likely ones may be many
    // processes that have ended since they asked, each costing a try.
    const int32_t last = LastProcessId();
    for (int32_t id = last; holder < 0 && id > 0 && id > last - kNewestIds; --id) {
        holder = search.Try(id) ? id : -1;
    }
    for (size_t i = 0; holder < 0 && i < likely.size(); ++i) {
        holder = search.Try(likely[i]) ? likely[i] : -1;
    }
    for (int32_t id = last; holder < 0 && id > 0 && id > last - kRecentIds; --id) {
        holder = search.Try(id) ? id : -1;
    }
    if (holder < 0) {
        std::vector<int32_t> pids;
        const int listingFd = ::dup(proc);
        DIR* listing = listingFd >= 0 ? ::fdopendir(listingFd) : nullptr;
        if (listing == nullptr && listingFd >= 0) {
            ::close(listingFd);
        }
        while (listing != nullptr) {
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                break;
            }
            if (IsAllDigits(entry->d_name)) {
                pids.push_back(static_cast<int32_t>(std::atol(entry->d_name)));
            }
        }
        if (listing != nullptr) {
            ::closedir(listing);
        }
        // Newest first: down from the last id handed out, then down from the top (ids wrap).
        std::sort(pids.begin(), pids.end(), [last](int32_t a, int32_t b) {
            const bool aOld = a <= last;
            const bool bOld = b <= last;
            return aOld != bOld ? aOld : a > b;
        });
        for (size_t i = 0; holder < 0 && i < pids.size(); ++i) {
            holder = search.Try(pids[i]) ? pids[i] : -1;
        }
    }
    if (holder < 0) {
        holder = search.TryOthers();
    }
    if (holder > 0) {
        holder = ProcessOf(proc, holder);
    }
    ::close(proc);
    return holder;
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

bool RemoveAbandonedSocketFile(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return false;
    }
    sockaddr_un address;
    if (!FillUnixAddress(path, &address)) {
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int result;
    do {
        result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    const bool refused = result != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused && unlink(path.c_str()) == 0;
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

bool FindTcpPeer(const Ipv4Address& local, const Ipv4Address& remote, TcpPeer* out,
                 const std::vector<int32_t>& likelyOwners) {
    // The other end's socket has our remote address as its own and ours as its peer.
    TcpRow row;
    if (!FindSocketRow(remote, local, &row)) {
        return false;
    }
    TcpPeer peer;
    peer.uid = row.uid;
    peer.pid = FindSocketHolder(row.inode, row.uid, likelyOwners);
    *out = peer;
    return true;
}

void SkipSocketDiagnosticsForTesting(bool skip) { g_skipSocketDiagnostics.store(skip); }

int FindTcpPeerProcess(const Ipv4Address& local, const Ipv4Address& remote) {
    TcpPeer peer;
    return FindTcpPeer(local, remote, &peer) ? peer.pid : -1;
}

bool FindTcpPeerOrRootClaim(const Ipv4Address& local, const Ipv4Address& remote, int claimedPid, TcpPeer* out,
                            const std::vector<int32_t>& likelyOwners) {
    TcpPeer peer;
    if (!FindTcpPeer(local, remote, &peer, likelyOwners)) {
        return false;
    }
    if (peer.pid < 0 && peer.uid == 0 && claimedPid > 0) {
        uint32_t real = kUnknownUserId;
        uint32_t effective = kUnknownUserId;
        if (ProcessUserIds(claimedPid, &real, &effective) && real == 0 && effective == 0) {
            peer.pid = claimedPid;
        }
    }
    *out = peer;
    return true;
}

int FindTcpPeerProcessOrRootClaim(const Ipv4Address& local, const Ipv4Address& remote, int claimedPid) {
    TcpPeer peer;
    return FindTcpPeerOrRootClaim(local, remote, claimedPid, &peer) ? peer.pid : -1;
}

}  // namespace Zentrova::Platform
