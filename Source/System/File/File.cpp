/*
 * Turns file operations into requests: each call fills a Request for one slot and dispatches it to
 * a stack of layers, using a default StackRef where the caller names none. Answers come back in
 * the same request and are copied to the caller's variables. Helpers in the unnamed namespace
 * build the requests that several public functions share. Directory work rests on a single walk
 * with a callback, from which the files-first order, the empty check and the recursive delete are
 * made.
 */
#include "System/File/File.h"

#include <cstring>
#include <string>
#include <vector>

#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Zentrova::File {

namespace {

constexpr size_t kPathBuffer = 1024;

// The shared answer to a failed lookup. GetHandleInfo knows it by its address, so failures have to
// return this object and not a copy.
const FileInfo kEmptyInfo{};

// A zeroed request for one operation.
Request MakeRequest(Slot slot) {
    Request request{};
    request.opcode = OpcodeOf(slot);
    return request;
}

bool RunOn(const StackRef& stack, Request* request) { return Dispatch(stack, request); }

bool Run(Request* request) {
    StackRef stack;
    return Dispatch(stack, request);
}

bool PathRequest(const StackRef& stack, Slot slot, const char* path) {
    Request request = MakeRequest(slot);
    request.path = path;
    return RunOn(stack, &request);
}

bool FileRequest(const StackRef& stack, Slot slot, FileHandle* handle) {
    Request request = MakeRequest(slot);
    request.file = handle;
    return RunOn(stack, &request);
}

// One read or write request. A read's count is 0 until it succeeds; a write's keeps its input value
// on failure.
bool TransferRequest(const StackRef& stack, Slot slot, FileHandle* handle, const void* buffer, int64_t position,
                     uint32_t* count, uint32_t flags) {
    Request request = MakeRequest(slot);
    request.file = handle;
    // One request type serves reads and writes, so its buffer is not const; the cast lets a
    // write's source travel in it.
    request.buffer = const_cast<void*>(buffer);
    request.count = *count;
    request.value = position;
    request.ioFlags = flags;
    bool isRead = slot == kSlotRead || slot == kSlotReadAt;
    if (isRead) {
        *count = 0;
    }
    bool ok = RunOn(stack, &request);
    if (ok) {
        *count = request.count;
    }
    return ok;
}

// A position or size on an open file, counted from whence.
bool OffsetRequest(Slot slot, FileHandle* handle, int64_t value, uint32_t whence) {
    Request request = MakeRequest(slot);
    request.file = handle;
    request.value = value;
    request.whence = whence;
    return Run(&request);
}

bool OpenRequest(const StackRef& stack, const char* path, uint32_t mode, PreallocateInfo* record,
                 FileHandle** handle) {
    Request request = MakeRequest(kSlotOpen);
    request.path = path;
    request.mode = mode;
    request.prealloc = record;
    // A dispatch that succeeds but leaves no file counts as a failure. The caller's handle is
    // written only on success, so one set to null beforehand is still null after a failed open.
    if (!RunOn(stack, &request) || request.file == nullptr) {
        return false;
    }
    if (handle != nullptr) {
        *handle = request.file;
    }
    return true;
}

bool InfoRequest(const StackRef& stack, const char* path, FileInfo* out) {
    Request request = MakeRequest(kSlotGetFileInfo);
    request.path = path;
    // The pointer starts at the request's own storage and the answer is read back through it, so a
    // layer may fill that storage or point to a record of its own. The output is written on
    // failure too: a null path is never dispatched and yields the record's initial values.
    request.info = &request.infoStore;
    bool ok = path != nullptr && RunOn(stack, &request);
    if (out != nullptr) {
        *out = *request.info;
    }
    return ok;
}

bool TwoPathRequest(const StackRef& stack, Slot slot, const char* from, const char* to, bool overwrite) {
    Request request = MakeRequest(slot);
    request.path = from;
    request.path2 = to;
    request.overwrite = overwrite ? 1 : 0;
    return RunOn(stack, &request);
}

// ---- Walk helpers ------------------------------------------------------------------------------

struct FilesFirstState {
    DirCallback callback;
    void* context;
    // Names are copied, because the directories are reported after the walk, when the entries it
    // handed out may no longer exist.
    std::vector<std::string> directories;
    bool stopped;
};

// Passes files on during the walk and holds directories back for later. The walk's context is this
// state, so each file entry is rebuilt with the caller's own context before the callback sees it.
bool FilesFirstCollect(const DirEntry* entry) {
    auto* state = static_cast<FilesFirstState*>(entry->context);
    if (entry->isDirectory != 0) {
        state->directories.emplace_back(entry->name);
        return true;
    }
    DirEntry forward{entry->directory, entry->name, state->context, 0};
    if (!state->callback(&forward)) {
        state->stopped = true;
        return false;
    }
    return true;
}

bool StopAtFirst(const DirEntry* entry) {
    *static_cast<bool*>(entry->context) = true;
    return false;
}

struct EmptyState {
    bool clearReadOnly;
    bool ok;
};

// Deletes one entry. A folder goes through EmptyDirectory, which walks it with this same callback,
// so the contents are removed before the folder itself. The result is true even after a failure,
// so that the remaining entries are still tried; the failure is kept in the state.
bool EmptyEntry(const DirEntry* entry) {
    auto* state = static_cast<EmptyState*>(entry->context);
    char path[kPathBuffer * 4];
    if (entry->isDirectory != 0) {
        // The format puts no separator between the two parts, so the directory must already end in
        // one: "logs/" and "old" give "logs/old/".
        String::Printf(path, sizeof(path), "%s%s/", entry->directory, entry->name);
        bool emptied = EmptyDirectory(path, state->clearReadOnly);
        state->ok = RemoveDirectory(path) && emptied && state->ok;
    } else {
        String::Printf(path, sizeof(path), "%s%s", entry->directory, entry->name);
        if (state->clearReadOnly) {
            // Comes before the delete, because some platforms refuse to delete a file that is
            // marked read-only.
            SetAttributes(path, kAttributeFile);
        }
        // The delete stands first in the condition. With the flag first, one earlier failure would
        // short-circuit and leave the later files in place.
        state->ok = Delete(path) && state->ok;
    }
    return true;
}

}  // namespace

