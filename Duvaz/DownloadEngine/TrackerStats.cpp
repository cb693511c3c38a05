#include "Duvaz/DownloadEngine/TrackerStats.h"

#include <cstdlib>
#include <cstring>

#include "Duvaz/Settings/Settings.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/Platform/Random.h"
#include "System/String/String.h"
#include "System/URL/URL.h"

namespace {

constexpr uint32_t kAnnounceTimeoutMs = 10000;
constexpr size_t kMaxStateText = 1023;
constexpr size_t kMaxFieldText = 255;
constexpr const char kInfoHash[] = "DOTRYTHEASHVALEREALM";
constexpr const char kPort[] = "3724";
constexpr const char kPeerIdKey[] = "Duvaz\\TrackerStats";
constexpr const char kPeerIdValue[] = "PeerId";
constexpr size_t kPeerIdBytes = 10;

std::string Bounded(const char* text, size_t limit) {
    std::string value = text != nullptr ? text : "";
    if (value.size() > limit) {
        value.resize(limit);
    }
    return value;
}

// "name=value" with both percent-encoded, cut to 255 characters but never inside an escape.
std::string FieldText(const std::string& name, const std::string& value) {
    std::string text = EscapeTrackerParameter(name) + "=" + EscapeTrackerParameter(value);
    if (text.size() > kMaxFieldText) {
        size_t cut = kMaxFieldText;
        if (text[cut - 1] == '%') {
            cut -= 1;
        } else if (text[cut - 2] == '%') {
            cut -= 2;
        }
        text.resize(cut);
    }
    return text;
}

const char* DefaultTrackerUrl(const std::string& region) {
    if (region == "US") return "http://us.tracker.zentrova.com:3724/announce";
    if (region == "EU") return "http://eu.tracker.zentrova.com:3724/announce";
    if (region == "KR") return "http://kr.tracker.zentrova.com:3724/announce";
    if (region == "CN") return "http://cn.tracker.zentrova.com:3724/announce";
    if (region == "TW") return "http://tw.tracker.zentrova.com:3724/announce";
    return "";
}

}  // namespace

// ---- Fields ------------------------------------------------------------------------------------

template <>
std::string TrackerData<int32_t>::Format() const {
    return FieldText(name_, std::to_string(value_));
}
template <>
std::string TrackerData<int64_t>::Format() const {
    return FieldText(name_, std::to_string(value_));
}
template <>
std::string TrackerData<std::string>::Format() const {
    return FieldText(name_, value_);
}

template <>
LogData::Field TrackerData<int32_t>::Describe() const {
    return Field{name_, Field::Kind::kInt, value_, std::string()};
}
template <>
LogData::Field TrackerData<int64_t>::Describe() const {
    return Field{name_, Field::Kind::kInt64, value_, std::string()};
}
template <>
LogData::Field TrackerData<std::string>::Describe() const {
    return Field{name_, Field::Kind::kText, 0, value_};
}

// ---- Helpers -----------------------------------------------------------------------------------

std::string TrackerRegionOfLocale(const char* locale) {
    static const struct {
        const char* locale;
        const char* region;
    } kRegions[] = {{"enUS", "US"}, {"esMX", "US"}, {"ptBR", "US"}, {"deDE", "EU"}, {"enGB", "EU"},
                    {"esES", "EU"}, {"frFR", "EU"}, {"ruRU", "EU"}, {"ptPT", "EU"}, {"koKR", "KR"},
                    {"zhCN", "CN"}, {"zhTW", "TW"}};
    for (const auto& entry : kRegions) {
        if (Zentrova::String::EqualNoCase(entry.locale, locale)) {
            return entry.region;
        }
    }
    return std::string();
}

std::string EscapeTrackerParameter(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          byte == '-' || byte == '.' || byte == '/' || byte == '_';
        if (kept) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
        }
    }
    return escaped;
}

void PreferencePeerIdBytes(uint8_t bytes[10]) {
    uint32_t size = 0;
    if (SRegCompat::ReadBinary(kPeerIdKey, kPeerIdValue, bytes, kPeerIdBytes, &size) && size == kPeerIdBytes) {
        return;
    }
    if (!Zentrova::Platform::RandomBytes(bytes, kPeerIdBytes)) {
        // Not a secret: an announce without the kernel's random bytes still needs an id.
        for (size_t i = 0; i < kPeerIdBytes; ++i) {
            bytes[i] = static_cast<uint8_t>(std::rand());
        }
    }
    if (SRegCompat::WriteBinary(kPeerIdKey, kPeerIdValue, bytes, kPeerIdBytes)) {
        SRegCompat::Flush();
    }
}

