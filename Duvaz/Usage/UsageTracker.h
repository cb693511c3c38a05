// The agent's one reporter of usage and failures. Pages and events become analytics hits that the
// "Duvaz GA Submission" thread sends, so no report waits for the network; error reports and the start
// of the agent also go to the statistics announce, in agents that the draw at start-up sampled in.
// Any thread may report; one recursive lock serialises the reports (lock order: tracker, then queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/DownloadEngine/TrackerStats.h"
#include "Duvaz/Usage/GoogleAnalytics.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

class UsageTracker {
public:
    // The queue of hit URLs and the thread that sends them in order.
    class HitQueue {
    public:
        // Starts the thread "Duvaz GA Submission".
        HitQueue();
        ~HitQueue();
        HitQueue(const HitQueue&) = delete;
        HitQueue& operator=(const HitQueue&) = delete;

        void Enqueue(const std::string& url);
        // Sends every queued URL in order; answers how many.
        size_t Drain();
        // Stops the thread after its last drain; idempotent.
        void Shutdown();

    private:
        static int32_t ThreadBody(void* argument);

        std::atomic<bool> running_{true};
        bool shutDown_ = false;
        Zentrova::Lock::Mutex lock_;
        Zentrova::Thread::Event wake_;
        Zentrova::Thread::ThreadHandle* thread_ = nullptr;
        std::vector<std::string> pending_;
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
};

}  // namespace Duvaz
