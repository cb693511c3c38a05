// Work orders: the small graph of jobs that moves one file from a source archive into the current
// repack target (read, then decompress, convert or patch, compress, and write). A builder makes the
// jobs for one file, connects them and hands the graph to the controller; the file is written later,
// while the installer's thread drives the controller. Builders run on the installer's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"

class RepackTarget;

namespace Zentrova::Jobs {
class JobGraph;
}  // namespace Zentrova::Jobs

// One entry per input slot 0 to 7 of the operation; an empty name is no input.
struct RepackInputs {
    static constexpr int kSlots = 8;
    std::array<std::string, kSlots> names;
    std::array<int32_t, kSlots> channels{};
    std::array<KVRDigest, kSlots> md5s{};  // all zero: no check
    std::array<int32_t, kSlots> blockIndices{-1, -1, -1, -1, -1, -1, -1, -1};
};

struct RepackOutput {
    int32_t expectedSize = -1;  // -1: any
    int32_t trailingZeroCount = 0;
    RepackTarget* target = nullptr;
    std::string destName;
    std::string options;
    uint32_t flags = 0;  // 0x1000000 goes on to the target's flag query
};

struct RepackJobContext {
    int32_t size = 0;
    bool sizeUncertain = false;
    int32_t fileListLine = 0;
    float progressWeight = 0;
    int64_t writePosition = -1;  // -1: a whole file
    uint64_t sourceArchive = 0;  // the archive that holds input 0; 0: none located
};

// fileFlags: the target's flags for the destination (0x200: store compressed).
using WorkOrderBuilder = void (*)(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                                  InstallerJobController& controller, const RepackInputs& inputs,
                                  const RepackOutput& output, const RepackJobContext& context);

void BuildRawWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                       InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                       const RepackJobContext& context);
void BuildMigrationRawWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                                InstallerJobController& controller, const RepackInputs& inputs,
                                const RepackOutput& output, const RepackJobContext& context);
// The stored form copied as it is whenever the target's archive takes it; the raw order otherwise.
void BuildKVRCopyWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                           InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                           const RepackJobContext& context);
void BuildMigrationKVRCopyWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                                    InstallerJobController& controller, const RepackInputs& inputs,
                                    const RepackOutput& output, const RepackJobContext& context);
void BuildOggWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                       InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                       const RepackJobContext& context);
void BuildCopyPatchWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                             InstallerJobController& controller, const RepackInputs& inputs,
                             const RepackOutput& output, const RepackJobContext& context);
// Input 0 is the file to patch, the first non-empty input after it the patch (PatchJobs.cpp).
void BuildPatchWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                         InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                         const RepackJobContext& context);
void BuildRedMipWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                          InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                          const RepackJobContext& context);
// expectedSize zero bytes at writePosition; a negative size is refused.
void BuildZeroFillWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                            InstallerJobController& controller, const RepackInputs& inputs,
                            const RepackOutput& output, const RepackJobContext& context);

// Patches up to this size are loaded whole; larger ones go to one copy-patch job.
inline constexpr uint64_t kLargestPatchInMemory = 104857600;

// The step functions: each adds one job, fed at slot by the job at prev (none when prev is
// negative), and sets prev to the new job's index.
using SourceData = Zentrova::Jobs::RefPtr<HSFileJobData>;
InstallerStatus AddReadJob(Zentrova::Jobs::JobGraph* graph, const SourceData& source, int32_t* prev, int32_t line);
InstallerStatus AddMigrationReadJob(Zentrova::Jobs::JobGraph* graph, const SourceData& source, int32_t* prev,
                                    int32_t line);
InstallerStatus AddDecompressJob(Zentrova::Jobs::JobGraph* graph, const std::string& inputName, const KVRDigest& md5,
                                 uint64_t sourceArchive, int32_t slot, int32_t* prev, int32_t line);
InstallerStatus AddCompressJob(Zentrova::Jobs::JobGraph* graph, RepackTarget* target, const std::string& destName,
                               uint32_t size, uint32_t fileFlags, int32_t slot, int32_t* prev, int32_t line);
InstallerStatus AddBlockEntryJob(Zentrova::Jobs::JobGraph* graph, const SourceData& source, int32_t slot,
                                 int32_t* prev, int32_t line);
InstallerStatus AddOggVorbisToWavJob(Zentrova::Jobs::JobGraph* graph, int32_t slot, int32_t* prev, int32_t line);
InstallerStatus AddRedMipExtractorJob(Zentrova::Jobs::JobGraph* graph, uint32_t outputSize, int32_t* prev,
                                      int32_t line);
InstallerStatus AddPatchJob(Zentrova::Jobs::JobGraph* graph, int32_t* prev, const std::string& fileName, int32_t line);
InstallerStatus AddWriteJob(Zentrova::Jobs::JobGraph* graph, const std::string& destName, const std::string& inputName,
                            RepackTarget* target, const std::string& options, float progressWeight, int32_t slot,
                            int32_t* prev, int32_t line, int64_t writePosition, int32_t expectedSize,
                            int32_t trailingZeroCount);

// ERROR 111 of "{InstallFailed} {ContactTechSupport}".
InstallerStatus InstallFailedError();

// The migration copy sends the one file with this digest through the raw chain. None is set by
// default; null forgets it.
void SetRawMigrationDigest(const uint8_t* digest);
