/*
 * Answers a repair request for a product and carries the repair out as an asynchronous task. The
 * request handler admits the operation, wraps a repair handler in a task and enqueues it. Run then
 * drives DoRepair, which refreshes the version data, starts a download and a patcher to find what
 * is missing, lets the download fetch it and may finish with a loose-file check. The components
 * report through the listener methods, which record findings and phase flags and signal the event
 * the run waits on. The task mutex guards the component pointers: they are copied under it and
 * called outside it.
 */
#include "Duvaz/Update/Repair.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/OnDemand/Patcher/Patcher.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Update/UpdateRoot.h"
#include "Duvaz/Util/Util.h"
#include "System/Thread/Event.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

constexpr const char kRepairRoot[] = "repairroot";
// The longest sleep before WaitFor looks again at its condition and at the stop request, so a stop
// that comes without a signal is noticed after about 200 ms at the latest.
constexpr uint32_t kWaitSliceMs = 200;
constexpr int32_t kCheckingFiles = 2;

// Nothing of the saved configuration is read, so a restored repair starts again from its first
// step. A product that is no longer found gives a null handler.
AsyncHandlerPtr RestoreRepair(const std::string& uid, const json::Object& /*config*/) {
    const ProductPtr product = GameResource::Find(uid);
    return product ? AsyncHandlerPtr(new HDFileRepairOnDemand(product)) : AsyncHandlerPtr();
}

}  // namespace

// Only a body that cannot be parsed changes the status to 400. The later refusals keep 200 and
// tell the client through the JSON error in the body.
void RepairRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    GameTaskRequest request;
    if (!ParseGameTaskRequest(context.body, &request)) {
        response.status = 400;
        Util::SetJsonError(response.body, Util::kErrorMissingMember, kRepairRoot, "");
        return;
    }
    const std::string& uid = request.uid;
    const std::string gameUri = "/game/" + uid;
    const ProductPtr product = GameResource::Find(uid);
    // An unknown product also yields a null operation, so the one test below covers both failures.
    const OperationPtr operation = product ? Product::BeginOperation(product, kOperationRepair) : OperationPtr();
    if (!operation) {
        Util::SetJsonError(response.body, Util::kErrorUnknownProduct, kRepairRoot, "");
        return;
    }
    // Asking again during a repair is no error: the client is sent to the task that is already
    // running.
    if (operation->GetConflictState() == Operation::kAlreadyRunning) {
        Json::SetString(response.body, "response_uri", operation->GetConflictUri());
        Json::SetString(response.body, "result_uri", gameUri);
        return;
    }
    if (operation->GetConflictState() != Operation::kAdmitted) {
        const std::string conflict = operation->GetConflictUri();
        Util::SetJsonError(response.body, Util::kErrorProductBusy, kRepairRoot, conflict.c_str());
        Json::SetString(response.body, "conflict_uri", conflict);
        return;
    }
    const Concurrency::PrioritySetting& priority = request.priority;
    const std::string taskUri = operation->GetUri();
    // When an existing task resource can be used again, the answer has the same form as for a new
    // one and no second handler is made.
    if (ReuseTaskResource(uid, operation, priority)) {
        Json::SetString(response.body, "response_uri", taskUri);
        Json::SetString(response.body, "result_uri", gameUri);
        return;
    }
    AsyncHandlerPtr handler(new HDFileRepairOnDemand(product));
    handler->SetPriority(priority);
    // From here the handler holds the admission, which is why the failure path below has to drop
    // it.
    handler->SetOperation(operation);
    ResourcePtr task = AsyncTaskResource::Create(uid, handler).Get();
    if (!task || !AddChild(task)) {
        // The handler lets go of the admission with its last reference.
        handler->DropOperation();
        Util::SetJsonError(response.body, Util::kErrorTaskNotAdded, kRepairRoot, "");
        return;
    }
    // Enqueued only once the task is in the resource tree: a task that could not be added is never
    // started, and the address in the answer already leads somewhere.
    handler->Enqueue();
    // A restart keeps only the tasks some client asked about.
    AddUriInterest(context.token, taskUri);
    // The answer waits for the task's save: a repair answered is one a kill cannot lose.
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
    Json::SetString(response.body, "response_uri", taskUri);
    Json::SetString(response.body, "result_uri", gameUri);
}

