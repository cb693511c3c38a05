// The queued task behind "/update/<uid>" of a "patch on demand" (or "simple update") game and behind
// "/install/<uid>". Its body checks the game's version, runs the install or rebase step when one is
// due, then starts the patcher (source 4), the loose-file patcher or old updater (source 2) and the
// download (source 3), each on a thread of its own, and follows their reports: progress toward a
// playable and a complete game, thresholds and estimated times, errors and impediments, the game's
// flags. A new version released meanwhile starts the update again; new stage bounds recalibrate the
// download and the patcher. Lines go to "Logs/AgentUpdate.log", errors to "Logs/AgentErrors.log".
//
// Everything the updater reaches outside itself (the version refresh, streaming, the engine's speeds,
// the steps it makes) goes through an UpdaterEnvironment, so that tests can script the steps.
//
// Locks: the status lock guards the whole status record and the per-source tables; the component
// lock the map of steps; the run lock the end of the game's operation. A step is cancelled only with
// the status lock released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/DownloadEngine/Downloads/Backfill.h"
#include "Duvaz/DownloadEngine/Downloads/Downloads.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/OnDemand/Updater/InstallSteps.h"
#include "Duvaz/Product/Product.h"

namespace Duvaz {

enum UpdaterMode : int32_t {
    kModeUnknown = 0,
    kModeInstall = 1,
    kModeSimpleUpdate = 2,
    kModeOnDemandInstall = 3,
    kModeOnDemandUpdate = 4,
};

enum UpdaterState : int32_t {
    kStateReset = -1,
    kStateStart = 0,
    kStateInstalling = 1,
    kStatePreparing = 2,
    kStateInitializing = 3,
    kStateMonitoring = 4,
    kStateFinishing = 5,
    kStateDone = 6,
    kStateFailed = 7,
};

// The "state" values of the status.
enum UpdaterPhase : int32_t {
    kPhaseStarted = 1000,
    kPhaseInstalling = 1002,
    kPhasePreparing = 1003,
    kPhaseFinished = 1004,
    kPhaseCheckingVersion = 1007,
    kPhaseNotRunning = 1008,
    kPhaseImpeded = 1100,
    kPhaseFailed = 1200,
};

enum UpdaterError : int32_t {
    kUpdaterLowDiskSpace = 2101,
    kUpdaterStepsFailed = 2151,
    kUpdaterStreamingFailed = 2231,
    kUpdaterFinishInstallFailed = 2420,
    kUpdaterNoProduct = 2421,
};

using UpdateComponentPtr = Zentrova::Lock::RefPtr<IUpdateComponent>;

// The record the status JSON shows: per-stage vectors have three entries once set, the thresholds
// are where each stage ends (the last 1.0).
struct UpdaterStatus {
    bool playable = false;
    double progress = 0.0;
    double playableProgress = 0.0;
    int32_t timePlayable = 0;
    int32_t timeComplete = 0;
    std::vector<double> thresholds;
    int64_t downloadRate = 0;
    int64_t downloadRemaining = 0;
    std::vector<int64_t> downloadTotals;
    std::vector<int64_t> downloadCurrent;
    std::vector<int64_t> patchBytesTotals;
    std::vector<int64_t> patchBytesCurrent;
    std::vector<int64_t> looseBytesTotals;
    std::vector<int64_t> looseBytesCurrent;
    std::vector<int32_t> patchFileTotals;
    std::vector<int32_t> patchFileCurrent;
    int32_t error = 0;
    std::string errorMessage;
    int32_t phase = kPhaseNotRunning;
    bool impeded = false;
    bool patchApplicationComplete = false;
    bool downloadComplete = false;
    bool backgroundDownloadAvailable = false;
    bool pendingRebase = false;
    bool needsMigration = false;
    std::string baseline;
};

// The status object of "/update/<uid>" and "/install/<uid>": members in order, every number a double.
void WriteUpdaterStatus(const UpdaterStatus& status, json::Object& object);

// A step the environment made, with its piece-listener side when it listens to the download.
struct MadeStep {
    UpdateComponentPtr component;
    PieceListener* pieces = nullptr;
};

class UpdaterEnvironment {
public:
    using FileTotalsCallback = std::function<void(const std::vector<int64_t>& totals)>;
    using FileProgressCallback = std::function<void(int32_t stage, int64_t count)>;

