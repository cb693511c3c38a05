#include "Duvaz/Usage/UsageTracker.h"

#include <cstdio>
#include <cstdlib>

#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Services.h"
#include "Duvaz/Util/Util.h"
#include "System/Error/Error.h"
#include "System/Time/Time.h"
#include "System/URL/URL.h"

namespace Duvaz {

namespace {

constexpr uint32_t kWakeIntervalMs = 100;

}  // namespace

// ---- Hit queue ---------------------------------------------------------------------------------

UsageTracker::HitQueue::HitQueue() {
    Zentrova::Lock::InitMutex(&lock_);
    Zentrova::Thread::CreateEvent(&wake_);
    if (!Zentrova::Thread::Create(&ThreadBody, this, &thread_, "Duvaz GA Submission", 0, 0)) {
        thread_ = nullptr;
        running_ = false;
    }
}

UsageTracker::HitQueue::~HitQueue() {
    Shutdown();
    Zentrova::Thread::DestroyEvent(&wake_);
    Zentrova::Lock::DestroyMutex(&lock_);
}

void UsageTracker::HitQueue::Enqueue(const std::string& url) {
    Zentrova::Lock::LockMutex(&lock_);
    pending_.push_back(url);
    Zentrova::Lock::UnlockMutex(&lock_);
    Zentrova::Thread::SignalEvent(&wake_);
}

size_t UsageTracker::HitQueue::Drain() {
    std::vector<std::string> taken;
    Zentrova::Lock::LockMutex(&lock_);
    taken.swap(pending_);
    Zentrova::Lock::UnlockMutex(&lock_);
    for (const std::string& url : taken) {
        SendHit(url);
    }
    return taken.size();
}

void UsageTracker::HitQueue::Shutdown() {
    if (shutDown_) {
        return;
    }
    shutDown_ = true;
    running_ = false;
    if (thread_ != nullptr) {
        Zentrova::Thread::Join(thread_);
        Zentrova::Thread::Release(thread_);
        thread_ = nullptr;
    } else {
        Drain();
    }
}

int32_t UsageTracker::HitQueue::ThreadBody(void* argument) {
    auto* queue = static_cast<HitQueue*>(argument);
    size_t count = 0;
    while (queue->running_) {
        if (Zentrova::Thread::WaitEventTimeout(kWakeIntervalMs, &queue->wake_) != nullptr) {
            count += queue->Drain();
        }
    }
    return static_cast<int32_t>(queue->Drain() + count);
}

// ---- Tracker -----------------------------------------------------------------------------------

UsageTracker& UsageTracker::Instance() {
    static UsageTracker tracker;
    return tracker;
}

UsageTracker::UsageTracker() {
    Zentrova::Lock::InitMutex(&lock_);
    analytics_ = std::make_unique<vta::analytics::GoogleAnalytics>(
        [this](const std::string& url) { OnHit(url); }, Zentrova::Time::MonotonicUs());
    queue_ = std::make_unique<HitQueue>();
}

UsageTracker::~UsageTracker() {
    Stop();
    Zentrova::Lock::DestroyMutex(&lock_);
}

int UsageTracker::Start(const char* locale) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    if (stopped_) {
        return 0;
    }
    if (started_) {
        return 1;
    }
    locale_ = locale != nullptr ? locale : "";
    started_ = true;
    // The draw samples agents in for the statistics channel only; nothing secret depends on it.
    std::srand(static_cast<unsigned>(Zentrova::Time::MonotonicMs()));
    const int draw = std::rand();
    const int32_t modifier = Settings::Instance().GetInt("tracker_report_modifier", 100);
    if (modifier <= 0 || draw % modifier != 0) {
        return 0;
    }
    statistics_.SetInt("stg", 1000);
    statistics_.Init("RERO", GetVersionNumberText(), locale_.c_str());
    statistics_.SetInt("sta", 0);
    statistics_.Send();
    statistics_.Remove("sta");
    statistics_.Remove("stg");
    return 1;
}

void UsageTracker::Stop() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    statistics_.Clear();
    stopped_ = true;
    analytics_.reset();
    if (queue_) {
        queue_->Shutdown();
        queue_.reset();
    }
}