ResourcePtr MakeRepairRoot(const UriKey& key) { return ResourcePtr(new RepairRootResource(key)); }

void RegisterRepairServices() { RegisterHandlerFactory("hdfile_repairondemand", RestoreRepair); }

ValidationStatusInfo::ValidationStatusInfo() { Zentrova::Lock::InitMutex(&callbackMutex_); }

ValidationStatusInfo::~ValidationStatusInfo() { Zentrova::Lock::DestroyMutex(&callbackMutex_); }

// Reports run under the same mutex, so when this returns, the previous callback is no longer
// running and will not be called again. Run relies on that when it passes null.
void ValidationStatusInfo::SetProgressCallback(ProgressCallback callback) {
    ScopedLock lock(&callbackMutex_);
    progress_ = std::move(callback);
}

// Progress in other torrent states is not the check's and is left out.
void ValidationStatusInfo::OnProgress(const Shared::BitTorrent::TorrentStatus& status) {
    DownloaderComponent::StatusHandler::OnProgress(status);
    if (status.GetState() != kCheckingFiles) {
        return;
    }
    ScopedLock lock(&callbackMutex_);
    ReportLocked(status.GetLibraryProgress());
}

// Sizes the found-piece table for OnPieceDone. Files ending at pieces 4 and 9 give 10 entries, 0
// to 9. With no files the table is empty and OnPieceDone counts nothing.
void ValidationStatusInfo::SetPieceRanges(const std::vector<Shared::BitTorrent::FileInfo>& files,
                                          int32_t pieceSize) {
    DownloaderComponent::StatusHandler::SetPieceRanges(files, pieceSize);
    // A file's end piece may be the one past its last: one more than the largest is never too few.
    int32_t pieces = 0;
    for (const Shared::BitTorrent::FileInfo& file : files) {
        pieces = std::max(pieces, file.endPiece + 1);
    }
    ScopedLock lock(&callbackMutex_);
    piecesFound_.assign(static_cast<size_t>(pieces), false);
    foundCount_ = 0;
}

void ValidationStatusInfo::OnPieceDone(int32_t piece) {
    DownloaderComponent::StatusHandler::OnPieceDone(piece);
    ScopedLock lock(&callbackMutex_);
    // The range test also covers reports before SetPieceRanges, when the table is empty, and so
    // keeps the division below from dividing by zero. A piece reported twice counts once.
    if (piece < 0 || static_cast<size_t>(piece) >= piecesFound_.size() || piecesFound_[piece]) {
        return;
    }
    piecesFound_[piece] = true;
    ++foundCount_;
    // With 10 pieces, the third new one reports 0.3.
    ReportLocked(static_cast<float>(static_cast<double>(foundCount_) / static_cast<double>(piecesFound_.size())));
}

// The caller holds callbackMutex_. Library progress and the piece count both arrive here, and only
// a value above the last one reported goes on: after 0.4 from the library, a piece count of 0.3 is
// dropped, so the two sources cannot make the progress jump back.
void ValidationStatusInfo::ReportLocked(float fraction) {
    if (fraction <= reported_) {
        return;
    }
    reported_ = fraction;
    if (progress_) {
        progress_(fraction);
    }
}

// Null when there is no engine; DoRepair then skips the settings.
TorrentConfigurationPtr RepairEnvironment::CreateRepairConfiguration() {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    return engine ? engine->CreateTorrentConfiguration(0) : TorrentConfigurationPtr();
}

// The second member is a borrowed pointer to the same object as the first. It is valid only while
// the component is referenced, so patchPieces_ has to be cleared whenever patch_ is given up or
// replaced.
MadeStep RepairEnvironment::MakeRepairPatcher(const ProductPtr& product, const std::vector<int32_t>& thresholds) {
    Zentrova::Lock::RefPtr<Patcher> patcher(new Patcher(product));
    patcher->SetInitialPieces(thresholds);
    return MadeStep{UpdateComponentPtr(patcher.Get()), patcher.Get()};
}

