// The user's and the machine's folders that install locations name, in installer form (backslashes)
// with a trailing backslash, found the XDG way for the user the installer acts for. These forms
// stand in until the installer engine's own land; callers keep these calls.
#pragma once

#include <string>

#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"

namespace InstallerPlatform {

// The desktop folder; empty when it cannot be found.
std::string GetDesktopFolder();
// $XDG_CONFIG_HOME (~/.config); empty when it cannot be found.
std::string GetUserPreferencesFolder();
// $XDG_DATA_HOME (~/.local/share); the install path when it cannot be found.
std::string GetMyDocumentsFolder();
// The shared folder setting; the install path when it cannot be found.
std::string GetCommonAppDataFolder();
// Each a copy of the install path of the installer state.
std::string GetStartMenuRootFolder();
std::string GetStartMenuFolder();
std::string GetUserStartMenuRootFolder();
std::string GetUserStartMenuFolder();
std::string GetUserAppDataFolder();

}  // namespace InstallerPlatform

namespace InstallerPlatform {
// The system's list of installed programs: there is none here; SUCCESS.
InstallerStatus CreateAddRemoveProgramsEntry(const std::string& product, const std::string& icon,
                                             const std::string& uninstaller, const std::string& installFolder,
                                             const std::string& arguments, const std::string& comment,
                                             const std::string& contact, const std::string& helpLink,
                                             const std::string& support);
}  // namespace InstallerPlatform

namespace InstallerPlatform {
// The installer-form root (trailing backslash) of the first mounted removable volume named title
// (letter case aside; empty: any) that holds checkFile (empty: no test); "" when none does. Tests
// set a finder of their own.
std::string FindInstallVolume(const std::string& title, const std::string& checkFile);
// Waits for that volume: "" at once for a web install (the product data's "Web_Install" a non-zero
// number); else, until it is mounted or
// a back-out is requested, shows the disc name as impediment 802 and looks again every 100 ms.
std::string WaitForInstallVolume(const std::string& title, const std::string& checkFile,
                                 const std::string& discName);
// Tests: the finder the two above use (null restores the stand-in).
using VolumeFinder = std::string (*)(const std::string& title, const std::string& checkFile);
void SetVolumeFinderForTesting(VolumeFinder finder);
}  // namespace InstallerPlatform
