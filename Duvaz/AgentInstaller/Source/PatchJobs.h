// The patch jobs of a work order: PatchJob applies a patch held in memory to its base, PatchSetupJob
// plans the second stage of a patch work order once the patch's bytes are in, CopyPatchJob applies a
// patch too large for memory straight from its archive. Their bodies come with the repack elements;
// until then each one fails its chain with an error, so nothing is written from a patch.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/InstallerJobs.h"

class RepackTarget;

// Input 0: base data (an empty buffer for none); input 1: the patch; input 2: PatchJobParams.
class PatchJob : public InstallerJob {
public:
    explicit PatchJob(uint32_t line) : InstallerJob(3, line) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kPatch; }
};

// Input 0: the patch; input 1: PatchSetupData. Runs on the installer's thread inside the pump.
class PatchSetupJob : public InstallerJob {
public:
    explicit PatchSetupJob(uint32_t line) : InstallerJob(2, line) { SetRunInline(true); }
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kPatchSetup; }
};

// Input 0: HSFileJobData of the patch file opened raw. Writes the patched file into the target.
class CopyPatchJob : public InstallerJob {
public:
    CopyPatchJob(RepackTarget* target, std::string destName, uint32_t line)
        : InstallerJob(1, line), target_(target), destName_(std::move(destName)) {}
    bool Run() override;
    uint32_t GetKey() override { return InstallerJobTags::kCopyPatch; }
    const std::string& DestName() const { return destName_; }

private:
    RepackTarget* target_;
    std::string destName_;
};
