/*
 * Carries out file requests on the operating system and ends the chain of a stack, since no
 * operation here passes its request down. The operations sit in the PosixOps table by slot number;
 * each takes its arguments from the Request, turns paths into '/' form, calls the Platform
 * functions and writes results back into the same Request. Some use the flat API for a step, such
 * as Open or Copy, and so enter a stack again from its top. Failures are mostly left in the
 * thread's error state by Fail and FailCode. The preallocation, folder and time helpers serve
 * these operations and outside callers alike.
 */
#include "System/File/Posix.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Memory/Memory.h"
#include "System/Platform/File.h"
#include "System/String/String.h"
#include "System/String/Text.h"

namespace Zentrova::File {

namespace Platform = Zentrova::Platform;
using namespace Zentrova::Error;

namespace {

// Process-wide and off at the start. OpenOp reads it once for each open, so a change does not
// affect files that are already open.
std::atomic<bool> g_locking{false};

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kEpochOffsetSeconds = 946684800;  // 1970-01-01 to 2000-01-01
constexpr uint32_t kCopyBufferLimit = 10485760;
// Bounds for the block of zeros that SlowOnHandle writes at a time; a requested size outside them
// is moved to the nearer bound.
constexpr uint32_t kChunkMin = 1000000;
constexpr uint32_t kChunkMax = 100000000;
constexpr size_t kPrefixLimit = 1024;

// Records a failure: the numeric code, the system error number when one is given, and a record of
// category 1 with the formatted text.
void Fail(int32_t code, int systemError, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Fail(int32_t code, int systemError, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    String::VFormat(text, sizeof(text), format, args);
    va_end(args);
    // Callers pass -1 when no system call is to blame, and the thread's earlier system error then
    // stays. Zero is stored like any other number, which the end-of-file case relies on.
    if (systemError >= 0) {
        SetLastSystemError(systemError);
    }
    SetLastError(code);
    SetError(code, text, kCategoryFile);
}

void FailCode(int32_t code) { SetLastError(code); }

const char* HandleName(const FileHandle* handle) { return handle->namePointer != nullptr ? handle->namePointer : ""; }

// A layer above may hang its own record on the handle and claim the size fields. A refresh from
// the descriptor must then leave both sizes alone, or it would replace that layer's values with
// those of the file on disk.
bool UpperLayerOwnsSizes(const FileHandle* handle) {
    return handle->layerData != nullptr && static_cast<const UpperLayerFileData*>(handle->layerData)->ownsSizes != 0;
}

void FillFromStatus(FileInfo* info, const Platform::FileStatus& status, bool takeSizes) {
    if (takeSizes) {
        info->size = status.size;
        info->storedSize = status.size;
    }
    info->attributes = status.isDirectory ? kAttributeDirectory : kAttributeFile;
    info->time = SecondsToFileTime(status.modifiedSeconds);
    // Both time fields carry the modification time, converted to nanoseconds since 2000.
    info->modificationTime = info->time;
    info->reservedTime = 0;
    info->kind = status.isDirectory ? kKindDirectory : kKindFile;
    info->regular = status.isRegular ? 1 : 0;
}

uint32_t KindOf(const std::string& path) {
    Platform::FileStatus status;
    // An empty path is missing without asking the system. Whatever exists and is no directory
    // counts as a file here, even a device or a socket, although a folder walk leaves those out.
    if (path.empty() || !Platform::StatusOf(path.c_str(), &status)) {
        return kKindMissing;
    }
    return status.isDirectory ? kKindDirectory : kKindFile;
}

// ---- Read and write loops ----------------------------------------------------------------------

// The checks both loops start with: a missing handle fails, nothing to move succeeds at once.
// Answers whether the loop has work to do; *answer holds the result otherwise.
bool HasTransfer(const Request* request, bool* answer) {
    if (request->file == nullptr) {
        FailCode(kBadArgument);
        *answer = false;
        return false;
    }
    *answer = true;
    return request->count != 0;
}

// Repeats the system read until the whole count has arrived, because one call may deliver less. A
// negative position reads at the descriptor's own position; otherwise each round reads at position
// + done. For 100 wanted bytes at 1000 with 60 delivered first, the second round asks for 40 at
// 1060.
bool ReadLoop(Request* request, int64_t position) {
    bool answer = false;
    if (!HasTransfer(request, &answer)) {
        return answer;
    }
    FileHandle* handle = request->file;
    uint32_t wanted = request->count;
    uint8_t* buffer = static_cast<uint8_t*>(request->buffer);
    uint32_t done = 0;
    while (done < wanted) {
        // Cleared before every call, so that an end of file, which sets no error number, does not
        // report one left by an earlier call.
        Platform::SetFileErrno(0);
        long got = Platform::ReadFile(handle->descriptor, buffer + done, wanted - done,
                                      position < 0 ? -1 : position + done);
        // The end of the file is a success with a smaller count, possibly 0, and the code
        // kEndOfFile. A caller that needs all bytes must compare the count and not rely on the
        // result.
        if (got == 0) {
            int number = Platform::FileErrno();
            Fail(kEndOfFile, number, "Posix Read (%d) - End of File - %s", number, HandleName(handle));
            request->count = done;
            return true;
        }
        if (got < 0) {
            int number = Platform::FileErrno();
            if (Platform::IsInterruptedFileError(number)) {
                continue;
            }
            Fail(kSystemErrorBase + number, number, "Posix Read (%d) - %s", number, HandleName(handle));
            // The bytes read before the error are still in the buffer, and the count tells how
            // many there are.
            request->count = done;
            return false;
        }
        done += static_cast<uint32_t>(got);
    }
    return true;
}

// The counterpart of ReadLoop, with the same meaning of position. It differs at the end: a write
// that moves nothing is a failure, and the result is true only when every byte was written.
bool WriteLoop(Request* request, int64_t position) {
    bool answer = false;
    if (!HasTransfer(request, &answer)) {
        return answer;
    }
    FileHandle* handle = request->file;
    uint32_t wanted = request->count;
    // The size and time in the handle's record are stale as soon as a byte is written, so the next
    // GetFileInfoOp must ask the system again. This is done before the loop and therefore also
    // holds for a write that fails halfway.
    handle->infoValid = 0;
    const uint8_t* buffer = static_cast<const uint8_t*>(request->buffer);
    uint32_t done = 0;
    while (done < wanted) {
        Platform::SetFileErrno(0);
        long put = Platform::WriteFile(handle->descriptor, buffer + done, wanted - done,
                                       position < 0 ? -1 : position + done);
        if (put > 0) {
            done += static_cast<uint32_t>(put);
            continue;
        }
        int number = Platform::FileErrno();
        // An interrupted call wrote nothing and is simply repeated; the number is looked at only
        // for a negative result.
        if (put < 0 && Platform::IsInterruptedFileError(number)) {
            continue;
        }
        Fail(put == 0 ? kWriteNothing : kSystemErrorBase + number, number, "Posix Write (%d) - %s", number,
             HandleName(handle));
        break;
    }
    request->count = done;
    return done == wanted;
}

// ---- Operations --------------------------------------------------------------------------------

bool Reserved(StackRef&, Request*) { return false; }

bool NotSupported(StackRef&, Request*) {
    FailCode(kNotSupported);
    return false;
}

bool ShutdownLayer(StackRef&, Request*) { return true; }

bool SetWorkingDirectoryOp(StackRef&, Request* request) {
    if (request->path == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    return Platform::ChangeDirectory(MakePosixPath(request->path).c_str());
}

bool CloseOp(StackRef&, Request* request) {
    FileHandle* handle = request->file;
    if (handle == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    Platform::CloseFile(handle->descriptor);
    // The handle's memory ends here, and with it its name and any record pointer handed out by
    // GetFileInfoOp. Clearing request->file keeps the freed pointer from reaching whoever looks at
    // the request next.
    FreeHandle(handle);
    request->file = nullptr;
    return true;
}

bool GetWorkingDirectoryOp(StackRef&, Request* request) {
    if (request->outBuffer == nullptr || request->outSize == 0) {
        FailCode(kBadArgument);
        return false;
    }
    return Platform::WorkingDirectory(request->outBuffer, request->outSize);
}

void FailWalk(int number, const std::string& path) {
    Fail(kSystemErrorBase + number, number, "Posix ProcessDirFast (%d) - %s", number, path.c_str());
}

// Lists one folder without descending and calls the callback for each file or directory. Entries
// that are neither, and links that lead nowhere, are skipped unless links are to be reported as
// files. The walk stops at the first callback that answers false, and a null callback fails at the
// first entry to report.
bool ProcessDirFastOp(StackRef&, Request* request) {
    std::string directory = MakePosixPath(request->path);
    Platform::Folder* folder = request->path != nullptr ? Platform::OpenFolder(directory.c_str()) : nullptr;
    if (folder == nullptr) {
        FailWalk(request->path == nullptr ? Platform::NoSuchFileErrorValue() : Platform::FileErrno(), directory);
        return false;
    }
    bool answer = true;
    Platform::FolderEntry entry;
    for (;;) {
        if (!Platform::ReadFolder(folder, &entry)) {
            // A listing that breaks off is a failed walk, not a short one.
            int number = Platform::FileErrno();
            // ReadFolder answers false at the end of the listing as well as on an error; only a
            // nonzero error number tells them apart.
            if (number != 0) {
                FailWalk(number, directory);
                answer = false;
            }
            break;
        }
        if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0) {
            continue;
        }
        std::string full = directory + "/" + entry.name;
        bool isDirectory = false;
        // Some file systems give no type with an entry, so that case asks for the entry's own
        // status and then either settles the kind or falls through to the link case. A break
        // leaves the switch with isDirectory decided, while continue goes on to the next entry
        // without a report.
        switch (entry.type) {
        case Platform::EntryType::kUnknown: {
            // The entry itself: a link is taken as a link below, never as what it points at.
            Platform::FileStatus status;
            if (!Platform::LinkStatusOf(full.c_str(), &status)) {
                FailWalk(Platform::FileErrno(), full);
                Platform::CloseFolder(folder);
                return false;
            }
            if (status.isLink) {
                entry.type = Platform::EntryType::kLink;
            } else if (!status.isRegular && !status.isDirectory) {
                continue;
            } else {
                isDirectory = status.isDirectory;
                break;
            }
        }
            [[fallthrough]];
        case Platform::EntryType::kLink: {
            if (request->mode != 0) {
                break;  // reported as a file, not followed
            }
            std::string target;
            if (!Platform::RealPath(full.c_str(), &target)) {
                continue;  // a dangling link
            }
            // The kind of the link's target is asked through the current stack, so a layer above
            // can have its say about it.
            uint32_t kind = GetPathKind(target.c_str());
            if (kind == kKindMissing) {
                continue;
            }
            isDirectory = kind == kKindDirectory;
            break;
        }
        case Platform::EntryType::kDirectory: isDirectory = true; break;
        case Platform::EntryType::kFile: isDirectory = false; break;
        default: continue;
        }
        // The entry and its texts belong to this round of the walk; a callback that wants to keep
        // a name must copy it.
        DirEntry dirEntry{directory.c_str(), entry.name, request->context, static_cast<uint8_t>(isDirectory)};
        if (request->callback == nullptr || !request->callback(&dirEntry)) {
            answer = false;
            break;
        }
    }
    Platform::CloseFolder(folder);
    return answer;
}

bool ExistsOp(StackRef&, Request* request) {
    if (request->info == nullptr) {
        // Without a record from the caller the answer goes into the request's own storage, so info
        // is never null afterwards.
        request->info = &request->infoStore;
    }
    // The request succeeds for a missing path too: the kind is the answer, and a null path counts
    // as missing.
    request->info->kind = KindOf(MakePosixPath(request->path));
    return true;
}

bool FlushOp(StackRef&, Request* request) {
    if (request->file == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    // Linux has no stronger flush than fsync; a failing one is the answer.
    return Platform::SyncFile(request->file->descriptor);
}

// Answers for a path or for an open handle, and the path wins when both are set. A path is looked
// up each time and fills the caller's record; a handle answers from the record it carries,
// refreshed only when needed.
bool GetFileInfoOp(StackRef&, Request* request) {
    if (request->path != nullptr) {
        if (request->info == nullptr) {
            request->info = &request->infoStore;
        }
        FileInfo* info = request->info;
        Platform::FileStatus status;
        if (!Platform::StatusOf(MakePosixPath(request->path).c_str(), &status)) {
            SetLastSystemError(Platform::FileErrno());
            info->kind = kKindMissing;
            FailCode(kBadArgument);
            return false;
        }
        info->name = nullptr;
        FillFromStatus(info, status, true);
        return true;
    }
    FileHandle* handle = request->file;
    if (handle == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    // The record is reused until a write or a change of length marks it invalid. A handle opened
    // with kModeShareWrite is asked afresh every time, since another writer may change the file
    // without this handle noticing.
    if (handle->infoValid == 0 || (handle->mode & kModeShareWrite) != 0) {
        Platform::FileStatus status;
        if (!Platform::StatusOfDescriptor(handle->descriptor, &status)) {
            SetLastSystemError(Platform::FileErrno());
            handle->info.kind = kKindMissing;
            handle->infoValid = 0;
        } else {
            FillFromStatus(&handle->info, status, !UpperLayerOwnsSizes(handle));
            handle->infoValid = 1;
        }
    }
    if (handle->info.name == nullptr) {
        handle->info.name = handle->namePointer;
    }
    // This hands out the record inside the handle and not a copy, so it changes with later calls
    // and is gone after Close.
    request->info = &handle->info;
    return handle->infoValid != 0;
}

// Goes up from the path until the volume answers, so the space can be asked for a file that does
// not exist yet. With "/data/new/file" and only "/data" present, it tries the full path, then
// "/data/new", then "/data".
bool GetFreeSpaceOp(StackRef&, Request* request) {
    std::string path = MakePosixPath(request->path);
    while (!path.empty()) {
        uint64_t bytes = 0;
        if (Platform::VolumeFreeBytes(path.c_str(), &bytes)) {
            request->value = static_cast<int64_t>(bytes);
            return true;
        }
        size_t cut = path.find_last_of('/');
        if (cut == std::string::npos || path == "/") {
            break;
        }
        // A cut at index 0 keeps the '/', so the root is tried last; the check above then ends the
        // loop.
        path.resize(cut == 0 ? 1 : cut);
    }
    FailCode(kBadArgument);
    return false;
}

bool GetPositionOp(StackRef&, Request* request) {
    // Seeking by 0 from the current position reads the position without moving it.
    int64_t position = request->file != nullptr ? Platform::SeekFile(request->file->descriptor, 0, 1) : -1;
    if (position < 0) {
        FailCode(kBadArgument);
        return false;
    }
    request->value = position;
    return true;
}

// The root is 0 for a relative path, 1 for a leading separator, and the whole volume part below
// "/Volumes". For "/Volumes/Disk/a" the name ends at index 13, and the separator after it makes
// the length 14; without that separator it is 13.
bool GetRootLengthOp(StackRef&, Request* request) {
    const char* path = request->path;
    request->value = 0;
    if (path == nullptr || !IsPathSeparator(path[0])) {
        return true;
    }
    request->value = 1;
    // The comparison of seven characters must come first: only when it holds is the text long
    // enough for path[8] to be read.
    if (String::EqualsNoCaseN(path + 1, "Volumes", 7) && IsPathSeparator(path[8])) {
        size_t end = 9;
        while (path[end] != '\0' && !IsPathSeparator(path[end])) {
            ++end;
        }
        request->value = static_cast<int64_t>(path[end] != '\0' ? end + 1 : end);
    }
    return true;
}

bool IsAbsolutePathOp(StackRef&, Request* request) {
    return request->path != nullptr && IsPathSeparator(request->path[0]);
}

bool IsFileLockedOp(StackRef&, Request* request) {
    if (GetPathKind(request->path) != kKindFile) {
        FailCode(kBadArgument);
        return false;
    }
    FileHandle* handle = nullptr;
    // The test is a real attempt to open for writing on the local stack. kModeExisting keeps it
    // from creating a file, and leaving out kModeShareRead makes OpenOp try the exclusive lock
    // when locking is enabled, so a lock held elsewhere shows as well. A missing file or a folder
    // never counts as locked.
    if (OpenOnStack(LocalStackRef(), request->path, kModeExisting | kModeShareWrite | kModeWrite, &handle)) {
        Close(handle);
        FailCode(kBadArgument);
        return false;
    }
    return true;
}

// Resolves the path one component at a time, so a tail that does not exist yet survives behind
// resolved parents. If "/link" leads to "/data" and "new" is missing, "/link/new/f" becomes "/",
// "/data/", "/data/new/" and finally "/data/new/f".
std::string ResolveLinks(const std::string& path) {
    std::string built;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        size_t end = slash == std::string::npos ? path.size() : slash + 1;
        std::string prefix = built + path.substr(start, end - start);
        std::string real;
        if (Platform::RealPath(prefix.c_str(), &real)) {
            // The separator is put back when the resolved text lacks it, or the next component
            // would be glued to this one.
            if (prefix.back() == '/' && (real.empty() || real.back() != '/')) {
                real += '/';
            }
            built = real;
        } else {
            built = prefix;
        }
        start = end;
    }
    return built;
}

bool MakeAbsolutePathOp(StackRef&, Request* request) {
    if (request->outBuffer == nullptr || request->outSize == 0) {
        FailCode(kBadArgument);
        return false;
    }
    // Cleared before anything can fail, so a failure from here on leaves an empty text and not an
    // old one.
    request->outBuffer[0] = '\0';
    char current[4096] = "";
    if (!IsAbsolutePath(request->path) && !GetCurrentDirectory(current, sizeof(current))) {
        return false;
    }
    std::string path = String::AbsolutePath(request->path, current);
    if ((request->resolveLinks & 1) != 0) {
        path = ResolveLinks(path);
    }
    // The terminator needs a place too: a path of 10 characters requires a size of at least 11.
    if (path.size() >= request->outSize) {
        FailCode(kBadArgument);  // a cut path would name another file
        return false;
    }
    std::memcpy(request->outBuffer, path.c_str(), path.size() + 1);
    return !path.empty();
}

bool MakeFolderIfMissing(const std::string& path, bool exactPermissions) {
    Platform::FileStatus status;
    if (Platform::StatusOf(path.c_str(), &status)) {
        return status.isDirectory;  // a folder that exists keeps its mode (think of /tmp)
    }
    if (!MakeDirectoryIfMissing(path.c_str())) {
        return false;
    }
    // "Full permissions" never means world-writable: a new folder gets exactly 0755, whatever the mask.
    if (exactPermissions) {
        Platform::SetPermissions(path.c_str(), kFolderPermissions);
    }
    return true;
}

// Bit 0 of createFlags asks for the parents, and bit 0 of openUmask for exact permissions. With
// parents, each prefix up to a separator is made in turn, so "/a/b" goes through "/", "/a/" and at
// last "/a/b".
bool CreateDirectoryOp(StackRef&, Request* request) {
    if (request->path == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    std::string path = MakePosixPath(request->path);
    bool exact = (request->openUmask & 1) != 0;
    if ((request->createFlags & 1) == 0) {
        return MakeFolderIfMissing(path, exact);
    }
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') {
            continue;
        }
        // A prefix may have at most 1023 characters. Folders made before a failure stay in place.
        if (i + 1 >= kPrefixLimit || !MakeFolderIfMissing(path.substr(0, i + 1), exact)) {
            FailCode(kBadArgument);
            return false;
        }
    }
    return MakeFolderIfMissing(path, exact);
}

// Both files hold the same bytes; the copy is flushed to the disk first, so a source deleted
// afterwards is never the only complete copy.
bool SameContents(const std::string& a, const std::string& b) {
    int first = Platform::OpenFile(a.c_str(), Platform::kOpenRead, 0);
    int second = Platform::OpenFile(b.c_str(), Platform::kOpenRead | Platform::kOpenWrite, 0);
    // The second file is opened for writing as well as reading because it is flushed through this
    // descriptor before the comparison.
    bool same = first >= 0 && second >= 0 && Platform::SyncFile(second);
    Platform::FileStatus statusA;
    Platform::FileStatus statusB;
    // Files of different size are told apart without reading a byte, and the buffers below are
    // then left empty.
    same = same && Platform::StatusOfDescriptor(first, &statusA) && Platform::StatusOfDescriptor(second, &statusB) &&
           statusA.size == statusB.size;
    const size_t kChunk = 1 << 20;
    std::string bufferA(same ? kChunk : 0, '\0');
    std::string bufferB(same ? kChunk : 0, '\0');
    for (uint64_t position = 0; same && position < statusA.size;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, statusA.size - position));
        long gotA = Platform::ReadFile(first, bufferA.data(), want, static_cast<int64_t>(position));
        long gotB = Platform::ReadFile(second, bufferB.data(), want, static_cast<int64_t>(position));
        // Both reads must deliver the same number of bytes and at least one, so an error or a file
        // that shrinks counts as a difference instead of looping forever.
        same = gotA > 0 && gotA == gotB && std::memcmp(bufferA.data(), bufferB.data(), static_cast<size_t>(gotA)) == 0;
        position += gotA > 0 ? static_cast<uint64_t>(gotA) : 0;
    }
    if (first >= 0) {
        Platform::CloseFile(first);
    }
    if (second >= 0) {
        Platform::CloseFile(second);
    }
    return same;
}

std::string LastComponent(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target's last component when the move only changes the letter case of the source's own name:
// the target resolves to the very entry of the source (not another name of the same file) and is
// spelled differently. Empty otherwise.
std::string NewCaseOfName(const std::string& from, const std::string& to, const Platform::FileStatus& target) {
    Platform::FileStatus source;
    // Device and inode together identify a file. Hard links share both, which is why the resolved
    // directory entries are compared next.
    if (!Platform::LinkStatusOf(from.c_str(), &source) || source.device != target.device ||
        source.inode != target.inode) {
        return std::string();
    }
    std::string entry = Platform::ResolveCase(from.c_str());
    if (entry != Platform::ResolveCase(to.c_str())) {
        return std::string();
    }
    std::string actual = LastComponent(entry);
    // With "Save.dat" on disk and "save.dat" wanted, the new spelling is returned. The same
    // spelling gives an empty text, so moving a file onto itself is refused like any other
    // existing target.
    std::string wanted = LastComponent(to);
    bool respelled = wanted != actual && String::EqualNoCase(wanted.c_str(), actual.c_str());
    return respelled ? wanted : std::string();
}

// Tries the cheapest way first: a rename onto a free name, then a respelling of the source's own
// name, then a plain rename, and a copy only when the system reports two different volumes. Each
// step is reached only after the one before it did not apply.
bool MoveOp(StackRef&, Request* request) {
    if (request->path == nullptr || request->path2 == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    std::string from = MakePosixPath(request->path);
    std::string to = MakePosixPath(request->path2);
    // Nearly every target is free: the kernel keeps one that stands, in the same call. Anything else
    // takes the way below (a new letter case of the name, another volume, a file system without it).
    if (Platform::RenameToNewPath(from.c_str(), to.c_str())) {
        return true;
    }
    Platform::FileStatus status;
    // The link itself is looked at, so a dangling link also counts as a standing target.
    if (Platform::LinkStatusOf(to.c_str(), &status)) {
        // An existing file is never replaced; a new letter case of the source's own name is a rename.
        std::string newName = NewCaseOfName(from, to, status);
        if (newName.empty()) {
            FailCode(kBadArgument);
            return false;
        }
        if (!Platform::RespellEntry(from.c_str(), newName.c_str())) {
            int number = Platform::FileErrno();
            Fail(kBadArgument, number, "Posix Move (%d) - %s", number, to.c_str());
            return false;
        }
        return true;
    }
    if (Platform::RenamePath(from.c_str(), to.c_str())) {
        return true;
    }
    int number = Platform::FileErrno();
    SetLastSystemError(number);
    if (!Platform::IsCrossDeviceError(number)) {
        FailCode(kBadArgument);
        return false;
    }
    // Across volumes: copy, check the copy, and only then remove the source.
    if (!Copy(from.c_str(), to.c_str(), false)) {
        return false;
    }
    if (!SameContents(from, to)) {
        // The source has not been touched yet, so dropping the faulty copy returns to the state
        // before the move.
        Platform::UnlinkPath(to.c_str());
        Fail(kBadArgument, -1, "Posix Move - copy differs - %s", to.c_str());
        return false;
    }
    // When the source cannot be removed, the verified copy stays too; the move reports failure
    // with both files in place.
    if (!Platform::UnlinkPath(from.c_str())) {
        int unlinkError = Platform::FileErrno();
        Fail(kBadArgument, unlinkError, "Posix Move (%d) - source kept - %s", unlinkError, from.c_str());
        return false;
    }
    return true;
}

// Whether path names the open file itself (its own name in another case, a hard or a symbolic link):
// opening it as a copy's target would truncate the only copy.
bool NamesFile(const char* path, const FileHandle* file) {
    // Both names are followed to the file behind them and compared by device and inode. A target
    // that does not exist has no status, which makes the answer false and lets the copy go on.
    Platform::FileStatus open;
    Platform::FileStatus named;
    return Platform::StatusOfDescriptor(file->descriptor, &open) &&
           Platform::StatusOf(MakePosixPath(path).c_str(), &named) && open.device == named.device &&
           open.inode == named.inode;
}

// Copies through the flat API in blocks at explicit positions, so the layers of the current stack
// see the reads and writes. The source is opened before the target is touched, and a missing
// source therefore neither creates nor truncates anything.
bool CopyOp(StackRef&, Request* request) {
    FileHandle* source = nullptr;
    FileHandle* target = nullptr;
    if (request->path == nullptr || request->path2 == nullptr ||
        !Open(request->path, kModeExisting | kModeShareRead | kModeRead, &source)) {
        FailCode(kOpenFailed);
        return false;
    }
    if (NamesFile(request->path2, source)) {
        Close(source);
        Fail(kCreateFailed, -1, "Posix Copy - source and target are the same file - %s", request->path2);
        return false;
    }
    // Without overwrite the exclusive flag is added, so the open itself fails on an existing
    // target and no separate check is needed.
    uint32_t targetMode = (request->overwrite & 1) != 0 ? (kModeCreateTruncate | kModeWrite)
                                                        : (kModeExclusive | kModeCreateTruncate | kModeWrite);
    if (!Open(request->path2, targetMode, &target)) {
        Close(source);
        FailCode(kCreateFailed);
        return false;
    }
    FileInfo info{};
    bool ok = GetFileInfo(source, &info);
    uint64_t size = info.size;
    // The buffer is no larger than the file and at most 10485760 bytes. A file of 26214400 bytes
    // takes two full blocks and one of 5242880; an empty file needs no buffer and is complete once
    // created.
    uint32_t bufferSize = static_cast<uint32_t>(std::min<uint64_t>(size, kCopyBufferLimit));
    void* buffer = ok && bufferSize > 0 ? Memory::Alloc(bufferSize) : nullptr;
    ok = ok && (bufferSize == 0 || buffer != nullptr);
    for (uint64_t position = 0; ok && position < size;) {
        uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(bufferSize, size - position));
        // A short read (the source shrank meanwhile) fails rather than copying stale bytes.
        ok = ReadAtExact(source, buffer, static_cast<int64_t>(position), step, 0) &&
             WriteAtOffset(target, buffer, static_cast<int64_t>(position), step, 0);
        position += step;
    }
    Memory::Free(buffer);
    Close(source);
    Close(target);
    if (!ok) {
        // From here on the target has been created or truncated by this call, so a failed copy is
        // deleted rather than left half filled. Both handles are closed before that.
        Delete(request->path2);
        return false;
    }
    return true;
}

// Open after a successful preallocation must not truncate what was just reserved, nor fail
// because the file now exists.
uint32_t ModeAfterPreallocation(uint32_t mode) {
    return mode & ~(kModeTruncate | kModeCreateTruncate | kModeExclusive);
}

// Opens in stages: optional preallocation, translation of the mode bits, the system open, the
// checks on the descriptor, and last the handle. Once the descriptor exists, each failing exit has
// to close it, and the error number is recorded before that close can change it.
bool OpenOp(StackRef&, Request* request) {
    if (request->path == nullptr) {
        Fail(kBadArgument, -1, "Posix Open - Bad file mode - %s", "");
        return false;
    }
    std::string path = MakePosixPath(request->path);
    uint32_t mode = request->mode;
    if ((mode & (kModePreallocateFast | kModePreallocateSlow)) != 0 && request->prealloc != nullptr) {
        Preallocate(path.c_str(), mode, request->prealloc);
        // The record's result decides, not the return value of Preallocate: if nothing was
        // reserved or the caller cancelled, the file is not opened.
        if (request->prealloc->result == kPreallocateNone || request->prealloc->result == kPreallocateCancelled) {
            return false;
        }
        mode = ModeAfterPreallocation(mode);
    }
    bool read = (mode & (kModeRead | kModeShareRead)) != 0;
    bool write = (mode & (kModeWrite | kModeShareWrite)) != 0;
    // Either the plain or the share bit is enough to ask for reading or writing, but a mode with
    // none of the four cannot be opened.
    if (!read && !write) {
        Fail(kBadArgument, -1, "Posix Open - Bad file mode - %s", path.c_str());
        return false;
    }
    uint32_t flags = (read ? uint32_t{Platform::kOpenRead} : 0u) | (write ? uint32_t{Platform::kOpenWrite} : 0u);
    // A file is created by default, and kModeExisting turns that off. kModeCreateTruncate adds
    // creation again below, so it wins when both are set.
    if ((mode & kModeExisting) == 0) {
        flags |= Platform::kOpenCreate;
    }
    if ((mode & kModeTruncate) != 0) {
        flags |= Platform::kOpenTruncate;
    }
    if ((mode & kModeCreateTruncate) != 0) {
        flags |= Platform::kOpenCreate | Platform::kOpenTruncate;
    }
    if ((mode & kModeExclusive) != 0) {
        flags |= Platform::kOpenExclusive;
    }
    int fd = Platform::OpenFile(path.c_str(), flags, kFilePermissions);
    if (fd < 0) {
        int number = Platform::FileErrno();
        Fail(kCreateFailed, number, "Posix Open (%d) - %s", number, path.c_str());
        return false;
    }
    // The lock is tried only for kModeWrite without kModeShareRead. A handle opened with
    // kModeShareWrite alone is never locked.
    if (g_locking.load(std::memory_order_relaxed) && (mode & kModeWrite) != 0 && (mode & kModeShareRead) == 0 &&
        !Platform::LockFileExclusive(fd)) {
        Fail(kCreateFailed, Platform::FileErrno(), "Posix Open");
        Platform::CloseFile(fd);
        return false;
    }
    if ((mode & kModeAppend) != 0) {
        // Append only sets the starting position; a later SetPosition can move the handle back
        // into the old contents.
        Platform::SeekFile(fd, 0, 2);
    }
    Platform::FileStatus status;
    bool statusOk = Platform::StatusOfDescriptor(fd, &status);
    // The system can open a directory for reading, so this has to be refused here after the open.
    if (!statusOk || status.isDirectory) {
        int number = statusOk ? Platform::IsDirectoryErrorValue() : Platform::FileErrno();
        Fail(kOpenFailed, number, "Posix Read (%d) - File not found - %s", number, path.c_str());
        Platform::CloseFile(fd);
        return false;
    }
    if ((mode & kModeNoCache) != 0) {
        Platform::SetFileCaching(fd, false);
    }
    if ((mode & kModeDeleteOnOpen) != 0) {
        // Removing the name of an open file leaves the descriptor usable; the system frees the
        // data after the last close.
        Platform::UnlinkPath(path.c_str());
    }
    uint32_t needed = static_cast<uint32_t>(path.size() + 1);
    FileHandle* handle = request->file;
    // A caller may supply its own handle in the request. Its name storage must hold the path with
    // the terminator, since the name is copied without any cutting.
    if (handle != nullptr && handle->nameCapacity < needed) {
        Fail(kBadArgument, -1, "Posix Open - handle too small - %s", path.c_str());
        Platform::CloseFile(fd);
        return false;
    }
    if (handle == nullptr) {
        handle = AllocateHandle(needed);
        if (handle == nullptr) {
            Fail(kNotSupported, -1, "Posix Open - memory - %s", path.c_str());
            Platform::CloseFile(fd);
            return false;
        }
    }
    handle->descriptor = fd;
    // The mode as requested is kept, with its preallocation bits, because PreallocateOpenFile and
    // GetFileInfoOp read it later.
    handle->mode = request->mode;
    handle->namePointer = handle->name;
    std::memcpy(handle->name, path.c_str(), needed);
    handle->info.name = handle->namePointer;
    FillFromStatus(&handle->info, status, !UpperLayerOwnsSizes(handle));
    handle->infoValid = 1;
    request->file = handle;
    return true;
}

bool ReadOp(StackRef&, Request* request) { return ReadLoop(request, -1); }
// -1 would mean the current position to the loop, so a negative offset is raised to 0 here.
bool ReadAtOp(StackRef&, Request* request) { return ReadLoop(request, request->value < 0 ? 0 : request->value); }

bool RemoveDirectoryOp(StackRef&, Request* request) {
    if (request->path == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    return Platform::RemoveFolder(MakePosixPath(request->path).c_str());
}

bool SetCacheModeOp(StackRef&, Request* request) {
    if (request->file == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    Flush(request->file);
    // Bit 6 set means bypassing the system cache, so caching is enabled exactly when the bit is
    // clear.
    return Platform::SetFileCaching(request->file->descriptor, (request->mode & 64) == 0);
}

void FailPositioning(int number) {
    SetLastSystemError(number);
    // A full disk gets a code of its own, so callers can tell it from a bad position or handle.
    FailCode(Platform::IsNoSpaceError(number) ? kDiskFull : kBadArgument);
}

bool SetPositionOp(StackRef&, Request* request) {
    if (request->file == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    // Every value other than 0 and 1 is taken as counting from the end.
    int whence = request->whence == 0 ? 0 : (request->whence == 1 ? 1 : 2);
    if (Platform::SeekFile(request->file->descriptor, request->value, whence) < 0) {
        FailPositioning(Platform::FileErrno());
        return false;
    }
    return true;
}

// Uses the seek to turn an offset from the start, the current position or the end into an absolute
// length. For a file of 100 bytes, -20 from the end gives 80. The handle is left standing at the
// new end, and request->value returns the length.
bool SetEndOfFileOp(StackRef&, Request* request) {
    FileHandle* handle = request->file;
    if (handle == nullptr || !SetPosition(handle, request->value, request->whence)) {
        FailCode(kBadArgument);
        return false;
    }
    int64_t position = Platform::SeekFile(handle->descriptor, 0, 1);
    if (position < 0) {
        FailCode(kBadArgument);
        return false;
    }
    request->value = position;
    // Marked invalid before the truncation, so the cached size is not trusted whether or not that
    // step succeeds.
    handle->infoValid = 0;
    if (!Platform::TruncateFile(handle->descriptor, position)) {
        FailPositioning(Platform::FileErrno());
        return false;
    }
    return true;
}

// Applies the parts named in setMask and clears the bit of each one that is done. The result is
// true only when neither bit is left, so the mask also tells which part failed. The time needs an
// open handle, while attributes work on a path or on the handle's name.
bool SetFileInfoOp(StackRef&, Request* request) {
    const FileInfo* info = request->info != nullptr ? request->info : &request->infoStore;
    if ((request->setMask & kSetModificationTime) != 0) {
        FileHandle* handle = request->file;
        int64_t seconds = FileTimeToSeconds(info->modificationTime);
        if (handle == nullptr || !Platform::SetFileTimes(handle->descriptor, seconds)) {
            if (handle != nullptr) {
                SetLastSystemError(Platform::FileErrno());
            }
            FailCode(kBadArgument);
            return false;
        }
        // The cached record is updated along with the file, so that a handle with a valid record
        // does not go on reporting the old time.
        handle->info.modificationTime = info->modificationTime;
        handle->info.time = info->modificationTime;
        request->setMask &= ~kSetModificationTime;
    }
    if ((request->setMask & kSetAttributes) != 0) {
        const char* target = request->path != nullptr ? request->path
                                                      : (request->file != nullptr ? request->file->namePointer : nullptr);
        std::string path = MakePosixPath(target);
        Platform::FileStatus status;
        // Mode 0666 made read-only becomes 0444, and clearing read-only afterwards gives 0644: the
        // write bits of group and others do not come back.
        if (target != nullptr && Platform::StatusOf(path.c_str(), &status)) {
            // Clearing read-only gives write access back to the owner only, never to everyone.
            uint32_t permissions = (info->attributes & kAttributeReadOnly) != 0 ? (status.permissions & ~0222u)
                                                                                 : (status.permissions | 0200u);
            if (!Platform::SetPermissions(path.c_str(), permissions)) {
                SetLastSystemError(Platform::FileErrno());
                FailCode(kBadArgument);
                return false;
            }
            request->setMask &= ~kSetAttributes;
        }
    }
    return (request->setMask & (kSetAttributes | kSetModificationTime)) == 0;
}

bool DeleteOp(StackRef&, Request* request) {
    // A null path fails without setting a code of its own.
    return request->path != nullptr && Platform::UnlinkPath(MakePosixPath(request->path).c_str());
}

bool WriteOp(StackRef&, Request* request) { return WriteLoop(request, -1); }
bool WriteAtOp(StackRef&, Request* request) { return WriteLoop(request, request->value < 0 ? 0 : request->value); }

// ---- Preallocation -----------------------------------------------------------------------------

bool FastOnHandle(FileHandle* handle, PreallocateInfo* record) {
    if (!Platform::IsSuperuser()) {
        return false;  // the Part reserves this way to the superuser; no code
    }
    int64_t size = static_cast<int64_t>(record->size);
    // A size of 0 has nothing to reserve and goes straight to the truncation.
    if (size > 0 && !Platform::AllocateFileSpace(handle->descriptor, 0, size)) {
        int number = Platform::FileErrno();
        Fail(kSystemErrorBase + number, number, "PreallocateFast/Posix - preallocate - %s", HandleName(handle));
        return false;
    }
    // Sets the length to exactly the wanted size, which also shortens a file that was longer
    // before.
    if (!Platform::TruncateFile(handle->descriptor, size)) {
        int number = Platform::FileErrno();
        Fail(kSystemErrorBase + number, number, "PreallocateFast/Posix - truncate - %s", HandleName(handle));
        return false;
    }
    handle->infoValid = 0;
    record->result = kPreallocateFileSystem;
    return true;
}

// Fills the file with zeros from its present end up to the target, leaving existing contents
// alone, and cuts a longer file down to the target. From an empty file to 2500000 bytes with
// chunks of 1000000 it writes two full chunks and one of 500000.
bool SlowOnHandle(FileHandle* handle, PreallocateInfo* record) {
    // A chunk size of 0 becomes 1000000 here, so the loop below always moves forward.
    uint32_t chunk = record != nullptr ? std::clamp(record->chunkSize, kChunkMin, kChunkMax) : kChunkMin;
    void* zeros = Memory::Allocate(chunk, Memory::kZeroFill);
    if (zeros == nullptr) {
        Fail(kNotSupported, -1, "PreallocateSlow - memory - %s", HandleName(handle));
        return false;
    }
    uint64_t target = record != nullptr ? record->size : 0;
    FileInfo info{};
    GetFileInfo(handle, &info);
    uint64_t size = info.size;
    if (size > target) {
        SetEndOfFile(handle, static_cast<int64_t>(target), 0);
        size = target;
    }
    bool ok = true;
    // Without a record the target is 0 and this loop does not run, which is why record may be used
    // inside it unchecked.
    while (size < target) {
        uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(chunk, target - size));
        if (!WriteAtOffset(handle, zeros, static_cast<int64_t>(size), step, 0)) {
            Fail(kNotSupported, -1, "PreallocateSlow - filewrite - %s", HandleName(handle));
            ok = false;
            break;
        }
        size += step;
        // Progress is reported after each chunk, the last one included, so a refusal at full size
        // still counts as cancelled.
        if (record->progress != nullptr && !record->progress(size, record->progressContext)) {
            record->result = kPreallocateCancelled;
            Fail(kNotSupported, -1, "PreallocateSlow - canceled - %s", HandleName(handle));
            ok = false;
            break;
        }
    }
    Memory::Free(zeros);
    if (ok && record != nullptr) {
        record->result = kPreallocateZeroFilled;
    }
    return ok;
}

}  // namespace

// The position in the table is the slot number by which a stack finds an operation, so an entry
// can be replaced but not moved. Reserved slots fail without a code, while slot 3 fails with
// kNotSupported.
const StackOps PosixOps = {{
    &Reserved,               // 0
    &SetWorkingDirectoryOp,  // 1
    &CloseOp,                // 2
    &NotSupported,           // 3
    &GetWorkingDirectoryOp,  // 4
    &ProcessDirFastOp,       // 5
    &ExistsOp,               // 6
    &FlushOp,                // 7
    &GetFileInfoOp,          // 8
    &GetFreeSpaceOp,         // 9
    &GetPositionOp,          // 10
    &GetRootLengthOp,        // 11
    &IsAbsolutePathOp,       // 12
    &IsFileLockedOp,         // 13
    &MakeAbsolutePathOp,     // 14
    &CreateDirectoryOp,      // 15
    &MoveOp,                 // 16
    &CopyOp,                 // 17
    &OpenOp,                 // 18
    &ReadOp,                 // 19
    &ReadAtOp,               // 20
    &RemoveDirectoryOp,      // 21
    &SetCacheModeOp,         // 22
    &SetEndOfFileOp,         // 23
    &SetFileInfoOp,          // 24
    &SetPositionOp,          // 25
    &Reserved,               // 26
    &Reserved,               // 27
    &DeleteOp,               // 28
    &WriteOp,                // 29
    &WriteAtOp,              // 30
    &ShutdownLayer,          // 31
}};

// Answers the previous setting, so a caller can switch it for a while and then restore it.
bool SetLockingEnabled(bool enabled) { return g_locking.exchange(enabled); }

// Tries the fast way first when the mode asks for it, and falls back to writing zeros only when
// the slow bit is set too. How the space was obtained is left in record->result, which OpenOp
// checks.
bool Preallocate(const char* path, uint32_t mode, PreallocateInfo* record) {
    if (path == nullptr || record == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    bool fast = false;
    if ((mode & kModePreallocateFast) != 0) {
        FileHandle* handle = nullptr;
        CreateParentDirectory(path);
        // Open takes no preallocation record, so OpenOp treats this as an ordinary open and does
        // not come back here.
        if (!Open(path, mode, &handle)) {
            Fail(kCreateFailed, -1, "PreallocateFast/Posix - open - %s", path);
        } else {
            fast = FastOnHandle(handle, record);
            Close(handle);
        }
        if (fast) {
            return true;
        }
    }
    if ((mode & kModePreallocateSlow) == 0) {
        return fast;
    }
    FileHandle* handle = nullptr;
    CreateParentDirectory(path);
    // The fast attempt may already have created the file, so an exclusive open would now fail on
    // it. Without a fast attempt the mode stays as given and can still truncate or demand a new
    // file.
    uint32_t slowMode = (mode & kModePreallocateFast) != 0 ? ModeAfterPreallocation(mode) : mode;
    if (!OpenOnStack(LocalStackRef(), path, slowMode, &handle)) {
        return false;
    }
    bool ok = SlowOnHandle(handle, record);
    Close(handle);
    return ok;
}

// Chooses the way by the mode the handle was opened with, and a handle opened without either
// preallocation bit answers false. The handle stays open and remains the caller's in every case.
bool PreallocateOpenFile(FileHandle* handle, PreallocateInfo* record) {
    if (handle == nullptr || record == nullptr) {
        FailCode(kBadArgument);
        return false;
    }
    if ((handle->mode & kModePreallocateFast) != 0 && FastOnHandle(handle, record)) {
        return true;
    }
    if ((handle->mode & kModePreallocateSlow) != 0) {
        return SlowOnHandle(handle, record);
    }
    return false;
}

bool MakeDirectoryIfMissing(const char* path) {
    Platform::FileStatus status;
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    if (Platform::StatusOf(path, &status)) {
        // Something that exists but is no directory is a failure, so true always means that a
        // folder stands at the path.
        return status.isDirectory;
    }
    if (!Platform::MakeFolder(path, kFolderPermissions)) {
        // Another thread may have made it meanwhile.
        return Platform::StatusOf(path, &status) && status.isDirectory;
    }
    // A folder made by the superuser would belong to the superuser, so it is handed to the login
    // user; one that already existed keeps its owner.
    if (Platform::IsSuperuser()) {
        ChownToLoginUser(path);
    }
    return true;
}

void ChownToLoginUser(const char* path) { Platform::ChownToLoginUser(path); }

int64_t SecondsToFileTime(int64_t seconds) {
    // The largest number of whole seconds that still fits after multiplying by a billion. Times
    // outside that range end at the smallest or largest value instead of overflowing; 946684800
    // gives 0.
    constexpr int64_t kMax = INT64_MAX / kNanosPerSecond;
    if (seconds < -kMax + kEpochOffsetSeconds) {
        return INT64_MIN;
    }
    if (seconds > kMax + kEpochOffsetSeconds) {
        return INT64_MAX;
    }
    return (seconds - kEpochOffsetSeconds) * kNanosPerSecond;
}

int32_t FileTimeToSeconds(int64_t time) {
    int64_t whole = time / kNanosPerSecond;
    // Division rounds towards zero, so a time of -1 would give second 0; the correction makes it
    // -1 and the result 946684799.
    if (time % kNanosPerSecond < 0) {
        --whole;  // floor, so times before 2000 round towards the past
    }
    int64_t seconds = whole + kEpochOffsetSeconds;
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, INT32_MIN, INT32_MAX));
}

FileHandle* AllocateHandle(uint32_t nameCapacity) {
    if (nameCapacity == 0) {
        nameCapacity = 1;
    }
    // The handle and its name share one zeroed block, with the name at the end, so a single
    // FreeHandle releases both. The descriptor is set to -1 because 0 would be a valid one.
    auto* handle = static_cast<FileHandle*>(Memory::Allocate(sizeof(FileHandle) + nameCapacity, Memory::kZeroFill));
    if (handle != nullptr) {
        handle->descriptor = -1;
        handle->nameCapacity = nameCapacity;
        handle->namePointer = handle->name;
    }
    return handle;
}

void FreeHandle(FileHandle* handle) { Memory::Free(handle); }

}  // namespace Zentrova::File
