#include "Duvaz/Concurrency/ConcurrencyGuard.h"

#include <atomic>

#include "System/Thread/Event.h"

namespace Duvaz {

namespace {

struct GuardState {
    std::atomic<int32_t> guardCount{0};
    Zentrova::Lock::Mutex guardMutex;
    std::atomic<bool> waitingForIdle{false};
    Zentrova::Thread::Event idleEvent;

    GuardState() {
        Zentrova::Lock::InitMutex(&guardMutex);
        Zentrova::Thread::CreateEvent(&idleEvent);
    }
    ~GuardState() {
        Zentrova::Thread::DestroyEvent(&idleEvent);
        Zentrova::Lock::DestroyMutex(&guardMutex);
    }
};

GuardState& State() {
    static GuardState state;
    return state;
}

// Made during static initialisation, before any thread can ask for a guard.
[[maybe_unused]] GuardState& g_initialState = State();

}  // namespace

void ConcurrencyGuard::Acquire(Ptr& out) {
    GuardState& state = State();
    state.guardCount.fetch_add(1);
    Zentrova::Lock::LockMutex(&state.guardMutex);
    out = new ConcurrencyGuard();
}

ConcurrencyGuard::~ConcurrencyGuard() {
    GuardState& state = State();
    Zentrova::Lock::UnlockMutex(&state.guardMutex);
    if (state.guardCount.fetch_sub(1) == 1 && state.waitingForIdle.load()) {
        Zentrova::Thread::SignalEvent(&state.idleEvent);
    }
}

void ConcurrencyGuard::WaitForIdle() {
    GuardState& state = State();
    state.waitingForIdle.store(true);
    // A signal left from an earlier drop must not end the wait while a guard is still held.
    for (;;) {
        if (state.guardCount.load() == 0) {
            Zentrova::Thread::SignalEvent(&state.idleEvent);
        }
        Zentrova::Thread::WaitEvent(&state.idleEvent);
        if (state.guardCount.load() == 0) {
            return;
        }
    }
}

}  // namespace Duvaz
