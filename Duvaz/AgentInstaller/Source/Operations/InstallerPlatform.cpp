/*
 * Finds the folders an install works with and waits until a volume holding a given file turns up.
 * A folder lookup asks for the acting user's folder, keeps it only if the directory exists and
 * returns it in installer form; some getters fall back to the install path, others return that
 * path at once. The volume wait polls one search function, which a test can replace through an
 * atomic pointer.
 */
#include "Duvaz/AgentInstaller/Source/Operations/InstallerPlatform.h"

#include <atomic>
#include <cstdlib>

#include "Duvaz/AgentInstaller/Source/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/InstallerVolumes.h"
#include "Duvaz/Elevated/ActingUser.h"
#include "System/File/File.h"
#include "System/Thread/Thread.h"

namespace InstallerPlatform {

namespace {

namespace P = Zentrova::Platform;

// The existing folder of that kind in installer form with its trailing backslash; empty otherwise.
std::string UserFolder(P::UserFolderKind kind) {
    std::string folder;
    // A failed lookup, an empty name and a missing directory all end as the same empty string. The
    // directory test needs the native path, so it has to come before the conversion below.
    if (!Duvaz::Admin::ActingUserFolder(kind, &folder) || folder.empty() ||
        !Zentrova::File::IsDirectory(folder.c_str())) {
        return std::string();
    }
    folder = ConvertToInstallerPath(folder);
    return EnsureTrailingChar(folder, '\\');
}

std::string InstallPath() { return InstallerState::Instance().userPath; }

// Unlike the bare lookup, a missing folder gives the install path here, so the result is empty
// only when that path is empty too.
std::string UserFolderOrInstallPath(P::UserFolderKind kind) {
    const std::string folder = UserFolder(kind);
    return folder.empty() ? InstallPath() : folder;
}

}  // namespace

// This getter and the next have no fallback: callers must be ready for an empty string.
std::string GetDesktopFolder() { return UserFolder(P::UserFolderKind::kDesktop); }
std::string GetUserPreferencesFolder() { return UserFolder(P::UserFolderKind::kPreferences); }
std::string GetMyDocumentsFolder() { return UserFolderOrInstallPath(P::UserFolderKind::kApplicationSupport); }
std::string GetCommonAppDataFolder() { return UserFolderOrInstallPath(P::UserFolderKind::kShared); }
// From here on the install path is returned as the state holds it, with no existence test and no
// separator added.
std::string GetStartMenuRootFolder() { return InstallPath(); }
std::string GetStartMenuFolder() { return InstallPath(); }
std::string GetUserStartMenuRootFolder() { return InstallPath(); }
std::string GetUserStartMenuFolder() { return InstallPath(); }
std::string GetUserAppDataFolder() { return InstallPath(); }

}  // namespace InstallerPlatform

// Ignores its arguments and reports the default status, which is success, so an operation calling
// it goes on.
InstallerStatus InstallerPlatform::CreateAddRemoveProgramsEntry(const std::string&, const std::string&,
                                                                const std::string&, const std::string&,
                                                                const std::string&, const std::string&,
                                                                const std::string&, const std::string&,
                                                                const std::string&) {
    return InstallerStatus();
}

namespace {
// Null selects the normal volume search.
std::atomic<InstallerPlatform::VolumeFinder> g_volumeFinder{nullptr};
}  // namespace

std::string InstallerPlatform::FindInstallVolume(const std::string& title, const std::string& checkFile) {
    // Loaded once, so the null test and the call see the same pointer even if another thread
    // stores a new one in between.
    const VolumeFinder finder = g_volumeFinder.load();
    return finder != nullptr ? finder(title, checkFile) : FindVolumeContainingFile(title, checkFile);
}

void InstallerPlatform::SetVolumeFinderForTesting(VolumeFinder finder) { g_volumeFinder.store(finder); }

std::string InstallerPlatform::WaitForInstallVolume(const std::string& title, const std::string& checkFile,
                                                    const std::string& discName) {
    InstallerProductData& data = InstallerProductData::Instance();
    // The symbol must exist and expand to a nonzero number: "1" returns at once, while "0" or
    // plain text reads as 0 and goes on to the disc search.
    if (data.Has("Web_Install") && std::atoi(data.Expand("{Web_Install}").c_str()) != 0) {
        return std::string();  // the data comes over the network, never on a disc
    }
    constexpr int32_t kWaitingForDisc = 802;
    // Tested before each search, so a run that is already backing out returns without looking for
    // the disc.
    while (!InstallerEngine::IsBackingOut()) {
        const std::string root = FindInstallVolume(title, checkFile);
        if (!root.empty()) {
            InstallerProgressStatus::ClearImpedimentMessage();
            return root;
        }
        // Set again on each failed pass; the pause keeps the loop from spinning and adds about 100
        // ms at most before a back-out is noticed.
        InstallerProgressStatus::SetImpedimentMessage(kWaitingForDisc, discName);
        Zentrova::Thread::SleepMs(100);
    }
    // Empty also stands for a network install above, so the result alone doesn't tell the two
    // apart.
    return std::string();
}
