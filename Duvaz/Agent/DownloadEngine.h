// The process-wide download engine as the agent program sees it: made at start-up, released at the
// end, taken by counted reference. It waits for its start event (signalled once the local server
// runs) before it starts work, and pauses or resumes its BitTorrent session when the network goes or
// comes back. The session itself belongs to the download subsystem; until it is attached the engine
// has none, and pause and resume do nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "System/Lock/Lock.h"
#include "System/Thread/Event.h"

namespace Duvaz {

// What the engine asks of its BitTorrent session.
class TorrentSession {
public:
    virtual ~TorrentSession() = default;
    virtual void PauseAll() = 0;
    virtual void ResumeAll() = 0;
    // Whether updates may use peer-to-peer transfer from now on.
    virtual void SetP2PEnabled(bool /*enabled*/) {}
};

class DownloadEngine : public Zentrova::Lock::RefCounted {
public:
    using Ptr = Zentrova::Lock::RefPtr<DownloadEngine>;

    // Makes the engine when there is none; out gets it with a reference.
    static void CreateInstance(Ptr& out);
    // The engine with a reference added; null when none was made.
    static void GetInstance(Ptr& out);
    // Drops the process-wide engine (once, at the end of the agent).
    static void DestroyInstance();

    ~DownloadEngine() override;

    // Signalled once the local server runs.
    Zentrova::Thread::Event* StartEvent() { return &startEvent_; }
    void SignalStart();
    bool IsStarted() const { return started_; }

    // Under the engine's mutex; nothing without a session.
    void Pause();
    void Resume();
    // The session the engine drives (not owned; null detaches).
    void AttachSession(TorrentSession* session);

    // The download options a client switches ("/option"): updates over peer-to-peer (default on),
    // and skipping the download speed test (default off). Setting the first hands it to the
    // session, under the engine's mutex.
    bool IsP2PEnabled() const { return p2pEnabled_; }
    void SetP2PEnabled(bool enabled);
    bool IgnoresSpeedTest() const { return ignoreSpeedTest_; }
    void SetIgnoreSpeedTest(bool ignore) { ignoreSpeedTest_ = ignore; }

private:
    DownloadEngine();

    Zentrova::Lock::Mutex mutex_;
    Zentrova::Thread::Event startEvent_;
    TorrentSession* session_ = nullptr;
    bool started_ = false;
    std::atomic<bool> p2pEnabled_{true};
    std::atomic<bool> ignoreSpeedTest_{false};
};

}  // namespace Duvaz
