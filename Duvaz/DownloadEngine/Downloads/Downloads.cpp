/*
 * Runs one torrent from its add to its removal and passes the torrent layer's events on to a
 * status object. Begin adds the torrent through the engine, RunDownload then blocks on doneEvent_,
 * and OnTorrentRemoved releases it; StopDownload merely asks for that removal. The flags stopped_,
 * held_ and removed_ decide whether the torrent may still be touched, and mutex_ keeps them in
 * step with torrent_. Calls that add or remove a torrent are made outside that mutex, because
 * events arriving from the downloader take it.
 */
#include "Duvaz/DownloadEngine/Downloads/Downloads.h"

#include <cstdio>
#include <utility>

#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Shared/Shared/BitTorrent/Network.h"
#include "Shared/Shared/BitTorrent/Texts.h"
#include "Shared/Shared/BitTorrent/Torrent.h"
#include "Shared/Shared/BitTorrent/TorrentStatus.h"
#include "System/File/Path.h"

namespace Duvaz {

namespace {

constexpr size_t kPathBound = 1024;

// The result lives in a fixed buffer of kPathBound bytes with its terminator, so at most 1023
// characters come back.
std::string PosixPath(const std::string& path, bool withSeparator) {
    char buffer[kPathBound] = {};
    Zentrova::File::MakePosixPath(path.c_str(), buffer, sizeof(buffer));
    if (withSeparator) {
        Zentrova::File::AppendSeparator(buffer, sizeof(buffer), '/');
    }
    return buffer;
}

// The pointer may be empty, so callers test it before use.
DownloadEngine::Ptr Engine() {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    return engine;
}

void PrintState(int32_t state) {
    std::printf("Downloader State change: %d\n", state);
    std::fflush(stdout);
}

}  // namespace

// OnError compares the result with kImpedimentNoSpace to choose between an impediment and an
// error, so a code mapped to that value also changes which call the status object gets.
int32_t DownloadErrorStatus(int32_t code) {
    switch (code) {
        case Shared::BitTorrent::InsufficientSpaceFree: return kImpedimentNoSpace;
        case Shared::BitTorrent::CouldNotInitializeStorage:
        case Shared::BitTorrent::CouldNotWriteStorage: return kDownloadStorageError;
        default: return kDownloadError;
    }
}

IDownloader::IDownloader(const TorrentConfigurationPtr& configuration, const std::string& torrentPath,
                         const std::string& savePath)
    : configuration_(configuration), torrentPath_(torrentPath), savePath_(PosixPath(savePath, true)) {
    Zentrova::Thread::CreateEvent(&doneEvent_);
    Zentrova::Lock::InitMutex(&mutex_);
}

// Leaves torrentPath_ empty, which is how Begin knows to add the torrent from memory.
IDownloader::IDownloader(const TorrentConfigurationPtr& configuration, std::vector<char> torrentData,
                         const std::string& savePath)
    : configuration_(configuration), torrentData_(std::move(torrentData)), savePath_(PosixPath(savePath, false)) {
    Zentrova::Thread::CreateEvent(&doneEvent_);
    Zentrova::Lock::InitMutex(&mutex_);
}

IDownloader::~IDownloader() {
    Zentrova::Lock::DestroyMutex(&mutex_);
    Zentrova::Thread::DestroyEvent(&doneEvent_);
}

void IDownloader::SetStatus(const StatusInfoPtr& status) {
    std::lock_guard<std::mutex> guard(statusMutex_);
    status_ = status;
}

// Hands out a counted reference, so the status object outlives the caller's use of it even if
// SetStatus replaces it meanwhile. The separate statusMutex_ lets events call this with or without
// mutex_ held.
StatusInfoPtr IDownloader::GetStatus() const {
    std::lock_guard<std::mutex> guard(statusMutex_);
    return status_;
}

void IDownloader::ResetFlags() {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    // A hold stays: the client's pause, posted before the run or saved across a restart, is kept.
    stopped_ = false;
    // A removal signalled by an earlier run must not end the next one.
    Zentrova::Thread::WaitEventTimeout(0, &doneEvent_);
}

bool IDownloader::Begin() {
    {
        Zentrova::Lock::ScopedLock guard(&mutex_);
        if (stopped_) {
            return false;
        }
    }
    // The add runs without this download's mutex: the downloader thread holds the downloader's lock
    // when it hands this download its events, which take the mutex.
    DownloadEngine::Ptr engine = Engine();
    Shared::BitTorrent::Torrent* torrent = nullptr;
    if (engine) {
        torrent = !torrentPath_.empty()
                      ? engine->AddTorrentFromFile(this, torrentPath_.c_str(), savePath_.c_str(), configuration_, true)
                      : engine->AddTorrentFromMemory(this, torrentData_.data(), torrentData_.size(),
                                                     savePath_.c_str(), configuration_, true);
    }
    if (torrent == nullptr) {
        std::printf("Downloader State change: %d. Torrent: '%s'\n", 4, torrentPath_.c_str());
        std::fflush(stdout);
        return false;
    }
    bool stoppedMeanwhile = false;
    {
        Zentrova::Lock::ScopedLock guard(&mutex_);
        torrent_ = torrent;
        removed_ = false;
        PrintState(0);
        // A stop that came during the add found no torrent_ to remove and only set stopped_. It is
        // noticed here, and the removal is made below once the mutex is released.
        stoppedMeanwhile = stopped_;
        // A held download is added but not resumed; ResumeDownload does that later.
        if (!stoppedMeanwhile && !held_) {
            torrent->Resume();
        }
    }
    if (stoppedMeanwhile && engine) {
        engine->RemoveDownload(torrent);
    }
    // True even when stopped meanwhile: the torrent was added, so RunDownload must still wait for
    // its removal.
    return true;
}

void IDownloader::StartDownload() { Begin(); }

bool IDownloader::RunDownload() {
    if (!Begin()) {
        return false;
    }
    // Finishing the torrent does not end this wait; only the signal from OnTorrentRemoved does. A
    // download with its files complete therefore stays in the run until something stops it.
    Zentrova::Thread::WaitEvent(&doneEvent_);
    Zentrova::Lock::ScopedLock guard(&mutex_);
    PrintState(2);
    torrent_ = nullptr;
    return true;
}

void IDownloader::StopDownload() {
    Shared::BitTorrent::Torrent* torrent = nullptr;
    {
        Zentrova::Lock::ScopedLock guard(&mutex_);
        // Later calls find stopped_ set and leave torrent null, so a cancel followed by
        // OnFilesReleased asks for one removal, not two.
        const bool first = !stopped_;
        stopped_ = true;
        // One removal per added torrent; a wrapper the layer reported removed is gone.
        if (first && !removed_) {
            torrent = torrent_;
        }
    }
    // Made after the mutex is released, for the same lock order as the add in Begin.
    if (torrent != nullptr) {
        if (DownloadEngine::Ptr engine = Engine()) {
            engine->RemoveDownload(torrent);
        }
    }
}

void IDownloader::PauseDownload() {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (stopped_) {
        return;
    }
    // Recorded even when there is no torrent yet, since Begin reads it to decide whether to resume
    // the new one.
    held_ = true;
    if (torrent_ != nullptr && !removed_) {
        torrent_->Pause();
    }
}

void IDownloader::ResumeDownload() {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (stopped_) {
        return;
    }
    held_ = false;
    if (torrent_ != nullptr && !removed_) {
        torrent_->Resume();
    }
}

void IDownloader::SetThresholds(const std::vector<int32_t>& thresholds) {
    // Under the mutex, so that the torrent is given the pair of the last change.
    Zentrova::Lock::ScopedLock guard(&mutex_);
    // The configuration is changed in any case: before the add there is no torrent to tell, and
    // Begin hands this configuration to the engine.
    configuration_->SetThresholds(thresholds);
    if (!stopped_ && torrent_ != nullptr && !removed_) {
        torrent_->SetThresholds(configuration_->GetFirstThreshold(), configuration_->GetSecondThreshold());
    }
}

void IDownloader::OnTorrentAdded(Shared::BitTorrent::Torrent* torrent) {
    StatusInfoPtr status = GetStatus();
    if (status) {
        status->OnDownloadAdded();
    }
    std::vector<Shared::BitTorrent::FileInfo> files;
    // Works on the argument, because torrent_ is set only after the engine's add call has
    // returned.
    torrent->GetFiles(&files);
    nextContent_ = torrent->HasNextFiles();
    if (status) {
        status->SetPieceRanges(files, torrent->GetPieceLength());
    }
}

void IDownloader::OnTorrentRemoved(Shared::BitTorrent::Torrent*) {
    {
        Zentrova::Lock::ScopedLock guard(&mutex_);
        // Set before the signal, so that a woken run, or a pause or stop coming later, no longer
        // touches the wrapper.
        removed_ = true;
    }
    Zentrova::Thread::SignalEvent(&doneEvent_);
}

void IDownloader::OnTorrentFinished(Shared::BitTorrent::Torrent*) {
    if (StatusInfoPtr status = GetStatus()) {
        status->OnDownloadComplete();
    }
}

void IDownloader::OnTorrentPaused(Shared::BitTorrent::Torrent*) {
    if (StatusInfoPtr status = GetStatus()) {
        status->SetPaused(true);
    }
}

void IDownloader::OnTorrentResumed(Shared::BitTorrent::Torrent*) {
    if (StatusInfoPtr status = GetStatus()) {
        status->SetPaused(false);
    }
}

void IDownloader::OnStateChanged(Shared::BitTorrent::Torrent*, const Shared::BitTorrent::TorrentStatus& status) {
    StatusInfoPtr info = GetStatus();
    const int32_t state = status.GetState();
    DownloadEngine::Ptr engine = Engine();
    // State 3 feeds both speed records, state 5 the upload record alone. A rate of 2000 down and
    // 300 up records both in state 3, but just the 300 in state 5.
    if (state == 3 || state == 5) {
        if (engine) {
            if (state == 3) {
                engine->RecordDownloadSpeed(int64_t{status.GetDownloadRate()});
            }
            engine->RecordUploadSpeed(int64_t{status.GetUploadRate()});
        }
        // Both the engine and the torrent layer must report the network down. The flag goes on a
        // copy because the status is const, and the return keeps the status object from getting
        // the same status twice.
        if (engine && !engine->IsNetworkUp() && Shared::BitTorrent::IsNetworkDown()) {
            Shared::BitTorrent::TorrentStatus flagged = status;
            flagged.SetNoNetworkFlag();
            if (info) {
                info->OnProgress(flagged);
            }
            return;
        }
    }
    if (info) {
        info->OnProgress(status);
    }
}

void IDownloader::OnSectionSizes(Shared::BitTorrent::Torrent*, std::unique_ptr<Shared::BitTorrent::SectionSizes> sizes,
                                 std::unique_ptr<Shared::BitTorrent::PiecePriorityMap> pieces) {
    StatusInfoPtr status = GetStatus();
    // Without sizes there are no sections to report, so the piece map is dropped with them;
    // otherwise its ownership moves to the status object.
    if (status && sizes) {
        status->SetSections(ToSectionRecord(*sizes), std::move(pieces));
    }
}

void IDownloader::OnPieceFinished(Shared::BitTorrent::Torrent*, int32_t piece) {
    if (StatusInfoPtr status = GetStatus()) {
        status->OnPieceDone(piece);
    }
}

void IDownloader::OnBucketComplete(Shared::BitTorrent::Torrent*, uint32_t bucket) {
    const int32_t stopAt = configuration_->GetStopAtBin();
    // A negative value means no stop is set.
    if (stopAt < 0) {
        return;
    }
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (stopped_) {
        return;
    }
    // With a stop at 2, buckets 0 and 1 pass and bucket 2 or a higher one pauses the torrent. The
    // pause leaves held_ alone, so IsHeld does not report it, and the stop is cleared once it has
    // been met.
    if (static_cast<uint32_t>(stopAt) <= bucket) {
        if (torrent_ != nullptr) {
            torrent_->Pause();
        }
        configuration_->ClearStopAtBin(stopAt);
    }
}

void IDownloader::OnFilesReleased(Shared::BitTorrent::Torrent* torrent) {
    if (StatusInfoPtr status = GetStatus()) {
        // The last status has to be read before the stop, which leads to the torrent's removal.
        status->OnProgress(torrent->GetStatus());
    }
    StopDownload();
}

void IDownloader::OnPieceInvalid(Shared::BitTorrent::Torrent* torrent, int32_t piece) {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    torrent->InvalidatePiece(piece);
    if (StatusInfoPtr status = GetStatus()) {
        status->OnPieceRejected(piece);
    }
}

void IDownloader::OnCheckingStarted(Shared::BitTorrent::Torrent*) {
    if (StatusInfoPtr status = GetStatus()) {
        status->OnVerifyStarted();
    }
}

void IDownloader::OnError(int32_t code) {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    // Errors that arrive after a stop are dropped, so a cancelled download does not report a
    // failure.
    if (stopped_) {
        return;
    }
    std::printf("Downloader exception : %s\n", Shared::BitTorrent::GetErrorText(code).c_str());
    std::fflush(stdout);
    StatusInfoPtr status = GetStatus();
    if (!status) {
        return;
    }
    const int32_t mapped = DownloadErrorStatus(code);
    if (mapped == kImpedimentNoSpace) {
        status->SetImpediment(mapped);
    } else {
        status->SetErrorCode(mapped);
    }
}

void IDownloader::OnStatusFlag(uint32_t flag) {
    Zentrova::Lock::ScopedLock guard(&mutex_);
    if (stopped_ || torrent_ == nullptr || removed_) {
        return;
    }
    // The flags are read afresh from the torrent; the argument only decides whether a resume is
    // tried below.
    const Shared::BitTorrent::TorrentStatus current = torrent_->GetStatus();
    if (StatusInfoPtr status = GetStatus()) {
        ReportStatusFlags(*status, current.GetFlags());
    }
    // Only with room again: a resume on a volume still too small fails its check at once and sets the
    // flag anew, over and over. While there is none, the downloader resumes the torrent once there is.
    if (flag == Shared::BitTorrent::TorrentStatus::InsufficientSpace && !held_ && torrent_->GetState() == 4 &&
        torrent_->HasEnoughSpace()) {
        torrent_->Resume();
    }
}

// A cancel ends Run through the torrent's removal, so a cancelled task whose torrent had been
// added still answers 0.
DownloaderObj::DownloaderObj(const TorrentConfigurationPtr& configuration, const std::string& torrentPath,
                             const std::string& savePath)
    : IDownloader(configuration, torrentPath, savePath), IAsyncTask("Download") {}

// The bytes are taken by value and moved on, so a caller that moves its vector in avoids a copy.
DownloaderObj::DownloaderObj(const TorrentConfigurationPtr& configuration, std::vector<char> torrentData,
                             const std::string& savePath)
    : IDownloader(configuration, std::move(torrentData), savePath), IAsyncTask("Download") {}

}  // namespace Duvaz
