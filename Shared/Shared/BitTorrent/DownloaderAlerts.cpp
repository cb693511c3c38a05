// The downloader thread's alert dispatch and the status snapshot.
#include <limits>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "Shared/Shared/BitTorrent/Downloader.h"
#include "Shared/Shared/BitTorrent/Texts.h"
#include "Shared/Shared/BitTorrent/TorrentStorage.h"
#include "System/Time/Time.h"

namespace Shared::BitTorrent {

namespace {

constexpr uint32_t kPerformanceReportIntervalS = 120;

// A text shorter than length comes back whole, and starting at position 0 means substr cannot
// throw. With 31, a 20-character address and port pass unchanged, while a 39-character IPv6 text
// keeps its first 31 characters.
std::string Cut(const std::string& text, size_t length) { return text.substr(0, length); }

}  // namespace

bool PerformanceReportDue(uint32_t* reportTimes, size_t slots, int code, uint32_t nowSeconds) {
    // The sign is tested first, because a negative code cast to size_t would become a huge index.
    // A code without a slot is refused and nothing is written.
    if (code < 0 || static_cast<size_t>(code) >= slots) {
        return false;
    }
    // The unsigned difference stays right when the seconds wrap: a last report at 4294967290 and a
    // now of 114 give 120, which is due.
    if (nowSeconds - reportTimes[code] < kPerformanceReportIntervalS) {
        return false;
    }
    // The time is stored only when the report is granted, so refused warnings do not lengthen the
    // wait. After a report at 1000, a warning at 1100 is refused and one at 1120 is due.
    reportTimes[code] = nowSeconds;
    return true;
}

// Turns one library alert into sink calls and flag changes. A torrent alert is first resolved to
// its wrapper; if the table has none, the alert is dropped without a log line. Cases that break
// reach the log call at the end, cases that return skip it. Status flags are changed under the
// torrent's status mutex, and the sink is told after that lock is released.
void Downloader::Dispatch(const lt::alert* alert) {
    Torrent* torrent = nullptr;
    if (const auto* torrentAlert = dynamic_cast<const lt::torrent_alert*>(alert)) {
        torrent = Find(torrentAlert->handle);
        if (torrent == nullptr) {
            return;
        }
    }
    // Null for alerts that belong to no torrent, so the cases for session-wide alerts must use
    // sink_ and leave torrent and sink alone.
    TorrentSink* sink = torrent != nullptr ? torrent->Sink() : nullptr;
    switch (alert->type()) {
        case lt::add_torrent_alert::alert_type:
            break;
        case lt::torrent_removed_alert::alert_type: {
            // The order matters: the owner hears of the removal while the wrapper is still alive
            // and in the table, then the table entry goes so that no later lookup finds it, and
            // the delete comes last. Nothing after this case may touch torrent or sink.
            sink->OnTorrentRemoved(torrent);
            {
                Zentrova::Lock::ScopedLock lock(&mutex_);
                torrents_.erase(static_cast<const lt::torrent_alert*>(alert)->handle);
            }
            // The fetcher's piece filter reads the wrapper: it lets go first (already done by a removal).
            webFetcher_->remove_torrent(torrent->Handle());
            delete torrent;
            break;
        }
        case lt::performance_alert::alert_type: {
            const auto* performance = static_cast<const lt::performance_alert*>(alert);
            auto now = static_cast<uint32_t>(Zentrova::Time::MonotonicMs() / 1000);
            // A warning that is not due is dropped entirely. One that is due is logged inside the
            // branch, which is why this case returns instead of reaching the common log call.
            if (PerformanceReportDue(performanceReportTimes_, lt::performance_alert::num_warnings,
                                     static_cast<int>(performance->warning_code), now)) {
                MessageEntry(alert->message());
                sink_.Log(alert->message());
            }
            return;
        }
        case lt::state_changed_alert::alert_type: {
            MessageEntry(alert->message());
            const auto* changed = static_cast<const lt::state_changed_alert*>(alert);
            // Clearing finishReported makes DispatchExtra hold a later files-released event until
            // the new finish has been reported, so the owner does not take the release for the end
            // of the earlier download.
            if (changed->state == lt::torrent_status::downloading ||
                changed->state == lt::torrent_status::checking_files) {
                // Downloading again (a repair, a recheck): the next release waits for the next "finished".
                torrent->finishReported = false;
            }
            if (torrent->Handle().is_valid()) {
                // True when the torrent leaves a check of its files or of its resume data. Going
                // from checking_files to seeding reports the section sizes but no download start;
                // going from checking_files to downloading does both, sizes first.
                const bool checked = changed->prev_state == lt::torrent_status::checking_files ||
                                     changed->prev_state == lt::torrent_status::checking_resume_data;
                // A check that finds everything on disk ends in finished or seeding: its sections are
                // reported too, so the owner's progress comes from what is there.
                if (checked && (changed->state == lt::torrent_status::downloading ||
                                changed->state == lt::torrent_status::finished ||
                                changed->state == lt::torrent_status::seeding)) {
                    torrent->ReportSectionSizes();
                }
                if (checked && changed->state == lt::torrent_status::downloading) {
                    sink->OnDownloadStarted(torrent);
                }
                // 2.0 has no queued-for-checking state: a check starts when the torrent enters
                // checking files from any other state.
                if (changed->state == lt::torrent_status::checking_files &&
                    changed->prev_state != lt::torrent_status::checking_files) {
                    sink->OnCheckingStarted(torrent);
                }
            }
            break;
        }
        case lt::torrent_checked_alert::alert_type: {
            // The pieces the check found: the buckets count from them. The status is read now, so it
            // may already hold pieces downloaded since, whose alerts are still queued.
            lt::torrent_status status;
            // When the status cannot be read, the buckets keep what they had. Only the piece
            // bitfield is asked for, since nothing else of the status is used here.
            if (ReadLibraryStatus(torrent->Handle(), lt::torrent_handle::query_pieces, &status)) {
                torrent->Buckets().set_status_have(status.pieces);
            }
            break;
        }
        case lt::tracker_error_alert::alert_type: {
            ErrorEntry(alert->message());
            const auto* error = static_cast<const lt::tracker_error_alert*>(alert);
            // The flag comes from the HTTP status and the failure text together. A result of 0
            // means the error has no flag of its own: it is logged, and the sink gets no flag
            // call.
            uint32_t flag = TrackerErrorFlag(TrackerHttpStatus(error->error), error->failure_reason());
            if (flag != 0) {
                {
                    Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
                    torrent->Status().SetFlag(flag);
                }
                sink->OnStatusFlag(flag);
            }
            break;
        }
        case lt::tracker_warning_alert::alert_type:
        case lt::peer_ban_alert::alert_type:
            MessageEntry(alert->message());
            break;
        case lt::tracker_reply_alert::alert_type: {
            MessageEntry(alert->message());
            Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
            // Any reply proves the tracker both reachable and willing, so both flags go in one
            // step. The sink gets no OnStatusFlag for this; the change shows in the status itself.
            torrent->Status().ClearFlag(TorrentStatus::DownloadNotAuthorized | TorrentStatus::TrackerNotResponding);
            break;
        }
        case lt::hash_failed_alert::alert_type:
            MessageEntry(alert->message());
            sink->OnHashFailed(torrent, static_cast<int32_t>(static_cast<const lt::hash_failed_alert*>(alert)->piece_index));
            break;
        case lt::peer_error_alert::alert_type:
        case lt::url_seed_alert::alert_type:
            ErrorEntry(alert->message());
            break;
        case lt::torrent_finished_alert::alert_type:
            // Every piece is in, but the last files may still be on their way from their logs into
            // their final places: a finished download has its files where they belong.
            if (torrent->Storage() != nullptr) {
                torrent->Storage()->WaitForCompletions();
            }
            // Read after the wait, and before the finish is reported. The snapshot also refreshes
            // the buckets from the library's pieces, so the wanted_complete test below judges
            // current data, and the owner gets its OnStateChanged ahead of OnTorrentFinished.
            FreshSnapshot(torrent);
            // libtorrent's "finished" of a torrent whose later buckets still wait is not the end.
            if (torrent->Buckets().wanted_complete()) {
                announcer_->announce_now(torrent->Handle());  // "completed" goes at once
                // A wait for peers before the data came is over: a finished download is not inactive.
                bool wasInactive = false;
                {
                    Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
                    // The old value is read under the same lock that clears the flag, so the sink
                    // gets its 0 only if the flag was really set.
                    wasInactive = (torrent->Status().GetFlags() & TorrentStatus::DownloadInactive) != 0;
                    torrent->Status().ClearFlag(TorrentStatus::DownloadInactive);
                }
                if (wasInactive) {
                    sink->OnStatusFlag(0);
                }
                sink->OnTorrentFinished(torrent);
                // From here on a files-released event goes straight to the sink. One that arrived
                // earlier is waiting in releaseHeld and is sent just below, which keeps the order
                // finished, then released.
                torrent->finishReported = true;
                if (torrent->releaseHeld > 0) {
                    torrent->releaseHeld = 0;
                    sink->OnFilesReleased(torrent);
                }
            }
            break;
        case lt::piece_finished_alert::alert_type: {
            auto piece = static_cast<const lt::piece_finished_alert*>(alert)->piece_index;
            // The bucket count is brought up to date before the owner hears of the piece. The
            // return skips the common log call, so a finished piece does not add a line there.
            torrent->Buckets().piece_finished(piece);
            sink->OnPieceFinished(torrent, static_cast<int32_t>(piece));
            return;
        }
        case lt::torrent_paused_alert::alert_type:
            MessageEntry(alert->message());
            announcer_->pause_torrent(torrent->Handle());
            sink->OnTorrentPaused(torrent);
            break;
        case lt::torrent_resumed_alert::alert_type:
            MessageEntry(alert->message());
            announcer_->announce_now(torrent->Handle());  // its peers come with the reply
            sink->OnTorrentResumed(torrent);
            break;
        case lt::file_error_alert::alert_type: {
            ErrorEntry(alert->message());
            int32_t code = FileErrorCode(static_cast<const lt::file_error_alert*>(alert)->error);
            // Lack of space is treated as a state that can pass: it sets a flag that Snapshot
            // clears once there is room. Other known codes go to the sink as errors, and NoError
            // is left to the log.
            if (code == InsufficientSpaceFree) {
                {
                    Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
                    torrent->Status().SetFlag(TorrentStatus::InsufficientSpace);
                }
                sink->OnStatusFlag(TorrentStatus::InsufficientSpace);
            } else if (code != NoError) {
                sink->OnError(code);
            }
            break;
        }
        case lt::external_ip_alert::alert_type:
            // Kept as text; snapshots taken from now on carry it as the torrent's public address.
            externalAddress_ = static_cast<const lt::external_ip_alert*>(alert)->external_address.to_string();
            MessageEntry(alert->message());
            break;
        case lt::listen_failed_alert::alert_type:
            sink_.OnSessionFlag(TorrentStatus::ListeningPortFailed);
            ErrorEntry(alert->message());
            break;
        case lt::listen_succeeded_alert::alert_type: {
            const auto* listening = static_cast<const lt::listen_succeeded_alert*>(alert);
            // The library reports each kind of listening socket separately; the TCP one gives the
            // port that ListenPort returns and the local address text shows. With several TCP
            // sockets the last one reported wins.
            if (listening->socket_type == lt::socket_type_t::tcp) {
                listenPort_.store(listening->port);
            }
            break;
        }
        case lt::portmap_error_alert::alert_type:
            MessageEntry(alert->message());
            // A port mapping belongs to the session and not to one torrent, so its failure is
            // marked on all wrappers, and a later success takes the mark off again.
            SetFlagOnAll(TorrentStatus::PortMappingFailed, true);
            break;
        case lt::portmap_alert::alert_type:
            MessageEntry(alert->message());
            SetFlagOnAll(TorrentStatus::PortMappingFailed, false);
            break;
        case lt::incoming_connection_alert::alert_type:
        case lt::portmap_log_alert::alert_type:
        case lt::lsd_peer_alert::alert_type:
            MessageEntry(alert->message());
            break;
        case lt::state_update_alert::alert_type: {
            // One alert carries the statuses of several torrents. The lock is tried anew for each,
            // so an owner thread that holds the table costs the torrents met in that moment their
            // update and does not block the loop.
            for (const lt::torrent_status& status : static_cast<const lt::state_update_alert*>(alert)->status) {
                if (!status.handle.is_valid()) {
                    continue;
                }
                // While an owner thread holds the table (a removal), this torrent waits a period.
                Zentrova::Lock::Mutex* held = Zentrova::Lock::TryLock(&mutex_);
                if (held == nullptr) {
                    continue;
                }
                auto found = torrents_.find(status.handle);
                // A wrapper marked removed stays in the table until its removal alert, but gets no
                // more snapshots. Snapshot runs here with mutex_ held and locks it again itself,
                // so this path relies on a mutex that the same thread may take twice, and the
                // sink's OnStateChanged is called under it.
                if (found != torrents_.end() && !found->second->removed) {
                    Snapshot(found->second, status);
                }
                // Released by hand, so any new exit from the loop body after the try must unlock
                // first.
                Zentrova::Lock::UnlockMutex(held);
            }
            return;
        }
        default:
            break;
    }
    sink_.Log(alert->message());
}

// The counterpart of Dispatch for this layer's own alerts. Each is tied to a torrent, by handle or
// else by info-hash; without a wrapper in the table it is dropped unlogged. The other cases all
// end at the log call below.
void Downloader::DispatchExtra(const lt_ext::extra_alert* alert) {
    Torrent* torrent = alert->handle.is_valid() ? Find(alert->handle) : FindByHash(alert->info_hash);
    if (torrent == nullptr) {
        return;
    }
    TorrentSink* sink = torrent->Sink();
    std::string message = alert->message();
    if (alert->torrent_name.empty()) {
        // Events of the disk threads know the torrent by its info-hash alone.
        std::unique_ptr<lt_ext::extra_alert> named = alert->clone();
        // The alert is const and its message is built from its own fields, so a clone gets the
        // name and produces the text. The switch below still reads the original.
        named->torrent_name = torrent->Info().name();
        message = named->message();
    }
    switch (alert->type()) {
        case lt_ext::log_alert::alert_type:
        case lt_ext::piece_priorities_changed_alert::alert_type:
            MessageEntry(message);
            break;
        case lt_ext::piece_invalid_alert::alert_type:
            MessageEntry(message);
            sink->OnPieceInvalid(torrent, static_cast<const lt_ext::piece_invalid_alert*>(alert)->piece_index);
            break;
        case lt_ext::download_inactivity_alert::alert_type: {
            MessageEntry(message);
            ++inactivityCount_;
            uint32_t now = static_cast<uint32_t>(Zentrova::Time::MonotonicMs());
            // Limits the tracked event, not the flag. With an interval of 900 the bound is 900000
            // ms: after an event at 1000000, inactivity at 1200000 and 1500000 is just counted,
            // and one at 1950000 sends a count of 3 and starts again from zero. The flag and the
            // sink call below happen for every alert.
            if (now - lastInactivityEventMs_ > inactivityEventIntervalS_ * 1000u) {
                sink_.TrackEvent("Duvaz BitTorrent", "download", "inactivity", static_cast<int32_t>(inactivityCount_));
                inactivityCount_ = 0;
                lastInactivityEventMs_ = now;
            }
            {
                Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
                torrent->Status().SetFlag(TorrentStatus::DownloadInactive);
            }
            sink->OnStatusFlag(TorrentStatus::DownloadInactive);
            break;
        }
        case lt_ext::web_seed_alert::alert_type:
            ErrorEntry(message);
            break;
        case lt_ext::announce_alert::alert_type:
            OnAnnounce(torrent, *static_cast<const lt_ext::announce_alert*>(alert), message);
            break;
        case lt_ext::priority_bucket_complete_alert::alert_type:
            MessageEntry(message);
            sink->OnBucketComplete(torrent, static_cast<const lt_ext::priority_bucket_complete_alert*>(alert)->bucket);
            break;
        case lt_ext::files_released_alert::alert_type:
            // Taken before the failure below is recorded. A snapshot made after it would see the
            // new space flag and releaseAgain, and with enough room would clear both and retry the
            // release at once.
            FreshSnapshot(torrent);
            if (!static_cast<const lt_ext::files_released_alert*>(alert)->written) {
                // Done once the space is back (the snapshot that sees it releases them again).
                torrent->releaseAgain = true;
                bool set = false;
                {
                    Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
                    // Test and set share one lock, and the sink is told only when the flag was not
                    // there before, so repeated failed releases do not repeat the call.
                    set = (torrent->Status().GetFlags() & TorrentStatus::InsufficientSpace) == 0;
                    torrent->Status().SetFlag(TorrentStatus::InsufficientSpace);
                }
                if (set) {
                    sink->OnStatusFlag(TorrentStatus::InsufficientSpace);
                }
            } else if (torrent->Buckets().wanted_complete()) {
                // Files released while later buckets still wait are closed for a moment, not done.
                if (torrent->finishReported) {
                    sink->OnFilesReleased(torrent);
                } else {
                    // The release came ahead of the finish report. A value above zero keeps it
                    // waiting: the finished case in Dispatch sends it right after
                    // OnTorrentFinished and sets this to 0, and ReleaseHeldFiles deals with one
                    // whose finish does not follow.
                    torrent->releaseHeld = 2;
                }
            }
            break;
        default:
            break;
    }
    sink_.Log(message);
}

// Asks the library for a complete status now instead of waiting for the next periodic update. If
// the read fails there is no snapshot, and the sink gets no OnStateChanged.
void Downloader::FreshSnapshot(Torrent* torrent) {
    lt::torrent_status status;
    if (ReadLibraryStatus(torrent->Handle(), lt::status_flags_t::all(), &status)) {
        Snapshot(torrent, status);
    }
}

// Merges the library's status with the web peers' counters and the address texts, stores the
// result in the wrapper, clears the flags whose cause is gone, and reports the state last. The
// status mutex is taken in short steps and is free during each sink call.
void Downloader::Snapshot(Torrent* torrent, const lt::torrent_status& status) {
    // A status queried without its pieces has an empty bitfield. Passing that on would tell the
    // buckets that nothing is there, so they keep their count.
    if (status.pieces.size() > 0) {
        torrent->Buckets().set_status_have(status.pieces);
    }
    DirectCounters counters;
    {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        // Works on a copy, so the function called below stays valid even if SetDirectCounters
        // replaces the member meanwhile.
        counters = directCounters_;
    }
    int64_t directRate = 0;
    int64_t directTotal = 0;
    if (counters) {
        counters(torrent->Handle(), &directRate, &directTotal);
    } else {
        webFetcher_->counters(torrent->Handle(), &directRate, &directTotal);
    }
    std::string local;
    if (!localAddress_.empty()) {
        // The cut comes before the label, so the 31 characters limit the address and port alone
        // and a labelled text may be longer.
        local = Cut(localAddress_ + ":" + std::to_string(listenPort_.load()), 31);
        if (parameters_.labeledTexts) {
            local = FormatText("LocalAddressInfo", local.c_str());
        }
    }
    std::string external = Cut(externalAddress_, 31);
    if (!external.empty() && parameters_.labeledTexts) {
        external = FormatText("PublicAddressInfo", external.c_str());
    }
    // Serves only the inactivity test further down. While the owner is not running it is 0, so
    // traffic in that time does not clear the inactive flag.
    int64_t rate = sink_.IsRunning() ? int64_t{status.download_payload_rate} + directRate : 0;

    // Pieces the web peers hand over never pass libtorrent's payload counters: the snapshot counts them.
    lt::torrent_status withDirect = status;
    // The sum is made in 64 bits and capped, as the library's field is an int: 2000000000 plus
    // 500000000 is stored as 2147483647. The additions go into the copy, so status keeps the
    // library's own figures for LeaveUploadMode.
    withDirect.download_payload_rate = static_cast<int>(
        std::min<int64_t>(int64_t{status.download_payload_rate} + directRate, std::numeric_limits<int>::max()));
    withDirect.total_payload_download += directTotal;
    withDirect.total_download += directTotal;
    TorrentStatus& snapshot = torrent->TakeSnapshot(withDirect);
    uint32_t flags = 0;
    {
        Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
        snapshot.SetDirectDownload(directRate, directTotal);
        snapshot.SetText(TorrentStatus::LocalAddress, local);
        snapshot.SetText(TorrentStatus::PublicAddress, external);
        // Both tests below use this one reading, so clearing the space flag does not disturb the
        // inactivity test. If both flags go in one pass, the sink gets two calls with 0.
        flags = snapshot.GetFlags();
    }
    if ((flags & TorrentStatus::InsufficientSpace) && torrent->HasEnoughSpace()) {
        // Upload mode is left before the flag is cleared and the owner told, so the torrent can
        // fetch again by the time the sink hears of it.
        torrent->LeaveUploadMode(status);
        {
            Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
            snapshot.ClearFlag(TorrentStatus::InsufficientSpace);
        }
        torrent->Sink()->OnStatusFlag(0);
        if (torrent->releaseAgain) {
            // Reset before the retry. If the files still cannot be written, the files-released
            // alert comes back with written false and sets it again.
            torrent->releaseAgain = false;
            torrent->ReleaseFiles();
        }
    }
    // Traffic of either kind ends inactivity: a library rate of 0 with a web peer rate of 1 is
    // enough.
    if ((flags & TorrentStatus::DownloadInactive) && rate > 0) {
        {
            Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
            snapshot.ClearFlag(TorrentStatus::DownloadInactive);
        }
        torrent->Sink()->OnStatusFlag(0);
    }
    {
        Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
        // A status has just arrived, which ends a lost connection. This is done without an
        // OnStatusFlag call; the owner sees it in the snapshot passed next.
        snapshot.ClearFlag(TorrentStatus::ConnectionLost);
    }
    torrent->Sink()->OnStateChanged(torrent, snapshot);
}

// Handles the result of an announce made by this layer's own tracker client, with the same flags
// as the library's tracker alerts in Dispatch. A warning is recorded and leaves the flags as they
// are.
void Downloader::OnAnnounce(Torrent* torrent, const lt_ext::announce_alert& alert, const std::string& message) {
    switch (alert.outcome) {
        case lt_ext::announce_alert::kind::reply:
            MessageEntry(message);
            // A threshold of 0 or less leaves the current setting alone. The settings lock ends
            // with this block, before the status mutex is taken, so the two are not held together
            // here.
            if (alert.threshold > 0) {
                // The fetcher has it already; kept so that a later settings change does not undo it.
                Zentrova::Lock::ScopedLock lock(&settingsMutex_);
                settings_.extensions.direct_download_threshold = alert.threshold;
            }
            {
                Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
                torrent->Status().ClearFlag(TorrentStatus::DownloadNotAuthorized | TorrentStatus::TrackerNotResponding);
            }
            break;
        case lt_ext::announce_alert::kind::warning:
            MessageEntry(message);
            break;
        case lt_ext::announce_alert::kind::error: {
            ErrorEntry(message);
            // An error adds at most the one flag that its status and text give, and nothing here
            // removes the other. Both stay until a reply clears them.
            uint32_t flag = TrackerErrorFlag(static_cast<int32_t>(alert.status), alert.text);
            if (flag != 0) {
                {
                    Zentrova::Lock::ScopedLock lock(torrent->StatusMutex());
                    torrent->Status().SetFlag(flag);
                }
                torrent->Sink()->OnStatusFlag(flag);
            }
            break;
        }
    }
}

}  // namespace Shared::BitTorrent
