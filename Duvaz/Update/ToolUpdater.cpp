#include "Duvaz/Update/ToolUpdater.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerEntry.h"
#include "Duvaz/Update/Steps/ArchiveSignature.h"
#include "Duvaz/Concurrency/ConcurrencyGuard.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Service/AgentOptions.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Tome/Tome.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/RunInstaller.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "Duvaz/Version/BuildFinder.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "Duvaz/Versioning/ConfigBlobs.h"
#include "System/File/Path.h"
#include "System/Process/Process.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

constexpr int32_t kUsageStageSelfUpdate = 2;

// The text holds 32 hexadecimal digits in a row (an MD5).
bool HoldsMd5Text(const std::string& text) {
    uint8_t digest[16];
    return Util::FindMd5Text(text.c_str(), digest);
}

// A download task over the agent's download engine.
class EngineDownload : public ToolDownloadTask {
public:
    EngineDownload(const TorrentConfigurationPtr& configuration, const std::string& torrentPath,
                   const std::string& folder, const StatusInfoPtr& status)
        : ToolDownloadTask("Download"), downloader_(new DownloaderObj(configuration, torrentPath, folder)) {
        downloader_->SetStatus(status);
    }
    int32_t Run() override {
        succeeded_ = downloader_->RunDownload();
        return succeeded_ ? 0 : 1;
    }
    void OnCancel() override { downloader_->StopDownload(); }
    bool Succeeded() const override { return succeeded_; }
    StatusInfoPtr GetStatus() const override { return downloader_->GetStatus(); }

private:
    Zentrova::Lock::RefPtr<DownloaderObj> downloader_;
    std::atomic<bool> succeeded_{false};
};

bool DefaultFetchTorrent(const std::string& path, const std::string& url, const std::string& cdnList,
                         const std::atomic<bool>* cancel) {
    uint8_t expected[16] = {};
    Util::FindMd5Text(url.c_str(), expected);
    Zentrova::URL::Location location = Zentrova::URL::Location::FromServerList(url, cdnList);
    return Util::FetchFile(path.c_str(), expected, location.servers.Get(), location.path.c_str(), cancel);
}

ToolDownloadPtr DefaultMakeDownload(const std::string& torrentPath, const std::string& folder,
                                    const std::string& region, const StatusInfoPtr& status) {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    if (!engine) {
        return {};
    }
    TorrentConfigurationPtr configuration = engine->CreateTorrentConfiguration(0);
    if (!configuration) {
        return {};
    }
    SetDownloadRegion(configuration, region);
    return ToolDownloadPtr(new EngineDownload(configuration, torrentPath, folder, status));
}

int32_t DefaultRunSimplePatch() { return RunInstaller("simple_patch", nullptr, std::string(), {}, true); }

bool IsSignedToolPatch(const std::string& path) { return IsSignedPatchArchive(path); }

int32_t DefaultRunningBuild() {
    Version::VersionNumber version;
    Util::ReadBundleVersion(&version);
    return version.build;
}

void LogBoth(const char* log, const char* format, va_list args) { LogPrintfV(log, 0, format, args); }

}  // namespace

bool DeriveApplyPath(const std::string& downloadPath, std::string* out) {
    size_t cut = std::string::npos;
    if (HoldsMd5Text(downloadPath)) {
        const size_t kvr = downloadPath.rfind(".kvr");
        if (kvr != std::string::npos) {
            cut = kvr + 4;
        }
    } else {
        cut = downloadPath.rfind(".torrent");
    }
    if (cut == std::string::npos) {
        return false;
    }
    *out = downloadPath.substr(0, cut);
    return true;
}

void SetDownloadRegion(const TorrentConfigurationPtr& configuration, const std::string& region) {
    if (configuration) {
        configuration->SetRegion(region);
    }
}

ToolUpdaterServices ToolUpdaterServices::Defaults() {
    ToolUpdaterServices services;
    services.fetchTorrent = &DefaultFetchTorrent;
    services.makeDownload = &DefaultMakeDownload;
    services.runSimplePatch = &DefaultRunSimplePatch;
    services.isSignedArchive = &IsSignedToolPatch;
    services.isLowOnDiskSpace = [](const std::string& path) { return Util::IsLowOnDiskSpace(path.c_str()); };
    services.requestRestart = [](const AgentProductPtr&) {};
    services.runningBuild = &DefaultRunningBuild;
    return services;
}

// ---- BaseUpdaterImpl ----------------------------------------------------------------------------

