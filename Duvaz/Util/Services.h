// Services of later subsystems that the agent's utilities and usage reports call: the four-part
// version of a bundle (the component version reader's), the region of a locale and the user's
// special folders. Kept small: only what the callers here need.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Version/BundleVersion.h"

// The region of a locale ("enUS" gives "US", "deDE" gives "EU" ...); "" for any other locale. The
// comparison is exact.
std::string LocaleToRegion(const char* locale);

namespace Duvaz {

// The special folder of a folder kind: 4 and 5 the desktop, 9 "/Applications/", 10 the documents
// folder, 11 the preferences folder, 12 application support, 13 the caches folder; "" when the kind
// is unknown or the folder cannot be named.
std::string GetSpecialFolderPath(int32_t kind);

}  // namespace Duvaz
