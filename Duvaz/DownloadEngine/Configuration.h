// The download engine's two configurations. Downloader::Configuration answers the BitTorrent layer's
// numbered settings (SettingNames.h) from the agent's settings store, read at every call, and from a
// few fields of its own; Downloader::TorrentConfiguration carries the settings of one torrent
// download, copied from the engine's default for each download and filled before the torrent is
// added. Both are counted objects. The change log of the configuration has its own lock. Of a torrent
// configuration, the fields that requests change while the download runs (kind, limits, stop-at-bin,
// thresholds) are safe to read from any thread; the others are filled before the torrent is added.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "System/Lock/Lock.h"

namespace Duvaz {
class Settings;
}

namespace Downloader {

class TorrentConfiguration : public Zentrova::Lock::RefCounted {
public:
    using Ptr = Zentrova::Lock::RefPtr<TorrentConfiguration>;

    // Download kinds.
    enum Kind : int32_t { kUnthrottled = 0, kUpdate = 1, kBackground = 2, kOwnLimits = 3 };
    static constexpr int32_t kNoThreshold = 2147483647;
    static constexpr int32_t kNoStopBin = -1;

    TorrentConfiguration();
    // Copies every field but the region, which the copy starts empty; the copy's count starts at 0.
    TorrentConfiguration(const TorrentConfiguration& other);
    TorrentConfiguration& operator=(const TorrentConfiguration&) = delete;
    ~TorrentConfiguration() override = default;

    void SetReservedFlag(bool flag) { reservedFlag_ = flag; }
    bool GetReservedFlag() const { return reservedFlag_; }
    // Only for the on-demand repair of game data: the torrent's present pieces are read and checked.
    void SetRepairMode(bool repair) { repair_ = repair; }
    bool GetRepairMode() const { return repair_; }
    void SetUseSparse(bool sparse) { sparse_ = sparse; }
    bool GetUseSparse() const { return sparse_; }
    // The priority bin at which the download pauses itself; -1 for none. Once used it goes back to -1,
    // unless a new one was set meanwhile.
    int32_t GetStopAtBin() const { return stopAtBin_.load(); }
    void SetStopAtBin(int32_t bin) { stopAtBin_.store(bin); }
    void ClearStopAtBin(int32_t used) { stopAtBin_.compare_exchange_strong(used, kNoStopBin); }

    int32_t GetKind() const { return kind_.load(); }
    void SetKind(int32_t kind) { kind_.store(kind); }
    // The rate limits (bytes per second, 0 for none) and the connection limit of the download.
    int32_t GetDownloadLimit() const { return GetLimits().first; }
    int32_t GetUploadLimit() const { return GetLimits().second; }
    // Both limits as one change sets them: download, upload.
    std::pair<int32_t, int32_t> GetLimits() const;
    void SetLimits(int32_t download, int32_t upload);
    int32_t GetConnectionLimit() const { return connectionLimit_.load(); }
    void SetConnectionLimit(int32_t limit) { connectionLimit_.store(limit); }
    int32_t GetReservedInt() const { return reservedInt_; }
    void SetReservedInt(int32_t value) { reservedInt_ = value; }
    const std::string& GetReservedText() const { return reservedText_; }
    void SetReservedText(const std::string& text) { reservedText_ = text; }

    // The path of the download's file-priority document; null when there is none.
    void SetPriorityFile(const std::string& path) { priorityFile_ = path; }
    const char* GetPriorityFile() const { return priorityFile_.empty() ? nullptr : priorityFile_.c_str(); }

    // Replaces the thresholds with the list, then pads it with kNoThreshold to at least two entries.
    void SetThresholds(const std::vector<int32_t>& thresholds);
    std::vector<int32_t> GetThresholds() const;
    int32_t GetFirstThreshold() const;
    int32_t GetSecondThreshold() const;

    // The content tags: SetTags replaces the list, AddTags appends to it.
    template <class Iterator>
    void SetTags(Iterator first, Iterator last) {
        tags_.assign(first, last);
    }
    template <class Iterator>
    void AddTags(Iterator first, Iterator last) {
        tags_.insert(tags_.end(), first, last);
    }
    void SetTags(const std::list<std::string>& tags) { SetTags(tags.begin(), tags.end()); }
    void AddTags(const std::list<std::string>& tags) { AddTags(tags.begin(), tags.end()); }
    const std::list<std::string>& GetTags() const { return tags_; }
    // Whether one tag is exactly "NEXT".
    bool HasNextTag() const;