// ---- Files -------------------------------------------------------------------------------------

bool Open(const char* path, uint32_t mode, FileHandle** handle) {
    return OpenRequest(StackRef(), path, mode, nullptr, handle);
}

bool OpenOnStack(const StackRef& stack, const char* path, uint32_t mode, FileHandle** handle) {
    return OpenRequest(stack, path, mode, nullptr, handle);
}

bool OpenPreallocated(const StackRef& stack, const char* path, uint32_t mode, PreallocateInfo* record,
                      FileHandle** handle) {
    return OpenRequest(stack, path, mode, record, handle);
}

bool OpenWithPreallocation(const char* path, uint32_t mode, PreallocateInfo* record, FileHandle** handle) {
    return OpenRequest(StackRef(), path, mode, record, handle);
}

// A null handle is refused here and never dispatched.
bool Close(FileHandle* handle) { return handle != nullptr && FileRequest(StackRef(), kSlotClose, handle); }

bool Reopen(FileHandle** handle) {
    if (handle == nullptr || *handle == nullptr) {
        return false;
    }
    // Name and mode are taken out before the close, since the handle must not be read afterwards.
    // The string is a copy for the same reason.
    std::string name = (*handle)->namePointer != nullptr ? (*handle)->namePointer : "";
    uint32_t mode = (*handle)->mode;
    StackRef stack;
    bool closed = FileRequest(stack, kSlotClose, *handle);
    *handle = nullptr;
    // The open is tried even if the close failed. The caller's handle is null by now, so a failed
    // open leaves null and not the closed handle. A failed close still makes the result false,
    // even when a new handle has been stored.
    return OpenRequest(stack, name.c_str(), mode, nullptr, handle) && closed;
}

bool Read(FileHandle* handle, void* buffer, uint32_t* count) {
    // Without a count there is nothing to transfer, so the call succeeds without a dispatch. The
    // other functions that take a count pointer do the same.
    if (count == nullptr) {
        return true;
    }
    return TransferRequest(StackRef(), kSlotRead, handle, buffer, 0, count, 0);
}

bool ReadExact(FileHandle* handle, void* buffer, uint32_t count) {
    uint32_t done = count;
    // A read can succeed with fewer bytes than asked, so the count is compared as well: 8 wanted
    // with 4 left in the file sets done to 4 and gives false.
    return Read(handle, buffer, &done) && done == count;
}

