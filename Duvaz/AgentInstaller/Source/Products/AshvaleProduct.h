// The online game's product in install mode: its tomes on the bootstrap folder and on up to fifteen
// discs, the install type it decides from an earlier install (clean, upgrade, slim, nothing to do,
// or too new) published as install conditions, the preparation that refuses an installed game newer
// than this installer and ends with the version gate, and the dataset test of its file lists.
#pragma once

#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"

class RoAProductSpecific : public BaseProductSpecific {
public:
    RoAProductSpecific();

    // Refuses an installed game that is too new ("RoATooNew") or not older than "TargetVersion",
    // decides "MigrateSoundData", then answers the version gate. The tome is not read.
    InstallerStatus Prepare(KVRArchive& tome) override;
    bool IsDatasetIncluded(const std::vector<std::string>& datasets) override;
    // "InstallPath", and only when that was stored "GamePath" (the launcher), of "Ashvale Realms".
    bool StoreInstallPath(const std::string& installFolder) override;
    void SetInstallConditions() override;
    int32_t GetComponentBlueprintSet() override;

    // "Install-Classic" to "Install-Expansion4", cut to the installed levels or to the bought box;
    // with reset, first clears the conditions that tell what is installed.
    static void SetBoxLevelInstallConditions(bool reset);
    // "has-<locale>" when the locale's archives are complete in the folder (the earlier install's
    // when empty), "Install-<locale>" when the locale may be installed.
    static void SetLocaleInstallConditions(const std::string& locale, const std::string& folder);

private:
    // The earlier install's folder stored under "BaseInstallRegistryKey", cut before the
    // application and ending with a backslash; empty when nothing usable is stored.
    std::string ReadRegistryInstallFolder();
    // False when the decision ends the conditions here (nothing to do, or too new).
    bool SetExistingInstallConditions(const std::string& earlierFolder, const std::string& foundFolder);
    void SetCleanInstallConditions();
    void SetCommonInstallConditions();
};

// The locales the install-type decision looks at, in its order.
const std::vector<const char*>& AshvaleInstallLocales();
