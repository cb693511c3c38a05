#include "Duvaz/Product/ComponentVersionServices.h"

namespace Duvaz {

bool LocalBuildInfo::IsValid() const {
    return version.major >= 0 && version.minor >= 0 && version.revision >= 0 && version.build >= 0;
}

bool LocalBuildInfo::Refresh(bool force, bool /*useBuildFinder*/, int32_t /*channelMask*/) {
    if (!force && IsValid()) {
        return true;
    }
    // Nothing reads a version binary yet: the version stays unset.
    version = Version::VersionNumber();
    return false;
}

const char* GetOsName() { return "OSX"; }

const char* GetPlatformName() { return "Mac"; }

}  // namespace Duvaz
