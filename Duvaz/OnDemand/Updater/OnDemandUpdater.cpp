/*
 * Drives a game's install or update as a polled state machine on the updater's own task, while the
 * steps it starts report back through listener calls. Run checks the version, installs or rebases,
 * starts the patching, loose-file and download steps, waits for their totals, then monitors them
 * until every one is complete. Reports store totals, progress and completion bits under the status
 * lock, and the state machine reads those bits to move on. Progress is weighted by expected time,
 * split over three stages, and mirrored into the product and the status JSON. Where locks are
 * nested, the component lock comes first, then the status lock, then the product's state lock.
 */
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <utility>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/OnDemand/Patcher/Patcher.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "System/Thread/Event.h"

namespace Duvaz {

using Zentrova::Lock::Mutex;
using Zentrova::Lock::ScopedLock;

namespace {

constexpr int kSources = 5;
constexpr int kStages = 3;
constexpr int kSlots = kSources * kStages;
// 200 ms in nanoseconds; RecomputeThrottled skips a call that comes exactly at the limit too.
constexpr int64_t kRecomputeIntervalNs = 200000000;
// The longest sleep between two polls, so a state change that signals no event is still noticed
// within about 100 ms.
constexpr uint32_t kWaitMs = 100;
constexpr uint32_t kRefreshFirst = kRefreshQuery | kRefreshStale;             // 6
constexpr uint32_t kRefreshAfterInstall = kRefreshMfil | kRefreshTorrent;     // 24

// Lays the sources of one stage side by side: stage 2, source 1 gives 2 * 5 + 1 = 11. The highest
// slot is 14, so one bit per slot fits in the 32-bit stageComplete.
int Slot(int stage, int source) { return stage * kSources + source; }

// OnImpediment clears an error only if it lies in this range, so that lifting an impediment does
// not erase a real failure.
bool IsImpedimentCode(int32_t code) { return code >= 800 && code <= 899; }

// A share of a progress value; false for 0/0 or a total of 0, which keeps the last value.
bool Share(double done, double total, double* out) {
    if (total == 0.0) {
        return false;
    }
    const double value = done / total;
    // With a total other than 0 this catches inputs that were themselves NaN or both infinite.
    if (std::isnan(value)) {
        return false;
    }
    *out = value;
    return true;
}

double Clamp(double value) {
    // std::clamp hands a NaN back unchanged, because both of its comparisons are false, so it has
    // to be caught first.
    if (std::isnan(value)) {
        return 0.0;
    }
    return std::clamp(value, 0.0, 1.0);
}

// Converting a double outside the int32_t range is undefined, hence the clamp before the cast. The
// fraction is dropped toward zero: 3.9 becomes 3 and -3.9 becomes -3.
int32_t TruncateSeconds(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    return static_cast<int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

}  // namespace


// Holds the state shared by three kinds of caller: the updater's task, which runs Body, the steps'
// threads, which call the listener methods, and outside callers that post, cancel or ask for
// status. The listener methods take the locks they need themselves, so they must not be called
// with the status lock held.
class OnDemandUpdater::Impl : public UpdateListener, public PieceListener {
public:
    // A null environment is replaced by a default UpdaterEnvironment, so the methods can use env
    // without checking it.
    Impl(OnDemandUpdater* owner, UpdaterEnvironmentPtr environment)
        : owner(owner), env(environment ? std::move(environment) : std::make_shared<UpdaterEnvironment>()) {
        Zentrova::Lock::InitMutex(&runLock);
        Zentrova::Lock::InitMutex(&componentLock);
        Zentrova::Lock::InitMutex(&statusLock);
        Zentrova::Thread::CreateEvent(&wake);
    }
    ~Impl() override {
        Zentrova::Thread::DestroyEvent(&wake);
        Zentrova::Lock::DestroyMutex(&statusLock);
        Zentrova::Lock::DestroyMutex(&componentLock);
        Zentrova::Lock::DestroyMutex(&runLock);
    }

    // With kModeUnknown this and the next two are false, so code that tests only one of them must
    // not take false to mean the opposite mode.
    bool IsInstallMode() const { return mode == kModeInstall || mode == kModeOnDemandInstall; }
    bool IsUpdateMode() const { return mode == kModeSimpleUpdate || mode == kModeOnDemandUpdate; }
    bool IsOnDemandMode() const { return mode == kModeOnDemandInstall || mode == kModeOnDemandUpdate; }
    // False while there is no product, which is the case after construction from a uid until a
    // configuration is posted.
    bool UsesOldUpdater() const { return product && product->fields.useOldUpdater; }

    // ---- Bits (status lock) --------------------------------------------------------------------
    bool IsComplete(int source) const { return (complete >> source) & 1u; }
    bool IsInitialized(int source) const { return (initialized >> source) & 1u; }
    bool IsSlotComplete(int slot) const { return (stageComplete >> slot) & 1u; }
    // The install and updater sources do not count here: a stage is done once loose files,
    // download and patching have each closed their slot in it. A source with nothing to do in a
    // stage closes its slot in OnInitialized.
    bool IsStageComplete(int stage) const {
        return IsSlotComplete(Slot(stage, kSourceLooseFiles)) && IsSlotComplete(Slot(stage, kSourceDownload)) &&
               IsSlotComplete(Slot(stage, kSourcePatching));
    }

    void Reset();
    void Body();
    bool VersionCheck();
    bool IsCompleteAlready();
    void RunStateMachine();
    bool Step();
    bool Start();
    void ReportInstallInitial();
    bool AddComponent(const MadeStep& step, int32_t source, const std::function<void()>& beforeStart = nullptr);
    bool WaitForInstall();
    bool PrepareComponents();
    void CreateComponents();
    // Who listens to the download's pieces: this updater, the patcher and (unless it is the old
    // updater) the source-2 step. Under the component lock.
    std::vector<PieceListener*> DownloadListeners();
    bool WaitForInitialization();
    bool Monitor();
    void ComputeThresholds();
    void CopyFinishedStages();
    void Recalibrate();
    void Recompute();
    // Recomputes in state 1 and from state 4 on, at most once an interval; true when it did.
    bool RecomputeThrottled();
    void TearDown();
    void CancelComponents();
    void FinishInstall();
    void EndInstallOperation();
    void SelectStageBounds(bool* changed);
    void SetPhase(int32_t phase) {
        ScopedLock lock(&statusLock);
        status.phase = phase;
    }

    // ---- UpdateListener ------------------------------------------------------------------------
    void OnError(int32_t source, int32_t code) override;
    void OnImpediment(int32_t source, int32_t code) override;
    void OnProgress(int32_t source, ReportingStages section, int64_t value) override;
    void OnInitialized(int32_t source, const std::vector<int64_t>& totals, double speed) override;
    void OnSectionComplete(int32_t source, int32_t section) override;
    void OnComplete(int32_t source) override;

    // ---- PieceListener: only the rate acts -------------------------------------------------------
    void OnPieceComplete(int32_t, bool) override {}
    void OnFileList(const std::vector<Shared::BitTorrent::FileInfo>&, int32_t) override {}
    void OnPriorityInfo(const Zentrova::Lock::RefPtr<PieceListHolder>&) override {}
    // Reached in two ways: as a piece listener of the download, and through the callback that
    // Start hands to the installer.
    void OnDownloadRate(int32_t rate) override {
        ScopedLock lock(&statusLock);
        status.downloadRate = rate;
    }
    void OnTorrentReady() override {}
    void OnDownloadComplete() override {}

    void OnDownloadRemaining(int64_t remaining) {
        ScopedLock lock(&statusLock);
        status.downloadRemaining = remaining;
    }
    void OnFileTotals(const std::vector<int64_t>& totals);
    void OnFileProgress(int32_t stage, int64_t count);

