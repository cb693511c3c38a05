#include "System/Platform/SafeFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <strings.h>
#include <vector>

#include "System/Platform/File.h"

namespace Zentrova::Platform {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
constexpr uint32_t kGroupOrOtherWrite = 022;

std::string JoinComponent(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ParentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(-1); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

int OpenFolderAt(int folder, const char* name) {
    return ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool HasOwner(const struct stat& status, const EntryOwner& owner) { return !owner.set || status.st_uid == owner.uid; }

// The owner first (a change of owner may clear set-id bits), then the bits.
// What a tree walk changes: bits added to folders and to regular files, an owner given first, and
// optionally only the entries one user owns (the others, and what lies below them, left alone).
struct TreeChange {
    uint32_t folderBits = 0;
    uint32_t fileBits = 0;
    EntryOwner owner;
    bool onlyOwned = false;
    uint32_t ownerUid = 0;
    bool installedModes = false;  // files get their installed mode instead of fileBits
};

constexpr size_t kHeadBytes = 4;

// The first bytes of the regular file name in folder (not following a link); fewer, or none, when
// it is shorter or cannot be read.
size_t ReadHeadAt(int folder, const char* name, unsigned char* head) {
    Descriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0) {
        return 0;
    }
    size_t got = 0;
    while (got < kHeadBytes) {
        const ssize_t n = ::read(file.Get(), head + got, kHeadBytes - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

bool Applies(const struct stat& status, const TreeChange& change) {
    return !change.onlyOwned || status.st_uid == change.ownerUid;
}

bool AddBits(int folder, const char* name, const std::string& where, const struct stat& status,
             const TreeChange& change) {
    const uint32_t bits = S_ISDIR(status.st_mode) ? change.folderBits : change.fileBits;
    mode_t mode = status.st_mode;
    if (!HasOwner(status, change.owner)) {
        struct stat changed;
        if (::fchownat(folder, name, change.owner.uid, change.owner.gid, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::fstatat(folder, name, &changed, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        mode = changed.st_mode;
    }
    mode_t wanted = static_cast<mode_t>((mode | bits) & 07777);
    if (change.installedModes && S_ISREG(status.st_mode)) {
        unsigned char head[kHeadBytes];
        size_t got = ReadHeadAt(folder, name, head);
        // A file its owner may not read shows its header once the owner may.
        if (got == 0 && (mode & 0400) == 0 && ::fchmodat(folder, name, (mode | 0400) & 07777, AT_SYMLINK_NOFOLLOW) == 0) {
            mode = static_cast<mode_t>(mode | 0400);
            got = ReadHeadAt(folder, name, head);
        }
        wanted = static_cast<mode_t>(InstalledFileMode(where, head, got));
    }
    return (mode & 07777) == wanted || ::fchmodat(folder, name, wanted, AT_SYMLINK_NOFOLLOW) == 0;
}

// Every folder and regular file below the open folder (at path where); goes on after a failure.
bool AddBitsBelow(int folder, const std::string& where, const TreeChange& change) {
    const int listing = ::dup(folder);
    if (listing < 0) {
        return false;
    }
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return false;
    }
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if ((name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0')) {
            continue;
        }
        struct stat status;
        if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (!Applies(status, change)) {
            continue;
        }
        const std::string path = JoinComponent(where, name);
        if (S_ISDIR(status.st_mode)) {
            // The bits first: a folder without them may not open for the walk.
            ok = AddBits(folder, name, path, status, change) && ok;
            Descriptor child(OpenFolderAt(folder, name));
            ok = child.Get() >= 0 && AddBitsBelow(child.Get(), path, change) && ok;
        } else if (S_ISREG(status.st_mode)) {
            ok = AddBits(folder, name, path, status, change) && ok;
        }
    }
    ::closedir(dir);
    return ok;
}

// The entry itself; a symbolic link fails (ELOOP).
bool StatusOfEntry(const std::string& path, struct stat* status) {
    if (::lstat(path.c_str(), status) != 0) {
        return false;
    }
    if (S_ISLNK(status->st_mode)) {
        errno = ELOOP;
        return false;
    }
    return true;
}

// The tree at path; a path that is a link fails (ELOOP).
bool ChangeTree(const std::string& path, const TreeChange& change, bool skipWhenHeld) {
    struct stat status;
    if (!StatusOfEntry(path, &status)) {
        return false;
    }
    const uint32_t bits = S_ISDIR(status.st_mode) ? change.folderBits : change.fileBits;
    if (skipWhenHeld && (status.st_mode & bits) == bits && HasOwner(status, change.owner)) {
        return true;
    }
    if (!Applies(status, change)) {
        errno = EPERM;
        return false;
    }
    bool ok = AddBits(AT_FDCWD, path.c_str(), path, status, change);
    if (S_ISDIR(status.st_mode)) {
        Descriptor folder(OpenFolderAt(AT_FDCWD, path.c_str()));
        ok = folder.Get() >= 0 && AddBitsBelow(folder.Get(), path, change) && ok;
    }
    return ok;
}

bool IsTrustedEntry(const struct stat& status, uint32_t uid) {
    return (status.st_uid == 0 || status.st_uid == uid) && (status.st_mode & kGroupOrOtherWrite) == 0;
}

}  // namespace

std::deque<std::string> SplitPathComponents(const std::string& path) {
    std::deque<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            components.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return components;
}

bool ResolveExistingPrefix(const std::string& path, std::string* out) {
    std::string text = path;
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (text.empty() || text[0] != '/') {
        return false;
    }
    std::deque<std::string> pending = SplitPathComponents(text);
    std::string resolved = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string component = pending.front();
        pending.pop_front();
        if (component == ".") {
            continue;
        }
        if (component == "..") {
            resolved = ParentOf(resolved);
            continue;
        }
        std::string candidate = JoinComponent(resolved, component);
        struct stat status;
        bool exists = ::lstat(candidate.c_str(), &status) == 0;
        if (!exists) {
            const std::string spelled = ResolveCase(candidate.c_str());
            if (spelled != candidate && ::lstat(spelled.c_str(), &status) == 0) {
                candidate = spelled;
                exists = true;
            }
        }
        if (exists && S_ISLNK(status.st_mode)) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return false;
            }
            std::string text;
            if (!ReadSymbolicLink(candidate, &text)) {
                return false;
            }
            std::deque<std::string> parts = SplitPathComponents(text);
            pending.insert(pending.begin(), parts.begin(), parts.end());
            if (!text.empty() && text[0] == '/') {
                resolved = "/";
            }
            continue;
        }
        resolved = candidate;
    }
    *out = resolved;
    return true;
}

bool MakeFolderTree(const std::string& path, uint32_t mode, const EntryOwner& owner) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    Descriptor folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0) {
        return false;
    }
    for (const std::string& component : SplitPathComponents(path)) {
        if (component == "." || component == "..") {
            errno = EINVAL;
            return false;
        }
        int next = OpenFolderAt(folder.Get(), component.c_str());
        if (next < 0 && errno == ENOENT) {
            const bool made = ::mkdirat(folder.Get(), component.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
                return false;
            }
            next = OpenFolderAt(folder.Get(), component.c_str());
            if (next < 0) {
                return false;
            }
            // Private until it has its owner and its mode.
            if (made && ((owner.set && ::fchown(next, owner.uid, owner.gid) != 0) ||
                         ::fchmod(next, static_cast<mode_t>(mode & 07777)) != 0)) {
                Descriptor failed(next);
                return false;
            }
        }
        if (next < 0) {
            return false;
        }
        folder.Reset(next);
    }
    return true;
}

bool AddPermissionsInTree(const std::string& path, uint32_t bits, const EntryOwner& owner) {
    TreeChange change;
    change.folderBits = bits;
    change.fileBits = bits;
    change.owner = owner;
    return ChangeTree(path, change, true);
}

bool RepairInstalledTree(const std::string& path, const EntryOwner& owner) {
    TreeChange change;
    change.folderBits = 0700;
    change.fileBits = 0600;
    change.owner = owner;
    change.installedModes = true;
    return ChangeTree(path, change, false);
}

bool IsProgramFile(const std::string& path, const void* head, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(head);
    if ((size >= 4 && std::memcmp(bytes, "\x7f" "ELF", 4) == 0) || (size >= 2 && bytes[0] == '#' && bytes[1] == '!')) {
        return true;
    }
    // <anything>.app/Contents/MacOS/ above the file.
    const std::deque<std::string> parts = SplitPathComponents(path);
    for (size_t i = 0; i + 3 < parts.size(); ++i) {
        const std::string& bundle = parts[i];
        if (bundle.size() > 4 && ::strcasecmp(bundle.c_str() + bundle.size() - 4, ".app") == 0 &&
            ::strcasecmp(parts[i + 1].c_str(), "Contents") == 0 && ::strcasecmp(parts[i + 2].c_str(), "MacOS") == 0) {
            return true;
        }
    }
    return false;
}

bool IsProgramFile(const std::string& path) {
    unsigned char head[kHeadBytes];
    struct stat status;
    return StatusOfEntry(path, &status) && S_ISREG(status.st_mode) &&
           IsProgramFile(path, head, ReadHeadAt(AT_FDCWD, path.c_str(), head));
}

uint32_t InstalledFileMode(const std::string& path, const void* head, size_t size) {
    return IsProgramFile(path, head, size) ? kInstalledProgramMode : kInstalledDataMode;
}

bool MarkProgramRunnable(const std::string& path) {
    struct stat status;
    if (!StatusOfEntry(path, &status)) {
        return false;
    }
    unsigned char head[kHeadBytes];
    // An empty file (a placeholder) has no head to read.
    const size_t headSize = S_ISREG(status.st_mode) && status.st_size != 0 ? ReadHeadAt(AT_FDCWD, path.c_str(), head) : 0;
    if (!S_ISREG(status.st_mode) || !IsProgramFile(path, head, headSize)) {
        return true;
    }
    // Whoever may read it may run it: 0644 becomes 0755, a private 0600 stays private as 0700.
    const mode_t mode = status.st_mode & 07777;
    const mode_t wanted = static_cast<mode_t>((mode | ((mode & 0444) >> 2)) & ~kGroupOrOtherWrite);
    return mode == wanted || ::fchmodat(AT_FDCWD, path.c_str(), wanted, AT_SYMLINK_NOFOLLOW) == 0;
}

bool AddOwnerRightsInTree(const std::string& path, uint32_t uid) {
    TreeChange change;
    change.folderBits = 0700;
    change.fileBits = 0600;
    change.onlyOwned = true;
    change.ownerUid = uid;
    return ChangeTree(path, change, false);
}

bool ChangePermissionBits(const std::string& path, uint32_t add, uint32_t remove) {
    struct stat status;
    if (!StatusOfEntry(path, &status)) {
        return false;
    }
    const mode_t wanted = static_cast<mode_t>(((status.st_mode | add) & ~remove) & 07777);
    return (status.st_mode & 07777) == wanted || ::fchmodat(AT_FDCWD, path.c_str(), wanted, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsTrustedProgram(const std::string& path, uint32_t uid, std::string* reason) {
    auto refuse = [reason](const std::string& why) {
        *reason = why;
        return false;
    };
    if (path.empty() || path[0] != '/') {
        return refuse("the path is not absolute");
    }
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        return refuse("it does not exist");
    }
    if (!S_ISREG(status.st_mode)) {
        return refuse("it is not a regular file");
    }
    if (!IsTrustedEntry(status, uid)) {
        return refuse("it belongs to another user or others may change it");
    }
    std::string folder = path;
    do {
        folder = ParentOf(folder);
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return refuse("the folder " + folder + " is not a plain folder");
        }
        if (!IsTrustedEntry(status, uid)) {
            return refuse("the folder " + folder + " belongs to another user or others may write to it");
        }
    } while (folder != "/");
    return true;
}

EntryKind EntryKindOf(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        return EntryKind::kMissing;
    }
    if (S_ISLNK(status.st_mode)) {
        return EntryKind::kLink;
    }
    if (S_ISDIR(status.st_mode)) {
        return EntryKind::kFolder;
    }
    return S_ISREG(status.st_mode) ? EntryKind::kFile : EntryKind::kOther;
}

