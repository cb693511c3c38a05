/*
 * Turns each page or event report into a hit URL and has a background thread send it. A report
 * takes the tracker lock, refreshes the hit context and service settings, and calls analytics_,
 * whose callback OnHit puts the finished URL on the HitQueue. ReportError takes that path first
 * and then announces the same failure through statistics_ on the calling thread. The sending
 * thread takes only the queue's lock, so Stop can hold the tracker lock while it waits for that
 * thread. After Stop, analytics_ and queue_ are gone and stopped_ turns later reports away.
 */
#include "Duvaz/Usage/UsageTracker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Services.h"
#include "Duvaz/Util/Util.h"
#include "System/Error/Error.h"
#include "System/Time/Time.h"
#include "System/URL/URL.h"

namespace Duvaz {

namespace {

// The longest the idle thread sleeps before it looks at running_ again.
constexpr uint32_t kWakeIntervalMs = 100;

}  // namespace

// ---- Hit queue ---------------------------------------------------------------------------------

UsageTracker::HitQueue::HitQueue(size_t limit) : limit_(limit > 0 ? limit : kDefaultLimit) {
    Zentrova::Lock::InitMutex(&lock_);
    Zentrova::Thread::CreateEvent(&wake_);
    Zentrova::Thread::CreateEvent(&finished_);
    // Created last, because ThreadBody uses the mutex and both events at once. Without a thread,
    // hits stay queued until Shutdown drains them on its caller's thread.
    if (!Zentrova::Thread::Create(&ThreadBody, this, &thread_, "Duvaz GA Submission", 0, 0)) {
        thread_ = nullptr;
        running_ = false;
    }
}

UsageTracker::HitQueue::~HitQueue() {
    // The thread must be joined before the events and the mutex it uses are destroyed; after an
    // explicit Shutdown this call does nothing.
    Shutdown();
    Zentrova::Thread::DestroyEvent(&finished_);
    Zentrova::Thread::DestroyEvent(&wake_);
    Zentrova::Lock::DestroyMutex(&lock_);
}

void UsageTracker::HitQueue::Enqueue(const std::string& url) {
    Zentrova::Lock::LockMutex(&lock_);
    // limit_ is at least 1 here, so a full queue has an oldest hit to remove. With limit 3 and
    // hits 1, 2, 3 queued, hit 4 leaves 2, 3, 4 and adds one to dropped_.
    if (pending_.size() >= limit_) {
        pending_.pop_front();
        ++dropped_;
    }
    pending_.push_back(url);
    Zentrova::Lock::UnlockMutex(&lock_);
    Zentrova::Thread::SignalEvent(&wake_);
}

void UsageTracker::HitQueue::SetLimit(size_t limit) {
    if (limit < 1) {
        return;
    }
    Zentrova::Lock::ScopedLock guard(&lock_);
    limit_ = limit;
    // A lower limit applies at once: going from 5 queued hits to a limit of 3 drops the two
    // oldest.
    while (pending_.size() > limit_) {
        pending_.pop_front();
        ++dropped_;
    }
}

size_t UsageTracker::HitQueue::Queued() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return pending_.size();
}

bool UsageTracker::HitQueue::TakeNext(std::string* url) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    if (pending_.empty() || abandoned_) {
        return false;
    }
    *url = std::move(pending_.front());
    pending_.pop_front();
    return true;
}

size_t UsageTracker::HitQueue::Drain() {
    size_t sent = 0;
    std::string url;
    while (TakeNext(&url)) {
        // Shutdown finds the request through inFlight_ to cancel it.
        Zentrova::URL::CallbackPtr request = MakeHitRequest();
        {
            // The check and the store share one lock with Shutdown's time-out branch. Either this
            // loop sees abandoned_ and stops, or Shutdown finds the request in inFlight_ and
            // cancels it.
            Zentrova::Lock::ScopedLock guard(&lock_);
            if (abandoned_) {
                break;
            }
            inFlight_ = request;
        }
        // Runs without the lock, so Enqueue never waits for a transfer.
        Zentrova::URL::Perform(url.c_str(), request);
        {
            Zentrova::Lock::ScopedLock guard(&lock_);
            inFlight_.reset();
        }
        ++sent;
    }
    return sent;
}

size_t UsageTracker::HitQueue::Shutdown(uint32_t waitMs) {
    if (shutDown_) {
        return 0;
    }
    shutDown_ = true;
    // Cleared before the wake-up signal, so that the woken thread leaves its loop after draining.
    running_ = false;
    if (thread_ == nullptr) {
        Drain();
        return 0;
    }
    Zentrova::Thread::SignalEvent(&wake_);
    if (Zentrova::Thread::WaitEventTimeout(waitMs, &finished_) == nullptr) {
        // No more time for the network: the hit in flight is cancelled, the rest stays unsent.
        Zentrova::Lock::ScopedLock guard(&lock_);
        abandoned_ = true;
        if (auto* request = dynamic_cast<Zentrova::URL::HttpCallback*>(inFlight_.get())) {
            request->cancelled = true;
        }
    }
    // Joins in both cases; after a time-out the thread ends once the cancelled request returns.
    // Only then is pending_ counted, when nobody takes from it any more.
    Zentrova::Thread::Join(thread_);
    Zentrova::Thread::Release(thread_);
    thread_ = nullptr;
    Zentrova::Lock::ScopedLock guard(&lock_);
    const size_t unsent = pending_.size();
    pending_.clear();
    dropped_ += unsent;
    return unsent;
}

