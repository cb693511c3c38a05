/*
 * Runs installer jobs on worker threads and brings their statuses back to one collecting thread.
 * SubmitInstallerJob starts the pool on first use and queues the job, Run pushes the job's status
 * to the result queue, and RunInstallerJobs polls until nothing is left, then merges the queue.
 * FinishJobs empties the controller without reporting.
 */
#include "Duvaz/AgentInstaller/Source/InstallerJobs.h"

#include "Duvaz/AgentInstaller/Source/InstallerState.h"
#include "System/Thread/Thread.h"

InstallerJobController::InstallerJobController() = default;

void InstallerJobController::StartWorkers() {
    // Safe to reach with each submit: the flag lets only the first call add the four workers.
    std::call_once(workersStarted_, [this] { AddPool(kWorkerThreads); });
}

InstallerJobController::~InstallerJobController() {
    // Waiting comes before clearing, since a job that is still running could push another status.
    WaitAll();
    results_.Clear();
}

bool InstallerJob::Run() {
    InstallerStatus status = RunJob();
    // A failed job also returns true; its failure travels only through this queue.
    InstallerState::Instance().jobController.Results().Push(status);
    return true;
}

bool SubmitInstallerJob(const Zentrova::Jobs::RefPtr<InstallerJob>& job) {
    InstallerJobController& controller = InstallerState::Instance().jobController;
    controller.StartWorkers();
    return controller.Submit(Zentrova::Jobs::RefPtr<Zentrova::Jobs::Job>(job));
}

InstallerStatus RunInstallerJobs(int) {
    InstallerJobController& controller = InstallerState::Instance().jobController;
    while (controller.ProcessCompleted()) {
        Zentrova::Thread::SleepMs(1);
    }
    InstallerStatus status;
    for (;;) {
        // A fresh record each time: assignment keeps an error id once one was taken.
        InstallerStatus next;
        if (!controller.Results().TryPop(next)) {
            break;
        }
        MergeStatus(status, next);
    }
    return status;
}

void FinishJobs() {
    InstallerJobController& controller = InstallerState::Instance().jobController;
    controller.WaitAll();
    while (controller.ProcessCompleted()) {
    }
    // Resume follows the wait and the draining, so the controller is taken up again only once the
    // old jobs are gone.
    controller.Resume();
    controller.Results().Clear();
}
