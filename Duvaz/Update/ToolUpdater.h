// Programs updated as a whole: the agent itself and the desktop application (a "client update"
// product). A tool updater asks the patch service for the newest build of its channels, compares
// it with the build of the program on disk, downloads the incremental patch (only from its base
// build) or the full download through BitTorrent into a temporary folder and applies it with the
// installer engine as a "simple_patch". SimpleUpdater runs one as a task and reports its state.
//
// A pass runs on the task's thread; Cancel and the settings callback come from other threads. The
// mutex guards the download and the running flag; stage, error and the flags are atomics that the
// status JSON reads from request threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/DownloadEngine/Downloads/Downloads.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Service/AgentResource.h"
#include "Duvaz/Version/BundleVersion.h"
#include "Duvaz/Versioning/ToolVersioner.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Event.h"

namespace Duvaz {

// The states of a tool update ("state" of its status).
enum ToolUpdateStage : int32_t {
    kStagePassStarted = 1000,
    kStageDownloading = 1001,
    kStageApplying = 1003,
    kStageIdle = 1004,
    kStageWaitingForRestart = 1006,
    kStageCheckingVersions = 1007,
    kStageNotStarted = 1008,
    kStageHeldUp = 1100,
    kStageFailed = 1200,
    kStageCancelled = 1202,
};

// The errors of a pass.
enum ToolUpdateError : int32_t {
    kToolErrorLowDisk = 2101,
    kToolErrorWrite = 2112,
    kToolErrorQuery = 2220,
    kToolErrorDownload = 2212,
    kToolErrorApply = 2600,
};

inline constexpr uint32_t kSelfUpdateIntervalMs = 3600000;

// The path the downloaded patch is applied from: with 32 hexadecimal digits in the path, everything
// after its last ".kvr" is cut; without, its last ".torrent" and what follows. False when the text
// looked for is missing.
bool DeriveApplyPath(const std::string& downloadPath, std::string* out);
// The region entry of the download's torrent configuration.
void SetDownloadRegion(const TorrentConfigurationPtr& configuration, const std::string& region);

// A patch download as a task: Run ends when the torrent ended; Succeeded tells whether it ran to its end.
class ToolDownloadTask : public IAsyncTask {
public:
    using IAsyncTask::IAsyncTask;
    virtual bool Succeeded() const = 0;
    virtual StatusInfoPtr GetStatus() const = 0;
};
using ToolDownloadPtr = Zentrova::Lock::RefPtr<ToolDownloadTask>;

// What a pass does in the world; the defaults are the agent's services, tests put in their own.
struct ToolUpdaterServices {
    // The .torrent to path, checked against the digest the URL carries (none: unchecked).
    std::function<bool(const std::string& path, const std::string& url, const std::string& cdnList,
                       const std::atomic<bool>* cancel)>
        fetchTorrent;
    // A download of the torrent at path into folder, reporting to status; not started yet.
    std::function<ToolDownloadPtr(const std::string& torrentPath, const std::string& folder,
                                  const std::string& region, const StatusInfoPtr& status)>
        makeDownload;
    // The installer run of the filled installer arguments: 0 success, 1 failure, 2 cancelled.
    std::function<int32_t()> runSimplePatch;
    // A patch archive whose URL names no digest is used only when this holds (its signature).
    std::function<bool(const std::string& archivePath)> isSignedArchive;
    std::function<bool(const std::string& path)> isLowOnDiskSpace;
    std::function<void(const AgentProductPtr& product)> requestRestart;
    // The build of the running agent's bundle.
    std::function<int32_t()> runningBuild;
    // The polling interval of a running download.
    uint32_t pollMs = 200;

    static ToolUpdaterServices Defaults();
};

class BaseUpdaterImpl {
public:
    BaseUpdaterImpl();
    virtual ~BaseUpdaterImpl();

    int32_t GetStage() const { return stage_; }
    void SetStage(int32_t stage) { stage_ = stage; }
    int32_t GetError() const { return error_; }
    const Zentrova::Lock::RefPtr<StatusInfo>& GetStatusInfo() const { return statusInfo_; }
    // Raises the stage to 1100 for a held-up download (800-899) or 1200 for a failed one
    // (2000-2999), never lowers it; error becomes the download's code. True at 1200 or more.
    bool PollDownloadStatus();

protected:
    ToolDownloadPtr download_;
    Zentrova::Lock::RefPtr<StatusInfo> statusInfo_;
    std::atomic<int32_t> stage_{kStageNotStarted};
    std::atomic<int32_t> error_{0};
};

class ToolUpdaterImpl : public BaseUpdaterImpl {
public:
    explicit ToolUpdaterImpl(ToolUpdaterServices services);
    ~ToolUpdaterImpl() override;
    ToolUpdaterImpl(const ToolUpdaterImpl&) = delete;
    ToolUpdaterImpl& operator=(const ToolUpdaterImpl&) = delete;

