/*
 * Turns the events of one download into calls on two sets of listeners, and splits the single
 * missing amount of a status into progress for three sections. Section sizes come in through
 * SetSections; until then OnProgress has no sections to walk. The section amounts and the last
 * status are shared under sectionMutex_. Run gives the handler its source number before the
 * download begins, and update notifications carry it. The component refers to its handler twice,
 * as handler_ for listeners and as the base class's status for events, so both must name the same
 * object.
 */
#include "Duvaz/DownloadEngine/Downloads/DownloaderComponent.h"

#include <cstdio>

namespace Duvaz {

using UpdateRegistry = ListenerRegistry<UpdateListener>;
using PieceRegistry = ListenerRegistry<PieceListener>;

DownloaderComponent::StatusHandler::StatusHandler() { Zentrova::Lock::InitMutex(&sectionMutex_); }

DownloaderComponent::StatusHandler::~StatusHandler() { Zentrova::Lock::DestroyMutex(&sectionMutex_); }

void DownloaderComponent::StatusHandler::OnDownloadAdded() {
    std::printf("Downloader State change: %d\n", 1);
    std::fflush(stdout);
}

void DownloaderComponent::StatusHandler::OnVerifyStarted() {
    NotifyPieces([](PieceListener* listener) { listener->OnTorrentReady(); });
}

void DownloaderComponent::StatusHandler::OnDownloadComplete() {
    // Read once, so that listeners of this event are given one number even if SetSource runs
    // meanwhile.
    const int32_t source = source_;
    NotifyPieces([](PieceListener* listener) { listener->OnDownloadComplete(); });
    NotifyUpdate([source](UpdateListener* listener) { listener->OnComplete(source); });
    // The true flag sets this call apart from the ones OnPieceDone makes with false; piece 0 here
    // does not report a piece that just finished.
    NotifyPieces([](PieceListener* listener) { listener->OnPieceComplete(0, true); });
}

void DownloaderComponent::StatusHandler::OnProgress(const Shared::BitTorrent::TorrentStatus& status) {
    std::printf("%f, %f, %f\n", static_cast<double>(status.GetTotalWantedDone()) / 1000000.0,
                static_cast<double>(status.GetTotalWanted()) / 1000000.0,
                static_cast<double>(status.GetDownloadRate()) / 1000000.0);
    {
        Zentrova::Lock::ScopedLock guard(&sectionMutex_);
        lastStatus_ = status;
    }
    const int32_t source = source_;
    int64_t missing = status.GetRemaining();
    // With nothing missing the report ends here: listeners get OnComplete, and no section
    // progress, flags or rate follow.
    if (missing == 0) {
        NotifyUpdate([source](UpdateListener* listener) { listener->OnComplete(source); });
        return;
    }
    {
        Zentrova::Lock::ScopedLock guard(&sectionMutex_);
        // Sections fill from the first to the last, so the missing amount is charged from the last
        // one back. With 100, 200 and 300 left and 400 missing, section 2 keeps its 300, section 1
        // drops to 100 and reports 100 done, and section 0 gets the 0 left over and is reported
        // complete.
        for (size_t index = remaining_.size(); index-- > 0;) {
            const int32_t section = static_cast<int32_t>(index);
            // A section already at zero was reported complete before, so skipping it keeps that
            // notice from being repeated on later statuses.
            if (remaining_[index] == 0) {
                continue;
            }
            if (missing > remaining_[index]) {
                missing -= remaining_[index];
                continue;
            }
            remaining_[index] = missing;
            const int64_t done = sizes_[index] - remaining_[index];
            NotifyUpdate([source, section, done](UpdateListener* listener) {
                listener->OnProgress(source, section, done);
            });
            if (remaining_[index] <= 0) {
                NotifyUpdate([source, section](UpdateListener* listener) { listener->OnSectionComplete(source, section); });
            }
            // What is missing is now fully placed, so the earlier sections still open fall to zero
            // in the same pass.
            missing = 0;
        }
    }
    ReportStatusFlags(*this, status.GetFlags());
    StoreLastStatus(status);
    const int32_t rate = status.GetDownloadRate();
    NotifyPieces([rate](PieceListener* listener) { listener->OnDownloadRate(rate); });
}

void DownloaderComponent::StatusHandler::SetErrorCode(int32_t code) {
    const int32_t source = source_;
    NotifyUpdate([source, code](UpdateListener* listener) { listener->OnError(source, code); });
}

void DownloaderComponent::StatusHandler::SetImpediment(int32_t code) {
    const int32_t source = source_;
    NotifyUpdate([source, code](UpdateListener* listener) { listener->OnImpediment(source, code); });
}

void DownloaderComponent::StatusHandler::SetSections(const SectionRecord& record,
                                                     std::unique_ptr<Shared::BitTorrent::PiecePriorityMap> pieces) {
    const int32_t source = source_;
    std::vector<int64_t> remaining;
    {
        Zentrova::Lock::ScopedLock guard(&sectionMutex_);
        remaining_.assign(3, 0);
        sizes_.assign(3, 0);
        for (int section = 0; section < 3; ++section) {
            // Both lists start from what is left, not from the full size, so progress counts from
            // this start. A section of 500 with 200 done gets 300 in each; when 120 are left,
            // OnProgress reports 180.
            remaining_[section] = record.size[section] - record.done[section];
            sizes_[section] = remaining_[section];
        }
        const std::vector<int64_t> sizes = sizes_;
        const double speed = speed_;
        // Sent with sectionMutex_ held: OnProgress reports sections under the same mutex, so no
        // progress against the new sizes can come before OnInitialized.
        NotifyUpdate([source, sizes, speed](UpdateListener* listener) { listener->OnInitialized(source, sizes, speed); });
        remaining = remaining_;
    }
    size_t section = 0;
    // Stops at the first section with something left. Amounts of 0, 0 and 40 report sections 0 and
    // 1 complete; with 0, 40 and 0 only section 0 is reported.
    for (; section < remaining.size() && remaining[section] == 0; ++section) {
        const int32_t number = static_cast<int32_t>(section);
        NotifyUpdate([source, number](UpdateListener* listener) { listener->OnSectionComplete(source, number); });
    }
    // The loop passed every section, so there is nothing to download and the step is complete at
    // once.
    if (section == remaining.size()) {
        NotifyUpdate([source](UpdateListener* listener) { listener->OnComplete(source); });
    }
    Zentrova::Lock::RefPtr<PieceListHolder> holder(new PieceListHolder(std::move(pieces)));
    NotifyPieces([holder](PieceListener* listener) { listener->OnPriorityInfo(holder); });
}

void DownloaderComponent::StatusHandler::SetPieceRanges(const std::vector<Shared::BitTorrent::FileInfo>& files,
                                                       int32_t pieceSize) {
    const std::vector<Shared::BitTorrent::FileInfo> copy = files;
    NotifyPieces([copy, pieceSize](PieceListener* listener) { listener->OnFileList(copy, pieceSize); });
    // A new or resumed torrent may have no files to check: its file list is what makes it ready.
    NotifyPieces([](PieceListener* listener) { listener->OnTorrentReady(); });
}

void DownloaderComponent::StatusHandler::OnPieceDone(int32_t piece) {
    NotifyPieces([piece](PieceListener* listener) { listener->OnPieceComplete(piece, false); });
}

Shared::BitTorrent::TorrentStatus DownloaderComponent::StatusHandler::GetLastStatus() {
    Zentrova::Lock::ScopedLock guard(&sectionMutex_);
    return lastStatus_;
}

DownloaderComponent::DownloaderComponent(const std::string& torrentPath, const std::string& savePath,
                                         const TorrentConfigurationPtr& configuration)
    : IDownloader(configuration, torrentPath, savePath), IUpdateComponent("Download"), handler_(new StatusHandler) {
    SetStatus(handler_.Get());
}

int32_t DownloaderComponent::Run() {
    handler_->SetSource(source_);
    return RunDownload() ? 0 : 1;
}

void DownloaderComponent::SetPieces(const std::vector<int32_t>& pieces) {
    IUpdateComponent::SetPieces(pieces);
    SetThresholds(pieces);
}

void DownloaderComponent::SetThresholds(const std::vector<int32_t>& thresholds) {
    thresholds_ = thresholds;
    IDownloader::SetThresholds(thresholds);
}

void DownloaderComponent::AddUpdateListener(UpdateListener* listener) {
    // The handler has two registries with the same method names, so the call must name the one it
    // means.
    handler_->ListenerRegistry<UpdateListener>::AddListener(listener);
}

void DownloaderComponent::RemoveUpdateListener(UpdateListener* listener) {
    handler_->ListenerRegistry<UpdateListener>::RemoveListener(listener);
}

// Listeners are registered with the handler itself, so those added to the old one are not carried
// over. Set the handler before adding listeners and before Run, which gives the source number to
// the handler it finds.
void DownloaderComponent::SetStatusHandler(const StatusHandlerPtr& handler) {
    handler_ = handler;
    SetStatus(handler.Get());
}

}  // namespace Duvaz
