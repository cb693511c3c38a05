/*
 * Wraps getenv and statvfs so that null arguments and failed calls answer false before the output
 * is written.
 */
#include "System/Platform/HostFacts.h"

#include <sys/statvfs.h>

#include <cstdlib>

namespace Zentrova::Platform {

bool EnvironmentValue(const char* name, std::string* out) {
    if (name == nullptr || out == nullptr) {
        return false;
    }
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return false;
    }
    *out = value;
    return true;
}

bool VolumeTotalBytes(const char* path, uint64_t* out) {
    if (path == nullptr || out == nullptr) {
        return false;
    }
    struct statvfs facts{};
    // 1000 blocks of 4096 bytes give 4096000. Both factors are widened to 64 bits before
    // multiplying, so the product is not cut to 32.
    if (::statvfs(path, &facts) != 0) {
        return false;
    }
    *out = static_cast<uint64_t>(facts.f_blocks) * static_cast<uint64_t>(facts.f_frsize);
    return true;
}

}  // namespace Zentrova::Platform
