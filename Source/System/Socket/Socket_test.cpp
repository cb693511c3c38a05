#include "System/Socket/Socket.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "System/Time/Time.h"

namespace Net = Zentrova::Net;
namespace P = Zentrova::Platform;

namespace {

// A listening loopback socket on a port the system picked.
struct Listener {
    int32_t socket = Net::kNoSocket;
    uint16_t port = 0;

    Listener() {
        EXPECT_TRUE(Net::ListenLocal(0, &socket, true, 10, 0, 0, true, false));
        Net::Address address;
        EXPECT_TRUE(Net::GetLocalAddress(socket, &address));
        port = Net::AddressPort(address);
    }
    ~Listener() { Net::CloseSocket(&socket); }
};

// A port with nothing listening on it.
uint16_t FreePort() {
    Listener listener;
    return listener.port;
}

// Connected pair over loopback: client and the accepted end.
struct Pair {
    Listener listener;
    int32_t client = Net::kNoSocket;
    int32_t server = Net::kNoSocket;
    Net::Address peer;

    Pair() {
        EXPECT_TRUE(Net::Connect("127.0.0.1", listener.port, &client, 0, 0, true));
        EXPECT_TRUE(Net::Accept(listener.socket, &server, &peer));
    }
    ~Pair() {
        Net::CloseSocket(&client);
        Net::CloseSocket(&server);
    }
};

}  // namespace

