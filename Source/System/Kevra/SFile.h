// The flat archive API. Archive calls take a 64-bit archive handle (0: no archive), file calls a
// file handle, and each answers a success flag, a handle or a value. A failure leaves its code in
// the process-wide last-error word (SFileGetLastError) and a code with a text in the calling
// thread's error record; the text names the call, then the error or the failed step, then the
// archive or file, as in "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - <path>". Every call runs
// on its caller's thread and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Kevra/FileRecord.h"
#include "System/Kevra/Library.h"
#include "System/Kevra/NameTable.h"
#include "System/Kevra/SComp.h"
#include "System/Util/StackBuffer.h"

namespace Zentrova::Thread {
class WorkerReserve;
}

namespace Zentrova::Error {
struct ErrorRecord;
}

using SFileHandle = Zentrova::Kevra::FileHandle;

// ---- Archives ----------------------------------------------------------------------------------
// Opens the file or folder at path (a relative path missing where it is given is looked for under
// the base folder). A folder gives a folder archive: its files are the disk files under it. The
// priority (at most 0xFFFF) goes into bits 48-63 of the handle.
bool SFileOpenArchive(const char* path, uint32_t priority, uint32_t openFlags, uint64_t* handle);
// Opens the archive in an open host file; the archive takes its own reference to it.
bool SFileOpenArchiveOnFile(SFileHandle* hostFile, const char* name, uint32_t priority, uint32_t openFlags,
                            uint64_t* handle);
// A view of the names below innerPath inside an archive (of a folder archive: the folder below it).
bool SFileOpenArchiveView(uint64_t handle, const char* innerPath, uint32_t priority, uint64_t* view);
bool SFileCloseArchive(uint64_t handle);
// Drops cached data of the host file without writing it and without writing the archive's changes,
// then closes.
bool SFileFlushAndCloseArchive(uint64_t handle);
bool SFileFlushArchive(uint64_t handle);
// Closes the host file's base file and opens it again.
bool SFileFlushArchiveCache(uint64_t handle);
uint64_t SFileFindOpenArchive(const char* name, const char* secondName);
uint64_t SFileFindOpenArchiveByName(const char* name);

// ---- Process-wide settings ---------------------------------------------------------------------
uint32_t SFileGetLastError();
void SFileSetLastError(uint32_t code);
bool SFileSetBasePath(const char* path);
bool SFileGetBasePath(char* buffer, size_t size);
bool SFileSetArchiveLogFile(const char* path);
void SFileEnableAttributes(bool enable);
void SFileEnableReadRetry(bool enable);
void SFileSetRepairDisabled(bool disabled);
void SFileSetLooseFileFlags(uint32_t flags);
Zentrova::Lock::Mutex* SFileGetGlobalMutex();
uint32_t* SFileGetLooseFileFlagsPtr();
uint8_t* SFileGetReadRetryFlag();
uint8_t* SFileSetReadRetryFlag(uint8_t value);
void SFileSetWorkerLimit(uint32_t count);
Zentrova::Thread::WorkerReserve* SFileGetWorkerSet();
bool SFileHasErrorOfKind(Zentrova::Error::ErrorRecord* chain, uint32_t kind);
bool SFileHasErrorOfKindAndCode(Zentrova::Error::ErrorRecord* chain, uint32_t kind, int32_t code);

// ---- Per-archive queries and settings ----------------------------------------------------------
bool SFileGetArchiveOpenParam(uint64_t handle, uint32_t* priority);
bool SFileGetArchiveName(uint64_t handle, char* buffer, size_t size);
bool SFileGetArchiveFullName(uint64_t handle, char* buffer, size_t size);
uint16_t SFileGetArchiveLocale(uint64_t handle);
void SFileSetLocale(uint64_t handle, uint16_t locale);
void SFileSetPlatform(uint64_t handle, uint8_t platform);
bool SFileGetChecksumFlags(uint64_t handle, uint32_t* flags);
bool SFileSetChecksumFlags(uint64_t handle, uint32_t flags);
// The archive's list of 16-bit patch prefixes (new archives hold {2}).
bool SFileSetPatchPrefixes(uint64_t handle, uint32_t count, const uint16_t* prefixes);
bool SFileGetPatchPrefixes(uint64_t handle, std::vector<uint16_t>* prefixes);
void SFileSetCompressionMethods(uint64_t handle, uint32_t count, const System_SComp::Method* entries);
uint32_t SFileGetArchiveUserValue(uint64_t handle);
void SFileSetArchiveUserValue(uint64_t handle, uint32_t value);
bool SFileSuspendArchiveLookups(uint64_t handle, bool resume);
bool SFileHasHostFile(uint64_t handle, bool* hasHostFile);
bool SFileIsArchiveView(uint64_t handle, bool* isView);
bool SFileGetArchiveStart(uint64_t handle, uint64_t* start);
uint32_t SFileGetArchiveSectorSize(uint64_t handle);
uint32_t SFileGetHeaderSize(uint64_t handle);
uint32_t SFileGetMD5ChunkSize(uint64_t handle);
uint32_t SFileGetCreateMD5ChunkSize(uint64_t handle);
uint16_t SFileGetArchiveVersion(uint64_t handle);
bool SFileHasDeltaFlags(uint64_t handle);
// The name the on-demand patcher asks by: the attributes carry the per-file patch (delta) bits.
bool SFileHasPatchBits(uint64_t handle);
bool SFileGetArchiveFileHandle(uint64_t handle, SFileHandle** file);
uint64_t SFileGetArchiveSize(uint64_t handle);
uint32_t SFileGetBlockCount(uint64_t handle);
// Handles of the open archives, ascending; their count, or 256 when capacity was reached (and for
// no array or capacity).
uint32_t SFileListArchiveHandles(uint64_t* handles, uint32_t capacity);
// The largest open handle below handle (0: above every handle); 0 when there is none.
uint64_t SFileGetPreviousArchiveHandle(uint64_t handle);

