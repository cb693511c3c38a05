/*
 * Turns one source file into one file of a repack target by building a chain of jobs and handing
 * it to the controller. The order builders open the source in a WorkOrderFrame, append jobs
 * through the Add functions, and assign the graph only if no step reached a warning. Each appended
 * job takes its data from the one before it, whose index travels in prev, so the order of the
 * calls is the order of the data. The copy builders move the stored bytes unchanged where the
 * target allows it and otherwise fall back to the raw builders, which decompress and recompress.
 * Zero filling has no source and submits a single job without a graph.
 */
#include "Duvaz/AgentInstaller/Source/Jobs/WorkOrders.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "Duvaz/AgentInstaller/Source/Jobs/ConvertJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Jobs/PatchJobs.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"
#include "Duvaz/AgentInstaller/Source/Jobs/WriteJobs.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

namespace {

using Zentrova::Jobs::Job;
using Zentrova::Jobs::JobGraph;
using Zentrova::Jobs::RefPtr;

// Open flag for the handles whose bytes a chain reads. The handle that only describes compression,
// in AddDecompressJob, is opened with 0 instead.
constexpr uint32_t kRawOpen = 0x400;
constexpr int32_t kAnySize = -1;

// Input digest that the migration copy must not copy as stored: a source with this digest goes to
// the raw migration builder. Empty means that no digest is singled out.
std::optional<KVRDigest> g_rawMigrationDigest;

// An all-zero digest stands for "none given" and becomes a null pointer. Otherwise the result
// points into the argument, so it must not outlive the digest passed in.
const uint8_t* DigestOrNull(const KVRDigest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](uint8_t b) { return b == 0; }) ? nullptr : digest.data();
}

void LogInstallerError(const char* text) { Zentrova::Log::Printf(0, GetInstallerErrorsLogPath(), "%s\n", text); }

// Adds job, fed at slot by the job at *prev (when there is one), and makes it the chain's last.
InstallerStatus AddFedJob(JobGraph* graph, Job* job, int32_t slot, int32_t* prev) {
    // With *prev at -1 nothing is connected and the job starts the chain. With *prev at 0 and a
    // new index of 1, job 0 feeds job 1 at the slot and *prev becomes 1. When connecting fails,
    // *prev keeps its old value although the job is already in the graph; the error then keeps the
    // frame from assigning that graph.
    const int32_t index = graph->AddJob(job);
    if (*prev >= 0 && !graph->Connect(*prev, index, slot)) {
        LogInstallerError("Failed to connect jobs");
        return InstallFailedError();
    }
    *prev = index;
    return InstallerStatus();
}

// One work order in the making: its running status, its graph and its source's job data.
class WorkOrderFrame {
public:
    // The source data starts without an opened file. A builder has to open into source->fileHandle
    // before it adds the read, as the read job receives this same object.
    WorkOrderFrame() : graph(JobGraph::Create()), source(new HSFileJobData) {}
    // Runs on early returns and fallbacks as well as after an assignment, so builders need no
    // cleanup of their own for the graph.
    ~WorkOrderFrame() { JobGraph::Destroy(graph); }
    // A copy would destroy the same graph a second time.
    WorkOrderFrame(const WorkOrderFrame&) = delete;
    WorkOrderFrame& operator=(const WorkOrderFrame&) = delete;

    // Steps run while nothing worse than a message has happened.
    bool Going() const { return result.code < kInstallerWarning; }
    void Merge(const InstallerStatus& status) { MergeStatus(result, status); }
    // Runs the step at once, or not at all after a warning or an error. Steps may therefore
    // capture locals by reference, and a step can rely on the earlier ones having succeeded.
    template <typename Step>
    void Then(Step step) {
        if (Going()) {
            Merge(step());
        }
    }
    SFileHandle* File() const { return source->fileHandle; }
    // Comes last in a builder: a chain that lost a step is never handed over, because the step's
    // status already stops Going().
    void Assign(InstallerJobController& controller) {
        if (Going() && !graph->AssignWorkOrder(&controller)) {
            LogInstallerError("Failed to assign work order");
            Merge(InstallFailedError());
        }
    }
    // The write at the end of every chain but the patch's first stage.
    void ThenWrite(const RepackInputs& inputs, const RepackOutput& output, const RepackJobContext& context) {
        // The previous job's output enters at slot 1, since slot 0 of the write job holds the
        // target.
        Then([&] {
            return AddWriteJob(graph, output.destName, inputs.names[0], output.target, output.options,
                               context.progressWeight, 1, &prev, context.fileListLine, context.writePosition,
                               output.expectedSize, output.trailingZeroCount);
        });
    }
    // The read of the source, and its decompression when it is stored compressed.
    void ThenReadPlain(const RepackInputs& inputs, int index, uint64_t archive, int32_t line, bool migration = false) {
        Then([&] {
            return migration ? AddMigrationReadJob(graph, source, &prev, line) : AddReadJob(graph, source, &prev, line);
        });
        // Going() is tested first because the handle can be asked about compression only after a
        // good open. For an uncompressed source prev stays at the read, which then feeds the next
        // job directly.
        if (Going() && SFileIsCompressed(File())) {
            Merge(AddDecompressJob(graph, inputs.names[index], inputs.md5s[index], archive, 1, &prev, line));
        }
    }