// ---- Announce state ----------------------------------------------------------------------------

TrackerStatsAnnouncer& TrackerStatsAnnouncer::Instance() {
    static TrackerStatsAnnouncer* state = new TrackerStatsAnnouncer(Duvaz::Settings::Instance(), PreferencePeerIdBytes);
    return *state;
}

TrackerStatsAnnouncer::TrackerStatsAnnouncer(Duvaz::Settings& settings, PeerIdSource peerIdSource)
    : settings_(settings), peerIdSource_(std::move(peerIdSource)) {}

void TrackerStatsAnnouncer::SetLocale(const char* locale) {
    std::lock_guard<std::mutex> guard(mutex_);
    locale_ = Bounded(locale, kMaxStateText);
    if (trackerUrl_) {
        return;
    }
    const std::string region = TrackerRegionOfLocale(locale);
    if (region.empty()) {
        return;
    }
    const std::string everywhere = settings_.GetString("tracker_stats_url", "");
    trackerUrl_ = !everywhere.empty() ? everywhere
                                      : settings_.GetString("tracker_stats_url_" + region, DefaultTrackerUrl(region));
}

void TrackerStatsAnnouncer::SetApp(const char* application) {
    std::lock_guard<std::mutex> guard(mutex_);
    application_ = Bounded(application, kMaxStateText);
}

void TrackerStatsAnnouncer::SetVersion(const char* version) {
    std::lock_guard<std::mutex> guard(mutex_);
    version_ = Bounded(version, kMaxStateText);
}

void TrackerStatsAnnouncer::SetTrackerUrl(const char* url) {
    std::lock_guard<std::mutex> guard(mutex_);
    trackerUrl_ = url != nullptr ? url : "";
}

void TrackerStatsAnnouncer::Disable() {
    std::lock_guard<std::mutex> guard(mutex_);
    disabled_ = true;
}

bool TrackerStatsAnnouncer::IsDisabled() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return disabled_;
}

std::string TrackerStatsAnnouncer::TrackerUrl() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return trackerUrl_.value_or(std::string());
}

std::string TrackerStatsAnnouncer::StatsPrefix() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return "&stats=app=" + EscapeTrackerParameter(application_) + ",ver=" + EscapeTrackerParameter(version_) +
           ",lang=" + EscapeTrackerParameter(locale_);
}

std::string TrackerStatsAnnouncer::PeerId() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (peerId_.empty()) {
        uint8_t bytes[kPeerIdBytes] = {};
        if (peerIdSource_) {
            peerIdSource_(bytes);
        }
        for (const uint8_t byte : bytes) {
            peerId_ += Zentrova::String::HexDigit(static_cast<uint8_t>(byte >> 4));
            peerId_ += Zentrova::String::HexDigit(byte);
        }
    }
    return peerId_;
}

std::string TrackerStatsAnnouncer::Key() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (key_.empty()) {
        for (int i = 0; i < 8; ++i) {
            key_ += static_cast<char>('0' + std::rand() % 9);
        }
    }
    return key_;
}

std::string TrackerStatsAnnouncer::BuildAnnounce(const std::string& statsText, bool started) {
    const std::string url = TrackerUrl();
    std::string announce = url + (url.find('?') == std::string::npos ? "?" : "&");
    announce += "info_hash=" + EscapeTrackerParameter(kInfoHash);
    announce += "&peer_id=" + EscapeTrackerParameter(PeerId());
    announce += "&key=" + EscapeTrackerParameter(Key());
    announce += std::string("&port=") + kPort + "&uploaded=0";
    if (started) {
        announce += "&downloaded=0&left=1&event=started" + statsText;
    } else {
        announce += "&downloaded=1&left=0&event=stopped";
    }
    return announce;
}

bool TrackerStatsAnnouncer::Send(const std::string& statsText) {
    if (IsDisabled() || TrackerUrl().empty()) {
        return false;
    }
    Zentrova::URL::CallbackPtr request;
    Zentrova::URL::Get(&request, std::make_shared<Zentrova::URL::StringBuffer>(), kAnnounceTimeoutMs);
    if (!Zentrova::URL::Perform(BuildAnnounce(statsText, true).c_str(), request)) {
        return false;
    }
    Zentrova::URL::ResetDownloadState(request);
    Zentrova::URL::Perform(BuildAnnounce(statsText, false).c_str(), request);
    return true;
}