// The status handler is set before the caller can start the download. The step has no piece
// listener of its own, hence the null.
MadeStep RepairEnvironment::MakeRepairDownload(const std::string& torrentPath, const std::string& installDir,
                                               const TorrentConfigurationPtr& configuration,
                                               const std::vector<int32_t>& thresholds,
                                               const ValidationStatusInfoPtr& handler) {
    Zentrova::Lock::RefPtr<DownloaderComponent> download(
        new DownloaderComponent(torrentPath, installDir, configuration));
    download->SetStatusHandler(DownloaderComponent::StatusHandlerPtr(handler.Get()));
    download->SetInitialPieces(thresholds);
    download->SetThresholds(thresholds);
    return MadeStep{UpdateComponentPtr(download.Get()), nullptr};
}

MadeStep RepairEnvironment::MakeLooseFileCheck(const ProductPtr& product, std::function<void()> notPlayable) {
    Zentrova::Lock::RefPtr<LooseFilePatcher> patcher(new LooseFilePatcher(product));
    patcher->SetSkipPatchLoop(true);
    patcher->SetCheckCallback(std::move(notPlayable));
    return MadeStep{UpdateComponentPtr(patcher.Get()), patcher.Get()};
}

// Without an environment the real one is made; passing one lets the caller replace the engine, the
// components and the streaming calls.
HDFileRepairOnDemand::HDFileRepairOnDemand(const ProductPtr& product, RepairEnvironmentPtr environment)
    : IAsyncHandler("AgentRepair", true),
      product_(product),
      env_(environment ? std::move(environment) : std::make_shared<RepairEnvironment>()) {
    Zentrova::Lock::InitMutex(&taskMutex_);
    Zentrova::Thread::CreateEvent(&event_);
    Prepare();
}

// The run must have ended before the event and the mutex it uses are destroyed. Stopping it here,
// not in a base destructor, matters because virtual calls stop reaching this class once this body
// is done.
HDFileRepairOnDemand::~HDFileRepairOnDemand() {
    Cancel();
    Join();
    download_.Reset();
    patch_.Reset();
    statusHandler_.Reset();
    Zentrova::Thread::DestroyEvent(&event_);
    Zentrova::Lock::DestroyMutex(&taskMutex_);
}

// The byte counters of the fetch are not reset here: OnInitialized sets them before it raises
// fetching_, and they are not read before that.
void HDFileRepairOnDemand::Prepare() {
    state_ = kRepairPrepared;
    error_ = 0;
    progress_ = 0.0;
    phaseFlags_ = 0;
    looseFileTotal_ = 0;
    fetching_ = false;
    fetchError_ = 0;
    patcherMissing_ = false;
}

double HDFileRepairOnDemand::MapProgress(int32_t state, double fraction, bool end) {
    switch (state) {
        case kRepairRefreshing:
            return 0.01;
        case kRepairChecking:
            return end ? 0.9 : 0.01 + 0.89 * fraction;
        case kRepairLooseFiles:
            return end ? 1.0 : 0.9 + (1.0 - 0.9) * fraction;
        default:
            return 0.0;
    }
}

void HDFileRepairOnDemand::SetProgress(double fraction) { progress_ = MapProgress(state_, fraction, false); }

void HDFileRepairOnDemand::MarkNotPlayable() { product_->SetPlayable(false); }

// The flag is set before the signal, so a waiter woken by it finds its condition changed.
void HDFileRepairOnDemand::SetPhaseFlag(uint8_t flag) {
    phaseFlags_ |= flag;
    Zentrova::Thread::SignalEvent(&event_);
}

// Also returns when a stop is requested, so a caller cannot take the return as proof that the
// condition holds and has to test again.
void HDFileRepairOnDemand::WaitFor(const std::function<bool()>& done) {
    while (!IsStopRequested() && !done()) {
        Zentrova::Thread::WaitEventTimeout(kWaitSliceMs, &event_);
    }
}

// Cancels, waits for the end and only then removes the listener, so reports made while the
// component winds down still arrive. It must not be called from a component's own report, where
// Join would wait for the calling thread.
void HDFileRepairOnDemand::StopComponent(const UpdateComponentPtr& component) {
    // Outside the task mutex: a component's end may still report to us.
    if (component) {
        component->Cancel();
        component->Join();
        component->RemoveUpdateListener(this);
    }
}

