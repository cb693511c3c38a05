/*
 * Finds the mount and the block device behind a path, and tells which mounted volumes are on
 * removable devices. The mount table is read anew for every question, so an answer holds only for
 * the moment of the call. A major and minor number tie the steps together: they come from the
 * mount table or from stat, and sysfs is then asked about that pair. Unmounting is left to the
 * system's umount program, run as a child process.
 */
#include "System/Platform/Media.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <dirent.h>

#include <climits>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "System/Platform/Process.h"

namespace Zentrova::Platform {

namespace {

bool FileExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

// A file that is missing or does not start with a number counts as no.
bool ReadsOne(const std::string& path) {
    std::ifstream file(path);
    int value = 0;
    return static_cast<bool>(file >> value) && value == 1;
}

// mountinfo escapes blanks and the like as octal "\ooo".
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // "/media/My\040Disk" becomes "/media/My Disk". A backslash without three octal digits
        // after it is kept as it stands.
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

// The character after the prefix decides: "/media/a" holds "/media/a/x" but not "/media/ab". The
// root is answered first because its own slash is already the end of the prefix.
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
    uint32_t major = 0;
    uint32_t minor = 0;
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
        // The number of optional fields before the separator varies, so type and source are found
        // behind it, not by position. Blanks inside paths are escaped in this table and cannot
        // look like the separator.
        const size_t separator = line.find(" - ");
        if (separator == std::string::npos) {
            continue;
        }
        std::istringstream tail(line.substr(separator + 3));
        std::string type, from;
        if (!(tail >> type >> from)) {
            continue;
        }
        Mount mount{Unescape(mountPoint), Unescape(from)};
        // A device field of "8:17" gives major 8 and minor 17.
        std::sscanf(device.c_str(), "%u:%u", &mount.major, &mount.minor);
        mounts.push_back(mount);
    }
    return mounts;
}

// The deepest mount that holds the (resolved) path; the last of equal ones is the one on top.
bool DeepestMountOf(const std::string& path, Mount* out) {
    bool found = false;
    for (const Mount& mount : ReadMounts()) {
        // Every mount that passes the first test is a prefix of the same path, so the longer text
        // is also the deeper mount.
        if (IsUnderMountPoint(path, mount.mountPoint) && (!found || mount.mountPoint.size() >= out->mountPoint.size())) {
            *out = mount;
            found = true;
        }
    }
    return found;
}

// udev writes "\xHH" for the bytes a label's link name cannot hold.
std::string UnescapeLabel(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // "My\x20Disk" becomes "My Disk"; anything but two hex digits after the "\x" leaves the
        // text as it is.
        if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The label /dev/disk/by-label gives the device, or "".
std::string LabelOf(uint32_t major, uint32_t minor) {
    DIR* folder = ::opendir("/dev/disk/by-label");
    if (folder == nullptr) {
        return std::string();
    }
    std::string label;
    while (struct dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        struct stat device;
        const std::string link = std::string("/dev/disk/by-label/") + entry->d_name;
        // stat follows the link to the device node, and st_rdev is the device that node stands
        // for, not the one it is stored on.
        if (::stat(link.c_str(), &device) == 0 && S_ISBLK(device.st_mode) && ::major(device.st_rdev) == major &&
            ::minor(device.st_rdev) == minor) {
            label = UnescapeLabel(entry->d_name);
            break;
        }
    }
    ::closedir(folder);
    return label;
}

}  // namespace

// Goes by mounts, not by devices: a device mounted in two places is listed twice.
std::vector<RemovableVolume> ListRemovableVolumes() {
    std::vector<RemovableVolume> volumes;
    for (const Mount& mount : ReadMounts()) {
        // Major 0 marks file systems with no block device of their own number, such as proc and
        // tmpfs, so sysfs is not asked about them.
        if (mount.major == 0 || !IsRemovableBlockDevice("/sys", mount.major, mount.minor)) {
            continue;
        }
        RemovableVolume volume;
        volume.mountPoint = mount.mountPoint;
        volume.source = mount.source;
        volume.major = mount.major;
        volume.minor = mount.minor;
        volume.name = LabelOf(mount.major, mount.minor);
        // Without a label the last part of the mount point serves as the name: "/media/me/STICK"
        // gives "STICK".
        if (volume.name.empty()) {
            const size_t slash = mount.mountPoint.find_last_of('/');
            volume.name = slash == std::string::npos ? mount.mountPoint : mount.mountPoint.substr(slash + 1);
        }
        volumes.push_back(volume);
    }
    return volumes;
}

bool IsRemovableDeviceName(const std::string& device) {
    // Accepts both "sdb1" and "/dev/sdb1".
    const std::string path = device.rfind("/dev/", 0) == 0 ? device : "/dev/" + device;
    struct stat status;
    if (device.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) {
        return false;
    }
    return IsRemovableBlockDevice("/sys", ::major(status.st_rdev), ::minor(status.st_rdev));
}

bool UnmountVolume(const std::string& mountPoint) {
    SpawnRequest request;
    // A fixed program, never one found on PATH.
    request.executable = FileExists("/usr/bin/umount") ? "/usr/bin/umount" : "/bin/umount";
    request.arguments = {"umount", mountPoint};
    int32_t pid = 0;
    if (!SpawnProcess(request, &pid, nullptr)) {
        return false;
    }
    int32_t exitCode = -1;
    // Starting the program is not enough: a umount that runs but refuses, as for a busy volume,
    // ends with a code other than 0 and answers false.
    return WaitChild(pid, -1, &exitCode) == 1 && exitCode == 0;
}

bool BlockDeviceOf(const char* path, uint32_t* major, uint32_t* minor) {
    struct stat status;
    if (path == nullptr || ::stat(path, &status) != 0) {
        return false;
    }
    // Some file systems, btrfs among them, report a made-up device with major 0. The real one is
    // then looked for through the source of the deepest mount.
    if (::major(status.st_dev) != 0) {
        *major = ::major(status.st_dev);
        *minor = ::minor(status.st_dev);
        return true;
    }
    char resolved[PATH_MAX];
    Mount mount;
    struct stat device;
    // The source must be an absolute path to a block device, which rules out names such as "tmpfs"
    // or a network share.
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
    // With "/sys", 8 and 17 this is "/sys/dev/block/8:17", a link into the device tree, where a
    // partition's folder lies inside that of its disk.
    const std::string link = sysRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    if (::realpath(link.c_str(), resolved) == nullptr) {
        return false;
    }
    std::string disk = resolved;
    // A loop device bound to a file counts as removable without its flag being read, so mounted
    // disk images are included.
    if (FileExists(disk + "/loop")) {
        return true;
    }
    // The removable flag belongs to the whole disk, so a partition steps up one folder:
    // ".../sdb/sdb1" becomes ".../sdb".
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
    // Links are resolved first, because the mount is found by comparing text and a link could seem
    // to lie on another volume.
    if (path == nullptr || ::realpath(path, resolved) == nullptr || !DeepestMountOf(resolved, &mount)) {
        return false;
    }
    *mountPoint = mount.mountPoint;
    return true;
}

bool IsMounted(const std::string& mountPoint) {
    for (const Mount& mount : ReadMounts()) {
        // Compares the exact text without resolving anything: "/media/a/" does not match a mount
        // at "/media/a".
        if (mount.mountPoint == mountPoint) {
            return true;
        }
    }
    return false;
}

}  // namespace Zentrova::Platform