bool MakeSymbolicLink(const std::string& target, const std::string& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool ReadSymbolicLink(const std::string& link, std::string* target) {
    std::vector<char> text(PATH_MAX + 1);
    const ssize_t length = ::readlink(link.c_str(), text.data(), text.size() - 1);
    if (length < 0) {
        return false;
    }
    target->assign(text.data(), static_cast<size_t>(length));
    return true;
}

namespace {

bool WriteAllAndSetMode(int fd, const std::string& bytes, uint32_t mode) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
}

}  // namespace

bool WriteNewFile(const std::string& path, const std::string& bytes, uint32_t mode) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return file.Get() >= 0 && WriteAllAndSetMode(file.Get(), bytes, mode);
}

bool WriteUniqueFile(std::string* pattern, size_t suffixLength, const std::string& bytes, uint32_t mode) {
    if (pattern == nullptr || suffixLength > INT_MAX) {
        errno = EINVAL;
        return false;
    }
    std::string path = *pattern;
    Descriptor file(::mkostemps(path.data(), static_cast<int>(suffixLength), O_CLOEXEC));
    if (file.Get() < 0) {
        return false;
    }
    if (!WriteAllAndSetMode(file.Get(), bytes, mode)) {
        const int error = errno;
        ::unlink(path.c_str());
        errno = error;
        return false;
    }
    *pattern = std::move(path);
    return true;
}

bool SetEntryOwner(const std::string& path, const EntryOwner& owner) {
    return !owner.set || ::lchown(path.c_str(), owner.uid, owner.gid) == 0;
}

}  // namespace Zentrova::Platform