bool ReadAt(FileHandle* handle, void* buffer, int64_t position, uint32_t* count, uint32_t flags) {
    if (count == nullptr) {
        return true;
    }
    return TransferRequest(StackRef(), kSlotReadAt, handle, buffer, position, count, flags);
}

bool ReadAtExact(FileHandle* handle, void* buffer, int64_t position, uint32_t count, uint32_t flags) {
    uint32_t done = count;
    return ReadAt(handle, buffer, position, &done, flags) && done == count;
}

// The count is a local copy here, so the caller learns the result but not the number of bytes; the
// overload with a pointer reports both.
bool ReadAtOnStack(const StackRef& stack, FileHandle* handle, void* buffer, int64_t position, uint32_t count) {
    return TransferRequest(stack, kSlotReadAt, handle, buffer, position, &count, 0);
}

bool ReadAtOnStack(const StackRef& stack, FileHandle* handle, void* buffer, int64_t position, uint32_t* count) {
    if (count == nullptr) {
        return true;
    }
    return TransferRequest(stack, kSlotReadAt, handle, buffer, position, count, 0);
}

bool Write(FileHandle* handle, const void* buffer, uint32_t* count) {
    if (count == nullptr) {
        return true;
    }
    return TransferRequest(StackRef(), kSlotWrite, handle, buffer, 0, count, 0);
}

bool WriteBuffer(FileHandle* handle, const void* buffer, uint32_t count) { return Write(handle, buffer, &count); }

bool WriteAt(FileHandle* handle, const void* buffer, int64_t position, uint32_t* count, uint32_t flags) {
    if (count == nullptr) {
        return true;
    }
    return TransferRequest(StackRef(), kSlotWriteAt, handle, buffer, position, count, flags);
}

bool WriteAtOffset(FileHandle* handle, const void* buffer, int64_t position, uint32_t count, uint32_t flags) {
    return WriteAt(handle, buffer, position, &count, flags);
}

bool WriteAtOnStack(const StackRef& stack, FileHandle* handle, const void* buffer, int64_t position,
                    uint32_t count) {
    return TransferRequest(stack, kSlotWriteAt, handle, buffer, position, &count, 0);
}

bool WriteAtOnStack(const StackRef& stack, FileHandle* handle, const void* buffer, int64_t position,
                    uint32_t* count) {
    if (count == nullptr) {
        return true;
    }
    return TransferRequest(stack, kSlotWriteAt, handle, buffer, position, count, 0);
}

bool Flush(FileHandle* handle) { return FileRequest(StackRef(), kSlotFlush, handle); }

bool FlushOnStack(const StackRef& stack, FileHandle* handle) { return FileRequest(stack, kSlotFlush, handle); }

bool GetPosition(FileHandle* handle, int64_t* position) {
    Request request = MakeRequest(kSlotGetPosition);
    request.file = handle;
    bool ok = Run(&request);
    // The output is optional and keeps its old value when the request fails.
    if (ok && position != nullptr) {
        *position = request.value;
    }
    return ok;
}

bool SetPosition(FileHandle* handle, int64_t position, uint32_t whence) {
    return OffsetRequest(kSlotSetPosition, handle, position, whence);
}

bool SetEndOfFile(FileHandle* handle, int64_t size, uint32_t whence) {
    return OffsetRequest(kSlotSetEndOfFile, handle, size, whence);
}

bool SetCacheMode(FileHandle* handle, uint32_t flags) {
    Request request = MakeRequest(kSlotSetCacheMode);
    request.file = handle;
    request.mode = flags;
    return Run(&request);
}

// Copies the record into the caller's storage, so it can be used after the handle is closed. On
// failure the output is not touched.
bool GetFileInfo(FileHandle* handle, FileInfo* out) {
    Request request = MakeRequest(kSlotGetFileInfo);
    request.file = handle;
    bool ok = handle != nullptr && Run(&request) && request.info != nullptr;
    if (ok && out != nullptr) {
        *out = *request.info;
    }
    return ok;
}

// Never returns null, as each failure ends at the shared empty record. The request sets no storage
// for the info, so the layer that answers has to point to a record that outlives this call. Use
// GetFileInfo for a copy that does not depend on that record.
const FileInfo* GetFileInfoPtr(FileHandle* handle) {
    Request request = MakeRequest(kSlotGetFileInfo);
    request.file = handle;
    if (handle == nullptr || !Run(&request) || request.info == nullptr) {
        return &kEmptyInfo;
    }
    return request.info;
}

