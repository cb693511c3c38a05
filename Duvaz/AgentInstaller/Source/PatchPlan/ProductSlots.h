// The engine's product-object slots that the patch mode overrides or calls. Stand-in: the installer
// engine's own product interface replaces this file when it lands; the patch mode keeps these calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/KVRFile.h"

// The engine's release-notes preparation; answers whether notes were prepared. Stand-in: true.
bool PrepareReleaseNotes();

// The install's data level from its common archives: 2 with "Data\\common.KVR", 3 with also
// "common-2.KVR", 4 with also "common-3.KVR"; else 4 with "Data\\art.KVR", else 1. Stand-in for the
// installer operations' own; asked of each folder (no answer is kept for the process).
int32_t FindCommonDataArchive(const std::string& installFolder);

// The path the find-install step gives back. Stand-in for the engine's own.
void SetInstallerFindInstallPath(const std::string& path);
std::string GetInstallerFindInstallPath();

class EngineProductSpecific : public BaseProductSpecific {
public:
    std::vector<std::string> bootstrapArchives;
    std::vector<std::string> discNames;
    std::string applicationName;

    virtual InstallerStatus Prepare(KVRArchive& tome);
    virtual bool StoreInstallPath(const std::string& installFolder);
    virtual std::string GetApplicationName();
    virtual std::string GetInstalledPath();
    virtual InstallerStatus FindInstalledProduct(std::string& installFolder, std::string& uninstallFolder,
                                                 bool userFacing);
    // The product number whose component blueprints describe the product (0: none). A catalog of
    // that number is made for each use, so the agent's shared catalog is never touched here.
    virtual int32_t GetComponentBlueprintSet();
    virtual bool UsesStreaming();
    virtual bool UsesStreamingSetup();
    virtual bool ShowReleaseNotes();
    virtual bool UsesProductDefinitions();
};
