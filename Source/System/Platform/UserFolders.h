// Platform services: the folders of a user account. See Platform.h.
//
// A process that works for another user (the elevated agent runs as root for the user whose agent
// started it) cannot take that user's folders from its own environment, which is root's or whatever
// the elevation tool left: it names them from the account entry (getpwuid) and the XDG defaults
// below its home, reading the user-dirs file found there. Every call is thread-safe, never raises and
// answers false (outputs untouched) when the account or the folder cannot be named; paths are
// absolute, without a trailing '/'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zentrova::Platform {

struct UserAccount {
    uint32_t uid = 0xFFFFFFFFu;
    uint32_t gid = 0xFFFFFFFFu;  // the account's primary group
    std::string home;
    std::string name;  // the login name
};

// The account entry of the user id; false when there is none or its home is not absolute.
bool FindUserAccount(uint32_t uid, UserAccount* out);
// The home folders of every account of the system ("/" left out), in the order of the database.
bool ListAccountHomeFolders(std::vector<std::string>* out);

enum class UserFolderKind {
    kHome,
    kDesktop,             // XDG_DESKTOP_DIR of the user-dirs file, default ~/Desktop
    kDocuments,           // XDG_DOCUMENTS_DIR, default ~/Documents
    kPreferences,         // ~/.config
    kApplicationSupport,  // ~/.local/share
    kCaches,              // ~/.cache
    kTemporary,           // the folder for temporary items: $TMPDIR of this process's own user, else /tmp
    kShared,              // the shared-folder setting when one was made, else ~/.local/share/Zentrova/Shared
};
// The folder of that kind for the account, from its home and the XDG defaults; the environment of
// this process is never read.
bool UserFolderOf(const UserAccount& account, UserFolderKind kind, std::string* out);
// The same for the user this process runs as, from its environment as the XDG rules say
// (Folders.h).
bool OwnUserFolder(UserFolderKind kind, std::string* out);

}  // namespace Zentrova::Platform
