// The File API: the flat functions through which every subsystem opens, reads, writes, lists, moves
// and deletes files and folders. Each builds one Request, runs it on a file stack and copies the
// results back. The plain forms use the current stack (holding a reference to its top for the whole
// call); the OnStack forms aim at a given layer, such as LocalStackRef() below the streaming layer.
// Paths use '/', and '\\' works wherever a separator is looked for. Booleans are true on success;
// after a failure the calling thread's error state says why, as the failing layer set it. Every
// function may be called from any thread; a handle is used by one thread at a time.
#pragma once

#include <cstdint>

#include "System/File/Path.h"
#include "System/File/Posix.h"
#include "System/File/Stack.h"

namespace Zentrova::File {

// ---- Files -------------------------------------------------------------------------------------
// *handle is written only on success; the caller owns the handle until Close.
bool Open(const char* path, uint32_t mode, FileHandle** handle);
bool OpenOnStack(const StackRef& stack, const char* path, uint32_t mode, FileHandle** handle);
bool OpenPreallocated(const StackRef& stack, const char* path, uint32_t mode, PreallocateInfo* record,
                      FileHandle** handle);
bool OpenWithPreallocation(const char* path, uint32_t mode, PreallocateInfo* record, FileHandle** handle);
bool Close(FileHandle* handle);
// Closes and opens the same name with the same mode; *handle gets the new handle (null on failure).
bool Reopen(FileHandle** handle);

// Reads at the current position: *count is set to 0 first and to the bytes read on success (fewer at
// the end of the file, which the layer reports as code 7).
bool Read(FileHandle* handle, void* buffer, uint32_t* count);
// True only when the whole count was read.
bool ReadExact(FileHandle* handle, void* buffer, uint32_t count);
bool ReadAt(FileHandle* handle, void* buffer, int64_t position, uint32_t* count, uint32_t flags);
bool ReadAtExact(FileHandle* handle, void* buffer, int64_t position, uint32_t count, uint32_t flags);
bool ReadAtOnStack(const StackRef& stack, FileHandle* handle, void* buffer, int64_t position, uint32_t count);
bool ReadAtOnStack(const StackRef& stack, FileHandle* handle, void* buffer, int64_t position, uint32_t* count);
// Writes at the current position; *count is written back only on success.
bool Write(FileHandle* handle, const void* buffer, uint32_t* count);
bool WriteBuffer(FileHandle* handle, const void* buffer, uint32_t count);
// *count is written back only on success and keeps its input value on failure.
bool WriteAt(FileHandle* handle, const void* buffer, int64_t position, uint32_t* count, uint32_t flags);
bool WriteAtOffset(FileHandle* handle, const void* buffer, int64_t position, uint32_t count, uint32_t flags);
bool WriteAtOnStack(const StackRef& stack, FileHandle* handle, const void* buffer, int64_t position,
                    uint32_t count);
bool WriteAtOnStack(const StackRef& stack, FileHandle* handle, const void* buffer, int64_t position,
                    uint32_t* count);
bool Flush(FileHandle* handle);
bool FlushOnStack(const StackRef& stack, FileHandle* handle);
bool GetPosition(FileHandle* handle, int64_t* position);
// whence: 0 from the start, 1 from the current position, 2 from the end.
bool SetPosition(FileHandle* handle, int64_t position, uint32_t whence);
bool SetEndOfFile(FileHandle* handle, int64_t size, uint32_t whence);
// flags bit 6 (64): bypass the system cache.
bool SetCacheMode(FileHandle* handle, uint32_t flags);
// Copies the whole record on success.
bool GetFileInfo(FileHandle* handle, FileInfo* out);
// The handle's record, or a process-wide empty record on failure (never null).
const FileInfo* GetFileInfoPtr(FileHandle* handle);
// The record an upper layer keeps in layerData when there is one, else the layer's record; the empty
// record on failure.
const FileInfo* GetHandleInfo(FileHandle* handle);
// Reads the whole file into a new heap block of size + 1 bytes ending in a zero byte (free it with
// Memory::Free). Fails for an empty file, one larger than 32 bits, or a short read.
bool LoadFile(FileHandle* handle, void** buffer, uint64_t* size);

// ---- Paths -------------------------------------------------------------------------------------
// 0 missing, 1 file, 2 directory (0 when the request fails).
uint32_t GetPathKind(const char* path);
uint32_t GetFileKind(const StackRef& stack, const char* path);
bool IsFile(const char* path);
bool IsDirectory(const char* path);
bool IsFileOnStack(const StackRef& stack, const char* path);
bool IsDirectoryOnStack(const StackRef& stack, const char* path);
// The same on the local stack, ignoring what the streaming layer serves.
bool IsLocalFile(const char* path);
bool IsLocalDirectory(const char* path);
// The record of a path (kind 0 when missing).
bool GetFileTimes(const char* path, FileInfo* out);
bool GetFileInfoOnStack(const StackRef& stack, const char* path, FileInfo* out);
// attributes: 1 read-only, 32 plain file.
bool SetAttributes(const char* path, uint32_t attributes);
bool Delete(const char* path);
bool DeleteFileOn(const StackRef& stack, const char* path);
// Never replaces an existing target. Across volumes the source goes only after the copy is verified.
bool Move(const char* from, const char* to);
bool MoveOnStack(const StackRef& stack, const char* from, const char* to);
bool Copy(const char* from, const char* to, bool overwrite);
bool CopyOnStack(const StackRef& stack, const char* from, const char* to, bool overwrite);
// True when the file exists and cannot be opened for writing.
bool IsFileLocked(const char* path);
// Free bytes of the path's volume (the nearest existing ancestor's), 0 on failure.
int64_t GetFreeSpace(const char* path);
uint32_t GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);
// The absolute, tidied path (links resolved when asked); false also for an empty result or one that
// does not fit.
bool GetFullPath(const char* path, char* out, uint32_t size, bool resolveLinks);
bool GetCurrentDirectory(char* out, uint32_t size);
bool SetWorkingDirectory(const char* path);
// The path of a relative name inside folder ("" or null: the working directory), as JoinPath makes
// it. False, and out empty, when a component of name is "..", when the joined path does not fit,
// or when it does not resolve (links followed) to a place below the folder: a name from outside
// never reaches a file elsewhere.
bool JoinInsideFolder(const char* folder, const char* name, char* out, size_t size);

