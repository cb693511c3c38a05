#include "Duvaz/Product/VersionerServices.h"

namespace Duvaz {

bool SelectConfigSections(const json::Object& /*blob*/, const std::vector<std::string>& /*tags*/,
                          json::Object* /*out*/) {
    return false;
}

}  // namespace Duvaz
