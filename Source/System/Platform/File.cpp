/*
 * Wraps POSIX file calls so that a path whose letter case differs from the disk still finds its
 * entry. Calls that take a path pass it through Resolved, which maps it, looks up the real
 * spelling and hands the result to one system call. Calls on a descriptor go straight to the
 * system. Inside a FolderListingScope the lookups share a per-thread cache of folder listings, so
 * a function that creates, removes or moves an entry must report it through NoteCreated or
 * NoteRemoved once the system call has succeeded. Failures reach the caller through errno, which
 * is why helpers that run after a failing call save and restore it.
 */
#include "System/Platform/File.h"

#include "System/Platform/FinderInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace Zentrova::Platform {

int FileErrno() { return errno; }
void SetFileErrno(int error) { errno = error; }
bool IsInterruptedFileError(int error) { return error == EINTR; }
bool IsNoSpaceError(int error) { return error == ENOSPC; }
bool IsCrossDeviceError(int error) { return error == EXDEV; }
int NoSuchFileErrorValue() { return ENOENT; }
int IsDirectoryErrorValue() { return EISDIR; }

namespace {

// Bytes outside A-Z, including those of UTF-8 sequences, pass through unchanged, and the result
// does not depend on the locale.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// a ends at its null byte while b is a slice of a longer path, so its length is passed. With b at
// "data/x" and length 4, "Data" matches, "Dat" stops at its null byte, and "Database" fails the
// final test because a goes on.
bool EqualNoCase(const char* a, const char* b, size_t bLength) {
    size_t i = 0;
    for (; i < bLength; ++i) {
        if (a[i] == '\0' || FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return a[i] == '\0';
}

// lstat makes a dangling link count as present, since its name is taken. Any failure, a denied
// folder included, counts as absent.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Builds the key of the cached listings. It must fold exactly as EqualNoCase compares, or cached
// and uncached lookups would give different answers.
std::string FoldedName(const char* name, size_t length) {
    std::string folded(name, length);
    for (char& c : folded) {
        c = FoldAscii(c);
    }
    return folded;
}

// The listings of a FolderListingScope: per folder (as the resolution spells it, with its trailing
// separator), its entries by folded name, each with its spellings in byte order.
struct FolderListings {
    // Number of scopes alive on this thread; at 0 nothing is cached or noted.
    int depth = 0;
    // The outer map's sorted keys place a folder's subfolders in one contiguous run, which
    // NoteRemoved erases as a range. The spellings must stay sorted too: front() serves as the
    // smallest variant, and the exact match is a binary search.
    std::map<std::string, std::map<std::string, std::vector<std::string>>> folders;
};
// Per thread, so no lock is needed, but changes made by another thread do not show up in these
// listings.
thread_local FolderListings t_listings;

// The folder and the name of a resolved path; false for one without a name (a root, "", a trailing
// separator).
bool SplitEntry(const std::string& path, std::string* folder, std::string* name) {
    // "/a/b.txt" splits into "/a/" and "b.txt"; a bare "b.txt" gives an empty folder.
    const size_t slash = path.find_last_of('/');
    *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    // "." and ".." are refused because the listings leave them out.
    return !name->empty() && *name != "." && *name != "..";
}

// This thread made an entry at the resolved path: its folder's listing, when there is one, has it.
void NoteCreated(const std::string& path) {
    std::string folder, name;
    if (t_listings.depth == 0 || !SplitEntry(path, &folder, &name)) {
        return;
    }
    auto listing = t_listings.folders.find(folder);
    // A folder not listed yet needs no note: its first listing will read the new entry from the
    // disk.
    if (listing == t_listings.folders.end()) {
        return;
    }
    std::vector<std::string>& spellings = listing->second[FoldedName(name.data(), name.size())];
    auto at = std::lower_bound(spellings.begin(), spellings.end(), name);
    // The name may be known already, as when OpenFile is asked to create a file that exists, so a
    // duplicate is not inserted.
    if (at == spellings.end() || *at != name) {
        spellings.insert(at, name);
    }
}

// This thread removed the entry at the resolved path (or moved it away): its folder's listing drops
// it, and the listings of the folders it held go.
void NoteRemoved(const std::string& path) {
    std::string folder, name;
    if (t_listings.depth == 0 || !SplitEntry(path, &folder, &name)) {
        return;
    }
    auto listing = t_listings.folders.find(folder);
    if (listing != t_listings.folders.end()) {
        auto spellings = listing->second.find(FoldedName(name.data(), name.size()));
        if (spellings != listing->second.end()) {
            auto& names = spellings->second;
            // Drops the exact spelling only; "data" stays listed when "Data" is removed.
            names.erase(std::remove(names.begin(), names.end(), name), names.end());
            if (names.empty()) {
                listing->second.erase(spellings);
            }
        }
    }
    // The added separator keeps neighbours apart: removing "/a/b" drops the listings of "/a/b/"
    // and "/a/b/c/" but leaves "/a/bc/".
    const std::string inside = path + "/";
    for (auto it = t_listings.folders.lower_bound(inside);
         it != t_listings.folders.end() && it->first.compare(0, inside.size(), inside) == 0;) {
        it = t_listings.folders.erase(it);
    }
}

// The entry of folder that equals the component without regard to case; the smallest in byte
// order when several do, so the choice does not depend on the folder's listing order. Inside a
// FolderListingScope the folder is listed once.
bool FindCaseVariant(const std::string& folder, const char* component, size_t length, std::string* out) {
    // Null outside a scope; the folder is then read again on each lookup and nothing is kept.
    auto* cached = t_listings.depth > 0 ? &t_listings.folders : nullptr;
    if (cached != nullptr) {
        auto listing = cached->find(folder);
        if (listing != cached->end()) {
            // A listed folder answers by itself, a missing name included, without touching the
            // disk.
            auto spellings = listing->second.find(FoldedName(component, length));
            if (spellings == listing->second.end() || spellings->second.empty()) {
                return false;
            }
            *out = spellings->second.front();
            return true;
        }
    }
    // An empty folder text stands for a relative path's start, the working directory.
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        // Nothing is stored for a folder that cannot be opened, so a later lookup tries it again.
        return false;
    }
    std::map<std::string, std::vector<std::string>> entries;
    bool found = false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (cached != nullptr && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            entries[FoldedName(entry->d_name, std::strlen(entry->d_name))].push_back(entry->d_name);
        }
        // Keeps the smallest match so far: of "Readme" and "README" the latter wins, since 'E'
        // sorts before 'e'. This must agree with front() of the sorted spellings in the cached
        // case.
        if (EqualNoCase(entry->d_name, component, length) && (!found || out->compare(entry->d_name) > 0)) {
            *out = entry->d_name;
            found = true;
        }
    }
    ::closedir(dir);
    // readdir gives no useful order, so the spellings are sorted before the listing is stored. An
    // empty folder is stored as well, which lets later misses there skip the disk.
    if (cached != nullptr) {
        for (auto& [folded, spellings] : entries) {
            std::sort(spellings.begin(), spellings.end());
        }
        (*cached)[folder] = std::move(entries);
    }
    return found;
}

// Runs the resolution and the call with the system error number of the call itself.
std::string ResolveCaseNoting(const char* path, bool* standsAsWritten);

// *standsAsWritten, when given, is set when the entry was seen under the very spelling answered.
std::string Resolved(const char* path, bool* standsAsWritten = nullptr) {
    // The probes for spellings that do not exist leave ENOENT behind; without the restore, a call
    // that succeeds would appear to have changed errno. A null path resolves to an empty text,
    // which the system call then rejects.
    int saved = errno;
    std::string result =
        ResolveCaseNoting(path == nullptr ? nullptr : MapResourceForkPath(path).c_str(), standsAsWritten);
    errno = saved;
    return result;
}

void Fill(const struct stat& st, FileStatus* out) {
    out->size = static_cast<uint64_t>(st.st_size);
    out->modifiedSeconds = st.st_mtime;
    out->accessedSeconds = st.st_atime;
    // The mask strips the file type bits: a mode of 0100644 gives 0644, and the type goes into the
    // three flags instead.
    out->permissions = st.st_mode & 07777;
    out->isDirectory = S_ISDIR(st.st_mode);
    out->isRegular = S_ISREG(st.st_mode);
    out->isLink = S_ISLNK(st.st_mode);
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    out->ownerId = static_cast<uint32_t>(st.st_uid);
}

}  // namespace