int32_t UsageTracker::HitQueue::ThreadBody(void* argument) {
    auto* queue = static_cast<HitQueue*>(argument);
    size_t count = 0;
    while (queue->running_) {
        if (Zentrova::Thread::WaitEventTimeout(kWakeIntervalMs, &queue->wake_) != nullptr) {
            count += queue->Drain();
        }
    }
    // Catches hits queued after the last pass of the loop, before finished_ tells Shutdown that
    // sending is over.
    count += queue->Drain();
    Zentrova::Thread::SignalEvent(&queue->finished_);
    return static_cast<int32_t>(count);
}

// ---- Tracker -----------------------------------------------------------------------------------

UsageTracker& UsageTracker::Instance() {
    // Destroyed at process exit, where the destructor's Stop still gives queued hits their bounded
    // time.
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
    // Stop takes lock_, so it has to finish before the mutex is destroyed.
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
    if (queue_) {
        // A negative setting becomes 0, which SetLimit ignores; cast directly to size_t it would
        // be a huge limit.
        queue_->SetLimit(static_cast<size_t>(std::max(
            Settings::Instance().GetInt("tracker_queue_limit", static_cast<int32_t>(HitQueue::kDefaultLimit)), 0)));
    }
    // The draw samples agents in for the statistics channel only; nothing secret depends on it.
    std::srand(static_cast<unsigned>(Zentrova::Time::MonotonicMs()));
    const int draw = std::rand();
    const int32_t modifier = Settings::Instance().GetInt("tracker_report_modifier", 100);
    // Zero is ruled out before the modulo divides by it. A modifier of 1 takes every agent, 100
    // about one in a hundred.
    if (modifier <= 0 || draw % modifier != 0) {
        return 0;
    }
    statistics_.SetInt("stg", 1000);
    statistics_.Init("RERO", GetVersionNumberText(), locale_.c_str());
    statistics_.SetInt("sta", 0);
    statistics_.Send();
    // These two fields belong to the start announce alone; left in place they would appear in
    // later ones.
    statistics_.Remove("sta");
    statistics_.Remove("stg");
    return 1;
}

void UsageTracker::Stop() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    statistics_.Clear();
    stopped_ = true;
    // The source of hits goes before the queue, so nothing new arrives while the queue shuts down.
    analytics_.reset();
    if (queue_) {
        const size_t unsent = queue_->Shutdown();
        // Read after Shutdown, which adds the unsent hits, and before the queue is destroyed;
        // DroppedHits answers from this copy afterwards.
        droppedHits_ = queue_->Dropped();
        queue_.reset();
        if (droppedHits_ > 0) {
            LogPrintf(kDuvazLog, 0, "Usage reports dropped: %zu not sent at the stop, %llu in all.\n", unsent,
                      static_cast<unsigned long long>(droppedHits_));
        }
    }
}

size_t UsageTracker::QueuedHits() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return queue_ ? queue_->Queued() : 0;
}

uint64_t UsageTracker::DroppedHits() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return queue_ ? queue_->Dropped() : droppedHits_;
}

void UsageTracker::TrackPage(const char* page) {
    Zentrova::Lock::ScopedLock guard(&lock_);
    // analytics_ is null after Stop. Start is not required: a report before it is sent too.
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
    // Makes sure the tracker is started; if it already was, the answer is 1 and "enUS" is ignored.
    // The lock is free between the calls, hence the second look at stopped_.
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
    // Static, so the returned pointer stays valid after the call.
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

Zentrova::URL::CallbackPtr UsageTracker::MakeHitRequest() {
    const int32_t timeout = Settings::Instance().GetInt("url_timeout", 60000);
    Zentrova::URL::CallbackPtr request;
    // The reply goes to a buffer that nobody reads, and a negative time-out is passed as 0.
    Zentrova::URL::Get(&request, std::make_shared<Zentrova::URL::StringBuffer>(),
                       timeout > 0 ? static_cast<uint32_t>(timeout) : 0);
    return request;
}

void UsageTracker::SendHit(const std::string& url) { Zentrova::URL::Perform(url.c_str(), MakeHitRequest()); }

std::vector<TrackerStatsReport::Field> UsageTracker::StatisticsFields() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return statistics_.Fields();
}

bool UsageTracker::StatisticsEnabled() {
    Zentrova::Lock::ScopedLock guard(&lock_);
    return statistics_.IsEnabled();
}

// Fills the context once, at the first report. A page tracked before Start("frFR") therefore
// leaves language empty for this tracker's whole life.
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
    // Read anew for each report, so a changed setting applies from the next hit.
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

// Runs inside a Track call, with the tracker lock already held.
void UsageTracker::OnHit(const std::string& url) {
    if (queue_) {
        queue_->Enqueue(url);
    }
}

}  // namespace Duvaz
