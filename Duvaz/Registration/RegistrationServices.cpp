#include "Duvaz/Registration/RegistrationServices.h"

namespace Duvaz {

namespace InstallRootResource {
std::string FindInstallTaskUri(const std::string& /*uid*/, const std::string& /*folder*/) { return std::string(); }
}  // namespace InstallRootResource

}  // namespace Duvaz
