/*
 * Seeds the settings store with defaults, then answers numbered settings by switching on the
 * number and on the type asked for. An answer comes from the store, parsed afresh at each call,
 * from a field of the object, or from a constant; a false return means the number is not answered
 * for that type. The change log has a mutex of its own, which the flag setters take through
 * AppendLog. The per-torrent record works separately: single values that change during a download
 * are atomics, while limits and thresholds share one mutex so that each group changes as a whole.
 */
#include "Duvaz/DownloadEngine/Configuration.h"

#include <cstdlib>

#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Util.h"
#include "Shared/Shared/BitTorrent/SettingNames.h"

namespace Downloader {

namespace BT = Shared::BitTorrent;

// ---- TorrentConfiguration ----------------------------------------------------------------------

TorrentConfiguration::TorrentConfiguration() = default;

// The base is default-constructed, not copied, so the new object does not inherit the source's
// reference count. Atomics are loaded one by one and the plain fields are read without a lock, so
// the source's plain fields must not be changing during the copy.
TorrentConfiguration::TorrentConfiguration(const TorrentConfiguration& other)
    : Zentrova::Lock::RefCounted(),
      reservedFlag_(other.reservedFlag_),
      repair_(other.repair_),
      sparse_(other.sparse_),
      stopAtBin_(other.GetStopAtBin()),
      kind_(other.GetKind()),
      connectionLimit_(other.GetConnectionLimit()),
      reservedInt_(other.reservedInt_),
      reservedText_(other.reservedText_),
      priorityFile_(other.priorityFile_),
      tags_(other.tags_) {
    // Limits and thresholds are copied in the body because the source's mutex has to be held
    // across all three. In the initializer list a concurrent SetLimits could leave the copy with a
    // new download limit and an old upload limit.
    std::lock_guard<std::mutex> lock(other.mutex_);
    downloadLimit_ = other.downloadLimit_;
    uploadLimit_ = other.uploadLimit_;
    thresholds_ = other.thresholds_;
}

// Returns both values from one locked read. Separate calls to GetDownloadLimit and GetUploadLimit
// lock twice and can straddle a SetLimits.
std::pair<int32_t, int32_t> TorrentConfiguration::GetLimits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {downloadLimit_, uploadLimit_};
}

void TorrentConfiguration::SetLimits(int32_t download, int32_t upload) {
    std::lock_guard<std::mutex> lock(mutex_);
    downloadLimit_ = download;
    uploadLimit_ = upload;
}

void TorrentConfiguration::SetThresholds(const std::vector<int32_t>& thresholds) {
    std::lock_guard<std::mutex> lock(mutex_);
    thresholds_ = thresholds;
    // An empty list becomes two kNoThreshold entries, {5} becomes {5, 2147483647}, and a list of
    // three stays as it is.
    while (thresholds_.size() < 2) {
        thresholds_.push_back(kNoThreshold);
    }
}

std::vector<int32_t> TorrentConfiguration::GetThresholds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thresholds_;
}

int32_t TorrentConfiguration::GetFirstThreshold() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The initial value and SetThresholds both keep at least two entries, so the size check here
    // and in GetSecondThreshold only guards that rule.
    return thresholds_.empty() ? kNoThreshold : thresholds_[0];
}

int32_t TorrentConfiguration::GetSecondThreshold() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thresholds_.size() < 2 ? kNoThreshold : thresholds_[1];
}

// The comparison is exact and case-sensitive: "next" or "NEXT1" does not count.
bool TorrentConfiguration::HasNextTag() const {
    for (const std::string& tag : tags_) {
        if (tag == "NEXT") {
            return true;
        }
    }
    return false;
}

// ---- Configuration -----------------------------------------------------------------------------

Configuration::Configuration() : Configuration(Duvaz::Settings::Instance()) {}

// The store is kept by reference and must outlive this object.
Configuration::Configuration(Duvaz::Settings& store) : store_(store) {
    Zentrova::Lock::InitMutex(&logMutex_);
    StoreDefaults();
}

