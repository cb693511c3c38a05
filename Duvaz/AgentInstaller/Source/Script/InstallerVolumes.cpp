/*
 * Answers questions about removable volumes from a list of mounts that the platform layer
 * supplies. Each walk takes a fresh list, stores a copy in g_snapshot under g_snapshotLock, and
 * hands its callback numbers that index that copy. The root lookup and the mounted check turn such
 * a number back into a mount point, so a walk has to come before them. Path references, the
 * creation mask and the install folder's rights do not use the snapshot.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerVolumes.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Shared/Shared/Util/Permissions.h"
#include "System/File/File.h"
#include "System/Platform/File.h"
#include "System/Platform/Media.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/String/String.h"

namespace {

// Counts the terminating null, so the longest path that fits has 1023 bytes.
constexpr size_t kPathRefSize = 1024;

std::mutex g_snapshotLock;
std::vector<Zentrova::Platform::RemovableVolume> g_snapshot;

// A fresh snapshot of the removable volumes; the walk's numbers index it.
std::vector<Zentrova::Platform::RemovableVolume> TakeSnapshot() {
    // The list is gathered before the lock is taken, so the lock is held only for the copy.
    std::vector<Zentrova::Platform::RemovableVolume> volumes = Zentrova::Platform::ListRemovableVolumes();
    std::lock_guard<std::mutex> guard(g_snapshotLock);
    g_snapshot = volumes;
    return volumes;
}

// Numbers start at 1: with two volumes in the snapshot, 1 and 2 are found and 3 is refused.
bool SnapshotVolume(int16_t volume, Zentrova::Platform::RemovableVolume* out) {
    std::lock_guard<std::mutex> guard(g_snapshotLock);
    // Zero and negative numbers must be refused before the cast, which would turn -1 into a huge
    // index.
    if (volume < 1 || static_cast<size_t>(volume) > g_snapshot.size()) {
        return false;
    }
    *out = g_snapshot[static_cast<size_t>(volume) - 1];
    return true;
}

struct FindContext {
    const std::string* name;
    const std::string* relative;
    std::string found;
};

bool MatchVolume(int16_t volume, const char* name, void* context) {
    auto* find = static_cast<FindContext*>(context);
    if (!find->name->empty() && !Zentrova::String::EqualNoCase(name, find->name->c_str())) {
        return false;
    }
    // This takes g_snapshotLock again, which works because the walk holds no lock while it calls
    // back.
    const std::string root = GetVolumeRootPath(volume);
    if (root.empty()) {
        return false;
    }
    if (!find->relative->empty()) {
        std::string relative = ConvertToNativePath(*find->relative);
        // The root already ends in "/", so leading slashes are dropped: "/mnt/disc/" and
        // "/Setup/Check.txt" join to "/mnt/disc/Setup/Check.txt".
        while (!relative.empty() && relative[0] == '/') {
            relative.erase(0, 1);
        }
        if (!Zentrova::File::IsFile((root + relative).c_str())) {
            return false;
        }
    }
    find->found = ConvertToInstallerPath(root);
    return true;
}

}  // namespace

void ForEachEjectableVolume(EjectableVolumeCallback callback, void* context) {
    const std::vector<Zentrova::Platform::RemovableVolume> volumes = TakeSnapshot();
    // The index stops below 0x7FFF, so the highest number passed is 32767, the largest an int16_t
    // holds.
    for (size_t i = 0; i < volumes.size() && i < 0x7FFF; ++i) {
        if (callback(static_cast<int16_t>(i + 1), volumes[i].name.c_str(), context)) {
            return;
        }
    }
}

std::string FindVolumeContainingFile(const std::string& volumeName, const std::string& relativePath) {
    // The context only points at the caller's strings, which outlive it because the walk ends
    // before this function returns.
    FindContext context{&volumeName, &relativePath, std::string()};
    ForEachEjectableVolume(MatchVolume, &context);
    return context.found;
}

bool IsEjectableWholeMedia(const std::string& deviceName) { return Zentrova::Platform::IsRemovableDeviceName(deviceName); }

bool IsPathOnEjectableMedia(const std::string& nativePath) {
    return Zentrova::Platform::IsOnRemovableDevice(nativePath.c_str());
}

std::string GetVolumeRootPath(int16_t volume) {
    Zentrova::Platform::RemovableVolume found;
    if (!SnapshotVolume(volume, &found) || found.mountPoint.empty()) {
        return std::string();
    }
    FSRef ref;
    if (!PathToFSRef(found.mountPoint.c_str(), &ref)) {
        return std::string();
    }
    const std::string path = PathFromFSRef(ref);
    if (path.empty()) {
        return path;
    }
    // Callers append relative paths directly, so the slash is added just when it is absent; "/"
    // stays "/".
    return path.back() == '/' ? path : path + "/";
}

bool VolumeExists(int16_t volume) {
    Zentrova::Platform::RemovableVolume found;
    // The snapshot may be older than the mount table, so a volume unmounted since the walk is
    // reported as gone.
    return SnapshotVolume(volume, &found) && Zentrova::Platform::IsMounted(found.mountPoint);
}

std::string PathFromFSRef(const FSRef& ref) { return ref.path.size() < kPathRefSize ? ref.path : std::string(); }

bool PathToFSRef(const char* path, FSRef* ref) {
    Zentrova::Platform::FileStatus status;
    // The null test comes first because measuring a null pointer is undefined; ref is written only
    // after every test has passed.
    if (path == nullptr || *path == '\0' || std::char_traits<char>::length(path) >= kPathRefSize ||
        !Zentrova::Platform::LinkStatusOf(path, &status)) {
        return false;
    }
    ref->path = path;
    return true;
}

void EjectEjectableVolumes() {
    for (const Zentrova::Platform::RemovableVolume& volume : TakeSnapshot()) {
        Zentrova::Platform::UnmountVolume(volume.mountPoint);
    }
}

uint32_t ResetFileCreationMask() {
    // Read without changing it: another thread may create files meanwhile.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // "Umask:" is 6 characters long; strtoul skips the blank after it and reads octal, so
        // "0027" gives 027, which is 23.
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
        }
    }
    // Reached when the status file cannot be read or has no such line.
    return 022;
}

InstallerStatus EnsureInstallFolderWritable() {
    std::string native = ConvertToNativePath(InstallerState::Instance().userPath);
    // A path of one character is kept whole, so "/" is not stripped to nothing.
    const std::string folder = native.size() > 1 ? StripTrailingSeparators(native) : native;
    // The rights are touched only when the write check fails; a folder that is already writable
    // keeps its modes.
    if (!Shared::CheckFileAccess(folder.c_str(), Shared::kAccessWrite) &&
        !Zentrova::Platform::AddOwnerRightsInTree(folder, Zentrova::Platform::EffectiveUserId())) {
        return InstallerStatus(kInstallerWarning, FormatString("Could not set permissions for folder %s", folder.c_str()));
    }
    return InstallerStatus();
}
