// The installer's data jobs: one worker pool and the queue of the statuses of finished jobs. Jobs
// run on worker threads and hand their status back through the guarded queue; the engine's thread
// collects them. This form stands in until repack planning lands; callers keep these calls.
#pragma once

#include <cstdint>
#include <mutex>

#include "Duvaz/AgentInstaller/Source/InstallerStatus.h"
#include "System/Jobs/Jobs.h"
#include "System/Jobs/ThreadSafeQueue.h"

class InstallerJobController : public Zentrova::Jobs::JobController {
public:
    static constexpr int32_t kWorkerThreads = 4;

    InstallerJobController();
    ~InstallerJobController() override;

    Zentrova::Util::ThreadSafeQueue<InstallerStatus>& Results() { return results_; }
    // The workers start with the first job: a program that links the installer but runs no job
    // (the agent) has none.
    void StartWorkers();

private:
    Zentrova::Util::ThreadSafeQueue<InstallerStatus> results_;
    std::once_flag workersStarted_;
};

// An installer job: its status goes to the controller's result queue when it has run.
class InstallerJob : public Zentrova::Jobs::Job {
public:
    InstallerJob() : Job(0) {}
    bool Run() final;
    uint32_t GetKey() override { return 0; }

protected:
    virtual InstallerStatus RunJob() = 0;
};

// Queues a job on the state's controller; false when it was not taken.
bool SubmitInstallerJob(const Zentrova::Jobs::RefPtr<InstallerJob>& job);

// Runs the queued jobs to completion and merges their statuses (worst wins) into the result.
InstallerStatus RunInstallerJobs(int option);
// Waits until the controller is idle (jobs not started yet are dropped) and drops queued statuses.
void FinishJobs();
