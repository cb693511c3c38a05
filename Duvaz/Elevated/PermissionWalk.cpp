#include "Duvaz/Elevated/PermissionWalk.h"

#include <strings.h>

#include <atomic>

#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Log/Log.h"
#include "Shared/Shared/Util/Permissions.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Platform/File.h"
#include "System/Platform/SafeFiles.h"
#include "System/Streaming/FileLayer.h"
#include "System/String/Text.h"

namespace Duvaz {

namespace {

constexpr size_t kPathSize = 1024;
constexpr uint32_t kFullAccess = Shared::kAccessRead | Shared::kAccessWrite | Shared::kAccessExecute;
constexpr uint32_t kPlainFileAttributes = Zentrova::File::kAttributeFile;

const PermissionWalkHooks kRealHooks = {&Shared::CheckFileAccess, &Admin::FixFolderPermissions,
                                        &Admin::FixFilePermissions, &Admin::FixFileAttributes};
std::atomic<const PermissionWalkHooks*> g_hooks{&kRealHooks};

int32_t StartWalk(const char* path, uint32_t depth, PermissionSkipFilter filter, bool elevate) {
    PermissionWalk walk;
    InitPermissionWalk(&walk);
    walk.depth = depth;
    walk.elevate = elevate;
    if (filter != nullptr) {
        walk.skipFilter = filter;
    }
    if (path != nullptr && Zentrova::File::IsDirectoryOnStack(walk.stack, path)) {
        const std::string posix = Zentrova::File::MakePosixPath(path);
        if (!Zentrova::Platform::RealPath(posix.c_str(), &walk.startFolder)) {
            walk.startFolder = posix;
        }
        const Zentrova::File::DirEntry start{path, "", &walk, 1};
        FixPermissionsEntry(&start);
    }
    return walk.errorCode;
}

// Records the code and stops the walk when repairs are not allowed, else answers the repair's verdict.
bool RepairOrStop(PermissionWalk* walk, int32_t failureCode, const char* action, const std::string& path,
                  int32_t (*repair)(const std::string&, const std::string&)) {
    if (!walk->elevate) {
        walk->errorCode = failureCode;
        return false;
    }
    return ReportPermissionFixResult(repair(path, walk->startFolder), action, path.c_str(), walk, failureCode);
}

}  // namespace

void InitPermissionWalk(PermissionWalk* walk) {
    walk->depth = 0;
    walk->errorCode = 0;
    walk->elevate = true;
    walk->skipFilter = &PermissionWalkSkipFilter;
    Zentrova::File::LocalStackRef(&walk->stack);
}

int32_t FixPermissionsIfExists(const char* path, uint32_t depth, PermissionSkipFilter filter) {
    return StartWalk(path, depth, filter, true);
}

bool CheckPermissionsIfExists(const char* path, uint32_t depth, PermissionSkipFilter filter) {
    return StartWalk(path, depth, filter, false) == 0;
}

bool FixPermissionsEntry(const Zentrova::File::DirEntry* entry) {
    auto* walk = static_cast<PermissionWalk*>(entry->context);
    const PermissionWalkHooks& hooks = *g_hooks.load();
    const bool isFolder = entry->isDirectory != 0;
    char joined[kPathSize];
    if (entry->name == nullptr || *entry->name == '\0') {
        Zentrova::File::JoinPath(joined, sizeof(joined), entry->directory, "");
    } else {
        Zentrova::File::JoinPath(joined, sizeof(joined), entry->directory, entry->name);
    }
    if (!isFolder && walk->skipFilter != nullptr && walk->skipFilter(entry->name)) {
        return true;
    }
    // A link is taken as what it points at, and only inside the start folder.
    Zentrova::Platform::FileStatus status;
    if (Zentrova::Platform::LinkStatusOf(joined, &status) && status.isLink) {
        std::string target;
        if (!Zentrova::Platform::RealPath(joined, &target) || walk->startFolder.empty() ||
            !Admin::IsSameOrBelow(target, walk->startFolder) || target.size() >= sizeof(joined)) {
            return true;
        }
        Zentrova::String::Copy(joined, target.c_str(), sizeof(joined));
    }
    const std::string path = joined;
    if (isFolder ? !Zentrova::File::IsLocalDirectory(joined) : !Zentrova::File::IsLocalFile(joined)) {
        return true;
    }
    // A file needs the run right only when it is a program: data is never made runnable.
    const uint32_t wanted =
        isFolder || Zentrova::Platform::IsProgramFile(path) ? kFullAccess : kFullAccess & ~Shared::kAccessExecute;
    if (!hooks.checkAccess(joined, wanted)) {
        const bool goOn = isFolder ? RepairOrStop(walk, kPermissionFolderAccess, "fix the folder permissions", path,
                                                  hooks.fixFolder)
                                   : RepairOrStop(walk, kPermissionFileAccess, "fix the file permissions", path,
                                                  hooks.fixFile);
        if (!goOn) {
            return false;
        }
    }
    if (!isFolder) {
        Zentrova::File::FileInfo info{};
        const bool read = Zentrova::File::GetFileInfoOnStack(walk->stack, joined, &info);
        if (!read) {
            LogPrintf(kAgentErrorsLog, 0, "Duvaz failed to get the file info of '%s'.\n", joined);
        }
        if (!read || (info.attributes & Zentrova::File::kAttributeReadOnly) != 0) {
            if (!walk->elevate) {
                walk->errorCode = kPermissionAttributes;
                return false;
            }
            if (!ReportPermissionFixResult(hooks.fixAttributes(path, kPlainFileAttributes), "set the file attributes",
                                           joined, walk, kPermissionAttributes)) {
                return false;
            }
        }
    } else if (walk->depth != 0) {
        --walk->depth;
        Zentrova::File::ProcessDirFast(walk->stack, joined, walk, &FixPermissionsEntry, false);
        ++walk->depth;
    }
    return true;
}

bool ReportPermissionFixResult(int32_t result, const char* action, const char* path, PermissionWalk* walk,
                               int32_t failureCode) {
    int32_t recorded = 0;
    switch (result) {
        case Admin::kResultBadMode:
        case Admin::kResultNotDelivered:
            recorded = kPermissionNotDelivered;
            break;
        case Admin::kResultDeclined:
            recorded = kPermissionDeclined;
            break;
        case Admin::kResultUnavailable:
            recorded = kPermissionUnavailable;
            break;
        case Admin::kResultSucceeded:
            LogPrintf(kDuvazLog, 0, "Duvaz successfully %s of '%s'.\n", action, path);
            return true;
        case Admin::kResultFailed:
            LogPrintf(kAgentErrorsLog, 0, "AgentAsAdmin failed to %s of '%s'.\n", action, path);
            walk->errorCode = failureCode;
            return true;
        default:
            return true;
    }
    LogPrintf(kAgentErrorsLog, 0, "Duvaz failed launch AgentAsAdmin (%d) to %s of '%s'.\n", result, action, path);
    walk->errorCode = recorded;
    return false;
}

bool PermissionWalkSkipFilter(const char* name) {
    const char* extension = Zentrova::String::GetExtension(name);
    if (extension == nullptr) {
        return false;
    }
    return strcasecmp(extension, "DS_Store") == 0 || strcasecmp(extension, "log") == 0 ||
           (strcasecmp(extension, "lock") == 0 && Zentrova::Streaming::IsStreamingEnabled());
}

void SetPermissionWalkHooks(const PermissionWalkHooks* hooks) { g_hooks = hooks != nullptr ? hooks : &kRealHooks; }

}  // namespace Duvaz
