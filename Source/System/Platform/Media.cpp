#include "System/Platform/Media.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace Zentrova::Platform {

namespace {

bool FileExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

bool ReadsOne(const std::string& path) {
    std::ifstream file(path);
    int value = 0;
    return static_cast<bool>(file >> value) && value == 1;
}

// mountinfo escapes blanks and the like as octal "\ooo".
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool IsUnderMountPoint(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/") {
        return true;
    }
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

struct Mount {
    std::string mountPoint;
    std::string source;
};

// The mount table of this process's namespace.
std::vector<Mount> ReadMounts() {
    std::vector<Mount> mounts;
    std::ifstream file("/proc/self/mountinfo");
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) {
            continue;
        }
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos) {
            continue;
        }
        std::istringstream tail(line.substr(separator + 3));
        std::string type, from;
        if (!(tail >> type >> from)) {
            continue;
        }
        mounts.push_back({Unescape(mountPoint), Unescape(from)});
    }
    return mounts;
}

// The deepest mount that holds the (resolved) path; the last of equal ones is the one on top.
bool DeepestMountOf(const std::string& path, Mount* out) {
    bool found = false;
    for (const Mount& mount : ReadMounts()) {
        if (IsUnderMountPoint(path, mount.mountPoint) && (!found || mount.mountPoint.size() >= out->mountPoint.size())) {
            *out = mount;
            found = true;
        }
    }
    return found;
}

}  // namespace

bool BlockDeviceOf(const char* path, uint32_t* major, uint32_t* minor) {
    struct stat status;
    if (path == nullptr || ::stat(path, &status) != 0) {
        return false;
    }
    if (::major(status.st_dev) != 0) {
        *major = ::major(status.st_dev);
        *minor = ::minor(status.st_dev);
        return true;
    }
    char resolved[PATH_MAX];
    Mount mount;
    struct stat device;
    if (::realpath(path, resolved) == nullptr || !DeepestMountOf(resolved, &mount) || mount.source.empty() ||
        mount.source[0] != '/' || ::stat(mount.source.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) {
        return false;
    }
    *major = ::major(device.st_rdev);
    *minor = ::minor(device.st_rdev);
    return true;
}

bool IsRemovableBlockDevice(const std::string& sysRoot, uint32_t major, uint32_t minor) {
    char resolved[PATH_MAX];
    const std::string link = sysRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    if (::realpath(link.c_str(), resolved) == nullptr) {
        return false;
    }
    std::string disk = resolved;
    if (FileExists(disk + "/loop")) {
        return true;
    }
    if (FileExists(disk + "/partition")) {
        disk = disk.substr(0, disk.find_last_of('/'));
    }
    return ReadsOne(disk + "/removable");
}

bool IsOnRemovableDevice(const char* path) {
    uint32_t major = 0;
    uint32_t minor = 0;
    return BlockDeviceOf(path, &major, &minor) && IsRemovableBlockDevice("/sys", major, minor);
}

bool MountPointOf(const char* path, std::string* mountPoint) {
    char resolved[PATH_MAX];
    Mount mount;
    if (path == nullptr || ::realpath(path, resolved) == nullptr || !DeepestMountOf(resolved, &mount)) {
        return false;
    }
    *mountPoint = mount.mountPoint;
    return true;
}

bool IsMounted(const std::string& mountPoint) {
    for (const Mount& mount : ReadMounts()) {
        if (mount.mountPoint == mountPoint) {
            return true;
        }
    }
    return false;
}

}  // namespace Zentrova::Platform
