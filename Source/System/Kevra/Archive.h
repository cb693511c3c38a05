// Archive records, the process's table of archive handles and the holder that keeps an archive
// referenced and locked. A record lives from NewArchive until its last reference goes; the handle
// table keeps one reference for as long as the handle is open.
#pragma once

#include <cstdint>

#include "System/Kevra/NameTable.h"
#include "System/Lock/Lock.h"

namespace Zentrova::Kevra {

struct ArchiveRecord {
    Zentrova::Lock::Mutex mutex;  // first member: holders lock the record through it
    int32_t refs;                 // changed atomically
    uint64_t handle;              // the record's own handle, 0 while it has none
    NameHashList names;           // folded name keys to the caller's values
    NamePool namePool;

    // Runs on zero-filled memory.
    ArchiveRecord();
    ~ArchiveRecord();
    ArchiveRecord(const ArchiveRecord&) = delete;
    ArchiveRecord& operator=(const ArchiveRecord&) = delete;

    // Name-list operations on the folded copy of name (at most kMaxNameLength bytes). Callers hold
    // the record's mutex.
    NameHashValue* AddName(const char* name);
    NameHashValue* FindName(const char* name);
    bool RemoveName(const char* name, NameHashValue* value);
    // A copy of length bytes of text in the record's name pool, or null.
    const char* StoreName(const char* text, uint32_t length);
};

// A zero-filled record on which the constructor has run; null (and no constructor) without memory.
ArchiveRecord* NewArchive();
// Runs the destructor and frees the record; null is ignored.
void DeleteArchive(ArchiveRecord* record);

// Enters record in the 256-slot handle table with one reference of the table's own; the new
// nonzero handle (its low byte is the slot), or 0 when every slot is taken.
uint64_t AddArchiveHandle(ArchiveRecord* record);
// Takes the handle out of the table and drops the table's reference; false for a handle that names
// no open archive.
bool RemoveArchiveHandle(uint64_t handle);
// The shutdown of the module "Zentrova::Kevra" (run by the module registry at exit, after every
// user of the module): takes every open handle out of the table and drops the table's references.
// The table stays usable, so a late caller finds no handles rather than a freed table.
void ShutdownArchiveTable();

// Holds one reference to an archive record and, while owned (bit 0), its mutex.
class ArchiveRef {
public:
    ArchiveRef() = default;
    // Takes a reference to the handle's record and locks it.
    explicit ArchiveRef(uint64_t handle);
    // Unlocks, then drops the reference.
    ~ArchiveRef();
    ArchiveRef(const ArchiveRef&) = delete;
    ArchiveRef& operator=(const ArchiveRef&) = delete;

    // Switches to the record of handle, keeping the locked or unlocked state. A handle that names
    // no archive leaves a null record (a locked ref then stays marked owned with nothing locked).
    void Reset(uint64_t handle);
    // Locks the record (when there is one) unless owned, then marks owned.
    void Acquire();
    // Unlocks when owned and there is a record, then marks not owned.
    void Release();

    ArchiveRecord* Get() const { return archive_; }
    bool Owned() const { return (owned_ & 1) != 0; }

private:
    ArchiveRecord* archive_ = nullptr;
    uint8_t owned_ = 0;
};

}  // namespace Zentrova::Kevra

// The record of an open archive handle, with one more reference when addReference is set; null
// (last error 6, "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE") for 0 or a handle that is not open.
Zentrova::Kevra::ArchiveRecord* GetArchivePtr(uint64_t handle, bool addReference);
// Drops one reference; the last one deletes the record. Null is ignored.
void ReleaseArchive(Zentrova::Kevra::ArchiveRecord* record);
