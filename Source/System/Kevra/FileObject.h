// The reference-counted object of an open archive file, the handle that holds it, and the accessors
// the library offers on them.
#pragma once

#include <cstdint>

#include "System/Kevra/IOStack.h"

namespace Zentrova::File {
struct FileHandle;
}

namespace Zentrova::Kevra {

struct ArchiveRecord;
struct FileObject;

// A holder of one file object pointer.
struct FileHandle {
    FileObject* object;
};

// Who owns a file: the owning archive's handle and a handle of that archive's base file.
struct FileOwner {
    uint64_t archiveHandle;
    FileHandle* baseFile;
};

struct FileObject {
    int32_t refs;                    // changed atomically; the last release closes and frees
    ArchiveRecord* archive;          // the owning archive record
    FileOwner* owner;
    uint8_t singleUnit;              // bit 0: stored as one unit
    System_Kevra::IOLayer* stack;    // the head of the file's IO stack
    // Plain files:
    Zentrova::File::FileHandle* plainFile;
    uint64_t sizes[2];               // both set from the file's size at open
    uint64_t positions[2];           // zeroed at open
    char* name;                      // heap copy
    void* cache;                     // freed by close
};

// A zero-filled object on stack with no references yet; null without memory.
FileObject* NewFileObject(System_Kevra::IOLayer* stack);
// Adds one reference atomically; the new count.
int32_t AddFileReference(FileObject* file);
// Drops one reference; the last one sends a close down the stack and frees the object. The count
// left. Null answers 0.
int32_t ReleaseFileReference(FileObject* file);

// The archive that owns the base file named by the file's owner record; null when the handle, the
// owner record, the base-file handle or its object is missing.
ArchiveRecord* GetBaseFileArchive(const FileHandle* handle);
// Bit 0 of the single-unit flag; false for an empty handle.
bool IsSingleUnitFile(const FileHandle* handle);

}  // namespace Zentrova::Kevra
