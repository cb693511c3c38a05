/*
 * Carries one install from the form's answers to a single closing report to the listeners. Run
 * calls DownloadTome when the form names a torrent, then RunInstall unless the download ended in
 * an error code, then removes the temporary folder. Both phases report on one scale: the download
 * fills it up to startSize_, and the engine's fractions fill the rest up to totalSize_. A cancel
 * can come at any point, so each phase returns 0 when it finds the stop, and Run then sends
 * neither an error nor a completion unless the install had already succeeded.
 */
#include "Duvaz/Update/Steps/Installer.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>
#include <climits>
#include <utility>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/DownloadEngine/Downloads/Downloads.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Tome/Tome.h"
#include "Duvaz/Update/Steps/ArchiveSignature.h"
#include "Duvaz/Update/Steps/InstallerRun.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Process/Process.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Duvaz {
namespace {
constexpr int32_t kUsageStageInstall = 3;
constexpr size_t kPathSize = 1024;

// The folder the torrent's files land in below the download folder: a multi-file torrent keeps them
// in a folder of its (sanitized) name, so the engine is pointed there, where the tome is.
std::string DownloadedFilesRoot(const std::string& torrentPath, const std::string& folder) {
    // A torrent that can't be parsed or lists no files falls back to the download folder itself.
    // Otherwise the first file's path decides: "Game/Data/a.bin" gives folder + "/Game", while a
    // lone "a.bin" has no separator and gives folder.
    lt::error_code error;
    const lt::torrent_info info(torrentPath, error);
    if (error || info.num_files() < 1) {
        return folder;
    }
    const std::string first = info.files().file_path(lt::file_index_t{0});
    const size_t separator = first.find('/');
    return separator == std::string::npos ? folder : folder + "/" + first.substr(0, separator);
}
}  // namespace

// A null handshake is accepted and gives default-constructed choices and info, which leaves the
// form's torrent empty and so skips the download.
Installer::Installer(ProductPtr product, InstallerHandshakingPtr handshake)
    : Installer(std::move(product), handshake ? handshake->GetUserChoices() : InstallerHandshaking::UserChoices(),
                handshake ? handshake->GetInstallInfo() : InstallerHandshaking::InstallInfo()) {}

Installer::Installer(ProductPtr product, InstallerHandshaking::UserChoices choices,
                     InstallerHandshaking::InstallInfo info)
    : IUpdateComponent("AgentInstaller"),
      product_(std::move(product)),
      choices_(std::move(choices)),
      info_(std::move(info)) {
    // The form's scale: only a positive size is one, the step's progress is measured against it.
    if (!info_.installProgressInfo.empty() && info_.installProgressInfo.front() > 0) {
        totalSize_ = info_.installProgressInfo.front();
    } else {
        // totalSize_ keeps its default of 1000000 here, so the arithmetic on the scale still has a
        // positive total.
        LogPrintf(kAgentErrorsLog, 0, "No progress size meta data found for Installation of '%s'.\n", Uid().c_str());
    }
}

// The order matters: the cancel comes first so that Join need not wait for a whole download, and
// the ownership is released only after the step's thread, which uses these members, has ended.
Installer::~Installer() {
    OnCancel();
    Join();
    InstallerProgressStatus::ReleaseOwner(this);
}

// An absent product gives an empty uid, so log lines can call this freely. The run itself
// dereferences product_ and needs one.
std::string Installer::Uid() { return product_ ? product_->GetUid() : std::string(); }

// One cancel covers every phase the step may be in: the flag ends a torrent fetch, the second call
// a tome download, and the last one the engine if this step owns it.
void Installer::OnCancel() {
    stopFetch_ = true;
    CancelTomeDownload();
    InstallerProgressStatus::CancelIfOwner(this);
}

