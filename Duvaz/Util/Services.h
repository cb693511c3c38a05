// Services of later subsystems that the agent's utilities and usage reports call: the four-part
// version of a bundle and the region of a locale. Kept small: only what the callers here need.
#pragma once

#include <cstdint>
#include <string>

namespace Version {

// A four-part version; a part that is not set is -1.
struct VersionNumber {
    int32_t major = -1;
    int32_t minor = -1;
    int32_t revision = -1;
    int32_t build = -1;

    // The four parts printed "%d" and joined by ".".
    std::string ToString() const;
};

// Reads the version of the bundle at path from its Contents/Info.plist: "ZentrovaFileVersion" when
// it holds four numbers ("1.0.0.1"), else "CFBundleVersion" with at least one, the parts it does
// not give being 0 ("2" reads as 2.0.0.0). "CFBundleShortVersionString" is not read. False, with
// all four parts unset, when no version can be read; false, out untouched, for a null out or an
// empty path.
bool GetFileVersion(const char* path, VersionNumber* out);
// The running agent's version, read once from its own bundle and kept for the life of the process.
const VersionNumber& GetAgentVersion();

}  // namespace Version

// The region of a locale ("enUS" gives "US", "deDE" gives "EU" ...); "" for any other locale. The
// comparison is exact.
std::string LocaleToRegion(const char* locale);

