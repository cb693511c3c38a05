// What the archive library uses of the streaming storage. That storage is a module above this
// library (it reads and writes through the library's IO stacks), so the library never calls it:
// the storage installs itself here, as it registers its layer tables with
// IOStackManager::RegisterLayer. Until it does every answer is "not streamed": no host file has a
// storage. Tests install a fake through SetHostFileStorageLookup.
#pragma once

namespace Zentrova::File {
struct FileHandle;
}

namespace Zentrova::Storage {

// The streaming storage behind an open host file.
class HostFileStorage {
public:
    virtual ~HostFileStorage() = default;
    // While active, reads that fail are the streaming layer's to retry, not the repair handlers'.
    virtual bool IsActive() const = 0;
};

// The storage behind a core file handle, or null.
using HostFileStorageLookup = HostFileStorage* (*)(Zentrova::File::FileHandle* file);
HostFileStorage* FindHostFileStorage(Zentrova::File::FileHandle* file);
// Replaces the lookup (null restores the default, which finds none); answers the previous one.
HostFileStorageLookup SetHostFileStorageLookup(HostFileStorageLookup lookup);

}  // namespace Zentrova::Storage
