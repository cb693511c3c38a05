// What registration needs of subsystems that land with their own issues. Until then:
// - FindInstallTaskUri: the install root's task of uid, or an unfinished install task working on
//   folder; "" (no install under way).
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Product/Product.h"

namespace Duvaz {

namespace InstallRootResource {
std::string FindInstallTaskUri(const std::string& uid, const std::string& folder);
}  // namespace InstallRootResource

}  // namespace Duvaz
