// libFuzzer target: patch archive file names (they come from the downloaded archives' names) through
// the online game's build reading, and the partial archive names made from what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/AgentInstaller/Source/Products/AshvalePatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static RoAPatcherSpecific* const patcher = new RoAPatcherSpecific;
    const std::string name(reinterpret_cast<const char*>(data), size);
    int32_t first = 0;
    int32_t second = 0;
    const bool matched = MatchPatchArchiveName(name.c_str(), &first, &second);
    if (!matched && (first != 0 || second != 0)) {
        std::abort();  // no match leaves both numbers as they were
    }
    patcher->ParsePatchArchiveName(name.c_str(), &first, &second);
    if (patcher->GetPartialArchiveName(1, first, second).empty()) {
        std::abort();
    }
    return 0;
}
