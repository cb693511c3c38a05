// Platform services: host facts. See Platform.h.
//
// Values of the host this process runs in that no other family covers: the environment's variables
// and the size of a volume. Every call is thread-safe and never raises; on failure it answers false
// with its outputs untouched.
#pragma once

#include <cstdint>
#include <string>

namespace Zentrova::Platform {

// The value of an environment variable; false when it is not set (an empty value is set).
bool EnvironmentValue(const char* name, std::string* out);
// The total bytes of the volume that holds path (statvfs: blocks times fragment size).
bool VolumeTotalBytes(const char* path, uint64_t* out);

}  // namespace Zentrova::Platform
