/*
 * Walks the operations in the order they were added: RunPhase calls one step on each, and RunStep
 * rewrites, lists and logs the returned status and decides whether to go on. A stop requests the
 * engine's back-out and ends the walk; a full walk ends by collecting outstanding jobs and judging
 * their status the same way. The public phases differ in the step they pass and in whether it
 * advances the progress. Back-out and progress are shared installer state, so a phase's outcome
 * also depends on what ran before it.
 */
#include "Duvaz/AgentInstaller/Source/Script/FileOperationList.h"

#include <cstdlib>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Streaming/FileLayer.h"

namespace {

// The installer argument that stops the executing phase at a percentage of the progress.
constexpr int kStopAtPercentArgument = 29;

// A new status in place of the held one: assignment would keep an error id the held one carries.
void Replace(InstallerStatus& status, int32_t code, std::string message) {
    status.code = code;
    status.message = std::move(message);
    status.errorId = kInstallerNoErrorId;
    status.extraText.clear();
}

}  // namespace

FileOperationList::~FileOperationList() { Clear(); }

void FileOperationList::Add(std::unique_ptr<FileOperation> operation) { operations_.push_back(std::move(operation)); }

void FileOperationList::Clear() {
    operations_.clear();
    totalDiskSpace_ = 0;
}

bool FileOperationList::RunStep(InstallerStatus& status, std::vector<InstallerStatus>& statuses, bool& backingOut) {
    const bool wasBackingOut = backingOut;
    // Checked before the nonfatal rule, so an ERROR returned during a back-out becomes CANCEL and
    // stops the phase even inside a nonfatal element. A step's own CANCEL keeps its text.
    if (!backingOut && InstallerEngine::IsBackingOut() && status.code != kInstallerCancel) {
        backingOut = true;
        Replace(status, kInstallerCancel,
                FormatLocalizedString(Zentrova::Streaming::IsStreamingEnabled() ? "{InstallationHalted}" : "{InstallCanceled}"));
    }
    // A caller that passes backingOut as true gets false whatever this status says.
    bool verdict = !wasBackingOut;
    if (status.code == kInstallerError && InstallerState::Instance().IsNonfatal()) {
        // The message goes in by value, so it is copied before Replace overwrites the field it
        // came from.
        Replace(status, kInstallerMessage, status.message);
    } else if (status.code >= kInstallerError) {
        verdict = false;
    }
    if (status.code == kInstallerWarning || status.code == kInstallerError) {
        statuses.push_back(status);
    }
    InstallLog::Instance().AddStatus(status);
    return verdict;
}

InstallerStatus FileOperationList::ExecuteStep(FileOperation& operation) {
    InstallerStatus status;
    // Jobs left by earlier operations report here: an ERROR or CANCEL returns before this
    // operation runs, while a WARNING is kept and merged with the result of Execute.
    if ((operation.GetJobWaitFlags() & FileOperation::kWaitBeforeExecute) != 0) {
        status = RunInstallerJobs(0);
        if (status.code > kInstallerWarning) {
            return status;
        }
    }
    MergeStatus(status, operation.Execute());
    if (status.code > kInstallerWarning) {
        return status;
    }
    // Not reached when Execute fails. The progress moves before the wait below, so it does not
    // show whether this operation's own jobs are done.
    operation.AdvanceProgress();
    if ((operation.GetJobWaitFlags() & FileOperation::kWaitAfterExecute) != 0) {
        MergeStatus(status, RunInstallerJobs(0));
    }
    return status;
}

bool FileOperationList::RunPhase(Step step, bool executing, std::vector<InstallerStatus>& statuses) {
    bool backingOut = false;
    bool verdict = true;
    for (const std::unique_ptr<FileOperation>& operation : operations_) {
        InstallerStatus status = step(*operation);
        verdict = RunStep(status, statuses, backingOut);
        if (executing) {
            // Looked at after the step's status is logged. With "50" and three weights of 0.3 the
            // progress goes from 0 to 0.3 and then 0.6, which is past 0.5, so the third operation
            // never runs. The stop adds no status of its own.
            const char* stopAt = InstallerArgs::Get(kStopAtPercentArgument);
            if (stopAt[0] != '\0' &&
                InstallerProgress::GetValue() >= static_cast<float>(std::atoi(stopAt)) / 100.0) {
                verdict = false;
            }
        }
        if (!verdict) {
            // The request outlives this phase: until it is reset, the first step of a later phase
            // comes back as CANCEL.
            InstallerEngine::RequestBackout();
            FinishJobs();
            break;
        }
    }
    if (verdict) {
        InstallerStatus jobs = RunInstallerJobs(0);
        verdict = RunStep(jobs, statuses, backingOut);
    }
    InstallerState::Instance().CloseOpenItems();
    return verdict;
}

bool FileOperationList::Validate(std::vector<InstallerStatus>& statuses) {
    return RunPhase([](FileOperation& operation) { return operation.Validate(); }, false, statuses);
}

bool FileOperationList::CalculateDiskSpaceAndInstallDuration(std::vector<InstallerStatus>& statuses) {
    if (!RunPhase([](FileOperation& operation) { return operation.CalculateDiskSpaceAndInstallDuration(); }, false,
                  statuses)) {
        return false;
    }
    totalDiskSpace_ = 0;
    InstallerState::Instance().countedTargetPaths.clear();
    double sum = 0.0;
    for (const std::unique_ptr<FileOperation>& operation : operations_) {
        totalDiskSpace_ += operation->GetRequiredDiskSpace();
        sum += operation->durationWeight;
    }
    // Weights 1 and 3 become 0.25 and 0.75. A sum of 0 leaves the weights as they are, which
    // avoids a division by zero.
    if (sum != 0.0) {
        for (const std::unique_ptr<FileOperation>& operation : operations_) {
            operation->durationWeight = static_cast<float>(operation->durationWeight / sum);
        }
    }
    return true;
}

bool FileOperationList::ConflictCheck(std::vector<InstallerStatus>& statuses) {
    return RunPhase([](FileOperation& operation) { return operation.ConflictCheck(); }, false, statuses);
}

bool FileOperationList::Preflight(std::vector<InstallerStatus>& statuses) {
    return RunPhase(
        [](FileOperation& operation) {
            // The progress advances even when the step fails, unlike in ExecuteStep, because the
            // verdict falls only after this returns.
            InstallerStatus status = operation.Preflight();
            operation.AdvanceProgress();
            return status;
        },
        false, statuses);
}

bool FileOperationList::Preload(std::vector<InstallerStatus>& statuses) {
    return RunPhase(
        [](FileOperation& operation) {
            InstallerStatus status = operation.Preload();
            operation.AdvanceProgress();
            return status;
        },
        false, statuses);
}

bool FileOperationList::Execute(std::vector<InstallerStatus>& statuses) {
    return RunPhase([](FileOperation& operation) { return ExecuteStep(operation); }, true, statuses);
}

bool FileOperationList::Postflight(std::vector<InstallerStatus>& statuses) {
    return RunPhase(
        [](FileOperation& operation) {
            InstallerStatus status = operation.Postflight();
            operation.AdvanceProgress();
            return status;
        },
        false, statuses);
}
