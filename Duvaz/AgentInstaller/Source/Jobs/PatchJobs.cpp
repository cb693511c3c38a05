#include "Duvaz/AgentInstaller/Source/Jobs/PatchJobs.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Jobs/ReadJobs.h"
#include "Duvaz/AgentInstaller/Source/Jobs/RepackConverters.h"
#include "Duvaz/AgentInstaller/Source/Script/RepackTarget.h"
#include "Duvaz/Util/Util.h"
#include "Shared/Shared/OggConverter/OggConverter.h"
#include "System/Error/Error.h"
#include "System/Log/Log.h"
#include "System/Patch/InstallerServices.h"
#include "System/Patch/PTCApply.h"
#include "System/Patch/Patch.h"

namespace {

constexpr uint32_t kRawOpen = 0x400;
InstallerStatus ConnectFailure() {
    Zentrova::Log::Printf(0, GetInstallerErrorsLogPath(), "Failed to connect jobs\n");
    return InstallFailedError();
}

// Opens input i where the search finds it (base or patch; in the source archive when one is
// given) and adds its read, decompressed when stored so; a missing input stops the work before any
// job of it runs. *lastJob becomes the job that gives the plain bytes.
InstallerStatus AddInputRead(const PatchSetupData& plan, int i, uint64_t archive, Zentrova::Jobs::JobGraph* graph,
                             int32_t* lastJob, uint32_t line) {
    KVRFile file;
    std::string name;
    InstallerStatus status;
    if (archive == 0) {
        status = FindFileInOpenArchives(plan.name[i], plan.md5[i], plan.channel[i], file, &name);
        if (status.code > kInstallerMessage) {
            return status;
        }
        archive = file.GetArchive();
    } else {
        name = InstallerState::Instance().basePath + plan.name[i];
    }
    const uint8_t* md5 = Duvaz::Util::IsZeroDigest(plan.md5[i]) ? nullptr : plan.md5[i];
    SourceData source(new HSFileJobData);
    MergeStatus(status, KVRFile::OpenFromArchive(name, md5, archive, kRawOpen, &source->fileHandle, -1));
    if (status.code > kInstallerMessage) {
        return status;
    }
    int32_t prev = -1;
    const auto lineNumber = static_cast<int32_t>(line);
    MergeStatus(status, AddReadJob(graph, source, &prev, lineNumber));
    if (status.code <= kInstallerMessage && SFileIsCompressed(source->fileHandle)) {
        KVRDigest digest;
        std::copy(plan.md5[i], plan.md5[i] + 16, digest.begin());
        MergeStatus(status, AddDecompressJob(graph, name, digest, archive, 1, &prev, lineNumber));
    }
    *lastJob = prev;
    return status;
}

int32_t MakePatchJob(Zentrova::Jobs::JobGraph* graph, const std::string& name, int32_t value, uint32_t line) {
    Zentrova::Jobs::RefPtr<PatchJob> job(new PatchJob(line));
    job->SetInput(2, new PatchJobParams(name, value));
    return graph->AddJob(job.Get());
}

}  // namespace

// ---- graph builders ----

int32_t AddConnectedPatchJob(Zentrova::Jobs::JobGraph* graph, int32_t baseJob, const std::string& name, int32_t value,
                             ManagedBuffer* patch, uint32_t line) {
    const int32_t index = MakePatchJob(graph, name, value, line);
    if (baseJob >= 0) {
        graph->Connect(baseJob, index, 0);
    } else {
        graph->GetJob(index)->SetInput(0, new ManagedBuffer(0));
    }
    graph->GetJob(index)->SetInput(1, patch);
    return index;
}

