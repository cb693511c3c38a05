// The tracker statistics announce: the agent reports its start and its errors to the BitTorrent
// tracker of its region as an announce of a fixed pseudo-torrent whose query carries the event as a
// "stats" parameter, and withdraws it at once with a second announce. Nothing is transferred.
//
// The announce addresses are settings: "tracker_stats_url_US", "_EU", "_KR", "_CN" and "_TW" (defaults
// "http://us.tracker.zentrova.com:3724/announce" and so on; https works as well), and
// "tracker_stats_url", which, when set, stands for all five. The locale picks the region (without
// regard to case); another locale picks none, and then nothing is ever sent. The first locale that
// picks a region fixes the address for the process.
//
// The peer id is made once per install from ten random bytes kept in the preference files, not from
// the machine. Every value inside the stats text is percent-encoded. Sends run on the caller's thread
// (at most two requests of 10000 ms).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Duvaz {
class Settings;
}

// One statistics field: its "name=value" text (value percent-encoded, at most 255 characters) and name.
class LogData {
public:
    // A copy of a field, for inspection.
    struct Field {
        enum class Kind { kInt, kInt64, kText };
        std::string name;
        Kind kind = Kind::kInt;
        int64_t number = 0;
        std::string text;
    };

    virtual ~LogData() = default;
    virtual std::string Format() const = 0;
    virtual std::string Name() const = 0;
    virtual Field Describe() const = 0;
};

// A field of value type int32_t, int64_t or std::string.
template <class T>
class TrackerData : public LogData {
public:
    TrackerData(std::string name, T value) : name_(std::move(name)), value_(std::move(value)) {}
    std::string Format() const override;
    std::string Name() const override { return name_; }
    Field Describe() const override;

private:
    std::string name_;
    T value_;
};

// The process-wide announce state: application code, version and locale texts (each at most 1023
// characters), the tracker address, the disabled flag, the peer id and the key. Thread-safe.
class TrackerStatsAnnouncer {
public:
    using PeerIdSource = std::function<void(uint8_t bytes[10])>;

    // The process-wide state, over the process-wide settings and the preference files.
    static TrackerStatsAnnouncer& Instance();

    // A state of its own (tests): the settings to read the addresses from and the source of the ten
    // bytes of the peer id.
    TrackerStatsAnnouncer(Duvaz::Settings& settings, PeerIdSource peerIdSource);

    // Stores the locale; when no address is set yet, takes the address of the locale's region.
    void SetLocale(const char* locale);
    void SetApp(const char* application);
    void SetVersion(const char* version);
    void SetTrackerUrl(const char* url);
    void Disable();
    bool IsDisabled() const;
    // "" when none is set.
    std::string TrackerUrl() const;

    // "&stats=app=<app>,ver=<version>,lang=<locale>", the values percent-encoded.
    std::string StatsPrefix() const;
    // The started announce (with the stats text) or the stopped one (without it).
    std::string BuildAnnounce(const std::string& statsText, bool started);
    // The started announce and, when it succeeded, the stopped one; nothing when disabled or without
    // an address. True when the started announce succeeded.
    bool Send(const std::string& statsText);

    // 20 upper-case hexadecimal digits, made on first use and kept.
    std::string PeerId();
    // 8 digits from 0 to 8, made on first use and kept.
    std::string Key();

private:
    mutable std::mutex mutex_;
    Duvaz::Settings& settings_;
    PeerIdSource peerIdSource_;
    std::string application_;
    std::string version_;
    std::string locale_;
    std::optional<std::string> trackerUrl_;
    bool disabled_ = false;
    std::string peerId_;
    std::string key_;
};

// The region of a locale ("US", "EU", "KR", "CN", "TW"), compared without regard to case; "" for any other.
std::string TrackerRegionOfLocale(const char* locale);
// Digits, letters, '-', '.', '/' and '_' stay; every other byte becomes '%' and two upper-case digits.
std::string EscapeTrackerParameter(const std::string& text);
// The ten bytes of the peer id kept in the preference files ("Duvaz\TrackerStats", "PeerId"), made
// from random bytes and stored on first use.
void PreferencePeerIdBytes(uint8_t bytes[10]);

// The named fields of the next report and whether reporting is on; owned by the usage tracker, which
// calls it under its own lock.
class TrackerStatsReport {
public:
    using Field = LogData::Field;

    // Over the process-wide announce state, or another one.
    explicit TrackerStatsReport(TrackerStatsAnnouncer* announcer = nullptr);
    ~TrackerStatsReport();
    TrackerStatsReport(const TrackerStatsReport&) = delete;
    TrackerStatsReport& operator=(const TrackerStatsReport&) = delete;

    // Stores the three texts in the announce state and turns the report on.
    void Init(const char* application, const char* version, const char* locale);
    bool IsEnabled() const { return enabled_; }
    // Each removes a field of that name, then appends the new one.
    void SetInt(const char* name, int32_t value);
    void SetInt64(const char* name, int64_t value);
    void SetString(const char* name, const char* value);
    // Deletes the first field of that name.
    void Remove(const char* name);
    // Deletes every field and turns the report off.
    void Clear();
    // When on: the stats text, sent as the announce pair.
    void Send();

    // The stats prefix followed by "," and each field's text.
    std::string StatsText() const;
    std::vector<Field> Fields() const;

private:
    void Append(std::unique_ptr<LogData> field);

    TrackerStatsAnnouncer* announcer_;
    std::vector<std::unique_ptr<LogData>> fields_;
    bool enabled_ = false;
};

// The direct operations on the process-wide announce state.
void SetStatsLocale(const char* locale);
void SetStatsApp(const char* application);
void SetStatsVersion(const char* version);
void SetStatsTrackerUrl(const char* url);
void DisableStatsTracker();
bool IsStatsTrackerDisabled();
std::string BuildTrackerAnnounce(const std::string& statsText, bool started);
void SendTrackerStats(const std::string& statsText);
// The stats prefix with ",stg=", ",sta=" and, when error is not 0, ",err=", then the announce pair.
void SendStageStatus(int32_t stage, int32_t status, int32_t error);
void SendStageText(const char* stage, int32_t status);
void SendStatsMessage(const char* text);
