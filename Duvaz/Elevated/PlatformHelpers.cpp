/*
 * Finds folders for the acting user and wraps a few process operations of the platform layer.
 * ResolveRootFolder turns a root name into a kind by its hash, GetSpecialFolderPath turns the kind
 * into a path, and UserFolder or GetGamesFolder looks that path up, with MakeMissingFolder
 * creating it for the kinds that want it. An empty string is the sign of failure all along that
 * way. Nothing is cached here, so the paths follow the acting user and the games folder setting at
 * the time of the call.
 */
#include "Duvaz/Elevated/PlatformHelpers.h"

#include <signal.h>

#include <vector>

#include "Duvaz/Elevated/ActingUser.h"
#include "System/Hash/Hash.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Media.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/Platform/Windows.h"
#include "System/Process/Process.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

namespace P = Zentrova::Platform;

namespace {

// The pause follows every round, the last one too, so a search without result takes at least 3 x
// 250 = 750 ms.
constexpr int kChildSearchRounds = 3;
constexpr uint32_t kChildSearchPauseMs = 250;
constexpr uint32_t kNewFolderMode = 0755;

// Makes the folder with its missing parents, which belong to the acting user; false when that fails.
bool MakeMissingFolder(const std::string& folder) {
    // An entry that is already there is left as it is; mode and owner are given only to folders
    // made here.
    if (P::EntryKindOf(folder) != P::EntryKind::kMissing) {
        return true;
    }
    std::string resolved;
    return P::ResolveExistingPrefix(folder, &resolved) &&
           P::MakeFolderTree(resolved, kNewFolderMode, Admin::NewEntryOwner());
}

// The folder of the kind, made when missing and asked for.
std::string UserFolder(P::UserFolderKind kind, bool create) {
    // With create false the path may name a folder that does not exist. With create true a folder
    // that cannot be made gives "".
    std::string folder;
    if (!Admin::ActingUserFolder(kind, &folder) || (create && !MakeMissingFolder(folder))) {
        return std::string();
    }
    return folder;
}

}  // namespace

// The home is looked up first, so without one even an absolute setting gives "". With home
// "/home/u" the setting "~/My Games/" becomes "My Games/", then "/home/u/My Games/", then
// "/home/u/My Games".
std::string GetGamesFolder() {
    std::string home;
    if (!Admin::ActingUserFolder(P::UserFolderKind::kHome, &home)) {
        return std::string();
    }
    std::string folder = P::GamesFolderSetting();
    if (folder.compare(0, 2, "~/") == 0) {
        folder.erase(0, 2);
    }
    // Tested after the "~/" is cut off, so a setting of just "~/" means Games as well.
    if (folder.empty()) {
        folder = "Games";
    }
    // A home of "/" is left out of the join, which would otherwise give "//Games".
    if (folder[0] != '/') {
        folder = (home == "/" ? std::string() : home) + "/" + folder;
    }
    // The size test keeps a folder of "/" from becoming empty.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

// Kinds 1, 6, 7, 8 and 14, which ResolveRootFolder can pass, have no case here and give "".
std::string GetSpecialFolderPath(int32_t kind, bool /*create*/) {
    switch (kind) {
        case 4:
        case 5:
            return UserFolder(P::UserFolderKind::kDesktop, false);
        case 9: {
            // The folder games install into by default, with its separator as the form shows it.
            const std::string games = GetGamesFolder();
            return !games.empty() && MakeMissingFolder(games) ? (games == "/" ? games : games + "/") : std::string();
        }
        case 10:
            return UserFolder(P::UserFolderKind::kDocuments, true);
        case 11:
            return UserFolder(P::UserFolderKind::kPreferences, true);
        case 12:
            return UserFolder(P::UserFolderKind::kShared, true);
        case 13:
            return UserFolder(P::UserFolderKind::kTemporary, true);
        default:
            return std::string();
    }
}

std::string GetSystemFolder() { return "/usr"; }

bool IsOnRemovableMedia(const char* path) { return path != nullptr && P::IsOnRemovableDevice(path); }

bool FindChildProcessOf(int32_t parentPid, int32_t* pid, std::string* bundlePath) {
    for (int round = 0; round < kChildSearchRounds; ++round) {
        // Listed anew in each round, so a child that starts during a pause is still found.
        std::vector<int32_t> ids;
        P::ListProcessIds(&ids);
        for (int32_t id : ids) {
            int32_t parent = 0;
            std::string location;
            // A child without a bundle location is passed over. The outputs are written only on a
            // match, the first in listing order.
            if (P::ParentProcessId(id, &parent) && parent == parentPid && P::ProcessIsLive(id) &&
                Zentrova::Process::GetBundleLocation(id, &location)) {
                *pid = id;
                *bundlePath = location;
                return true;
            }
        }
        Zentrova::Thread::SleepMs(kChildSearchPauseMs);
    }
    return false;
}

bool KillProcess(int32_t pid) {
    if (pid >= 1) {
        P::KillProcess(pid);
    }
    return true;
}

// The id is tested first, so the platform calls never get one below 1.
bool BringProcessToFront(int32_t pid) { return pid >= 1 && P::ProcessIsLive(pid) && P::RaiseProcessWindows(pid); }

bool IsSecondLogonAvailable() { return true; }

bool JsonInsertBoolean(json::Object& object, const std::string& name, bool value) {
    object[name] = json::Boolean(value);
    return true;
}

namespace Util {

bool ResolveRootFolder(const char* name, const char* givenFolder, std::string* out) {
    static const struct {
        uint32_t hash;
        int32_t kind;  // 0: the given folder
    } kRoots[] = {{0xad960e5a, 1},  {0x7c65b65e, 4},  {0x841a3877, 5},  {0xe442b34b, 6},  {0x8b51b822, 7},
                  {0x3ab036eb, 8},  {0xe1326dc6, 9},  {0xf22731ee, 10}, {0xe038427b, 11}, {0x43cfe8cd, 12},
                  {0x64604569, 13}, {0x1821d53d, 14}, {0x89f58de5, 0}};
    // Emptied before givenFolder is read, so givenFolder must not point into *out.
    out->clear();
    const uint32_t hash = Zentrova::Hash::FNV1aSeededString(name, Zentrova::Hash::kFnv32Basis);
    for (const auto& root : kRoots) {
        if (root.hash == hash) {
            *out = root.kind == 0 ? std::string(givenFolder != nullptr ? givenFolder : "")
                                  : GetSpecialFolderPath(root.kind);
            break;
        }
    }
    // False covers an unknown name, a kind without a folder, a folder that could not be made, and
    // an empty or null givenFolder.
    return !out->empty();
}

}  // namespace Util

}  // namespace Duvaz
