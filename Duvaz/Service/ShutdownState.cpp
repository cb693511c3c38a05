#include "Duvaz/Service/ShutdownState.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

ShutdownState::ShutdownState() { Zentrova::Lock::InitMutex(&lock_); }

void ShutdownState::RequestRestart(const RestartRequest& restart) {
    {
        ScopedLock guard(&lock_);
        restart_ = restart;
    }
    shutdownRequested = true;
}

void ShutdownState::ClearRestartPath() {
    ScopedLock guard(&lock_);
    restart_.path.clear();
}

RestartRequest ShutdownState::GetRestart() const {
    ScopedLock guard(&lock_);
    return restart_;
}

ShutdownState& GetShutdownState() {
    // Never destroyed: a late signal or a thread still running at exit may set the flag.
    static ShutdownState* state = new ShutdownState;
    return *state;
}

}  // namespace Duvaz
