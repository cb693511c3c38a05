/*
 * Turns an install path into a staircase of named folders ending at the volume's root, and finds
 * links in plain text. SetPath cuts the path back to a part that exists, then climbs to the mount
 * point, storing items deepest first; Height and Layout read that list, so they follow the latest
 * SetPath. The root's name is a disk label if udev's links or the ext superblock give one. Link
 * detection is separate and keeps no state.
 */
#include "Duvaz/AgentInstaller/Source/Operations/PathViewModel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "System/Platform/Media.h"

namespace PathView {

namespace {

constexpr size_t kPathLimit = 1024;

bool Exists(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Answers "/" for "/a", for "/" and for a name without a slash, so a climb that repeats it ends at
// "/".
std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// "\x20" escapes of udev's label links decoded.
std::string DecodeLabel(const std::string& name) {
    std::string label;
    for (size_t i = 0; i < name.size(); ++i) {
        // An escape takes four characters: in "Duvaz\x20Disk" the digits "20" become a space, then
        // i += 3 and the loop's ++i step past them. A backslash too near the end is kept as
        // written.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            label.push_back(static_cast<char>(std::strtol(name.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            label.push_back(name[i]);
        }
    }
    return label;
}

std::string LabelFromLinks(dev_t device) {
    DIR* folder = opendir("/dev/disk/by-label");
    if (folder == nullptr) {
        return std::string();
    }
    std::string label;
    while (const dirent* entry = readdir(folder)) {
        struct stat info {};
        const std::string link = std::string("/dev/disk/by-label/") + entry->d_name;
        // stat goes through the link to the device node, whose st_rdev is compared; the link's own
        // name is the label.
        if (entry->d_name[0] != '.' && stat(link.c_str(), &info) == 0 && S_ISBLK(info.st_mode) &&
            info.st_rdev == device) {
            label = DecodeLabel(entry->d_name);
            break;
        }
    }
    closedir(folder);
    return label;
}

// The volume name of an ext2/3/4 file system, read from its superblock when the device is readable
// (no udev, as in containers, leaves no label links).
std::string LabelFromSuperblock(uint32_t major, uint32_t minor) {
    std::ifstream uevent("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/uevent");
    std::string line;
    std::string name;
    while (std::getline(uevent, line)) {
        if (line.rfind("DEVNAME=", 0) == 0) {
            name = line.substr(8);
        }
    }
    // The name is joined to "/dev/" below, so one with a slash or ".." is refused and the open
    // stays directly in that folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "..") {
        return std::string();
    }
    const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::string();
    }
    // The superblock starts at byte 1024 and its first 136 bytes are enough: the magic number
    // 0xEF53 lies at 56 and 57, low byte first, and the label at 120 to 135.
    unsigned char block[136] = {};
    const bool read = pread(fd, block, sizeof(block), 1024) == static_cast<ssize_t>(sizeof(block));
    close(fd);
    if (!read || block[56] != 0x53 || block[57] != 0xEF) {
        return std::string();
    }
    const char* label = reinterpret_cast<const char*>(block + 120);
    // A label that fills its 16 bytes has no ending zero, so the length is bounded.
    return std::string(label, strnlen(label, 16));
}

}  // namespace

std::string VolumeDisplayName(const std::string& mountPoint) {
    uint32_t major = 0;
    uint32_t minor = 0;
    if (Zentrova::Platform::BlockDeviceOf(mountPoint.c_str(), &major, &minor)) {
        std::string label = LabelFromLinks(makedev(major, minor));
        if (label.empty()) {
            label = LabelFromSuperblock(major, minor);
        }
        if (!label.empty()) {
            return label;
        }
    }
    return mountPoint == "/" ? "/" : LastComponent(mountPoint);
}

