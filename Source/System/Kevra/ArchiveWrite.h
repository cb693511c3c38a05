// Writing archives: creating them, the change phase of an opened archive, creating, writing,
// copying and deleting files, and writing the changed tables back when the last reference goes.
//
// A change phase starts with the first change (after the write-cache journal is on the disk) and
// ends at the last release, which writes "(listfile)", "(attributes)", the rebuilt hash table, the
// HET and BET of version-3 archives, the block tables and the header, syncs the file and only then
// deletes the journal. Space that files give up during a phase is reused only by a later phase, so
// the journal always restores a consistent archive.
#pragma once

#include <cstdint>

#include "System/File/Stack.h"
#include "System/Kevra/Archive.h"
#include "System/Kevra/FileRecord.h"
#include "System/Kevra/SFile.h"
#include "System/Util/Buffers.h"

namespace Zentrova::Kevra {

// Error codes of the copies.
inline constexpr int32_t kErrorCannotCreateCopy = 2001;
inline constexpr int32_t kErrorCopyReadFailed = 2002;
inline constexpr int32_t kErrorCopyWriteFailed = 2003;

// SFileCreateFile flags (the other bits go into the entry's flags).
inline constexpr uint32_t kCreateReplace = 0x1;
inline constexpr uint32_t kCreateLoose = 0x2;
inline constexpr uint32_t kCreateHandleBits = 0x424;  // write, mutex layer, raw: the handle's, not the entry's
inline constexpr uint32_t kCreateDelta = 0x100000;

// Creation parameters (SFileInitCreateParams gives the defaults).
struct CreateParameters {
    uint32_t sectorSize;
    uint32_t reserved;
    uint8_t tablesCompressed;
    uint8_t version3;
    uint32_t md5ChunkSize;
    uint8_t truncateOnWrite;
    uint64_t plannedSize;
};

// The request of SFileCreateArchiveEx.
struct CreateArchiveRequest {
    uint32_t priority;
    uint32_t userDataSize;
    uint32_t openFlags;  // host-file mode bits added to create-or-truncate (0x2000/0x4000: preallocate)
    CreateParameters parameters;
    Zentrova::File::PreallocateInfo openParams;  // its result word: 2 created, 1 not
};

// Create flags of CreateHostFile.
inline constexpr uint32_t kCreateHostTruncate = 0x1;
inline constexpr uint32_t kCreateHostSerialised = 0x20;
inline constexpr uint32_t kCreateHostLocalStack = 0x40000000;

// A new host file at path, for reading and writing: it must not exist (mode 0xC07), or with
// kCreateHostTruncate it is created or truncated (0x407).
bool CreateHostFile(const char* path, uint32_t createFlags, FileHandle** out);

// ---- The change phase ---------------------------------------------------------------------------
// Starts the change phase of a writable archive (true at once for a folder archive or a phase that
// runs): tables loaded, the journal written (no journal: no phase), the data end set, the listfile
// name list taken, the reserved files removed, the archive's magic zeroed until the header is
// written again. False for an archive not open for writing.
bool BeginArchiveChanges(ArchiveRecord* record);
// The close callback of an archive in a change phase; true when every write succeeded. A phase marked
// failed writes nothing: its journal stays, and the next open puts the archive back as it was.
bool WriteArchiveChanges(ArchiveRecord* record);
// Marks the archive's change phase failed after a failed write of the file name (its first failure
// is the one reported at close, with the core's no-space code when the disk was full). Nothing for
// an archive that is not in a change phase.
void FailChangePhase(ArchiveRecord* record, const char* name);
// The code for the write that just failed on this thread: the core's no-space code when the disk was
// full, else the library's file I/O code.
int32_t FailedWriteCode();

// Removes the entry of name (or of blockIndex when it is not negative) from the tables and the name
// list. giveBackSpace lets the data end move back over the entry when it ended there; the phase
// itself never does that for files (their space waits for a later phase). False when not found.
bool RemoveArchiveEntry(ArchiveRecord* record, const char* name, int64_t blockIndex, bool giveBackSpace);
// Rebuilds the free-space map (physical size to block index) from the entries not in use.
void BuildFreeSpaceMap(ArchiveRecord* record);
// Puts every used hash entry into a new table of count entries at its name's home slot, with the
// names of the listfile name list; false (the table kept) when a used entry has no name or the
// table is full.
bool RebuildHashTable(ArchiveRecord* record, uint32_t count);
// Creates name in a writable archive record: the change phase, the hash entry, the reservation, the
// new block entry and the write handle. The caller holds no lock of the record.
bool CreateArchiveFile(ArchiveRecord* record, const char* name, uint32_t plannedSize, uint32_t flags,
                       FileHandle** file);

// Points the stored bytes of a handle's IO handler (a compressor's) at backing, from offset on; the
// handler holds a counted reference to backing. False without a handler.
bool SetFileBacking(FileHandle* file, FileRecord* backing, uint64_t offset);

// Rewrites the block table where it stands (when it is not larger) and flushes.
bool WriteArchiveBlockTable(ArchiveRecord* record);
// Hash and block tables at the archive end, no extended table.
void ResetTablePositions(ArchiveRecord* record);

}  // namespace Zentrova::Kevra

