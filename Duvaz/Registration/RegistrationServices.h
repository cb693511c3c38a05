// What registration needs of subsystems that land with their own issues. Until then:
// - RefreshRegisteredProduct: the product's version refresh (Product::RefreshVersionInfo with the
//   flag word given); does nothing and answers 0.
// - FindInstallTaskUri: the install root's task of uid, or an unfinished install task working on
//   folder; "" (no install under way).
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Product/Product.h"

namespace Duvaz {

int32_t RefreshRegisteredProduct(const ProductPtr& product, int32_t flags);

namespace InstallRootResource {
std::string FindInstallTaskUri(const std::string& uid, const std::string& folder);
}  // namespace InstallRootResource

}  // namespace Duvaz
