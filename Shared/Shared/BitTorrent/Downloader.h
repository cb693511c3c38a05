// The layer between the agent and libtorrent: one per process. It owns the session (with this
// system's disk I/O), the statistics logger, the table of running torrents and one thread,
// "Shared::BitTorrent::Downloader::Thread", that takes the session's alerts and this layer's extra
// alerts, turns them into calls of the owner's sinks, and asks for status updates once a period.
//
// The owner's threads call the entry points (the agent serialises them); every sink call except
// OnTorrentAdded comes from the downloader thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "Shared/Shared/BitTorrent/Config.h"
#include "Shared/Shared/BitTorrent/NotificationSink.h"
#include "Shared/Shared/BitTorrent/Torrent.h"
#include "Shared/Shared/BitTorrent/TorrentSink.h"
#include "Shared/Shared/BitTorrent/ZenDiskIO.h"
#include "libtorrent-extensions/announcer.hpp"
#include "System/Lock/Lock.h"
#include "System/Thread/Thread.h"
#include "libtorrent-extensions/extra_alerts.hpp"
#include "libtorrent-extensions/p2p_switch.hpp"
#include "libtorrent-extensions/stats_logger.hpp"
#include "libtorrent-extensions/web_peer.hpp"

namespace Shared::BitTorrent {

// Starts a named thread (the agent's wraps Zentrova::Thread::Create with flags 0 and the default
// stack); false when it could not.
using ThreadStarter = bool (*)(Zentrova::Thread::Entry entry, void* argument,
                               Zentrova::Thread::ThreadHandle** handle, const char* name);

struct DownloaderParameters {
    // The owner's version, in the peer id after "ZT" (each number 0 to 35).
    int32_t versionMajor = 0;
    int32_t versionMinor = 0;
    int32_t versionRevision = 0;
    int32_t versionTag = 0;
    // The listen port range ("ListenPortMin", "ListenPortMax"); 0, 0 lets the system choose.
    std::pair<int32_t, int32_t> listenPorts{6881, 6999};
    // The statistics report (settings 26 to 29) and the texts of its header.
    std::string reportHost;
    std::string reportBucket;
    int32_t statsInterval = 1;
    int32_t submitInterval = 1;
    std::string osVersion;
    std::string applicationDirectory;
    std::string versionText;
    // The report public key (DER SubjectPublicKeyInfo) and the object store's credentials; without a
    // key no report is made.
    std::vector<uint8_t> reportKey;
    lt_ext::object_store_credentials reportCredentials;
    bool reportHttps = false;
    ThreadStarter threadStarter = nullptr;  // null: Zentrova::Thread::Create
    uint32_t updatePeriodMs = 1000;
    // The status snapshot writes its address texts with their labels.
    bool labeledTexts = false;

    // Beyond the owner's settings (tests and tools).
    std::string listenAddress = "0.0.0.0";
    // Applied last over the session's settings (tests turn off what a loopback run does not need).
    std::optional<lt::settings_pack> sessionOverrides;
    int diskThreads = 4;
    // The longest wait of a removal for the last statistics upload.
    uint32_t submitWaitMs = 35000;
    // The longest wait of the end for the trackers' answers to its "stopped" announces (all together).
    uint32_t stopAnnounceBudgetMs = 2000;
    // Makes the statistics logger; null: lt_ext::make_stats_logger.
    std::function<std::shared_ptr<lt_ext::zentrova_stats_logger>(
        lt::session&, const lt_ext::zentrova_stats_logger::parameters&)>
        statsLoggerFactory;
};

// The downloader speaks only on the loopback and looks up nothing: it listens on 127.0.0.1, with no
// DHT, local peer discovery or port mapping (the agent's "bt_loopback_only", tests, tools).
void RestrictToLoopback(DownloaderParameters& parameters);

// The performance-warning rate limit: true (and now taken as the code's report time) when the code has
// a slot and its last report is at least 120 seconds old.
bool PerformanceReportDue(uint32_t* reportTimes, size_t slots, int code, uint32_t nowSeconds);

class Downloader final : private StorageEventSink {
public:
    // The alert categories the session reports (libtorrent 2.0's names for what the downloader
    // handles), and the progress category of the extra alerts.
    static lt::alert_category_t AlertMask();
    // The listen interfaces text of an address and a port range: "address:first" (2.0 tries the
    // ports after it itself, max_retry_port_bind).
    static std::string ListenInterfaces(const std::string& address, std::pair<int32_t, int32_t> ports);
    // Tracker errors: the HTTP status of the reply (0 when no HTTP answer came; 200 for a reply that
    // carried a failure reason or could not be read), and the status flag of a status and message.
    static int32_t TrackerHttpStatus(const lt::error_code& error);
    static uint32_t TrackerErrorFlag(int32_t httpStatus, const std::string& message);
    // The error code of a file error (0: only logged).
    static int32_t FileErrorCode(const lt::error_code& error);

    // Builds the downloader and starts its thread; failures of the library or of an allocation
    // throw. config and sink must outlive it.
    static void Create(Downloader** out, Config& config, NotificationSink& sink, const DownloaderParameters& parameters);
    // Deletes the downloader (if any) and sets the pointer to null. Returns after the thread ended and
    // the trackers of the torrents still added were sent "stopped" (within stopAnnounceBudgetMs).
    static void Destroy(Downloader*& downloader);
    ~Downloader() override;
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    void ApplyConfig(Config& config);
    void SetP2PEnabled(bool enabled);
    // Read by the adds that follow: their check hashes every present piece.
    void SetFullFileCheck(bool enabled);
    // 0 removes a limit.
    void SetLimits(int32_t download, int32_t localDownload, int32_t upload, int32_t localUpload, int32_t connections);
    void Pause();
    void Resume();