    InstallerStatus result;
    JobGraph* graph;
    SourceData source;
    // Index of the chain's last job in the graph; -1 while the chain is empty.
    int32_t prev = -1;
};

// Builds read, decompression if the source is compressed, compression if the target is an archive,
// then write. The migration form differs only in its read job. From a compressed source to an
// archive target that makes four jobs; from an uncompressed source to another kind of target, just
// read and write.
void BuildRaw(bool migration, InstallerStatus& status, uint64_t archive, uint32_t fileFlags,
              InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
              const RepackJobContext& context) {
    WorkOrderFrame order;
    order.Merge(KVRFile::OpenFromArchiveWithEntry(inputs.names[0], DigestOrNull(inputs.md5s[0]), archive, kRawOpen,
                                                  &order.source->fileHandle, kAnySize,
                                                  static_cast<uint32_t>(inputs.blockIndices[0])));
    // Leaves before the handle is used for the size and the compression test. A warning is enough
    // to stop here, whereas OpenAnySize returns false only from an error on.
    if (order.result.code >= kInstallerWarning) {
        MergeStatus(status, order.result);
        return;
    }
    uint32_t size = 0;
    order.Merge(KVRFile::GetFileSize(&size, order.File()));
    order.ThenReadPlain(inputs, 0, archive, context.fileListLine, migration);
    order.Then([&] {
        return AddCompressJob(order.graph, output.target, output.destName, size, fileFlags, 1, &order.prev,
                              context.fileListLine);
    });
    order.ThenWrite(inputs, output, context);
    order.Assign(controller);
    MergeStatus(status, order.result);
}

// Tells whether the migration copy should repack this file instead of copying it. A null file
// passes as small, because the caller asks before it has looked at the result of its open. The
// size limit includes 40 itself.
bool IsSmallVersionFile(const std::string& name, SFileHandle* file) {
    const bool small = file == nullptr || SFileGetStoredSizeLowEntry(file) <= 40;
    constexpr const char kSuffix[] = ".version";
    constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;
    // The suffix has 8 characters, so the name needs at least 9: "a.version" matches from index 1,
    // while ".version" alone does not. The length test also keeps the pointer from starting before
    // the name.
    return small && name.size() > 8 &&
           Zentrova::String::EqualNoCase(name.c_str() + name.size() - kSuffixLength, kSuffix);
}

