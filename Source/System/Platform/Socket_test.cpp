#include "System/Platform/Socket.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "System/Platform/Process.h"

namespace Zentrova::Platform {
namespace {

constexpr uint32_t kNobody = 65534;
constexpr uint32_t kOtherUser = 65533;

// A listener on a free loopback port.
struct Listener {
    Listener() {
        fd = CreateTcpSocket();
        EXPECT_TRUE(BindIpv4(fd, MakeIpv4Address(LoopbackAddressBe(), 0)));
        EXPECT_TRUE(ListenSocket(fd, 4));
        EXPECT_TRUE(GetLocalIpv4(fd, &address));
    }
    ~Listener() { CloseDescriptor(fd); }
    int fd = -1;
    Ipv4Address address;
};

// The accepted end of a connection, with its own and its peer's address.
struct AcceptedEnd {
    explicit AcceptedEnd(int listener) {
        fd = AcceptIpv4(listener, nullptr);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(GetLocalIpv4(fd, &local));
        EXPECT_TRUE(GetPeerIpv4(fd, &remote));
    }
    ~AcceptedEnd() { CloseDescriptor(fd); }
    int fd = -1;
    Ipv4Address local;
    Ipv4Address remote;
};

bool DropTo(uint32_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Runs body in a child that closed the descriptors and dropped to the user; its numbers come back.
// An empty answer means the child could not drop its rights or ended badly.
std::vector<int> RunAsUser(uint32_t uid, const std::vector<int>& closeFirst,
                           const std::function<std::vector<int>()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        for (int fd : closeFirst) {
            ::close(fd);
        }
        if (DropTo(uid)) {
            const std::vector<int> numbers = body();
            (void)!::write(channel[1], numbers.data(), numbers.size() * sizeof(int));
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    std::vector<int> numbers;
    int number = 0;
    while (child > 0 && ::read(channel[0], &number, sizeof(number)) == sizeof(number)) {
        numbers.push_back(number);
    }
    ::close(channel[0]);
    int status = 0;
    if (child > 0) {
        ::waitpid(child, &status, 0);
    }
    return numbers;
}

TEST(PlatformSocket, TcpPeerNamesTheProcessAndTheOwnerOfTheOtherEnd) {
    Listener listener;
    const int client = CreateTcpSocket();
    ASSERT_TRUE(ConnectIpv4(client, listener.address));
    AcceptedEnd server(listener.fd);

    TcpPeer peer;
    ASSERT_TRUE(FindTcpPeer(server.local, server.remote, &peer));
    EXPECT_EQ(peer.pid, CurrentProcessId());
    EXPECT_EQ(peer.uid, static_cast<uint32_t>(::geteuid()));
    EXPECT_EQ(FindTcpPeerProcess(server.local, server.remote), CurrentProcessId());
    // A process found is never replaced by a claim.
    EXPECT_EQ(FindTcpPeerProcessOrRootClaim(server.local, server.remote, 1), CurrentProcessId());
    CloseDescriptor(client);

    // No connection between these addresses: no row, nothing claimed.
    const Ipv4Address nowhere = MakeIpv4Address(LoopbackAddressBe(), 1);
    peer = TcpPeer{};
    EXPECT_FALSE(FindTcpPeer(listener.address, nowhere, &peer));
    EXPECT_EQ(peer.pid, -1);
    EXPECT_EQ(FindTcpPeerProcessOrRootClaim(listener.address, nowhere, CurrentProcessId()), -1);
}

// The kernel's socket diagnostics and the TCP tables name the same socket, owner and holder, for an
// IPv4 client and for an IPv6 client that reaches the IPv4 listener through a v4-mapped address.
TEST(PlatformSocket, DiagnosticsAndTablesAgree) {
    Listener listener;
    const int v4 = CreateTcpSocket();
    ASSERT_TRUE(ConnectIpv4(v4, listener.address));
    AcceptedEnd fromV4(listener.fd);

    const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(v6, 0);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = listener.address.portBe;
    mapped.sin6_addr.s6_addr[10] = 0xFF;
    mapped.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&mapped.sin6_addr.s6_addr[12], &listener.address.addressBe, 4);
    ASSERT_EQ(::connect(v6, reinterpret_cast<const sockaddr*>(&mapped), sizeof(mapped)), 0);
    AcceptedEnd fromV6(listener.fd);

    for (bool skip : {false, true}) {
        SkipSocketDiagnosticsForTesting(skip);
        for (const AcceptedEnd* end : {&fromV4, &fromV6}) {
            TcpPeer peer;
            ASSERT_TRUE(FindTcpPeer(end->local, end->remote, &peer)) << (skip ? "tables" : "diagnostics");
            EXPECT_EQ(peer.pid, CurrentProcessId());
            EXPECT_EQ(peer.uid, static_cast<uint32_t>(::geteuid()));
        }
        // The server's own end is not a client's: nothing holds a socket from the listener's side.
        TcpPeer none;
        EXPECT_FALSE(FindTcpPeer(fromV4.remote, MakeIpv4Address(LoopbackAddressBe(), 1), &none));
    }
    SkipSocketDiagnosticsForTesting(false);
    CloseDescriptor(v4);
    CloseDescriptor(v6);
}

// Likely owners are looked at first; one that does not hold the socket changes nothing.
TEST(PlatformSocket, LikelyOwnersThatDoNotHoldTheSocketChangeNothing) {
    Listener listener;
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int socket = CreateTcpSocket();
        char byte = ConnectIpv4(socket, listener.address) ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    AcceptedEnd server(listener.fd);
    TcpPeer peer;
    ASSERT_TRUE(FindTcpPeer(server.local, server.remote, &peer, {CurrentProcessId(), 1, child}));
    EXPECT_EQ(peer.pid, child);
    ASSERT_TRUE(FindTcpPeer(server.local, server.remote, &peer, {CurrentProcessId()}));
    EXPECT_EQ(peer.pid, child);
    (void)!::write(hold[1], &byte, 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {hold[0], hold[1], ready[0], ready[1]}) {
        ::close(fd);
    }
}

// A socket file whose server is gone is removed; one a server listens on, and a plain file, stay.
TEST(PlatformSocket, OnlyAbandonedSocketFilesAreRemoved) {
    char pattern[] = "/tmp/duvaz-sockets-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string live = folder + "/live.pipe";
    const std::string dead = folder + "/dead.pipe";
    const std::string plain = folder + "/plain.pipe";
    const int server = CreateUnixSocket();
    ASSERT_TRUE(BindUnix(server, live));
    ASSERT_TRUE(::listen(server, 4) == 0);
    const int gone = CreateUnixSocket();
    ASSERT_TRUE(BindUnix(gone, dead));
    ASSERT_TRUE(::listen(gone, 4) == 0);
    CloseDescriptor(gone);  // what a killed agent leaves: the file, with no one behind it
    const int file = ::open(plain.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    ::close(file);

    EXPECT_FALSE(RemoveAbandonedSocketFile(live));
    EXPECT_TRUE(RemoveAbandonedSocketFile(dead));
    EXPECT_FALSE(RemoveAbandonedSocketFile(plain));
    EXPECT_FALSE(RemoveAbandonedSocketFile(folder + "/missing.pipe"));
    EXPECT_EQ(::access(live.c_str(), F_OK), 0);
    EXPECT_NE(::access(dead.c_str(), F_OK), 0);
    EXPECT_EQ(::access(plain.c_str(), F_OK), 0);
    CloseDescriptor(server);
    for (const std::string& path : {live, plain}) {
        ::unlink(path.c_str());
    }
    ::rmdir(folder.c_str());
}

// A normal user cannot read the superuser's descriptors: the socket's owner in the kernel's table
// vouches for a root process's claim, and for nothing else.
TEST(PlatformSocket, RootSocketVouchesForARootClaimOnly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to run a look-up as another user";
    }
    Listener listener;
    const int client = CreateTcpSocket();  // the superuser's socket
    ASSERT_TRUE(ConnectIpv4(client, listener.address));
    AcceptedEnd server(listener.fd);

    const int self = CurrentProcessId();
    const std::vector<int> seen = RunAsUser(kNobody, {client, server.fd, listener.fd}, [&] {
        TcpPeer peer;
        const bool found = FindTcpPeer(server.local, server.remote, &peer);
        return std::vector<int>{found ? 1 : 0, peer.pid, static_cast<int>(peer.uid),
                                FindTcpPeerProcessOrRootClaim(server.local, server.remote, self),
                                FindTcpPeerProcessOrRootClaim(server.local, server.remote, CurrentProcessId()),
                                FindTcpPeerProcessOrRootClaim(server.local, server.remote, -1)};
    });
    ASSERT_EQ(seen.size(), 6u) << "the look-up as nobody did not run";
    EXPECT_EQ(seen[0], 1) << "the row is there";
    EXPECT_EQ(seen[1], -1) << "root's descriptors are not readable";
    EXPECT_EQ(seen[2], 0) << "the socket is root's";
    EXPECT_EQ(seen[3], self) << "a root process's claim is vouched for";
    EXPECT_EQ(seen[4], -1) << "a process of another user is not";
    EXPECT_EQ(seen[5], -1) << "no claim, no process";
    CloseDescriptor(client);
}

TEST(PlatformSocket, AnotherUsersSocketVouchesForNoClaim) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to run processes as other users";
    }
    Listener listener;
    // The peer: a process of a third user that connects and holds the connection.
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t peer = ::fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        char byte = 0;
        if (DropTo(kOtherUser)) {
            const int socket = CreateTcpSocket();
            byte = ConnectIpv4(socket, listener.address) ? 1 : 0;
        }
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    AcceptedEnd server(listener.fd);

    const int root = CurrentProcessId();
    const std::vector<int> seen = RunAsUser(kNobody, {server.fd, listener.fd}, [&] {
        TcpPeer found;
        FindTcpPeer(server.local, server.remote, &found);
        return std::vector<int>{found.pid, static_cast<int>(found.uid),
                                FindTcpPeerProcessOrRootClaim(server.local, server.remote, root)};
    });
    (void)!::write(hold[1], &byte, 1);
    int status = 0;
    ::waitpid(peer, &status, 0);
    for (int fd : {hold[0], hold[1], ready[0], ready[1]}) {
        ::close(fd);
    }
    ASSERT_EQ(seen.size(), 3u) << "the look-up as nobody did not run";
    EXPECT_EQ(seen[0], -1);
    EXPECT_EQ(static_cast<uint32_t>(seen[1]), kOtherUser);
    EXPECT_EQ(seen[2], -1) << "a claim to be a root process over another user's socket";
}

}  // namespace
}  // namespace Zentrova::Platform
