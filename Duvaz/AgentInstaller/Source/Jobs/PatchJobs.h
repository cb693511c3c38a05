// The jobs that make a file from a base and up to seven patches applied in order. A patch work
// order whose first patch is small enough to hold ends in a PatchSetupJob, which builds the rest of
// the chain once that patch's bytes are in memory (the base read only for a real difference); a
// larger first patch must be a whole new file and is copied into the target by a CopyPatchJob in
// fixed chunks. The patch work orders themselves are built by BuildPatchWorkOrder and
// BuildCopyPatchWorkOrder (WorkOrders.h).
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Jobs/WorkOrders.h"

// The chunk of a copy; a first patch above kLargestPatchInMemory is copied.
inline constexpr uint32_t kCopyPatchChunk = 10485760;

// A patch plan that owns its options text (the work order's lives only for the submission), with
// what the final write needs besides.
class PatchPlanData : public PatchSetupData {
public:
    std::string ownedOptions;
    uint32_t line = 0;
    uint32_t fileFlags = 0;  // the target's flags for the destination
    int32_t trailingZeroCount = 0;
};

// Input 0: ManagedBuffer of the first patch; input 1: the PatchSetupData. Runs on the thread that
// drives the controller and submits the graph it builds.
class PatchSetupJob : public InstallerJob {
public:
    explicit PatchSetupJob(uint32_t line) : InstallerJob(2, line) { SetRunInline(true); }
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kPatchSetup; }
};

// Input 0: ManagedBuffer of the base (empty for none); 1: the patch bytes; 2: PatchJobParams.
// Result: a ManagedBuffer of the new file.
class PatchJob : public InstallerJob {
public:
    explicit PatchJob(uint32_t line) : InstallerJob(3, line) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kPatch; }
};

// Input 0: HSFileJobData with the large file open. Copies it into the target chunk by chunk.
class CopyPatchJob : public InstallerJob {
public:
    CopyPatchJob(RepackTarget* target, std::string destination, uint32_t line)
        : InstallerJob(1, line), target_(target), destination_(std::move(destination)) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kCopyPatch; }

private:
    // Ends the job at a failed step: an abandoned chain on a streamed target, else ERROR 108.
    bool Fail(const std::string& warning, const std::string& message);

    RepackTarget* target_;
    std::string destination_;
};

// The second stage's pieces: a patch job fed its base by baseJob (an empty base when negative) and
// given the patch bytes; the base read, only when the first patch is a real difference.
int32_t AddConnectedPatchJob(Zentrova::Jobs::JobGraph* graph, int32_t baseJob, const std::string& name, int32_t value,
                             ManagedBuffer* patch, uint32_t line);
InstallerStatus AddPatchBaseJobs(const PatchSetupData& plan, Zentrova::Jobs::JobGraph* graph, int32_t* lastJob,
                                 const uint8_t* firstPatch, uint32_t firstPatchSize, uint32_t line);

// Gives single-file patching the installer's user texts (the localization table) and its Ogg
// decoder. Every patch job calls it before it patches; once is enough for the process.
void UseInstallerPatchServices();
