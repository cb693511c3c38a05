// Feeds arbitrary bytes to the patch configuration XML reader and what follows from it: the checks of
// a stored record, the ".mfil" text (whose every server line must stay one line), the thresholds and
// the port range.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Duvaz/Versioning/ProductConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Duvaz::ProductConfig config;
    config.SetConfigXml(std::string(reinterpret_cast<const char*>(data), size));
    config.ParseConfigXml("m3");
    for (const Duvaz::ServerEntry& server : config.servers) {
        if (server.id.empty() || server.url.empty() || server.url.back() != '/') {
            std::abort();
        }
    }
    const std::string mfil = config.MakeMfilText("m3");
    size_t lines = 0;
    for (const char c : mfil) {
        lines += c == '\n' ? 1 : 0;
    }
    if (lines != 1 + 2 * config.servers.size()) {
        std::abort();
    }
    for (size_t i = 1; i < config.thresholds.size(); ++i) {
        if (config.thresholds[i - 1].speed < config.thresholds[i].speed) {
            std::abort();
        }
    }
    std::vector<int32_t> thresholds;
    config.SelectThresholds(1000, false, &thresholds);
    if (thresholds.size() != 2) {
        std::abort();
    }
    config.GetPortRange();
    config.GetPriorityFile("layout", "enUS");
    config.configUrl = "http://cdn/m3-00112233445566778899AABBCCDDEEFF.xml";
    config.Validate("m3");
    return 0;
}
