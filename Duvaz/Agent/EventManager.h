// Housekeeping of the agent, run on the main thread as events. A named event runs once each time
// some thread fires it by name; a periodic event runs whenever more than its resolution (ms) has
// passed since it last ran, the first time after its start delay. The main loop calls Pump and
// Wait(100) in turn, so event bodies run one after the other on the main thread and need no locks
// of their own.
//
// Events are matched by the hash of their name alone (UriKey::Hash). Lock order: the named-events
// lock before the pending-events lock; the pump takes the pending and the periodic lock one after
// the other, never together, and runs no body under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Duvaz/Resource/UriKey.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class AgentEvent : public Zentrova::Lock::RefCounted {
public:
    explicit AgentEvent(const UriKey& key) : hash(key.hash), name(key.text), persist(key.persist) {}
    // The body; runs on the main thread.
    virtual bool Run() = 0;

    int64_t hash;
    std::string name;
    bool persist;
};

using AgentEventPtr = Zentrova::Lock::RefPtr<AgentEvent>;

class EventManager {
public:
    // The process-wide manager (static initialisation to process exit).
    static EventManager& Instance();

    EventManager();
    ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // Each registration is one entry; the same event may be registered more than once. True.
    bool RegisterEvent(const AgentEventPtr& event);
    bool RegisterPeriodicEvent(const AgentEventPtr& event, int32_t resolutionMs, int32_t startDelayMs);
    // Removes the first periodic entry of the key's hash (none: nothing happens).
    void UnregisterPeriodicEvent(const UriKey& key);
    // The first matching entry runs again only after a full resolution from now.
    void ResetPeriodicTimer(const UriKey& key);
    // The first matching entry's resolution; when it last ran stays.
    void ChangePeriodicTimer(const UriKey& key, int32_t resolutionMs);
    // Queues every named entry of the key's hash for the next pump and wakes the waiter. Any thread.
    void FireEvent(const UriKey& key);

    // Runs the due periodic events (the latest registered first), then the fired ones (the latest
    // fired first), on the calling thread. The result of the last body run; false when none ran.
    bool Pump();
    // Until an event is fired or the time has passed; negative waits without a time-out.
    void Wait(int32_t milliseconds);
    void WaitForever();

    // Registered entries, for tests and diagnostics.
    size_t NamedCount();
    size_t PeriodicCount();
    // The resolution of the first periodic entry of the key's hash; -1 when none.
    int64_t PeriodicResolution(const UriKey& key);

    // The clock the manager reads (MonotonicMs unless a test sets another; null restores it).
    using Clock = uint32_t (*)();
    void SetClock(Clock clock);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Duvaz
