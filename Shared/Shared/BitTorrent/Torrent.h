// One torrent of the downloader, as its owner sees it: made by Downloader::AddTorrent, handed to the
// owner's TorrentSink from OnTorrentAdded to OnTorrentRemoved, after which the downloader deletes
// it. Through it the owner pauses and resumes the download, changes its thresholds and priorities,
// lists its files and reads its status. Operations are safe from the owner's threads and the
// downloader thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/peer_info.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "Shared/Shared/BitTorrent/DownloadManifest.h"
#include "Shared/Shared/BitTorrent/TorrentStatus.h"
#include "System/Lock/Lock.h"
#include "libtorrent-extensions/priority_buckets.hpp"
#include "libtorrent-extensions/torrent_file_keys.hpp"

namespace Shared::BitTorrent {

class TorrentSink;
class TorrentStorage;

// One file of the list handed to the owner.
struct FileInfo {
    int32_t firstPiece = 0;  // the file's offset / piece length
    int32_t endPiece = 0;    // (offset + size) / piece length, not reduced by one
    std::string path;        // the save path joined with the file's path, '/' separated
};

// The library status of a handle; false when its torrent is gone.
bool ReadLibraryStatus(const lt::torrent_handle& handle, lt::status_flags_t flags, lt::torrent_status* status);

class Torrent {
public:
    // The downloader's side: a wrapper for an added torrent, with its manifest applied (the priority
    // file loaded, the thresholds set, piece priorities and bucket bounds handed to the torrent).
    Torrent(TorrentSink* sink, std::shared_ptr<const lt::torrent_info> info, lt_ext::torrent_keys keys,
            const lt::torrent_handle& handle, std::shared_ptr<TorrentStorage> storage, const std::string& savePath,
            int32_t firstThreshold, int32_t secondThreshold, const char* priorityFile,
            lt_ext::extra_alert_queue* alerts, std::shared_ptr<lt_ext::bucket_link> gate = nullptr);
    ~Torrent();
    Torrent(const Torrent&) = delete;
    Torrent& operator=(const Torrent&) = delete;

    // A pause keeps the peers the torrent was connected or connecting to, and the resume gives them
    // back to libtorrent as new peers: its pause counts a connection attempt it cut short as a failed
    // one, whose peer would otherwise wait libtorrent's reconnect time (a minute) after the resume.
    void Pause();
    void Resume();
    // The manifest's thresholds of priorities 2 and 4; then the bucket bounds and the section sizes.
    void SetThresholds(int32_t first, int32_t second);
    void PrioritizeBins(const std::vector<int32_t>& levels);
    void PrioritizeFiles(const std::vector<std::string>& names);
    // The files the download's tags select, without alignment files.
    void GetFiles(std::vector<FileInfo>* files) const;
    // -1 when there is no torrent info.
    int32_t GetPieceLength() const;
    bool HasNextFiles() const { return hasNextFiles_; }
    // A copy of the last snapshot.
    TorrentStatus GetStatus() const;
    // The state code of the torrent's current library status (TorrentStatus::StateOf).
    int32_t GetState() const;
    bool HasEnoughSpace();
    bool InvalidatePiece(int32_t piece);

    bool operator==(const Torrent& other) const { return handle_ == other.handle_; }
    void ForceRecheck();
    // The "download label" when there is one, else the torrent's name.
    std::string GetDisplayName() const;
    std::string GetInfoHashText() const;
    void SetPriorityBuckets(const std::vector<uint32_t>& boundaries);
    // Kind 1: "launch target"; kind 2: "mac launch target"; other kinds: "".
    std::string GetLaunchTarget(int32_t kind) const;
    int32_t GetDownloadType() const { return keys_.download_type; }
    int32_t GetAutolaunch() const { return keys_.autolaunch; }
    // Connects to a peer at an IPv4 address text; false for an address that is not one.
    bool ConnectPeer(const std::string& address, uint16_t port);
    void SetLimits(int32_t download, int32_t upload, int32_t connections);