// ---- Opening files -----------------------------------------------------------------------------
// 0 failure, 1 opened from an archive, 2 opened as a loose file. Open flags are FileLookup.h's.
uint32_t SFileOpenFileEx(uint64_t archive, const char* name, const uint8_t* md5, uint32_t openFlags,
                         SFileHandle** file, const int64_t* blockIndexHint, int64_t expectedStoredSize);
bool SFileOpenFile(uint64_t archive, const char* name, uint32_t openFlags, SFileHandle** file);
bool SFileOpenLooseFile(const char* name, SFileHandle** file);
bool SFileOpenLooseFileWithMD5(const char* name, const uint8_t md5[16], SFileHandle** file);
// An existing disk file opened with the IO stack the mode word chooses: 0x4 read and write, 0x40
// the streaming and aligned-unit layers; other bits are kept for the callers' form. Null on failure.
bool SFileOpenLooseFileWithMode(const char* path, uint32_t mode, uint32_t, uint32_t, SFileHandle** file);
bool SFileReopenFile(SFileHandle* file, SFileHandle** reopened);
bool SFileCloseFile(SFileHandle* file);
bool SFileFlushAndCloseFile(SFileHandle* file);
bool SFileReleaseFileRecord(SFileHandle* file);
// Drops the open file's references to its archives: it stays readable after they are closed.
bool SFileReleaseFileArchives(SFileHandle* file);
void SFileReleaseFileObject(System_Kevra::FileRecord** record);
void SFileDuplicateFileHandle(SFileHandle** copy, SFileHandle* file);
bool SFileOpenArchiveUserData(uint64_t handle, SFileHandle** file);
bool SFileCreateArchiveUserData(uint64_t handle, uint32_t size, SFileHandle** file);

// ---- Reading and writing -----------------------------------------------------------------------
bool SFileReadFile(SFileHandle* file, void* buffer, uint32_t size, uint32_t* count);
// Reads a whole file into a new block of size + extra bytes (extra zeroed); free it with
// Zentrova::Memory::Free.
bool SFileLoadFile(uint64_t archive, const char* name, void** buffer, uint32_t* size, uint32_t extra,
                   uint32_t openFlags);
// The same into the caller's buffer of capacity bytes (the file and extra must fit).
bool SFileLoadFileInto(uint64_t archive, const char* name, void* buffer, uint32_t capacity, uint32_t* size,
                       uint32_t extra, uint32_t openFlags);
// An open file's bytes from its start, read in pieces, so what its entry claims is held only as its
// data comes; false (bytes emptied) when it cannot be read whole or is larger than 4 GiB.
bool SFileReadWholeFile(SFileHandle* file, std::string* bytes);
uint64_t SFileGetFilePointer(SFileHandle* file);
void SFileSetFilePosition(SFileHandle* file, uint64_t position);
uint64_t SFileSetFilePointer(SFileHandle* file, int64_t offset, uint32_t method);
bool SFileSetEndOfFile(SFileHandle* file, uint64_t size);
bool SFileFlushFile(SFileHandle* file);

