// The download step of an update: a download whose status handler turns every event into
// notifications of update listeners (progress, errors and completion by section, under the step's
// source number) and piece listeners (pieces, ranges, rates for the steps beside it).
#pragma once

#include <cstdint>
#include <vector>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/DownloadEngine/Downloads/Downloads.h"
#include "Duvaz/DownloadEngine/Downloads/UpdateServices.h"

namespace Duvaz {

class DownloaderComponent : public IDownloader, public IUpdateComponent, public PieceListener {
public:
    class StatusHandler : public IStatusInfo,
                          public ListenerRegistry<PieceListener>,
                          public ListenerRegistry<UpdateListener> {
    public:
        StatusHandler();
        ~StatusHandler() override;

        void OnDownloadAdded() override;
        void OnVerifyStarted() override;
        void OnDownloadComplete() override;
        void OnProgress(const Shared::BitTorrent::TorrentStatus& status) override;
        void SetErrorCode(int32_t code) override;
        void SetImpediment(int32_t code) override;
        void SetSections(const SectionRecord& record, std::unique_ptr<Shared::BitTorrent::PiecePriorityMap> pieces) override;
        void SetPieceRanges(const std::vector<Shared::BitTorrent::FileInfo>& files, int32_t pieceSize) override;
        void OnPieceDone(int32_t piece) override;
        void SetPaused(bool) override {}
        void OnPieceRejected(int32_t) override {}

        void SetSource(int32_t source) { source_ = source; }
        // The speed the first sizes are reported with.
        void SetSpeed(double speed) { speed_ = speed; }
        Shared::BitTorrent::TorrentStatus GetLastStatus();
        int32_t GetSource() const { return source_; }
        void NotifyUpdate(const ListenerRegistry<UpdateListener>::Function& function) {
            ListenerRegistry<UpdateListener>::Notify(function);
        }
        void NotifyPieces(const ListenerRegistry<PieceListener>::Function& function) {
            ListenerRegistry<PieceListener>::Notify(function);
        }

    private:
        std::atomic<double> speed_{100000.0};
        Shared::BitTorrent::TorrentStatus lastStatus_;
        Zentrova::Lock::Mutex sectionMutex_;
        std::vector<int64_t> remaining_;
        std::vector<int64_t> sizes_;
        std::atomic<int32_t> source_{-1};
    };
    using StatusHandlerPtr = Zentrova::Lock::RefPtr<StatusHandler>;

    DownloaderComponent(const std::string& torrentPath, const std::string& savePath,
                        const TorrentConfigurationPtr& configuration);

    // The step: the handler takes the step's source number, then the download runs to its end.
    int32_t Run() override;
    void OnCancel() override { StopDownload(); }
    void SetThresholds(const std::vector<int32_t>& thresholds);
    // The stage bounds of the update: kept, and given to the download as its thresholds.
    void SetPieces(const std::vector<int32_t>& pieces) override;
    void AddUpdateListener(UpdateListener* listener) override;
    void RemoveUpdateListener(UpdateListener* listener) override;
    void SetStatusHandler(const StatusHandlerPtr& handler);
    StatusHandlerPtr GetStatusHandler() const { return handler_; }

    // As a piece listener of another step: only the end of that download matters (this one stops).
    void OnPieceComplete(int32_t, bool) override {}
    void OnFileList(const std::vector<Shared::BitTorrent::FileInfo>&, int32_t) override {}
    void OnPriorityInfo(const Zentrova::Lock::RefPtr<PieceListHolder>&) override {}
    void OnDownloadRate(int32_t) override {}
    void OnTorrentReady() override {}
    void OnDownloadComplete() override { StopDownload(); }

private:
    std::vector<int32_t> thresholds_;
    StatusHandlerPtr handler_;
};

}  // namespace Duvaz