void Installer::NotifyProgress(int64_t bytes) {
    const int32_t source = GetSource();
    // The lock is held across Notify, not just the update of reported_, so that two engine threads
    // reporting at once can't hand their values over in the wrong order.
    std::lock_guard<std::mutex> lock(progressMutex_);
    reported_ = std::max(reported_, bytes);
    const int64_t value = reported_;
    Notify([source, value](UpdateListener* listener) { listener->OnProgress(source, 0, value); });
}

int64_t Installer::DownloadShare(int64_t bytes, int64_t whole) const {
    const int64_t total = totalSize_;
    // A whole that is still unknown or too small is raised to the bytes, so the share never
    // exceeds its part of the scale. With a total of 1000000, a whole of 400000 is passed through
    // unchanged; a whole of 3000000 fully downloaded gives 1000000 x 3000000 / 4000000 = 750000,
    // leaving 250000 for the engine.
    whole = std::max(whole, bytes);
    if (whole < total || total <= 0) {
        return bytes;
    }
    return static_cast<int64_t>(static_cast<double>(total) * static_cast<double>(bytes) /
                                (static_cast<double>(whole) + static_cast<double>(total)));
}

void Installer::NotifyImpediment(int32_t code) {
    const int32_t source = GetSource();
    Notify([source, code](UpdateListener* listener) { listener->OnImpediment(source, code); });
}

void Installer::OnInstallerProgress(double fraction) {
    const int64_t start = startSize_;
    // With a start of 750000 and a total of 1000000 the span is 250000, so a fraction of 0.5
    // reports 875000.
    const int64_t span = std::max<int64_t>(totalSize_ - start, 0);
    fraction = std::min(std::max(fraction, 0.0), 1.0);
    NotifyProgress(start + static_cast<int64_t>(static_cast<double>(span) * fraction));
}

std::string Installer::GetTomePath() const {
    if (!tomeRoot_.empty()) {
        return tomeRoot_;
    }
    return !choices_.tomePath.empty() ? choices_.tomePath : choices_.tomeDir;
}

// The address of stopFetch_ goes along so that OnCancel, called from another thread, can end a
// fetch in progress.
bool Installer::FetchTorrent(const std::string& url, const std::string& path, int64_t* size) {
    return FetchTorrentFile(path.c_str(), url.c_str(), size, &stopFetch_);
}

bool Installer::StartTomeDownload(const std::string& torrentPath, const std::string& folder) {
    TorrentConfigurationPtr configuration = StepDownload::EngineConfiguration(0);
    if (!configuration) {
        return false;
    }
    std::string region;
    {
        // The region is copied under the product's state lock, and the lock is dropped before the
        // download is started.
        Zentrova::Lock::ScopedLock state(product_->StateLock());
        region = product_->fields.region;
    }
    configuration->SetRegion(region);
    return download_.Start(Zentrova::Lock::RefPtr<DownloaderObj>(new DownloaderObj(configuration, torrentPath, folder)));
}

bool Installer::IsTomeDownloadRunning() { return download_.IsRunning(); }

Installer::TomeStatus Installer::ReadTomeStatus() { return download_.Read(); }

bool Installer::IsSignedTome(const std::string& folder) { return IsSignedArchiveFolder(folder); }

void Installer::CancelTomeDownload() { download_.Cancel(); }

