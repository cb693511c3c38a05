#include "Duvaz/AgentInstaller/Source/Operations/InstallPathCheck.h"

#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallLocations.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFile.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/Elevated/PathGuard.h"
#include "System/String/Text.h"

namespace {

using Duvaz::Admin::FinalLink;

// The resolved form of a folder the install may change, or empty when it names none: a folder of
// the system, and one at or above a user's folders, would open everything below it. A location may
// name a user's folder (the preferences folder ...), never a home folder, which holds the shell's
// start-up files (a location without its folder falls back to the install folder).
std::string ResolveRoot(const std::string& folder, bool mayBeUserFolder) {
    std::string resolved;
    if (folder.empty() || !Zentrova::String::IsPathSeparator(folder[0]) ||
        Zentrova::String::HasParentComponent(folder) ||
        !Duvaz::Admin::NormalisePath(ConvertToNativePath(folder), FinalLink::kResolve, &resolved) ||
        Duvaz::Admin::IsSystemPath(resolved)) {
        return std::string();
    }
    if (Duvaz::Admin::IsProtectedTree(resolved) &&
        !(mayBeUserFolder && Duvaz::Admin::IsProtectedFolder(resolved) && !Duvaz::Admin::IsHomeFolder(resolved))) {
        return std::string();
    }
    return resolved;
}

bool IsBelow(const std::string& path, const std::string& folder) {
    return path != folder && Duvaz::Admin::IsSameOrBelow(path, folder);
}

bool IsUnderAllowedFolder(const std::string& path) {
    const InstallerState& state = InstallerState::Instance();
    std::vector<std::string> installFolders = {state.userPath, state.uninstallPath};
    if (const std::string* original = Symbols::Instance().Find("OriginalInstallPath")) {
        installFolders.push_back(*original);
    }
    for (const std::string& folder : installFolders) {
        const std::string root = ResolveRoot(folder, false);
        if (!root.empty() && Duvaz::Admin::IsSameOrBelow(path, root)) {
            return true;
        }
    }
    std::vector<std::string> parentFolders;
    for (int32_t code = InstallLocations::kFirst; code <= InstallLocations::kLast; ++code) {
        std::string folder;
        if (InstallLocations::ResolveFolder(code, &folder)) {
            parentFolders.push_back(folder);
        }
    }
    // Of the temporary folders only the private one this run made: the user's temporary folder is
    // shared, and a link from the install folder into it must not open it.
    const std::string temporary = GetMadeInstallerTempDataFolder();
    if (!temporary.empty()) {
        parentFolders.push_back(temporary);
    }
    for (const std::string& folder : parentFolders) {
        const std::string root = ResolveRoot(folder, true);
        if (!root.empty() && IsBelow(path, root)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool IsInstallPathAllowed(const std::string& path, std::string* resolved) {
    const std::string native = ConvertToNativePath(path);
    std::string normalised;
    // "link/" names what the link points at, as the system reads it.
    const FinalLink final = !native.empty() && native.back() == '/' ? FinalLink::kResolve : FinalLink::kKeep;
    if (native.empty() || native[0] != '/' || Zentrova::String::HasParentComponent(native) ||
        !Duvaz::Admin::NormalisePath(native, final, &normalised) ||
        Duvaz::Admin::IsSystemPath(normalised) || Duvaz::Admin::IsProtectedTree(normalised) ||
        Duvaz::Admin::StartsPrograms(normalised) || !IsUnderAllowedFolder(normalised)) {
        return false;
    }
    if (resolved != nullptr) {
        *resolved = normalised;
    }
    return true;
}

InstallerStatus CheckInstallPath(const std::string& path, const char* className, std::string* resolved) {
    if (IsInstallPathAllowed(path, resolved)) {
        return InstallerStatus();
    }
    InstallerStatus refused;
    InstallerStatus::MakeError(
        &refused, FormatLocalizedString("Refused path \"%s\": it lies outside the folders this install may change. "
                                        "{ContactTechSupport} (%s::ConflictCheck)",
                                        ConvertToNativePath(path).c_str(), className));
    return refused;
}

namespace {

// The installer's files repair refusing paths only where this check allows; set at start-up like
// the other static tables.
[[maybe_unused]] const bool g_repairScopeSet = (SetInstallerFileRepairScope(&IsInstallPathAllowed), true);

}  // namespace
