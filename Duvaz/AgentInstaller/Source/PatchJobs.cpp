/*
 * Turns a patch request into jobs that read the inputs, apply the patches in order and store the
 * result. For a patch that fits in memory the work has two stages: a small graph reads the first
 * patch, then PatchSetupJob looks at its bytes and builds a second graph in which each PatchJob's
 * result becomes input 0 of the next, ending in a StoreOutputJob. A larger first file skips the
 * graphs and goes to CopyPatchJob, which streams it to the target in chunks. The controller's
 * pools must exist before work is handed to it, so both work order functions create them on
 * demand.
 */
#include "Duvaz/AgentInstaller/Source/PatchJobs.h"

#include <memory>
#include <utility>

#include "Duvaz/AgentInstaller/Source/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/ReadJobs.h"
#include "Duvaz/AgentInstaller/Source/RepackTarget.h"
#include "System/Error/Error.h"
#include "System/Log/Log.h"
#include "System/Patch/PTCApply.h"
#include "System/Patch/Patch.h"

namespace {

constexpr const char* kErrorLog = "InstallerErrors.log";

// Shared by failed connections, refused submits and refused work orders alike, so the log line
// does not tell which of these steps went wrong.
InstallerStatus ConnectFailure() {
    Zentrova::Log::Printf(0, kErrorLog, "Failed to connect jobs\n");
    InstallerStatus status;
    InstallerStatus::MakeError(&status, FormatLocalizedString("{InstallFailed} {ContactTechSupport}"));
    return status;
}

// Whether input i can be opened where the search finds it: a missing base or patch stops the
// work before any job of it runs.
InstallerStatus CheckInput(const PatchSetupData& plan, int i, uint64_t archive) {
    KVRFile file;
    std::string name;
    InstallerStatus status;
    // Archive 0 means the input is looked up across the open archives, which also yields the name
    // to open it by. With a given archive there is no search, and the name is built from the base
    // path instead.
    if (archive == 0) {
        status = FindFileInOpenArchives(plan.name[i], plan.md5[i], plan.channel[i], file, &name);
        if (status.code > kInstallerMessage) {
            return status;
        }
        archive = file.GetArchive();
    } else {
        name = InstallerState::Instance().basePath + plan.name[i];
    }
    // The file is opened only to prove that it can be, and closed again at once. Its bytes are
    // read later by a LoadInputJob.
    SFileHandle* handle = nullptr;
    MergeStatus(status, KVRFile::OpenFromArchive(name, plan.md5[i], archive, 0x400, &handle, -1));
    if (handle != nullptr) {
        SFileCloseFile(handle);
    }
    return status;
}

int32_t AddInputRead(Zentrova::Jobs::JobGraph* graph, const PatchSetupData& plan, int i, uint32_t line) {
    return graph->AddJob(new LoadInputJob(plan.name[i], plan.md5[i], plan.channel[i], line));
}

}  // namespace

// ---- graph builders ----

int32_t AddPatchJob(Zentrova::Jobs::JobGraph* graph, const std::string& name, int32_t value, uint32_t line) {
    // Only input 2 is filled here. The caller must supply the base as input 0 and the patch as
    // input 1, by Connect or SetInput, because PatchJob::Run fails if one of them is missing.
    Zentrova::Jobs::RefPtr<PatchJob> job(new PatchJob(line));
    job->SetInput(2, new PatchJobParams(name, value));
    return graph->AddJob(job.Get());
}

int32_t AddConnectedPatchJob(Zentrova::Jobs::JobGraph* graph, int32_t baseJob, const std::string& name, int32_t value,
                             ManagedBuffer* patch, uint32_t line) {
    const int32_t index = AddPatchJob(graph, name, value, line);
    // A negative baseJob means there is no base. The slot still needs an empty buffer, since
    // PatchJob::Run treats a null input 0 as a failure.
    if (baseJob >= 0) {
        graph->Connect(baseJob, index, 0);
    } else {
        graph->GetJob(index)->SetInput(0, new ManagedBuffer(0));
    }
    // The first patch is already in memory by the time the second graph is built, so it is set
    // directly and needs no read job.
    graph->GetJob(index)->SetInput(1, patch);
    return index;
}

InstallerStatus AddPatchBaseJobs(const PatchSetupData& plan, Zentrova::Jobs::JobGraph* graph, int32_t* lastJob,
                                 const uint8_t* firstPatch, uint32_t firstPatchSize, uint32_t line) {
    // A copy or an Ogg decode carries the whole file: no base.
    if (!VTUpdate::IsTransformPatch(firstPatch, firstPatchSize)) {
        // lastJob is left untouched here, so the caller must set it to -1 beforehand for "no base"
        // to come through.
        return InstallerStatus();
    }
    const InstallerStatus status = CheckInput(plan, 0, plan.sourceArchive);
    if (status.code <= kInstallerMessage) {
        *lastJob = AddInputRead(graph, plan, 0, line);
    }
    return status;
}

// ---- jobs ----

