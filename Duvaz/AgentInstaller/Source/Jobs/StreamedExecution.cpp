// "streamkvr": the whole streamed archive in the execute phase, step by step, each step with its
// share of the operation's progress and its log line, stopping at the first failure. The work
// orders it submits run on the job controller's workers after it returns.
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackTargetOperation.h"
#include "Duvaz/AgentInstaller/Source/Jobs/StreamedPreparation.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/FileLayer.h"

namespace {

// Closes the archive the preparation opened, once.
void CloseArchive(uint64_t* archive) {
    if (*archive != 0) {
        SFileCloseArchive(*archive);
        *archive = 0;
    }
}

}  // namespace

InstallerStatus OpenRepackTarget::ExecuteStreamKVR(std::string outputPath) {
    InstallerStatus result;
    // For the rest of the process positioned writes into streamed files go into their storage.
    Zentrova::Streaming::SetStorageWritesAllowed(true);
    InstallerProgressStatus::SetProgressMessageArgs(outputPath, "{Installing%s}");
    LogJobLine("ExecuteStreamKVR - %s\n", outputPath.c_str());
    MarkManifestEntrySkipped(outputPath);

    uint64_t archive = 0;
    float base = IsWebInstall() ? 1.0f : 0.01f;
    InstallerProgress::PushRange(0.0f, base);
    bool stage = true;
    MergeStatus(result, PrepareStreamedArchive(outputPath, &archive));
    FinishProgressStage(&stage, result.code < kInstallerError);

    if (InstallerEngine::IsBackingOut()) {
        CloseArchive(&archive);
        return InstallerStatus(kInstallerCancel, "");
    }
    if (IsWebInstall()) {
        CloseArchive(&archive);
        return result;
    }
    // A step in its range, logged with the running outcome.
    const auto step = [&](float start, float size, const char* label, const auto& run) {
        InstallerProgress::PushRange(start, size);
        bool open = true;
        MergeStatus(result, run());
        LogJobLine("ExecuteStreamKVR - %s %s -- %s\n", label, outputPath.c_str(), StepOutcomeWord(result));
        FinishProgressStage(&open, result.code < kInstallerError);
    };
    if (result.code <= kInstallerWarning) {
        step(base, 0.05f, "LoadInterleavedMD5s", [&] { return LoadInterleavedMD5s(archive, outputPath); });
        base += 0.05f;
        const std::string native = ConvertToNativePath(outputPath);
        if (result.code <= kInstallerWarning &&
            (Conditions::IsTrue("UpgradeInstall") || Zentrova::File::GetPathKind(native.c_str()) == 0)) {
            Zentrova::File::FileInfo facts{};
            if (!Zentrova::File::GetFileTimes(native.c_str(), &facts) || facts.kind == 0) {
                CloseArchive(&archive);
                if (IsStreamingOptional()) {
                    return InstallerStatus();
                }
                return InstallerStatus(kInstallerError,
                                       FormatLocalizedString("{Error%dGettingSizeOf%s} (OpenRepackTarget::Execute)",
                                                             static_cast<int>(Zentrova::Error::GetLastError()),
                                                             native.c_str()),
                                       {108, ""});
            }
            InstallerState::Instance().consumedDiskSpace += facts.size;
        }
    }
    InstallLog::Instance().Append(" ");
    InstallLog::Instance().Append("Installing streamkvr " + outputPath);
    if (result.code <= kInstallerWarning) {
        const uint64_t planned = archive;
        archive = 0;  // closed by the planning whatever its outcome
        step(base, 0.05f, "FindSourcesAndCloseArchive", [&] { return FindSourcesAndCloseArchive(*this, planned); });
    }
    if (result.code <= kInstallerWarning) {
        const float start = base + 0.05f;
        plan.workOrderShare = 1.0f - start;
        step(start, 1.0f - start, "CreateMigrateKVRWorkOrders", [&] { return CreateMigrateKVRWorkOrders(*this); });
    }
    // A stop before the planning leaves no handle open.
    CloseArchive(&archive);
    return result;
}
