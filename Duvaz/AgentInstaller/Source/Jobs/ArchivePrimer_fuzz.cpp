// Bytes as a primer file: loading, the header and entry checks and the slot walk never read outside
// the primer, whatever its counts and offsets say. The slot writes go to a storage record without a
// store, which refuses them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Duvaz/AgentInstaller/Source/Jobs/ArchivePrimer.h"
#include "System/Streaming/StorageRecord.h"

namespace {

const std::string& PrimerPath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/primer-fuzz-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd >= 0)
            ::close(fd);
        return std::string(pattern);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(PrimerPath().c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    // One record for every input, held for the whole run (it holds its tracker).
    static Zentrova::Storage::StorageRef storage = (new Zentrova::Storage::StorageTracker())->GetOrCreate(1);
    Zentrova::Kevra::ArchivePrimer primer;
    if (!primer.Load(PrimerPath().c_str()) || !primer.ParseHeader())
        return 0;
    for (const Zentrova::Kevra::ArchivePrimer::Entry& entry : primer.Entries()) {
        if (!primer.CheckEntry(entry))
            primer.WriteEntryBySlots(storage.Get(), entry);
    }
    return 0;
}