// Prefers the info in the handle's layer data, when there is any, to the record the request
// returned. The empty record is checked first, which also keeps a null handle from being read
// below.
const FileInfo* GetHandleInfo(FileHandle* handle) {
    const FileInfo* info = GetFileInfoPtr(handle);
    if (info == &kEmptyInfo) {
        return info;
    }
    if (handle->layerData != nullptr) {
        return &static_cast<const UpperLayerFileData*>(handle->layerData)->info;
    }
    return info;
}

// Loads a whole file into a new block that the caller releases with Memory::Free. Empty files are
// refused, and so are sizes from UINT32_MAX up, because a single read carries a 32-bit count. The
// outputs are written only on success.
bool LoadFile(FileHandle* handle, void** buffer, uint64_t* size) {
    if (buffer == nullptr) {
        return false;
    }
    FileInfo info{};
    if (!GetFileInfo(handle, &info) || info.size == 0 || info.size >= UINT32_MAX) {
        return false;
    }
    uint32_t length = static_cast<uint32_t>(info.size);
    // The extra byte holds a terminator, so text can be used as a C string. A file of 11 bytes
    // takes a block of 12, and the size reported stays 11.
    auto* block = static_cast<char*>(Memory::Alloc(static_cast<size_t>(length) + 1));
    if (block == nullptr) {
        return false;
    }
    if (!ReadAtExact(handle, block, 0, length, 0)) {
        Memory::Free(block);
        return false;
    }
    block[length] = '\0';
    *buffer = block;
    if (size != nullptr) {
        *size = length;
    }
    return true;
}

// ---- Paths -------------------------------------------------------------------------------------

uint32_t GetFileKind(const StackRef& stack, const char* path) {
    if (path == nullptr) {
        return kKindMissing;
    }
    Request request = MakeRequest(kSlotExists);
    request.path = path;
    request.info = &request.infoStore;
    // A null path, a failed request and an absent record all read as missing, so the kind checks
    // below need no separate error case.
    if (!RunOn(stack, &request) || request.info == nullptr) {
        return kKindMissing;
    }
    return request.info->kind;
}

uint32_t GetPathKind(const char* path) { return GetFileKind(StackRef(), path); }
bool IsFile(const char* path) { return GetPathKind(path) == kKindFile; }
bool IsDirectory(const char* path) { return GetPathKind(path) == kKindDirectory; }
bool IsFileOnStack(const StackRef& stack, const char* path) { return GetFileKind(stack, path) == kKindFile; }
bool IsDirectoryOnStack(const StackRef& stack, const char* path) {
    return GetFileKind(stack, path) == kKindDirectory;
}
// Asks the local stack, so the streaming layer above it is not consulted.
bool IsLocalFile(const char* path) { return GetFileKind(LocalStackRef(), path) == kKindFile; }
bool IsLocalDirectory(const char* path) { return GetFileKind(LocalStackRef(), path) == kKindDirectory; }

bool GetFileTimes(const char* path, FileInfo* out) { return InfoRequest(StackRef(), path, out); }

bool GetFileInfoOnStack(const StackRef& stack, const char* path, FileInfo* out) {
    return InfoRequest(stack, path, out);
}

bool SetAttributes(const char* path, uint32_t attributes) {
    Request request = MakeRequest(kSlotSetFileInfo);
    request.path = path;
    request.info = &request.infoStore;
    request.infoStore.attributes = attributes;
    // The mask marks the attributes as the one thing to set; the rest of the record only holds
    // initial values.
    request.setMask = kSetAttributes;
    return Run(&request);
}

bool Delete(const char* path) { return PathRequest(StackRef(), kSlotDelete, path); }
bool DeleteFileOn(const StackRef& stack, const char* path) { return PathRequest(stack, kSlotDelete, path); }

bool Move(const char* from, const char* to) { return TwoPathRequest(StackRef(), kSlotMove, from, to, false); }
bool MoveOnStack(const StackRef& stack, const char* from, const char* to) {
    return TwoPathRequest(stack, kSlotMove, from, to, false);
}
bool Copy(const char* from, const char* to, bool overwrite) {
    return TwoPathRequest(StackRef(), kSlotCopy, from, to, overwrite);
}
bool CopyOnStack(const StackRef& stack, const char* from, const char* to, bool overwrite) {
    return TwoPathRequest(stack, kSlotCopy, from, to, overwrite);
}

