// "/repair": POST {"uid", "priority"} admits a repair of the game and queues the task
// "/repair/<uid>". The task re-checks the game's data against its torrent with the download (source
// 3) in repair mode and the patcher (source 4) beside it; what each still misses once initialized
// sets the game's playable and completion flags. The patcher is stopped there; a download that found
// damaged or missing data fetches it again before it is stopped, and the game's flags come back (a
// fetch that fails leaves them as the check set them). A game playable then has its loose files
// checked (source 2).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/DownloadEngine/Downloads/DownloaderComponent.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/CompositeResource.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

class RepairRootResource : public BaseRootResource {
public:
    using BaseRootResource::BaseRootResource;
    std::string GetTypeName() const override { return "repairroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
};

ResourcePtr MakeRepairRoot(const UriKey& key);
// The handler factory of the saved type "hdfile_repairondemand".
void RegisterRepairServices();

// The download's status handler during a repair: while the torrent checks its files, the fraction
// checked goes to the callback, never lower than a fraction it gave before. It comes from each piece
// the check finds (the engine reports every one) and from the status snapshots of the check: the
// snapshots alone are too rare, a busy engine may send none while a whole check runs.
class ValidationStatusInfo : public DownloaderComponent::StatusHandler {
public:
    using ProgressCallback = std::function<void(float)>;
    ValidationStatusInfo();
    ~ValidationStatusInfo() override;
    // An empty callback cuts the handler off from its repair, which may go before the engine lets go.
    void SetProgressCallback(ProgressCallback callback);
    void OnProgress(const Shared::BitTorrent::TorrentStatus& status) override;
    void SetPieceRanges(const std::vector<Shared::BitTorrent::FileInfo>& files, int32_t pieceSize) override;
    void OnPieceDone(int32_t piece) override;

private:
    // Under callbackMutex_.
    void ReportLocked(float fraction);

    Zentrova::Lock::Mutex callbackMutex_;
    ProgressCallback progress_;
    std::vector<bool> piecesFound_;
    size_t foundCount_ = 0;
    float reported_ = 0.0f;
};
using ValidationStatusInfoPtr = Zentrova::Lock::RefPtr<ValidationStatusInfo>;

// What the repair reaches outside itself, so that tests can script its steps.
class RepairEnvironment : public UpdaterEnvironment {
public:
    // The engine's configuration of download kind 0.
    virtual TorrentConfigurationPtr CreateRepairConfiguration();
    virtual MadeStep MakeRepairPatcher(const ProductPtr& product, const std::vector<int32_t>& thresholds);
    virtual MadeStep MakeRepairDownload(const std::string& torrentPath, const std::string& installDir,
                                        const TorrentConfigurationPtr& configuration,
                                        const std::vector<int32_t>& thresholds, const ValidationStatusInfoPtr& handler);
    virtual MadeStep MakeLooseFileCheck(const ProductPtr& product, std::function<void()> notPlayable);
};
using RepairEnvironmentPtr = std::shared_ptr<RepairEnvironment>;

enum RepairState : int32_t {
    kRepairPrepared = 1000,
    kRepairChecking = 1001,
    kRepairLooseFiles = 1003,
    kRepairFinished = 1004,
    kRepairRefreshing = 1007,
    kRepairPaused = 1008,
    kRepairFailed = 1200,
};

enum RepairSource : int32_t {
    kRepairSourceLooseFiles = 2,
    kRepairSourceDownload = 3,
    kRepairSourcePatcher = 4,
};

class HDFileRepairOnDemand : public IAsyncHandler, public UpdateListener {
public:
    explicit HDFileRepairOnDemand(const ProductPtr& product, RepairEnvironmentPtr environment = nullptr);
    ~HDFileRepairOnDemand() override;

    int32_t Run() override;
    void OnCancel() override;
    void Prepare() override;
    void OnFinished() override;
    int32_t WriteStatus(json::Object& object) override;
    void SaveConfig(const std::string&, json::Object&) override {}
    std::string GetTypeName() override { return "hdfile_repairondemand"; }

    void OnError(int32_t source, int32_t code) override;
    void OnImpediment(int32_t source, int32_t code) override;
    void OnProgress(int32_t source, ReportingStages section, int64_t bytesDone) override;
    void OnInitialized(int32_t source, const std::vector<int64_t>& sectionSizes, double speed) override;
    void OnSectionComplete(int32_t, int32_t) override {}
    void OnComplete(int32_t source) override;

    // The progress of a fraction of the current state's step.
    void SetProgress(double fraction);
    void MarkNotPlayable();

    // The progress of a fraction f of the step of state (end: the step reported its end).
    static double MapProgress(int32_t state, double fraction, bool end);

    int32_t GetState() const { return state_; }
    int32_t GetError() const { return error_; }
    double GetProgress() const { return progress_; }
    int64_t GetLooseFileTotal() const { return looseFileTotal_; }
    uint8_t GetPhaseFlags() const { return phaseFlags_; }

    static constexpr uint8_t kLooseFilesDone = 4;
    static constexpr uint8_t kDownloadInitialized = 8;
    static constexpr uint8_t kPatcherInitialized = 16;
    static constexpr uint8_t kDownloadFetched = 32;  // the download fetched what the check found

private:
    bool DoRepair();
    // The end of every way out of the body: true when no error was recorded.
    bool EndRepair();
    // Waits for the download to fetch what its check found, then stops it and sets the game's flags.
    void FinishFetch();
    // The progress of the fetch: bytesDone of the section fetched.
    void ShowFetchProgress(size_t section, int64_t bytesDone);
    void SetPhaseFlag(uint8_t flag);
    // Waits in slices until a stop is asked or done() holds.
    void WaitFor(const std::function<bool()>& done);
    void CancelComponent(const UpdateComponentPtr& component);
    // Cancels the component and waits for its thread; called without the task mutex.
    void StopComponent(const UpdateComponentPtr& component);

    std::atomic<int32_t> state_{kRepairPrepared};
    std::atomic<int32_t> error_{0};
    Zentrova::Lock::Mutex taskMutex_;
    std::atomic<double> progress_{0.0};
    std::atomic<uint8_t> phaseFlags_{0};
    Zentrova::Thread::Event event_;
    std::atomic<int64_t> looseFileTotal_{0};
    std::atomic<bool> fetching_{false};        // the download goes on after its check
    std::atomic<int32_t> fetchError_{0};       // what the download reported while it fetched
    std::atomic<int64_t> fetchTotal_{0};       // the bytes the check found missing
    std::array<std::atomic<int64_t>, 3> fetchDone_{};  // fetched of each section
    std::atomic<double> fetchFrom_{0.0};       // the progress when the fetch began
    std::atomic<bool> patcherMissing_{false};  // the patcher's check found something to apply
    UpdateComponentPtr download_;
    UpdateComponentPtr patch_;
    ValidationStatusInfoPtr statusHandler_;
    PieceListener* patchPieces_ = nullptr;
    ProductPtr product_;
    RepairEnvironmentPtr env_;
};
using HDFileRepairOnDemandPtr = Zentrova::Lock::RefPtr<HDFileRepairOnDemand>;

}  // namespace Duvaz
