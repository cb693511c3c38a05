// Platform services: file changes made safely by a process that may run as root. See Platform.h.
//
// The elevated agent changes files in folders other users may write to, so a change never goes
// through a symbolic link: folders are walked and made with descriptors opened with O_NOFOLLOW, and
// modes are changed with AT_SYMLINK_NOFOLLOW. Paths are absolute POSIX texts. Every call is
// thread-safe, never raises and answers false on failure with the system error number in errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace Zentrova::Platform {

// The components of a '/' separated path, empty ones (a doubled or trailing '/') left out.
std::deque<std::string> SplitPathComponents(const std::string& path);

// The path as the system would reach it: '\\' read as '/', "." dropped, ".." taken as the kernel
// takes it, every component that exists matched like the file layer does (its exact spelling, else
// the one that differs only in letter case) and symbolic links resolved on the longest existing
// prefix; the components below that prefix are kept as written. False for a relative or empty path.
bool ResolveExistingPrefix(const std::string& path, std::string* out);

// Who new entries belong to; with no owner they stay the creating process's.
struct EntryOwner {
    bool set = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
};
// Makes the folder and every missing folder above it: each new one gets mode by fchmod (whatever
// the process's creation mask) and, when given, the owner by fchown. Existing folders are left as
// they are. No component may be a symbolic link (ELOOP). True when the folder exists afterwards.
bool MakeFolderTree(const std::string& path, uint32_t mode, const EntryOwner& owner);

// Adds bits to the permissions of path and, for a folder, of every folder and regular file below
// it; with an owner given, each of them that another user owns goes to that owner first. Symbolic
// links are never followed or entered, and other kinds of entries (devices, sockets) are left
// alone. A path that already holds every bit (and the owner) is left as it is, with what lies
// below. A path that is a symbolic link fails (ELOOP). True only when every change was made.
bool AddPermissionsInTree(const std::string& path, uint32_t bits, const EntryOwner& owner = EntryOwner());
// Gives the owner read and write (and search on folders) on path and on every folder and regular
// file below it that uid owns; entries of other users, and what lies below them, are left alone,
// and no symbolic link is followed or entered. False (EPERM) when uid does not own path, ELOOP for
// a link, and false when any change failed.
bool AddOwnerRightsInTree(const std::string& path, uint32_t uid);

// Installed files: a program gets 0755, every other file 0644 (never group or other write). A file
// is a program when it lies in a bundle's Contents/MacOS/ folder (a folder named "*.app", letter case
// ignored) or when its first bytes (head, size of them) are an ELF header or "#!".
inline constexpr uint32_t kInstalledProgramMode = 0755;
inline constexpr uint32_t kInstalledDataMode = 0644;
bool IsProgramFile(const std::string& path, const void* head, size_t size);
// The same for the file at path, from its first bytes (a link is not followed: false).
bool IsProgramFile(const std::string& path);
uint32_t InstalledFileMode(const std::string& path, const void* head, size_t size);
// A file just written: when its first bytes (which it reads) or its place make it a program, whoever
// may read it gets the run right too (0644 becomes 0755; group and other write are taken away);
// any other file keeps its mode, a private one included. A symbolic link is not followed (ELOOP)
// and anything but a regular file is left alone. True when the entry is as said afterwards.
bool MarkProgramRunnable(const std::string& path);
// The permission repair of an installed tree: every folder gets the owner's read, write and search
// added, every regular file its installed mode (above), each of them given the owner first when one
// is given; links are never followed or entered. A path that is a link fails (ELOOP).
bool RepairInstalledTree(const std::string& path, const EntryOwner& owner = EntryOwner());

// Adds the bits add and removes the bits remove on the entry itself: a symbolic link is not
// followed and fails (ELOOP).
bool ChangePermissionBits(const std::string& path, uint32_t add, uint32_t remove);

// Whether the program may be run as root for the user uid: an absolute path of a regular file (no
// symbolic link in it) owned by root or uid, without write permission for its group or others,
// in folders each owned by root or uid and not writable by their group or others. reason gets the
// first rule that failed.
bool IsTrustedProgram(const std::string& path, uint32_t uid, std::string* reason);

// What a path is, not following a final symbolic link.
enum class EntryKind { kMissing, kFile, kFolder, kLink, kOther };
EntryKind EntryKindOf(const std::string& path);

// Makes a symbolic link at link pointing at target (the text, as given).
bool MakeSymbolicLink(const std::string& target, const std::string& link);
// The text a symbolic link holds.
bool ReadSymbolicLink(const std::string& link, std::string* target);
// Writes a new file (O_EXCL, O_NOFOLLOW) with the bytes and mode.
bool WriteNewFile(const std::string& path, const std::string& bytes, uint32_t mode);
// Makes a new file from a template whose six characters before its last suffixLength characters are
// "XXXXXX" (mkstemps), writes the bytes and gives it mode; the template becomes the file's path. A file
// that cannot be written completely is removed again.
bool WriteUniqueFile(std::string* pattern, size_t suffixLength, const std::string& bytes, uint32_t mode);
// Gives the entry itself (a link is not followed) the owner.
bool SetEntryOwner(const std::string& path, const EntryOwner& owner);

}  // namespace Zentrova::Platform