void HDFileRepairOnDemand::CancelComponent(const UpdateComponentPtr& component) {
    if (component) {
        component->Cancel();
    }
}

// Runs the steps on the task's thread and returns false only when error_ is set; a run that was
// stopped counts as done. Components that are still stored at the end are left to Run to stop.
bool HDFileRepairOnDemand::DoRepair() {
    state_ = kRepairRefreshing;
    progress_ = MapProgress(kRepairRefreshing, 0.0, false);
    int32_t error = env_->RefreshVersionInfo(*product_, kRefreshEverything);
    if (error == 0 && !env_->InitializeStreaming(*product_)) {
        error = kUpdaterStreamingFailed;
    }
    if (error != 0) {
        error_ = error;
    } else {
        state_ = kRepairChecking;
        TorrentConfigurationPtr configuration = env_->CreateRepairConfiguration();
        if (configuration) {
            configuration->SetRepairMode(true);
            const std::vector<std::string> tags = product_->GetContentTags(true, false);
            configuration->SetTags(tags.begin(), tags.end());
            // A game without a priority file has none: its full path would name the install folder.
            if (!product_->fields.priorityFilePath.empty()) {
                configuration->SetPriorityFile(product_->GetPriorityFilePath());
            }
            configuration->SetUseSparse(product_->fields.useSparse != 0);
        }
        UpdateComponentPtr download;
        UpdateComponentPtr patcher;
        {
            // The stop test and the storing of both components share one lock with OnCancel. A
            // stop made earlier is seen here, and a later OnCancel finds the components to cancel.
            ScopedLock lock(&taskMutex_);
            if (IsStopRequested()) {
                return EndRepair();
            }
            std::vector<int32_t> thresholds;
            product_->config.SelectThresholds(env_->GetSpeedTestSpeed(), env_->IgnoresSpeedTest(), &thresholds);
            MadeStep patch = env_->MakeRepairPatcher(product_, thresholds);
            patch_ = patch.component;
            patchPieces_ = patch.pieces;
            statusHandler_ = ValidationStatusInfoPtr(new ValidationStatusInfo());
            // Only the check moves the progress this way: a piece reported after it ends is no part of it.
            statusHandler_->SetProgressCallback([this](float fraction) {
                if (state_ == kRepairChecking) {
                    progress_ = MapProgress(kRepairChecking, fraction, false);
                }
            });
            MadeStep made = env_->MakeRepairDownload(product_->GetTorrentFilePath(), product_->fields.installDir,
                                                     configuration, thresholds, statusHandler_);
            download_ = made.component;
            if (patch_) {
                patch_->SetSource(kRepairSourcePatcher);
                patch_->AddUpdateListener(this);
            }
            if (download_) {
                download_->SetSource(kRepairSourceDownload);
                download_->AddUpdateListener(this);
            }
            // Pieces that the download's check finds are passed to the patcher as well. The
            // listener is registered before either component starts, so no early piece is missed.
            if (patchPieces_ != nullptr) {
                statusHandler_->ListenerRegistry<PieceListener>::AddListener(patchPieces_);
            }
            // Local references keep the components alive while they are started outside the mutex,
            // where their reports can take it.
            download = download_;
            patcher = patch_;
        }
        if (!download || !patcher || !download->Start() || !patcher->Start()) {
            error_ = kUpdaterStepsFailed;
        } else {
            // Both results are needed before going on: fetching_ and patcherMissing_ are settled
            // by the time the two flags are set.
            WaitFor([this] {
                const uint8_t both = kDownloadInitialized | kPatcherInitialized;
                return (phaseFlags_ & both) == both;
            });
            if (patchPieces_ != nullptr) {
                statusHandler_->ListenerRegistry<PieceListener>::RemoveListener(patchPieces_);
            }
            if (fetching_) {
                FinishFetch();
            }
            // The findings may have cleared the playable flag in OnInitialized, and a successful
            // fetch may have set it again, so it is read only now. A game that is not playable
            // skips the loose-file check.
            if (product_->fields.playable && !product_->fields.useOldUpdater) {
                state_ = kRepairLooseFiles;
                // The cancelled patcher still closes its archives on its own thread: it ends before
                // the loose-file patcher takes its place, so none of its files is open when streaming
                // shuts down.
                UpdateComponentPtr checker;
                {
                    ScopedLock lock(&taskMutex_);
                    checker = patch_;
                }
                StopComponent(checker);
                UpdateComponentPtr loose;
                {
                    ScopedLock lock(&taskMutex_);
                    // StopComponent may have taken a while, so the stop request is tested again
                    // before a new component is made.
                    if (IsStopRequested()) {
                        return EndRepair();
                    }
                    MadeStep made = env_->MakeLooseFileCheck(product_, [this] { MarkNotPlayable(); });
                    if (made.component) {
                        made.component->SetSource(kRepairSourceLooseFiles);
                        made.component->AddUpdateListener(this);
                    }
                    patch_ = made.component;
                    // The pointer belonged to the patcher that patch_ has just let go.
                    patchPieces_ = nullptr;
                    loose = patch_;
                }
                if (!loose || !loose->Start()) {
                    error_ = kUpdaterStepsFailed;
                } else {
                    WaitFor([this] { return (phaseFlags_ & kLooseFilesDone) != 0; });
                }
            }
        }
    }
    return EndRepair();
}