void UsageTracker::TrackPage(const char* page) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    if (stopped_) {
        return;
    }
    RefreshHitContext();
    RefreshService();
    analytics_->TrackPage(context_, page != nullptr ? page : "");
}

void UsageTracker::TrackEvent(const char* category, const char* action, const char* label) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    if (stopped_) {
        return;
    }
    RefreshHitContext();
    RefreshService();
    analytics_->TrackEvent(context_, "", category != nullptr ? category : "", action != nullptr ? action : "",
                           AppendErrorContext(label));
}

void UsageTracker::TrackEventValue(const char* category, const char* action, const char* label,
                                   int32_t value) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    if (stopped_) {
        return;
    }
    RefreshHitContext();
    RefreshService();
    analytics_->TrackEventValue(context_, "", category != nullptr ? category : "",
                                action != nullptr ? action : "", AppendErrorContext(label), value);
}

void UsageTracker::ReportError(int32_t stage, int32_t code) {
    char action[Util::kFormatBufferSize];
    char label[Util::kFormatBufferSize];
    Util::Sprintf1024(action, "Agent_Error_%d", code);
    Util::Sprintf1024(label, "stage_%d", stage);
    TrackEvent("Duvaz Error", action, label);
    if (Start("enUS") == 0) {
        return;
    }
    Zentrova::Lock::ScopedLock guard(&lock_);
    if (stopped_) {
        return;
    }
    statistics_.SetInt("sta", 3);
    statistics_.SetInt("stg", stage);
    statistics_.SetInt("err", code);
    statistics_.Send();
    statistics_.Remove("sta");
    statistics_.Remove("stg");
    statistics_.Remove("err");
}

const char* UsageTracker::GetVersionNumberText() {
    static const std::string text = [] {
        char buffer[8];
        std::snprintf(buffer, sizeof(buffer), "%d", Version::GetAgentVersion().build);
        return std::string(buffer);
    }();
    return text.c_str();
}

std::string UsageTracker::AppendErrorContext(const char* label) {
    std::string result = label != nullptr ? label : "";
    Zentrova::Error::ErrorRecord* record = Zentrova::Error::GetLastErrorRecord();
    if (record == nullptr) {
        return result;
    }
    Zentrova::Error::RecordList records;
    Zentrova::Error::CollectRecordsOfKind(record, Zentrova::Error::kCategoryUrl, &records);
    for (const Zentrova::Error::ErrorRecord* each : records) {
        char piece[Util::kFormatBufferSize];
        Util::Sprintf1024(piece, "+%s", each->message != nullptr ? each->message : "");
        result += piece;
    }
    return result;
}

void UsageTracker::SendHit(const std::string& url) {
    const int32_t timeout = Settings::Instance().GetInt("url_timeout", 60000);
    Zentrova::URL::CallbackPtr request;
    Zentrova::URL::Get(&request, std::make_shared<Zentrova::URL::StringBuffer>(),
                       timeout > 0 ? static_cast<uint32_t>(timeout) : 0);
    Zentrova::URL::Perform(url.c_str(), request);
}

std::vector<TrackerStatsReport::Field> UsageTracker::StatisticsFields() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return statistics_.Fields();
}

bool UsageTracker::StatisticsEnabled() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return statistics_.IsEnabled();
}

void UsageTracker::RefreshHitContext() {
    if (contextFilled_) {
        return;
    }
    context_.language = locale_;
    context_.region = LocaleToRegion(locale_.c_str());
    context_.width = 0;
    context_.height = 0;
    context_.version = Version::GetAgentVersion().ToString();
    contextFilled_ = true;
}

void UsageTracker::RefreshService() {
    Settings& settings = Settings::Instance();
    const vta::analytics::Service defaults;
    vta::analytics::Service service;
    service.baseUrl = settings.GetString("analytics_url", defaults.baseUrl);
    service.domain = settings.GetString("analytics_domain", defaults.domain);
    service.propertyId = settings.GetString("analytics_property_id", defaults.propertyId);
    while (!service.baseUrl.empty() && service.baseUrl.back() == '/') {
        service.baseUrl.pop_back();
    }
    analytics_->SetService(service);
}

void UsageTracker::OnHit(const std::string& url) {
    if (queue_) {
        queue_->Enqueue(url);
    }
}

}  // namespace Duvaz
