// Any bytes as an "RoA.ini" text: the region scanner.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char region[5];
    const bool found = ProductFacts::ParseRegionText(reinterpret_cast<const char*>(data), size, region);
    if (region[4] != '\0' || (found && strlen(region) != 4)) {
        __builtin_trap();
    }
    return 0;
}