Configuration::~Configuration() { Zentrova::Lock::DestroyMutex(&logMutex_); }

void Configuration::StoreDefaults() {
    static const struct {
        BT::SettingNumber number;
        const char* value;
    } kDefaults[] = {
        {BT::kEnableOutgoingTCP, "1"},
        {BT::kEnableIncomingTCP, "1"},
        {BT::kEnableOutgoingUTP, "1"},
        {BT::kEnableIncomingUTP, "1"},
        {BT::kURLSeedWaitRetry, "5"},
        {BT::kUrlSeedBanDuration, "1"},
        {BT::kConnectionsLimit, "50"},
        {BT::kConnectionSpeed, "6"},
        {BT::kMaxPeerListSize, "300"},
        {BT::kMaxPausedPeerListSize, "300"},
        {BT::kMaxPexPeers, "10"},
        {BT::kEnablePex, "1"},
        {BT::kIntervalBetweenPerformanceAlerts, "120"},
        {BT::kReportEnabled, "0"},
        {BT::kReportPercentage, "0"},
        {BT::kReportBucket, kDefaultReportBucket},
        {BT::kReportStatsInterval, "20"},
        {BT::kReportSubmissionInterval, "360"},
        {BT::kReportDetailLevel, "3"},
        {BT::kNumActiveWebSeeds, "5"},
        {BT::kNumTestingWebSeeds, "2"},
    };
    // The returned text is ignored; the call is made for its side effect of storing the default
    // under a missing key. A value already present stays. This must run before any GetStoreText,
    // which would store "" for a missing key and so keep the real default out.
    for (const auto& entry : kDefaults) {
        store_.GetString(BT::SettingName(entry.number), entry.value);
    }
    // The ports are read once, here. Unlike the settings read through GetStoreInt, a later change
    // in the store does not reach GetListenPortRange.
    listenPortMin_ = store_.GetInt(BT::SettingName(BT::kListenPortMin), kDefaultListenPortMin);
    listenPortMax_ = store_.GetInt(BT::SettingName(BT::kListenPortMax), kDefaultListenPortMax);
}

std::string Configuration::GetStoreText(int32_t number) const { return store_.GetString(BT::SettingName(number), ""); }

// Text without a leading number, "" included, gives 0, so a missing value looks the same as a
// stored 0; "12ab" gives 12.
int32_t Configuration::GetStoreInt(int32_t number) const { return std::atoi(GetStoreText(number).c_str()); }

// Other spellings, such as "true" or "01", read as false.
bool Configuration::GetStoreBool(int32_t number) const { return GetStoreText(number) == "1"; }

bool Configuration::GetBoolSetting(int32_t number, bool& value) const {
    switch (number) {
        case BT::kEnableOutgoingTCP:
        case BT::kEnableOutgoingUTP:
        case BT::kEnableIncomingTCP:
        case BT::kEnableIncomingUTP:
        case BT::kEnablePex:
        case BT::kReportEnabled:
            value = GetStoreBool(number);
            return true;
        case BT::kStrictEndGameMode:
            // Fixed answer: neither the store nor a field can turn this on.
            value = false;
            return true;
        case BT::kEnableFullFileCheck:
            value = fullFileCheck_;
            return true;
        case BT::kEnableP2P:
            // Follows SetUpdateP2PEnabled, not the store.
            value = updateP2PEnabled_;
            return true;
        default:
            // The value is left untouched here, so the caller must look at the result before using
            // it.
            return false;
    }
}

