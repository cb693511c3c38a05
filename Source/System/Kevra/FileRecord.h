// The file record behind every file the archive library hands out (a file inside an archive, a
// file of a folder archive, a loose disk file, an archive's host file) and the handle that holds
// it. One zero-filled allocation holds the record, its name, its sector table room, its IO handler
// and its error handler. The reference count is atomic; everything else in a record is used by one
// caller at a time unless the mutex layer serialises the requests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "System/Kevra/ArchiveTables.h"
#include "System/Kevra/IOStack.h"
#include "System/Lock/Lock.h"

namespace Zentrova::File {
struct FileHandle;
}

namespace Zentrova::Kevra {
struct ArchiveRecord;
class KvrErrorHandler;
struct FileHandle;
}  // namespace Zentrova::Kevra

namespace System_Kevra {

class IOHandler;
struct CipherPair;

// The read and write entries an IO handler installs in its record.
using ReadEntry = bool (*)(FileRecord* file, void* buffer, uint64_t position, uint32_t* amount);
using WriteEntry = bool (*)(FileRecord* file, const void* buffer, uint64_t position, uint32_t amount);

// The block index of the "(user data)" record, which has no block entry.
inline constexpr uint32_t kNoBlockIndex = 0xFFFFFFFE;

// One state pointer per layer that keeps state in the record.
struct LayerStates {
    void* memoryBuffer;
    void* alignUnit;
    void* unitChecksum;
    void* delta;
    void* md5Block;
};

struct FileRecord {
    Zentrova::Kevra::FileEntry entry{};  // the archive's entry as taken at open
    uint32_t blockIndex = 0;
    uint64_t position = 0;                // current read/write position
    Zentrova::File::FileHandle* baseFile = nullptr;  // the disk file beneath plain-file records
    const char* name = nullptr;           // the stored name (in this allocation)
    void* digestState = nullptr;
    Zentrova::Lock::Mutex* mutex = nullptr;  // the mutex layer's
    IOHandler* handler = nullptr;
    Zentrova::Kevra::KvrErrorHandler* errorHandler = nullptr;
    std::atomic<ReadEntry> readEntry{nullptr};
    WriteEntry writeEntry = nullptr;
    IOLayer* stack = nullptr;
    Zentrova::Kevra::ArchiveRecord* archive = nullptr;  // null for loose files
    uint64_t ownerArchive = 0;            // the caller's handle when it is not the archive's own
    CipherPair* cipherState = nullptr;    // the Salsa20 layer's (Salsa20Layer.h)
    std::atomic<int32_t> refs{0};
    LayerStates layers{};
    uint64_t viewOffset = 0;              // added to every read and write position by the offset layer
    uint8_t repaired = 0;
    uint8_t patchChainComplete = 1;

    // The room behind the fixed part (null and 0 in records made elsewhere).
    uint32_t* sectorTable = nullptr;
    uint32_t sectorTableWords = 0;
    void* handlerRoom = nullptr;
    void* errorHandlerRoom = nullptr;
};

// Sector table room of an entry: none without compression bits, three words for a single unit,
// else a word per sector plus two; with open flag 0x20000 nothing beyond three words.
uint32_t SectorTableWords(const Zentrova::Kevra::FileEntry* entry, uint32_t sectorSize, uint32_t openFlags);

}  // namespace System_Kevra

namespace Zentrova::Kevra {

using System_Kevra::FileRecord;

// The cell a caller holds: one counted reference to a record (null: no file).
struct FileHandle {
    FileRecord* record;
};

// The zeroed allocation of a record for name (copied into it) with the room its entry needs, the
// record initialised (InitFileRecord); null without memory. archive and entry may be null (plain
// files). Initialises the library state first.
FileRecord* AllocFileHandle(const char* name, ArchiveRecord* archive, const FileEntry* entry, uint32_t openFlags);
// Frees a record that never opened (no close request is sent).
void FreeFileRecord(FileRecord* record);
// Sends the open request down the record's stack. On success, a new handle holding the record's
// first reference; otherwise null, with the record freed (closed first when only the handle could
// not be made).
FileHandle* OpenFileRecord(FileRecord* record, System_Kevra::IORequest* open);
// View offset 0, no references, not repaired, patch chain complete.
void InitFileRecord(FileRecord* record);

// Adds one reference atomically; the new count.
int32_t AddFileReference(FileRecord* record);
// Drops one reference; the last one sends the close request down the record's stack and frees the
// allocation. The count left; 0 for null.
int32_t ReleaseFileRecord(FileRecord* record);
// Points holder at record: the new reference is added before the old one goes.
void AssignFileRecord(FileRecord** holder, FileRecord* record);
// Releases the record's archive reference, and the owner archive's when it differs; clears both.
void DropFileArchive(FileRecord* record);

// A new handle holding one new reference to record (null record: an empty handle); null without
// memory.
FileHandle* NewFileHandle(FileRecord* record);
// Drops the handle's reference and frees the cell; null is ignored.
void FreeFileHandle(FileHandle* handle);
inline FileRecord* RecordOf(const FileHandle* handle) { return handle != nullptr ? handle->record : nullptr; }

// Destroys the record's handler and error handler, in their room or on the heap, and clears both.
void DestroyRecordHandlers(FileRecord* record);
// Deletes a handler placed on the heap (not in the record's room) and clears the field.
void DestroyFileHandler(FileHandle* handle);
// The core File API handle beneath the record's archive file (null when absent).
Zentrova::File::FileHandle* GetArchiveBaseFile(FileHandle* handle);

// Request senders: each fills a zeroed request with the code and the record and calls the top
// layer of the record's stack; a record without a stack answers false.
bool SendIORequest(FileRecord* record, System_Kevra::IORequest* request);
// Reads at position; *count comes back as the count the layers report.
bool IOReadRecordAt(FileRecord* record, void* buffer, uint64_t position, uint32_t* count);
bool IOWriteRecordAt(FileRecord* record, const void* buffer, uint64_t position, uint32_t* count);
// Code 32; true for an empty handle.
bool IOSetEndOfFile(FileHandle* handle, uint64_t size);
// Code 24; true for an empty handle.
bool IOFlush(FileHandle* handle);
// Code 48 with the check flag.
bool IOGetPhysicalAddressSpan(FileHandle* handle, uint64_t* offset, uint32_t* amount, uint8_t check);
// Code 28: the size the stack answers; false when it fails.
bool IOGetSize(FileRecord* record, uint64_t* size);

// The archive that owns the base file the record's IO handler reads; null when the handle, its
// record, the handler, the handler's base file or that file's archive is missing.
ArchiveRecord* GetBaseFileArchive(const FileHandle* handle);
// Whether the record's entry can give size bytes: its stored bytes lie inside the archive's host
// file, and they are the data (no compression bit), or a single unit of at most
// kMostCachedSectorBytes, or sectors whose table (a word a sector, and one) fits in them. A delta
// file's target is bounded by its own layer. True for files outside archives (their sizes are real).
bool EntryCanHold(FileRecord* record, uint64_t size);
// The entry's single-unit flag; false for an empty handle.
bool IsSingleUnitFile(const FileHandle* handle);

}  // namespace Zentrova::Kevra

// A write request (code 20) at offset through the file's stack; false for an empty handle or a stack
// without a top layer.
bool FileHandleWriteAt(Zentrova::Kevra::FileHandle* handle, const void* buffer, uint64_t offset, uint32_t size);