    // The region entry of the torrent's extensions; null when there is none.
    void SetRegion(const std::string& region) { region_ = region; }
    const char* GetRegion() const { return region_.empty() ? nullptr : region_.c_str(); }

private:
    bool reservedFlag_ = false;
    bool repair_ = false;
    bool sparse_ = false;
    std::atomic<int32_t> stopAtBin_{kNoStopBin};
    std::atomic<int32_t> kind_{kUnthrottled};
    std::atomic<int32_t> connectionLimit_{0};
    int32_t reservedInt_ = 0;
    std::string reservedText_;
    std::string priorityFile_;
    // Guards the limits and the thresholds, which change in groups.
    mutable std::mutex mutex_;
    int32_t downloadLimit_ = 0;
    int32_t uploadLimit_ = 0;
    std::vector<int32_t> thresholds_{kNoThreshold, kNoThreshold};
    std::list<std::string> tags_;
    std::string region_;
};

class Configuration : public Zentrova::Lock::RefCounted {
public:
    using Ptr = Zentrova::Lock::RefPtr<Configuration>;

    static constexpr int32_t kDefaultConnectionsLimit = 100;
    static constexpr int32_t kDefaultListenPortMin = 6881;
    static constexpr int32_t kDefaultListenPortMax = 6999;
    // The default of "ReportBucket": the statistics object store's bucket.
    static constexpr const char kDefaultReportBucket[] = "downloadstats.zentrova.com";

    // Over the process-wide settings store; stores the default of every key that is missing.
    Configuration();
    // Over another store (tests).
    explicit Configuration(Duvaz::Settings& store);
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;
    ~Configuration() override;

    // The store's text for a setting number's key ("" stored when missing); its atoi value; true
    // only for the text "1".
    std::string GetStoreText(int32_t number) const;
    int32_t GetStoreInt(int32_t number) const;
    bool GetStoreBool(int32_t number) const;

    // The BitTorrent layer's readers: true when the number is answered for that type, the value
    // written only then.
    bool GetBoolSetting(int32_t number, bool& value) const;
    bool GetIntSetting(int32_t number, int32_t& value) const;
    bool GetStringSetting(int32_t number, std::string& value) const;

    std::string GetReportHost() const;
    std::string GetReportBucket() const;
    int32_t GetReportStatsInterval() const;
    int32_t GetReportSubmissionInterval() const;
    std::pair<int32_t, int32_t> GetListenPortRange() const { return {listenPortMin_, listenPortMax_}; }
    int32_t GetConnectionsLimit() const { return connectionLimit_; }

    bool GetUseLocalServiceDiscovery() const { return useLocalServiceDiscovery_; }
    bool IsUpdateP2PEnabled() const { return updateP2PEnabled_; }
    // Each setter appends "Change <name> - previous: <old> new: <new>" to the change log first.
    void SetUseLocalServiceDiscovery(bool flag);
    void SetUpdateP2PEnabled(bool flag);
    // Answers the pending flag and clears it.
    bool TakePendingFlag();

    void AppendLog(const std::string& text);
    bool HasChangeLog() const;
    // Exchanges the caller's list with the change log.
    void TakeChangeLog(std::list<std::string>& lines);
    void ClearChangeLog();

private:
    void StoreDefaults();

    bool useLocalServiceDiscovery_ = true;
    bool updateP2PEnabled_ = true;
    bool pendingFlag_ = false;
    bool fullFileCheck_ = false;
    int32_t downloadRateLimit_ = 0;
    int32_t uploadRateLimit_ = 0;
    int32_t connectionLimit_ = kDefaultConnectionsLimit;
    int32_t listenPortMin_ = kDefaultListenPortMin;
    int32_t listenPortMax_ = kDefaultListenPortMax;
    std::list<std::string> changeLog_;
    mutable Zentrova::Lock::Mutex logMutex_;
    Duvaz::Settings& store_;
};

}  // namespace Downloader
