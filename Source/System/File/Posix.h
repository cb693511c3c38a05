// The POSIX layer of the file stack: the table that does the real work on the local file system, and
// the functions beside it (the locking switch, preallocation, folder creation, time conversion).
// Errors go to the calling thread's error state with category 1: the codes of Error.h and texts
// such as "Posix Open (%d) - %s". The layer holds no state but the locking switch; many threads may
// use different handles at once, and one handle may serve several ReadAt readers.
#pragma once

#include <cstdint>

#include "System/File/Stack.h"

namespace Zentrova::File {

// Open-mode bits of an Open request.
enum OpenMode : uint32_t {
    kModeRead = 0x1,
    kModeWrite = 0x2,           // with the locking switch on and kModeShareRead absent: locked
    kModeShareRead = 0x4,       // read access that lets others read; never locks
    kModeShareWrite = 0x8,      // write access that lets others write; file info re-read on each query
    kModeNoCache = 0x40,
    kModeDeleteOnOpen = 0x80,   // the name goes right after opening; the data lives until Close
    kModeTruncate = 0x100,
    kModeAppend = 0x200,
    kModeCreateTruncate = 0x400,
    kModeExclusive = 0x800,     // fail when the file exists
    kModeExisting = 0x1000,     // without it a missing file is created (0644)
    kModePreallocateFast = 0x2000,
    kModePreallocateSlow = 0x4000,
};

// Permissions of what the layer creates.
inline constexpr uint32_t kFilePermissions = 0644;
inline constexpr uint32_t kFolderPermissions = 0755;

// The process-wide locking switch (off at start); answers the previous value.
bool SetLockingEnabled(bool enabled);

// Preallocates the file at path to record->size: with kModePreallocateFast by the file system, with
// kModePreallocateSlow by writing zeros (also when the fast way failed). The result is in the record.
bool Preallocate(const char* path, uint32_t mode, PreallocateInfo* record);
// The same decision on a handle the caller holds.
bool PreallocateOpenFile(FileHandle* handle, PreallocateInfo* record);

// An existing folder succeeds, an existing file fails, else the folder is made 0755 (handed to the
// logged-in user when the process is the superuser).
bool MakeDirectoryIfMissing(const char* path);
void ChownToLoginUser(const char* path);

// Seconds since 1970 to nanoseconds since 2000-01-01 (saturating), and back to 32-bit seconds
// since 1970 (clamped to the 32-bit range).
int64_t SecondsToFileTime(int64_t seconds);
int32_t FileTimeToSeconds(int64_t time);

// A zero-filled handle with room for a name of nameCapacity bytes; free it with FreeHandle. Open
// reuses a handle given in the request when the name fits.
FileHandle* AllocateHandle(uint32_t nameCapacity);
void FreeHandle(FileHandle* handle);

// What an upper layer keeps in a handle's layerData: while ownsSizes is nonzero the sizes come
// from info here and are not refreshed from the system.
struct UpperLayerFileData {
    uint32_t ownsSizes;
    uint32_t reserved[2];
    FileInfo info;
};

}  // namespace Zentrova::File