// The byte count is the section's total so far, so it replaces the old count instead of being
// added to it.
void HDFileRepairOnDemand::ShowFetchProgress(size_t section, int64_t bytesDone) {
    fetchDone_[section] = bytesDone;
    int64_t done = 0;
    for (const std::atomic<int64_t>& each : fetchDone_) {
        done += each;
    }
    const int64_t total = fetchTotal_;
    const double fraction = total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
    // The fetch takes the check's step from where the check left it to its end, never back.
    const double from = fetchFrom_;
    // If the check stopped at 0.455 and half the bytes are fetched, this shows 0.455 + (0.9 -
    // 0.455) * 0.5 = 0.6775.
    const double shown = from + (MapProgress(kRepairChecking, 1.0, true) - from) * fraction;
    double current = progress_;
    // A failed exchange reloads the current value, and the loop ends as soon as that is no lower
    // than ours, so reports that overlap cannot lower the progress.
    while (shown > current && !progress_.compare_exchange_weak(current, shown)) {
    }
}

// Waits for the fetch that OnInitialized let go on, which ends in one of three ways: an error, a
// stop or the data being complete. Only the last clears dataNeedsCheck; after the others a later
// download still has to check the data.
void HDFileRepairOnDemand::FinishFetch() {
    WaitFor([this] { return (phaseFlags_ & kDownloadFetched) != 0 || fetchError_ != 0; });
    UpdateComponentPtr download;
    {
        ScopedLock lock(&taskMutex_);
        download = download_;
    }
    if (fetchError_ != 0) {
        StopComponent(download);
        LogPrintf(kAgentErrorsLog, 0, "Repair: could not fetch the damaged data of '%s' again (error %d).\n",
                  product_->GetUid().c_str(), static_cast<int>(fetchError_));
        return;
    }
    if ((phaseFlags_ & kDownloadFetched) == 0) {
        return;  // stopped: the data stays marked to be checked
    }
    StopComponent(download);
    LogPrintf(kAgentErrorsLog, 0, "Repair: fetched the damaged and missing data of '%s' again.\n",
              product_->GetUid().c_str());
    {
        // The state lock is held only around the field writes; SetPlayable is called outside it,
        // here as in OnInitialized.
        ScopedLock lock(product_->StateLock());
        product_->fields.dataNeedsCheck = false;
    }
    // What the patcher still had to apply is left to the next update.
    if (!patcherMissing_) {
        // With nothing left to patch, the fetched data makes the game whole. Otherwise only the
        // download is marked complete, and the playable and patch flags stay as the check left
        // them.
        product_->SetPlayable(true);
        ScopedLock lock(product_->StateLock());
        product_->fields.downloadComplete = true;
        product_->fields.patchApplicationComplete = true;
    } else {
        ScopedLock lock(product_->StateLock());
        product_->fields.downloadComplete = true;
    }
}

