// What the archive library uses of the streaming storage, in the least form the library needs until
// that storage lands: the streaming layer's table, the process-wide streaming switch and the storage
// that may stand behind an archive's host file. Without streaming every answer is "not streamed":
// the table is empty (it passes every request down), the switch is off and no file has a storage.
// Tests install a fake through SetHostFileStorageLookup.
#pragma once

#include <cstdint>

#include "System/Kevra/IOStack.h"

namespace Zentrova::File {
struct FileHandle;
}

namespace Zentrova::Streaming {

// The streaming layer of archive stacks (mask bit 0x40). The streaming storage fills it in when
// streaming starts; stacks built before that keep the empty table.
extern System_Kevra::IOLayer IOLayerTable;

// The process-wide streaming switch.
bool IsStreamingEnabled();

}  // namespace Zentrova::Streaming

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