BaseUpdaterImpl::BaseUpdaterImpl() : statusInfo_(new StatusInfo) {}
BaseUpdaterImpl::~BaseUpdaterImpl() = default;

bool BaseUpdaterImpl::PollDownloadStatus() {
    if (!download_) {
        return stage_ >= kStageFailed;
    }
    const int32_t code = statusInfo_->GetErrorCode();
    int32_t target = stage_;
    if (code >= 800 && code <= 899) {
        target = kStageHeldUp;
    } else if (code >= 2000 && code <= 2999) {
        target = kStageFailed;
    }
    error_ = code;
    // The stage never falls during a download: a cleared impediment leaves 1100 standing.
    if (stage_ < target) {
        stage_ = target;
    }
    return stage_ >= kStageFailed;
}

// ---- ToolUpdaterImpl ----------------------------------------------------------------------------

ToolUpdaterImpl::ToolUpdaterImpl(ToolUpdaterServices services) : services_(std::move(services)) {
    Zentrova::Lock::InitMutex(&mutex_);
    Zentrova::Thread::CreateEvent(&wake_);
}

ToolUpdaterImpl::~ToolUpdaterImpl() {
    // The installer must not call back into a gone object.
    InstallerProgressStatus::ReleaseOwner(this);
    Zentrova::Thread::DestroyEvent(&wake_);
    Zentrova::Lock::DestroyMutex(&mutex_);
}

void ToolUpdaterImpl::SetRunning(bool running) {
    ScopedLock lock(&mutex_);
    running_ = running;
}

void ToolUpdaterImpl::Cancel() {
    ToolDownloadPtr download;
    {
        ScopedLock lock(&mutex_);
        running_ = false;
        download = download_;
    }
    if (download) {
        download->Cancel();
    }
    cancelled_ = true;
    InstallerProgressStatus::CancelIfOwner(this);
    Zentrova::Thread::SignalEvent(&wake_);
}

void ToolUpdaterImpl::FailStep(int32_t error, const char* format, ...) {
    error_ = error;
    UsageTracker::Instance().ReportError(kUsageStageSelfUpdate, error);
    va_list args;
    va_start(args, format);
    LogBoth(kAgentErrorsLog, format, args);
    va_end(args);
}

void ToolUpdaterImpl::Run() {
    applied_ = false;
    critical_ = false;
    error_ = 0;
    SetRunning(true);
    stage_ = kStagePassStarted;
    DoUpdate();
    stage_ = error_ != 0 ? kStageFailed : kStageIdle;
    SetRunning(false);
}

bool ToolUpdaterImpl::DoUpdate() {
    if (!PrepareUpdate()) {
        return false;
    }
    if (!UpdateTool()) {
        return false;
    }
    OnUpdated();
    return true;
}

bool ToolUpdaterImpl::GetLocalVersion(int32_t mask, Version::VersionNumber* out) {
    const std::string searchPath = GetBinarySearchPath();
    BuildFinder finder(mask);
    finder.Search(searchPath.c_str());
    if (!finder.Found()) {
        LogPrintf(kDuvazLog, 0, "Unable to find valid executable from binary search path (%s) using flags %d.\n",
                  searchPath.c_str(), mask);
        return false;
    }
    if (!Version::GetFileVersion(finder.GetPath(), out)) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to extract file version from executable (%s).\n",
                  finder.GetPath().c_str());
        return false;
    }
    return true;
}

int32_t ToolUpdaterImpl::GetLocalBuild(bool fallback, int32_t mask) {
    if (fallback) {
        return 1;
    }
    Version::VersionNumber version;
    if (GetLocalVersion(mask, &version) && version.IsValid()) {
        localVersion_ = version;
        return version.build;
    }
    return 1;
}

bool ToolUpdaterImpl::IsInstalledUpToDate(int32_t mask, ToolRemoteVersioner* versioner) {
    Version::VersionNumber version;
    if (!GetLocalVersion(mask, &version)) {
        return false;
    }
    localVersion_ = version;
    return versioner != nullptr && versioner->IsUpToDate(version);
}

void ToolUpdaterImpl::CheckCritical() {
    critical_ = false;
    ToolRemoteVersionerPtr newest = GetVersioner(0);
    Version::VersionNumber version;
    if (!GetLocalVersion(BuildFinder::kEveryChannel, &version)) {
        critical_ = true;
        return;
    }
    bool critical = newest && newest->IsBelowMinimum(version);
    ToolRemoteVersionerPtr primary = GetVersioner(1);
    if (!critical && primary && primary.Get() != newest.Get()) {
        Version::VersionNumber plain;
        critical = !GetLocalVersion(BuildFinder::kChannelPlain, &plain) || primary->IsBelowMinimum(plain);
    }
    critical_ = critical;
}