bool IsFileLocked(const char* path) { return PathRequest(StackRef(), kSlotIsFileLocked, path); }

int64_t GetFreeSpace(const char* path) {
    Request request = MakeRequest(kSlotGetFreeSpace);
    request.path = path;
    // A result of 0 can mean a full volume or a failed query.
    return Run(&request) ? request.value : 0;
}

uint32_t GetRootLength(const char* path) {
    Request request = MakeRequest(kSlotGetRootLength);
    request.path = path;
    return Run(&request) ? static_cast<uint32_t>(request.value) : 0;
}

bool IsAbsolutePath(const char* path) { return PathRequest(StackRef(), kSlotIsAbsolutePath, path); }

bool GetFullPath(const char* path, char* out, uint32_t size, bool resolveLinks) {
    Request request = MakeRequest(kSlotMakeAbsolutePath);
    request.path = path;
    request.outBuffer = out;
    request.outSize = size;
    request.resolveLinks = resolveLinks ? 1 : 0;
    // A request that succeeds but leaves an empty string counts as a failure too.
    return Run(&request) && out != nullptr && out[0] != '\0';
}

bool GetCurrentDirectory(char* out, uint32_t size) {
    // Cleared first, so the caller finds an empty string if the request fails without writing
    // anything.
    if (out != nullptr && size > 0) {
        out[0] = '\0';
    }
    Request request = MakeRequest(kSlotGetWorkingDirectory);
    request.outBuffer = out;
    request.outSize = size;
    return Run(&request);
}

bool SetWorkingDirectory(const char* path) { return PathRequest(StackRef(), kSlotSetWorkingDirectory, path); }

