/*
 * Gives update steps a replaceable way into the installer engine and readies the shared state that
 * a run reads. A step calls BeginInstallerRun, keeps the reservation it gets back, sets its own
 * arguments, and then calls RunProductInstaller, which passes the product's values through
 * RunInstallerEngine to the stored function. The arguments and the progress record are shared by
 * all steps, so this order matters.
 */
#include "Duvaz/Update/Steps/InstallerRun.h"

#include <atomic>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerEntry.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"

namespace Duvaz {
namespace {
std::atomic<InstallerRunFunction> installerRun{nullptr};
}  // namespace

void SetInstallerRun(InstallerRunFunction run) { installerRun.store(run); }

InstallerEngineReservation BeginInstallerRun(const void* owner,
                                             const InstallerProgressStatus::ProgressCallback* progress,
                                             const InstallerProgressStatus::ImpedimentCallback* impediment) {
    // Reserved before the shared arguments and record are touched, so the clearing below belongs
    // to this caller's turn.
    InstallerEngineReservation reserved = ReserveInstallerEngine();
    InstallerArgs::Clear();
    InstallerProgressStatus::Reset(owner);
    InstallerProgressStatus::SetProgressCallback(progress);
    InstallerProgressStatus::SetImpedimentCallback(impediment);
    return reserved;
}

int32_t RunInstallerEngine(const char* productType, const std::vector<std::string>* options,
                           const std::vector<std::string>& keyUrls, bool patchMode) {
    const InstallerRunFunction run = installerRun.load();
    if (run == nullptr) {
        // A cancel already on record wins over the missing engine: the result is 2 and no error is
        // written.
        if (InstallerProgressStatus::IsCancelled()) {
            return 2;
        }
        InstallerProgressStatus::SetErrorMessage(2600, "The installer engine is not available.");
        return 1;
    }
    return run(productType, options, std::string(), keyUrls, patchMode);
}

int32_t RunProductInstaller(Product& product, const std::vector<std::string>* options, bool patchMode) {
    std::string productType;
    std::vector<std::string> keyUrls;
    {
        // Copied in a scope of its own, so the state lock is free again before the engine runs.
        Zentrova::Lock::ScopedLock state(product.StateLock());
        productType = product.fields.updaterProduct;
        keyUrls = product.fields.bgdlMediakeyUrls;
    }
    return RunInstallerEngine(productType.c_str(), options, keyUrls, patchMode);
}

}  // namespace Duvaz