bool ToolUpdaterImpl::UpdateTool() {
    ToolRemoteVersionerPtr primary = GetVersioner(1);
    if (!primary) {
        return false;
    }
    CheckCritical();
    const int32_t mask = GetSearchFlags();
    bool result = true;
    ToolRemoteVersionerPtr newest = GetVersioner(0);
    if (!IsInstalledUpToDate(mask, primary.Get())) {
        result = ApplyPatch(primary->GetPatchInfo());
        if (result && newest.Get() == primary.Get()) {
            return result;
        }
    }
    if (result && newest && !IsInstalledUpToDate(BuildFinder::kEveryChannel, newest.Get())) {
        result = ApplyPatch(newest->GetPatchInfo());
    }
    return result;
}

bool ToolUpdaterImpl::ApplyPatch(const ToolRemoteVersioner::PatchInfo& info) {
    if (!info.incrementalUrl.empty() && info.incrementalBaseBuild == localVersion_.build) {
        if (ApplyPatchKind(info, true)) {
            return true;
        }
    }
    return ApplyPatchKind(info, false);
}

bool ToolUpdaterImpl::ApplyPatchKind(const ToolRemoteVersioner::PatchInfo& info, bool incremental) {
    error_ = 0;
    if (!running_) {
        stage_ = kStageCancelled;
        LogPrintf(kDuvazLog, 0, "Canceling tool update patch.\n");
        return false;
    }
    const std::string& url = incremental ? info.incrementalUrl : info.fullUrl;
    const std::string& name = incremental ? info.incrementalName : info.fullName;
    stage_ = kStageDownloading;

    char folder[1025] = {};
    std::string downloadPath;
    std::string applyPath;
    const bool haveFolder = Zentrova::Process::GetTempFolder("AgentUpdate", folder, sizeof(folder));
    if (haveFolder) {
        downloadPath = (std::filesystem::path(folder) / name).string();
    }
    if (!haveFolder || name.empty() || downloadPath.size() > 1024 || !DeriveApplyPath(downloadPath, &applyPath)) {
        const bool low = services_.isLowOnDiskSpace(haveFolder ? downloadPath : std::string("/tmp"));
        FailStep(low ? kToolErrorLowDisk : kToolErrorWrite, "SimpleUpdater - Failed to write. Error code %d\n",
                 low ? kToolErrorLowDisk : kToolErrorWrite);
        if (haveFolder) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        return false;
    }
    const char* kind = incremental ? "incremental" : "full download";
    LogPrintf(kDuvazLog, 0, "%s patch:\n", incremental ? "Incremental" : "Full download");
    LogPrintf(kDuvazLog, 0, "\t-source url: %s\n", url.c_str());
    LogPrintf(kDuvazLog, 0, "\t-dest: %s\n", applyPath.c_str());

    auto cleanUp = [&]() {
        std::error_code ignored;
        std::filesystem::remove(downloadPath, ignored);
        std::filesystem::remove_all(applyPath, ignored);
        std::filesystem::remove_all(folder, ignored);
    };
    auto failDownload = [&]() {
        const int32_t code = services_.isLowOnDiskSpace(downloadPath) ? kToolErrorLowDisk : kToolErrorDownload;
        FailStep(code, "SimpleUpdater - Failed to download (%s). Error code %d\n", url.c_str(), code);
        cleanUp();
        return false;
    };
    if (!DownloadPatch(url, downloadPath, folder)) {
        return failDownload();
    }
    if (!running_) {
        stage_ = kStageCancelled;
        cleanUp();
        return false;
    }
    // The torrent of a URL without a digest was fetched unchecked: only a signed archive is applied.
    if (!HoldsMd5Text(url) && !services_.isSignedArchive(applyPath)) {
        LogPrintf(kAgentErrorsLog, 0, "SimpleUpdater - The patch archive of %s carries no valid signature.\n",
                  url.c_str());
        return failDownload();
    }
    stage_ = kStageApplying;
    if (ApplySimplePatch(applyPath)) {
        applied_ = true;
        cleanUp();
        return true;
    }
    const int32_t code = services_.isLowOnDiskSpace(GetInstallFolder()) ? kToolErrorLowDisk : kToolErrorApply;
    FailStep(code, "SimpleUpdater - Applying %s patch failed. Error code %d\n", kind, code);
    const std::string message = InstallerProgressStatus::GetErrorMessage();
    if (!message.empty()) {
        LogPrintf(kAgentErrorsLog, 0, "SimpleUpdater - %s\n", message.c_str());
    }
    cleanUp();
    return false;
}