InstallerStatus AddPatchBaseJobs(const PatchSetupData& plan, Zentrova::Jobs::JobGraph* graph, int32_t* lastJob,
                                 const uint8_t* firstPatch, uint32_t firstPatchSize, uint32_t line) {
    // A copy or an Ogg decode carries the whole file: no base.
    if (!VTUpdate::IsTransformPatch(firstPatch, firstPatchSize)) {
        return InstallerStatus();
    }
    return AddInputRead(plan, 0, plan.sourceArchive, graph, lastJob, line);
}

// ---- jobs ----

bool PatchSetupJob::Run() {
    auto* first = dynamic_cast<ManagedBuffer*>(GetInput(0));
    auto* plan = dynamic_cast<PatchPlanData*>(GetInput(1));
    if (first == nullptr || plan == nullptr) {
        return false;
    }
    const uint32_t line = GetLineNumber();
    const int k = static_cast<int>(plan->patchIndex);
    InstallerStatus status;
    Zentrova::Jobs::JobGraph* graph = Zentrova::Jobs::JobGraph::Create();
    int32_t lastBase = -1;
    MergeStatus(status, AddPatchBaseJobs(*plan, graph, &lastBase, first->data, first->size, line));
    bool submitted = false;
    if (status.code <= kInstallerMessage) {
        int32_t previous = AddConnectedPatchJob(graph, lastBase, plan->name[k], 0, first, line);
        for (int i = k + 1; i < PatchSetupData::kInputs && status.code <= kInstallerMessage; ++i) {
            if (plan->name[i].empty()) {
                continue;
            }
            int32_t data = -1;
            MergeStatus(status, AddInputRead(*plan, i, 0, graph, &data, line));
            if (status.code > kInstallerMessage) {
                break;
            }
            const int32_t patch = MakePatchJob(graph, plan->name[i], 0, line);
            const bool linked = graph->Connect(previous, patch, 0);
            if (!(graph->Connect(data, patch, 1) && linked)) {
                MergeStatus(status, ConnectFailure());
            }
            previous = patch;
        }
        if (status.code <= kInstallerMessage) {
            const auto lineNumber = static_cast<int32_t>(line);
            MergeStatus(status, AddCompressJob(graph, plan->target, plan->destinationName, 1, plan->fileFlags, 1,
                                               &previous, lineNumber));
        }
        if (status.code <= kInstallerMessage) {
            MergeStatus(status, AddWriteJob(graph, plan->destinationName, plan->name[0], plan->target,
                                            plan->ownedOptions, plan->fraction, 1, &previous,
                                            static_cast<int32_t>(line), static_cast<int64_t>(plan->destinationOffset),
                                            static_cast<int32_t>(plan->allocatedSize), plan->trailingZeroCount));
        }
        if (status.code <= kInstallerMessage) {
            submitted = graph->AssignWorkOrder(&InstallerState::Instance().jobController);
            if (!submitted) {
                MergeStatus(status, ConnectFailure());
            }
        }
    }
    if (status.code >= kInstallerError) {
        ReportStatus(status);
    }
    Zentrova::Jobs::JobGraph::Destroy(graph);
    return submitted;
}

bool PatchJob::Run() {
    auto* base = dynamic_cast<ManagedBuffer*>(GetInput(0));
    auto* patch = dynamic_cast<ManagedBuffer*>(GetInput(1));
    auto* params = dynamic_cast<PatchJobParams*>(GetInput(2));
    if (base == nullptr || patch == nullptr || params == nullptr) {
        return false;
    }
    Zentrova::Memory::ByteArray made;
    InstallerStatus status;
    UseInstallerPatchServices();
    VTUpdate::ApplyPatchBufferArgs(&status, params->fileName.c_str(), base->data, base->size, nullptr, patch->data,
                                   patch->size, &made);
    if (status.code >= kInstallerError) {
        ReportStatus(status);
        return false;
    }
    // Both are the core's exact-size heap blocks: the bytes change hands without a copy.
    Zentrova::Jobs::RefPtr<ManagedBuffer> result(new ManagedBuffer(0));
    result->data = made.bytes;
    result->size = made.size;
    made.bytes = nullptr;
    made.size = 0;
    SetResult(result.Get());
    return true;
}