// Copies the stored form without decompressing it. The plain and migration forms differ in when
// they give up: the plain one falls back as soon as the open or the target's archive fails, the
// migration one first checks its two exceptions and then reports such a failure.
void BuildKVRCopy(bool migration, InstallerStatus& status, uint64_t archive, uint32_t fileFlags,
                  InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                  const RepackJobContext& context) {
    const WorkOrderBuilder fallback = migration ? BuildMigrationRawWorkOrder : BuildRawWorkOrder;
    // The fallback opens the source again in a frame of its own and merges into status itself.
    // What this frame has gathered in order.result is dropped, so a failed attempt at copying
    // leaves no message behind when the raw order succeeds.
    const auto fallBack = [&] { fallback(status, archive, fileFlags, controller, inputs, output, context); };
    WorkOrderFrame order;
    // The expected size is that of the stored form; it is compared with the stored size below, as
    // the open's size check is of the file's own size.
    InstallerStatus opened = KVRFile::OpenFromArchiveWithEntry(
        inputs.names[0], DigestOrNull(inputs.md5s[0]), archive, kRawOpen, &order.source->fileHandle, kAnySize,
        static_cast<uint32_t>(inputs.blockIndices[0]));
    if (opened.code >= kInstallerWarning && !migration) {
        return fallBack();
    }
    order.Merge(opened);
    if (opened.code >= kInstallerWarning) {
        order.Merge(KVRFile::OpenFromArchiveWithEntry(inputs.names[0], DigestOrNull(inputs.md5s[0]), archive,
                                                      kRawOpen, &order.source->fileHandle, kAnySize,
                                                      static_cast<uint32_t>(inputs.blockIndices[0])));
    }
    uint64_t targetArchive = 0;
    const InstallerStatus archived = output.target->GetKVRArchive(&targetArchive);
    if (!migration) {
        if (archived.code >= kInstallerWarning) {
            return fallBack();
        }
    } else {
        order.Merge(archived);
        // Both exceptions are tested before the merged result, so a file they cover is repacked
        // even when the open or the target's archive has failed.
        if (g_rawMigrationDigest && *g_rawMigrationDigest == inputs.md5s[0]) {
            return fallBack();
        }
        if (IsSmallVersionFile(inputs.names[0], order.File())) {
            return fallBack();
        }
        // Past this point the handle and targetArchive are used directly, so a failure that no
        // exception covered has to end here.
        if (order.result.code >= kInstallerWarning) {
            MergeStatus(status, order.result);
            return;
        }
    }
    // The bytes go over unchanged, so the target must accept them under these flags and their
    // count must be the expected one. With 4096 expected and 4000 stored, the raw order is built
    // instead; -1 expects no particular size.
    if (!SFileCanCopyFileFast(order.File(), targetArchive, fileFlags, 0, 0) ||
        (output.expectedSize != -1 &&
         static_cast<int64_t>(SFileGetStoredSizeLowEntry(order.File())) != output.expectedSize)) {
        return fallBack();
    }
    order.Then([&] {
        return migration ? AddMigrationReadJob(order.graph, order.source, &order.prev, context.fileListLine)
                         : AddReadJob(order.graph, order.source, &order.prev, context.fileListLine);
    });
    // Only a write without a given position gets the block entry job between read and write. With
    // a position of 0 or more, the read feeds the write directly.
    if (context.writePosition < 0) {
        order.Then([&] { return AddBlockEntryJob(order.graph, order.source, 1, &order.prev, context.fileListLine); });
    }
    order.ThenWrite(inputs, output, context);
    order.Assign(controller);
    MergeStatus(status, order.result);
}

// The open of the converting orders: input 0 raw, any size. False (status merged) when it failed.
bool OpenAnySize(WorkOrderFrame& order, InstallerStatus& status, const RepackInputs& inputs, uint64_t archive) {
    // A warning passes this test but still halts the later Then steps, so such an order assigns
    // nothing and its status reaches the caller through the builder's last merge.
    order.Merge(KVRFile::OpenFromArchive(inputs.names[0], DigestOrNull(inputs.md5s[0]), archive, kRawOpen,
                                         &order.source->fileHandle, kAnySize));
    if (order.result.code >= kInstallerError) {
        MergeStatus(status, order.result);
        return false;
    }
    return true;
}

}  // namespace

// The text shown to the user is general, so the callers here log the specific reason first.
InstallerStatus InstallFailedError() {
    InstallerStatus status;
    InstallerStatus::MakeError(&status, FormatLocalizedString("{InstallFailed} {ContactTechSupport}"));
    return status;
}

void SetRawMigrationDigest(const uint8_t* digest) {
    if (digest == nullptr) {
        g_rawMigrationDigest.reset();
        return;
    }
    // The digest is copied, so the caller's buffer may go away afterwards. It must hold at least
    // value.size() bytes.
    KVRDigest value;
    std::memcpy(value.data(), digest, value.size());
    g_rawMigrationDigest = value;
}

// Starts a chain: *prev is overwritten, not connected, so a call in the middle of a chain would
// cut off the jobs before it.
InstallerStatus AddReadJob(JobGraph* graph, const SourceData& source, int32_t* prev, int32_t line) {
    RefPtr<ReadJob> job(new ReadJob(static_cast<uint32_t>(line)));
    job->SetInput(0, source.Get());
    *prev = graph->AddJob(job.Get());
    return InstallerStatus();
}

// Starts a chain just as AddReadJob does, with the migration's read job in its place.
InstallerStatus AddMigrationReadJob(JobGraph* graph, const SourceData& source, int32_t* prev, int32_t line) {
    RefPtr<MigrationReadJob> job(new MigrationReadJob(static_cast<uint32_t>(line)));
    job->SetInput(0, source.Get());
    *prev = graph->AddJob(job.Get());
    return InstallerStatus();
}

