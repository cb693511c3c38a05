// Feeds arbitrary bytes to the reading of the proxy resolver's output, as libproxy's program would
// print them for a web seed's URL, and to the settings made of the proxy it names: the proxy found
// is one HTTP host with a port in range, or none when the answer names no port.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Shared/Shared/BitTorrent/SystemProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Shared::BitTorrent;
    const std::string output(reinterpret_cast<const char*>(data), size);
    std::string answer;
    if (!ProxyFromResolverOutput(output, &answer)) {
        return 0;
    }
    if (answer.empty() || answer.find_first_of(" \t\r\n/@") != std::string::npos) {
        std::abort();
    }
    const ProxySettings settings = HttpProxySettings(answer);
    if (settings.type == ProxyType::http &&
        (settings.hostname.empty() || settings.port < 0 || settings.port > 65535)) {
        std::abort();
    }
    return 0;
}
