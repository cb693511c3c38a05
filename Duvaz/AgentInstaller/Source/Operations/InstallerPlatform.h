// The user's and the machine's folders that install locations name, in installer form (backslashes)
// with a trailing backslash, found the XDG way for the user the installer acts for. These forms
// stand in until the installer engine's own land; callers keep these calls.
#pragma once

#include <string>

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
