// The installer engine's entry for the update components: the games' products are made known to the
// engine's factory once, then the engine runs.
#include "Duvaz/Update/RunInstaller.h"

#include <mutex>

#include "Duvaz/AgentInstaller/Source/Engine/InstallerEntry.h"
#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallJournal.h"
#include "Duvaz/Log/Log.h"

size_t RecoverKilledInstallRuns() {
    const size_t recovered = InstallJournal::RecoverAbandoned();
    if (recovered != 0) {
        LogPrintf(Duvaz::kDuvazLog, 0, "Put back %zu install run(s) killed with an earlier agent.\n", recovered);
    }
    return recovered;
}

int32_t RunInstaller(const char* productType, const std::vector<std::string>* options, const std::string& key,
                     const std::vector<std::string>& keyUrls, bool patchMode) {
    static std::once_flag registered;
    std::call_once(registered, &RegisterGameProducts);
    return RunInstallerEntry(productType, options, key, keyUrls, patchMode);
}
