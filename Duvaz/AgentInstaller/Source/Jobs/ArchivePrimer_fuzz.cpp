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

// An unnamed file of the run, read through its descriptor's path: nothing is left in the temporary
// folder however the run ends.
int PrimerFile() {
    static const int fd = [] {
        char pattern[] = "/tmp/primer-fuzz-XXXXXX";
        const int made = ::mkstemp(pattern);
        if (made >= 0)
            ::unlink(pattern);
        return made;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = PrimerFile();
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    // One record for every input, held for the whole run (it holds its tracker).
    static Zentrova::Storage::StorageRef storage = (new Zentrova::Storage::StorageTracker())->GetOrCreate(1);
    Zentrova::Kevra::ArchivePrimer primer;
    if (!primer.Load(path.c_str()) || !primer.ParseHeader())
        return 0;
    for (const Zentrova::Kevra::ArchivePrimer::Entry& entry : primer.Entries()) {
        if (!primer.CheckEntry(entry))
            primer.WriteEntryBySlots(storage.Get(), entry);
    }
    return 0;
}
