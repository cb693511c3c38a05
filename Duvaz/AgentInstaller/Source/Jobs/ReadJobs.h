// The jobs at the head of a chain: ReadJob (and MigrationReadJob, the same body under another tag)
// reads a file's stored bytes as they lie in their archive, DecompressJob turns stored bytes into
// plain bytes, BlockEntryJob marks a stored buffer for a copy in stored form. The read meets damaged
// media and removed discs, so it carries the installer's retry policy, which other readers share.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "System/Status/InstallerStatus.h"
#include "System/Kevra/SFile.h"

// One read loop's retry state: the failures so far and the monotonic second the window started.
struct ReadRetryState {
    uint32_t failures = 0;
    uint32_t windowStart = 0;
};

enum ReadRetryDecision : int32_t {
    kReadRetryNow = 0,
    kReadRetryWindowOver = 1,
    kReadRetryStop = 2,
};

// Whether a read may ask for the installer-data volume: not for an upgrade, a web or a discless
// install.
bool IsVolumePromptAllowed();
// After a failed read: retry at once the first time; the second time stop for a back-out or a
// streaming product, else log the retry and start the 60 s window; the fiftieth failure goes
// straight to the volume; later ones stop for a back-out, give up once the window is over, else
// wait for the volume. *flushCache is set when the volume came back.
ReadRetryDecision DecideReadRetry(ReadRetryState& state, const InstallerStatus& status, bool promptAllowed,
                                  bool* flushCache);
// True when a read should be retried because the installer-data volume is there again after a wait;
// false when no prompt is allowed, the product names no such volume, or it was there already.
bool WaitForInstallerDataVolume(bool promptAllowed, bool* flushCache);

// Test seams: the whole-buffer read the jobs use (null restores the archive library's) and the
// monotonic seconds of the retry window (null restores the system clock).
namespace ReadJobSeams {
using ReadFunction = bool (*)(SFileHandle* file, void* buffer, uint32_t size);
using ClockFunction = uint32_t (*)();
void SetReadFunction(ReadFunction read);
void SetClock(ClockFunction clock);
}  // namespace ReadJobSeams

// Input 0: HSFileJobData with a file opened raw (stored bytes). Result: a ManagedBuffer of them.
class ReadJob : public InstallerJob {
public:
    explicit ReadJob(uint32_t line) : InstallerJob(1, line) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kRead; }
};

// A read on the write pool, in order with the writes.
class MigrationReadJob : public ReadJob {
public:
    using ReadJob::ReadJob;
    uint32_t GetKey() override { return InstallerJobTags::kMigrationRead; }
};

// Input 0: HSFileJobData, the same file opened normally and detached from its archive; input 1: a
// ManagedBuffer of its stored bytes. Result: a ManagedBuffer of its plain bytes.
class DecompressJob : public InstallerJob {
public:
    explicit DecompressJob(uint32_t line) : InstallerJob(2, line) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kDecompress; }
};

// Input 0: HSFileJobData of the source; input 1: a ManagedBuffer of stored bytes. Result: that buffer,
// now referring to the source file, so that the write keeps the source's stored entry.
class BlockEntryJob : public InstallerJob {
public:
    explicit BlockEntryJob(uint32_t line) : InstallerJob(2, line) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kBlockEntry; }
};

// Shared by the jobs: whether the current repack target is a streamed archive, and one line to the
// installer's debug log (and standard output).
bool IsStreamedTargetCurrent();
void LogJobLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The two ends of a job that failed on a file's bytes: while filling a streamed archive the block is
// left for on-demand fetching (streamedLine, when not empty, to the debug log, then the chain
// abandoned with warning); elsewhere an ERROR with id 108 and errorMessage.
void AbandonOrReportMediaError(InstallerJob& job, const std::string& streamedLine, const std::string& warning,
                               const std::string& errorMessage);
