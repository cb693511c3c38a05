// What the patch mode calls of the installer engine besides the product object. Stand-ins: the
// engine's own replace them as they land; the patch mode keeps these calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Jobs/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerEngine.h"  // the find-install path
#include "Duvaz/AgentInstaller/Source/Engine/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunHelpers.h"  // PrepareReleaseNotes
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Targets/KVRFile.h"

// The install's data level from its common archives: 2 with "Data\\common.KVR", 3 with also
// "common-2.KVR", 4 with also "common-3.KVR"; else 4 with "Data\\art.KVR", else 1. Stand-in for the
// installer operations' own; asked of each folder (no answer is kept for the process).
int32_t FindCommonDataArchive(const std::string& installFolder);

