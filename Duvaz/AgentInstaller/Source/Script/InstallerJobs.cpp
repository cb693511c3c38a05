/*
 * Runs the installer's jobs on three worker pools and folds what they report into one status.
 * SubmitInstallerJob queues a job, making the pools on first use; the job's Run executes on a
 * worker and pushes failures into the controller's result queue; RunInstallerJobs, on the
 * installer thread, drains that queue and merges it. A failed drain or FinishJobs leaves the pools
 * stopped, and only CreatePools starts them again, so a new run has to call it before it submits.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"

#include <algorithm>
#include <cstdio>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/Util/Util.h"
#include "System/File/Path.h"
#include "System/Process/Process.h"
#include "System/System/System.h"
#include "System/Thread/Thread.h"

InstallerJobController::InstallerJobController() = default;

InstallerJobController::~InstallerJobController() {
    // A running job can still push a status, so the wait comes before the clear and before
    // results_ is destroyed, which happens ahead of the base class's own destructor.
    WaitAll();
    results_.Clear();
}

int32_t InstallerJobController::ComputePoolThreads(uint32_t processors) {
    // Signed 64-bit arithmetic keeps small counts from wrapping: 0 processors give -2 and thus 1
    // thread, 8 give 6.
    const int64_t threads = static_cast<int64_t>(processors) - 2;
    return threads < 1 ? 1 : static_cast<int32_t>(threads);
}

void InstallerJobController::CreatePools() {
    // Adding the pools a second time would leave the tag table pointing at the first three, so a
    // later call only resumes.
    if (poolsCreated_) {
        Resume();
        return;
    }
    // The order of the AddPool calls makes the pool numbers, and must match kReadPool,
    // kComputePool and kWritePool.
    AddPool(1);
    AddPool(ComputePoolThreads(Zentrova::System::GetProcessorCount()));
    AddPool(1);
    using namespace InstallerJobTags;
    // kCopyPatch and kRedMip are not in this list, so they run in pool 0 beside the reads;
    // migration reads share the single write thread.
    for (uint32_t tag : {kRead, kMigrationRead, kDecompress, kCompress, kPatchSetup, kPatch, kOggToWav, kBlockEntry,
                         kWrite, kZeroWrite}) {
        int32_t pool = kComputePool;
        if (tag == kRead) {
            pool = kReadPool;
        } else if (tag == kMigrationRead || tag == kWrite || tag == kZeroWrite) {
            pool = kWritePool;
        }
        SetPool(tag, pool);
    }
    poolsCreated_ = true;
}

bool InstallerJobController::SetThrottleMarks(int32_t low, int32_t high) {
    // Equal marks pass. With low never above high, one count cannot be both at or below the low
    // mark and above the high one.
    if (low < 0 || high < 0 || low > high) {
        return false;
    }
    lowMark_ = low;
    highMark_ = high;
    return true;
}

int32_t InstallerJobController::GetMaxPendingCount() {
    // The pools are read one after another while workers run, so the result is a snapshot that may
    // already be out of date.
    int32_t most = 0;
    for (int32_t pool : {kReadPool, kComputePool, kWritePool}) {
        most = std::max(most, GetPendingCount(pool));
    }
    return most;
}

InstallerJob::InstallerJob(int32_t inputCount, uint32_t line)
    : Job(inputCount),
      context_(std::make_unique<InstallerJobContext>(
          InstallerJobContext{&InstallerState::Instance().jobController.Results(), line})) {}

InstallerJob::~InstallerJob() = default;

void InstallerJob::ReportStatus(const InstallerStatus& status) {
    InstallerStatus reported = status;
    const InstallerStatus lineMessage(
        kInstallerMessage, FormatString("This %s occurred while executing line %u of the file list.",
                                        status.code > kInstallerWarning ? "error" : "warning", context_->line));
    if (lineMessage.code >= reported.code) {
        reported = lineMessage;
    }
    context_->statusQueue->Push(reported);
}

void InstallerJob::AbandonChain(const std::string& text) {
    SetTarget(nullptr, 0);
    InstallLog::Instance().Append(text);
}

bool SubmitInstallerJob(const Zentrova::Jobs::RefPtr<InstallerJob>& job) {
    InstallerJobController& controller = InstallerState::Instance().jobController;
    // The workers start with the first job: a program that links the installer but runs no job
    // (the agent) has none.
    if (!controller.PoolsCreated()) {
        controller.CreatePools();
    }
    // Stopped pools are not resumed here: a job submitted after a stop stays queued, and
    // RunInstallerJobs answers that case with an error.
    return controller.Submit(Zentrova::Jobs::RefPtr<Zentrova::Jobs::Job>(job));
}

namespace {

// Every status the jobs queued, oldest first, merged into result.
void TakeJobStatuses(InstallerJobController& controller, InstallerStatus& result) {
    for (;;) {
        // A fresh record each time: assignment keeps an error id once one was taken.
        InstallerStatus next;
        if (!controller.Results().TryPop(next)) {
            return;
        }
        MergeStatus(result, next);
    }
}

// The one report of a failed drain: its code, id and message as the job error text.
void ReportJobFailure(const InstallerStatus& result) {
    char text[1024];
    // For id 104 and the message "probe failed" the first line ends in "_104", the second is the
    // message and the third is "1".
    Duvaz::Util::Sprintf1024(text, "agent_installer_job_%d_%d\n%s\n1", result.code, result.errorId,
                             result.message.c_str());
    InstallerMessageLog::ReportStatus(InstallerStatus(result.code, text, {result.errorId, result.extraText}));
}

// Drops every queued job and waits until none runs. The pools stay stopped until the next run's
// CreatePools: nothing the failed run still queues is started.
void StopAllJobs(InstallerJobController& controller) { controller.WaitAll(); }

}  // namespace

bool InstallerJobController::IsStopped() {
    const int32_t count = GetPoolCount();
    // One stopping pool is enough for true; with no pools the answer is false.
    for (int32_t i = 0; i < count; ++i) {
        if (GetPool(i)->IsStopping()) {
            return true;
        }
    }
    return false;
}

InstallerStatus RunInstallerJobs(bool throttle) {
    InstallerJobController& controller = InstallerState::Instance().jobController;
    InstallerStatus result;
    if (controller.IsStopped() && controller.GetPendingTotal() > 0) {
        // Queued after a stop, they would never start: waiting for them would never end.
        controller.WaitAll();
        // Taken after the wait, so that statuses pushed by the last running jobs are merged too.
        TakeJobStatuses(controller, result);
        MergeStatus(result, InstallerStatus(kInstallerError, "Jobs were queued after an earlier failure stopped the "
                                                             "installer jobs. (RunInstallerJobs)"));
        ReportJobFailure(result);
        return result;
    }
    for (;;) {
        if (!controller.ProcessCompleted()) {
            // The last jobs may have pushed after the previous turn's take, so the queue is
            // emptied once more before the result is judged.
            TakeJobStatuses(controller, result);
            if (result.code >= kInstallerError) {
                ReportJobFailure(result);
            }
            return result;
        }
        // With a low mark of 25, pools holding 25, 10 and 3 waiting jobs end the call; 26 in any
        // one of them keeps it looping.
        if (throttle && controller.IsAtOrBelowLowMark()) {
            return result;  // statuses still queued go to a later call
        }
        TakeJobStatuses(controller, result);
        // Reached only while jobs remain and the throttle has not ended the call, so a back-out
        // requested later than that does not show in the result.
        if (InstallerEngine::IsBackingOut()) {
            MergeStatus(result, InstallerStatus(kInstallerCancel, ""));
        }
        if (result.code < kInstallerError) {
            Zentrova::Thread::SleepMs(0);
            continue;
        }
        ReportJobFailure(result);
        // Statuses pushed during this wait stay queued until a later drain takes them or
        // FinishJobs clears them.
        StopAllJobs(controller);
        return result;
    }
}

void FinishJobs() {
    InstallerJobController& controller = InstallerState::Instance().jobController;
    StopAllJobs(controller);
    // Cleared after the stop, because a job still running could push another status.
    controller.Results().Clear();
}

namespace {
// An empty string means the path is not built yet. Callers get a pointer to this buffer, so
// forgetting the path empties the text they hold.
char g_errorsLogPath[1025];
}  // namespace

void ForgetInstallerErrorsLogPath() { g_errorsLogPath[0] = '\0'; }

const char* GetInstallerErrorsLogPath() {
    char* path = g_errorsLogPath;
    if (path[0] != '\0') {
        return path;
    }
    char shared[1025] = {};
    if (!Zentrova::Process::GetSharedDataFolder(shared, sizeof(shared)) || shared[0] == '\0') {
        // A relative log name lands in the agent's folder, never in the working directory.
        std::snprintf(path, sizeof(g_errorsLogPath), "%s", "Logs/InstallerErrors.log");
        return path;
    }
    char joined[1025];
    Zentrova::File::JoinPath(joined, sizeof(joined), shared, "Zentrova");
    Zentrova::File::JoinPath(path, sizeof(g_errorsLogPath), joined, "InstallerErrors");
    // The path is copied out first so that JoinPath never reads from the buffer it writes to.
    std::snprintf(joined, sizeof(joined), "%s", path);
    Zentrova::File::JoinPath(path, sizeof(g_errorsLogPath), joined, "InstallerErrors.log");
    return path;
}

void SetRunConditionsFromList(const char* list) {
    for (int field = 0;; ++field) {
        // "a,b,,c" sets a and b and stops at the gap, leaving c unset; a null list reads as empty
        // and sets nothing.
        const std::string name = GetDelimitedField(list != nullptr ? list : "", ',', field);
        if (name.empty()) {
            return;
        }
        Conditions::SetRunCondition(name.c_str(), true);
    }
}
