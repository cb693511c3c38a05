/*
 * Answers two address questions through the platform layer: whether a probe name leads to
 * loopback, and which interface address a log line can name.
 */
#include "report-dialog/App/Network.h"

#include <vector>

#include "System/Platform/Network.h"
#include "System/Platform/Socket.h"

namespace Platform = Zentrova::Platform;

bool IsInsideMakerNetwork(const std::string& probeHost) {
    if (probeHost.empty()) {
        return false;
    }
    uint32_t addresses[4] = {};
    return Platform::ResolveIpv4(probeHost.c_str(), addresses, 4) > 0 && addresses[0] == Platform::LoopbackAddressBe();
}

std::string GetLocalIPv4Address() {
    std::string text = "127.0.0.1";
    std::vector<uint32_t> addresses;
    if (Platform::ListIpv4Addresses(&addresses)) {
        for (uint32_t address : addresses) {
            // Each pass overwrites the one before; the initial text stays when the listing fails
            // or is empty.
            text = Platform::Ipv4ToText(address);
        }
    }
    return text;
}
