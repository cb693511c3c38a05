#include "Duvaz/Elevated/PathGuard.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Log/Log.h"
#include "System/File/Path.h"
#include "System/Platform/File.h"
#include "System/Platform/SafeFiles.h"
#include "System/Platform/SystemFolders.h"
#include "System/Platform/UserFolders.h"

namespace Duvaz::Admin {

namespace P = Zentrova::Platform;

namespace {

// The folders a tree-wide change may not reach, each as written and as the system reaches it.
std::vector<std::string> ProtectedFolders() {
    std::vector<std::string> folders;
    P::ListAccountHomeFolders(&folders);
    for (P::UserFolderKind kind :
         {P::UserFolderKind::kHome, P::UserFolderKind::kDesktop, P::UserFolderKind::kDocuments,
          P::UserFolderKind::kPreferences, P::UserFolderKind::kApplicationSupport, P::UserFolderKind::kCaches,
          P::UserFolderKind::kTemporary, P::UserFolderKind::kShared}) {
        std::string folder;
        if (ActingUserFolder(kind, &folder)) {
            folders.push_back(folder);
        }
    }
    const size_t written = folders.size();
    for (size_t i = 0; i < written; ++i) {
        std::string resolved;
        if (P::ResolveExistingPrefix(folders[i], &resolved) && resolved != folders[i]) {
            folders.push_back(resolved);
        }
    }
    return folders;
}

}  // namespace

bool NormalisePath(const std::string& path, FinalLink final, std::string* out) {
    std::string text = Zentrova::File::MakePosixPath(path.c_str());
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    const size_t slash = text.find_last_of('/');
    const std::string name = text.substr(slash + 1);
    if (final == FinalLink::kResolve || name.empty() || name == "." || name == "..") {
        return P::ResolveExistingPrefix(text, out);
    }
    std::string folder;
    if (!P::ResolveExistingPrefix(slash == 0 ? std::string("/") : text.substr(0, slash), &folder)) {
        return false;
    }
    // The name as the file layer spells it when only its letter case differs.
    std::string joined = folder == "/" ? "/" + name : folder + "/" + name;
    if (P::EntryKindOf(joined) == P::EntryKind::kMissing) {
        const std::string spelled = P::ResolveCase(joined.c_str());
        if (P::EntryKindOf(spelled) != P::EntryKind::kMissing) {
            joined = spelled;
        }
    }
    *out = joined;
    return true;
}

namespace {

bool Refuse(const char* command, const std::string& path, const char* why) {
    LogPrintf(kAgentErrorsLog, 0, "Refused operation: %s path=\"%s\" (%s)\n", command, path.c_str(), why);
    return false;
}

}  // namespace

bool IsSameOrBelow(const std::string& inner, const std::string& outer) {
    if (outer == "/") {
        return !inner.empty() && inner[0] == '/';
    }
    return inner.compare(0, outer.size(), outer) == 0 && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

bool IsSystemPath(const std::string& path) {
    if (P::IsSystemFolderPath(path)) {
        return true;
    }
    // The superuser's home is the system's too, unless the superuser acts for itself there.
    if (!IsSameOrBelow(path, "/root")) {
        return false;
    }
    std::string home;
    std::string resolved;
    return !ActingUserFolder(P::UserFolderKind::kHome, &home) || !P::ResolveExistingPrefix(home, &resolved) ||
           resolved != "/root";
}

bool IsHomeFolder(const std::string& path) {
    std::vector<std::string> homes;
    P::ListAccountHomeFolders(&homes);
    std::string own;
    if (ActingUserFolder(P::UserFolderKind::kHome, &own)) {
        homes.push_back(own);
    }
    for (const std::string& home : homes) {
        std::string resolved;
        if (home == path || (P::ResolveExistingPrefix(home, &resolved) && resolved == path)) {
            return true;
        }
    }
    return false;
}

bool StartsPrograms(const std::string& path) {
    std::vector<P::StartupFolders> users;
    P::StartupFolders own;
    if (ActingUserFolder(P::UserFolderKind::kHome, &own.home)) {
        ActingUserFolder(P::UserFolderKind::kPreferences, &own.preferences);
        ActingUserFolder(P::UserFolderKind::kApplicationSupport, &own.data);
        users.push_back(own);
    }
    std::vector<std::string> homes;
    P::ListAccountHomeFolders(&homes);
    for (const std::string& home : homes) {
        users.push_back({home, std::string(), std::string()});
    }
    // Each as written and as the system reaches it, as the path is resolved.
    const size_t written = users.size();
    for (size_t i = 0; i < written; ++i) {
        P::StartupFolders resolved;
        for (auto [from, to] : {std::pair{&users[i].home, &resolved.home},
                                std::pair{&users[i].preferences, &resolved.preferences},
                                std::pair{&users[i].data, &resolved.data}}) {
            if (!from->empty()) {
                P::ResolveExistingPrefix(*from, to);
            }
        }
        users.push_back(resolved);
    }
    return P::StartsPrograms(path, users);
}

bool IsProtectedTree(const std::string& path) {
    for (const std::string& folder : ProtectedFolders()) {
        if (IsSameOrBelow(folder, path)) {
            return true;
        }
    }
    return false;
}

bool IsProtectedFolder(const std::string& path) {
    for (const std::string& folder : ProtectedFolders()) {
        if (folder == path) {
            return true;
        }
    }
    return false;
}

bool IsInActingUsersFolders(const std::string& path) {
    const uint32_t uid = GetActingUser().uid;
    std::string folder = path;
    while (!folder.empty() && folder != "/") {
        P::FileStatus status;
        if (P::LinkStatusOf(folder.c_str(), &status) && status.ownerId == uid) {
            return true;
        }
        const size_t slash = folder.find_last_of('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    }
    return false;
}

bool IsInGameFolderOfActingUser(const std::string& path, const std::string& installFolder) {
    std::string folder;
    if (installFolder.empty() || !NormalisePath(installFolder, FinalLink::kResolve, &folder) ||
        P::EntryKindOf(folder) != P::EntryKind::kFolder || !IsSameOrBelow(path, folder) || IsSystemPath(folder) ||
        IsProtectedTree(folder)) {
        return false;
    }
    const uint32_t uid = GetActingUser().uid;
    std::vector<std::string> homes;
    P::ListAccountHomeFolders(&homes);
    for (const std::string& home : homes) {
        std::string resolved;
        P::FileStatus status;
        if (P::ResolveExistingPrefix(home, &resolved) && P::LinkStatusOf(resolved.c_str(), &status) &&
            status.ownerId != uid && resolved != "/" && IsSameOrBelow(folder, resolved)) {
            return false;  // another user's
        }
    }
    return true;
}

bool CheckCommandPath(const char* command, const std::string& path, PathUse use, std::string* out,
                      FinalLink final) {
    if (path.empty() || (path[0] != '/' && path[0] != '\\')) {
        return Refuse(command, path, "not an absolute path");
    }
    std::string normalised;
    if (!NormalisePath(path, final, &normalised)) {
        return Refuse(command, path, std::strerror(errno));
    }
    if (IsSystemPath(normalised)) {
        return Refuse(command, normalised, "a folder of the system");
    }
    if (use == PathUse::kTree && IsProtectedTree(normalised)) {
        return Refuse(command, normalised, "a home or user folder, or a folder above one");
    }
    *out = normalised;
    return true;
}

}  // namespace Duvaz::Admin