    virtual bool IsQueued() { return true; }
    virtual void Cancel();
    // One pass.
    virtual void Run();
    virtual void OnUpdated() {}
    virtual bool DownloadConfig(const std::string& /*url*/, const std::string& /*servers*/) { return true; }
    virtual std::string GetBinarySearchPath() = 0;
    virtual std::string GetInstallFolder() = 0;
    virtual std::string GetUninstallPath() { return std::string(); }
    // flag 1: the primary versioner; any other: the newest of it and its alternates.
    virtual ToolRemoteVersionerPtr GetVersioner(int32_t flag) = 0;
    virtual std::string GetRegion() { return std::string(); }
    virtual int32_t GetSearchFlags() { return 1; }
    virtual bool PrepareUpdate() = 0;

    bool GetLocalVersion(int32_t mask, Version::VersionNumber* out);
    int32_t GetLocalBuild(bool fallback, int32_t mask);
    bool IsApplied() const { return applied_; }
    bool IsCritical() const { return critical_; }
    bool IsRunning() const { return running_; }
    bool IsCancelled() const { return cancelled_; }

protected:
    bool DoUpdate();
    bool UpdateTool();
    void CheckCritical();
    bool IsInstalledUpToDate(int32_t mask, ToolRemoteVersioner* versioner);
    bool ApplyPatch(const ToolRemoteVersioner::PatchInfo& info);
    bool ApplyPatchKind(const ToolRemoteVersioner::PatchInfo& info, bool incremental);
    bool DownloadPatch(const std::string& url, const std::string& downloadPath, const std::string& folder);
    bool ApplySimplePatch(const std::string& applyPath);
    void SetRunning(bool running);
    // The pass's error: reported to the usage tracker and logged with the line.
    void FailStep(int32_t error, const char* format, ...) __attribute__((format(printf, 3, 4)));

    ToolUpdaterServices services_;
    Zentrova::Thread::Event wake_;
    Version::VersionNumber localVersion_;
    std::atomic<bool> applied_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> critical_{false};
    Zentrova::Lock::Mutex mutex_;
};

// The desktop application: one pass per run of its "/update" task.
class CinderwingImpl : public ToolUpdaterImpl {
public:
    CinderwingImpl(const ProductPtr& product, ToolUpdaterServices services = ToolUpdaterServices::Defaults());

    void OnUpdated() override;
    std::string GetBinarySearchPath() override;
    std::string GetInstallFolder() override;
    std::string GetUninstallPath() override;
    ToolRemoteVersionerPtr GetVersioner(int32_t flag) override;
    std::string GetRegion() override;
    int32_t GetSearchFlags() override;
    bool PrepareUpdate() override;

private:
    ProductPtr product_;
};

// The agent's own update: an hourly loop under the concurrency guard until cancelled or until it
// asks for the restart into a new build.
class AgentImpl : public ToolUpdaterImpl, public AgentSettingsListener {
public:
    AgentImpl(const AgentProductPtr& product, ToolUpdaterServices services = ToolUpdaterServices::Defaults());
    ~AgentImpl() override;

    bool IsQueued() override { return false; }
    void Run() override;
    bool DownloadConfig(const std::string& url, const std::string& servers) override;
    std::string GetBinarySearchPath() override;
    std::string GetInstallFolder() override;
    ToolRemoteVersionerPtr GetVersioner(int32_t flag) override;
    std::string GetRegion() override;
    bool PrepareUpdate() override;
    void OnOptInFeedbackChanged(bool optIn) override;

    void CreateVersioner();
    bool NeedsRestart();
    // Passes begun (tests follow the loop by it).
    int32_t GetPassCount() const { return passes_; }
    // The wait between passes (a setting, 3,600,000 ms).
    void SetInterval(uint32_t ms) { intervalMs_ = ms; }

private:
    void RestartIntoNewBuild();

    AgentProductPtr product_;
    ToolRemoteVersionerPtr versioner_;
    Zentrova::Lock::Mutex versionerMutex_;
    std::atomic<int32_t> passes_{0};
    std::atomic<uint32_t> intervalMs_{kSelfUpdateIntervalMs};
};

}  // namespace Duvaz