InstallerStatus AddDecompressJob(JobGraph* graph, const std::string& inputName, const KVRDigest& md5,
                                 uint64_t sourceArchive, int32_t slot, int32_t* prev, int32_t line) {
    // A second handle that only describes the file's compression; the read gives the bytes.
    SourceData description(new HSFileJobData);
    const InstallerStatus opened =
        KVRFile::OpenDetached(inputName, DigestOrNull(md5), sourceArchive, 0, &description->fileHandle);
    // Returns before a job exists, so the graph and *prev stay as they were.
    if (opened.code >= kInstallerWarning) {
        return opened;
    }
    RefPtr<DecompressJob> job(new DecompressJob(static_cast<uint32_t>(line)));
    job->SetInput(0, description.Get());
    return AddFedJob(graph, job.Get(), slot, prev);
}

InstallerStatus AddCompressJob(JobGraph* graph, RepackTarget* target, const std::string& destName, uint32_t size,
                               uint32_t fileFlags, int32_t slot, int32_t* prev, int32_t line) {
    // Only archives compress. For another target this succeeds without adding a job, and since
    // *prev is unchanged, the job before it feeds the write.
    if (!target->IsKVRTarget()) {
        return InstallerStatus();
    }
    (void)size;  // the archive's compressor sizes its output as the data comes
    SourceData compressor(new HSFileJobData);
    const InstallerStatus opened = target->OpenCompressor(destName, fileFlags, &compressor->fileHandle);
    if (opened.code >= kInstallerWarning) {
        return opened;
    }
    RefPtr<CompressJob> job(new CompressJob(static_cast<uint32_t>(line)));
    job->SetInput(0, compressor.Get());
    return AddFedJob(graph, job.Get(), slot, prev);
}

// Takes the same source object as the read job at input 0, and the read's bytes at the given slot.
InstallerStatus AddBlockEntryJob(JobGraph* graph, const SourceData& source, int32_t slot, int32_t* prev,
                                 int32_t line) {
    RefPtr<BlockEntryJob> job(new BlockEntryJob(static_cast<uint32_t>(line)));
    job->SetInput(0, source.Get());
    return AddFedJob(graph, job.Get(), slot, prev);
}

InstallerStatus AddOggVorbisToWavJob(JobGraph* graph, int32_t slot, int32_t* prev, int32_t line) {
    RefPtr<OggVorbisToWavJob> job(new OggVorbisToWavJob(static_cast<uint32_t>(line)));
    return AddFedJob(graph, job.Get(), slot, prev);
}

// The source's data enters at slot 0, as the output size is given to the constructor and no other
// input is set.
InstallerStatus AddRedMipExtractorJob(JobGraph* graph, uint32_t outputSize, int32_t* prev, int32_t line) {
    RefPtr<RedMipExtractorJob> job(new RedMipExtractorJob(outputSize, static_cast<uint32_t>(line)));
    return AddFedJob(graph, job.Get(), 0, prev);
}

InstallerStatus AddPatchJob(JobGraph* graph, int32_t* prev, const std::string& fileName, int32_t line) {
    RefPtr<PatchJob> job(new PatchJob(static_cast<uint32_t>(line)));
    // The data to be patched comes from the chain at slot 1. Slot 0 gets a buffer created with
    // size 0, and slot 2 carries the file name.
    job->SetInput(0, new ManagedBuffer(0));
    job->SetInput(2, new PatchJobParams(fileName, 0));
    return AddFedJob(graph, job.Get(), 1, prev);
}

InstallerStatus AddWriteJob(JobGraph* graph, const std::string& destName, const std::string& inputName,
                            RepackTarget* target, const std::string& options, float progressWeight, int32_t slot,
                            int32_t* prev, int32_t line, int64_t writePosition, int32_t expectedSize,
                            int32_t trailingZeroCount) {
    RefPtr<WriteJob> job(new WriteJob(destName, inputName, options, static_cast<uint32_t>(line), progressWeight,
                                      writePosition, expectedSize, trailingZeroCount));
    job->SetInput(0, new RepackTargetData(target));
    return AddFedJob(graph, job.Get(), slot, prev);
}

void BuildRawWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                       InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                       const RepackJobContext& context) {
    BuildRaw(false, status, sourceArchive, fileFlags, controller, inputs, output, context);
}

void BuildMigrationRawWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                                InstallerJobController& controller, const RepackInputs& inputs,
                                const RepackOutput& output, const RepackJobContext& context) {
    BuildRaw(true, status, sourceArchive, fileFlags, controller, inputs, output, context);
}

void BuildKVRCopyWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                           InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                           const RepackJobContext& context) {
    BuildKVRCopy(false, status, sourceArchive, fileFlags, controller, inputs, output, context);
}

void BuildMigrationKVRCopyWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                                    InstallerJobController& controller, const RepackInputs& inputs,
                                    const RepackOutput& output, const RepackJobContext& context) {
    BuildKVRCopy(true, status, sourceArchive, fileFlags, controller, inputs, output, context);
}

// Chain: read, decompression if needed, conversion to WAV, compression for an archive target,
// write. The size of 1 given to AddCompressJob has no effect, as that function ignores it.
void BuildOggWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                       InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                       const RepackJobContext& context) {
    WorkOrderFrame order;
    if (!OpenAnySize(order, status, inputs, sourceArchive)) {
        return;
    }
    const int32_t line = context.fileListLine;
    order.ThenReadPlain(inputs, 0, sourceArchive, line);
    order.Then([&] { return AddOggVorbisToWavJob(order.graph, 0, &order.prev, line); });
    // WAV data is always compressed into an archive, whatever the target's flags for the name.
    order.Then([&] {
        return AddCompressJob(order.graph, output.target, output.destName, 1, fileFlags | 0x200, 1, &order.prev, line);
    });
    order.ThenWrite(inputs, output, context);
    order.Assign(controller);
    MergeStatus(status, order.result);
}

void BuildCopyPatchWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                             InstallerJobController& controller, const RepackInputs& inputs,
                             const RepackOutput& output, const RepackJobContext& context) {
    WorkOrderFrame order;
    if (!OpenAnySize(order, status, inputs, sourceArchive)) {
        return;
    }
    // This is the size of the source, not of the patched result, which may differ; it does no harm
    // because AddCompressJob does not use it.
    uint32_t size = 0;
    order.Merge(KVRFile::GetFileSize(&size, order.File()));
    const int32_t line = context.fileListLine;
    order.ThenReadPlain(inputs, 0, sourceArchive, line);
    order.Then([&] { return AddPatchJob(order.graph, &order.prev, inputs.names[0], line); });
    order.Then([&] {
        return AddCompressJob(order.graph, output.target, output.destName, size, fileFlags, 1, &order.prev, line);
    });
    order.ThenWrite(inputs, output, context);
    order.Assign(controller);
    MergeStatus(status, order.result);
}

void BuildRedMipWorkOrder(InstallerStatus& status, uint64_t sourceArchive, uint32_t fileFlags,
                          InstallerJobController& controller, const RepackInputs& inputs, const RepackOutput& output,
                          const RepackJobContext& context) {
    WorkOrderFrame order;
    if (!OpenAnySize(order, status, inputs, sourceArchive)) {
        return;
    }
    // Only the status counts here: if the size can't be had, the steps below are skipped. The
    // output size comes from the context, as the extracted mips are not as large as the source.
    uint32_t ignored = 0;
    order.Merge(KVRFile::GetFileSize(&ignored, order.File()));
    const int32_t line = context.fileListLine;
    const uint32_t outputSize = static_cast<uint32_t>(context.size);
    order.ThenReadPlain(inputs, 0, sourceArchive, line);
    order.Then([&] { return AddRedMipExtractorJob(order.graph, outputSize, &order.prev, line); });
    order.Then([&] {
        return AddCompressJob(order.graph, output.target, output.destName, outputSize, fileFlags, 1, &order.prev,
                              line);
    });
    order.ThenWrite(inputs, output, context);
    order.Assign(controller);
    MergeStatus(status, order.result);
}

// Keeps the signature of the other builders so that it can be chosen like them, but uses neither
// source, flags nor inputs. The expected size is the length of the fill here, so -1, which
// elsewhere means "unchecked", is refused, while 0 is accepted and submits a job for no bytes.
void BuildZeroFillWorkOrder(InstallerStatus& status, uint64_t, uint32_t, InstallerJobController& controller,
                            const RepackInputs&, const RepackOutput& output, const RepackJobContext& context) {
    if (output.expectedSize < 0) {
        // Read as unsigned this would be a fill of about 4 GiB.
        MergeStatus(status, InstallerStatus(kInstallerError,
                                            FormatString("Couldn't fill %s with zeros: %d bytes is no size.",
                                                         output.destName.c_str(), output.expectedSize),
                                            {108, ""}));
        return;
    }
    RefPtr<ZeroWriteJob> job(new ZeroWriteJob(output.destName, context.writePosition,
                                              static_cast<uint32_t>(output.expectedSize),
                                              static_cast<uint32_t>(context.fileListLine), context.progressWeight));
    job->SetInput(0, new RepackTargetData(output.target));
    if (!controller.Submit(RefPtr<Job>(job.Get()))) {
        LogInstallerError("Failed to submit job");
        MergeStatus(status, InstallFailedError());
    }
}
