#include "System/Platform/Socket.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
