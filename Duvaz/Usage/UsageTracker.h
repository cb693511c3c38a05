// The agent's one reporter of usage and failures. Pages and events become analytics hits that the
// "Duvaz GA Submission" thread sends, so no report waits for the network; error reports and the start
// of the agent also go to the statistics announce, in agents that the draw at start-up sampled in.
// Any thread may report; one recursive lock serialises the reports (lock order: tracker, then queue).
// The queue is bounded ("tracker_queue_limit", 1000 hits by default) and the stop waits at most two
// seconds for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/DownloadEngine/TrackerStats.h"
#include "Duvaz/Usage/GoogleAnalytics.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"
#include "System/URL/URL.h"

namespace Duvaz {

class UsageTracker {
public:
    // The queue of hit URLs and the thread that sends them in order. It holds at most its limit: a
    // hit beyond it pushes out the oldest, which is counted as dropped. Shutdown waits a bounded time
    // for what is still queued (the network may be gone), then cancels the hit in flight and drops
    // the rest.
    class HitQueue {
    public:
        static constexpr size_t kDefaultLimit = 1000;
        static constexpr uint32_t kShutdownWaitMs = 2000;

        // Starts the thread "Duvaz GA Submission".
        explicit HitQueue(size_t limit = kDefaultLimit);
        ~HitQueue();
        HitQueue(const HitQueue&) = delete;
        HitQueue& operator=(const HitQueue&) = delete;

        void Enqueue(const std::string& url);
        // Sends every queued URL in order; answers how many.
        size_t Drain();
        // Stops the thread once the queue is sent or waitMs has passed; idempotent. Answers how many
        // queued hits it dropped unsent.
        size_t Shutdown(uint32_t waitMs = kShutdownWaitMs);
        // A limit below 1 keeps the current one.
        void SetLimit(size_t limit);
        size_t Queued();
        // Hits pushed out by newer ones, and hits Shutdown dropped, so far.
        uint64_t Dropped() const { return dropped_.load(); }

    private:
        static int32_t ThreadBody(void* argument);
        // Takes the oldest URL off the queue; false when there is none or sending is given up.
        bool TakeNext(std::string* url);

        std::atomic<bool> running_{true};
        std::atomic<bool> abandoned_{false};
        bool shutDown_ = false;
        Zentrova::Lock::Mutex lock_;
        Zentrova::Thread::Event wake_;
        Zentrova::Thread::Event finished_;
        Zentrova::Thread::ThreadHandle* thread_ = nullptr;
        std::deque<std::string> pending_;
        size_t limit_;
        std::atomic<uint64_t> dropped_{0};
        Zentrova::URL::CallbackPtr inFlight_;  // guarded by lock_
    };

    // The process-wide tracker, made on first use.
    static UsageTracker& Instance();

    // A tracker of its own (the process uses Instance; tests make their own).
    UsageTracker();
    ~UsageTracker();
    UsageTracker(const UsageTracker&) = delete;
    UsageTracker& operator=(const UsageTracker&) = delete;

    // 1 when the statistics channel is on or the tracker was started already; 0 when stopped or when
    // this first start's draw left the agent out. A "tracker_report_modifier" of 0 or less samples
    // nobody in.
    int Start(const char* locale);
    void Stop();

    void TrackPage(const char* page);
    void TrackEvent(const char* category, const char* action, const char* label);
    void TrackEventValue(const char* category, const char* action, const char* label, int32_t value);
    void ReportError(int32_t stage, int32_t code);

    // The build part of the agent's version, printed "%d".
    static const char* GetVersionNumberText();
    // The label followed by "+<message>" for each URL-client record of the calling thread's error chain.
    static std::string AppendErrorContext(const char* label);
    // One GET of the URL with the "url_timeout" time-out; the answer is not looked at.
    static void SendHit(const std::string& url);
    // The request SendHit sends.
    static Zentrova::URL::CallbackPtr MakeHitRequest();

    // Hits queued now and hits dropped so far (see HitQueue).
    size_t QueuedHits();
    uint64_t DroppedHits();

    bool IsStarted() const { return started_; }
    bool IsStopped() const { return stopped_; }
    // A copy of the statistics fields, for inspection.
    std::vector<TrackerStatsReport::Field> StatisticsFields();
    bool StatisticsEnabled();

private:
    void RefreshHitContext();
    void RefreshService();
    void OnHit(const std::string& url);

    std::string locale_;
    bool started_ = false;
    bool stopped_ = false;
    Zentrova::Lock::Mutex lock_;
    std::unique_ptr<vta::analytics::GoogleAnalytics> analytics_;
    std::unique_ptr<HitQueue> queue_;
    TrackerStatsReport statistics_;
    vta::analytics::HitContext context_;
    bool contextFilled_ = false;
    uint64_t droppedHits_ = 0;  // the queue's count, once it is gone
};

}  // namespace Duvaz