    const lt::torrent_handle& Handle() const { return handle_; }
    const lt::sha1_hash& InfoHash() const { return infoHash_; }
    TorrentSink* Sink() const { return sink_; }
    lt_ext::priority_buckets& Buckets() { return *buckets_; }
    const lt_ext::torrent_keys& Keys() const { return keys_; }
    const std::shared_ptr<TorrentStorage>& Storage() const { return storage_; }
    const lt::torrent_info& Info() const { return *info_; }

    // ---- The downloader's side -----------------------------------------------------------------
    // Computes the section sizes from the pieces libtorrent has and hands them to the sink.
    void ReportSectionSizes();
    // Copies a library status in, with the wanted bytes counted from the manifest and the
    // intermediate "finished" of a torrent whose later pieces wait hidden; returns the copy.
    TorrentStatus& TakeSnapshot(const lt::torrent_status& status);
    // Hides libtorrent's "finished" while wanted pieces are missing (later buckets wait at 0).
    void HideIntermediateFinish(lt::torrent_status* status) const;
    // Out of upload mode once space is back. A torrent whose check failed for want of space has its
    // error cleared, and libtorrent's pause of it ends unless the owner paused it too: the check then
    // runs again and the download goes on.
    void LeaveUploadMode(const lt::torrent_status& status);
    TorrentStatus& Status() { return status_; }
    Zentrova::Lock::Mutex* StatusMutex() { return &statusMutex_; }
    bool removed = false;  // guarded by the downloader's mutex
    // Monotonic milliseconds of the torrent's last download payload (the inactivity test).
    uint64_t lastActivityMs = 0;
    // Downloader thread only. libtorrent posts "finished" before it has the files released, but the
    // release reaches the downloader through its own queue and may come first: it is held until
    // "finished" was sent, at most two passes (releaseHeld counts them down).
    bool finishReported = false;
    int releaseHeld = 0;
    // The release found data that a full disk held back: released again once space is back.
    bool releaseAgain = false;
    // Asks libtorrent to release the files again (our disk I/O then writes what waited).
    void ReleaseFiles();
    // The two halves of Pause and Resume, for the downloader's pause of the whole session.
    void KeepPeersForResume();
    void RetryKeptPeers();

private:
    void ApplyPiecePriorities();
    void ApplyBucketBounds();

    std::shared_ptr<const lt::torrent_info> info_;
    lt_ext::torrent_keys keys_;
    lt::torrent_handle handle_;
    lt::sha1_hash infoHash_;
    TorrentSink* sink_;
    std::shared_ptr<TorrentStorage> storage_;
    std::string savePath_;
    mutable Zentrova::Lock::Mutex statusMutex_;
    TorrentStatus status_;
    mutable Zentrova::Lock::Mutex manifestMutex_;
    DownloadManifest manifest_;
    bool hasNextFiles_ = false;
    std::unique_ptr<lt_ext::priority_buckets> buckets_;
    // The torrent's level gate plugin reaches buckets_ through it while they live.
    std::shared_ptr<lt_ext::bucket_link> gate_;
    // The peers a pause dropped that we had connected to; clearPeers_ when it dropped any at all.
    Zentrova::Lock::Mutex peersMutex_;
    struct KeptPeer {
        lt::tcp::endpoint endpoint;
        lt::peer_source_flags_t source;
        lt::pex_flags_t flags;  // uTP only when it was connected or connecting over uTP
    };
    std::vector<KeptPeer> keptPeers_;
    bool clearPeers_ = false;
    // The owner's last word was Pause (a torrent is added paused); guarded by pauseMutex_, held
    // across the libtorrent call so that our resume cannot overtake the owner's pause.
    Zentrova::Lock::Mutex pauseMutex_;
    bool pausedByOwner_ = true;
    void ResumeHandle();
};

}  // namespace Shared::BitTorrent
