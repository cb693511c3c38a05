/*
 * Applies patches on a task thread while the download is still bringing in data. The download's
 * callbacks store what they carry under pieceLock_ and signal an event; Run waits on those events,
 * builds the archive set and the catalog, feeds arrived pieces to the catalog until it has no work
 * left, then releases both and reports the outcome. objectLock_ covers creating and taking away
 * the archive set and the catalog, because OnCancel may reach for them meanwhile. The loose-file
 * variant replaces the set-up and the stage numbering and keeps the loop.
 */
#include "Duvaz/OnDemand/Patcher/Patcher.h"

#include <cstdio>
#include <utility>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/OnDemandServices.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"

namespace Duvaz {

using Zentrova::Lock::RefPtr;
using Zentrova::Lock::ScopedLock;

namespace {

constexpr const char kTaskName[] = "Patch Application";
constexpr int32_t kErrorArchiveNotAdded = 2111;
constexpr uint32_t kReadyWaitMs = 100;
constexpr uint32_t kPieceWaitMs = 100;
// Used while jobs are being handed out, so that looking for pieces hardly delays the next
// submission; the longer wait above is for when nothing can be submitted.
constexpr uint32_t kBusyPieceWaitMs = 1;
constexpr double kPatchSpeed = 10000000.0;
constexpr int32_t kStageCount = 3;

}  // namespace

// ---- Patcher ---------------------------------------------------------------------------------------

Patcher::Patcher(ProductPtr product) : Patcher(std::move(product), kTaskName) {}

Patcher::Patcher(ProductPtr product, const char* taskName) : IUpdateComponent(taskName), product_(std::move(product)) {
    Zentrova::Lock::InitMutex(&objectLock_);
    Zentrova::Lock::InitMutex(&pieceLock_);
    Zentrova::Thread::CreateEvent(&torrentReady_);
    Zentrova::Thread::CreateEvent(&prioritiesReady_);
    Zentrova::Thread::CreateEvent(&piecesAvailable_);
}

// The run waits on these events and takes these locks, so they may be destroyed only after Join
// has returned.
Patcher::~Patcher() {
    Cancel();
    Join();
    Zentrova::Thread::DestroyEvent(&piecesAvailable_);
    Zentrova::Thread::DestroyEvent(&prioritiesReady_);
    Zentrova::Thread::DestroyEvent(&torrentReady_);
    Zentrova::Lock::DestroyMutex(&pieceLock_);
    Zentrova::Lock::DestroyMutex(&objectLock_);
}

void Patcher::OnPieceComplete(int32_t piece, bool downloadComplete) {
    {
        ScopedLock guard(&pieceLock_);
        pendingPieces_.push_back(piece);
        // Set under the same lock as the piece list, so ProcessPieces takes a matching pair of the
        // two.
        downloadComplete_ = downloadComplete;
    }
    Zentrova::Thread::SignalEvent(&piecesAvailable_);
}

void Patcher::OnFileList(const std::vector<Shared::BitTorrent::FileInfo>& files, int32_t pieceSize) {
    ScopedLock guard(&pieceLock_);
    files_.clear();
    for (const Shared::BitTorrent::FileInfo& file : files) {
        files_.push_back({file.firstPiece, file.endPiece, file.path});
    }
    pieceSize_ = pieceSize;
}

void Patcher::OnTorrentReady() { Zentrova::Thread::SignalEvent(&torrentReady_); }

void Patcher::OnPriorityInfo(const RefPtr<PieceListHolder>& pieces) {
    {
        ScopedLock guard(&pieceLock_);
        // Stored before the signal below: once PrepareRun wakes, it reads the table without
        // waiting again.
        pieceTable_ = pieces;
    }
    Zentrova::Thread::SignalEvent(&prioritiesReady_);
}

void Patcher::OnCancel() {
    // The flag is raised before the lock is taken. If the archive set or catalog doesn't exist
    // yet, the code that creates it sees stop_ under the same lock and cancels it there; if it
    // exists, it is cancelled here. Either way no object misses the stop.
    stop_ = true;
    ScopedLock guard(&objectLock_);
    if (archiveSet_) {
        archiveSet_->Cancel();
    }
    if (catalog_) {
        catalog_->Cancel();
    }
}

bool Patcher::WaitFor(Zentrova::Thread::Event* event) {
    while (Zentrova::Thread::WaitEventTimeout(kReadyWaitMs, event) == nullptr) {
        if (stop_) {
            return false;
        }
    }
    // A stop that came together with the event still counts as a stop.
    return !stop_;
}

void Patcher::BuildArchiveSet(bool folderMode) {
    if (!product_) {
        throw ErrorCodeException(kArchiveSetNoProduct);
    }
    ScopedLock guard(&objectLock_);
    if (!archiveSet_) {
        // Kept as a member beside the archive set, so the pointer given to Build stays valid after
        // this call.
        setProduct_ = std::make_unique<ArchiveSetProduct>(MakeArchiveSetProduct(*product_));
        archiveSet_ = std::make_unique<ArchiveSet>(folderMode, false);
        if (stop_) {
            archiveSet_->Cancel();
        }
    }
    const int32_t result = archiveSet_->Build(setProduct_.get(), &oldestPatchArchive_);
    if (result != 0) {
        throw ErrorCodeException(result);
    }
}

void Patcher::SetCatalogCallbacks() {
    catalog_->SetProgressCallback(
        [this](int32_t stage, int64_t entries, int64_t bytes) { ReportProgress(stage, entries, bytes); });
    catalog_->SetGroupCompleteCallback([this](int32_t stage) { ReportStage(stage); });
    catalog_->SetJobErrorCallback([this](int32_t code) { OnJobError(code); });
}

// The resolver is passed as a function so that it is created only when a catalog is really made; a
// second call returns false before running it.
bool Patcher::MakeCatalog(const std::function<RefPtr<CacheResolver>()>& resolver, uint32_t flags) {
    {
        ScopedLock guard(&objectLock_);
        if (catalog_) {
            return false;
        }
        catalog_ = std::make_unique<Catalog>(resolver(), flags, GetPieces());
        if (stop_) {
            catalog_->Cancel();
        }
    }
    SetCatalogCallbacks();
    return true;
}

void Patcher::Initialize() {
    BuildArchiveSet(false);
    const ProductFields& f = product_->fields;
    MakeCatalog(
        [&] {
            // A null base directory tells the resolver that none was given, as distinct from a
            // given one.
            return RefPtr<CacheResolver>(new CacheResolver(product_->GetDataDirPath(), f.updateIdentifier,
                                                           f.selectedLocale,
                                                           f.baseUpdateFilesDirGiven ? f.baseUpdateFilesDir.c_str() : nullptr));
        },
        f.performOggToWav ? kCatalogConvertOgg : 0);
}

bool Patcher::SearchArchives() {
    for (const auto& archive : archiveSet_->GetArchives()) {
        if (stop_) {
            return false;
        }
        // One archive that can't be added ends the whole run: the exception reaches Run, which
        // reports code 2111. SetSearched is called only after every archive went in.
        if (!catalog_->SearchArchive(*archive, oldestPatchArchive_.Get())) {
            throw ErrorCodeException(kErrorArchiveNotAdded);
        }
    }
    catalog_->SetSearched();
    return !stop_;
}

// The order matters: the archive set is built once the torrent is ready, piece ranges are assigned
// before the search, and jobs are scheduled only after the priority table was announced. A stop
// returns early and quietly; Run checks for it afterwards.
void Patcher::PrepareRun() {
    if (!WaitFor(&torrentReady_)) {
        return;
    }
    Initialize();
    {
        ScopedLock guard(&pieceLock_);
        archiveSet_->AssignPieceRanges(files_, pieceSize_);
    }
    if (!SearchArchives() || !WaitFor(&prioritiesReady_)) {
        return;
    }
    PieceTable table;
    {
        ScopedLock guard(&pieceLock_);
        if (pieceTable_ && pieceTable_->Get() != nullptr) {
            table.pieces = pieceTable_->Get()->entries;
            // Levels count from 0, so a highest level of 2 makes 3 classes. Without a table the
            // defaults of PieceTable stay.
            table.classCount = pieceTable_->Get()->maxLevel + 1;
        }
    }
    catalog_->ScheduleAll(table);
    if (IsStopRequested() || stop_) {
        return;
    }
    std::vector<int32_t> counts;
    catalog_->CountEntriesByVersionCount(&counts);
    for (size_t n = 0; n < counts.size(); ++n) {
        // The index is the number of dependencies: counts of {5, 2} log 5 files with 0 and 2 files
        // with 1.
        LogPrintf(kDuvazLog, 0, "FILES with %d dependencies: %d\n", static_cast<int>(n), counts[n]);
    }
    LogPrintf(kDuvazLog, 0, "FILES that can not be patched (missing source): %d\n", catalog_->CountIncompleteEntries());
    ReportInitialized();
}

void Patcher::NotifyInitialized(const std::vector<int64_t>& totals, double speed) {
    const int32_t source = GetSource();
    Notify([source, totals, speed](UpdateListener* listener) { listener->OnInitialized(source, totals, speed); });
}

// Byte totals go to the update listeners and entry totals to the file callback. Stages that are
// already complete are announced after the totals, so a listener knows the sizes first.
// ApplyNewStageBounds calls this again whenever the stages are regrouped.
void Patcher::ReportInitialized() {
    std::vector<int64_t> bytes;
    std::vector<int64_t> entries;
    for (int32_t stage = 0; stage < kStageCount; ++stage) {
        bytes.push_back(catalog_->GetGroupBytes(stage));
        entries.push_back(catalog_->GetGroupEntries(stage));
    }
    NotifyInitialized(bytes, kPatchSpeed);
    if (fileTotals_) {
        fileTotals_(entries);
    }
    const int32_t source = GetSource();
    for (int32_t stage = 0; stage < kStageCount; ++stage) {
        if (catalog_->IsGroupComplete(stage)) {
            Notify([source, stage](UpdateListener* listener) { listener->OnSectionComplete(source, stage); });
        }
    }
}

void Patcher::ReportProgress(int32_t stage, int64_t entries, int64_t bytes) {
    const int32_t source = GetSource();
    const int32_t mapped = MapStage(stage);
    Notify([source, mapped, bytes](UpdateListener* listener) { listener->OnProgress(source, mapped, bytes); });
    if (fileProgress_) {
        fileProgress_(mapped, entries);
    }
}

void Patcher::ReportStage(int32_t stage) {
    const int32_t source = GetSource();
    const int32_t mapped = MapStage(stage);
    Notify([source, mapped](UpdateListener* listener) { listener->OnSectionComplete(source, mapped); });
}

// The exchange succeeds only while the stored value is 0, so with 2112 followed by 2111 the kept
// code is 2112. Being atomic, it needs no lock.
void Patcher::OnJobError(int32_t code) {
    int32_t none = 0;
    firstJobError_.compare_exchange_strong(none, code);
}

// Returns false only when the wait timed out; a signal gives true even if no piece was pending.
bool Patcher::ProcessPieces(uint32_t waitMs) {
    if (Zentrova::Thread::WaitEventTimeout(waitMs, &piecesAvailable_) == nullptr) {
        return false;
    }
    std::vector<int32_t> pieces;
    bool complete = false;
    {
        ScopedLock guard(&pieceLock_);
        complete = downloadComplete_;
        // Swapping the list out keeps the lock short, so the download's threads aren't held up
        // while the catalog works through the pieces.
        pieces.swap(pendingPieces_);
    }
    // The end of the download covers every piece, so the single ones taken above need no separate
    // call.
    if (complete) {
        catalog_->OnDownloadComplete();
        return true;
    }
    for (int32_t piece : pieces) {
        catalog_->OnPieceComplete(piece);
    }
    return true;
}

void Patcher::ApplyNewStageBounds() {
    std::vector<int32_t> bounds;
    if (!TakeNewPieces(&bounds)) {
        return;
    }
    // Regrouping changes the totals, so these are sent again first, followed by the progress of
    // the unfinished stages measured against them.
    catalog_->SetGroupBounds(bounds);
    ReportInitialized();
    for (int32_t stage = 0; stage < kStageCount; ++stage) {
        if (!catalog_->IsGroupComplete(stage)) {
            ReportProgress(stage, catalog_->GetGroupFinishedEntries(stage), catalog_->GetGroupFinishedBytes(stage));
        }
    }
}

// The first inner loop keeps jobs moving: finished ones are handled before anything new is
// submitted, and it ends when nothing can be submitted. The second then waits for pieces in steps
// of 100 ms, taking up new stage bounds after each timeout, until a signal comes or the work is
// gone.
void Patcher::PatchLoop() {
    while (!IsStopRequested() && !stop_ && catalog_ && catalog_->HasWork()) {
        while (!IsStopRequested() && !stop_) {
            ApplyNewStageBounds();
            if (catalog_->ProcessCompleted()) {
                continue;
            }
            ProcessPieces(kBusyPieceWaitMs);
            if (!catalog_->SubmitPending()) {
                break;
            }
        }
        while (!IsStopRequested() && !stop_ && catalog_->HasWork() && !ProcessPieces(kPieceWaitMs)) {
            ApplyNewStageBounds();
        }
    }
    if (!IsStopRequested() && !stop_) {
        product_->RunUpdateEvents();
    }
}

void Patcher::ReleaseWork() {
    std::unique_ptr<Catalog> catalog;
    std::unique_ptr<ArchiveSet> archiveSet;
    {
        ScopedLock guard(&objectLock_);
        // Moved out under the lock but destroyed outside it: OnCancel finds null pointers and
        // isn't blocked while the catalog waits for its jobs.
        catalog = std::move(catalog_);
        archiveSet = std::move(archiveSet_);
    }
    // The catalog waits for its jobs; the cache archives write their changes as they close.
    catalog.reset();
    if (archiveSet) {
        for (const auto& archive : archiveSet->GetArchives()) {
            if (archive->IsCreatable()) {
                archive->CloseAndFlush();
            }
        }
    }
    oldestPatchArchive_ = nullptr;
    archiveSet.reset();
}

// For code 2421 without a product, the event is "Agent_Error_2421" with the label "Data Patching
// Invalid Product".
void Patcher::ReportFailure(int32_t code) {
    char action[Util::kFormatBufferSize];
    Util::Sprintf1024(action, "Agent_Error_%d", code);
    char label[Util::kFormatBufferSize];
    if (product_) {
        Util::Sprintf1024(label, "%s %s", GetComponentName().c_str(), product_->GetUid().c_str());
    } else {
        Util::Sprintf1024(label, "%s Invalid Product", GetComponentName().c_str());
    }
    UsageTracker::Instance().TrackEvent("Duvaz Error", action, label);
    const int32_t source = GetSource();
    Notify([source, code](UpdateListener* listener) { listener->OnError(source, code); });
}

int32_t Patcher::Run() {
    try {
        PrepareRun();
        if (!SkipsPatchLoop()) {
            PatchLoop();
        }
        // Comes before firstJobError_ is read, since jobs still running may fail until the catalog
        // is gone. It also comes before OnComplete, so listeners hear of completion after the
        // cache archives are closed.
        ReleaseWork();
        if (IsStopRequested() || stop_) {
            return 0;
        }
        // A job that failed leaves a file unpatched: the step failed, whatever else it did.
        if (const int32_t code = firstJobError_.load(); code != 0) {
            ReportFailure(code);
            return 1;
        }
        const int32_t source = GetSource();
        Notify([source](UpdateListener* listener) { listener->OnComplete(source); });
        return 0;
    } catch (const ErrorCodeException& failure) {
        ReportFailure(failure.GetCode());
        ReleaseWork();
        return 1;
    }
}

// ---- Loose-file patcher ----------------------------------------------------------------------------

LooseFilePatcher::LooseFilePatcher(ProductPtr product) : Patcher(std::move(product), kTaskName) {}

// The name is split at slashes of both kinds and each component is compared whole: "a\..\b" has
// the component ".." and gives an empty path, while "a\..b" passes. The converted copy serves the
// check alone; the product gets the name as it came.
std::string LooseFilePatcher::MapOutputPath(const Product& product, const std::string& name) {
    std::string path = name;
    for (char& c : path) {
        c = c == '\\' ? '/' : c;
    }
    if (path.empty() || path[0] == '/') {
        return std::string();
    }
    size_t start = 0;
    while (start <= path.size()) {
        // The last component has no slash after it, so the end falls back to the length, and start
        // then steps past it and ends the loop.
        const size_t end = std::min(path.find('/', start), path.size());
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) {
            return std::string();
        }
        start = end + 1;
    }
    return product.ResolveCatalogPath(name);
}

