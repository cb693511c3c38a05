// What the script engine uses of the installer engine: the back-out request of the current run
// (InstallerBackout.h), the overall progress, the application folder and the lookups of install-disc
// and installer data files. These forms stand in until the engine lands; callers keep these calls.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerFileSearch.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerBackout.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProgress.h"
#include "System/Status/InstallerStatus.h"

// The product's locale code: installer argument 14, else argument 15 up to its first comma, else the
// first entry of the state's option list, else the product data's "{ProductLocaleCode}".
std::string GetProductLocaleCode();

// The application folder recorded at engine start (the program's folder until set), with a trailing
// separator, native form.
std::string GetInstallerAppFolder();
void SetInstallerAppFolder(const std::string& folder);

// The installer's source folder in installer form with a trailing backslash: the one set at engine
// start, else the application folder.
std::string GetInstallerSourceFolder();
void SetInstallerSourceFolder(const std::string& folder);

// The folder the find-install step gave for this run ("" before it ran).
void SetInstallerFindInstallPath(const std::string& path);
std::string GetInstallerFindInstallPath();