// Takes no lock, since DoRepair calls it with the task mutex held.
bool HDFileRepairOnDemand::EndRepair() {
    // A stop ends the body as done, unless a step's error was what stopped it.
    if (IsPausedOnly() && error_ == 0) {
        state_ = kRepairPaused;
    }
    return error_ == 0;
}

// Takes the components out under the mutex and stops them outside it. The status handler goes
// last, when the download that reports to it has ended.
int32_t HDFileRepairOnDemand::Run() {
    const bool succeeded = DoRepair();
    UpdateComponentPtr download;
    UpdateComponentPtr patch;
    {
        ScopedLock lock(&taskMutex_);
        download = std::move(download_);
        patch = std::move(patch_);
        patchPieces_ = nullptr;
    }
    StopComponent(download);
    StopComponent(patch);
    ValidationStatusInfoPtr handler;
    {
        ScopedLock lock(&taskMutex_);
        handler = std::move(statusHandler_);
    }
    if (handler) {
        // The callback captures this object, while the handler may be kept alive by other
        // references.
        handler->SetProgressCallback(nullptr);
    }
    env_->ShutdownStreaming();
    // A repair that skipped the loose-file check goes from at most 0.9 to 1.0 here. A paused one
    // keeps the value it had reached.
    if (succeeded && !IsPausedOnly()) {
        progress_ = 1.0;
    }
    return succeeded ? 0 : 1;
}

// A failed fetch is kept in fetchError_ and not in error_, so such a repair still ends as
// finished.
void HDFileRepairOnDemand::OnFinished() { state_ = error_ != 0 ? kRepairFailed : kRepairFinished; }

// Only cancels and does not join: a component's error report can lead here through OnError, on the
// component's own thread. The signal wakes WaitFor at once instead of after its time slice.
void HDFileRepairOnDemand::OnCancel() {
    UpdateComponentPtr download;
    UpdateComponentPtr patch;
    {
        ScopedLock lock(&taskMutex_);
        download = download_;
        patch = patch_;
    }
    CancelComponent(download);
    CancelComponent(patch);
    Zentrova::Thread::SignalEvent(&event_);
}

int32_t HDFileRepairOnDemand::WriteStatus(json::Object& object) {
    object["progress"] = json::Number(progress_);
    if (error_ != 0) {
        Json::SetInt(object, "error", error_);
    }
    // Read once, so the state in the answer and the choice to add the product's flags agree even
    // if the state changes meanwhile.
    const int32_t state = state_;
    Json::SetInt(object, "state", state);
    if (state == kRepairFinished || state == kRepairFailed) {
        ScopedLock lock(product_->StateLock());
        const ProductFields& fields = product_->fields;
        object["playable"] = json::Boolean(fields.playable);
        object["patch_application_complete"] = json::Boolean(fields.patchApplicationComplete);
        object["download_complete"] = json::Boolean(fields.downloadComplete);
        object["background_download_available"] = json::Boolean(fields.backgroundDownloadAvailable);
        object["background_download_complete"] = json::Boolean(fields.backgroundDownloadComplete);
    }
    return 200;
}

void HDFileRepairOnDemand::OnError(int32_t source, int32_t code) {
    if (source == kRepairSourceDownload && fetching_ && (phaseFlags_ & kDownloadFetched) == 0) {
        // The check's findings stand when what it found cannot be fetched again: the game's flags
        // say what is wrong, and its data stays marked to be checked.
        fetchError_ = code;
        Zentrova::Thread::SignalEvent(&event_);
        return;
    }
    // Stored before the cancel, because EndRepair tells a failure from a pause by error_.
    error_ = code;
    Cancel();
}

void HDFileRepairOnDemand::OnImpediment(int32_t source, int32_t code) {
    // An impediment that is over neither hides an earlier error nor ends the repair.
    if (code != 0) {
        OnError(source, code);
    }
}

