// What registration asks of the install root: the install task of uid, or an unfinished install task
// working on folder ("" when no install is under way). The install root sets the finder at start-up;
// without one no install is under way.
#pragma once

#include <string>

namespace Duvaz {

using InstallTaskFinder = std::string (*)(const std::string& uid, const std::string& folder);
void SetInstallTaskFinder(InstallTaskFinder finder);
std::string FindInstallTaskUri(const std::string& uid, const std::string& folder);

}  // namespace Duvaz