// Only counts; a folder is listed when a lookup first needs it. The counter belongs to the thread,
// so a scope must end on the thread that began it.
FolderListingScope::FolderListingScope() { ++t_listings.depth; }

FolderListingScope::~FolderListingScope() {
    // An inner scope's end leaves the listings to the outer one; the outermost clears them, so a
    // later scope starts from the disk again.
    if (--t_listings.depth == 0) {
        t_listings.folders.clear();
    }
}

// Unlike Resolved, this applies no resource fork mapping and may change errno.
std::string ResolveCase(const char* path) { return ResolveCaseNoting(path, nullptr); }

namespace {

// Tries the cheapest answer first: a cached listing, then the path as written, then a listing of
// its parent, and last a walk over the components. *standsAsWritten becomes true only where the
// whole path was seen as spelled, so false does not prove that the entry is missing.
std::string ResolveCaseNoting(const char* path, bool* standsAsWritten) {
    if (standsAsWritten != nullptr) {
        *standsAsWritten = false;
    }
    if (path == nullptr || path[0] == '\0') {
        return std::string();
    }
    std::string whole(path);
    // Inside a scope, a name in a folder already listed is answered by the listing alone: the exact
    // spelling when it is there or nothing matches, else the variant (as the lookups below answer).
    if (t_listings.depth > 0 && !t_listings.folders.empty()) {
        std::string folder, name;
        // Listings are keyed by the folder's text, so a doubled separator would miss its key; such
        // paths, and bare names without a folder, go on to the lookups below.
        if (SplitEntry(whole, &folder, &name) && !folder.empty() && whole.find("//") == std::string::npos) {
            auto listing = t_listings.folders.find(folder);
            if (listing != t_listings.folders.end()) {
                auto spellings = listing->second.find(FoldedName(name.data(), name.size()));
                if (spellings == listing->second.end() || spellings->second.empty()) {
                    return whole;
                }
                // The exact spelling beats a variant that sorts earlier: with "DATA" and "data"
                // listed, asking for "data" gives "data", while "Data" falls through to "DATA".
                if (std::binary_search(spellings->second.begin(), spellings->second.end(), name)) {
                    if (standsAsWritten != nullptr) {
                        *standsAsWritten = true;
                    }
                    return whole;
                }
                return folder + spellings->second.front();
            }
        }
    }
    if (Exists(whole)) {
        if (standsAsWritten != nullptr) {
            *standsAsWritten = true;
        }
        return whole;
    }
    // A new entry in a folder that exists as written (the common case: a file about to be made)
    // needs only that folder's listing, not a look at every component on the way. Paths with empty
    // components take the walk, which spells them with single separators.
    const size_t last = whole.find_last_of('/');
    // An entry directly under the root (last is 0), a trailing separator and a final "." or ".."
    // are left to the walk as well.
    if (last != std::string::npos && last > 0 && last + 1 < whole.size() && whole.find("//") == std::string::npos &&
        whole.compare(last + 1, std::string::npos, ".") != 0 && whole.compare(last + 1, std::string::npos, "..") != 0 &&
        Exists(whole.substr(0, last))) {
        const std::string folder = whole.substr(0, last + 1);
        std::string variant;
        // For "/v/new.TXT" with "New.txt" on the disk this answers "/v/New.txt", so creating the
        // file reuses the existing entry instead of adding a second one that differs only in case.
        if (FindCaseVariant(folder, whole.c_str() + last + 1, whole.size() - last - 1, &variant)) {
            return folder + variant;
        }
        return whole;
    }
    // built holds the part already resolved, with its trailing separator. With "v" and "Data" on
    // the disk, "/V//data/" grows from "/" to "/v/" and then "/v/Data/": the doubled separator
    // collapses and the last one is kept.
    std::string built = (path[0] == '/') ? "/" : "";
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char* end = std::strchr(p, '/');
        size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        std::string candidate = built;
        candidate.append(p, length);
        std::string variant;
        // An exact spelling is taken without listing the folder; only a missing one costs a
        // search.
        if (!Exists(candidate)) {
            if (!FindCaseVariant(built, p, length, &variant)) {
                built.append(p);  // nothing matches from here on: the rest stays as written
                return built;
            }
            candidate = built + variant;
        }
        built = candidate;
        p += length;
        if (*p == '/') {
            built.push_back('/');
        }
    }
    return built;
}

}  // namespace

