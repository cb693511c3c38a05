#include "Duvaz/AgentInstaller/Source/Operations/FlowOperations.h"

#include <ctime>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/ConflictManager.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Operations/InstallPathCheck.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"

DUVAZ_OPERATION_INFO(BeginInstall, "BeginInstall")
DUVAZ_OPERATION_INFO(OpenPass, "OpenPass")
DUVAZ_OPERATION_INFO(FinishInstall, "FinishInstall")
DUVAZ_OPERATION_INFO(BeginNonfatal, "BeginNonfatal")
DUVAZ_OPERATION_INFO(EndNonfatal, "EndNonfatal")
DUVAZ_OPERATION_INFO(CloseArchive, "CloseArchive")
DUVAZ_OPERATION_INFO(CloseCD, "CloseCD")
DUVAZ_OPERATION_INFO(CloseBasePath, "CloseBasePath")
DUVAZ_OPERATION_INFO(CloseRepackTarget, "CloseRepackTarget")
DUVAZ_OPERATION_INFO(CloseSourcePath, "CloseSourcePath")
DUVAZ_OPERATION_INFO(CloseTargetPath, "CloseTargetPath")

namespace {

// The install kind the conditions name; the first that is set wins.
const char* InstallKindSuffix() {
    static const struct {
        const char* condition;
        const char* suffix;
    } kKinds[] = {{"MigrationInstallQC", " - 2.x.x Migration Installer"},
                  {"24xMigrationInstallQC", " - 2.4.x Migration Installer"},
                  {"FullInstallQC", " - Full Installer"}};
    for (const auto& kind : kKinds) {
        if (Conditions::IsTrue(kind.condition)) {
            return kind.suffix;
        }
    }
    return "";
}

// The local time as ctime writes it, without its line end.
std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    char buffer[64] = {};
    if (ctime_r(&now, buffer) == nullptr) {
        return std::string();
    }
    std::string text(buffer);
    const size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(0, newline);
}

}  // namespace

InstallerStatus BeginInstall::Preflight() {
    const std::string title = InstallerProductData::Instance().Expand("{DisplayProductName}") + InstallKindSuffix();
    InstallLog::Instance().Append(FormatLocalizedString("{Installing%sTo%sOn%s}", title.c_str(),
                                                        ConvertToNativePath(InstallerState::Instance().userPath).c_str(),
                                                        LocalTimeText().c_str()));
    return InstallerStatus();
}

InstallerStatus OpenPass::Count() {
    ++InstallerState::Instance().passCounter;
    return InstallerStatus();
}

InstallerStatus FinishInstall::ConflictCheck() {
    const std::string logPath = InstallLog::GetLogFilePath();
    if (logPath.empty()) {
        return InstallerStatus();
    }
    InstallerStatus status = CheckInstallPath(logPath, "FinishInstall");
    if (status.code == kInstallerSuccess) {
        status = ConflictManager::Instance().AddFileOptional(
            static_cast<uint32_t>(InstallerState::Instance().passCounter), logPath, UninstallInfo::Normal(),
            ConflictResolution::Replace(), true);
    }
    return status.code >= kInstallerError ? status : InstallerStatus();
}

InstallerStatus FinishInstall::Postflight() {
    return InstallerStatus(kInstallerMessage, FormatLocalizedString("{InstallSuccessful}"));
}

InstallerStatus BeginNonfatal::Execute() {
    InstallerState::Instance().BeginNonfatal();
    return InstallerStatus();
}

InstallerStatus EndNonfatal::Execute() {
    InstallerState::Instance().EndNonfatal();
    return InstallerStatus();
}

InstallerStatus CloseArchive::Preload() {
    return InstallerState::Instance().GetNewestArchive() == nullptr ? InstallerStatus() : Execute();
}

InstallerStatus CloseArchive::Execute() { return InstallerState::Instance().PopArchive(); }

InstallerStatus CloseCD::Clear() {
    InstallerState& state = InstallerState::Instance();
    state.sourcePath.clear();
    state.sourceLocation = 0;
    state.ClearCurrentDisc();
    return InstallerStatus();
}

InstallerStatus CloseBasePath::Clear() {
    InstallerState& state = InstallerState::Instance();
    state.basePath.clear();
    state.baseLocation = 0;
    return InstallerStatus();
}

InstallerStatus CloseRepackTarget::CalculateDiskSpaceAndInstallDuration() {
    durationWeight = 0.0f;
    requiredDiskSpace = 0;
    return Release();
}

InstallerStatus CloseRepackTarget::Release() {
    InstallerState& state = InstallerState::Instance();
    state.targetOutputPath.clear();
    return state.ReleaseRepackTarget();
}

InstallerStatus CloseSourcePath::ClearPath() {
    InstallerState& state = InstallerState::Instance();
    state.sourcePath.clear();
    state.sourceLocation = 0;
    return InstallerStatus();
}

InstallerStatus CloseTargetPath::ClearPath() {
    InstallerState& state = InstallerState::Instance();
    state.targetPath.clear();
    state.targetLocation = 0;
    return InstallerStatus();
}
