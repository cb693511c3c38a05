#include "Duvaz/Usage/TrackerStats.h"

#include <mutex>

#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Usage/GoogleAnalytics.h"
#include "Duvaz/Util/Services.h"
#include "System/String/String.h"
#include "System/URL/URL.h"

namespace {

constexpr uint32_t kAnnounceTimeoutMs = 10000;

char g_application[1024];
char g_version[1024];
std::once_flag g_addressOnce;
std::string g_address;

bool Announce(const std::string& event, const std::string& statistics) {
    const std::string url = g_address + (g_address.find('?') == std::string::npos ? "?" : "&") +
                            "event=" + event + "&app=" + vta::analytics::Encode(g_application) +
                            "&version=" + vta::analytics::Encode(g_version) +
                            "&stats=" + vta::analytics::Encode(statistics);
    Zentrova::URL::CallbackPtr request;
    Zentrova::URL::Get(&request, std::make_shared<Zentrova::URL::StringBuffer>(), kAnnounceTimeoutMs);
    return Zentrova::URL::Perform(url.c_str(), request);
}

}  // namespace

void TrackerStatsReport::Enable(const char* application, const char* version, const char* locale) {
    Zentrova::String::Copy(g_application, application, sizeof(g_application));
    Zentrova::String::Copy(g_version, version, sizeof(g_version));
    std::call_once(g_addressOnce, [locale] {
        Duvaz::Settings& settings = Duvaz::Settings::Instance();
        const std::string region = LocaleToRegion(locale);
        if (!region.empty()) {
            g_address = settings.GetString("tracker_stats_url_" + region, "");
        }
        if (g_address.empty()) {
            g_address = settings.GetString("tracker_stats_url", "");
        }
    });
    enabled_ = true;
}

void TrackerStatsReport::SetInt(const char* name, int32_t value) {
    Remove(name);
    Field field;
    field.name = name;
    field.number = value;
    fields_.push_back(std::move(field));
}

void TrackerStatsReport::Remove(const char* name) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (it->name == name) {
            fields_.erase(it);
            return;
        }
    }
}

std::string TrackerStatsReport::StatisticsText() const {
    std::string text;
    for (const Field& field : fields_) {
        text += "," + field.name + "=";
        text += field.kind == Field::Kind::kText ? field.text : std::to_string(field.number);
    }
    return text;
}

void TrackerStatsReport::Send() {
    if (!enabled_ || g_address.empty()) {
        return;
    }
    const std::string statistics = StatisticsText();
    if (Announce("started", statistics)) {
        Announce("stopped", statistics);
    }
}

void TrackerStatsReport::Clear() {
    fields_.clear();
    enabled_ = false;
}