TEST(Socket, ListenOnLoopbackConnectAcceptAndExchange) {
    Pair pair;
    ASSERT_NE(pair.client, Net::kNoSocket);
    ASSERT_NE(pair.server, Net::kNoSocket);
    EXPECT_EQ(pair.peer.addressBe, P::LoopbackAddressBe());

    Net::Address bound;
    ASSERT_TRUE(Net::GetLocalAddress(pair.listener.socket, &bound));
    EXPECT_EQ(bound.addressBe, P::LoopbackAddressBe());
    EXPECT_NE(pair.listener.port, 0);

    const char request[] = "ping";
    EXPECT_EQ(Net::Send(pair.client, request, 4), 4);
    char buffer[16] = {};
    EXPECT_EQ(Net::Receive(pair.server, buffer, sizeof(buffer)), 4);
    EXPECT_STREQ(buffer, "ping");
    EXPECT_EQ(Net::Send(pair.server, "pong!", 5), 5);
    EXPECT_EQ(Net::Receive(pair.client, buffer, sizeof(buffer)), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");

    Net::CloseSocket(&pair.client);
    EXPECT_EQ(Net::Receive(pair.server, buffer, sizeof(buffer)), 0);
}

TEST(Socket, BuffersTakeTheRequestedSizes) {
    int32_t socket = Net::kNoSocket;
    ASSERT_TRUE(Net::CreateSocket(&socket, 0, 65536));
    // The kernel reports twice the size it was asked for, for its own bookkeeping.
    EXPECT_GE(P::GetSocketBufferSize(socket, true), Net::kDefaultBufferSize);
    EXPECT_GE(P::GetSocketBufferSize(socket, false), 65536);
    Net::CloseSocket(&socket);
    EXPECT_EQ(socket, Net::kNoSocket);
}

TEST(Socket, SecondListenOnPortInUseFailsWithBindError) {
    Listener first;
    int32_t second = 1234;
    EXPECT_FALSE(Net::ListenLocal(first.port, &second, false, 10, 0, 0, true, false));
    EXPECT_EQ(Net::GetLastError(), Net::kErrorBind);
    EXPECT_EQ(Net::GetSystemError(), EADDRINUSE);
    EXPECT_EQ(second, Net::kNoSocket);
}

TEST(Socket, NonBlockingConnectGoesOnInBackgroundUntilWritable) {
    Listener listener;
    int32_t client = Net::kNoSocket;
    const bool immediate = Net::Connect("127.0.0.1", listener.port, &client, 0, 0, false);
    ASSERT_NE(client, Net::kNoSocket);
    if (!immediate) {
        EXPECT_EQ(Net::MapError(Net::kOperationConnect), Net::kMappedInProgress);
        EXPECT_EQ(Net::GetSystemError(), EINPROGRESS);
    }
    int32_t states[1] = {0};
    int32_t count = 1;
    ASSERT_TRUE(Net::Poll(&client, states, &count, 2000000));
    EXPECT_EQ(count, 1);
    EXPECT_NE(states[0] & Net::kWritable, 0);
    EXPECT_EQ(Net::CheckConnected(client, states[0]), 1);
    EXPECT_EQ(Net::CheckConnected(client, 0), 0);

    // A non-blocking receive with nothing there maps to "would block".
    char byte;
    EXPECT_EQ(Net::Receive(client, &byte, 1), -1);
    EXPECT_EQ(Net::MapError(Net::kOperationReceive), Net::kMappedWouldBlock);
    Net::CloseSocket(&client);
}

TEST(Socket, RefusedConnectionsReportTheirErrors) {
    const uint16_t port = FreePort();

    int32_t blocking = 99;
    EXPECT_FALSE(Net::Connect("127.0.0.1", port, &blocking, 0, 0, true));
    EXPECT_EQ(blocking, Net::kNoSocket);
    EXPECT_EQ(Net::GetLastError(), Net::kErrorConnect);
    EXPECT_EQ(Net::GetSystemError(), ECONNREFUSED);

    int32_t pending = Net::kNoSocket;
    EXPECT_FALSE(Net::Connect("127.0.0.1", port, &pending, 0, 0, false));
    if (pending == Net::kNoSocket) {
        EXPECT_EQ(Net::GetSystemError(), ECONNREFUSED);  // refused at once
        return;
    }
    int32_t states[1] = {0};
    int32_t count = 1;
    ASSERT_TRUE(Net::Poll(&pending, states, &count, 2000000));
    EXPECT_EQ(Net::CheckConnected(pending, states[0]), -1);
    EXPECT_EQ(Net::GetSystemError(), ECONNREFUSED);
    Net::CloseSocket(&pending);
}

TEST(Socket, PollTimesOutWithNothingReady) {
    Pair pair;
    // A listening socket without a waiting client is neither readable nor writable.
    int32_t states[1] = {7};
    int32_t count = 1;
    EXPECT_FALSE(Net::Poll(&pair.listener.socket, states, &count, 10000));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(states[0], 0);
}

TEST(Socket, CloseSocketKeepsErrnoAndIgnoresNone) {
    int32_t none = Net::kNoSocket;
    errno = ENOENT;
    EXPECT_TRUE(Net::CloseSocket(&none));
    EXPECT_EQ(none, Net::kNoSocket);

    int32_t socket = Net::kNoSocket;
    ASSERT_TRUE(Net::CreateSocket(&socket, Net::kKeepBuffer, Net::kKeepBuffer));
    errno = ETIMEDOUT;
    EXPECT_TRUE(Net::CloseSocket(&socket));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(socket, Net::kNoSocket);
}

TEST(Socket, SendToClosedPeerFailsWithoutSignal) {
    Pair pair;
    Net::CloseSocket(&pair.server);
    std::string block(65536, 'x');
    long result = 0;
    for (int i = 0; i < 64 && result >= 0; ++i) {
        result = Net::Send(pair.client, block.data(), block.size());
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST(Socket, SelectListsWithoutWriteListWaitsForReadability) {
    Pair pair;
    int32_t reads[] = {pair.server, pair.client, Net::kNoSocket};
    EXPECT_FALSE(Net::SelectLists(reads, nullptr, 10000));
    EXPECT_EQ(reads[0], Net::kNoSocket);

    ASSERT_EQ(Net::Send(pair.client, "x", 1), 1);
    int32_t again[] = {pair.client, pair.server, Net::kNoSocket};
    int32_t writes[] = {pair.client, Net::kNoSocket};
    EXPECT_TRUE(Net::SelectLists(again, writes, 1000000));
    EXPECT_EQ(again[0], pair.server);
    EXPECT_EQ(again[1], Net::kNoSocket);
    EXPECT_EQ(writes[0], pair.client);
    EXPECT_EQ(writes[1], Net::kNoSocket);
}

TEST(Socket, SelectAnyPutsEverySocketInBothSets) {
    Net::SocketSet readSet, writeSet;
    readSet.Add(42);
    EXPECT_FALSE(Net::SelectAny(&readSet, &writeSet, 0, {Net::kNoSocket}));
    EXPECT_EQ(readSet.Count(), 0u);

    Pair pair;
    EXPECT_TRUE(Net::SelectAny(&readSet, &writeSet, 1000000, {pair.client, Net::kNoSocket}));
    EXPECT_EQ(readSet.Count(), 0u);  // nothing to read yet
    EXPECT_TRUE(writeSet.Contains(pair.client));
}

TEST(Socket, MapErrorValueByOperation) {
    struct Case {
        int error;
        int32_t operation;
        int32_t expected;
    } cases[] = {
        {0, Net::kOperationConnect, 0},
        {EWOULDBLOCK, Net::kOperationReceive, Net::kMappedWouldBlock},
        {EAGAIN, Net::kOperationSend, Net::kMappedWouldBlock},
        {EWOULDBLOCK, Net::kOperationConnect, EWOULDBLOCK},
        {EINPROGRESS, Net::kOperationConnect, Net::kMappedInProgress},
        {EINPROGRESS, Net::kOperationSend, EINPROGRESS},
        {ECONNREFUSED, Net::kOperationConnect, ECONNREFUSED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Net::MapErrorValue(c.error, c.operation), c.expected) << c.error << " " << c.operation;
    }
}

TEST(Socket, ResolveHostAnswersAtMostTheRoomGiven) {
    Net::Address records[2];
    int32_t count = 2;
    ASSERT_TRUE(Net::ResolveHost("127.0.0.1", records, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(records[0].addressBe, P::LoopbackAddressBe());
    EXPECT_EQ(records[0].portBe, 0);

    count = 0;
    EXPECT_FALSE(Net::ResolveHost("127.0.0.1", records, &count));

    Net::Address address;
    ASSERT_TRUE(Net::GetHostAddress("localhost", &address));
    EXPECT_EQ(P::NetToHost32(address.addressBe) >> 24, 127u);
}

namespace {

uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return P::HostToNet32(a << 24 | b << 16 | c << 8 | d); }

// What the stand-in look-up answers for "five.example", in its own order, and the room it was given.
std::vector<uint32_t> gFiveAddresses;
int gLookupRoom = 0;

int FiveAddressLookup(const char* name, uint32_t* addressesBe, int max) {
    gLookupRoom = max;
    if (std::strcmp(name, "five.example") != 0) {
        return 0;
    }
    const int n = std::min(max, static_cast<int>(gFiveAddresses.size()));
    std::copy(gFiveAddresses.begin(), gFiveAddresses.begin() + n, addressesBe);
    return n;
}

struct FiveAddressHost {
    const std::vector<uint32_t> addresses = {Ip(10, 0, 0, 5), Ip(2, 0, 0, 1), Ip(1, 0, 0, 2), Ip(192, 168, 1, 1),
                                             Ip(10, 0, 0, 1)};
    FiveAddressHost() {
        gFiveAddresses = addresses;
        Net::SetHostResolver(&FiveAddressLookup);
    }
    ~FiveAddressHost() { Net::SetHostResolver(nullptr); }
};

std::vector<uint32_t> Resolve(int32_t room) {
    std::vector<Net::Address> records(static_cast<size_t>(room));
    int32_t count = room;
    std::vector<uint32_t> out;
    if (Net::ResolveHost("five.example", records.data(), &count)) {
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_EQ(records[i].family, 0);
            EXPECT_EQ(records[i].portBe, 0);
            out.push_back(records[i].addressBe);
        }
    }
    return out;
}

std::vector<uint32_t> Sorted(std::vector<uint32_t> addresses) {
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

}  // namespace

TEST(Socket, ResolveHostOfAFiveAddressHostFitsTheRoomGiven) {
    FiveAddressHost host;
    struct Case {
        int32_t room;
        size_t answered;
    } cases[] = {{1, 1}, {2, 2}, {5, 5}, {64, 5}};
    for (const Case& c : cases) {
        std::vector<uint32_t> got = Resolve(c.room);
        EXPECT_EQ(gLookupRoom, c.room);
        ASSERT_EQ(got.size(), c.answered) << c.room;
        std::vector<uint32_t> distinct = Sorted(got);
        EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << c.room;
        for (uint32_t address : got) {
            EXPECT_NE(std::find(host.addresses.begin(), host.addresses.end(), address), host.addresses.end());
        }
    }
    EXPECT_EQ(Sorted(Resolve(5)), Sorted(host.addresses));

    Net::Address record;
    int32_t count = 4;
    EXPECT_FALSE(Net::ResolveHost("unknown.example", &record, &count));
    EXPECT_EQ(count, 0);
    ASSERT_TRUE(Net::GetHostAddress("five.example", &record));
    EXPECT_EQ(gLookupRoom, Net::kMaxResolvedAddresses);
}

TEST(Socket, ResolveHostOrderIgnoresTheLookupsOrderAndChangesFromRunToRun) {
    FiveAddressHost host;
    // The shuffle is seeded with the millisecond clock: within one millisecond two look-ups that
    // answer the same addresses in other orders give the same list.
    bool compared = false;
    for (int attempt = 0; attempt < 1000 && !compared; ++attempt) {
        gFiveAddresses = host.addresses;
        const uint64_t before = Zentrova::Time::MonotonicMs();
        std::vector<uint32_t> first = Resolve(5);
        std::reverse(gFiveAddresses.begin(), gFiveAddresses.end());
        std::vector<uint32_t> second = Resolve(5);
        if (Zentrova::Time::MonotonicMs() == before) {
            EXPECT_EQ(first, second);
            compared = true;
        }
    }
    EXPECT_TRUE(compared);

    gFiveAddresses = host.addresses;
    std::set<uint32_t> leaders;
    std::set<std::vector<uint32_t>> orders;
    for (int run = 0; run < 40; ++run) {
        std::vector<uint32_t> got = Resolve(5);
        leaders.insert(got.front());
        orders.insert(got);
        usleep(2000);
    }
    EXPECT_GE(leaders.size(), 3u);
    EXPECT_GE(orders.size(), 10u);
}

TEST(Socket, RandomInRangeStaysInsideAndEmptyRangeIsSafe) {
    for (int i = 0; i < 1000; ++i) {
        const int32_t value = Net::RandomInRange(-3, 4);
        EXPECT_GE(value, -3);
        EXPECT_LT(value, 4);
    }
    EXPECT_EQ(Net::RandomInRange(5, 5), 5);
}

TEST(Socket, FindsTheProcessOnTheOtherEnd) {
    Pair pair;
    EXPECT_EQ(Net::FindPeerProcess(pair.server), getpid());
    EXPECT_EQ(Net::FindPeerProcess(pair.client), getpid());

    // Addresses no connection uses.
    const Net::Address local = Net::MakeAddress(P::LoopbackAddressBe(), FreePort());
    const Net::Address remote = Net::MakeAddress(P::LoopbackAddressBe(), 1);
    EXPECT_EQ(P::FindTcpPeerProcess(local, remote), -1);

    int32_t unconnected = Net::kNoSocket;
    ASSERT_TRUE(Net::CreateSocket(&unconnected, -1, -1));
    EXPECT_EQ(Net::FindPeerProcess(unconnected), -1);
    Net::CloseSocket(&unconnected);
}

TEST(Socket, FindsAChildProcessOnTheOtherEnd) {
    Listener listener;
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int32_t socket = Net::kNoSocket;
        const bool ok = Net::Connect("127.0.0.1", listener.port, &socket, 0, 0, true);
        char byte = ok ? 1 : 0;
        (void)!write(up[1], &byte, 1);
        (void)!read(down[0], &byte, 1);  // hold the connection until the parent has looked
        _exit(ok ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(up[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    int32_t server = Net::kNoSocket;
    ASSERT_TRUE(Net::Accept(listener.socket, &server, nullptr));
    EXPECT_EQ(Net::FindPeerProcess(server), child);
    Net::CloseSocket(&server);
    (void)!write(down[1], &byte, 1);
    for (int fd : {up[0], up[1], down[0], down[1]}) {
        close(fd);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
