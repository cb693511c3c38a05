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
