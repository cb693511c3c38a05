// Every path an admin command names passes here before the command touches anything. The path is
// normalised as the system will reach it ('\\' read as '/', no "." or ".." components, letter case
// matched like the file layer does, symbolic links resolved on the longest existing prefix), and a
// command never reaches the system's own folders (the platform's list: /, /bin, /boot, /dev, /etc,
// /lib*, /proc, /sbin, /sys, /usr, /var and what lies below them, the temporary folders themselves;
// and /root unless the superuser acts for itself), nor, where it deletes, moves away or opens a whole
// tree, a home folder, the acting user's XDG folders or a folder above one. A refused path fails
// the command (2115 on the elevated side) with a line in "Logs/AgentErrors.log". Thread-safe.
#pragma once

#include <string>

namespace Duvaz::Admin {

enum class PathUse {
    kChange,  // made, changed, moved to, linked at or run
    kTree,    // deleted, moved away, or opened to everyone with all it holds
};

// Whether a symbolic link as the path's last component is resolved too, or stays the entry the
// command works on (a link that is deleted, moved or replaced, never what it points at).
enum class FinalLink { kResolve, kKeep };

// The normalised path in out; false, with the refusal logged under the command's name, when the
// path is relative or empty, cannot be resolved, or is one the use may not reach.
bool CheckCommandPath(const char* command, const std::string& path, PathUse use, std::string* out,
                      FinalLink final = FinalLink::kResolve);

// The normalised form alone: '\\' read as '/', links resolved on the longest existing prefix; with
// kKeep the folder part is resolved and the last name kept as it is (unless it is "." or "..", which
// name no entry of their own). False for a path that cannot be resolved.
bool NormalisePath(const std::string& path, FinalLink final, std::string* out);

// The tests on a normalised path.
// "/" or at or under one of the system's own folders.
bool IsSystemPath(const std::string& path);
// Equal to the home folder of an account or of the acting user.
bool IsHomeFolder(const std::string& path);
// At or below a place of the acting user's, or of an account's home folder, whose files start
// programs (a shell start-up file, autostart/ of the preferences folder ...).
bool StartsPrograms(const std::string& path);
// Equal to, or a folder above, a home folder of an account or one of the acting user's XDG folders.
bool IsProtectedTree(const std::string& path);
// Equal to one of those folders (a root folder that is one is kept even when it is empty).
bool IsProtectedFolder(const std::string& path);
// Whether the acting user owns the normalised path or a folder above it other than "/": the folders
// whose permissions the commands may repair.
bool IsInActingUsersFolders(const std::string& path);
// Whether the normalised path lies at or below installFolder (resolved here), a game folder that is
// no folder of the system, no home or user folder nor above one, and not inside the home folder of
// another user than the acting one. False for an empty installFolder.
bool IsInGameFolderOfActingUser(const std::string& path, const std::string& installFolder);
// Whether inner is outer or lies below it, compared by whole components.
bool IsSameOrBelow(const std::string& inner, const std::string& outer);

}  // namespace Duvaz::Admin
