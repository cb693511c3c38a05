// What the patch mode calls of the installer engine besides the product object. Stand-ins: the
// engine's own replace them as they land; the patch mode keeps these calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"  // the find-install path
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunHelpers.h"  // PrepareReleaseNotes
#include "System/Status/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"


