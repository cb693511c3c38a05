#include "Duvaz/Update/Steps/Updater.h"

#include <utility>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Update/Steps/InstallerRun.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Version/UpdateArchives.h"
#include "System/File/File.h"
#include "System/Lock/Lock.h"

namespace Duvaz {
namespace {
constexpr uint32_t kProceedPollMs = 100;
constexpr double kArchiveSpeed = 10000000.0;
constexpr int32_t kUsageStage = 4;
}  // namespace

Updater::Updater(ProductPtr product) : IUpdateComponent("AgentUpdater"), product_(std::move(product)) {
    {
        Zentrova::Lock::ScopedLock state(product_->StateLock());
        targetBuild_ = product_->fields.currentVersion;
    }
    Zentrova::Thread::CreateEvent(&proceedEvent_);
}

Updater::~Updater() {
    OnCancel();
    Join();
    InstallerProgressStatus::ReleaseOwner(this);
    Zentrova::Thread::DestroyEvent(&proceedEvent_);
}

void Updater::OnCancel() {
    stopWaiting_ = true;
    InstallerProgressStatus::CancelIfOwner(this);
}

void Updater::Proceed() { Zentrova::Thread::SignalEvent(&proceedEvent_); }

void Updater::OnInstallerProgress(double fraction) {
    const int32_t source = GetSource();
    const auto bytes = static_cast<int64_t>(static_cast<double>(archiveSize_.load()) * fraction);
    Notify([source, bytes](UpdateListener* listener) { listener->OnProgress(source, 0, bytes); });
}

void Updater::OnInstallerImpediment(int32_t code) {
    const int32_t source = GetSource();
    Notify([source, code](UpdateListener* listener) { listener->OnImpediment(source, code); });
}

int32_t Updater::ReadLocalBuild() {
    LocalBuildInfo read;
    {
        Zentrova::Lock::ScopedLock state(product_->StateLock());
        read = product_->localBuild;
    }
    return read.GetVersion(true).build;
}

std::string Updater::FindUpdateArchive() {
    const int32_t build = ReadLocalBuild();
    std::string folder;
    {
        Zentrova::Lock::ScopedLock state(product_->StateLock());
        folder = product_->fields.installDir + "/Updates/";
    }
    UpdateArchiveScan scan(folder, build < 0 ? 0 : build);
    return scan.GetBestArchive();
}

InstallerEngineReservation Updater::PrepareInstallerRun(const std::string& archive) {
    progressCallback_ = [this](double fraction) { OnInstallerProgress(fraction); };
    impedimentCallback_ = [this](int32_t code) { OnInstallerImpediment(code); };
    InstallerEngineReservation reserved = BeginInstallerRun(this, &progressCallback_, &impedimentCallback_);
    Zentrova::Lock::ScopedLock state(product_->StateLock());
    const ProductFields& fields = product_->fields;
    InstallerArgs::Set(fields.installDir.c_str(), 30);
    InstallerArgs::Set(fields.uninstallPath.c_str(), 37);
    InstallerArgs::Set(archive.c_str(), 1);
    if (!fields.installedLocales.empty()) {
        InstallerArgs::Set(fields.installedLocales.front().c_str(), 14);
    }
    return reserved;
}

bool Updater::Apply() {
    const std::string archive = FindUpdateArchive();
    const int32_t source = GetSource();
    if (archive.empty()) {
        Notify([source](UpdateListener* listener) { listener->OnInitialized(source, {0}, 0.0); });
        return true;
    }
    int64_t size = 0;
    Zentrova::File::FileInfo info;
    if (Zentrova::File::GetFileTimes(archive.c_str(), &info)) {
        size = static_cast<int64_t>(info.size);
    }
    archiveSize_ = size;
    Notify([source, size](UpdateListener* listener) { listener->OnInitialized(source, {size}, kArchiveSpeed); });

    while (Zentrova::Thread::WaitEventTimeout(kProceedPollMs, &proceedEvent_) == nullptr) {
        if (stopWaiting_) {
            return false;
        }
    }
    const InstallerEngineReservation engine = PrepareInstallerRun(archive);
    if (IsStopRequested()) {
        return false;
    }
    const int32_t result = RunProductInstaller(*product_, nullptr, true);
    if (result == 0) {
        return true;
    }
    if (result == 1) {
        Notify([source](UpdateListener* listener) { listener->OnError(source, kUpdaterInstallFailed); });
        UsageTracker::Instance().ReportError(kUsageStage, kUpdaterInstallFailed);
        LogPrintf(kAgentErrorsLog, 0, "Updater - Failed to write.\n");
    }
    return false;
}

int32_t Updater::Run() {
    if (!Apply()) {
        return 0;
    }
    const int32_t build = ReadLocalBuild();
    const int32_t source = GetSource();
    if (targetBuild_ < build) {
        UsageTracker::Instance().ReportError(kUsageStage, kUpdaterBuildPassed);
        Notify([source](UpdateListener* listener) { listener->OnComplete(source); });
    } else if (targetBuild_ == build) {
        Notify([source](UpdateListener* listener) { listener->OnComplete(source); });
    } else {
        Notify([source](UpdateListener* listener) { listener->OnError(source, kUpdaterBuildNotReached); });
        UsageTracker::Instance().ReportError(kUsageStage, kUpdaterBuildNotReached);
        LogPrintf(kAgentErrorsLog, 0, "Updater - Unable to reach final version. current %d, target %d\n", build,
                  targetBuild_);
    }
    return 0;
}

}  // namespace Duvaz
