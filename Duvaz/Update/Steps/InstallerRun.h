// How the update steps start the installer engine. The steps sit below the module that holds the
// engine's entry, so the agent hands that entry in here when it starts; tests hand in scripted runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Product/Product.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"

namespace Duvaz {

// Same parameters and results as RunInstaller: 0 installed, 1 failed, 2 cancelled.
using InstallerRunFunction = int32_t (*)(const char* productType, const std::vector<std::string>* options,
                                         const std::string& key, const std::vector<std::string>& keyUrls,
                                         bool patchMode);

// Any thread; takes effect for runs that start afterwards. Null: no engine.
void SetInstallerRun(InstallerRunFunction run);

// Before a step's run: the installer arguments cleared, the progress record reset with the step as
// its owner, and the step's callables (kept by the caller while it owns the record) handed to it.
void BeginInstallerRun(const void* owner, const InstallerProgressStatus::ProgressCallback* progress,
                       const InstallerProgressStatus::ImpedimentCallback* impediment);

// Runs the engine handed in; with none, the run fails (1) with error 2600 in the progress record.
int32_t RunInstallerEngine(const char* productType, const std::vector<std::string>* options,
                           const std::vector<std::string>& keyUrls, bool patchMode);
// The same with the product's "updater_product" and "bgdl_mediakey_urls".
int32_t RunProductInstaller(Product& product, const std::vector<std::string>* options, bool patchMode);

}  // namespace Duvaz