WindowChange Model::SetPath(const std::string& path, const std::string& newFolder) {
    path_ = path;
    items_.clear();
    const bool creating = !newFolder.empty();
    std::string working = (creating ? path + "/" + newFolder : path).substr(0, kPathLimit - 1);
    // A missing new folder written as "/a/b/" would otherwise give an item with an empty name. A
    // lone "/" is kept.
    while (working.size() > 1 && working.back() == '/') {
        working.pop_back();
    }
    bool collecting = true;
    // With only "/games" there, path "/games/Maker" and newFolder "Duvaz" store "Duvaz", then
    // "Maker", and stop at "/games". Without a new folder the missing parts are passed over.
    while (!Exists(working)) {
        const size_t slash = working.find_last_of('/');
        if (slash == std::string::npos) {
            collecting = false;
            break;
        }
        if (creating) {
            items_.push_back(Item{working.substr(slash + 1), Icon::kOpenFolder, std::string()});
        }
        // The volume's root still shows when no part of the path exists.
        working = slash == 0 ? "/" : working.substr(0, slash);
    }
    if (collecting) {
        // Links are resolved before the climb, so that the parents are real folders and can be
        // matched with the mount point by plain string comparison.
        std::string current = RealPath(working);
        std::string mountPoint;
        if (!Zentrova::Platform::MountPointOf(current.c_str(), &mountPoint)) {
            mountPoint = "/";
        }
        for (;;) {
            const bool root = current == mountPoint || current == "/";
            items_.push_back(Item{root ? VolumeDisplayName(current) : LastComponent(current), Icon::kFolderIcon, current});
            if (root) {
                break;
            }
            current = Parent(current);
        }
    }
    needsDisplay_ = true;
    return WindowChange{visible_ ? Resize::kFrame : Resize::kContent, Height()};
}

float Model::Height() const {
    // The empty case comes first because size() - 1 would wrap around on an unsigned 0. Three
    // items on a base of 100 give 148.
    return items_.empty() ? baseHeight_ : baseHeight_ + kStepHeight * static_cast<float>(items_.size() - 1);
}

std::vector<Step> Model::Layout(float viewHeight) const {
    std::vector<Step> steps;
    for (size_t i = 0; i < items_.size(); ++i) {
        const float index = static_cast<float>(i);
        Step step;
        // Items are stored deepest first, so they are read from the back. The pointer reaches into
        // items_ and is good only until the next SetPath or the model's end.
        step.item = &items_[items_.size() - 1 - i];
        step.icon = Rect{12.0f + kStepIndent * index, 8.0f + kStepHeight * index, kIconSize, kIconSize};
        // In a view 200 high, step 2 has its icon at (52, 56) and its name at (80, 126).
        step.name = Point{40.0f + kStepIndent * index, viewHeight - 26.0f - kStepHeight * index};
        steps.push_back(step);
    }
    return steps;
}

}  // namespace PathView

// ---- links ----

namespace {

// The length of the white space or line end at text[i] (UTF-8), 0 for any other character.
size_t SpaceAt(std::string_view text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        return 1;
    }
    // Bytes beyond the end read as 0, so a lead byte at the end of the text causes no read outside
    // it.
    auto byte = [&text, i](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) {
        return 2;
    }
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) {
        return 3;
    }
    // U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and the narrow
    // no-break space U+202F.
    if (c == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) {
        return 3;
    }
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) {
        return 3;
    }
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) {
        return 3;
    }
    return 0;
}

std::string AddressOf(std::string_view word) {
    auto startsWith = [&word](std::string_view prefix) { return word.substr(0, prefix.size()) == prefix; };
    if (word.find("://") != std::string_view::npos || startsWith("mailto:")) {
        return std::string(word);
    }
    if (startsWith("www.")) {
        return "http://" + std::string(word);
    }
    if (startsWith("ftp.")) {
        return "ftp://" + std::string(word);
    }
    return std::string();
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool IsValidLinkUrl(const std::string& url) {
    const size_t colon = url.find(':');
    if (colon == 0 || colon == std::string::npos || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return false;
    }
    for (size_t i = 1; i < colon; ++i) {
        const char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    static const std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
    for (size_t i = colon + 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == '%') {
            if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!std::isalnum(static_cast<unsigned char>(c)) && kAllowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return colon + 1 < url.size();
}

std::vector<DetectedLink> detectURLs(std::string_view text) {
    std::vector<DetectedLink> links;
    size_t i = 0;
    while (i < text.size()) {
        const size_t space = SpaceAt(text, i);
        if (space != 0) {
            i += space;
            continue;
        }
        const size_t start = i;
        while (i < text.size() && SpaceAt(text, i) == 0) {
            ++i;
        }
        const std::string_view word = text.substr(start, i - start);
        std::string address = AddressOf(word);
        if (!address.empty() && IsValidLinkUrl(address)) {
            links.push_back(DetectedLink{start, word.size(), std::move(address)});
        }
    }
    return links;
}
