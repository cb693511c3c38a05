// Platform services: file. See Platform.h.
//
// Thin calls over the system's files, folders and volumes. Paths are POSIX texts ('/' only). The
// games' data comes from a volume that ignores letter case, so every call that takes a path first
// resolves it with ResolveCase: a path whose exact spelling does not exist is matched component by
// component without regard to (ASCII) case, and a new entry reuses an existing spelling that differs
// only in case. Descriptors are plain ints (-1 = none) owned by the caller. Unless a contract says
// otherwise, a call is thread-safe, never raises, and on failure answers false or -1 with the system
// error number in FileErrno().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zentrova::Platform {

// The calling thread's system error number, and the kinds of it the file layers tell apart.
int FileErrno();
void SetFileErrno(int error);
bool IsInterruptedFileError(int error);  // EINTR: try the call again
bool IsNoSpaceError(int error);          // ENOSPC
bool IsCrossDeviceError(int error);      // EXDEV
int NoSuchFileErrorValue();              // ENOENT
int IsDirectoryErrorValue();             // EISDIR

// ---- Letter case -------------------------------------------------------------------------------
// The spelling to hand to the system for path: the path itself when it exists as written (or is
// empty); otherwise each component in turn keeps its spelling when it exists, else takes the first
// (in byte order) entry of its folder that equals it without regard to case, and from the first
// component that matches nothing on the rest stays as written.
std::string ResolveCase(const char* path);

// While one lives on a thread, the lookups of that thread list each folder once: a later name looked
// up in the same folder is found in (or known to be missing from) that listing, which the thread's
// own creations, moves and deletes through this layer keep up to date. For a phase of work on
// folders that are the caller's alone (an install's); scopes nest.
class FolderListingScope {
public:
    FolderListingScope();
    ~FolderListingScope();
    FolderListingScope(const FolderListingScope&) = delete;
    FolderListingScope& operator=(const FolderListingScope&) = delete;
};

// ---- Status ------------------------------------------------------------------------------------
struct FileStatus {
    uint64_t size = 0;
    int64_t modifiedSeconds = 0;  // since 1970-01-01 UTC
    int64_t accessedSeconds = 0;
    uint32_t permissions = 0;     // the mode's permission bits (07777)
    bool isDirectory = false;
    bool isRegular = false;
    bool isLink = false;          // only from LinkStatusOf
    uint64_t device = 0;          // with inode: equal for two names of the same file
    uint64_t inode = 0;
    uint32_t ownerId = 0xFFFFFFFFu;  // the user who owns the entry
};
// Status of the path, following symbolic links.
bool StatusOf(const char* path, FileStatus* out);
// Status of the path itself (a link is reported as a link).
bool LinkStatusOf(const char* path, FileStatus* out);
bool StatusOfDescriptor(int fd, FileStatus* out);

// ---- Open files --------------------------------------------------------------------------------
enum OpenFlags : uint32_t {
    kOpenRead = 0x1,
    kOpenWrite = 0x2,  // both bits: read-write
    kOpenCreate = 0x4,
    kOpenTruncate = 0x8,
    kOpenExclusive = 0x10,
};
// Opens (close-on-exec); a created file gets permissions (less the process's creation mask). -1 on
// failure.
int OpenFile(const char* path, uint32_t flags, uint32_t permissions);
// Closes a descriptor; errno is preserved across the call.
void CloseFile(int fd);
// One system read or write; position < 0 uses (and moves) the descriptor's position, else a
// positioned call that leaves it alone. The byte count, 0 at the end of the file, -1 on failure
// (EINTR is not retried here).
long ReadFile(int fd, void* buffer, size_t count, int64_t position);
long WriteFile(int fd, const void* buffer, size_t count, int64_t position);
// Moves the position: whence 0 from the start, 1 from the current position, 2 from the end. The new
// absolute position, or -1.
int64_t SeekFile(int fd, int64_t offset, int whence);
// Cuts or extends the file to size bytes.
bool TruncateFile(int fd, int64_t size);
// Flushes the file's data and metadata to the disk.
bool SyncFile(int fd);
// Tells the system to keep (true) or drop and stop keeping (false) the file's pages in its cache.
bool SetFileCaching(int fd, bool enabled);
// Starts the writes of the file's dirty pages to the disk without waiting for them (only the dirty
// pages are visited, however large the file).
bool StartFileWriteback(int fd);
// Takes an exclusive advisory lock on the whole file without waiting.
bool LockFileExclusive(int fd);
// A new file without a name in folder, open to read and write (O_TMPFILE): it is gone with its last
// descriptor unless LinkUnnamedFile names it. -1 when the folder's file system cannot make one.
int OpenUnnamedFile(const char* folder, uint32_t permissions);
// Names the file of an OpenUnnamedFile descriptor path; false (EEXIST) when path exists, which is
// never replaced.
bool LinkUnnamedFile(int fd, const char* path);
// Reserves length bytes from offset on the disk (the file grows to cover them).
bool AllocateFileSpace(int fd, int64_t offset, int64_t length);
// Sets the access and modification time of the open file to seconds since 1970.
bool SetFileTimes(int fd, int64_t seconds);
// The kernel's copy of up to count bytes from one open file to another, at *fromPosition and
// *toPosition (both advance by the bytes copied): the bytes copied, 0 at the end of the source, -1 on
// failure. Where the kernel or the file system refuses it, IsCopyRefusedError holds for the error and
// the caller copies through a buffer of its own.
long CopyFileRange(int from, int64_t* fromPosition, int to, int64_t* toPosition, size_t count);
bool IsCopyRefusedError(int error);
// Makes a new file from a path whose last six characters are "XXXXXX" (mkstemp) and gives it
// permissions (whatever the creation mask); *pattern becomes the file's path. Its descriptor, or -1.
int CreateUniqueFile(std::string* pattern, uint32_t permissions);
// Flushes a folder's entries (a file renamed into it) to the disk.
bool SyncFolder(const char* path);