bool CopyPatchJob::Fail(const std::string& warning, const std::string& message) {
    if (IsStreamedTargetCurrent()) {
        AbandonChain(warning);
    } else {
        ReportStatus(InstallerStatus(kInstallerError, message, {108, ""}));
    }
    return false;
}

bool CopyPatchJob::Run() {
    auto* source = dynamic_cast<HSFileJobData*>(GetInput(0));
    SFileHandle* file = source != nullptr ? source->fileHandle : nullptr;
    if (file == nullptr || target_ == nullptr) {
        return false;
    }
    const std::string native = ConvertToNativePath(destination_);
    const auto size = static_cast<uint32_t>(SFileGetFileSizeEntry(file));
    uint32_t handle = 0;
    const InstallerStatus opened = target_->Open(destination_, "", size, "", 0, &handle);
    if (opened.code >= kInstallerError) {
        return Fail("WARNING: could not open " + native + " ", opened.message);
    }
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kCopyPatchChunk]);
    ReadRetryState retry;
    bool flushCache = false;
    ReadRetryDecision decision = kReadRetryNow;
    bool first = true;
    bool ended = false;
    while (decision == kReadRetryNow && !ended) {
        if (flushCache) {
            SFileFlushArchiveCache(SFileGetFileArchiveHandle(file));
            flushCache = false;
        }
        uint32_t count = 0;
        if (!SFileReadFile(file, chunk.get(), kCopyPatchChunk, &count) && count == 0) {
            decision = DecideReadRetry(retry, InstallerStatus(), true, &flushCache);
            continue;
        }
        if (count == 0) {
            ended = true;
            break;
        }
        if (first) {
            first = false;
            // A file this large must be whole: a patch here has no base to apply to.
            std::unique_ptr<Zentrova::Patch::Patch> patch = Zentrova::Patch::Patch::Create(chunk.get(), count);
            if (patch) {
                const std::string message =
                    FormatLocalizedString("{ErrorApplyingPatch%s} ", native.c_str()) +
                    FormatLocalizedString("(Unknown patch type: %d.) {ContactTechSupport} (CopyPatchJob::Execute)",
                                          static_cast<int>(patch->GetTransformType()));
                target_->Discard(handle);
                ReportStatus(InstallerStatus(kInstallerError, message));
                return false;
            }
        }
        const InstallerStatus written = target_->Write(handle, chunk.get(), count, -1);
        if (written.code >= kInstallerError) {
            target_->Discard(handle);
            return Fail("WARNING: error writing " + native + " ", written.message);
        }
    }
    if (!ended) {
        target_->Discard(handle);
        const int error = Zentrova::Error::GetLastError();
        char archiveName[1024] = {};
        SFileGetArchiveName(SFileGetFileArchiveHandle(file), archiveName, sizeof(archiveName));
        const std::string fileName = SFileGetFileName(file) != nullptr ? SFileGetFileName(file) : native;
        if (decision == kReadRetryWindowOver && IsStreamedTargetCurrent()) {
            AbandonChain(FormatString("WARNING: error %d reading %s from disk ", error, fileName.c_str()));
        } else {
            ReportStatus(InstallerStatus(
                kInstallerError,
                FormatLocalizedString("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (CopyPatchJob::Execute)",
                                      error, fileName.c_str(),
                                      GetMediaNameForPath(archiveName[0] != '\0' ? archiveName : fileName).c_str()),
                {108, ""}));
        }
        return false;
    }
    const InstallerStatus closed = target_->Close(handle);
    if (closed.code >= kInstallerError) {
        return Fail("WARNING: could not close " + native + " ", closed.message);
    }
    return true;
}

// ---- the patch work order ----

