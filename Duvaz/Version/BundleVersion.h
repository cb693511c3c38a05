// Version numbers read from bundles and executables on disk: the "ZentrovaFileVersion" and
// "CFBundleVersion" texts of their information dictionary (Info.plist), and the running agent's own
// version from its bundle.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Version/VersionNumber.h"

namespace Version {

// Sets the four parts to 0, then reads the information dictionary of the bundle or executable at
// path: "ZentrovaFileVersion" when it gives all four numbers ("%d.%d.%d.%d"); else "CFBundleVersion"
// when it gives at least one, the parts it does not reach keeping 0 or what the first text gave
// ("7.1" beside "123" reads as 123.1.0.0). False when there is no dictionary or neither key gives a
// number; false at once for a null or empty path.
bool ReadBundleVersion(const char* path, int32_t parts[4]);

// ReadBundleVersion into *out: the four numbers read, else the unset value. A null out or an empty
// path gives false and leaves *out as it was.
bool GetFileVersion(const char* path, VersionNumber* out);
bool GetFileVersion(const std::string& path, VersionNumber* out);
// GetFileVersion into a value of its own, then (on success, when parts is not null) its four parts.
bool GetFileVersionParts(const char* path, int32_t parts[4]);

// The version of the running agent's own bundle (found from /proc/self/exe). Read on first use and
// kept once a read succeeded; until then each call tries again. Thread-safe.
const VersionNumber& GetAgentVersion();

}  // namespace Version