bool PatchSetupJob::Run() {
    // Input 0 arrives from the read job of the first graph; input 1 was set by
    // CreatePatchWorkOrder.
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
        // Chains the remaining patches in slot order and skips the empty slots. With k = 1, slot 2
        // empty and a name in slot 3, the patch of slot 3 takes the result of slot 1 as its base.
        for (int i = k + 1; i < PatchSetupData::kInputs && status.code <= kInstallerMessage; ++i) {
            if (plan->name[i].empty()) {
                continue;
            }
            // Later patches are searched in the open archives, hence the 0; plan->sourceArchive
            // applies to the base alone.
            MergeStatus(status, CheckInput(*plan, i, 0));
            if (status.code > kInstallerMessage) {
                break;
            }
            const int32_t data = AddInputRead(graph, *plan, i, line);
            const int32_t patch = AddPatchJob(graph, plan->name[i], 0, line);
            // Both edges are attempted even if the first fails: the previous result goes into
            // input 0 and the loaded patch into input 1.
            const bool linked = graph->Connect(previous, patch, 0);
            if (!(graph->Connect(data, patch, 1) && linked)) {
                MergeStatus(status, ConnectFailure());
            }
            // The next patch, or the store job after the loop, must build on this result.
            previous = patch;
        }
        if (status.code <= kInstallerMessage) {
            RepackOutput output;
            output.target = plan->target;
            output.name = plan->destinationName;
            output.options = plan->ownedOptions;
            const int32_t store = graph->AddJob(new StoreOutputJob(output, line));
            if (!graph->Connect(previous, store, 0)) {
                MergeStatus(status, ConnectFailure());
            } else {
                // Nothing has been handed to the controller before this point, so a failure
                // further up leaves no partial chain running.
                submitted = graph->AssignWorkOrder(&InstallerState::Instance().jobController);
                if (!submitted) {
                    MergeStatus(status, ConnectFailure());
                }
            }
        }
    }
    // Run can only return a bool, so the error text has to be reported here or it would be lost.
    if (status.code >= kInstallerError) {
        ReportStatus(status);
    }
    // Failures above leave the loop or skip a block but do not return, so the graph is destroyed
    // on each path. Keep it that way when adding a check.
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
    // The result lands in a new buffer and the base is passed as plain input. With an empty base
    // the size is 0, which suits a patch that carries the whole file.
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
    // Emptying made leaves result as the one holder of the block; otherwise both would refer to it
    // when made goes out of scope.
    made.bytes = nullptr;
    made.size = 0;
    // The published buffer is what the graph passes on as input 0 of the next PatchJob or of the
    // store job.
    SetResult(result.Get());
    return true;
}

// While a streamed target is current, the failure abandons the chain with a warning; otherwise it
// is reported as an error. It returns false in both cases so that Run can return it directly.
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
    // The target is told the size up front. If this fails there is no handle yet, so nothing is
    // discarded; from here on each exit passes the handle to Discard or Close.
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
        // DecideReadRetry may ask for a flush before the next attempt. The flag is cleared so that
        // one request causes one flush.
        if (flushCache) {
            SFileFlushArchiveCache(SFileGetFileArchiveHandle(file));
            flushCache = false;
        }
        uint32_t count = 0;
        // Only a failed read that delivered nothing counts as a read error. A failed read that did
        // deliver bytes goes on to be written, and a successful read of 0 bytes marks the end of
        // the file.
        if (!SFileReadFile(file, chunk.get(), kCopyPatchChunk, &count) && count == 0) {
            decision = DecideReadRetry(retry, InstallerStatus(), true, &flushCache);
            // The loop condition now tests the new decision: anything but kReadRetryNow leaves the
            // loop with ended still false, which leads to the error path below.
            continue;
        }
        if (count == 0) {
            ended = true;
            break;
        }
        // Only the first chunk can show a patch header, and it is tested before the first Write,
        // so a rejected patch puts no bytes into the target. The error is reported directly, not
        // through Fail, and so does not depend on whether the target is streamed.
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
        // The chain is abandoned only if the retry window ran out and the target is streamed. Any
        // other combination is a reported media error.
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
    // Closing can fail too, so the job succeeds only once Close has.
    const InstallerStatus closed = target_->Close(handle);
    if (closed.code >= kInstallerError) {
        return Fail("WARNING: could not close " + native + " ", closed.message);
    }
    return true;
}

// ---- work orders ----