// ---- Directories -------------------------------------------------------------------------------
// Folders are made 0755; fullPermissions makes that exact whatever the creation mask.
bool CreateDirectoryEx(const char* path, bool createParents, bool fullPermissions);
bool CreateDirectory(const char* path, bool createParents);
// Makes the folder part of path with its parents; a plain name succeeds at once.
bool CreateParentDirectory(const char* path);
bool RemoveDirectory(const char* path);
bool RemoveDirectoryOnStack(const StackRef& stack, const char* path);
// Calls callback for each entry but "." and ".."; false when the walk failed or a callback answered
// false. linksAsFiles reports symbolic links as files without following them.
bool ProcessDirFast(const StackRef& stack, const char* path, void* context, DirCallback callback, bool linksAsFiles);
bool ProcessDir(const char* path, void* context, DirCallback callback, bool linksAsFiles);
// Files first, then the folders in the order found, so the callback may change or delete folders.
bool ProcessDirFilesFirst(const char* path, void* context, DirCallback callback, bool linksAsFiles);
bool ProcessDirFilesFirst(const StackRef& stack, const char* path, void* context, DirCallback callback,
                          bool linksAsFiles);
// True when the folder has no entry; false when it has one or cannot be opened.
bool IsDirectoryEmpty(const char* path);
bool IsDirectoryEmpty(const StackRef& stack, const char* path);
// Deletes everything inside the folder (links themselves, never their targets); goes on after a
// failed step and then answers false.
bool EmptyDirectory(const char* path, bool clearReadOnly);
bool DeleteDirectoryTree(const char* path, bool clearReadOnly);

}  // namespace Zentrova::File