    struct AddOptions {
        TorrentSink* sink = nullptr;
        const char* savePath = nullptr;      // null: ""
        const char* priorityFile = nullptr;  // null: none
        std::vector<std::string> tags;
        int32_t firstThreshold = 2147483647;
        int32_t secondThreshold = 2147483647;
        bool statistics = false;
        const char* region = nullptr;
        bool addPaused = true;
        bool sparse = false;
    };
    // Each returns the new wrapper, or null: an unreadable torrent, an add the library refuses (its
    // message goes to the sink's log), or a torrent already in the table (the first wrapper stays).
    Torrent* AddTorrentFile(const char* torrentPath, const AddOptions& options);
    Torrent* AddTorrentBuffer(const char* data, size_t length, const AddOptions& options);
    // A torrent already parsed: only the keys inside its info section are known.
    Torrent* AddTorrentInfo(std::shared_ptr<lt::torrent_info> info, const AddOptions& options);
    // The wrapper stays until the library reports the removal (OnTorrentRemoved).
    void RemoveTorrent(Torrent* torrent);

    static const char* SettingName(int32_t number);

    // ---- For the layers built on the downloader ------------------------------------------------
    lt::session& Session() { return *session_; }
    lt_ext::extra_alert_queue& ExtraAlerts() { return extraAlerts_; }
    // The current settings (a copy).
    SessionSettings GetSettings() const;
    uint16_t ListenPort() const { return listenPort_.load(); }
    // The counters of the web peers' HTTP fetches of a torrent: its 5-second rate and its total.
    using DirectCounters = std::function<void(const lt::torrent_handle&, int64_t* rate, int64_t* total)>;
    void SetDirectCounters(DirectCounters counters);
    // The wrappers in the table (tests).
    size_t TorrentCount() const;
    // The web seeds of the content servers (the torrent file's direct seeds are added with the torrent).
    lt_ext::web_fetcher& WebSeeds() { return *webFetcher_; }

private:
    Downloader(Config& config, NotificationSink& sink, const DownloaderParameters& parameters);

    class SinkLogCallback;
    class Completion;

    static int32_t ThreadEntry(void* self);
    void ThreadBody();
    void ProcessAlerts();
    void Dispatch(const lt::alert* alert);
    void DispatchExtra(const lt_ext::extra_alert* alert);
    // A reply clears the tracker flags; an error sets the flag its HTTP status gives.
    void OnAnnounce(Torrent* torrent, const lt_ext::announce_alert& alert, const std::string& message);
    void CheckInactivity();
    // A paused torrent gets no status updates: one that holds the space flag gets its snapshot from
    // here once there is room.
    void CheckSpaceOfPausedTorrents();

    Torrent* AddParsed(std::shared_ptr<lt::torrent_info> info, lt_ext::torrent_keys keys, const AddOptions& options);
    void ApplySettings(const SessionSettings& settings);
    template <class Change>
    void ChangeSettings(Change change);

    // The table's wrapper of a handle or info-hash, under the mutex; null when absent.
    Torrent* Find(const lt::torrent_handle& handle);
    Torrent* FindByHash(const lt::sha1_hash& infoHash);
    void Snapshot(Torrent* torrent, const lt::torrent_status& status);
    void FreshSnapshot(Torrent* torrent);
    void MessageEntry(const std::string& text);
    void ErrorEntry(const std::string& text);
    void SetFlagOnAll(uint32_t flag, bool set);

    // StorageEventSink (disk threads): queued as extra alerts.
    void OnFilesReleased(const lt::sha1_hash& infoHash, bool written) override;
    // Sends the releases that waited for their torrent's "finished" longer than a pass.
    void ReleaseHeldFiles();
    void OnPieceInvalid(const lt::sha1_hash& infoHash, lt::piece_index_t piece) override;

    Config& config_;
    NotificationSink& sink_;
    DownloaderParameters parameters_;
    std::shared_ptr<TorrentStorageRegistry> registry_;
    lt_ext::extra_alert_queue extraAlerts_;
    std::unique_ptr<lt::session> session_;
    std::unique_ptr<SinkLogCallback> logCallback_;
    std::shared_ptr<lt_ext::zentrova_stats_logger> statsLogger_;
    std::string externalAddress_;
    // Monotonic seconds of each performance warning's last report.
    uint32_t performanceReportTimes_[lt::performance_alert::num_warnings] = {};
    Zentrova::Thread::ThreadHandle* thread_ = nullptr;
    std::map<lt::torrent_handle, Torrent*> torrents_;
    mutable Zentrova::Lock::Mutex mutex_;
    std::string savePath_;
    uint32_t lastInactivityEventMs_ = 0;
    // The thread's one event: the destructor's signal (with stopping_) and new alerts.
    Zentrova::Thread::Event wakeEvent_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint16_t> listenPort_{0};
    uint32_t inactivityCount_ = 0;
    std::string localAddress_;
    uint32_t inactivityEventIntervalS_ = 900;
    mutable Zentrova::Lock::Mutex settingsMutex_;
    // Held by the thread while it dispatches, and by an add until its OnTorrentAdded returned.
    Zentrova::Lock::Mutex dispatchMutex_;
    SessionSettings settings_;
    DirectCounters directCounters_;
    std::unique_ptr<lt_ext::web_fetcher> webFetcher_;
    // The torrents' tracker client (libtorrent is given no trackers).
    std::unique_ptr<lt_ext::announcer> announcer_;
    lt_ext::p2p_switch p2p_;
    // Whether the DHT and local peer discovery run while BitTorrent peers are on (under settingsMutex_).
    bool dhtWanted_ = true;
    bool lsdWanted_ = true;
};

}  // namespace Shared::BitTorrent
