// Bytes as an install journal: parsing them never reads past a line or fails on a torn end, and gives
// only the kinds a journal holds (its process, creations, moves, the resolved mark).
#include <cstddef>
#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const InstallJournal::Entry& entry : InstallJournal::Parse(text)) {
        if (entry.kind != 'C' && entry.kind != 'M' && entry.kind != 'R' && entry.kind != 'P') __builtin_trap();
    }
    return 0;
}
