#include "Duvaz/AgentInstaller/Source/Operations/InstallerPlatform.h"

#include "Duvaz/AgentInstaller/Source/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/InstallerText.h"
#include "Duvaz/Elevated/ActingUser.h"
#include "System/File/File.h"

namespace InstallerPlatform {

namespace {

namespace P = Zentrova::Platform;

// The existing folder of that kind in installer form with its trailing backslash; empty otherwise.
std::string UserFolder(P::UserFolderKind kind) {
    std::string folder;
    if (!Duvaz::Admin::ActingUserFolder(kind, &folder) || folder.empty() ||
        !Zentrova::File::IsDirectory(folder.c_str())) {
        return std::string();
    }
    folder = ConvertToInstallerPath(folder);
    return EnsureTrailingChar(folder, '\\');
}

std::string InstallPath() { return InstallerState::Instance().userPath; }

std::string UserFolderOrInstallPath(P::UserFolderKind kind) {
    const std::string folder = UserFolder(kind);
    return folder.empty() ? InstallPath() : folder;
}

}  // namespace

std::string GetDesktopFolder() { return UserFolder(P::UserFolderKind::kDesktop); }
std::string GetUserPreferencesFolder() { return UserFolder(P::UserFolderKind::kPreferences); }
std::string GetMyDocumentsFolder() { return UserFolderOrInstallPath(P::UserFolderKind::kApplicationSupport); }
std::string GetCommonAppDataFolder() { return UserFolderOrInstallPath(P::UserFolderKind::kShared); }
std::string GetStartMenuRootFolder() { return InstallPath(); }
std::string GetStartMenuFolder() { return InstallPath(); }
std::string GetUserStartMenuRootFolder() { return InstallPath(); }
std::string GetUserStartMenuFolder() { return InstallPath(); }
std::string GetUserAppDataFolder() { return InstallPath(); }

}  // namespace InstallerPlatform

InstallerStatus InstallerPlatform::CreateAddRemoveProgramsEntry(const std::string&, const std::string&,
                                                                const std::string&, const std::string&,
                                                                const std::string&, const std::string&,
                                                                const std::string&, const std::string&,
                                                                const std::string&) {
    return InstallerStatus();
}
