#include "Duvaz/AgentInstaller/Source/PatchPlan/ProductSlots.h"

bool PrepareReleaseNotes() { return true; }

InstallerStatus EngineProductSpecific::Prepare(KVRArchive&) { return InstallerStatus(); }
bool EngineProductSpecific::StoreInstallPath(const std::string&) { return true; }
std::string EngineProductSpecific::GetApplicationName() { return applicationName; }
std::string EngineProductSpecific::GetInstalledPath() { return ""; }
InstallerStatus EngineProductSpecific::FindInstalledProduct(std::string&, std::string&, bool) {
    return InstallerStatus(kInstallerError, "The installed product cannot be looked up yet. (FindInstalledProduct)");
}
int32_t EngineProductSpecific::GetComponentBlueprintSet() { return 0; }
bool EngineProductSpecific::UsesStreaming() { return false; }
bool EngineProductSpecific::UsesStreamingSetup() { return true; }
bool EngineProductSpecific::ShowReleaseNotes() { return true; }
bool EngineProductSpecific::UsesProductDefinitions() { return true; }
