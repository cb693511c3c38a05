// Services of later subsystems that the agent's utilities and usage reports call: the four-part
// version of a bundle (the component version reader's) and the region of a locale. Kept small: only
// what the callers here need.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Version/BundleVersion.h"

// The region of a locale ("enUS" gives "US", "deDE" gives "EU" ...); "" for any other locale. The
// comparison is exact.
std::string LocaleToRegion(const char* locale);
