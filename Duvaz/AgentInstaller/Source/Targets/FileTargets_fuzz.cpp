// Bytes as a repack output's options text and as the end of a data-fork input: the pair walk and
// the ":VER" trailer read never go past their bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Targets/FileTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string options(reinterpret_cast<const char*>(data), size);
    uint32_t type = 0;
    uint32_t creator = 0;
    ParseTypeAndCreator(options, &type, &creator);
    VersionTrailer trailer;
    if (ReadVersionTrailer(data, static_cast<uint32_t>(size), &trailer) && size < 32)
        __builtin_trap();
    return 0;
}
