// Any bytes as a game configuration file: the locale scanner of the "Conf" files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string locale = ProductFacts::MatchLocaleInText(reinterpret_cast<const char*>(data), size);
    if (!locale.empty() && locale.size() != 4) {
        __builtin_trap();
    }
    return 0;
}
