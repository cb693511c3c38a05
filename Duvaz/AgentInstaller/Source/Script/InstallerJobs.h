// The installer's data jobs and their controller. A job is a core job whose body is Run and whose
// four-character tag (GetKey) picks one of three worker pools: reads, compute work and writes. Jobs
// run on worker threads and hand their failures back through the controller's guarded status queue;
// the engine's thread collects them in RunInstallerJobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "System/Status/InstallerStatus.h"
#include "System/Jobs/Jobs.h"
#include "System/Jobs/ThreadSafeQueue.h"

// A tag as a 32-bit value, first character in the most significant byte ('read' is 0x72656164).
constexpr uint32_t InstallerJobTag(const char (&text)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(text[0])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(text[3]));
}

namespace InstallerJobTags {
inline constexpr uint32_t kRead = InstallerJobTag("read");
inline constexpr uint32_t kMigrationRead = InstallerJobTag("mird");
inline constexpr uint32_t kDecompress = InstallerJobTag("dcmp");
inline constexpr uint32_t kCompress = InstallerJobTag("cmpr");
inline constexpr uint32_t kBlockEntry = InstallerJobTag("blke");
inline constexpr uint32_t kPatchSetup = InstallerJobTag("psup");
inline constexpr uint32_t kPatch = InstallerJobTag("ptch");
inline constexpr uint32_t kCopyPatch = InstallerJobTag("cppt");
inline constexpr uint32_t kOggToWav = InstallerJobTag("ogwa");
inline constexpr uint32_t kWrite = InstallerJobTag("writ");
inline constexpr uint32_t kZeroWrite = InstallerJobTag("zwrt");
inline constexpr uint32_t kRedMip = InstallerJobTag("rmex");
}  // namespace InstallerJobTags

class InstallerJobController : public Zentrova::Jobs::JobController {
public:
    // Pool numbers: tags without an entry go to pool 0.
    static constexpr int32_t kReadPool = 0;
    static constexpr int32_t kComputePool = 1;
    static constexpr int32_t kWritePool = 2;

    InstallerJobController();
    ~InstallerJobController() override;

    // Threads of the compute pool: processors - 2, at least 1.
    static int32_t ComputePoolThreads(uint32_t processors);

    // First call: the read pool (1 thread), the compute pool and the write pool (1 thread), with the
    // tag table. Later calls resume pools an earlier WaitAll stopped (the next run's call). Installer
    // thread only.
    void CreatePools();
    bool PoolsCreated() const { return poolsCreated_; }
    // A stop (a failed drain, FinishJobs) holds until CreatePools resumes the pools.
    bool IsStopped();
    // False, with nothing changed, when a mark is negative or low is above high.
    bool SetThrottleMarks(int32_t low, int32_t high);
    int32_t GetLowMark() const { return lowMark_; }
    int32_t GetHighMark() const { return highMark_; }
    // The largest pending count of the three pools (jobs queued and not yet handed to a thread).
    virtual int32_t GetMaxPendingCount();
    bool IsAtOrBelowLowMark() { return GetMaxPendingCount() <= lowMark_; }
    bool IsAboveHighMark() { return GetMaxPendingCount() > highMark_; }

    Zentrova::Util::ThreadSafeQueue<InstallerStatus>& Results() { return results_; }

private:
    int32_t highMark_ = 0;
    int32_t lowMark_ = 0;
    bool poolsCreated_ = false;
    Zentrova::Util::ThreadSafeQueue<InstallerStatus> results_;
};

// What every installer job carries besides its core job: where its failures go and the file-list
// line of the operation that built it.
struct InstallerJobContext {
    Zentrova::Util::ThreadSafeQueue<InstallerStatus>* statusQueue = nullptr;
    uint32_t line = 0;
};

// The base of the installer's jobs. Run is the body (true: success, the result is set); GetKey the
// tag. A body that fails reports through ReportStatus or AbandonChain and answers false, so that
// the rest of its chain is skipped.
class InstallerJob : public Zentrova::Jobs::Job {
public:
    // The queue is the installer state's controller's.
    InstallerJob(int32_t inputCount, uint32_t line);
    ~InstallerJob() override;

    uint32_t GetLineNumber() const { return context_->line; }
    // Pushes the status; a status below WARNING becomes the MESSAGE that names the job's line.
    void ReportStatus(const InstallerStatus& status);
    // A failure that is only a warning: the text goes to the install log and the link to the next
    // job is dropped, so the rest of the chain never runs and nothing is queued.
    void AbandonChain(const std::string& text);

private:
    std::unique_ptr<InstallerJobContext> context_;
};

// Queues a job on the state's controller (making its pools when there are none); false when it
// was not taken.
bool SubmitInstallerJob(const Zentrova::Jobs::RefPtr<InstallerJob>& job);

// Drives the state's controller until no job is left (throttle: until no pool holds more waiting
// jobs than the low mark) and returns the worst status the jobs reported, CANCEL once a back-out is
// requested. At ERROR or worse the job error text is reported once and every job is stopped; the
// result keeps the job's own message. Installer thread only.
InstallerStatus RunInstallerJobs(bool throttle = false);
// Drops the queued jobs, waits until none runs, and drops the queued statuses.
void FinishJobs();

// The installer's error log, where work-order builders note what they refused: the shared folder's
// "Zentrova/InstallerErrors/InstallerErrors.log", or the agent's own "Logs/InstallerErrors.log"
// when there is no shared folder. Built once; installer thread only.
const char* GetInstallerErrorsLogPath();
// Test use only: the next call builds the path again.
void ForgetInstallerErrorsLogPath();

// Each field of the comma-separated list becomes a run condition set to true, up to the first
// empty field.
void SetRunConditionsFromList(const char* list);
