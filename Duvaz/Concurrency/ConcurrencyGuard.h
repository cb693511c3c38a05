// The process-wide guard that the body of every queued operation holds while it runs, so that
// guarded work never overlaps; the agent's shutdown waits on it until no guarded work is left. A
// guard is taken and dropped on one thread (it holds a recursive mutex; one thread may hold several).
#pragma once

#include "System/Lock/Lock.h"

namespace Duvaz {

class ConcurrencyGuard : public Zentrova::Lock::RefCounted {
public:
    using Ptr = Zentrova::Lock::RefPtr<ConcurrencyGuard>;

    // Waits until no other thread holds a guard, then gives one (drop the pointer to release it).
    static void Acquire(Ptr& out);
    // Waits, without limit, until no guard exists and nobody waits for one. Made once, at shutdown.
    static void WaitForIdle();

    ~ConcurrencyGuard() override;

private:
    ConcurrencyGuard() = default;
};

}  // namespace Duvaz
