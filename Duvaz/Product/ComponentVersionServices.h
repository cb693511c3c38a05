// What the product needs of the component version reader, which lands with its own issue: the local
// build record (the binary whose version is the product's local build, and that version) and the
// platform words of update archives and content tags. Until the reader lands, no local version can
// be read, so every product answers as one whose version binary is unreadable: "<invalid>" as its
// local version and its product variant as its local build.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Util/Services.h"

namespace Duvaz {

// One per product: the full path of its version binary and the version read from it.
struct LocalBuildInfo {
    std::string path;
    Version::VersionNumber version;  // all four parts -1 until read

    // All four parts are 0 or more.
    bool IsValid() const;
    // Reads the version again unless it is valid already and force is false; with useBuildFinder the
    // newest build folder of the channel mask is searched first. True when the version is valid.
    bool Refresh(bool force, bool useBuildFinder, int32_t channelMask);
};

// The operating system word of content tags ("OSX").
const char* GetOsName();
// The platform word of game blob sections and update archives ("Mac").
const char* GetPlatformName();

}  // namespace Duvaz
