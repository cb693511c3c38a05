#include "Duvaz/Registration/RegistrationServices.h"

#include <atomic>

namespace Duvaz {

namespace {
std::atomic<InstallTaskFinder> installTaskFinder{nullptr};
}  // namespace

void SetInstallTaskFinder(InstallTaskFinder finder) { installTaskFinder.store(finder); }

std::string FindInstallTaskUri(const std::string& uid, const std::string& folder) {
    const InstallTaskFinder finder = installTaskFinder.load();
    return finder ? finder(uid, folder) : std::string();
}

}  // namespace Duvaz
