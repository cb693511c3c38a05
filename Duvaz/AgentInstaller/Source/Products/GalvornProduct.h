// The second game's product in install mode, Galvorn II: its three campaigns, each sold on its own and
// named by a product type code, the upgrade over an earlier install, the dataset blocks of its file
// lists (a campaign tag, a locale tag, or a condition), and folders merged, not replaced, outside the
// application bundle and the support folder. Called on the installer engine's thread; the dataset
// test on the file-list parser's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"

class GV2ProductSpecific : public BaseProductSpecific {
public:
    GV2ProductSpecific();

    // A block applies when its campaign tags name one campaign that is to be installed, its locale
    // tags one locale that is ("Common" always is), and every other tag is a true condition.
    bool IsDatasetIncluded(const std::vector<std::string>& datasets) override;
    // "InstallPath" of "Galvorn II Retail".
    bool StoreInstallPath(const std::string& installFolder) override;
    // From the earlier install the registry (else "{OriginalInstallPath}") names: "Installed",
    // "UpgradeInstall" and "CleanInstall"; every campaign to install, "Multi-Installed", no
    // "SlimInstall"; and each locale of the option list (else the product's locale code). Nothing is
    // cleared, so a locale of an earlier call stays.
    void SetInstallConditions() override;
    // "replace" becomes "overlay_folders" unless the part of the path below the install folder (the
    // whole path outside it) holds ".app" or "Support", letter case aside.
    int32_t AdjustConflictResolution(const ConflictResolution& resolution, const std::string& folder) override;
    int32_t GetComponentBlueprintSet() override;
};

// The campaign the product type code sells ("GL2", "BRX", "QLX") is installed in the folder (installer
// form): its mod archive and then its campaign archive are files. False for any other code, and for
// an empty or relative folder: nothing is looked for relative to the working folder.
bool IsGalvornCampaignInstalled(const std::string& productTypeCode, const std::string& installFolder);
// The folder holds an install to upgrade: its core mod's data archive is a file (the same folder rule).
bool IsGalvornUpgrade(const std::string& installFolder);