// ---- Flat calls ------------------------------------------------------------------------------------
void SFileInitCreateParams(Zentrova::Kevra::CreateParameters* parameters);
void SFileInitCreateArchiveParams(Zentrova::Kevra::CreateArchiveRequest* request);
bool SFileCreateArchiveByPath(const char* path, uint32_t priority, uint32_t userDataSize, uint64_t* handle,
                              const Zentrova::Kevra::CreateParameters* parameters);
bool SFileCreateArchiveEx(const char* path, uint64_t* handle, Zentrova::Kevra::CreateArchiveRequest* request);
// SFileCreateArchiveEx under the name the cache archives are created by.
bool SFileCreateArchiveWithParams(const char* path, uint64_t* handle, Zentrova::Kevra::CreateArchiveRequest* request);
bool SFileCreateArchive(SFileHandle* hostFile, const char* name, uint32_t priority, uint32_t userDataSize,
                        uint64_t* handle, const Zentrova::Kevra::CreateParameters* parameters);

bool SFileCreateFile(uint64_t archive, const char* name, uint32_t plannedSize, uint32_t flags, SFileHandle** file);
// A disk file at path, open for reading and writing: option bit 0 creates a missing file or empties
// an existing one; without it only a missing file is created. The folder must exist. The two zero
// words are kept for the callers' form. *file is null on failure.
bool SFileCreateLooseFile(const char* path, uint32_t options, uint32_t, uint32_t, SFileHandle** file);
bool SFileWriteFile(SFileHandle* file, const void* buffer, uint32_t count);
// 1 removed from an archive, 2 disk file deleted, 0 failure.
uint32_t SFileDeleteFile(uint64_t archive, const char* name, uint32_t flags);
bool SFileCreateDeletionMarker(uint64_t archive, const char* name);
bool SFileSetFileTime(SFileHandle* file, uint64_t time);
bool SFileSetFileTimeEx(SFileHandle* file, uint64_t time);
bool SFileCopyFileEntryInfo(SFileHandle* destination, SFileHandle* source);
bool SFileTryCopyFileFast(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags,
                          uint64_t startOffset);
bool SFileCopyFile(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags, uint64_t startOffset);
bool SFileCopyFileSlow(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags,
                       uint64_t startOffset);
bool SFileCommitFileSpace(SFileHandle* file);
// 1 when the archive keeps space accounting (the data end that writers are handed space from has
// been set up), 0 when it does not or the handle names no archive.
int32_t SFileHasSpaceAccounting(uint64_t archive);
// Corrects the owning archive's totals for the file just written: the data end moves past the file's
// stored bytes (with their block digests) when it lies short of them, and never back. Idempotent;
// false without an archive that keeps accounting.
bool SFileAccountFileSpace(SFileHandle* file);
// A write handle that turns what is written into the archive's stored form (sectors compressed with
// its methods, their tables) without an entry of the archive; SetFileBacking says where it goes.
bool SFileOpenKevraCompressor(uint64_t archive, uint32_t size, uint32_t flags, SFileHandle** file);
// A standalone file (no archive, no name) over the caller's buffer, at position 0.
bool SFileOpenMemoryFile(SFileHandle** file, Zentrova::Memory::ByteArray* source);
bool InternalCopyFileSlow(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags, bool copyTime,
                          uint64_t startOffset);

namespace System_Kevra {
bool CopyFileFast(SFileHandle* source, uint64_t archive, const char* name, uint32_t flags);
}  // namespace System_Kevra
