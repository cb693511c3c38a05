// Finding a name: loose disk files under the library's base folder, folder archives, and the open
// archives in the order of their handles (priority, then age).
#pragma once

#include <cstddef>
#include <cstdint>

#include "System/Kevra/Archive.h"
#include "System/Kevra/FileRecord.h"

namespace Zentrova::Kevra {

// Open flags of files (SFileOpenFileEx): the search bits below are read by the lookup, the rest
// travel to the IO stack.
inline constexpr uint32_t kFileLooseAtPath = 0x1;      // the name as a disk path (absolute, or under the base folder)
inline constexpr uint32_t kFileLooseByName = 0x2;      // the name's last component under the base folder
inline constexpr uint32_t kFileWrite = 0x4;
inline constexpr uint32_t kFileLooseOnly = 0x8;        // no archive is searched
inline constexpr uint32_t kFileSearchClosed = 0x10;    // also archives closed by their owners or suspended
inline constexpr uint32_t kFileSerialised = 0x20;      // the mutex layer
inline constexpr uint32_t kFileInPlace = 0x200;
inline constexpr uint32_t kFileRaw = 0x400;            // stored data as one unit, no whole-file digest
inline constexpr uint32_t kFileStandaloneRepair = 0x800;
inline constexpr uint32_t kFileOtherArchives = 0x1000;  // every open archive after the given one
inline constexpr uint32_t kFileDeltaHeader = 0x2000;
inline constexpr uint32_t kFileNoSectorRoom = 0x20000;

// The size of the path buffer of GetFileBlockEntry.
inline constexpr size_t kLookupPathSize = 1024;

enum LookupResult : uint32_t {
    kNotFound = 0,
    kFoundInArchive = 1,
    kFoundInFolder = 2,  // a disk file under a folder archive's folder
    kFoundLoose = 3,     // a loose disk file
    kFoundDeleted = 4,   // a deletion marker
};

// Looks name up: loose files first (flags 0x2, then 0x1), then, unless 0x8, the given archive alone
// (handle not 0 and no 0x1000) or every open archive in ascending handle order (after the given one
// with 0x1000). md5 (null or all zero: any) selects an entry by content; expectedStoredSize >= 0
// must match the entry's stored size. On results 1, 2 and 4, *archive gets the record that holds the
// entry (a view's parent) with one more slot reference for the caller, and *foundHandle the handle of
// the archive that gave it; on 1 *blockIndex (in: a hint for MD5 lookups, -1 none) gets the index;
// on 2 and 3 path gets the disk path. A non-zero handle that names no archive: 0 with
// "GetFileBlockEntry - Null archive handle" in the thread's record.
//
// A relative name is joined to a folder (the base folder, a folder archive's folder, a prefix under
// the base folder) only when it has no ".." component and resolves inside that folder; an absolute
// name keeps its meaning with flag 0x1 only.
uint32_t GetFileBlockEntry(uint64_t handle, const char* name, const uint8_t* md5, uint32_t openFlags,
                           uint64_t* foundHandle, ArchiveRecord** archive, int64_t* blockIndex, char* path,
                           int64_t expectedStoredSize);

// A record for entry (block index index) of archive on the stack of mask, opened through the
// archive layer with the file open flags; owner is the caller's handle when it is not the archive's
// own (0 otherwise). Null when the allocation or the open fails.
FileRecord* OpenEntryRecord(ArchiveRecord* archive, uint64_t owner, const char* name, const FileEntry& entry,
                            uint32_t index, uint32_t flags, uint32_t mask);

}  // namespace Zentrova::Kevra