bool StatusOf(const char* path, FileStatus* out) {
    struct stat st;
    if (::stat(Resolved(path).c_str(), &st) != 0) {
        return false;
    }
    Fill(st, out);
    return true;
}

bool LinkStatusOf(const char* path, FileStatus* out) {
    struct stat st;
    if (::lstat(Resolved(path).c_str(), &st) != 0) {
        return false;
    }
    Fill(st, out);
    return true;
}

bool StatusOfDescriptor(int fd, FileStatus* out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return false;
    }
    Fill(st, out);
    return true;
}

// May take two opens: an exclusive one for a name that was not seen, then the ordinary one. On
// failure errno is that of the open, or of the step that emptied the file.
int OpenFile(const char* path, uint32_t flags, uint32_t permissions) {
    int access = O_RDONLY;
    if ((flags & (kOpenRead | kOpenWrite)) == (kOpenRead | kOpenWrite)) {
        access = O_RDWR;
    } else if ((flags & kOpenWrite) != 0) {
        access = O_WRONLY;
    }
    int systemFlags = access | O_CLOEXEC;
    if ((flags & kOpenCreate) != 0) {
        systemFlags |= O_CREAT;
    }
    // Truncating a file that is already empty (a placeholder about to get its bytes) changes only its
    // times, yet ext4 then treats the file as rewritten and allocates and writes its new data at close.
    // A writer's truncation waits for the file's size: an empty file only has its times marked.
    const bool truncateLater = (flags & kOpenTruncate) != 0 && (flags & kOpenWrite) != 0 && (flags & kOpenExclusive) == 0;
    // O_TRUNC is left to the system for opens that do not write, and for exclusive ones, where a
    // file just created is empty anyway.
    if ((flags & kOpenTruncate) != 0 && !truncateLater) {
        systemFlags |= O_TRUNC;
    }
    if ((flags & kOpenExclusive) != 0) {
        systemFlags |= O_EXCL;
    }
    bool stands = false;
    const std::string resolved = Resolved(path, &stands);
    int fd = -1;
    if (truncateLater && (flags & kOpenCreate) != 0 && !stands) {
        // Most such opens of a name not seen make a new file: then there is nothing to truncate.
        fd = ::open(resolved.c_str(), systemFlags | O_EXCL, static_cast<mode_t>(permissions));
        // EEXIST means that something has the name after all, for example "Data" found for "data",
        // which leaves stands false; the ordinary open below then takes it. Any other error is
        // final.
        if (fd >= 0 || errno != EEXIST) {
            if (fd >= 0) {
                NoteCreated(resolved);
            }
            return fd;
        }
    }
    fd = ::open(resolved.c_str(), systemFlags, static_cast<mode_t>(permissions));
    if (fd >= 0 && truncateLater) {
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0;
        // Pipes and devices have no length to cut and are left alone.
        if (ok && S_ISREG(st.st_mode) && st.st_size != 0) {
            ok = ::ftruncate(fd, 0) == 0;
        } else if (ok && S_ISREG(st.st_mode)) {
            ::futimens(fd, nullptr);  // the times O_TRUNC marks; nothing else depends on it
        }
        if (!ok) {
            // CloseFile keeps errno, so the caller sees why the truncation failed.
            CloseFile(fd);
            fd = -1;
        }
    }
    // This open does not tell whether it made the file or found it; noting a known name changes
    // nothing.
    if (fd >= 0 && (flags & kOpenCreate) != 0) {
        NoteCreated(resolved);
    }
    return fd;
}