InstallerStatus CreatePatchWorkOrder(uint64_t, uint32_t, InstallerJobController& controller,
                                     const RepackInputs& inputs, const RepackOutput& output,
                                     const RepackJobContext& context) {
    // Slot 0 is the base, so the search for the first patch starts at 1. With slot 1 empty and
    // slot 2 filled, k becomes 2.
    int k = 1;
    while (k < RepackInputs::kInputs && inputs.path[k].empty()) {
        ++k;
    }
    if (k == RepackInputs::kInputs) {
        InstallerStatus status;
        InstallerStatus::MakeError(&status, FormatString("No patch was given for \"%s\". (CreatePatchWorkOrder)",
                                                         ConvertToNativePath(inputs.path[0]).c_str()));
        return status;
    }
    KVRFile found;
    std::string name;
    InstallerStatus status = FindFileInOpenArchives(inputs.path[k], inputs.md5[k], inputs.channel[k], found, &name);
    if (status.code >= kInstallerError) {
        return status;
    }
    // The opened file serves two purposes: its size picks the route below, and for a large file
    // the handle itself becomes CopyPatchJob's input 0. On the in-memory route a LoadInputJob
    // reads the patch again by name.
    Zentrova::Jobs::RefPtr<HSFileJobData> file(new HSFileJobData);
    status = KVRFile::OpenFromArchive(name, inputs.md5[k], found.GetArchive(), 0, &file->fileHandle, -1);
    if (status.code >= kInstallerError) {
        return status;
    }
    if (!controller.PoolsCreated()) {
        controller.CreatePools();
    }
    // A patch of exactly kLargestHeldPatch bytes is still held in memory. Above that, only this
    // one file is used: neither the base nor later slots are passed on, which is why CopyPatchJob
    // rejects data that turns out to need patching.
    if (SFileGetFileSize(file->fileHandle) > kLargestHeldPatch) {
        Zentrova::Jobs::RefPtr<CopyPatchJob> copy(new CopyPatchJob(output.target, output.name, context.line));
        copy->SetInput(0, file.Get());
        if (!controller.Submit(Zentrova::Jobs::RefPtr<Zentrova::Jobs::Job>(copy.Get()))) {
            return ConnectFailure();
        }
        return status;
    }
    // PatchSetupJob runs after this function has returned, so the plan copies what it needs out of
    // the caller's inputs, output and context.
    Zentrova::Jobs::RefPtr<PatchPlanData> plan(new PatchPlanData);
    for (int i = 0; i < RepackInputs::kInputs; ++i) {
        plan->channel[i] = inputs.channel[i];
        plan->name[i] = inputs.path[i];
        std::copy(inputs.md5[i], inputs.md5[i] + 16, plan->md5[i]);
    }
    plan->patchIndex = static_cast<uint32_t>(k);
    plan->target = output.target;
    plan->destinationName = output.name;
    plan->ownedOptions = output.options;
    // Points at the plan's own copy of the options, which lives as long as the plan does, and not
    // at the caller's.
    plan->options = &plan->ownedOptions;
    plan->fraction = context.progressFraction;
    plan->destinationOffset = context.destinationOffset;
    plan->allocatedSize = output.allocatedSize;
    // The base is searched at setup, once the first patch shows whether it needs one.
    plan->sourceArchive = context.sourceArchive;
    Zentrova::Jobs::JobGraph* graph = Zentrova::Jobs::JobGraph::Create();
    const int32_t read = graph->AddJob(new LoadInputJob(inputs.path[k], inputs.md5[k], inputs.channel[k], context.line));
    Zentrova::Jobs::RefPtr<PatchSetupJob> setup(new PatchSetupJob(context.line));
    setup->SetInput(1, plan.Get());
    const int32_t setupIndex = graph->AddJob(setup.Get());
    // The order is assigned only if the edge was made; setup without its input 0 could not do its
    // work.
    const bool submitted = graph->Connect(read, setupIndex, 0) && graph->AssignWorkOrder(&controller);
    Zentrova::Jobs::JobGraph::Destroy(graph);
    return submitted ? status : ConnectFailure();
}

// Here slot 0 holds the patch itself and a single graph does everything: read, patch, store. No
// input is looked up beforehand, so success only means that the order was accepted.
InstallerStatus CreateCopyPatchWorkOrder(uint64_t, uint32_t, InstallerJobController& controller,
                                         const RepackInputs& inputs, const RepackOutput& output,
                                         const RepackJobContext& context) {
    if (!controller.PoolsCreated()) {
        controller.CreatePools();
    }
    Zentrova::Jobs::JobGraph* graph = Zentrova::Jobs::JobGraph::Create();
    const int32_t read = graph->AddJob(new LoadInputJob(inputs.path[0], inputs.md5[0], inputs.channel[0], context.line));
    // A whole-file patch: no base.
    const int32_t patch = AddPatchJob(graph, inputs.path[0], 0, context.line);
    // PatchJob::Run refuses a missing input 0, so "no base" has to be an empty buffer.
    graph->GetJob(patch)->SetInput(0, new ManagedBuffer(0));
    const int32_t store = graph->AddJob(new StoreOutputJob(output, context.line));
    // The loaded bytes go into input 1, the patch slot, and not into input 0 as in the edge to the
    // store job.
    const bool submitted = graph->Connect(read, patch, 1) && graph->Connect(patch, store, 0) &&
                           graph->AssignWorkOrder(&controller);
    Zentrova::Jobs::JobGraph::Destroy(graph);
    return submitted ? InstallerStatus() : ConnectFailure();
}
