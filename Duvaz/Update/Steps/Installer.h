// The first install of a game: downloads the tome the install form names (when it names a torrent)
// into a temporary folder, runs the installer engine over the tome with the form's answers, and
// removes the temporary folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/DownloadEngine/Downloads/StatusInfo.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"
#include "Duvaz/Install/Form/InstallerHandshaking.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/Steps/InstallerRun.h"
#include "Duvaz/Update/Steps/StepDownload.h"

namespace Duvaz {

inline constexpr int32_t kInstallNoTempFolder = 2122;
inline constexpr int32_t kInstallTomeNotFetched = 2212;
inline constexpr int32_t kInstallFailed = 2600;
inline constexpr int64_t kInstallDefaultTotal = 1000000;

class Installer : public IUpdateComponent, public ListenerRegistry<UpdateListener> {
public:
    // What the watch of the tome download reads each round.
    using TomeStatus = StepDownload::Reading;

    // The form's answers and install data are read once, here.
    Installer(ProductPtr product, InstallerHandshakingPtr handshake);
    Installer(ProductPtr product, InstallerHandshaking::UserChoices choices, InstallerHandshaking::InstallInfo info);
    ~Installer() override;

    // Set by the owner before the start; called on the step's thread while the tome downloads.
    std::function<void(int32_t)> downloadRateCallback;
    std::function<void(int64_t)> downloadRemainingCallback;

    void AddUpdateListener(UpdateListener* listener) override { AddListener(listener); }
    void RemoveUpdateListener(UpdateListener* listener) override { RemoveListener(listener); }
    int32_t Run() override;
    // Stops the tome download, and the engine while this step runs it.
    void OnCancel() override;

    // Progress never runs backwards: a value below the highest one reported repeats that one.
    void NotifyProgress(int64_t bytes);
    void NotifyImpediment(int32_t code);
    // startSize + (totalSize - startSize) x fraction, truncated, the fraction taken within [0, 1].
    void OnInstallerProgress(double fraction);
    // The tome download's bytes on the step's scale: as they are while the scale leaves the install a
    // part of its own (whole below totalSize), else their share of whole + totalSize, so that the
    // download and the engine each move the step's progress and it never passes totalSize.
    int64_t DownloadShare(int64_t bytes, int64_t whole) const;

    int64_t GetTotalSize() const { return totalSize_; }
    int64_t GetStartSize() const { return startSize_; }
    // The downloaded tome's folder (a multi-file torrent's own folder below the download folder),
    // else the form's "tome_path", else its "tome_dir".
    std::string GetTomePath() const;

protected:
    // The torrent file of the URL written to path; its size in *size.
    virtual bool FetchTorrent(const std::string& url, const std::string& path, int64_t* size);
    // Starts the download of the torrent at torrentPath into folder; false when it did not start.
    virtual bool StartTomeDownload(const std::string& torrentPath, const std::string& folder);
    virtual bool IsTomeDownloadRunning();
    virtual TomeStatus ReadTomeStatus();
    virtual void CancelTomeDownload();
    // Every archive of the downloaded tome is signed (asked only when the URL names no digest).
    virtual bool IsSignedTome(const std::string& folder);
    // Milliseconds between two looks at the download.
    virtual uint32_t WatchIntervalMs() const { return 200; }

private:
    int32_t DownloadTome();
    int32_t RunInstall();
    InstallerEngineReservation PrepareInstallerRun();
    std::string Uid();

    ProductPtr product_;
    InstallerHandshaking::UserChoices choices_;
    InstallerHandshaking::InstallInfo info_;
    std::atomic<int64_t> totalSize_{kInstallDefaultTotal};
    std::atomic<int64_t> startSize_{0};
    std::string tomeFolder_;  // the download folder, removed after the run
    std::string tomeRoot_;    // where the downloaded files are in it
    bool installed_ = false;
    // Ends the torrent fetch of a cancelled step.
    std::atomic<bool> stopFetch_{false};
    StepDownload download_;
    InstallerProgressStatus::ProgressCallback progressCallback_;
    InstallerProgressStatus::ImpedimentCallback impedimentCallback_;
    // The highest progress reported; the engine reports from its job threads.
    std::mutex progressMutex_;
    int64_t reported_ = 0;
};

}  // namespace Duvaz
