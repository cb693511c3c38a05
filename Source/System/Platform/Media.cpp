#include "System/Platform/Media.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

// The source of the deepest mount that holds the (resolved) path.
bool MountSourceOf(const std::string& path, std::string* source) {
    std::ifstream file("/proc/self/mountinfo");
    std::string line;
    size_t best = 0;
    bool found = false;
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
        mountPoint = Unescape(mountPoint);
        if (IsUnderMountPoint(path, mountPoint) && (!found || mountPoint.size() >= best)) {
            best = mountPoint.size();
            *source = Unescape(from);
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
    std::string source;
    struct stat device;
    if (::realpath(path, resolved) == nullptr || !MountSourceOf(resolved, &source) || source.empty() ||
        source[0] != '/' || ::stat(source.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) {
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

}  // namespace Zentrova::Platform
