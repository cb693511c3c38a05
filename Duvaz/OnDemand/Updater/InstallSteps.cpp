/*
 * Implements the step that Rebase builds on; unless it has been stopped, its run logs the failure
 * and reports kInstallerRunFailed to the listeners under its source number.
 */
#include "Duvaz/OnDemand/Updater/InstallSteps.h"

#include <utility>

#include "Duvaz/Log/Log.h"

namespace Duvaz {

InstallerRunStep::InstallerRunStep(const char* name, ProductPtr product)
    : IUpdateComponent(name), product_(std::move(product)) {}

InstallerRunStep::~InstallerRunStep() {
    // Stops and waits for the task before product_ is destroyed.
    Cancel();
    Join();
}

int32_t InstallerRunStep::Run() {
    if (IsStopRequested()) {
        return 0;
    }
    LogPrintf(kAgentErrorsLog, 0, "%s - the installer run failed.\n", GetName().c_str());
    const int32_t source = GetSource();
    Notify([source](UpdateListener* listener) { listener->OnError(source, kInstallerRunFailed); });
    return 0;
}

Rebase::Rebase(ProductPtr product, bool needsMigration)
    : InstallerRunStep("Rebase", std::move(product)), needsMigration_(needsMigration) {}

}  // namespace Duvaz
