/*
 * Names the folders of a user account in two ways. For another user, FindUserAccount reads the
 * account entry and UserFolderOf builds paths from its home; for the process's own user,
 * OwnUserFolder hands each kind to the matching call of Folders.h. Both account lookups pass their
 * entries through FromEntry, which turns down homes that are not absolute and trims the rest.
 */
#include "System/Platform/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "System/Platform/Folders.h"

namespace Zentrova::Platform {

namespace {

// Stops at one character so that "/" stays "/". "/home/u/" becomes "/home/u", and joining
// "/.config" to it then gives no double slash.
void TrimTrailingSlashes(std::string* path) {
    while (path->size() > 1 && path->back() == '/') {
        path->pop_back();
    }
}

// The home alone decides whether an entry is usable; a missing login name does not reject it. The
// strings are copied because the entry's pointers lead into the caller's scratch buffer, which
// soon goes away or is overwritten.
bool FromEntry(const struct passwd& entry, UserAccount* out) {
    if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
        return false;
    }
    out->uid = entry.pw_uid;
    out->gid = entry.pw_gid;
    out->home = entry.pw_dir;
    out->name = entry.pw_name != nullptr ? entry.pw_name : "";
    TrimTrailingSlashes(&out->home);
    return true;
}

// The account database is walked with the one cursor the C library keeps.
std::mutex& AccountWalkMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

bool FindUserAccount(uint32_t uid, UserAccount* out) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> scratch(16384);
    // An unknown user id is no error to getpwuid_r: it returns 0 and leaves found null, so both
    // have to be tested.
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    // Filled in a local first, so that out keeps its old content when the entry is refused.
    UserAccount account;
    if (!FromEntry(*found, &account)) {
        return false;
    }
    *out = account;
    return true;
}

bool ListAccountHomeFolders(std::vector<std::string>* out) {
    std::vector<std::string> homes;
    // Held from the rewind to the close of the walk. A second walk in between would rewind the
    // shared cursor, and the first could then repeat or miss accounts.
    std::lock_guard<std::mutex> guard(AccountWalkMutex());
    ::setpwent();
    struct passwd entry;
    struct passwd* next = nullptr;
    std::vector<char> scratch(16384);
    while (::getpwent_r(&entry, scratch.data(), scratch.size(), &next) == 0 && next != nullptr) {
        UserAccount account;
        // Taking "/" as a home would make every path on the system look like part of that user's
        // folder. Accounts that share a home each add it, so the list may hold duplicates.
        if (FromEntry(*next, &account) && account.home != "/") {
            homes.push_back(account.home);
        }
    }
    ::endpwent();
    *out = std::move(homes);
    return true;
}

// Works on the account handed in, which may be filled by hand, so the home is checked again here.
// The paths are only put together; this function creates no folder.
bool UserFolderOf(const UserAccount& account, UserFolderKind kind, std::string* out) {
    if (account.home.empty() || account.home[0] != '/') {
        return false;
    }
    const std::string& home = account.home;
    const std::string config = home + "/.config";
    const std::string data = home + "/.local/share";
    switch (kind) {
        case UserFolderKind::kHome:
            *out = home;
            return true;
        case UserFolderKind::kDesktop:
            // The user-dirs file is looked up below the account's own home, and the last name is
            // the default folder there.
            UserDirectoryFrom(config + "/user-dirs.dirs", home, "XDG_DESKTOP_DIR", "Desktop", out);
            return true;
        case UserFolderKind::kDocuments:
            UserDirectoryFrom(config + "/user-dirs.dirs", home, "XDG_DOCUMENTS_DIR", "Documents", out);
            return true;
        case UserFolderKind::kPreferences:
            *out = config;
            return true;
        case UserFolderKind::kApplicationSupport:
            *out = data;
            return true;
        case UserFolderKind::kCaches:
            *out = home + "/.cache";
            return true;
        case UserFolderKind::kTemporary:
            *out = "/tmp";
            return true;
        case UserFolderKind::kShared:
            // A shared-folder setting wins over the account's own folder; the path below data is
            // used only when there is none.
            if (!SharedFolderSetting(out)) {
                *out = data + "/Zentrova/Shared";
            }
            return true;
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return false;
}

bool OwnUserFolder(UserFolderKind kind, std::string* out) {
    switch (kind) {
        case UserFolderKind::kHome:
            return HomeFolder(out);
        case UserFolderKind::kDesktop:
            return DesktopFolder(out);
        case UserFolderKind::kDocuments:
            return DocumentsFolder(out);
        case UserFolderKind::kPreferences:
            return PreferencesFolder(out);
        case UserFolderKind::kApplicationSupport:
            return ApplicationSupportFolder(out);
        case UserFolderKind::kCaches:
            return CachesFolder(out);
        case UserFolderKind::kTemporary:
            // This kind has no failure to pass on, unlike the others, which return the answer of
            // their call.
            TemporaryFolder(out);
            return true;
        case UserFolderKind::kShared:
            return SharedFolder(out);
    }
    return false;
}

}  // namespace Zentrova::Platform
