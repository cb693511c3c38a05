// What the patch mode calls of the installer engine besides the product object. Stand-ins: the
// engine's own replace them as they land; the patch mode keeps these calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/InstallerEngine.h"  // the find-install path
#include "Duvaz/AgentInstaller/Source/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/InstallerRunHelpers.h"  // PrepareReleaseNotes
#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"
#include "Duvaz/AgentInstaller/Source/KVRFile.h"