    OnDemandUpdater* owner;
    UpdaterEnvironmentPtr env;
    std::atomic<int32_t> mode{kModeUnknown};
    std::string name;
    ProductPtr product;
    InstallerHandshakingPtr handshake;
    json::Object config;
    // True only while Run is inside Body. OnError cancels the steps and fails the state machine
    // only during that time.
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<int32_t> state{kStateReset};
    Zentrova::Thread::Event wake;
    TorrentConfigurationPtr torrentConfiguration;
    Mutex runLock;
    // Both Run and OnCancel end the install operation; this flag lets only the first of them reach
    // the product.
    bool operationEnded = false;  // run lock
    Mutex componentLock;
    // Keyed by source and holding at most one step for each. A step is entered after it has
    // started and leaves when TearDown swaps the map out.
    std::map<int32_t, MadeStep> components;  // component lock
    // Status lock from here on.
    uint32_t complete = 0;
    uint32_t impeded = 0;
    uint32_t stageComplete = 0;
    uint32_t initialized = 0;
    int64_t progress[kSlots] = {};
    int64_t totals[kSlots] = {};
    // Seconds per unit of work, the inverse of the speed a source reported. A total times its
    // weight is an expected duration, which makes sources with different units addable.
    double weights[kSources] = {};
    // The progress at which the current measurement began. Recompute spreads new work over what is
    // left above it, so the bar goes on from there and does not restart at 0.
    double startProgress = 0.0;
    double startPlayableProgress = 0.0;
    UpdaterStatus status;
    Mutex statusLock;
    int64_t lastRecompute = 0;
    // SelectStageBounds copies these in and out under the component lock.
    std::vector<int32_t> stageBounds;
    // Set when the download closes stage 0 for the old updater, and consumed by Monitor, which
    // then resumes that step.
    std::atomic<bool> updaterPending{false};
    // True when this pass went through an install or rebase. PrepareComponents then refreshes the
    // version data and throws away the totals used during the install.
    bool installedThisPass = false;
    bool lastCheckSucceeded = true;
};

// ---- Reset and the body ---------------------------------------------------------------------------

void OnDemandUpdater::Impl::Reset() {
    ScopedLock lock(&statusLock);
    stop = false;
    state = kStateReset;
    startProgress = product ? product->fields.updateProgress : 0.0;
    startPlayableProgress = product ? product->fields.updatePlayableProgress : 0.0;
    lastRecompute = 0;
    updaterPending = false;
    installedThisPass = false;
    if (IsInstallMode()) {
        status.playable = false;
        status.progress = 0.0;
        status.playableProgress = 0.0;
    }
    status.timePlayable = 0;
    status.timeComplete = 0;
    status.impeded = false;
    status.error = 0;
    status.downloadRate = 0;
    status.downloadRemaining = 0;
    status.phase = kPhaseNotRunning;
    status.errorMessage.clear();
    status.thresholds.clear();
    status.downloadTotals.clear();
    status.downloadCurrent.clear();
    status.patchBytesTotals.clear();
    status.patchBytesCurrent.clear();
    status.looseBytesTotals.clear();
    status.looseBytesCurrent.clear();
    status.patchFileTotals.clear();
    status.patchFileCurrent.clear();
    status.patchApplicationComplete = false;
    status.needsMigration = false;
    complete = impeded = stageComplete = initialized = 0;
    std::fill(std::begin(progress), std::end(progress), 0);
    std::fill(std::begin(totals), std::end(totals), 0);
    std::fill(std::begin(weights), std::end(weights), 0.0);
    // The bars start from the values saved in the product, so an interrupted update resumes at its
    // old position; without a product they start at 0.
    status.progress = startProgress;
    status.playableProgress = startPlayableProgress;
    status.playable = product ? product->fields.playable : false;
}

void OnDemandUpdater::Impl::Body() {
    Reset();
    SetPhase(kPhaseStarted);
    lastCheckSucceeded = true;
    while (running && !stop && lastCheckSucceeded) {
        lastCheckSucceeded = VersionCheck();
        if (lastCheckSucceeded && !IsCompleteAlready()) {
            RunStateMachine();
        }
    }
    // Joins every step before the outcome is read below, so that no late report can change the
    // error or the state while it is being judged.
    TearDown();
    {
        ScopedLock lock(&statusLock);
        // A failed version check is forgiven when the game is fully downloaded, playable and
        // marked as able to run offline, and the error is one of 2200 to 2207. The pass then ends
        // as finished with the error cleared. Any other code, 2208 for instance, stays as the
        // error.
        if (!lastCheckSucceeded && product->fields.supportsOffline && product->fields.playable &&
            product->fields.downloadComplete && status.error >= 2200 && status.error <= 2207) {
            state = kStateDone;
            status.error = 0;
        }
        if (state == kStateFinishing || state == kStateDone) {
            product->fields.updateProgress = 1.0;
            status.phase = kPhaseFinished;
        }
    }
}

bool OnDemandUpdater::Impl::VersionCheck() {
    SetPhase(kPhaseCheckingVersion);
    // An update refreshes everything; an install begins with the smaller set and fetches the rest
    // in PrepareComponents once the installer is done.
    const uint32_t flags = IsUpdateMode() ? static_cast<uint32_t>(kRefreshEverything) : kRefreshFirst;
    const int32_t result = env->RefreshVersionInfo(*product, flags);
    if (result != 0) {
        ScopedLock lock(&statusLock);
        status.error = result;
        return false;
    }
    // Streaming is brought up here only for an on-demand update with no migration ahead. The other
    // on-demand cases wait for PrepareComponents.
    if (IsUpdateMode() && !product->NeedsMigration() && mode == kModeOnDemandUpdate &&
        !env->InitializeStreaming(*product)) {
        OnError(kSourceUpdater, kUpdaterStreamingFailed);
        // OnError sets kStateFailed only if the updater is still running and not stopped, so after
        // a cancel this falls through and the loop in Body ends on stop.
        if (state == kStateFailed) {
            stop = true;
            return false;
        }
    }
    return true;
}

// Takes the short way out when nothing is left to do: download and patching are recorded as
// complete, the data is current and no check of it is due. Setting both kStateDone and stop makes
// Body skip the state machine and report the finished phase.
bool OnDemandUpdater::Impl::IsCompleteAlready() {
    if (!(product->fields.downloadComplete && product->fields.patchApplicationComplete && product->dataCurrent) ||
        product->fields.dataNeedsCheck) {
        return false;
    }
    product->SetPlayable(true);
    state = kStateDone;
    stop = true;
    return true;
}

// Steps until stop is set. A step that returns true is followed by the next one at once; false
// means there is nothing to do yet, and the thread sleeps until OnError, OnComplete or OnCancel
// signals the event or the timeout passes.
void OnDemandUpdater::Impl::RunStateMachine() {
    state = kStateStart;
    while (running && !stop) {
        if (!Step()) {
            Zentrova::Thread::WaitEventTimeout(kWaitMs, &wake);
        }
    }
    bool errorSet = false;
    {
        ScopedLock lock(&statusLock);
        errorSet = status.error != 0;
    }
    // The preinstalled state is not written if the loop was left in kStateInstalling with a
    // migration needed or no rebase pending, nor if this pass installed something and ended with
    // an error. A run stopped while monitoring, with no install in this pass, does write it.
    const bool waitingForRebase =
        state == kStateInstalling && (product->NeedsMigration() || !product->HasPendingRebase());
    if (!waitingForRebase && !(installedThisPass && errorSet)) {
        env->WritePreinstalledState(*product, name);
    }
}

// Returns true to be called again at once and false to wait first. The states below are entered by
// the methods themselves, and also by OnError from a step's thread.
bool OnDemandUpdater::Impl::Step() {
    switch (state) {
        case kStateStart:
            return Start();
        case kStateInstalling:
            return WaitForInstall();
        case kStatePreparing:
            return PrepareComponents();
        case kStateInitializing:
            return WaitForInitialization();
        case kStateMonitoring:
            return Monitor();
        case kStateFinishing:
            // Called directly and not through the throttle, so the final value of 1.0 is stored
            // even if a recompute ran a moment ago.
            Recompute();
            stop = true;
            return true;
        case kStateFailed:
            stop = true;
            return true;
        default:
            return true;
    }
}

// ---- The steps of the state machine -----------------------------------------------------------------

bool OnDemandUpdater::Impl::Start() {
    // With no migration ahead, an update over a finished one must restart its bar: a saved
    // progress of 1.0 goes back to 0 and the game is marked unplayable. A saved value such as 0.6
    // is kept, and the update resumes from it.
    if (IsUpdateMode() && !product->NeedsMigration()) {
        product->RemovePlaceholderArchive();
        bool unplayable = false;
        {
            ScopedLock lock(&statusLock);
            if (product->fields.updateProgress >= 1.0) {
                startProgress = 0.0;
                status.progress = 0.0;
                status.playable = false;
                unplayable = true;
            }
        }
        if (unplayable) {
            product->SetPlayable(false);
        }
        {
            ScopedLock lock(&statusLock);
            // The playable bar is restarted only if the game cannot be played at this point;
            // otherwise its finished value still holds.
            if (product->fields.updatePlayableProgress >= 1.0 && !product->fields.playable) {
                product->fields.updatePlayableProgress = 0.0;
                startPlayableProgress = 0.0;
                status.playableProgress = 0.0;
            }
        }
        env->RequestFlush();
    }
    // The totals have to be in place before the install step starts, as its progress reports are
    // measured against them.
    ReportInstallInitial();
    if (state == kStateFailed) {
        return true;
    }
    // Both are set before the step starts. If the state were assigned afterwards, a failure
    // reported early from the step's thread would be overwritten and lost.
    installedThisPass = true;
    state = kStateInstalling;
    bool added = true;
    if (IsUpdateMode()) {
        const bool migrate = product->NeedsMigration();
        // With neither a migration nor a rebase due there is nothing to install. Clearing
        // installedThisPass keeps PrepareComponents from refreshing the version data a second
        // time.
        if (!migrate && !product->HasPendingRebase()) {
            state = kStatePreparing;
            installedThisPass = false;
            return true;
        }
        bool exists = false;
        {
            ScopedLock lock(&componentLock);
            exists = components.count(kSourceInstall) != 0;
        }
        if (!exists) {
            added = AddComponent(env->MakeRebase(product, migrate), kSourceInstall);
        }
    } else {
        bool exists = false;
        {
            ScopedLock lock(&componentLock);
            exists = components.count(kSourceInstall) != 0;
        }
        if (!exists) {
            // An install without a handshake has no answers to install with, so it counts as not
            // added and the state becomes failed.
            added = handshake &&
                    AddComponent(env->MakeInstaller(
                                     product, handshake, [this](int32_t rate) { OnDownloadRate(rate); },
                                     [this](int64_t remaining) { OnDownloadRemaining(remaining); }),
                                 kSourceInstall);
        }
    }
    if (!added) {
        state = kStateFailed;
    }
    return true;
}

// Gives the progress bar something to measure against while the install or rebase runs, before the
// real steps exist. PrepareComponents wipes these figures once the install has finished.
void OnDemandUpdater::Impl::ReportInstallInitial() {
    if (IsInstallMode()) {
        std::vector<int64_t> installTotals;
        std::vector<int64_t> downloadTotals;
        double speed = 0.0;
        if (handshake) {
            const InstallerHandshaking::InstallInfo info = handshake->GetInstallInfo();
            installTotals = info.installProgressInfo;
            downloadTotals = info.downloadProgressInfo;
            speed = info.installProgressSpeed;
        }
        // Without a handshake the totals are empty and the speed is 0, which closes all three
        // stages of the source and gives it no weight.
        OnInitialized(kSourceInstall, installTotals, speed);
        if (mode == kModeOnDemandInstall) {
            // The floor of 10000 keeps an unmeasured speed of 0 from giving the download no
            // weight. A total of 50000 then counts as 5 seconds.
            const double measured = static_cast<double>(env->GetMeasuredDownloadSpeed());
            OnInitialized(kSourceDownload, downloadTotals, std::max(measured, 10000.0));
        }
        return;
    }
    int64_t size = 0;
    if (product->NeedsMigration()) {
        size = product->fields.migrationInfo.patchSize;
    } else if (product->HasPendingRebase()) {
        size = product->fields.rebaseInfo.patchSize;
    }
    if (size == 0) {
        return;
    }
    // Only stage 0 gets a total. A patch size of 300 gives 600, which at speed 10 weighs 60
    // seconds; a negative size falls back to a flat 100, or 10 seconds.
    const std::vector<int64_t> total{size < 0 ? 100 : 2 * size};
    OnInitialized(kSourceInstall, total, 10.0);
    if (mode == kModeOnDemandUpdate) {
        // The download still to come is entered with the same total, so a finished rebase fills
        // only half of the expected work.
        OnInitialized(kSourceDownload, total, 10.0);
    }
}

// Hooks up and starts one step, and keeps it only if it started. Listener, source number and
// whatever beforeStart attaches must be in place before Start, because the step may report from
// its own thread at once and a report sent earlier would go unheard or carry the wrong source.
bool OnDemandUpdater::Impl::AddComponent(const MadeStep& step, int32_t source,
                                         const std::function<void()>& beforeStart) {
    if (!step.component) {
        return false;
    }
    step.component->AddUpdateListener(this);
    step.component->SetSource(source);
    if (beforeStart) {
        beforeStart();
    }
    if (!step.component->Start()) {
        return false;
    }
    ScopedLock lock(&componentLock);
    components[source] = step;
    return true;
}

// Polls for the completion bit of the install source. OnComplete sets that bit only after
// FinishInstall has returned, so the product is already attached and its state written when this
// goes on.
bool OnDemandUpdater::Impl::WaitForInstall() {
    SetPhase(kPhaseInstalling);
    {
        ScopedLock lock(&statusLock);
        if (!IsComplete(kSourceInstall)) {
            return false;
        }
    }
    // A plain install has no on-demand steps after the installer, so everything is recorded as
    // complete and the state goes straight to finishing. The other modes go on to prepare their
    // components.
    if (mode == kModeInstall) {
        // FinishInstall may have reported an error before the completion bit was set; that failure
        // must not be replaced by the next state.
        if (state != kStateFailed) {
            state = kStateFinishing;
        }
        product->SetPlayable(true);
        product->fields.backgroundDownloadComplete = true;
        product->fields.patchApplicationComplete = true;
        product->fields.downloadComplete = true;
        product->fields.backgroundDownloadAvailable = false;
    } else if (state != kStateFailed) {
        state = kStatePreparing;
    }
    return true;
}

bool OnDemandUpdater::Impl::PrepareComponents() {
    SetPhase(kPhasePreparing);
    // The install may have changed what the version data describes, so it is fetched again. The
    // provisional totals, progress and weights are dropped with it, or they would be added to the
    // real ones the steps are about to report.
    if (installedThisPass) {
        const int32_t result = env->RefreshVersionInfo(*product, kRefreshAfterInstall);
        if (result != 0) {
            // Returning true is enough: OnError has already set kStateFailed, and the next Step
            // acts on it.
            OnError(kSourceUpdater, result);
            return true;
        }
        ScopedLock lock(&statusLock);
        initialized = 0;
        std::fill(std::begin(progress), std::end(progress), 0);
        std::fill(std::begin(totals), std::end(totals), 0);
        std::fill(std::begin(weights), std::end(weights), 0.0);
    }
    if (IsOnDemandMode() && !env->InitializeStreaming(*product)) {
        OnError(kSourceUpdater, kUpdaterStreamingFailed);
    }
    if (state == kStateFailed) {
        return true;
    }
    CreateComponents();
    // CreateComponents returns nothing and reports its failures through OnError, so the state is
    // the only sign of them.
    if (state == kStateFailed) {
        return true;
    }
    {
        ScopedLock lock(&statusLock);
        // Only the patching, loose-file and download steps still have totals to report; these two
        // sources count as initialized.
        initialized |= (1u << kSourceUpdater) | (1u << kSourceInstall);
    }
    state = kStateInitializing;
    return true;
}

// Works on a copy so that the component lock is not held during the selection. The result goes
// back into stageBounds, and the caller learns whether it differs; a caller that does not care
// passes null.
void OnDemandUpdater::Impl::SelectStageBounds(bool* changed) {
    std::vector<int32_t> bounds;
    {
        ScopedLock lock(&componentLock);
        bounds = stageBounds;
    }
    const bool different = product->config.SelectThresholds(env->GetSpeedTestSpeed(), env->IgnoresSpeedTest(), &bounds);
    {
        ScopedLock lock(&componentLock);
        stageBounds = bounds;
    }
    if (changed != nullptr) {
        *changed = different;
    }
}

std::vector<PieceListener*> OnDemandUpdater::Impl::DownloadListeners() {
    std::vector<PieceListener*> listeners{this};
    for (int32_t source : {kSourcePatching, kSourceLooseFiles}) {
        auto found = components.find(source);
        // A step that takes no piece events has a null pieces pointer and is left out.
        if (found != components.end() && found->second.pieces != nullptr &&
            !(source == kSourceLooseFiles && UsesOldUpdater())) {
            listeners.push_back(found->second.pieces);
        }
    }
    return listeners;
}

// Starts whichever of the three on-demand steps are not there yet. Patching and loose files must
// come before the download, because DownloadListeners finds their piece listeners through the
// components map; a step added later would not be told about the pieces.
void OnDemandUpdater::Impl::CreateComponents() {
    SelectStageBounds(nullptr);
    torrentConfiguration = env->CreateTorrentConfiguration();
    if (torrentConfiguration) {
        const std::vector<std::string> tags = product->GetContentTags(false, false);
        torrentConfiguration->SetTags(tags.begin(), tags.end());
        torrentConfiguration->SetThresholds(stageBounds);
        // A game without a priority file has none: its full path would name the install folder.
        if (!product->fields.priorityFilePath.empty()) {
            torrentConfiguration->SetPriorityFile(product->GetPriorityFilePath());
        }
        torrentConfiguration->SetUseSparse(product->fields.useSparse != 0);
        // After a repair found damage it left, the pieces it found are hashed again, not taken as had.
        bool needsCheck = false;
        {
            ScopedLock lock(product->StateLock());
            needsCheck = product->fields.dataNeedsCheck;
        }
        torrentConfiguration->SetRepairMode(needsCheck);
    }
    // Locks for each question separately, since AddComponent takes the component lock itself.
    auto has = [this](int32_t source) {
        ScopedLock lock(&componentLock);
        return components.count(source) != 0;
    };
    if (!has(kSourcePatching)) {
        MadeStep patcher = env->MakePatcher(
            product, stageBounds, [this](const std::vector<int64_t>& fileTotals) { OnFileTotals(fileTotals); },
            [this](int32_t stage, int64_t count) { OnFileProgress(stage, count); });
        // The error is given to the updater source: the step never started, so it cannot report
        // for itself.
        if (!AddComponent(patcher, kSourcePatching)) {
            OnError(kSourceUpdater, kUpdaterStepsFailed);
            return;
        }
    }
    if (!has(kSourceLooseFiles)) {
        if (!AddComponent(env->MakeLooseFileStep(product, UsesOldUpdater(), stageBounds), kSourceLooseFiles)) {
            OnError(kSourceUpdater, kUpdaterStepsFailed);
            return;
        }
    }
    if (has(kSourceDownload)) {
        return;
    }
    const std::string torrentPath = product->GetTorrentFilePath();
    // The torrent file must already be on disk, since the download step is built from its path.
    // Without it the update fails here.
    if (Zentrova::File::GetPathKind(torrentPath.c_str()) == 0) {
        LogPrintf(kAgentErrorsLog, 0, "Update %s - no torrent file at %s\n", name.c_str(), torrentPath.c_str());
        OnError(kSourceUpdater, kUpdaterStepsFailed);
        return;
    }
    MadeStep download = env->MakeDownload(torrentPath, product->fields.installDir, torrentConfiguration, stageBounds,
                                          static_cast<double>(env->GetMeasuredDownloadSpeed()));
    // AddComponent calls this just before the download starts, so no piece event can slip by
    // before the listeners are attached.
    auto listen = [&]() {
        ScopedLock lock(&componentLock);
        for (PieceListener* listener : DownloadListeners()) {
            env->AddPieceListener(download.component.Get(), listener);
        }
    };
    if (!AddComponent(download, kSourceDownload, listen)) {
        OnError(kSourceUpdater, kUpdaterStepsFailed);
    }
}

// Passes once every step has reported its totals or is already complete. Until then it returns
// false and is polled again. It runs after the first creation of the steps and again after each
// recalibration.
bool OnDemandUpdater::Impl::WaitForInitialization() {
    {
        ScopedLock components_(&componentLock);
        ScopedLock lock(&statusLock);
        // One step without either bit is enough to keep waiting, because thresholds computed
        // without its total would be wrong for the whole run.
        for (const auto& [source, step] : components) {
            if (!IsComplete(source) && !IsInitialized(source)) {
                return false;
            }
        }
    }
    LogPrintf(kAgentUpdateLog, 0, "OnComponentInit: Finished Initializing\n");
    ComputeThresholds();
    // OnSectionComplete leaves the displayed counts alone during initialization, so stages that
    // closed in that time are caught up here.
    CopyFinishedStages();
    state = kStateMonitoring;
    UpdateComponentPtr download;
    {
        ScopedLock lock(&componentLock);
        auto found = components.find(kSourceDownload);
        if (found != components.end()) {
            download = found->second.component;
        }
    }
    // Asked outside the component lock; the local pointer keeps hold of the step even if the map
    // is emptied meanwhile.
    const bool background = download && env->HasBackgroundDownload(download.Get());
    product->fields.backgroundDownloadAvailable = background;
    ScopedLock lock(&statusLock);
    status.backgroundDownloadAvailable = background;
    return true;
}

// The poll while the steps work. It resumes a waiting old updater, restarts on a new version,
// finishes when all steps are complete and recalibrates when the measured speed moves the stage
// bounds. The order matters: a new version must win over completion, and finished steps need no
// recalibration.
bool OnDemandUpdater::Impl::Monitor() {
    bool allComplete = true;
    UpdateComponentPtr oldUpdater;
    {
        ScopedLock components_(&componentLock);
        ScopedLock lock(&statusLock);
        for (const auto& [source, step] : components) {
            allComplete = allComplete && IsComplete(source);
        }
        auto found = components.find(kSourceLooseFiles);
        if (found != components.end()) {
            oldUpdater = found->second.component;
        }
    }
    // The exchange reads and clears the request in one go, so each request resumes the step once,
    // and one set right after it is kept for the next poll.
    if (updaterPending.exchange(false) && oldUpdater) {
        env->ResumeOldUpdater(oldUpdater.Get());
    }
    bool changed = false;
    SelectStageBounds(&changed);
    bool newVersion = false;
    {
        ScopedLock lock(&statusLock);
        // Both locks are held so that the playable flag and the stage bits are compared as of the
        // same moment.
        ScopedLock productState(product->StateLock());
        if (!product->fields.playable && IsStageComplete(0)) {
            newVersion = true;
            status.playable = false;
        }
    }
    if (newVersion) {
        LogPrintf(kAgentUpdateLog, 0, "New version released (%d), reinitializing update process\n",
                  product->fields.currentVersion);
        // Tells all steps to stop before TearDown joins them one after another, so they wind down
        // side by side. With the map empty, the restart from kStateStart builds new steps.
        CancelComponents();
        TearDown();
        state = kStateStart;
        return true;
    }
    if (allComplete) {
        state = kStateFinishing;
        return true;
    }
    if (changed) {
        if (env->IgnoresSpeedTest()) {
            LogPrintf(kAgentUpdateLog, 0, "Recalibration triggered: Ignoring Speed Test\n");
        } else {
            LogPrintf(kAgentUpdateLog, 0, "Recalibration triggered: Speed - %lld\n",
                      static_cast<long long>(env->GetSpeedTestSpeed()));
        }
        // Puts the state back to kStateInitializing, so the next poll waits for the new totals.
        Recalibrate();
    }
    return false;
}

// Splits the progress still to be made among the stages by their expected time. With progress at
// 0.2 and stages weighing 30, 50 and 20 seconds, the first threshold is 0.2 + 0.8 * 0.3 = 0.44,
// the second 0.44 + 0.8 * 0.5 = 0.84 and the last 1.0.
void OnDemandUpdater::Impl::ComputeThresholds() {
    ScopedLock lock(&statusLock);
    double stageWeight[kStages] = {};
    for (int stage = 0; stage < kStages; ++stage) {
        for (int source = 0; source < kSources; ++source) {
            stageWeight[stage] += static_cast<double>(totals[Slot(stage, source)]) * weights[source];
        }
    }
    const double whole = stageWeight[0] + stageWeight[1] + stageWeight[2];
    status.thresholds.resize(kStages, 0.0);
    const double p = status.progress;
    // Without any weighted work the first two thresholds keep their earlier values, which are 0 on
    // the first call after a reset.
    if (whole > 0.0) {
        status.thresholds[0] = p + (1.0 - p) * stageWeight[0] / whole;
        status.thresholds[1] = status.thresholds[0] + (1.0 - p) * stageWeight[1] / whole;
    }
    status.thresholds[2] = 1.0;
    // Measuring starts afresh from here. After a recalibration the totals are new, and without
    // this shift the bar would jump.
    startProgress = status.progress;
    startPlayableProgress = status.playableProgress;
}

// Sets the displayed counts of closed stages to their totals. Each array is checked for its size,
// because a source that has not filled its arrays leaves them empty.
void OnDemandUpdater::Impl::CopyFinishedStages() {
    ScopedLock lock(&statusLock);
    for (size_t stage = 0; stage < kStages; ++stage) {
        const int j = static_cast<int>(stage);
        if (IsSlotComplete(Slot(j, kSourceDownload)) && stage < status.downloadTotals.size() &&
            stage < status.downloadCurrent.size()) {
            status.downloadCurrent[stage] = status.downloadTotals[stage];
        }
        if (IsSlotComplete(Slot(j, kSourcePatching))) {
            if (stage < status.patchFileTotals.size() && stage < status.patchFileCurrent.size()) {
                status.patchFileCurrent[stage] = status.patchFileTotals[stage];
            }
            if (stage < status.patchBytesTotals.size() && stage < status.patchBytesCurrent.size()) {
                status.patchBytesCurrent[stage] = status.patchBytesTotals[stage];
            }
        }
        if (IsSlotComplete(Slot(j, kSourceLooseFiles)) && stage < status.looseBytesTotals.size() &&
            stage < status.looseBytesCurrent.size()) {
            status.looseBytesCurrent[stage] = status.looseBytesTotals[stage];
        }
    }
}

// Gives the unfinished download and patching steps new stage bounds and waits for them to report
// totals again. Loose files keep the bounds they were created with.
void OnDemandUpdater::Impl::Recalibrate() {
    state = kStateInitializing;
    ScopedLock components_(&componentLock);
    for (int32_t source : {kSourceDownload, kSourcePatching}) {
        auto found = components.find(source);
        if (found == components.end()) {
            continue;
        }
        bool done = false;
        {
            ScopedLock lock(&statusLock);
            done = IsComplete(source);
            // Finished work drops out of the sums. Its share is already in the current progress,
            // which ComputeThresholds takes as the new starting point, so counting it again would
            // distort what is left.
            if (done) {
                for (int stage = 0; stage < kStages; ++stage) {
                    totals[Slot(stage, source)] = 0;
                    progress[Slot(stage, source)] = 0;
                }
            } else {
                // The bits have to be cleared before SetPieces: the step answers with
                // OnInitialized, which sets them anew, and clearing them afterwards could wipe out
                // that answer.
                initialized &= ~(1u << source);
                for (int stage = 0; stage < kStages; ++stage) {
                    stageComplete &= ~(1u << Slot(stage, source));
                }
            }
        }
        if (!done) {
            // Called after the status lock is released, since a report made during the call would
            // need that lock.
            found->second.component->SetPieces(stageBounds);
        }
    }
}

// Turns the raw counts into the two progress values and the two remaining times, all weighted in
// seconds, and copies the progress to the product so that a later run can resume from it. A share
// that cannot be computed leaves the previous value standing.
void OnDemandUpdater::Impl::Recompute() {
    LogPrintf(kAgentUpdateLog, 0, "Recomputing Progress\n");
    ScopedLock lock(&statusLock);
    double stageTotal[kStages] = {};
    double stageDone[kStages] = {};
    for (int stage = 0; stage < kStages; ++stage) {
        for (int source = 0; source < kSources; ++source) {
            stageTotal[stage] += static_cast<double>(totals[Slot(stage, source)]) * weights[source];
            stageDone[stage] += static_cast<double>(progress[Slot(stage, source)]) * weights[source];
        }
    }
    const double whole = stageTotal[0] + stageTotal[1] + stageTotal[2];
    const double done = stageDone[0] + stageDone[1] + stageDone[2];
    const double p0 = startProgress;
    const double q0 = startPlayableProgress;
    double share = 0.0;
    // Stage 0 is behind, so the game is playable and the bar moves between two thresholds. With
    // thresholds 0.44, 0.84 and 1.0, stage 1 half done gives 0.44 + 0.4 * 0.5 = 0.64; once stage 1
    // is closed, a quarter of stage 2 gives 0.84 + 0.16 * 0.25 = 0.88.
    if (state >= kStateMonitoring && IsStageComplete(0)) {
        status.playableProgress = 1.0;
        status.timePlayable = 0;
        const int s = IsStageComplete(1) ? 1 : 0;
        if (status.thresholds.size() >= kStages && Share(stageDone[s + 1], stageTotal[s + 1], &share)) {
            status.progress = status.thresholds[s] + (status.thresholds[s + 1] - status.thresholds[s]) * share;
        }
    } else {
        if (Share(stageDone[0], stageTotal[0], &share)) {
            // Fills what was missing at the start: from 0.5, with half of stage 0 done, this gives
            // 0.75.
            status.playableProgress = Clamp(q0 + (1.0 - q0) * share);
        }
        status.timePlayable = TruncateSeconds(stageTotal[0] - stageDone[0]);
        // With thresholds known, stage 0 leads from the starting progress to the first of them:
        // from 0.2 toward 0.44, half done gives 0.32. Before that, during the install, the bar is
        // simply the share of all expected work.
        if (!status.thresholds.empty()) {
            if (Share(stageDone[0], stageTotal[0], &share)) {
                status.progress = p0 + (status.thresholds[0] - p0) * share;
            }
        } else if (Share(stageDone[0], whole, &share)) {
            status.progress = share;
        }
    }
    status.timeComplete = TruncateSeconds(whole - done);
    // Finishing forces a full bar, whatever rounding or sources without a total have left open.
    status.progress = state == kStateFinishing ? 1.0 : Clamp(status.progress);
    status.playable = product->fields.playable;
    product->fields.updateProgress = status.progress;
    product->fields.updatePlayableProgress = status.playableProgress;
}

bool OnDemandUpdater::Impl::RecomputeThrottled() {
    const int32_t current = state;
    // While the steps are prepared and initialized their totals are incomplete, and a share of
    // them would make the bar jump.
    if (!(current == kStateInstalling || current >= kStateMonitoring)) {
        return false;
    }
    const int64_t now = env->NowNs();
    {
        ScopedLock lock(&statusLock);
        if (now - lastRecompute <= kRecomputeIntervalNs) {
            return false;
        }
        // Claimed under the lock, so of two reports arriving together only one recomputes. The
        // lock is released first because Recompute takes it itself.
        lastRecompute = now;
    }
    Recompute();
    return true;
}

// Copies the steps out and cancels them without the component lock. It only asks them to stop and
// does not wait, so a step's own thread may come through here by way of OnError.
void OnDemandUpdater::Impl::CancelComponents() {
    std::vector<UpdateComponentPtr> list;
    {
        ScopedLock lock(&componentLock);
        for (const auto& [source, step] : components) {
            list.push_back(step.component);
        }
    }
    for (const UpdateComponentPtr& component : list) {
        component->Cancel();
    }
}

void OnDemandUpdater::Impl::TearDown() {
    std::map<int32_t, MadeStep> gone;
    {
        ScopedLock lock(&componentLock);
        auto download = components.find(kSourceDownload);
        // The listener list is built from the components map, so the listeners have to be removed
        // before the map is emptied.
        if (download != components.end()) {
            for (PieceListener* listener : DownloadListeners()) {
                env->RemovePieceListener(download->second.component.Get(), listener);
            }
        }
        torrentConfiguration.Reset();
        // From here on other callers find no components, while this thread alone still holds the
        // steps it is about to wait for.
        gone.swap(components);
    }
    // Nothing may report into this updater once its body has ended: each step stops and is waited for
    // outside the component lock (a step's own error path cancels the steps under it).
    for (auto& [source, step] : gone) {
        step.component->Cancel();
        step.component->Join();
        step.component->RemoveUpdateListener(this);
    }
    gone.clear();
    // A streaming layer left up would keep the old manifest when the next pass starts at a new version.
    env->ShutdownStreaming();
}

// Releases the product's install operation once, whether the run ended or was cancelled first.
// Updates and an updater without a product have none to end.
void OnDemandUpdater::Impl::EndInstallOperation() {
    ScopedLock lock(&runLock);
    if (operationEnded || !IsInstallMode() || !product) {
        return;
    }
    operationEnded = true;
    product->EndOperation(kOperationInstall);
}

// ---- The listener side ------------------------------------------------------------------------------

void OnDemandUpdater::Impl::OnError(int32_t source, int32_t code) {
    int32_t stored = code;
    {
        const bool low = product && env->IsLowOnDiskSpace(product->fields.installDir);
        ScopedLock lock(&statusLock);
        // A full disk is the likelier cause and the one the user can act on, so it replaces
        // whatever code the step gave.
        status.error = low ? kUpdaterLowDiskSpace : code;
        if (source == kSourceInstall || source == kSourceLooseFiles) {
            status.errorMessage = env->GetInstallerMessage(0);
        }
        stored = status.error;
    }
    LogPrintf(kAgentErrorsLog, 0, "Updating Error: %d\n", stored);
    // Outside a run, or after a stop, the error is only recorded; there is no state machine left
    // to move.
    if (running && !stop) {
        CancelComponents();
        state = kStateFailed;
        Zentrova::Thread::SignalEvent(&wake);
    }
}

// Tracks conditions that hold up a source without failing it. A nonzero code raises one and 0
// lifts it. The status stays impeded until the last source is free: with sources 1 and 2 impeded
// the bits are 6, lifting source 1 leaves 4, and only lifting source 2 clears the flag.
void OnDemandUpdater::Impl::OnImpediment(int32_t source, int32_t code) {
    ScopedLock lock(&statusLock);
    if (code != 0) {
        // The same impediment may be reported again and again; only a change is logged.
        if (!(status.impeded && status.error == code)) {
            LogPrintf(kAgentUpdateLog, 0, "Set Impediment: %d\n", code);
        }
        status.impeded = true;
        if (source == kSourceInstall || source == kSourceLooseFiles) {
            status.errorMessage = env->GetInstallerMessage(1);
        }
        status.error = code;
        impeded |= 1u << source;
        return;
    }
    impeded &= ~(1u << source);
    if (impeded != 0) {
        return;
    }
    status.impeded = false;
    // The error may have been replaced by a real failure in the meantime. A code such as 2200 is
    // outside the range and stays.
    if (IsImpedimentCode(status.error)) {
        LogPrintf(kAgentUpdateLog, 0, "Clear Impediment: %d\n", status.error);
        status.error = 0;
        status.errorMessage.clear();
    }
}

// The value is the amount done so far, not an increment. It is stored each time, while recomputing
// and the displayed count follow the throttle; a skipped report costs nothing, as the next one
// carries the full amount.
void OnDemandUpdater::Impl::OnProgress(int32_t source, ReportingStages section, int64_t value) {
    LogPrintf(kAgentUpdateLog, 0, "OnProgress:\n\tsource = %d\n\tsection = %d\n\tprogress=%lld\n", source, section,
              static_cast<long long>(value));
    // Source and section become an array index and a shift count, so numbers out of range are
    // dropped.
    if (source < 0 || source >= kSources || section < 0 || section >= kStages) {
        return;
    }
    {
        ScopedLock lock(&statusLock);
        progress[Slot(section, source)] = value;
    }
    if (!RecomputeThrottled()) {
        return;
    }
    ScopedLock lock(&statusLock);
    std::vector<int64_t>* target = source == kSourceLooseFiles ? &status.looseBytesCurrent
                                   : source == kSourcePatching ? &status.patchBytesCurrent
                                   : source == kSourceDownload ? &status.downloadCurrent
                                                               : nullptr;
    // The arrays stay empty until the source has reported its totals, so an early report finds no
    // place to go.
    if (target != nullptr && static_cast<size_t>(section) < target->size()) {
        (*target)[section] = value;
    }
}

// Takes a source's work per stage and its speed. Stages with work are opened, and stages with 0 or
// no entry are closed at once, so they hold nobody up. Totals of {500, 0} open stage 0, close
// stages 1 and 2 and make the game unplayable until stage 0 is done.
void OnDemandUpdater::Impl::OnInitialized(int32_t source, const std::vector<int64_t>& stageTotals, double speed) {
    if (source < 0 || source >= kSources) {
        return;
    }
    bool clearPlayable = false;
    {
        ScopedLock lock(&statusLock);
        for (int stage = 0; stage < kStages; ++stage) {
            const int slot = Slot(stage, source);
            progress[slot] = 0;
            if (static_cast<size_t>(stage) < stageTotals.size()) {
                totals[slot] = stageTotals[stage];
                if (totals[slot] != 0) {
                    complete &= ~(1u << source);
                    stageComplete &= ~(1u << slot);
                    // Work in stage 0 is what the game needs before it can start; work in later
                    // stages leaves it playable.
                    clearPlayable = clearPlayable || stage == 0;
                } else {
                    stageComplete |= 1u << slot;
                }
            } else {
                totals[slot] = 0;
                stageComplete |= 1u << slot;
            }
        }
    }
    if (clearPlayable) {
        product->SetPlayable(false);
        ScopedLock lock(&statusLock);
        if (IsComplete(kSourceDownload)) {
            product->fields.downloadComplete = true;
        }
        if (IsComplete(kSourcePatching)) {
            product->fields.patchApplicationComplete = true;
        }
    }
    {
        ScopedLock lock(&statusLock);
        if (state >= kStatePreparing) {
            std::vector<int64_t>* target = nullptr;
            std::vector<int64_t>* current = nullptr;
            if (source == kSourcePatching) {
                target = &status.patchBytesTotals;
                current = &status.patchBytesCurrent;
            } else if (source == kSourceDownload) {
                target = &status.downloadTotals;
                current = &status.downloadCurrent;
            } else if (source == kSourceLooseFiles && !UsesOldUpdater()) {
                // The old updater fills no loose-file arrays, and WriteUpdaterStatus then shows
                // the patch bytes alone.
                target = &status.looseBytesTotals;
                current = &status.looseBytesCurrent;
            }
            if (target != nullptr) {
                target->resize(kStages, 0);
                current->resize(kStages, 0);
                for (size_t stage = 0; stage < kStages; ++stage) {
                    (*target)[stage] = stage < stageTotals.size() ? stageTotals[stage] : 0;
                    (*current)[stage] = 0;
                }
            }
        }
    }
    auto total = [&](int stage) { return static_cast<long long>(stage < static_cast<int>(stageTotals.size()) ? stageTotals[stage] : 0); };
    LogPrintf(kAgentUpdateLog, 0, "OnInitialized:\n\tsource = %d\n\tspeed = %f\n\tthresholds=[%lld, %lld, %lld]\n",
              source, speed, total(0), total(1), total(2));
    ScopedLock lock(&statusLock);
    // At speed 5000 a total of 20000 weighs 4 seconds. A speed of 0 gives no weight, so the source
    // does not count and nothing is divided by 0.
    weights[source] = speed != 0.0 ? 1.0 / speed : 0.0;
    // Set last: WaitForInitialization goes on as soon as it sees this bit, and by then the totals
    // and the weight must be there.
    initialized |= 1u << source;
}

// Closes one stage of one source, makes the game playable if that was the last slot of stage 0,
// and fills the counts up to their totals. Closing a stage twice does no harm.
void OnDemandUpdater::Impl::OnSectionComplete(int32_t source, int32_t section) {
    LogPrintf(kAgentUpdateLog, 0, "OnSectionComplete:\n\tsource = %d\n\tsection = %d\n", source, section);
    if (source < 0 || source >= kSources || section < 0 || section >= kStages) {
        return;
    }
    const int slot = Slot(section, source);
    {
        ScopedLock lock(&statusLock);
        stageComplete |= 1u << slot;
        if (source == kSourceDownload && section == 0 && UsesOldUpdater()) {
            // The old updater may go on now that stage 0 is downloaded. The call to it is left to
            // Monitor, which makes it without these locks.
            updaterPending = true;
        }
        // Under the status lock, so that the monitor never sees stage 0 done with the game still
        // unplayable and takes it for a new version.
        if (section == 0 && IsStageComplete(0)) {
            product->SetPlayable(true);
        }
        // The totals may still be changing. The bit is kept, and CopyFinishedStages fills in the
        // counts once all steps have reported.
        if (state == kStateInitializing) {
            return;
        }
        const size_t j = static_cast<size_t>(section);
        auto copy = [j](const std::vector<int64_t>& from, std::vector<int64_t>& to) {
            if (j < from.size() && j < to.size()) {
                to[j] = from[j];
            }
        };
        if (source == kSourceDownload) {
            copy(status.downloadTotals, status.downloadCurrent);
        } else if (source == kSourceLooseFiles) {
            copy(status.looseBytesTotals, status.looseBytesCurrent);
        } else if (source == kSourcePatching) {
            if (j < status.patchFileTotals.size() && j < status.patchFileCurrent.size()) {
                status.patchFileCurrent[j] = status.patchFileTotals[j];
            }
            copy(status.patchBytesTotals, status.patchBytesCurrent);
        }
        // A step's last progress report may fall short of the total; this makes the stage count as
        // fully done.
        progress[slot] = totals[slot];
    }
    RecomputeThrottled();
}

// Closes all stages of a source, does what its end requires and only then sets the completion bit.
// The state machine acts on that bit, so the product must be up to date before it appears.
void OnDemandUpdater::Impl::OnComplete(int32_t source) {
    LogPrintf(kAgentUpdateLog, 0, "OnComplete: source = %d\n", source);
    if (source < 0 || source >= kSources) {
        return;
    }
    for (int32_t stage = 0; stage < kStages; ++stage) {
        OnSectionComplete(source, stage);
    }
    if (source == kSourceInstall) {
        FinishInstall();
    } else if (source == kSourceLooseFiles) {
        product->GetLocalBuild(false);
        ScopedLock lock(product->StateLock());
        product->dataCurrent = true;
    } else if (source == kSourceDownload) {
        // A download in repair mode has checked the existing data, so the pending check is
        // settled.
        if (torrentConfiguration && torrentConfiguration->GetRepairMode()) {
            ScopedLock lock(product->StateLock());
            product->fields.dataNeedsCheck = false;
        }
        product->fields.downloadComplete = true;
        ScopedLock lock(&statusLock);
        status.downloadComplete = true;
    } else if (source == kSourcePatching) {
        product->fields.patchApplicationComplete = true;
        ScopedLock lock(&statusLock);
        status.patchApplicationComplete = true;
    }
    {
        ScopedLock lock(&statusLock);
        // Comes after the work above for every source; the signal then spares the state machine
        // the rest of its sleep.
        complete |= 1u << source;
    }
    Zentrova::Thread::SignalEvent(&wake);
}

// Ends an install or rebase on the install step's report. New installs are attached as a game
// first; if that fails, neither the baseline nor the state on disk is touched. The state is
// written last so that it includes the new baseline, and a flush is requested only if the write
// succeeded.
void OnDemandUpdater::Impl::FinishInstall() {
    if (IsInstallMode()) {
        product->fields.uninstallPath = env->GetUninstallPath();
        if (!env->AttachGame(product, name)) {
            OnError(kSourceUpdater, kUpdaterFinishInstallFailed);
            return;
        }
    }
    product->fields.baseline = product->fields.rebaseInfo.uri;
    {
        ScopedLock lock(&statusLock);
        status.baseline = product->fields.baseline;
        status.pendingRebase = product->HasPendingRebase();
    }
    const bool migrate = product->NeedsMigration();
    {
        ScopedLock lock(&statusLock);
        status.needsMigration = migrate;
    }
    if (env->WritePreinstalledState(*product, name)) {
        env->RequestFlush();
    } else {
        OnError(kSourceUpdater, kUpdaterFinishInstallFailed);
    }
}

// Sets the file totals of the patcher per stage and restarts the counts at 0; a stage without an
// entry gets 0. The arrays get their fixed length here, on the first call after a reset.
void OnDemandUpdater::Impl::OnFileTotals(const std::vector<int64_t>& fileTotals) {
    ScopedLock lock(&statusLock);
    if (status.patchFileTotals.empty()) {
        status.patchFileTotals.assign(kStages, 0);
        status.patchFileCurrent.assign(kStages, 0);
    }
    for (size_t stage = 0; stage < kStages; ++stage) {
        status.patchFileTotals[stage] = stage < fileTotals.size() ? static_cast<int32_t>(fileTotals[stage]) : 0;
        status.patchFileCurrent[stage] = 0;
    }
}

void OnDemandUpdater::Impl::OnFileProgress(int32_t stage, int64_t count) {
    ScopedLock lock(&statusLock);
    // Before OnFileTotals has run the array is empty, and the count is dropped.
    if (stage >= 0 && static_cast<size_t>(stage) < status.patchFileCurrent.size()) {
        status.patchFileCurrent[stage] = static_cast<int32_t>(count);
    }
}

// ---- The task -----------------------------------------------------------------------------------------

namespace {

// The on-demand kind is asked for first and wins if both apply. A product that is neither gives
// kModeUnknown.
int32_t ModeOf(const Product& product) {
    if (product.IsPatchOnDemand()) {
        return kModeOnDemandUpdate;
    }
    return product.IsSimpleUpdate() ? kModeSimpleUpdate : kModeUnknown;
}

}  // namespace

// Without a product the mode stays unknown until HandlePost receives an update method; Run fails
// with kUpdaterNoProduct if that never happens.
OnDemandUpdater::OnDemandUpdater(const std::string& uid, UpdaterEnvironmentPtr environment)
    : IAsyncHandler("Update " + uid, true), impl_(std::make_unique<Impl>(this, std::move(environment))) {
    impl_->name = uid;
    impl_->Reset();
}

// The product must not be null, since its code goes into the task name. Product and mode are set
// before Reset, which reads the saved progress from the one and tests the other.
OnDemandUpdater::OnDemandUpdater(const ProductPtr& product, UpdaterEnvironmentPtr environment)
    : IAsyncHandler("Update " + product->fields.productCode, true),
      impl_(std::make_unique<Impl>(this, std::move(environment))) {
    impl_->name = product->GetUid();
    impl_->product = product;
    impl_->mode = ModeOf(*product);
    impl_->Reset();
}

// The task works on impl_, so it has to be over before the members are destroyed.
OnDemandUpdater::~OnDemandUpdater() {
    Cancel();
    Join();
}

int32_t OnDemandUpdater::Run() {
    Impl& d = *impl_;
    if (!d.product) {
        ScopedLock lock(&d.statusLock);
        d.status.error = kUpdaterNoProduct;
        d.status.phase = kPhaseFailed;
        return 0;
    }
    if (d.IsInstallMode()) {
        // The product's lock only for the config: held across the body it would keep every other
        // admission on the game (a launch too) waiting for the whole update.
        json::Object config;
        {
            ScopedLock status(&d.statusLock);
            config = d.config;
        }
        ScopedLock lock(d.product->StateLock());
        d.product->LoadFromJson(config);
    }
    // Must be set before Body, whose loops run only while it is true.
    d.running = true;
    d.Body();
    // Reports that arrive after this point are recorded but can no longer change the state.
    d.stop = true;
    {
        ScopedLock lock(&d.statusLock);
        // A pause is no failure and no finish, so the phase goes back to not running. An error or
        // a finished phase is left visible.
        if (IsPausedOnly() && d.status.error == 0 && d.status.phase != kPhaseFinished) {
            d.status.phase = kPhaseNotRunning;
        }
    }
    d.running = false;
    d.EndInstallOperation();
    return 0;
}

void OnDemandUpdater::OnCancel() {
    Impl& d = *impl_;
    // Only the first stop gets through. If the state machine has stopped by itself, Run does the
    // cleaning up.
    if (d.stop.exchange(true)) {
        return;
    }
    // Cuts the sleep short, so the loop sees the stop without waiting for the timeout.
    Zentrova::Thread::SignalEvent(&d.wake);
    d.CancelComponents();
    d.EndInstallOperation();
}

// An install is worth queueing again only if its handshake was finalized, as its questions are
// unanswered otherwise. Other modes can always be queued.
bool OnDemandUpdater::ShouldRequeue(json::Object& /*reply*/) {
    Impl& d = *impl_;
    if (d.IsInstallMode()) {
        return d.handshake && d.handshake->IsFinalized();
    }
    return true;
}

void OnDemandUpdater::SaveConfig(const std::string& name, json::Object& object) {
    Impl& d = *impl_;
    if (!d.IsInstallMode()) {
        return;
    }
    ScopedLock lock(&d.statusLock);
    // Once the installer is done the answers have served their purpose, and from then on the task
    // counts as an update.
    if (d.IsComplete(kSourceInstall)) {
        return;
    }
    object[name] = d.config;
}

// An install changes its type to "update" when the install step completes, because what remains is
// the same work as an update.
std::string OnDemandUpdater::GetTypeName() {
    Impl& d = *impl_;
    if (d.IsUpdateMode()) {
        return "update";
    }
    if (d.IsInstallMode()) {
        ScopedLock lock(&d.statusLock);
        if (d.IsComplete(kSourceInstall)) {
            return "update";
        }
    }
    return "install";
}

void OnDemandUpdater::GetDownloadInfo(json::Object& out) {
    Impl& d = *impl_;
    UpdateComponentPtr download;
    {
        ScopedLock lock(&d.componentLock);
        auto found = d.components.find(kSourceDownload);
        if (found != d.components.end()) {
            download = found->second.component;
        }
    }
    // Asked without the component lock; the copied pointer stays usable while a teardown empties
    // the map.
    if (download) {
        d.env->WriteDownloadInfo(download.Get(), out);
    }
}

// The product's folder comes first; before it is set, the folder chosen in the handshake is used,
// and without either the result is empty.
std::string OnDemandUpdater::GetInstallPath() {
    Impl& d = *impl_;
    if (d.product && !d.product->fields.installDir.empty()) {
        return d.product->fields.installDir;
    }
    return d.handshake ? d.handshake->GetUserChoices().gameDir : std::string();
}

int32_t OnDemandUpdater::GetMode() const { return impl_->mode; }
int32_t OnDemandUpdater::GetState() const { return impl_->state; }
ProductPtr OnDemandUpdater::GetProduct() const { return impl_->product; }

std::vector<double> OnDemandUpdater::GetThresholds() {
    ScopedLock lock(&impl_->statusLock);
    return impl_->status.thresholds;
}

int32_t OnDemandUpdater::WriteStatus(json::Object& object) {
    ScopedLock lock(&impl_->statusLock);
    WriteUpdaterStatus(impl_->status, object);
    return 200;
}

// Feeds an install's configuration to the handshake, possibly over several posts. The result is
// 400 if the mode is still unknown, 201 while answers are missing and 200 once the handshake is
// finalized. Updates need no answers and return 200 at once.
int32_t OnDemandUpdater::HandlePost(const json::Object& body, json::Object& reply) {
    Impl& d = *impl_;
    if (d.IsUpdateMode()) {
        return 200;
    }
    std::string method;
    if (Json::GetString(body, "update_method", method)) {
        if (d.product) {
            // An install's product has no method of its own until the install applies its
            // configuration: a later body naming the method again keeps the install's mode.
            if (!d.IsInstallMode()) {
                d.mode = ModeOf(*d.product);
            }
        } else {
            // The first body with a method decides the kind of install: kPatchOnDemand in any
            // letter case selects on-demand, any other text a plain install.
            d.mode = Zentrova::String::EqualNoCase(method.c_str(), kPatchOnDemand) ? kModeOnDemandInstall : kModeInstall;
            d.product = ProductPtr(new Product(d.name, true));
        }
    }
    if (d.mode == kModeUnknown) {
        // No configuration named how to install: say what is missing.
        Util::SetJsonError(reply, Util::kErrorMissingMember, "installroot", "update_method");
        return 400;
    }
    if (d.IsUpdateMode()) {
        return 200;
    }
    // Created once and kept, so later bodies add to the same handshake.
    if (!d.handshake) {
        d.handshake = d.env->CreateHandshake();
    }
    if (!d.handshake->Parse(body, d.name)) {
        return 200;
    }
    // The config is saved and applied on other threads: it changes under the status lock.
    json::Object config;
    {
        ScopedLock lock(&d.statusLock);
        config = d.config;
    }
    // Merged on a copy, so the status lock is not held while the handshake works.
    config = d.handshake->MergeAnswers(body, config);
    {
        ScopedLock lock(&d.statusLock);
        d.config = std::move(config);
    }
    d.handshake->Write(reply, d.name);
    return d.handshake->IsFinalized() ? 200 : 201;
}

// ---- The status JSON --------------------------------------------------------------------------------

namespace {

template <typename T>
json::Array NumberArray(const std::vector<T>& values, size_t count) {
    json::Array array;
    // Stops at whichever is smaller, the count or the length, so a short array is not read past
    // its end.
    for (size_t i = 0; i < count && i < values.size(); ++i) {
        array.Insert(json::Number(static_cast<double>(values[i])));
    }
    return array;
}

template <typename T>
void AddArray(json::Object& object, const char* name, const std::vector<T>& values) {
    // An array not filled yet is left out of the JSON altogether, not written as an empty one.
    if (!values.empty()) {
        object[name] = NumberArray(values, values.size());
    }
}

}  // namespace

void WriteUpdaterStatus(const UpdaterStatus& status, json::Object& object) {
    object["playable"] = json::Boolean(status.playable);
    object["progress"] = json::Number(status.progress);
    object["playable_progress"] = json::Number(status.playableProgress);
    if (!status.thresholds.empty()) {
        // The last threshold is 1.0 whenever they are set, so it is left out: 0.44, 0.84 and 1.0
        // are written as 0.44 and 0.84.
        object["thresholds"] = NumberArray(status.thresholds, status.thresholds.size() - 1);
    }
    object["download_rate"] = json::Number(static_cast<double>(status.downloadRate));
    object["download_remaining"] = json::Number(static_cast<double>(status.downloadRemaining));
    AddArray(object, "download_total", status.downloadTotals);
    AddArray(object, "download_current", status.downloadCurrent);
    AddArray(object, "update_total", status.patchFileTotals);
    AddArray(object, "update_current", status.patchFileCurrent);
    if (!status.patchBytesTotals.empty()) {
        // Patch and loose-file bytes are shown as one figure per stage: {10, 20, 0} and {5, 0, 0}
        // give {15, 20, 0}. A missing entry counts as 0.
        if (!status.looseBytesTotals.empty()) {
            auto sum = [](const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
                std::vector<int64_t> out(kStages, 0);
                for (size_t j = 0; j < out.size(); ++j) {
                    out[j] = (j < a.size() ? a[j] : 0) + (j < b.size() ? b[j] : 0);
                }
                return out;
            };
            object["update_bytes_total"] =
                NumberArray(sum(status.patchBytesTotals, status.looseBytesTotals), kStages);
            object["update_bytes_current"] =
                NumberArray(sum(status.patchBytesCurrent, status.looseBytesCurrent), kStages);
        } else if (!status.thresholds.empty()) {
            AddArray(object, "update_bytes_total", status.patchBytesTotals);
            AddArray(object, "update_bytes_current", status.patchBytesCurrent);
        }
    }
    // Zero means that no time is left or known, and the member is omitted.
    if (status.timePlayable != 0) {
        object["time_playable"] = json::Number(status.timePlayable);
    }
    if (status.timeComplete != 0) {
        object["time_complete"] = json::Number(status.timeComplete);
    }
    if (status.error != 0) {
        object["error"] = json::Number(status.error);
    }
    if (!status.errorMessage.empty()) {
        object["error_message"] = json::String(status.errorMessage);
    }
    // The impediment is tested first because it sets an error code as well, and would otherwise be
    // shown as a failure. The stored phase is shown only when there is neither.
    const int32_t shown = status.impeded ? kPhaseImpeded : status.error != 0 ? kPhaseFailed : status.phase;
    object["state"] = json::Number(shown);
    if (status.patchApplicationComplete) {
        object["patch_application_complete"] = json::Boolean(true);
    }
    if (status.downloadComplete) {
        object["download_complete"] = json::Boolean(true);
    }
    if (status.backgroundDownloadAvailable) {
        object["background_download_available"] = json::Boolean(true);
    }
    if (!status.baseline.empty()) {
        object["baseline"] = json::String(status.baseline);
    }
    // Either kind of pending base change sets the same member; a reader cannot tell a migration
    // from a rebase by it.
    if (status.pendingRebase || status.needsMigration) {
        object["needs_rebase"] = json::Boolean(true);
    }
}

}  // namespace Duvaz