// Returns 0 both for a finished download and for a stopped one, so the caller has to ask
// IsStopRequested to tell them apart. Other values are error codes for the listeners.
int32_t Installer::DownloadTome() {
    char folder[kPathSize];
    if (!Zentrova::Process::GetTempFolder("TomeTorrent", folder, sizeof(folder))) {
        return kInstallNoTempFolder;
    }
    // Removed after the run, however the download ends.
    tomeFolder_ = folder;
    char directory[kPathSize];
    char name[kPathSize];
    // The URL is split like a path so that the torrent file keeps the URL's last part as its name;
    // directory is filled but not needed.
    Zentrova::File::SplitPath(choices_.tomeTorrent.c_str(), directory, sizeof(directory), name, sizeof(name));
    char torrentPath[kPathSize];
    Zentrova::File::JoinPath(torrentPath, sizeof(torrentPath), folder, name);
    int64_t torrentSize = 0;
    if (!FetchTorrent(choices_.tomeTorrent, torrentPath, &torrentSize)) {
        return kInstallTomeNotFetched;
    }
    if (IsStopRequested()) {
        return 0;
    }
    // The torrent file's own bytes count as progress too, which is why torrentSize is added to
    // both the done and the wanted bytes further down.
    NotifyProgress(DownloadShare(torrentSize, torrentSize));
    if (!StartTomeDownload(torrentPath, folder)) {
        // A start that fails because of a cancel is no failure, so it is neither logged nor given
        // an error code.
        if (IsStopRequested()) {
            return 0;
        }
        LogPrintf(kAgentErrorsLog, 0, "Failed to start Downloader for '%s'\n", Uid().c_str());
        return kInstallTomeNotFetched;
    }
    // Kept outside the loop because ReportImpediment carries its state in it from one round to the
    // next.
    bool impeded = false;
    TomeStatus status;
    int64_t lastBytes = 0;
    uint64_t lastTime = Zentrova::Time::MonotonicNs();
    while (IsTomeDownloadRunning() && Zentrova::Thread::SleepMs(WatchIntervalMs())) {
        status = ReadTomeStatus();
        if (IsDownloadError(status.code)) {
            return status.code;
        }
        ReportImpediment(status.code, &impeded, [this](int32_t code) { NotifyImpediment(code); });
        // The engine's rate is an average that a short download ends before it shows: the bytes
        // that came since the last look stand in for it.
        const uint64_t now = Zentrova::Time::MonotonicNs();
        int32_t rate = status.rate;
        // 500000 new bytes in 200 ms give 2500000 per second. The test on the time avoids a
        // division by zero, and the cap at INT32_MAX keeps the cast within range.
        if (rate <= 0 && status.doneBytes > lastBytes && now > lastTime) {
            const double perSecond = static_cast<double>(status.doneBytes - lastBytes) * 1e9 / static_cast<double>(now - lastTime);
            rate = static_cast<int32_t>(std::min(perSecond, static_cast<double>(INT32_MAX)));
        }
        lastBytes = std::max(lastBytes, status.doneBytes);
        lastTime = now;
        if (downloadRateCallback) {
            downloadRateCallback(rate);
        }
        if (downloadRemainingCallback) {
            downloadRemainingCallback(status.wantedBytes - status.doneBytes);
        }
        // The share can drop when the engine first learns the wanted size, since the whole grows;
        // NotifyProgress then repeats the highest value.
        NotifyProgress(DownloadShare(status.doneBytes + torrentSize, status.wantedBytes + torrentSize));
    }
    // Read once more, because the download may have failed between the last look and the end of
    // the loop.
    status = ReadTomeStatus();
    if (IsDownloadError(status.code)) {
        return status.code;
    }
    // The torrent of a URL without a digest was fetched unchecked: only a signed tome is run.
    uint8_t digest[16];
    // Only the answer of FindMd5Text counts here, not the digest it fills. A stopped download
    // skips the check and returns 0 below; RunInstall then ends before the engine starts.
    if (!IsStopRequested() && !Util::FindMd5Text(choices_.tomeTorrent.c_str(), digest) && !IsSignedTome(folder)) {
        LogPrintf(kAgentErrorsLog, 0, "The tome of '%s' from %s carries no valid signature.\n", Uid().c_str(),
                  choices_.tomeTorrent.c_str());
        return kInstallTomeNotFetched;
    }
    if (downloadRemainingCallback) {
        downloadRemainingCallback(0);
    }
    tomeRoot_ = DownloadedFilesRoot(torrentPath, folder);
    // Passing the same sum twice gives the share of a complete download, the point from which the
    // engine's fractions count.
    startSize_ = DownloadShare(status.wantedBytes + torrentSize, status.wantedBytes + torrentSize);
    OnInstallerProgress(0.0);
    return 0;
}