void CloseFile(int fd) {
    // Error paths close after the call that failed, and a plain close could overwrite the error
    // they are about to report.
    int saved = errno;
    ::close(fd);
    errno = saved;
}

long ReadFile(int fd, void* buffer, size_t count, int64_t position) {
    return position < 0 ? ::read(fd, buffer, count) : ::pread(fd, buffer, count, static_cast<off_t>(position));
}

long WriteFile(int fd, const void* buffer, size_t count, int64_t position) {
    return position < 0 ? ::write(fd, buffer, count) : ::pwrite(fd, buffer, count, static_cast<off_t>(position));
}

int64_t SeekFile(int fd, int64_t offset, int whence) {
    // Any whence other than 0 or 1 counts from the end.
    int systemWhence = whence == 0 ? SEEK_SET : (whence == 1 ? SEEK_CUR : SEEK_END);
    return ::lseek(fd, static_cast<off_t>(offset), systemWhence);
}

bool TruncateFile(int fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool SyncFile(int fd) { return ::fsync(fd) == 0; }

bool SetFileCaching(int fd, bool enabled) {
    // posix_fadvise returns its error instead of setting errno, so it is copied there for
    // FileErrno. Offset 0 with length 0 covers the whole file.
    int result = ::posix_fadvise(fd, 0, 0, enabled ? POSIX_FADV_NORMAL : POSIX_FADV_DONTNEED);
    if (result != 0) {
        errno = result;
        return false;
    }
    return true;
}

bool StartFileWriteback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0; }

