// The two products that are only ever installed, never patched by the engine: the maker's desktop
// application, Cinderwing, and the card game, Cardhollow. Every install of them is a clean install,
// and neither runs the product-driven streaming set-up; the rest is the base behaviour.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"

// What the two share; each class names its application, archives and blueprint set.
class InstalledOnlyProductSpecific : public BaseProductSpecific {
public:
    // Remembers nothing; true.
    bool StoreInstallPath(const std::string& installFolder) override;
    // "CleanInstall" is true.
    void SetInstallConditions() override;
    bool UsesStreamingSetup() override;

protected:
    InstalledOnlyProductSpecific(const char* application, bool withSetupArchives);
};

class CinderwingProductSpecific : public InstalledOnlyProductSpecific {
public:
    CinderwingProductSpecific();
    int32_t GetComponentBlueprintSet() override;
};

class CardhollowProductSpecific : public InstalledOnlyProductSpecific {
public:
    CardhollowProductSpecific();
    int32_t GetComponentBlueprintSet() override;
};

// The factory's makers ("vta_patch" and "cdh_patch" in install mode).
BaseProductSpecific* MakeCinderwingProduct();
BaseProductSpecific* MakeCardhollowProduct();
// Puts both makers in the factory's table; idempotent.
void RegisterInstalledOnlyProducts();
