// What the script engine uses of the installer engine: the back-out request of the current run, the
// overall progress, the application folder and the lookups of install-disc and installer data files.
// These forms stand in until the engine lands; callers keep these calls. The back-out values are
// atomics: jobs on worker threads read them.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Jobs/InstallerFileSearch.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerProgress.h"
#include "System/Status/InstallerStatus.h"

namespace InstallerEngine {
// True once a back-out was requested for the current run.
bool IsBackingOut();
// Marks the current run for back-out unless back-out is blocked at that moment.
void RequestBackout();
// The user's stop: a back-out marked as canceled, unless back-out is blocked at that moment.
void RequestCancel();
// True when the back-out of the current run is the user's stop.
bool WasCanceled();
void SetBackoutBlocked(bool blocked);
// A new run: no back-out requested, none blocked, no stop by the user.
void ResetBackout();
}  // namespace InstallerEngine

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
