#include "Shared/Shared/Util/Permissions.h"

#include <vector>

#include "System/File/File.h"
#include "System/Platform/File.h"
#include "System/Platform/Folders.h"
#include "System/System/DirectoryWalk.h"

namespace Shared {

namespace Platform = Zentrova::Platform;

namespace {

constexpr const char* kProbeSuffix = ".temp_827236_";
constexpr uint32_t kAllBits = 0777;
constexpr uint32_t kFileBits = 0666;
constexpr uint32_t kRunBits = 0111;
constexpr size_t kPathBuffer = 1024;

// Whether a folder can be made beside the path's name, which a path that does not exist yet or one
// the permission check misjudges still allows. An existing folder is probed inside: beside it only the
// parent's rights would show, and a read-only folder in a writable one would count as writable.
bool CanCreateBeside(const char* path) {
    std::string probe = path;
    if (!probe.empty() && probe.back() != '/' && Zentrova::File::IsDirectory(path)) {
        probe += '/';
    }
    probe += kProbeSuffix;
    const bool existed = Zentrova::File::IsDirectory(probe.c_str());
    if (!Zentrova::File::CreateDirectoryEx(probe.c_str(), false, false)) {
        return false;
    }
    // Someone else's folder of that name is not ours to remove.
    if (!existed) {
        Zentrova::File::RemoveDirectory(probe.c_str());
    }
    return true;
}

// Adds the open bits to one entry. Links are left alone: chmod would reach through them to whatever
// they point at, which need not lie inside the tree at all.
bool OpenEntry(const std::string& path, bool followLink, bool* isFolder) {
    Platform::FileStatus status;
    *isFolder = false;
    if (!(followLink ? Platform::StatusOf(path.c_str(), &status)
                     : Platform::LinkStatusOf(path.c_str(), &status))) {
        return false;
    }
    if (status.isLink) {
        return true;
    }
    *isFolder = status.isDirectory;
    uint32_t wanted = status.isDirectory ? kAllBits : kFileBits;
    if (!status.isDirectory && (status.permissions & kRunBits) != 0) {
        wanted = kAllBits;
    }
    const uint32_t bits = status.permissions | wanted;
    return bits == status.permissions || Platform::SetPermissions(path.c_str(), bits);
}

// The folder's entries depth first, each before what lies below it; goes on after a failure.
bool OpenBelow(const std::string& folder) {
    std::vector<std::string> names;
    Zentrova::System::NameCollector collector;
    collector.names = &names;
    bool ok = Zentrova::File::ProcessDir(folder.c_str(), &collector, &Zentrova::System::CollectEntry, true);
    for (const std::string& name : names) {
        char child[kPathBuffer];
        Zentrova::File::JoinPath(child, sizeof(child), folder.c_str(), name.c_str());
        bool isFolder = false;
        ok = OpenEntry(child, false, &isFolder) && ok;
        if (isFolder) {
            ok = OpenBelow(child) && ok;
        }
    }
    return ok;
}

bool OpenTree(const char* path) {
    bool isFolder = false;
    bool ok = OpenEntry(path, true, &isFolder);
    if (isFolder) {
        ok = OpenBelow(path) && ok;
    }
    return ok;
}

}  // namespace

bool IsRunningAsRoot() { return Platform::IsSuperuser(); }

bool CheckFileAccess(const char* path, uint32_t flags) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    if ((flags & kAccessRead) != 0 && !Platform::CanAccess(path, Platform::kAccessReadable)) {
        return false;
    }
    if ((flags & kAccessExecute) != 0 && !Platform::CanAccess(path, Platform::kAccessRunnable)) {
        return false;
    }
    if ((flags & kAccessWrite) != 0 && !Platform::CanAccess(path, Platform::kAccessWritable) &&
        !CanCreateBeside(path)) {
        return false;
    }
    return true;
}

bool CheckPermissionBits(const char* path, uint32_t flags) {
    Platform::FileStatus status;
    if (path == nullptr || !Platform::StatusOf(path, &status)) {
        return true;
    }
    return ((flags & kAccessRead) == 0 || (status.permissions & 0444) != 0) &&
           ((flags & kAccessWrite) == 0 || (status.permissions & 0222) != 0) &&
           ((flags & kAccessExecute) == 0 || (status.permissions & 0111) != 0);
}

bool EnsureFullPermissions(const char* path) {
    Platform::FileStatus status;
    if (path == nullptr || !Platform::StatusOf(path, &status)) {
        return false;
    }
    if ((status.permissions & kAllBits) == kAllBits) {
        return true;
    }
    return OpenTree(path);
}

bool MakeWorldWritable(const char* path) { return path != nullptr && *path != '\0' && OpenTree(path); }

std::string GetDataFolder(uint32_t folder) {
    std::string path;
    if (folder == kDataFolderPreferences) {
        return Platform::PreferencesFolder(&path) ? path : std::string();
    }
    return Platform::SharedFolder(&path) ? path + "/Zentrova" : std::string();
}

bool EnsureDataFolder(uint32_t folder) {
    const std::string path = GetDataFolder(folder);
    if (path.empty()) {
        return false;
    }
    if (Zentrova::File::IsDirectory(path.c_str())) {
        // The preferences folder is the user's own; opening it would let others change its settings.
        return folder == kDataFolderPreferences || EnsureFullPermissions(path.c_str());
    }
    // Not the exact-permissions form: with parents it would also reset every folder above to 0755.
    return Zentrova::File::CreateDirectoryEx(path.c_str(), true, false);
}

bool IsDataFolderReadable(uint32_t folder) {
    const std::string path = GetDataFolder(folder);
    return !path.empty() && Zentrova::File::IsDirectory(path.c_str()) &&
           CheckFileAccess(path.c_str(), kAccessRead);
}

}  // namespace Shared