void BuildPatchWorkOrder(InstallerStatus& status, uint64_t, uint32_t fileFlags, InstallerJobController& controller,
                         const RepackInputs& inputs, const RepackOutput& output, const RepackJobContext& context) {
    int k = 1;
    while (k < RepackInputs::kSlots && inputs.names[k].empty()) {
        ++k;
    }
    if (k == RepackInputs::kSlots) {
        return;  // nothing to patch: no work order, and no failure
    }
    const auto line = static_cast<uint32_t>(context.fileListLine);
    Zentrova::Jobs::RefPtr<PatchPlanData> plan(new PatchPlanData);
    for (int i = 0; i < RepackInputs::kSlots; ++i) {
        plan->channel[i] = static_cast<uint32_t>(inputs.channels[i]);
        plan->name[i] = inputs.names[i];
        std::copy(inputs.md5s[i].begin(), inputs.md5s[i].end(), plan->md5[i]);
    }
    plan->patchIndex = static_cast<uint32_t>(k);
    plan->target = output.target;
    plan->destinationName = output.destName;
    plan->ownedOptions = output.options;
    plan->options = &plan->ownedOptions;
    plan->fraction = context.progressWeight;
    plan->destinationOffset = static_cast<uint64_t>(context.writePosition);
    plan->allocatedSize = static_cast<uint32_t>(output.expectedSize);
    plan->trailingZeroCount = output.trailingZeroCount;
    plan->fileFlags = fileFlags;
    plan->line = line;
    // The base is searched at setup, once the first patch shows whether it needs one.
    plan->sourceArchive = context.sourceArchive;

    KVRFile found;
    std::string name;
    InstallerStatus result = FindFileInOpenArchives(inputs.names[k], plan->md5[k], plan->channel[k], found, &name);
    if (result.code >= kInstallerError) {
        MergeStatus(status, result);
        return;
    }
    const uint8_t* md5 = Duvaz::Util::IsZeroDigest(plan->md5[k]) ? nullptr : plan->md5[k];
    Zentrova::Jobs::RefPtr<HSFileJobData> file(new HSFileJobData);
    MergeStatus(result, KVRFile::OpenFromArchive(name, md5, found.GetArchive(), 0, &file->fileHandle, -1));
    if (result.code >= kInstallerError) {
        MergeStatus(status, result);
        return;
    }
    if (SFileGetFileSize(file->fileHandle) > kLargestPatchInMemory) {
        Zentrova::Jobs::RefPtr<CopyPatchJob> copy(new CopyPatchJob(output.target, output.destName, line));
        copy->SetInput(0, file.Get());
        if (!controller.Submit(Zentrova::Jobs::RefPtr<Zentrova::Jobs::Job>(copy.Get()))) {
            MergeStatus(result, ConnectFailure());
        }
        MergeStatus(status, result);
        return;
    }
    Zentrova::Jobs::JobGraph* graph = Zentrova::Jobs::JobGraph::Create();
    int32_t read = -1;
    MergeStatus(result, AddInputRead(*plan, k, 0, graph, &read, line));
    if (result.code <= kInstallerMessage) {
        Zentrova::Jobs::RefPtr<PatchSetupJob> setup(new PatchSetupJob(line));
        setup->SetInput(1, plan.Get());
        const int32_t setupIndex = graph->AddJob(setup.Get());
        if (!(graph->Connect(read, setupIndex, 0) && graph->AssignWorkOrder(&controller))) {
            MergeStatus(result, ConnectFailure());
        }
    }
    Zentrova::Jobs::JobGraph::Destroy(graph);
    MergeStatus(status, result);
}

void UseInstallerPatchServices() {
    static std::once_flag once;
    std::call_once(once, [] {
        VTUpdate::PatchServices services;
        services.expandSymbols = [](const std::string& text) { return InstallerLocalization::Instance().Expand(text); };
        services.decodeOgg = &Shared::DecodeOggVorbisDescribed;
        VTUpdate::SetPatchServices(std::move(services));
    });
}