// ---- Report ------------------------------------------------------------------------------------

TrackerStatsReport::TrackerStatsReport(TrackerStatsAnnouncer* announcer)
    : announcer_(announcer != nullptr ? announcer : &TrackerStatsAnnouncer::Instance()) {}

TrackerStatsReport::~TrackerStatsReport() = default;

void TrackerStatsReport::Init(const char* application, const char* version, const char* locale) {
    announcer_->SetApp(application);
    announcer_->SetVersion(version);
    announcer_->SetLocale(locale);
    enabled_ = true;
}

void TrackerStatsReport::Append(std::unique_ptr<LogData> field) {
    Remove(field->Name().c_str());
    fields_.push_back(std::move(field));
}

void TrackerStatsReport::SetInt(const char* name, int32_t value) {
    Append(std::make_unique<TrackerData<int32_t>>(name != nullptr ? name : "", value));
}

void TrackerStatsReport::SetInt64(const char* name, int64_t value) {
    Append(std::make_unique<TrackerData<int64_t>>(name != nullptr ? name : "", value));
}

void TrackerStatsReport::SetString(const char* name, const char* value) {
    Append(std::make_unique<TrackerData<std::string>>(name != nullptr ? name : "", value != nullptr ? value : ""));
}

void TrackerStatsReport::Remove(const char* name) {
    const std::string wanted = name != nullptr ? name : "";
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if ((*it)->Name() == wanted) {
            fields_.erase(it);
            return;
        }
    }
}

void TrackerStatsReport::Clear() {
    fields_.clear();
    enabled_ = false;
}

std::string TrackerStatsReport::StatsText() const {
    std::string text = announcer_->StatsPrefix();
    for (const auto& field : fields_) {
        text += "," + field->Format();
    }
    return text;
}

void TrackerStatsReport::Send() {
    if (enabled_) {
        announcer_->Send(StatsText());
    }
}

std::vector<TrackerStatsReport::Field> TrackerStatsReport::Fields() const {
    std::vector<Field> copies;
    for (const auto& field : fields_) {
        copies.push_back(field->Describe());
    }
    return copies;
}

// ---- Direct senders ----------------------------------------------------------------------------

void SetStatsLocale(const char* locale) { TrackerStatsAnnouncer::Instance().SetLocale(locale); }
void SetStatsApp(const char* application) { TrackerStatsAnnouncer::Instance().SetApp(application); }
void SetStatsVersion(const char* version) { TrackerStatsAnnouncer::Instance().SetVersion(version); }
void SetStatsTrackerUrl(const char* url) { TrackerStatsAnnouncer::Instance().SetTrackerUrl(url); }
void DisableStatsTracker() { TrackerStatsAnnouncer::Instance().Disable(); }
bool IsStatsTrackerDisabled() { return TrackerStatsAnnouncer::Instance().IsDisabled(); }

std::string BuildTrackerAnnounce(const std::string& statsText, bool started) {
    return TrackerStatsAnnouncer::Instance().BuildAnnounce(statsText, started);
}

void SendTrackerStats(const std::string& statsText) { TrackerStatsAnnouncer::Instance().Send(statsText); }

void SendStageStatus(int32_t stage, int32_t status, int32_t error) {
    TrackerStatsAnnouncer& state = TrackerStatsAnnouncer::Instance();
    std::string text = state.StatsPrefix() + ",stg=" + std::to_string(stage) + ",sta=" + std::to_string(status);
    if (error != 0) {
        text += ",err=" + std::to_string(error);
    }
    state.Send(text);
}

void SendStageText(const char* stage, int32_t status) {
    TrackerStatsAnnouncer& state = TrackerStatsAnnouncer::Instance();
    state.Send(state.StatsPrefix() + "," + FieldText("stg", stage != nullptr ? stage : "") +
               ",sta=" + std::to_string(status));
}

void SendStatsMessage(const char* text) {
    TrackerStatsAnnouncer& state = TrackerStatsAnnouncer::Instance();
    state.Send(state.StatsPrefix() + "," + FieldText("msg", text != nullptr ? text : ""));
}
