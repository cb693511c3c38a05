#include "System/Platform/Network.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "System/Platform/HostFacts.h"
#include "System/Platform/Socket.h"

namespace Zentrova::Platform {
namespace {

constexpr const char kHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(NetworkRoutes, DefaultRouteIsTheUpRouteToEverywhereWithTheLowestMetric) {
    struct Case {
        const char* rows;
        const char* expected;  // null: no default route
    } cases[] = {
        {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "eth1"},
        // A route that is down, and one to a network, are not the default route.
        {"eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         nullptr},
        {"", nullptr},
        {"broken line\n", nullptr},
    };
    for (const Case& c : cases) {
        const std::string table = std::string(kHeader) + c.rows;
        std::string name = "unchanged";
        EXPECT_EQ(ParseDefaultRouteInterface(table.c_str(), &name), c.expected != nullptr) << c.rows;
        EXPECT_EQ(name, c.expected != nullptr ? c.expected : "unchanged") << c.rows;
    }
    EXPECT_FALSE(ParseDefaultRouteInterface(nullptr, nullptr));
}

// This machine: the answers agree with each other, whatever network the machine has.
TEST(NetworkRoutes, TheMachinesOwnTablesAgree) {
    std::string name;
    if (DefaultRouteInterface(&name)) {
        EXPECT_TRUE(HasNonLoopbackRoute());
        EXPECT_NE(name, "lo");
        uint32_t address = 0;
        if (InterfaceIpv4Address(name.c_str(), &address)) {
            EXPECT_NE(Ipv4ToText(address).rfind("127.", 0), 0u);
        }
    }
    uint32_t loopback = 0;
    ASSERT_TRUE(InterfaceIpv4Address("lo", &loopback));
    EXPECT_EQ(Ipv4ToText(loopback), "127.0.0.1");
    EXPECT_FALSE(InterfaceIpv4Address("no-such-interface0", &loopback));
    EXPECT_EQ(Ipv4ToText(LoopbackAddressBe()), "127.0.0.1");
}

TEST(NetworkInterfaces, ThePrimaryHardwareAddressIsNeverZeroAndStaysTheSame) {
    uint8_t first[6] = {};
    uint8_t second[6] = {};
    if (!PrimaryHardwareAddress(first)) {
        GTEST_SKIP() << "no interface with a hardware address here";
    }
    static const uint8_t kZero[6] = {};
    EXPECT_NE(std::memcmp(first, kZero, 6), 0);
    ASSERT_TRUE(PrimaryHardwareAddress(second));
    EXPECT_EQ(std::memcmp(first, second, 6), 0);
    // When the machine has a physical interface, the address is one of theirs, not a virtual one's.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", first[0], first[1], first[2], first[3],
                  first[4], first[5]);
    bool anyPhysical = false;
    bool matchesPhysical = false;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        if (entry.path().filename() == "lo" || !std::filesystem::exists(entry.path() / "device")) {
            continue;
        }
        anyPhysical = true;
        std::ifstream address(entry.path() / "address");
        std::string line;
        std::getline(address, line);
        matchesPhysical = matchesPhysical || line == text;
    }
    EXPECT_EQ(matchesPhysical, anyPhysical) << text;
    EXPECT_FALSE(EtherAddressOfHost(nullptr, first));
}

TEST(NetworkInterfaces, TheIpv4AddressesIncludeLoopback) {
    std::vector<uint32_t> addresses;
    ASSERT_TRUE(ListIpv4Addresses(&addresses));
    std::vector<std::string> texts;
    for (uint32_t address : addresses) {
        texts.push_back(Ipv4ToText(address));
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end());
    EXPECT_FALSE(ListIpv4Addresses(nullptr));
}

TEST(HostFacts, EnvironmentAndVolumeSize) {
    std::string value = "unchanged";
    EXPECT_FALSE(EnvironmentValue("DUVAZ_SURELY_NOT_SET_ANYWHERE", &value));
    EXPECT_EQ(value, "unchanged");
    setenv("DUVAZ_NETWORK_TEST_EMPTY", "", 1);
    EXPECT_TRUE(EnvironmentValue("DUVAZ_NETWORK_TEST_EMPTY", &value));
    EXPECT_EQ(value, "");
    uint64_t total = 0;
    ASSERT_TRUE(VolumeTotalBytes("/", &total));
    EXPECT_GT(total, 0u);
    EXPECT_FALSE(VolumeTotalBytes("/no/such/folder/anywhere", &total));
}

}  // namespace
}  // namespace Zentrova::Platform
