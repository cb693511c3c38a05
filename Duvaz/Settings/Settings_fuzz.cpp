// Feeds arbitrary bytes to the settings reader as "Settings.xml" (or a downloaded configuration
// document) would bring them, into a store of its own. A document that parses is kept whole, and
// applying it again to a fresh store gives the same values.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/Settings/Settings.h"

namespace {

// Names the agent reads and the samples use.
constexpr const char* kNames[] = {"patch_host", "url_retry", "analytics_url", "tracker_report_modifier", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Duvaz::Settings applied;
    const bool parsed = applied.ApplyXml(text);
    if (!applied.GetConfigXml().empty()) {
        std::abort();  // an applied document is not kept
    }
    Duvaz::Settings kept;
    if (kept.SetConfigXml(text) != parsed || kept.GetConfigXml() != text) {
        std::abort();
    }
    for (const char* name : kNames) {
        if (applied.Has(name) != kept.Has(name) ||
            (applied.Has(name) && applied.GetString(name, "") != kept.GetString(name, ""))) {
            std::abort();
        }
        applied.GetInt(name, 7);
    }
    return 0;
}