void HDFileRepairOnDemand::OnProgress(int32_t source, ReportingStages section, int64_t bytesDone) {
    // The section indexes fetchDone_, so values outside it are turned away first.
    if (source == kRepairSourceDownload && fetching_ && section >= 0 &&
        static_cast<size_t>(section) < fetchDone_.size()) {
        ShowFetchProgress(static_cast<size_t>(section), bytesDone);
        return;
    }
    if (source != kRepairSourceLooseFiles) {
        return;
    }
    // Without a known total the progress stays at the start of the step, 0.9. With 30 of 120 bytes
    // it becomes 0.9 + 0.1 * 0.25 = 0.925.
    const int64_t total = looseFileTotal_;
    SetProgress(total > 0 ? static_cast<double>(bytesDone) / static_cast<double>(total) : 0.0);
}

// Receives the amounts a component still has to process. The first entry decides whether the game
// can be played, the later ones only whether it is complete: {0, 500} from the download leaves the
// playable flag alone and clears downloadComplete, while {100, 0} clears the playable flag.
void HDFileRepairOnDemand::OnInitialized(int32_t source, const std::vector<int64_t>& sizes, double /*speed*/) {
    if (source == kRepairSourceLooseFiles) {
        looseFileTotal_ = sizes.empty() ? 0 : sizes.front();
        return;
    }
    if (source != kRepairSourceDownload && source != kRepairSourcePatcher) {
        return;
    }
    bool laterMissing = false;
    for (size_t i = 1; i < sizes.size(); ++i) {
        laterMissing = laterMissing || sizes[i] > 0;
    }
    const bool missing = (!sizes.empty() && sizes.front() > 0) || laterMissing;
    if (source == kRepairSourceDownload && missing) {
        // Until the download has fetched what the check found, a later download's quick check would
        // take the damaged pieces for present ones.
        ScopedLock lock(product_->StateLock());
        product_->fields.dataNeedsCheck = true;
    }
    if (source == kRepairSourcePatcher && missing) {
        patcherMissing_ = true;
    }
    if (!sizes.empty() && sizes.front() > 0) {
        product_->SetPlayable(false);
    } else if (laterMissing) {
        ScopedLock lock(product_->StateLock());
        if (source == kRepairSourceDownload) {
            product_->fields.downloadComplete = false;
        } else {
            product_->fields.patchApplicationComplete = false;
        }
    }
    // A download that found damaged or missing data goes on and fetches it: a repair mends.
    const bool fetch = source == kRepairSourceDownload && missing;
    if (fetch) {
        int64_t total = 0;
        for (int64_t size : sizes) {
            // Negative sizes count as zero: {100, -1, 50} gives 150.
            total += std::max<int64_t>(size, 0);
        }
        fetchTotal_ = total;
        for (std::atomic<int64_t>& done : fetchDone_) {
            done = 0;
        }
        fetchFrom_ = progress_.load();
        // Raised after the totals, counters and starting point are set, because OnProgress uses
        // them as soon as it sees this flag, and before the phase flag, because DoRepair reads it
        // right after its wait.
        fetching_ = true;
    }
    // Fetched before the phase flag is set: the flag can let the run go on and replace patch_, and
    // the cancel below must reach the component that reported.
    UpdateComponentPtr component;
    {
        ScopedLock lock(&taskMutex_);
        component = source == kRepairSourceDownload ? download_ : patch_;
    }
    SetPhaseFlag(source == kRepairSourceDownload ? kDownloadInitialized : kPatcherInitialized);
    // The component was needed only for its findings, so it is stopped before it changes anything
    // further. A download with something to fetch is left running.
    if (!fetch) {
        CancelComponent(component);
    }
}

// Completion counts for the fetching download and for the loose-file check. From the patcher, or
// from a download with nothing to fetch, it is ignored, since the run waits on their OnInitialized
// instead.
void HDFileRepairOnDemand::OnComplete(int32_t source) {
    if (source == kRepairSourceDownload && fetching_) {
        SetPhaseFlag(kDownloadFetched);
        return;
    }
    if (source != kRepairSourceLooseFiles) {
        return;
    }
    progress_ = MapProgress(state_, 1.0, true);
    SetPhaseFlag(kLooseFilesDone);
}

}  // namespace Duvaz
