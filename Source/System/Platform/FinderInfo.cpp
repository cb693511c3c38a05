/*
 * Keeps a file's Finder information in an extended attribute, or in a sidecar file when the file
 * system refuses the attribute. Reading and writing both resolve the letter case, require the file
 * to exist, try the attribute and only then turn to the sidecar. Reading prefers the attribute, so
 * a write that succeeds there removes the sidecar. Resource forks are handled only by mapping
 * their path, without touching a file.
 */
#include "System/Platform/FinderInfo.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "System/Platform/File.h"

namespace Zentrova::Platform {

namespace {

constexpr char kAttributeName[] = "user.finderinfo";
constexpr char kForkSuffix[] = "/..namedfork/rsrc";

// Set only through the test seam. A real refusal is not remembered here, because the next file may
// be on a file system that accepts attributes.
std::atomic<bool> g_attributesRefused{false};

bool IsRefusedAttributeError(int error) { return error == ENOTSUP || error == EPERM; }

// For example "/a/Song" with ".rsrc" gives "/a/._Song.rsrc"; a path without a slash gets no folder
// part.
std::string Sidecar(const std::string& path, const char* extension) {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return folder + "._" + name + extension;
}

// The sidecar's 32 bytes; zeros when there is none. False (errno) when it cannot be read.
bool ReadSidecar(const std::string& sidecar, uint8_t* info) {
    // Cleared first so that a sidecar shorter than 32 bytes leaves zeros in the rest.
    std::memset(info, 0, kFinderInfoSize);
    const int fd = OpenFile(sidecar.c_str(), kOpenRead, 0);
    if (fd < 0) {
        return errno == ENOENT;
    }
    const long count = ReadFile(fd, info, kFinderInfoSize, 0);
    // Closing may change errno, so the error of the read is kept and put back for the caller.
    const int error = errno;
    CloseFile(fd);
    if (count < 0) {
        errno = error;
        return false;
    }
    return true;
}

bool WriteSidecar(const std::string& sidecar, const uint8_t* info) {
    const int fd = OpenFile(sidecar.c_str(), kOpenRead | kOpenWrite | kOpenCreate | kOpenTruncate, 0644);
    if (fd < 0) {
        return false;
    }
    const long count = WriteFile(fd, info, kFinderInfoSize, 0);
    const int error = errno;
    CloseFile(fd);
    errno = error;
    return count == static_cast<long>(kFinderInfoSize);
}

}  // namespace

std::string FinderInfoSidecarPath(const std::string& path) { return Sidecar(path, ".finderinfo"); }

std::string MapResourceForkPath(const std::string& path) {
    const size_t suffix = sizeof(kForkSuffix) - 1;
    // A path that is nothing but the suffix names no file and comes back unchanged.
    if (path.size() <= suffix || path.compare(path.size() - suffix, suffix, kForkSuffix) != 0) {
        return path;
    }
    return Sidecar(path.substr(0, path.size() - suffix), ".rsrc");
}

bool ReadFinderInfo(const char* path, uint8_t info[kFinderInfoSize]) {
    const std::string file = ResolveCase(path);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        return false;
    }
    if (!g_attributesRefused.load()) {
        uint8_t value[kFinderInfoSize] = {};
        // A shorter attribute is padded with zeros. A longer one fails with ERANGE, which is not a
        // refusal, so the read answers false.
        const ssize_t length = ::getxattr(file.c_str(), kAttributeName, value, sizeof value);
        if (length >= 0) {
            std::memset(info, 0, kFinderInfoSize);
            std::memcpy(info, value, static_cast<size_t>(length));
            return true;
        }
        // ENODATA goes on to the sidecar as well: attributes work here, but the information may
        // have been stored beside the file.
        if (errno != ENODATA && !IsRefusedAttributeError(errno)) {
            return false;
        }
    }
    return ReadSidecar(FinderInfoSidecarPath(file), info);
}

bool WriteFinderInfo(const char* path, const uint8_t info[kFinderInfoSize]) {
    const std::string file = ResolveCase(path);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
        return false;
    }
    const std::string sidecar = FinderInfoSidecarPath(file);
    if (!g_attributesRefused.load()) {
        if (::setxattr(file.c_str(), kAttributeName, info, kFinderInfoSize, 0) == 0) {
            ::unlink(sidecar.c_str());  // the attribute holds it now
            return true;
        }
        if (!IsRefusedAttributeError(errno)) {
            return false;
        }
    }
    return WriteSidecar(sidecar, info);
}

void SetUserAttributesRefusedForTesting(bool refused) { g_attributesRefused.store(refused); }

}  // namespace Zentrova::Platform
