// The patch application step of an update. The patcher rebuilds a game's files into its cache
// archives from the patch data the download brings in; the loose-file patcher writes the game's
// loose data files on disk instead, and in check mode only tells its owner (the repair task) whether
// any of them is outdated. Both run on a thread of their own ("Patch Application"), listen to the
// download as piece listeners, hand the file work to a catalog whose one worker runs the jobs, and
// report progress to update listeners under their progress source.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/OnDemand/ArchiveSet.h"
#include "Duvaz/OnDemand/Catalog.h"
#include "Duvaz/Product/Product.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Event.h"

namespace Duvaz {

// The reporters of an update.
enum ProgressSource : int32_t {
    kSourceUpdater = 0,
    kSourceInstall = 1,
    kSourceLooseFiles = 2,
    kSourceDownload = 3,
    kSourcePatching = 4,
};

// A failure inside a patcher's run.
class ErrorCodeException : public std::runtime_error {
public:
    explicit ErrorCodeException(int32_t code) : std::runtime_error("error_code"), code_(code) {}
    int32_t GetCode() const { return code_; }

private:
    int32_t code_;
};

class Patcher : public IUpdateComponent, public ListenerRegistry<UpdateListener>, public PieceListener {
public:
    using FileTotalsCallback = std::function<void(const std::vector<int64_t>& totals)>;
    using FileProgressCallback = std::function<void(int32_t stage, int64_t count)>;

    explicit Patcher(ProductPtr product);
    // Cancels and joins the run first.
    ~Patcher() override;

    void AddUpdateListener(UpdateListener* listener) override { AddListener(listener); }
    void RemoveUpdateListener(UpdateListener* listener) override { RemoveListener(listener); }
    void SetFileTotalsCallback(FileTotalsCallback callback) { fileTotals_ = std::move(callback); }
    void SetFileProgressCallback(FileProgressCallback callback) { fileProgress_ = std::move(callback); }

    int32_t Run() override;
    void OnCancel() override;

    // As a piece listener of the download (its threads).
    void OnPieceComplete(int32_t piece, bool downloadComplete) override;
    void OnFileList(const std::vector<Shared::BitTorrent::FileInfo>& files, int32_t pieceSize) override;
    void OnPriorityInfo(const Zentrova::Lock::RefPtr<PieceListHolder>& pieces) override;
    void OnDownloadRate(int32_t) override {}
    void OnTorrentReady() override;
    void OnDownloadComplete() override {}

    virtual std::string GetComponentName() const { return "Data Patching"; }

protected:
    Patcher(ProductPtr product, const char* taskName);

    virtual void Initialize();
    // The run's set-up on the task thread (the task's own Prepare hook runs before the thread starts).
    virtual void PrepareRun();
    virtual void ReportInitialized();
    virtual bool SkipsPatchLoop() const { return false; }
    virtual int32_t MapStage(int32_t stage) const { return stage; }

    // Builds the archive set (folder mode or not) on first use; a failure (2421 without a product) is
    // thrown.
    void BuildArchiveSet(bool folderMode);
    // Adds every archive to the catalog, the oldest patch archive designated as last; false when a
    // stop was requested meanwhile.
    bool SearchArchives();
    // Waits for one of the download's events in waits of 100 ms; false when a stop came first.
    bool WaitFor(Zentrova::Thread::Event* event);
    // Makes the catalog with its callbacks on first use; false when it exists already.
    bool MakeCatalog(const std::function<Zentrova::Lock::RefPtr<CacheResolver>()>& resolver, uint32_t flags);
    void SetCatalogCallbacks();
    // The job error callback: the first code is kept for the end of the run.
    void OnJobError(int32_t code);
    void ReportProgress(int32_t stage, int64_t entries, int64_t bytes);
    void NotifyInitialized(const std::vector<int64_t>& totals, double speed);

    ProductPtr product_;
    std::unique_ptr<ArchiveSet> archiveSet_;
    std::unique_ptr<Catalog> catalog_;
    std::unique_ptr<ArchiveSetProduct> setProduct_;
    std::atomic<bool> stop_{false};
    std::vector<ArchiveSet::FileRange> files_;
    int32_t pieceSize_ = 0;
    Zentrova::Lock::RefPtr<PieceListHolder> pieceTable_;
    Zentrova::Lock::RefPtr<ArchiveHelper> oldestPatchArchive_;
    Zentrova::Lock::Mutex objectLock_;
    std::atomic<int32_t> firstJobError_{0};

private:
    void PatchLoop();
    bool ProcessPieces(uint32_t waitMs);
    void ApplyNewStageBounds();
    void ReleaseWork();
    void ReportFailure(int32_t code);
    void ReportStage(int32_t stage);

    std::vector<int32_t> pendingPieces_;
    bool downloadComplete_ = false;
    Zentrova::Lock::Mutex pieceLock_;
    Zentrova::Thread::Event torrentReady_;
    Zentrova::Thread::Event prioritiesReady_;
    Zentrova::Thread::Event piecesAvailable_;
    FileTotalsCallback fileTotals_;
    FileProgressCallback fileProgress_;
};

class LooseFilePatcher : public Patcher {
public:
    using CheckCallback = std::function<void()>;

    explicit LooseFilePatcher(ProductPtr product);

    // Check mode (the repair task): the callback runs when an output on disk is outdated.
    void SetCheckCallback(CheckCallback callback) { check_ = std::move(callback); }
    void SetSkipPatchLoop(bool skip) { skipPatchLoop_ = skip; }
    std::string GetComponentName() const override { return "Loose File Patching"; }

    // The path on disk of an archive name: where the product resolves it, or empty (no job) for an
    // absolute name or one with a ".." component, which would leave the install folder.
    static std::string MapOutputPath(const Product& product, const std::string& name);

protected:
    void Initialize() override;
    void PrepareRun() override;
    void ReportInitialized() override;
    bool SkipsPatchLoop() const override { return skipPatchLoop_; }
    int32_t MapStage(int32_t stage) const override;

private:
    CheckCallback check_;
    bool skipPatchLoop_ = false;
};

}  // namespace Duvaz