// When the lock is held elsewhere, this fails at once with EWOULDBLOCK. The lock belongs to the
// open file, so duplicates of the descriptor share it.
bool LockFileExclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

int OpenUnnamedFile(const char* folder, uint32_t permissions) {
    const std::string resolved = Resolved(folder);
    // O_EXCL must not be added here: with O_TMPFILE it forbids naming the file later, and
    // LinkUnnamedFile would fail. No listing is noted because the file has no entry yet.
    return ::open(resolved.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(permissions));
}

bool LinkUnnamedFile(int fd, const char* path) {
    const std::string descriptor = "/proc/self/fd/" + std::to_string(fd);
    const std::string target = Resolved(path);
    // The /proc entry is a symbolic link to the open file; AT_SYMLINK_FOLLOW links the file behind
    // it rather than that link. A target that differs only in case resolves to the existing entry
    // and so fails with EEXIST.
    const bool linked = ::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (linked) {
        NoteCreated(target);
    }
    return linked;
}

bool AllocateFileSpace(int fd, int64_t offset, int64_t length) {
    // Mode 0 keeps the bytes already in the range. A file system without support makes the call
    // fail; zeros are not written in its place.
    return ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0;
}

bool SetFileTimes(int fd, int64_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return ::futimens(fd, times) == 0;
}

long CopyFileRange(int from, int64_t* fromPosition, int to, int64_t* toPosition, size_t count) {
    // Passing positions leaves both descriptors' own positions where they are. The copy may be
    // shorter than count, so a caller loops until 0; on 0 or -1 the caller's positions stay as
    // they were.
    loff_t in = static_cast<loff_t>(*fromPosition);
    loff_t out = static_cast<loff_t>(*toPosition);
    ssize_t copied = ::copy_file_range(from, &in, to, &out, count, 0);
    if (copied > 0) {
        *fromPosition = static_cast<int64_t>(in);
        *toPosition = static_cast<int64_t>(out);
    }
    return static_cast<long>(copied);
}