// Once the game is playable, all progress counts as stage 2, matching the totals that
// ReportInitialized sends in that case.
int32_t LooseFilePatcher::MapStage(int32_t stage) const {
    return product_ && product_->IsPlayable(false) ? 2 : stage;
}

void LooseFilePatcher::Initialize() {
    BuildArchiveSet(true);
    if (!MakeCatalog([] { return RefPtr<CacheResolver>(); }, kCatalogExtract)) {
        return;
    }
    // Replaces the callback MakeCatalog installed. The first code is still kept for the end of the
    // run, but listeners now hear of each failed job as it happens.
    catalog_->SetJobErrorCallback([this](int32_t code) {
        OnJobError(code);
        const int32_t source = GetSource();
        Notify([source, code](UpdateListener* listener) { listener->OnError(source, code); });
    });
    // The mapper holds its own product pointer, so it doesn't reach back into the patcher.
    ProductPtr product = product_;
    catalog_->SetOutputPathMapper([product](const std::string& name) { return MapOutputPath(*product, name); });
    product_->ReadPatchMetadata();
}

void LooseFilePatcher::PrepareRun() {
    if (!check_) {
        Patcher::PrepareRun();
        return;
    }
    // Check mode waits for none of the download's events and schedules no jobs; it searches the
    // archives and compares outputs.
    Initialize();
    if (!SearchArchives()) {
        return;
    }
    NotifyInitialized({static_cast<int64_t>(catalog_->GetEntries().size())}, 1.0);
    if (catalog_->AnyOutputOutdated()) {
        check_();
    }
}

void LooseFilePatcher::ReportInitialized() {
    if (product_ && product_->IsPlayable(false)) {
        // With 40 entries in group 0 the totals are {0, 0, 40}: everything sits in the stage that
        // MapStage reports to.
        NotifyInitialized({0, 0, catalog_->GetGroupEntries(0)}, 10000000.0);
        return;
    }
    Patcher::ReportInitialized();
}

}  // namespace Duvaz
