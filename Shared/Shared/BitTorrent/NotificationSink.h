// The downloader's session-wide sink, through which the BitTorrent layer meets its owner: the
// downloader thread's start and end, whether the owner still runs, session flags, log lines and
// usage events. The owner implements it (the agent's download engine).
#pragma once

#include <cstdint>
#include <string>

namespace Shared::BitTorrent {

class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    // On the downloader thread, first and last.
    virtual void OnThreadStarted() = 0;
    virtual void OnThreadStopped() = 0;
    // A state notification the downloader never sends.
    virtual void OnSessionIdle() {}
    // False once the owner shuts the downloader down: the thread ends, the status snapshot takes no
    // rates and long storage scans stop.
    virtual bool IsRunning() = 0;
    // A notification the downloader never sends.
    virtual void OnSessionReserved() {}
    // A session-wide status flag (2048: the listen port could not be opened).
    virtual void OnSessionFlag(int32_t flag) = 0;
    virtual void Log(const std::string& line) = 0;
    // A page hit for the usage reports; the downloader never sends one.
    virtual void TrackPageHit(const std::string&) {}
    virtual void TrackEvent(const std::string& category, const std::string& action, const std::string& label,
                            int32_t value) = 0;
    // A last notification the downloader never sends.
    virtual void OnSessionNotice() {}
};

}  // namespace Shared::BitTorrent
