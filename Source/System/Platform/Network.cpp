#include "System/Platform/Network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ether.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Zentrova::Platform {

namespace {

constexpr unsigned kRouteUp = 0x1;  // RTF_UP

std::string ReadWholeFile(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool HasNonLoopbackRoute() {
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // the header
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string interfaceName;
        if (fields >> interfaceName && interfaceName != "lo") {
            return true;
        }
    }
    std::ifstream routes6("/proc/net/ipv6_route");
    while (std::getline(routes6, line)) {
        if (line.size() > 3 && line.compare(line.size() - 3, 3, " lo") != 0) {
            return true;
        }
    }
    return false;
}

bool ParseDefaultRouteInterface(const char* routeTable, std::string* interfaceName) {
    if (routeTable == nullptr || interfaceName == nullptr) {
        return false;
    }
    std::istringstream table(routeTable);
    std::string line;
    std::getline(table, line);  // the header
    std::string best;
    unsigned long bestMetric = ULONG_MAX;
    bool found = false;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) {
            continue;
        }
        const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        if (destination != "00000000" || mask != "00000000" || (flagBits & kRouteUp) == 0) {
            continue;
        }
        const unsigned long metricValue = std::strtoul(metric.c_str(), nullptr, 10);
        if (!found || metricValue < bestMetric) {
            best = name;
            bestMetric = metricValue;
            found = true;
        }
    }
    if (found) {
        *interfaceName = best;
    }
    return found;
}

bool DefaultRouteInterface(std::string* interfaceName) {
    const std::string table = ReadWholeFile("/proc/net/route");
    return ParseDefaultRouteInterface(table.c_str(), interfaceName);
}

bool InterfaceIpv4Address(const char* interfaceName, uint32_t* addressBe) {
    if (interfaceName == nullptr || addressBe == nullptr) {
        return false;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            std::strcmp(entry->ifa_name, interfaceName) != 0) {
            continue;
        }
        *addressBe = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        found = true;
    }
    ::freeifaddrs(list);
    return found;
}

bool ListIpv4Addresses(std::vector<uint32_t>* out) {
    if (out == nullptr) {
        return false;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    out->clear();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
            out->push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        }
    }
    ::freeifaddrs(list);
    return true;
}

bool PrimaryHardwareAddress(uint8_t out[6]) {
    if (out == nullptr) {
        return false;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    // Lower ranks win: a physical device before a virtual one, a permanent address before a random
    // one (virtual interfaces get new random addresses at every boot), then the interface index.
    long bestRank = LONG_MAX;
    uint8_t best[6] = {};
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        static const uint8_t kZero[6] = {};
        if (link->sll_halen != 6 || std::memcmp(link->sll_addr, kZero, 6) == 0) {
            continue;
        }
        const std::string folder = std::string("/sys/class/net/") + entry->ifa_name;
        const bool physical = ::access((folder + "/device").c_str(), F_OK) == 0;
        const bool permanent = ReadWholeFile((folder + "/addr_assign_type").c_str()).rfind("0", 0) == 0;
        const long rank = (physical ? 0L : 2L << 20) + (permanent ? 0L : 1L << 20) + link->sll_ifindex;
        if (rank < bestRank) {
            bestRank = rank;
            std::memcpy(best, link->sll_addr, 6);
        }
    }
    ::freeifaddrs(list);
    if (bestRank == LONG_MAX) {
        return false;
    }
    std::memcpy(out, best, 6);
    return true;
}

bool EtherAddressOfHost(const char* hostName, uint8_t out[6]) {
    if (hostName == nullptr || out == nullptr) {
        return false;
    }
    ether_addr address{};
    if (::ether_hostton(hostName, &address) != 0) {
        return false;
    }
    std::memcpy(out, address.ether_addr_octet, 6);
    return true;
}

std::string Ipv4ToText(uint32_t addressBe) {
    in_addr address{};
    address.s_addr = addressBe;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) {
        return "0.0.0.0";
    }
    return text;
}

}  // namespace Zentrova::Platform
