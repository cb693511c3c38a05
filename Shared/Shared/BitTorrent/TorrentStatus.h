// The status of one torrent as the downloader reports it: libtorrent's status record of the last
// snapshot, address texts, status flags, the piece count, and the wanted bytes counted from the
// download manifest (libtorrent counts only pieces whose priority is not 0, and pieces of later
// buckets wait at 0). A value record: the owner copies it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <libtorrent/torrent_status.hpp>

namespace Shared::BitTorrent {

class TorrentStatus {
public:
    enum Flag : uint32_t {
        ConnectionLost = 1,
        DownloadNotAuthorized = 2,
        DownloadExpired = 4,
        TrackerError = 8,
        TrackerNotResponding = 32,
        InsufficientSpace = 512,
        PortMappingFailed = 1024,
        ListeningPortFailed = 2048,  // session-wide: only ever sent to the NotificationSink
        DownloadInactive = 8192,
    };
    enum TextKey : int32_t { PublicAddress = 2, LocalAddress = 3 };

    // The text of a key; "" for one never written.
    std::string GetText(int32_t key) const;
    void SetText(int32_t key, const std::string& text);

    uint32_t GetFlags() const { return flags_; }
    void SetFlag(uint32_t mask) { flags_ |= mask; }
    void ClearFlag(uint32_t mask) { flags_ &= ~mask; }
    // Sets ConnectionLost when the passive network test finds the network down.
    void SetNoNetworkFlag();

    int32_t GetPieceCount() const { return pieceCount_; }
    void SetPieceCount(int32_t count) { pieceCount_ = count; }

    int64_t GetTotalWanted() const { return totalWanted_; }
    int64_t GetTotalWantedDone() const { return totalWantedDone_; }
    int64_t GetRemaining() const { return totalWanted_ - totalWantedDone_; }
    // Wanted done over wanted; 0 when nothing is wanted.
    double GetProgress() const;
    float GetLibraryProgress() const { return status_.progress; }
    int64_t GetTotalPayloadDownload() const { return status_.total_payload_download; }
    int64_t GetTotalPayloadUpload() const { return status_.total_payload_upload; }
    int32_t GetDownloadRate() const { return status_.download_payload_rate; }
    int32_t GetUploadRate() const { return status_.upload_payload_rate; }
    // What the web peers fetched over HTTP: the 5-second rate and the total.
    int64_t GetDirectDownloadTotal() const { return totalDirectDownload_; }
    int64_t GetDirectDownloadRate() const { return directDownloadRate_; }
    int64_t GetPeerDownloadTotal() const { return GetTotalPayloadDownload() - totalDirectDownload_; }
    int64_t GetPeerDownloadRate() const { return int64_t{GetDownloadRate()} - directDownloadRate_; }

    // The owner's state code of a library status: 4 paused; 1 metadata, allocating or checking resume
    // data; 2 checking files; 3 downloading; 5 seeding; 6 finished; else 0.
    static int32_t StateOf(const lt::torrent_status& status);
    // The phase code of the validation status: 0 (checking resume data), 2 (checking files), 3
    // (metadata, downloading), 4 (finished, seeding), else -1.
    static int32_t PhaseOf(const lt::torrent_status& status);
    int32_t GetState() const { return StateOf(status_); }
    int32_t GetPhase() const { return PhaseOf(status_); }

    const lt::torrent_status& LibraryStatus() const { return status_; }
    // The snapshot's parts.
    void SetLibraryStatus(const lt::torrent_status& status) { status_ = status; }
    void SetWanted(int64_t total, int64_t done) {
        totalWanted_ = total;
        totalWantedDone_ = done;
    }
    void SetDirectDownload(int64_t rate, int64_t total) {
        directDownloadRate_ = rate;
        totalDirectDownload_ = total;
    }

private:
    std::map<int32_t, std::string> texts_;
    uint32_t flags_ = 0;
    int32_t pieceCount_ = 0;
    lt::torrent_status status_;
    int64_t directDownloadRate_ = 0;
    int64_t totalDirectDownload_ = 0;
    int64_t totalWanted_ = 0;
    int64_t totalWantedDone_ = 0;
};

}  // namespace Shared::BitTorrent