// ---- File queries ------------------------------------------------------------------------------
uint64_t SFileGetFileSize(SFileHandle* file);
uint64_t SFileGetFileSizeEntry(SFileHandle* file);
uint32_t SFileGetFileFlags(SFileHandle* file);
uint32_t SFileGetFileFlagsEntry(SFileHandle* file);
uint64_t SFileGetFileArchiveHandle(SFileHandle* file);
bool SFileGetFileArchive(SFileHandle* file, uint64_t* handle);
void SFileSetFileOwnerArchive(SFileHandle* file, uint64_t handle);
bool SFileGetOwnerArchive(SFileHandle* file, uint64_t* handle);
uint64_t SFileGetOwnerArchiveHandle(SFileHandle* file);
const char* SFileGetFileName(SFileHandle* file);
const char* SFileGetFileNameEntry(SFileHandle* file);
bool SFileGetFileNameCopy(SFileHandle* file, char* buffer, size_t size);
uint64_t SFileGetFileDataOffset(SFileHandle* file);
uint64_t SFileGetFileDataOffsetEntry(SFileHandle* file);
uint64_t SFileGetFileCompressedSize(SFileHandle* file);
uint64_t SFileGetFileCompressedSizeEntry(SFileHandle* file);
uint32_t SFileGetStoredSizeLow(SFileHandle* file);
uint32_t SFileGetStoredSizeLowEntry(SFileHandle* file);
uint64_t SFileGetFileTime(SFileHandle* file);
bool SFileGetFileTimeEx(SFileHandle* file, uint64_t* time);
bool SFileGetFileMD5(SFileHandle* file, uint8_t md5[16]);
const uint8_t* SFileGetFileMD5Ptr(SFileHandle* file);
uint32_t SFileGetFileCRC(SFileHandle* file);
uint32_t SFileGetFileCRCEntry(SFileHandle* file);
bool SFileIsCompressed(SFileHandle* file);
bool SFileIsDeltaFile(SFileHandle* file);
uint32_t SFileGetSectorSize(SFileHandle* file);
bool SFileRepairItem(SFileHandle* file, std::vector<uint32_t>* items);
bool SFileCanCopyFileFast(SFileHandle* source, uint64_t targetArchive, uint32_t copyFlags, uint64_t extra1,
                          uint64_t extra2);

// ---- Entries and names across archives ---------------------------------------------------------
// GetFileBlockEntry's result (4 reported as 0).
uint32_t SFileLookupFile(uint64_t archive, const char* name, uint32_t lookupFlags, uint64_t* foundArchive);
uint32_t SFileLookupFileEx(uint64_t archive, const char* name, const uint8_t* md5, uint32_t openFlags,
                           uint64_t* foundArchive, int64_t* blockIndex, int64_t expectedStoredSize);
// True when found in an archive; *reference then keeps one reference that the caller releases.
bool SFileGetFileEntryInfo(uint64_t archive, const char* name, const uint8_t* md5, uint32_t openFlags,
                           uint64_t* foundArchive, Zentrova::Kevra::ArchiveRecord** reference,
                           Zentrova::Kevra::FileEntry* entry);
uint64_t SFileGetPhysicalSize(uint64_t archive, uint32_t blockIndex);
// The bytes a block's data takes in the archive file, its MD5 chunk digests included (a view asks
// its base archive): SFileGetPhysicalSize under the name the piece mapping uses.
uint64_t SFileGetBlockSpan(uint64_t archive, uint32_t blockIndex);
uint64_t SFileGetMD5Overhead(uint64_t archive, uint64_t amount);
bool SFileIsHigherPriority(const char* a, const char* b);
bool SetFileSignature(const char* name, const uint8_t signature[16]);
bool SFileIsFileChanged(const char* name);
void SFileClearChangedMarks();
uint32_t SFileGetMD5TrackingFlag();
void SFileSetMD5TrackingFlag(uint32_t value);
void SFileSetMD5ReportCallback(Zentrova::Kevra::MD5ReportCallback callback);

// ---- Tables and locality -----------------------------------------------------------------------
// Loads the tables and checks them: the hash entries name blocks that exist, the stored ranges of the
// entries in use follow each other in table order inside the archive, and the listfile names every
// entry.
bool SFileVerifyArchiveTables(uint64_t handle);
// "(patch_metadata)" with its terminating zero; false when the archive has none.
bool SFileGetPatchMetadata(uint64_t handle, Zentrova::Util::StackBuffer<4096>* buffer);
// True when the file's bytes are on the disk: its stored bytes (with their MD5 chunks) in its
// archive's host file, or its own host file for a loose file; a delta file (unless ignoreDelta)
// when its whole version chain is. True for no handle and without streaming storage.
bool SFileIsFileLocal(SFileHandle* file, bool ignoreDelta);

// ---- Repair ------------------------------------------------------------------------------------
// True when the open file was repaired (its data fetched again or replaced); false while repair is
// disabled, for a file whose patch chain is incomplete, and when nothing could be done.
bool SFileRepairOpenFile(SFileHandle* file);

// ---- Per-file values of an archive (its known-digest map) --------------------------------------
namespace PathValueMap {
bool Set(Zentrova::Kevra::NameHashList* map, const char* path, const uint8_t value[16]);
bool Find(const Zentrova::Kevra::NameHashList* map, const char* path, uint8_t value[16]);
bool Contains(const Zentrova::Kevra::NameHashList* map, const char* path);
}  // namespace PathValueMap

namespace Zentrova::Kevra {
// The library's read mode, the switch SFileEnableReadRetry sets: mode 0 sets the flag, and a failed
// read is then not read once more by force (a streamed archive leaves failed reads to the streaming
// storage); any other mode clears it. The streaming start-up sets mode 0.
void SetReadMode(uint8_t mode);
bool GetReadModeFlag();
// Opens "(user data)" of an archive with a user-data area.
bool OpenUserDataFile(ArchiveRecord* record, SFileHandle** file);
}  // namespace Zentrova::Kevra