bool ToolUpdaterImpl::DownloadPatch(const std::string& url, const std::string& downloadPath, const std::string& folder) {
    ToolRemoteVersionerPtr newest = GetVersioner(0);
    const std::string cdnList = newest ? newest->cdnList : std::string();
    if (!services_.fetchTorrent(downloadPath, url, cdnList, &cancelled_)) {
        return false;
    }
    if (!running_) {
        return true;
    }
    ToolDownloadPtr download;
    {
        ScopedLock lock(&mutex_);
        download = services_.makeDownload(downloadPath, folder, GetRegion(), StatusInfoPtr(statusInfo_.Get()));
        download_ = download;
        if (!download || !download->Start()) {
            return false;
        }
    }
    while (download->IsRunning()) {
        Zentrova::Thread::SleepMs(services_.pollMs);
        if (PollDownloadStatus()) {
            return false;
        }
    }
    // A download that ended on an error, or never got going, is no patch to apply.
    return !PollDownloadStatus() && download->Succeeded();
}

bool ToolUpdaterImpl::ApplySimplePatch(const std::string& applyPath) {
    // Self-update is not queued: a run in progress keeps its arguments and progress record.
    const auto engine = ReserveInstallerEngine();
    InstallerArgs::Clear();
    InstallerProgressStatus::Reset(this);
    InstallerArgs::Set(GetInstallFolder().c_str(), 30);
    InstallerArgs::Set(applyPath.c_str(), 1);
    InstallerArgs::Set(GetUninstallPath().c_str(), 37);
    if (!running_) {
        return false;
    }
    return services_.runSimplePatch() == 0;
}

// ---- CinderwingImpl -----------------------------------------------------------------------------

CinderwingImpl::CinderwingImpl(const ProductPtr& product, ToolUpdaterServices services)
    : ToolUpdaterImpl(std::move(services)), product_(product) {
    if (product_) {
        product_->fields.downloadComplete = false;
        product_->fields.patchApplicationComplete = false;
    }
}

void CinderwingImpl::OnUpdated() {
    if (applied_) {
        // The product keeps the build it read last: the game would go on showing the old one.
        product_->GetLocalVersionText(true);
    }
    product_->SetPlayable(true);
    product_->fields.downloadComplete = true;
    product_->fields.patchApplicationComplete = true;
}

std::string CinderwingImpl::GetBinarySearchPath() { return product_->GetBinaryVersionPath(); }
std::string CinderwingImpl::GetInstallFolder() { return product_->fields.installDir; }
std::string CinderwingImpl::GetUninstallPath() { return product_->fields.uninstallPath; }
std::string CinderwingImpl::GetRegion() { return product_->fields.region; }
int32_t CinderwingImpl::GetSearchFlags() { return product_->fields.beta || product_->fields.ptr ? 0 : 1; }

ToolRemoteVersionerPtr CinderwingImpl::GetVersioner(int32_t flag) {
    RemoteVersionerPtr held = product_->GetVersioner();
    ToolRemoteVersionerPtr primary(dynamic_cast<ToolRemoteVersioner*>(held.Get()));
    if (!primary || flag == 1) {
        return primary;
    }
    return ToolRemoteVersioner::SelectNewest(primary.Get());
}

bool CinderwingImpl::PrepareUpdate() {
    stage_ = kStageCheckingVersions;
    error_ = product_->RefreshVersionInfo(kRefreshEverything);
    return error_ == 0;
}

// ---- AgentImpl ----------------------------------------------------------------------------------

AgentImpl::AgentImpl(const AgentProductPtr& product, ToolUpdaterServices services)
    : ToolUpdaterImpl(std::move(services)), product_(product) {
    Zentrova::Lock::InitMutex(&versionerMutex_);
}

AgentImpl::~AgentImpl() {
    if (product_) {
        product_->RemoveListener(this);
    }
    Zentrova::Lock::DestroyMutex(&versionerMutex_);
}

std::string AgentImpl::GetBinarySearchPath() { return product_->executablePath; }
std::string AgentImpl::GetInstallFolder() { return product_->UpdateFolder(); }
std::string AgentImpl::GetRegion() { return product_->region; }

