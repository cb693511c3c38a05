// The operations reach the installer's platform layer through this name.
#pragma once

#include "Duvaz/AgentInstaller/Source/Engine/InstallerPlatform.h"