bool IsCopyRefusedError(int error) {
    // These errors mean that this way of copying is not available here; others, such as ENOSPC,
    // are failures of the copy itself.
    return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

int CreateUniqueFile(std::string* pattern, uint32_t permissions) {
    // mkostemp writes the chosen name into the text it is given, so it works on a copy and
    // *pattern changes only on success.
    std::string path = Resolved(pattern->c_str());
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // mkostemp creates the file with mode 0600; fchmod sets the wanted bits without applying the
    // creation mask.
    if (::fchmod(fd, static_cast<mode_t>(permissions)) != 0) {
        // Saved before the cleanup, since close and unlink may set errno themselves.
        int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        return -1;
    }
    NoteCreated(path);
    *pattern = path;
    return fd;
}

bool SyncFolder(const char* path) {
    // O_DIRECTORY makes a path to a plain file fail instead of syncing that file.
    int fd = ::open(Resolved(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool synced = ::fsync(fd) == 0;
    CloseFile(fd);
    return synced;
}

bool SetPermissions(const char* path, uint32_t permissions) {
    return ::chmod(Resolved(path).c_str(), static_cast<mode_t>(permissions)) == 0;
}

bool UnlinkPath(const char* path) {
    // The resolved text is kept for the note: after the removal, resolving again could find
    // another variant or none.
    const std::string resolved = Resolved(path);
    const bool removed = ::unlink(resolved.c_str()) == 0;
    if (removed) {
        NoteRemoved(resolved);
    }
    return removed;
}

bool RemoveFolder(const char* path) {
    const std::string resolved = Resolved(path);
    const bool removed = ::rmdir(resolved.c_str()) == 0;
    if (removed) {
        NoteRemoved(resolved);
    }
    return removed;
}

bool MakeFolder(const char* path, uint32_t permissions) {
    const std::string resolved = Resolved(path);
    const bool made = ::mkdir(resolved.c_str(), static_cast<mode_t>(permissions)) == 0;
    if (made) {
        NoteCreated(resolved);
    }
    return made;
}

bool MakeFolderTree(const char* path, uint32_t permissions) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    const std::string full = path;
    // The search starts at 1 to pass over a leading separator: "/a/b/c" makes "/a", then "/a/b",
    // and the full path after the loop.
    for (size_t at = full.find('/', 1); at != std::string::npos; at = full.find('/', at + 1)) {
        // Results are ignored because a folder that exists fails with EEXIST; the check at the end
        // decides. Resolving at each step lets "/A/b" continue inside an existing "/a".
        MakeFolder(full.substr(0, at).c_str(), permissions);
    }
    MakeFolder(full.c_str(), permissions);
    struct stat info{};
    // stat follows links, so a link to a folder counts as one, while a plain file of that name
    // gives false.
    return ::stat(Resolved(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool RenamePath(const char* from, const char* to) {
    std::string source = Resolved(from);
    std::string target = Resolved(to);
    const bool moved = ::rename(source.c_str(), target.c_str()) == 0;
    if (moved) {
        // The target must be noted last. Renaming "Data" to "data" resolves both to "Data" and
        // moves nothing; noting the removals afterwards would drop an entry that still exists.
        NoteRemoved(source);
        NoteRemoved(target);  // what the move replaced, and listings of a folder it replaced
        NoteCreated(target);
    }
    return moved;
}

bool RenameToNewPath(const char* from, const char* to) {
    std::string source = Resolved(from);
    std::string target = Resolved(to);
    // The kernel checks and moves in one step, so an entry made in between cannot be overwritten.
    // As nothing is replaced, the target needs no removal note.
    const bool moved = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
    if (moved) {
        NoteRemoved(source);
        NoteCreated(target);
    }
    return moved;
}

bool RespellEntry(const char* path, const char* name) {
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return false;
    }
    // Only the source is resolved. For "/v/data" and the name "Data" the target becomes "/v/Data";
    // resolving it too would lead back to "/v/data" and undo the change.
    std::string source = Resolved(path);
    size_t slash = source.find_last_of('/');
    std::string target = (slash == std::string::npos ? std::string() : source.substr(0, slash + 1)) + name;
    const bool moved = ::rename(source.c_str(), target.c_str()) == 0;
    if (moved) {
        NoteRemoved(source);
        NoteCreated(target);
    }
    return moved;
}

bool ChangeDirectory(const char* path) { return ::chdir(Resolved(path).c_str()) == 0; }

bool WorkingDirectory(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        errno = EINVAL;
        return false;
    }
    if (::getcwd(buffer, size) == nullptr) {
        // getcwd may leave the buffer undefined on failure; an empty text keeps it readable.
        buffer[0] = '\0';
        return false;
    }
    return true;
}

bool RealPath(const char* path, std::string* out) {
    // Given a null buffer, realpath allocates the text with malloc, so it is released with free.
    char* resolved = ::realpath(Resolved(path).c_str(), nullptr);
    if (resolved == nullptr) {
        return false;
    }
    *out = resolved;
    std::free(resolved);
    return true;
}

bool CanAccess(const char* path, uint32_t access) {
    // F_OK is 0, so asking for nothing checks existence alone. The bits are translated one by one
    // because their values differ from the system's: kAccessReadable is 1, while R_OK is 4 on
    // Linux.
    int mode = F_OK;
    mode |= (access & kAccessReadable) != 0 ? R_OK : 0;
    mode |= (access & kAccessWritable) != 0 ? W_OK : 0;
    mode |= (access & kAccessRunnable) != 0 ? X_OK : 0;
    return ::access(Resolved(path).c_str(), mode) == 0;
}

bool VolumeFreeBytes(const char* path, uint64_t* out) {
    struct statvfs st;
    // f_bavail counts units of f_frsize, not f_bsize, and both are widened before the product:
    // 4096 times 1000000 gives 4096000000 bytes.
    if (::statvfs(Resolved(path).c_str(), &st) != 0) {
        return false;
    }
    *out = static_cast<uint64_t>(st.f_frsize) * static_cast<uint64_t>(st.f_bavail);
    return true;
}

// Tests the effective user, whereas CanAccess answers for the real one; the two can differ in a
// set-user-id program.
bool IsSuperuser() { return ::geteuid() == 0; }

bool ChownToLoginUser(const char* path) {
    char login[256];
    if (::getlogin_r(login, sizeof(login)) != 0) {
        return false;
    }
    struct passwd entry;
    struct passwd* found = nullptr;
    char scratch[4096];
    // An unknown user is reported as success with a null result, so both are tested. The texts of
    // entry lie in scratch, which must outlive their use.
    if (::getpwnam_r(login, &entry, scratch, sizeof(scratch), &found) != 0 || found == nullptr) {
        return false;
    }
    return ::lchown(Resolved(path).c_str(), found->pw_uid, static_cast<gid_t>(-1)) == 0;
}

// Owns the system's directory stream from OpenFolder until CloseFolder.
struct Folder {
    DIR* dir;
};

namespace {
// Process-wide, unlike the listings. Atomic because other threads may be reading folders while it
// is set; no other data depends on it, so ReadFolder loads it relaxed.
std::atomic<bool> g_entryTypesUnknown{false};
}  // namespace

void SetFolderEntryTypesUnknown(bool unknown) { g_entryTypesUnknown.store(unknown); }

Folder* OpenFolder(const char* path) {
    DIR* dir = ::opendir(Resolved(path).c_str());
    if (dir == nullptr) {
        return nullptr;
    }
    return new Folder{dir};
}

bool ReadFolder(Folder* folder, FolderEntry* out) {
    if (folder == nullptr) {
        errno = EINVAL;
        return false;
    }
    int saved = errno;
    // readdir answers null both at the end and on failure; only errno tells them apart.
    errno = 0;
    struct dirent* entry = ::readdir(folder->dir);
    if (entry == nullptr) {
        // errno is deliberately not restored here: the 0, or the error, is what the caller reads
        // to tell the end from a failure.
        return false;
    }
    errno = saved;
    out->name = entry->d_name;
    if (g_entryTypesUnknown.load(std::memory_order_relaxed)) {
        out->type = EntryType::kUnknown;
        return true;
    }
    // d_type describes the entry itself, so a link is a link whatever it points to. On kUnknown a
    // caller needs LinkStatusOf to learn the type.
    switch (entry->d_type) {
    case DT_REG: out->type = EntryType::kFile; break;
    case DT_DIR: out->type = EntryType::kDirectory; break;
    case DT_LNK: out->type = EntryType::kLink; break;
    case DT_UNKNOWN: out->type = EntryType::kUnknown; break;
    // Sockets, pipes and devices.
    default: out->type = EntryType::kOther; break;
    }
    return true;
}

// Null is accepted. Keeping errno lets a caller close the folder first and then still examine the
// error of its last ReadFolder.
void CloseFolder(Folder* folder) {
    if (folder != nullptr) {
        int saved = errno;
        ::closedir(folder->dir);
        errno = saved;
        delete folder;
    }
}

}  // namespace Zentrova::Platform