// ---- Paths -------------------------------------------------------------------------------------
bool SetPermissions(const char* path, uint32_t permissions);
bool UnlinkPath(const char* path);
bool RemoveFolder(const char* path);
// Creates one folder with permissions (less the process's creation mask).
bool MakeFolder(const char* path, uint32_t permissions);
// Creates the folder and every missing parent with permissions; folders that exist are accepted.
// True when the folder exists afterwards.
bool MakeFolderTree(const char* path, uint32_t permissions);
// Renames; the target's spelling is resolved like a new entry.
bool RenamePath(const char* from, const char* to);
// RenamePath that never replaces: false with EEXIST when something stands at the target (as resolved),
// EINVAL where the file system cannot tell in the same call.
bool RenameToNewPath(const char* from, const char* to);
// Gives the entry at path the name, spelled exactly as given, in the same folder: the one way to
// change only the letter case of a name, which RenamePath resolves back to the entry itself. The
// name is a single component (no '/', not empty, not "." or "..").
bool RespellEntry(const char* path, const char* name);
bool ChangeDirectory(const char* path);
// The working directory into buffer (size bytes, terminated); false when it does not fit.
bool WorkingDirectory(char* buffer, size_t size);
// The canonical absolute path with every link resolved; false when some component is missing.
bool RealPath(const char* path, std::string* out);
// Whether the calling process's real user may access the path in every way asked (kAccess* bits;
// none asked: whether the path exists), as the system's permission check answers.
enum AccessFlags : uint32_t {
    kAccessReadable = 0x1,
    kAccessWritable = 0x2,
    kAccessRunnable = 0x4,
};
bool CanAccess(const char* path, uint32_t access);
// Bytes available to an unprivileged user on the volume of path.
bool VolumeFreeBytes(const char* path, uint64_t* out);
// Whether the process runs as the superuser.
bool IsSuperuser();
// Hands the path itself (not a link's target) to the user who is logged in, group unchanged.
bool ChownToLoginUser(const char* path);

// ---- Folder listing ----------------------------------------------------------------------------
enum class EntryType { kUnknown, kFile, kDirectory, kLink, kOther };
struct FolderEntry {
    const char* name = nullptr;  // valid until the next ReadFolder or CloseFolder
    EntryType type = EntryType::kUnknown;
};
struct Folder;
// Opens a folder for listing; null on failure. Close it with CloseFolder.
Folder* OpenFolder(const char* path);
// The next entry ("." and ".." included). False at the end, with FileErrno() 0, or when the listing
// failed, with FileErrno() the system error number.
bool ReadFolder(Folder* folder, FolderEntry* out);
void CloseFolder(Folder* folder);
// Test seam: every entry ReadFolder gives is of unknown type, as some file systems answer.
void SetFolderEntryTypesUnknown(bool unknown);

}  // namespace Zentrova::Platform
