#include "Duvaz/Registration/RegistrationServices.h"

namespace Duvaz {

int32_t RefreshRegisteredProduct(const ProductPtr& /*product*/, int32_t /*flags*/) { return 0; }

namespace InstallRootResource {
std::string FindInstallTaskUri(const std::string& /*uid*/, const std::string& /*folder*/) { return std::string(); }
}  // namespace InstallRootResource

}  // namespace Duvaz
