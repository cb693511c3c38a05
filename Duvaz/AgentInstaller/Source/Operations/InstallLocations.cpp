#include "Duvaz/AgentInstaller/Source/Operations/InstallLocations.h"

#include <cstring>

#include "Duvaz/AgentInstaller/Source/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallerPlatform.h"

namespace InstallLocations {

namespace {

const char* const kWords[] = {"root",
                              "user",
                              "uninstall",
                              "desktop",
                              "start_menu",
                              "start_menu_root",
                              "start_menu_user",
                              "start_menu_user_root",
                              "my_documents_user",
                              "appdata_user",
                              "appdata_common",
                              "preferences_user"};
static_assert(sizeof(kWords) / sizeof(kWords[0]) == kLast);

}  // namespace

int32_t CodeOfWord(const char* word) {
    for (int32_t code = kFirst; code <= kLast; ++code) {
        if (word != nullptr && std::strcmp(word, kWords[code - 1]) == 0) {
            return code;
        }
    }
    return kNone;
}

bool ResolveFolder(int32_t code, std::string* folder) {
    const InstallerState& state = InstallerState::Instance();
    switch (code) {
        case 1: *folder = std::string(); return true;
        case 2: *folder = state.userPath; return true;
        case 3: *folder = state.uninstallPath; return true;
        case 4: *folder = InstallerPlatform::GetDesktopFolder(); return true;
        case 5: *folder = InstallerPlatform::GetStartMenuFolder(); return true;
        case 6: *folder = InstallerPlatform::GetStartMenuRootFolder(); return true;
        case 7: *folder = InstallerPlatform::GetUserStartMenuFolder(); return true;
        case 8: *folder = InstallerPlatform::GetUserStartMenuRootFolder(); return true;
        case 9: *folder = InstallerPlatform::GetMyDocumentsFolder(); return true;
        case 10: *folder = InstallerPlatform::GetUserAppDataFolder(); return true;
        case 11: *folder = InstallerPlatform::GetCommonAppDataFolder(); return true;
        case 12: *folder = InstallerPlatform::GetUserPreferencesFolder(); return true;
        default: return false;
    }
}

}  // namespace InstallLocations