bool Configuration::GetIntSetting(int32_t number, int32_t& value) const {
    switch (number) {
        case BT::kURLSeedWaitRetry:
        case BT::kConnectionSpeed:
        case BT::kMaxPeerListSize:
        case BT::kMaxPausedPeerListSize:
        case BT::kMaxPexPeers:
        case BT::kNumActiveWebSeeds:
        case BT::kNumTestingWebSeeds:
        case BT::kIntervalBetweenPerformanceAlerts:
        case BT::kReportPercentage:
        case BT::kReportStatsInterval:
        case BT::kReportSubmissionInterval:
        case BT::kReportDetailLevel:
        case BT::kUrlSeedBanDuration:
            value = GetStoreInt(number);
            return true;
        case BT::kConnectionsLimit:
            // The record's own limit; the store's "ConnectionsLimit" does not enter here.
            value = connectionLimit_;
            return true;
        case BT::kDownloadRateLimit:
        case BT::kLocalDownloadRateLimit:
            // The general and the local limit share one field, so they cannot differ; the upload
            // pair below works the same way.
            value = downloadRateLimit_;
            return true;
        case BT::kUploadRateLimit:
        case BT::kLocalUploadRateLimit:
            value = uploadRateLimit_;
            return true;
        default:
            return false;
    }
}

bool Configuration::GetStringSetting(int32_t number, std::string& value) const {
    switch (number) {
        case BT::kUserAgent:
            value = "ZentrovaAgent/" + Duvaz::Util::GetBundleVersionText();
            return true;
        case BT::kReportHost:
        case BT::kReportBucket:
            // These two reach the downloader when it is made; the reader hands the text over all the same.
            value = GetStoreText(number);
            return false;
        default:
            return false;
    }
}

std::string Configuration::GetReportHost() const { return GetStoreText(BT::kReportHost); }
std::string Configuration::GetReportBucket() const { return GetStoreText(BT::kReportBucket); }
int32_t Configuration::GetReportStatsInterval() const { return GetStoreInt(BT::kReportStatsInterval); }
int32_t Configuration::GetReportSubmissionInterval() const { return GetStoreInt(BT::kReportSubmissionInterval); }

void Configuration::SetUseLocalServiceDiscovery(bool flag) {
    char line[Duvaz::Util::kFormatBufferSize];
    Duvaz::Util::Sprintf1024(line, "Change use_local_service_discovery - previous: %s new: %s",
                             useLocalServiceDiscovery_ ? "true" : "false", flag ? "true" : "false");
    // Logged before the assignment because the line needs the old value. A call that changes
    // nothing is logged too, for example "previous: true new: true". The mutex covers the log
    // only, not the flag.
    AppendLog(line);
    useLocalServiceDiscovery_ = flag;
}

void Configuration::SetUpdateP2PEnabled(bool flag) {
    char line[Duvaz::Util::kFormatBufferSize];
    Duvaz::Util::Sprintf1024(line, "Change update_p2p_enabled - previous: %s new: %s",
                             updateP2PEnabled_ ? "true" : "false", flag ? "true" : "false");
    AppendLog(line);
    updateP2PEnabled_ = flag;
}

bool Configuration::TakePendingFlag() {
    // The flag is copied before it is cleared, so a second call straight after returns false.
    const bool flag = pendingFlag_;
    pendingFlag_ = false;
    return flag;
}

void Configuration::AppendLog(const std::string& text) {
    Zentrova::Lock::ScopedLock guard(&logMutex_);
    changeLog_.push_back(text);
}

bool Configuration::HasChangeLog() const {
    Zentrova::Lock::ScopedLock guard(&logMutex_);
    // The answer can be out of date once the lock is released; to collect lines, call
    // TakeChangeLog and look at what it delivers.
    return !changeLog_.empty();
}

void Configuration::TakeChangeLog(std::list<std::string>& lines) {
    Zentrova::Lock::ScopedLock guard(&logMutex_);
    // Swapping moves no strings, so the lock is held only briefly. Whatever the caller's list held
    // becomes the new log, so pass an empty list unless those lines should come back on the next
    // take.
    lines.swap(changeLog_);
}

void Configuration::ClearChangeLog() {
    Zentrova::Lock::ScopedLock guard(&logMutex_);
    // Drops lines nobody has taken, including any appended since the last TakeChangeLog; after a
    // take into an empty list no clear is needed.
    changeLog_.clear();
}

}  // namespace Downloader
