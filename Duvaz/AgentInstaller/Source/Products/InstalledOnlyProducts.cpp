#include "Duvaz/AgentInstaller/Source/Products/InstalledOnlyProducts.h"

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/Version/ComponentCatalog.h"

InstalledOnlyProductSpecific::InstalledOnlyProductSpecific(const char* application, bool withSetupArchives) {
    applicationName = application;
    for (const char* pattern :
         {"{BootstrapEXE}", "{Bundle}Internal.kvr", "{BootstrapPath}Internal.kvr", "{BootstrapPath}Installer UI.kvr",
          "{BootstrapPath}Installer UI 1.kvr", "{BootstrapPath}Installer Tome.kvr", "{BootstrapPath}Installer Tome.kvre",
          "{BootstrapPath}Installer Tome 1.kvr", "{BootstrapPath}Installer Tome 1.kvre"}) {
        bootstrapArchives.push_back({pattern, 0});
    }
    if (withSetupArchives) {
        bootstrapArchives.push_back({"{BootstrapPath}SetupWin.kvr", 0});
        bootstrapArchives.push_back({"{BootstrapPath}SetupOSX.kvr", 0});
    }
}

bool InstalledOnlyProductSpecific::StoreInstallPath(const std::string&) { return true; }

void InstalledOnlyProductSpecific::SetInstallConditions() { Conditions::SetCondition("CleanInstall", true); }

bool InstalledOnlyProductSpecific::UsesStreamingSetup() { return false; }

CinderwingProductSpecific::CinderwingProductSpecific() : InstalledOnlyProductSpecific("VantorahubClient.app", true) {}

int32_t CinderwingProductSpecific::GetComponentBlueprintSet() { return Version::kProductDesktopApp; }

CardhollowProductSpecific::CardhollowProductSpecific() : InstalledOnlyProductSpecific("Cardhollow.app", false) {}

int32_t CardhollowProductSpecific::GetComponentBlueprintSet() { return Version::kProductCardGame; }

BaseProductSpecific* MakeCinderwingProduct() { return new CinderwingProductSpecific(); }
BaseProductSpecific* MakeCardhollowProduct() { return new CardhollowProductSpecific(); }

void RegisterInstalledOnlyProducts() {
    RegisterProductMakers("cdh_patch", nullptr, &MakeCardhollowProduct);
    RegisterProductMakers("vta_patch", nullptr, &MakeCinderwingProduct);
}