// The callbacks are members because the engine is given their addresses, which must stay valid for
// the whole run. The arguments are not tied to an instance, so they are set only once the
// reservation is held.
InstallerEngineReservation Installer::PrepareInstallerRun() {
    progressCallback_ = [this](double fraction) { OnInstallerProgress(fraction); };
    impedimentCallback_ = [this](int32_t code) { NotifyImpediment(code); };
    InstallerEngineReservation reserved = BeginInstallerRun(this, &progressCallback_, &impedimentCallback_);

    const std::string tome = GetTomePath();
    InstallerArgs::Set(tome.c_str(), Zentrova::File::GetPathKind(tome.c_str()) == 1 ? 1 : 25);
    InstallerArgs::Set(choices_.gameDir.c_str(), 17);
    InstallerArgs::Set(info_.patchUrl.c_str(), 33);
    InstallerArgs::Set(std::to_string(product_->GetProductVariant()).c_str(), 35);
    InstallerArgs::Set(info_.product.c_str(), 34);
    InstallerArgs::Set(choices_.shortcut.c_str(), 38);
    InstallerArgs::Set(choices_.dirname.c_str(), 39);
    InstallerArgs::Set(product_->GetShortcutTargetPath().c_str(), 41);
    InstallerArgs::Set(Uid().c_str(), 43);
    return reserved;
}

int32_t Installer::RunInstall() {
    // Must stay in scope until the engine is done, as the reservation ends with it. The stop is
    // tested after it is obtained, so a cancel that arrived before this step owned the engine is
    // still noticed.
    const InstallerEngineReservation engine = PrepareInstallerRun();
    const std::string uid = Uid();
    if (IsStopRequested()) {
        LogPrintf(kDuvazLog, 0, "Installation of '%s' Canceled prior to beginning\n", uid.c_str());
        return 0;
    }
    const int32_t result = RunProductInstaller(*product_, &choices_.chosenLanguages, false);
    if (result == 0) {
        installed_ = true;
        return 0;
    }
    if (result == 2) {
        LogPrintf(kDuvazLog, 0, "Installation of '%s' Canceled\n", uid.c_str());
        // Backed out by the engine itself: nothing was installed, so it must not read as done.
        if (IsStopRequested()) {
            return 0;
        }
    }
    // The engine's result only tells that the run failed; the code for the listeners comes from
    // the progress status.
    const int32_t code = InstallerProgressStatus::GetFailureCode();
    UsageTracker::Instance().ReportError(kUsageStageInstall, code);
    LogPrintf(kAgentErrorsLog, 0, "Installation of '%s' Failed\n", uid.c_str());
    return code;
}

// The return value is 0 in every case; the outcome reaches the owner through the listeners.
int32_t Installer::Run() {
    int32_t result = 0;
    if (!choices_.tomeTorrent.empty()) {
        result = DownloadTome();
    }
    if (!IsDownloadError(result)) {
        result = RunInstall();
    }
    // Done after RunInstall because the engine reads the tome from this folder. A failed removal
    // is logged and leaves the result as it is.
    if (!tomeFolder_.empty() && !Zentrova::File::DeleteDirectoryTree(tomeFolder_.c_str(), false)) {
        LogPrintf(kAgentErrorsLog, 0, "Unable to remove temp installation files of '%s'\n", Uid().c_str());
    }
    // A cancel that came too late, after the engine had succeeded, is still reported as complete
    // because installed_ is set.
    if (IsStopRequested() && !installed_) {
        return 0;
    }
    const int32_t source = GetSource();
    if (result != 0) {
        // Any failed run is an error: a run reported complete would register a game never installed.
        Notify([source, result](UpdateListener* listener) { listener->OnError(source, result); });
    } else {
        Notify([source](UpdateListener* listener) { listener->OnComplete(source); });
    }
    return 0;
}

}  // namespace Duvaz