// Joins name to folder and accepts the result only if its full path lies below the folder's full
// path. After a refusal the output is an empty string; after success it holds the joined path, not
// the resolved one. A null or empty folder stands for the current directory.
bool JoinInsideFolder(const char* folder, const char* name, char* out, size_t size) {
    if (out == nullptr || size == 0) {
        return false;
    }
    out[0] = '\0';
    if (name == nullptr || *name == '\0') {
        return false;
    }
    // Checks name one component at a time and refuses a component of exactly two dots. "a/../b"
    // fails, while "a..b" passes as a single part of four characters. In "a//b" the middle part is
    // empty and matches nothing.
    for (const char* part = name; *part != '\0';) {
        const char* end = part;
        while (*end != '\0' && !IsPathSeparator(*end)) {
            ++end;
        }
        if (end - part == 2 && part[0] == '.' && part[1] == '.') {
            return false;
        }
        part = *end != '\0' ? end + 1 : end;
    }
    const char* base = folder != nullptr && *folder != '\0' ? folder : ".";
    // The 2 stands for the separator and the terminator: "data" and "x.txt" need 4 + 5 + 2 = 11
    // bytes. A name that does not fit is refused here, before the join could cut it short.
    if (std::strlen(base) + std::strlen(name) + 2 > size) {
        return false;
    }
    JoinPath(out, size, base, name);
    char root[4096];
    char full[4096];
    // Both paths are resolved in the same way, links included, so a link that leads out of the
    // folder shows up as a different prefix.
    if (!GetFullPath(base, root, sizeof(root), true) || !GetFullPath(out, full, sizeof(full), true)) {
        out[0] = '\0';
        return false;
    }
    std::string prefix = root;
    // The closing slash makes the comparison end at a whole component: "/data/" does not match
    // "/database/x". A root of "/" already ends in one and gets no second.
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    // A full path no longer than the prefix cannot name anything below the folder, so at least one
    // character has to follow it.
    if (std::strlen(full) <= prefix.size() || std::strncmp(full, prefix.c_str(), prefix.size()) != 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// ---- Directories -------------------------------------------------------------------------------

bool CreateDirectoryEx(const char* path, bool createParents, bool fullPermissions) {
    Request request = MakeRequest(kSlotCreateDirectory);
    request.path = path;
    request.createFlags = createParents ? 1 : 0;
    // This field carries a plain 0 or 1 here, not a mask.
    request.openUmask = fullPermissions ? 1 : 0;
    return Run(&request);
}

bool CreateDirectory(const char* path, bool createParents) { return CreateDirectoryEx(path, createParents, false); }

bool CreateParentDirectory(const char* path) {
    char directory[kPathBuffer];
    SplitPath(path, directory, sizeof(directory), nullptr, 0);
    // A bare file name has no directory part, so there is nothing to create.
    if (directory[0] == '\0') {
        return true;
    }
    if (GetFileKind(LocalStackRef(), directory) == kKindDirectory) {
        return true;
    }
    if (CreateDirectoryEx(directory, true, true)) {
        return true;
    }
    // The create can fail because the directory appeared after the first check, so a second look
    // decides the result.
    return GetFileKind(LocalStackRef(), directory) != kKindMissing;
}

bool RemoveDirectory(const char* path) { return PathRequest(StackRef(), kSlotRemoveDirectory, path); }
bool RemoveDirectoryOnStack(const StackRef& stack, const char* path) {
    return PathRequest(stack, kSlotRemoveDirectory, path);
}

bool ProcessDirFast(const StackRef& stack, const char* path, void* context, DirCallback callback,
                    bool linksAsFiles) {
    Request request = MakeRequest(kSlotProcessDirFast);
    request.path = path;
    request.context = context;
    request.callback = callback;
    // The mode field carries the link choice for a walk, not open flags.
    request.mode = linksAsFiles ? 1 : 0;
    return RunOn(stack, &request);
}

bool ProcessDir(const char* path, void* context, DirCallback callback, bool linksAsFiles) {
    return ProcessDirFast(StackRef(), path, context, callback, linksAsFiles);
}

bool ProcessDirFilesFirst(const StackRef& stack, const char* path, void* context, DirCallback callback,
                          bool linksAsFiles) {
    if (callback == nullptr) {
        return false;
    }
    FilesFirstState state{callback, context, {}, false};
    // Files reach the callback during this walk, while the directories are only collected. If the
    // walk reports failure, none of the directories are passed on.
    if (!ProcessDirFast(stack, path, &state, &FilesFirstCollect, linksAsFiles)) {
        return false;
    }
    // The entries name the directory in the walk's own form.
    std::string directory = MakePosixPath(path);
    for (const std::string& name : state.directories) {
        // The entry points into local strings, so a callback that needs a name later has to copy
        // it. The walk has ended by now, so a walk started by the callback does not run inside it.
        DirEntry entry{directory.c_str(), name.c_str(), context, 1};
        if (!callback(&entry)) {
            return false;
        }
    }
    return true;
}

bool ProcessDirFilesFirst(const char* path, void* context, DirCallback callback, bool linksAsFiles) {
    return ProcessDirFilesFirst(StackRef(), path, context, callback, linksAsFiles);
}

bool IsDirectoryEmpty(const StackRef& stack, const char* path) {
    bool found = false;
    bool walked = ProcessDirFast(stack, path, &found, &StopAtFirst, true);
    // Both parts are needed: a path that cannot be walked also leaves found false, and it must not
    // pass for an empty directory.
    return walked && !found;
}

bool IsDirectoryEmpty(const char* path) { return IsDirectoryEmpty(StackRef(), path); }

// Removes what a directory holds but keeps the directory. Returns false for a path that is not a
// directory, and also when any entry below it could not be removed.
bool EmptyDirectory(const char* path, bool clearReadOnly) {
    if (GetPathKind(path) != kKindDirectory) {
        return false;
    }
    char directory[kPathBuffer];
    // The 2 covers the added separator and the terminator, so a path of 1022 characters still fits
    // in the 1024 bytes and one of 1023 is refused.
    if (String::Length(path) + 2 > sizeof(directory)) {
        return false;  // a cut path would name another folder
    }
    String::Copy(directory, path, sizeof(directory));
    // EmptyEntry puts entry names straight after the directory, so the separator has to be there
    // before the walk starts.
    AppendSeparator(directory, sizeof(directory), 0);
    EmptyState state{clearReadOnly, true};
    // Links are requested as files, so that a link to a directory is itself deleted and its target
    // is not emptied.
    bool walked = ProcessDir(directory, &state, &EmptyEntry, true);
    return walked && state.ok;
}

bool DeleteDirectoryTree(const char* path, bool clearReadOnly) {
    bool emptied = EmptyDirectory(path, clearReadOnly);
    // The removal is tried even when emptying reported a failure, and the result is true only if
    // both succeeded.
    return RemoveDirectory(path) && emptied;
}

}  // namespace Zentrova::File
