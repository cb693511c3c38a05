// The process-wide shutdown record. The main loop ends once shutdownRequested is set; when a restart
// path is set by the time the agent has ended, that program is started with the restart arguments.
// Any thread may ask for a shutdown or a restart (request workers, events, the self-update, the
// signal handler, which only sets the flag); the main loop reads the flag once per pass.
#pragma once

#include <atomic>
#include <string>

#include "System/Lock/Lock.h"

namespace Duvaz {

struct RestartRequest {
    std::string path;       // empty: no restart
    std::string arguments;  // one argument a line
};

class ShutdownState {
public:
    ShutdownState();
    ShutdownState(const ShutdownState&) = delete;
    ShutdownState& operator=(const ShutdownState&) = delete;

    std::atomic<bool> shutdownRequested{false};

    // Keeps the restart, then sets shutdownRequested.
    void RequestRestart(const RestartRequest& restart);
    // The agent ends without starting a new copy (a signal always means a plain stop).
    void ClearRestartPath();
    RestartRequest GetRestart() const;

private:
    mutable Zentrova::Lock::Mutex lock_;
    RestartRequest restart_;
};

// Made on first use and never destroyed; the signal set-up makes it before a handler can run.
ShutdownState& GetShutdownState();

}  // namespace Duvaz
