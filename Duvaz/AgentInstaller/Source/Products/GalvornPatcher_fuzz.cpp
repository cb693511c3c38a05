// libFuzzer target: "ProductLocale.txt" bytes (read from an installed game's archive) through the
// second game's locale reading.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/AgentInstaller/Source/Products/GalvornPatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string locale = "keep";
    if (ParseProductLocale(data, size, &locale)) {
        if (locale.size() > 4) {
            std::abort();  // four bytes at most
        }
    } else if (locale != "keep") {
        std::abort();  // a failed reading leaves the locale as given
    }
    return 0;
}
