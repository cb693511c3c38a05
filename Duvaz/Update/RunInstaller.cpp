// Stands in until the installer engine lands: every run fails as one that could not write (2600),
// after the cancel and error bookkeeping a real run does.
#include "Duvaz/Update/RunInstaller.h"

#include "Duvaz/Update/Progress/InstallerProgressStatus.h"

namespace {
void OnCancelled(void*) {}
}  // namespace

int32_t RunInstaller(const char* /*productType*/, const std::vector<std::string>* /*options*/,
                     const std::string& /*key*/, const std::vector<std::string>& /*keyUrls*/, bool /*patchMode*/) {
    InstallerProgressStatus::AddCancelCallback(&OnCancelled, nullptr);
    int32_t result = 2;
    if (!InstallerProgressStatus::IsCancelled()) {
        InstallerProgressStatus::SetErrorMessage(2600, "The installer engine is not available.");
        result = 1;
    }
    InstallerProgressStatus::RemoveCancelCallback(&OnCancelled);
    return result;
}
