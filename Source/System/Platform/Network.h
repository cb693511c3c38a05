// Platform services: network. See Platform.h.
//
// What the kernel says about this machine's network without sending anything: the routing tables
// (/proc/net/route, /proc/net/ipv6_route), the interfaces with their addresses (getifaddrs) and the
// hardware address table of /etc/ethers. Every call is thread-safe, keeps no state and never raises;
// on failure it answers false with its outputs untouched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zentrova::Platform {

// Whether an interface other than loopback has an IPv4 or IPv6 route: the passive "is there a
// network at all" test.
bool HasNonLoopbackRoute();

// The interface of the IPv4 default route (destination and mask 0, route up; the lowest metric
// wins) in a /proc/net/route text (its header line first).
bool ParseDefaultRouteInterface(const char* routeTable, std::string* interfaceName);
// The same for this machine's routing table.
bool DefaultRouteInterface(std::string* interfaceName);
// The first IPv4 address (network order) of the named interface.
bool InterfaceIpv4Address(const char* interfaceName, uint32_t* addressBe);
// The 6-byte hardware address of the interface most likely to be the machine's own, among those that
// are not loopback and have a non-zero one: a physical device (/sys/class/net/<name>/device) before a
// virtual one, a permanent address before a random one, then the lowest interface index.
bool PrimaryHardwareAddress(uint8_t out[6]);
// The hardware address /etc/ethers gives for a host name (ether_hostton).
bool EtherAddressOfHost(const char* hostName, uint8_t out[6]);
// Every IPv4 address (network order) of the machine's interfaces, loopback included, in the order the
// system lists them.
bool ListIpv4Addresses(std::vector<uint32_t>* out);
// An IPv4 address (network order) as dotted decimal text.
std::string Ipv4ToText(uint32_t addressBe);

}  // namespace Zentrova::Platform
