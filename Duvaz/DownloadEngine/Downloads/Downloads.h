// One download of one torrent as the agent sees it: the torrent (a file or bytes in memory), the
// save path and the download's configuration. It starts through the download engine, stops, and is
// the torrent's sink: the BitTorrent layer's events go to its status object and feed the engine's
// speed record. DownloaderObj is the plain task "Download" over it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/DownloadEngine/Configuration.h"
#include "Duvaz/DownloadEngine/Downloads/StatusInfo.h"
#include "Shared/Shared/BitTorrent/TorrentSink.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Event.h"

namespace Duvaz {

using TorrentConfigurationPtr = Zentrova::Lock::RefPtr<Downloader::TorrentConfiguration>;

// The download status codes.
enum DownloadStatusCode : int32_t {
    kImpedimentNoSpace = 801,
    kImpedimentNoNetwork = 803,
    kDownloadError = 2210,
    kDownloadStorageError = 2212,
    kDownloadNotAuthorized = 2213,
};

// The status code of a downloader error code (Texts.h): 801 for no free space (an impediment),
// 2212 for storage that could not be initialised or written, else 2210.
int32_t DownloadErrorStatus(int32_t code);

class IDownloader : public Shared::BitTorrent::TorrentSink, public virtual Zentrova::Lock::RefCounted {
public:
    // The file form: the save path in POSIX form with a trailing separator.
    IDownloader(const TorrentConfigurationPtr& configuration, const std::string& torrentPath, const std::string& savePath);
    // The memory form: the torrent's bytes; the save path in POSIX form only.
    IDownloader(const TorrentConfigurationPtr& configuration, std::vector<char> torrentData, const std::string& savePath);
    ~IDownloader() override;
    IDownloader(const IDownloader&) = delete;
    IDownloader& operator=(const IDownloader&) = delete;

    void SetStatus(const StatusInfoPtr& status);
    StatusInfoPtr GetStatus() const;

    void StartDownload();
    // Starts, then waits until the layer reports the torrent removed; false when it was not added.
    bool RunDownload();
    void StopDownload();
    void PauseDownload();
    void ResumeDownload();
    void SetThresholds(const std::vector<int32_t>& thresholds);
    bool IsActive() const { return !stopped_; }
    bool HasNextContent() const { return nextContent_; }
    bool IsHeld() const { return held_; }
    const TorrentConfigurationPtr& GetConfiguration() const { return configuration_; }
    const std::string& GetSavePath() const { return savePath_; }

    // The torrent's sink.
    void OnTorrentAdded(Shared::BitTorrent::Torrent* torrent) override;
    void OnTorrentRemoved(Shared::BitTorrent::Torrent* torrent) override;
    void OnDownloadStarted(Shared::BitTorrent::Torrent*) override {}
    void OnTorrentFinished(Shared::BitTorrent::Torrent* torrent) override;
    void OnTorrentPaused(Shared::BitTorrent::Torrent* torrent) override;
    void OnTorrentResumed(Shared::BitTorrent::Torrent* torrent) override;
    void OnStateChanged(Shared::BitTorrent::Torrent* torrent, const Shared::BitTorrent::TorrentStatus& status) override;
    void OnSectionSizes(Shared::BitTorrent::Torrent* torrent, std::unique_ptr<Shared::BitTorrent::SectionSizes> sizes,
                        std::unique_ptr<Shared::BitTorrent::PiecePriorityMap> pieces) override;
    void OnPieceFinished(Shared::BitTorrent::Torrent* torrent, int32_t piece) override;
    void OnBucketComplete(Shared::BitTorrent::Torrent* torrent, uint32_t bucket) override;
    void OnFilesReleased(Shared::BitTorrent::Torrent* torrent) override;
    void OnHashFailed(Shared::BitTorrent::Torrent*, int32_t) override {}
    void OnPieceInvalid(Shared::BitTorrent::Torrent* torrent, int32_t piece) override;
    void OnCheckingStarted(Shared::BitTorrent::Torrent* torrent) override;
    void OnError(int32_t code) override;
    void OnStatusFlag(uint32_t flag) override;

protected:
    // The add; false when the torrent was not added (or the download is stopped).
    bool Begin();
    // Clears stopped before a new run (a hold stays).
    void ResetFlags();
    // The torrent while the layer has it, else null; under DownloadMutex.
    Shared::BitTorrent::Torrent* Torrent() const { return removed_ ? nullptr : torrent_; }
    Zentrova::Lock::Mutex* DownloadMutex() { return &mutex_; }
    bool IsStopped() const { return stopped_; }

private:
    TorrentConfigurationPtr configuration_;
    mutable std::mutex statusMutex_;
    StatusInfoPtr status_;
    std::vector<char> torrentData_;
    std::string torrentPath_;
    std::string savePath_;
    Shared::BitTorrent::Torrent* torrent_ = nullptr;
    Zentrova::Thread::Event doneEvent_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> nextContent_{false};
    Zentrova::Lock::Mutex mutex_;
    std::atomic<bool> held_{false};
    // The layer reported the torrent removed: its wrapper is gone.
    bool removed_ = false;
};
using DownloaderPtr = Zentrova::Lock::RefPtr<IDownloader>;

// The task "Download": its run answers 0 when the download was added and ran to its end, 1 when it
// could not be added; a cancel stops the download.
class DownloaderObj : public IDownloader, public IAsyncTask {
public:
    DownloaderObj(const TorrentConfigurationPtr& configuration, const std::string& torrentPath, const std::string& savePath);
    DownloaderObj(const TorrentConfigurationPtr& configuration, std::vector<char> torrentData, const std::string& savePath);

    int32_t Run() override { return RunDownload() ? 0 : 1; }
    void OnCancel() override { StopDownload(); }
};

}  // namespace Duvaz