    virtual ~UpdaterEnvironment() = default;

    virtual int64_t NowNs();
    virtual int32_t RefreshVersionInfo(Product& product, uint32_t flags);
    virtual bool InitializeStreaming(Product& product);
    // Shuts streaming down when it is on.
    virtual void ShutdownStreaming();
    virtual bool IsLowOnDiskSpace(const std::string& path);
    virtual bool WritePreinstalledState(Product& product, const std::string& uid);
    virtual void RequestFlush();
    // The game resource of uid under "/game" (made when missing) takes the product; false without "/game".
    virtual bool AttachGame(const ProductPtr& product, const std::string& uid);
    // The installer's status messages: 0 error, 1 impediment, 2 progress notes, 3 progress message.
    virtual std::string GetInstallerMessage(int32_t kind);
    // The uninstaller the last installer run registered ("" when it registered none).
    virtual std::string GetUninstallPath();
    virtual InstallerHandshakingPtr CreateHandshake() { return InstallerHandshaking::Create(); }

    // The engine's speed-test speed, whether it is ignored, and the measured download speed.
    virtual int64_t GetSpeedTestSpeed();
    virtual bool IgnoresSpeedTest();
    virtual int64_t GetMeasuredDownloadSpeed();
    virtual TorrentConfigurationPtr CreateTorrentConfiguration();

    virtual MadeStep MakeInstaller(const ProductPtr& product, const InstallerHandshakingPtr& handshake,
                                   std::function<void(int32_t)> rate, std::function<void(int64_t)> remaining);
    virtual MadeStep MakeRebase(const ProductPtr& product, bool needsMigration);
    virtual MadeStep MakePatcher(const ProductPtr& product, const std::vector<int32_t>& bounds,
                                 FileTotalsCallback totals, FileProgressCallback progress);
    virtual MadeStep MakeLooseFileStep(const ProductPtr& product, bool oldUpdater, const std::vector<int32_t>& bounds);
    // The download of the torrent into the install folder; speed its status handler's speed value.
    virtual MadeStep MakeDownload(const std::string& torrentPath, const std::string& installDir,
                                  const TorrentConfigurationPtr& configuration, const std::vector<int32_t>& bounds,
                                  double speed);
    virtual void AddPieceListener(IUpdateComponent* download, PieceListener* listener);
    virtual void RemovePieceListener(IUpdateComponent* download, PieceListener* listener);
    virtual bool HasBackgroundDownload(IUpdateComponent* download);
    virtual void WriteDownloadInfo(IUpdateComponent* download, json::Object& out);
    virtual void ResumeOldUpdater(IUpdateComponent* updater);
};
using UpdaterEnvironmentPtr = std::shared_ptr<UpdaterEnvironment>;

class OnDemandUpdater : public IAsyncHandler, public IDownloadInfoProvider {
public:
    // An install by uid: mode 0 until a POST names the update method.
    explicit OnDemandUpdater(const std::string& uid, UpdaterEnvironmentPtr environment = nullptr);
    // An update of the product: mode 4 for "patch on demand", 2 for "simple update", else 0.
    explicit OnDemandUpdater(const ProductPtr& product, UpdaterEnvironmentPtr environment = nullptr);
    ~OnDemandUpdater() override;

    int32_t Run() override;
    void OnCancel() override;
    int32_t WriteStatus(json::Object& object) override;
    int32_t HandlePost(const json::Object& body, json::Object& reply) override;
    bool ShouldRequeue(json::Object& reply) override;
    void SaveConfig(const std::string& name, json::Object& object) override;
    std::string GetTypeName() override;

    void GetDownloadInfo(json::Object& out);
    void WriteDownloadInfo(json::Object& out) override { GetDownloadInfo(out); }
    // The product's "install_dir", else the form's "game_dir", else empty.
    std::string GetInstallPath();

    // For tests and the roots.
    int32_t GetMode() const;
    int32_t GetState() const;
    ProductPtr GetProduct() const;
    std::vector<double> GetThresholds();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};
using OnDemandUpdaterPtr = Zentrova::Lock::RefPtr<OnDemandUpdater>;

}  // namespace Duvaz