ToolRemoteVersionerPtr AgentImpl::GetVersioner(int32_t flag) {
    ToolRemoteVersionerPtr primary;
    {
        ScopedLock lock(&versionerMutex_);
        primary = versioner_;
    }
    if (!primary || flag == 1) {
        return primary;
    }
    return ToolRemoteVersioner::SelectNewest(primary.Get());
}

void AgentImpl::CreateVersioner() {
    std::vector<VersionSource> sources{{"Rero", product_->patchUrl}};
    if (product_->optInFeedback) {
        sources.push_back({"AgtB", product_->patchUrlBeta});
    }
    ToolRemoteVersionerPtr made(new ToolRemoteVersioner(
        std::move(sources), [this](bool fallback) { return GetLocalBuild(fallback, BuildFinder::kChannelPlain); }));
    ScopedLock lock(&versionerMutex_);
    versioner_ = made;
}

bool AgentImpl::NeedsRestart() {
    const int32_t build = GetLocalBuild(false, product_->optInFeedback ? BuildFinder::kEveryChannel : 0);
    return build != 1 && build != services_.runningBuild();
}

void AgentImpl::RestartIntoNewBuild() {
    stage_ = kStageWaitingForRestart;
    services_.requestRestart(product_);
}

void AgentImpl::OnOptInFeedbackChanged(bool optIn) {
    if (optIn) {
        Zentrova::Thread::SignalEvent(&wake_);
        return;
    }
    // Leaving the feedback channel restarts into the agent folder's own bundle; an agent that runs
    // that bundle itself would only start itself again.
    if (product_->buildType.number != 1 && product_->RestartChangesBundle()) {
        RestartIntoNewBuild();
    }
}

bool AgentImpl::DownloadConfig(const std::string& url, const std::string& servers) {
    if (Settings::Instance().Download(url, servers, &cancelled_)) {
        LogPrintf(kDuvazLog, 0, "Download config: %s\n", url.c_str());
        return true;
    }
    LogPrintf(kAgentErrorsLog, 0, "Download config failed: %s\n", url.c_str());
    return false;
}

bool AgentImpl::PrepareUpdate() {
    stage_ = kStageCheckingVersions;
    ToolRemoteVersionerPtr versioner = GetVersioner(0);
    if (!versioner) {
        return false;
    }
    int32_t error = versioner->Query();
    if (error != 0) {
        UsageTracker::Instance().ReportError(kUsageStageSelfUpdate, error);
        LogPrintf(kAgentErrorsLog, 0, "SimpleUpdater - Failed to get remote version info for '%s'.\n",
                  versioner->GetProgram().c_str());
        if (error >= 2200 && error <= 2207) {
            error = kToolErrorQuery;
        }
        error_ = error;
        return false;
    }
    std::string blob;
    if (versioner->DownloadGameBlob(versioner->cdnList, &blob)) {
        JsonDocument document(blob);
        if (document.IsValid()) {
            ConfigTagFilter filter(std::vector<std::string>{GetPlatformName()});
            const json::Object selected = SelectConfigSections(filter, document.GetObject());
            std::string text;
            int32_t number = 0;
            if (Json::GetString(selected, "patch_url", text)) {
                product_->patchUrl = text;
            }
            if (Json::GetString(selected, "patch_url_beta", text)) {
                product_->patchUrlBeta = text;
            }
            if (Json::GetInt(selected, "uninstall_version", number)) {
                product_->uninstallVersion = static_cast<uint32_t>(number);
            }
        }
    }
    if (!versioner->cfgText.empty()) {
        DownloadConfig(versioner->cfgText, versioner->cdnList);
    }
    error_ = 0;
    return true;
}

void AgentImpl::Run() {
    if (NeedsRestart()) {
        if (!GetAgentOptions().turnstileAll || GetLocalBuild(false, 0) != services_.runningBuild()) {
            RestartIntoNewBuild();
            return;
        }
    }
    product_->AddListener(this);
    while (!cancelled_) {
        ++passes_;
        CreateVersioner();
        ConcurrencyGuard::Ptr guard;
        ConcurrencyGuard::Acquire(guard);
        if (cancelled_) {
            break;
        }
        error_ = 0;
        SetRunning(true);
        DoUpdate();
        if (applied_ && NeedsRestart()) {
            RestartIntoNewBuild();
            break;
        }
        {
            ScopedLock lock(&mutex_);
            download_ = nullptr;
            running_ = false;
        }
        guard = nullptr;
        stage_ = kStageIdle;
        Zentrova::Thread::WaitEventTimeout(intervalMs_, &wake_);
    }
    product_->RemoveListener(this);
}

}  // namespace Duvaz
