#include "Duvaz/Agent/EventManager.h"

#include <vector>

#include "Duvaz/Log/Log.h"
#include "System/Thread/Event.h"
#include "System/Time/Time.h"

namespace Duvaz {

namespace {

uint32_t MonotonicClock() { return static_cast<uint32_t>(Zentrova::Time::MonotonicMs()); }

}  // namespace

struct EventManager::Impl {
    struct PeriodicEvent : Zentrova::Lock::RefCounted {
        AgentEventPtr event;
        uint32_t resolution = 0;
        // The tick of registration until the first run, then the tick at which it last became due.
        uint32_t last = 0;
        uint32_t startDelay = 0;
        bool started = false;

        // The start delay is counted on its own: folding it into `last` would put `last` in the
        // future whenever the delay exceeds the resolution, and the tick difference would wrap.
        bool IsDue(uint32_t now) const {
            const uint32_t elapsed = Zentrova::Time::TickDelta(last, now);
            return started ? elapsed > resolution : elapsed >= startDelay;
        }
        void MarkRun(uint32_t now) {
            last = now;
            started = true;
        }
    };
    using PeriodicPtr = Zentrova::Lock::RefPtr<PeriodicEvent>;

    Impl() {
        Zentrova::Lock::InitMutex(&namedLock);
        Zentrova::Lock::InitMutex(&periodicLock);
        Zentrova::Lock::InitMutex(&pendingLock);
        Zentrova::Thread::CreateEvent(&wake);
    }
    ~Impl() {
        Zentrova::Thread::DestroyEvent(&wake);
        Zentrova::Lock::DestroyMutex(&pendingLock);
        Zentrova::Lock::DestroyMutex(&periodicLock);
        Zentrova::Lock::DestroyMutex(&namedLock);
    }

    // The first periodic entry of the hash; callers hold periodicLock.
    PeriodicEvent* FindPeriodic(int64_t hash) {
        for (PeriodicPtr& entry : periodic) {
            if (entry->event->hash == hash) {
                return entry.Get();
            }
        }
        return nullptr;
    }

    std::vector<AgentEventPtr> named;
    std::vector<PeriodicPtr> periodic;
    std::vector<AgentEventPtr> pending;
    Zentrova::Lock::Mutex namedLock;
    Zentrova::Lock::Mutex periodicLock;
    Zentrova::Lock::Mutex pendingLock;
    Zentrova::Thread::Event wake;
    Clock clock = MonotonicClock;
};

EventManager& EventManager::Instance() {
    static EventManager manager;
    return manager;
}

EventManager::EventManager() : impl_(std::make_unique<Impl>()) {}
EventManager::~EventManager() = default;

bool EventManager::RegisterEvent(const AgentEventPtr& event) {
    LogPrintf(kDuvazLog, 0, "Registered Event: \"%s\"\n", event->name.c_str());
    Zentrova::Lock::ScopedLock guard(&impl_->namedLock);
    impl_->named.push_back(event);
    return true;
}

bool EventManager::RegisterPeriodicEvent(const AgentEventPtr& event, int32_t resolutionMs, int32_t startDelayMs) {
    LogPrintf(kDuvazLog, 0, "Registered Periodic Event: \"%s\" with a resolution of %d and a start delay of %d\n",
              event->name.c_str(), resolutionMs, startDelayMs);
    Impl::PeriodicPtr entry(new Impl::PeriodicEvent);
    entry->event = event;
    entry->resolution = static_cast<uint32_t>(resolutionMs);
    entry->startDelay = startDelayMs > 0 ? static_cast<uint32_t>(startDelayMs) : 0u;
    Zentrova::Lock::ScopedLock guard(&impl_->periodicLock);
    entry->last = impl_->clock();
    impl_->periodic.push_back(entry);
    return true;
}

void EventManager::UnregisterPeriodicEvent(const UriKey& key) {
    LogPrintf(kDuvazLog, 0, "Unregistered Periodic Event: \"%s\"\n", key.text.c_str());
    Impl::PeriodicPtr removed;  // dropped after the lock, so no destructor runs under it
    {
        Zentrova::Lock::ScopedLock guard(&impl_->periodicLock);
        for (auto it = impl_->periodic.begin(); it != impl_->periodic.end(); ++it) {
            if ((*it)->event->hash == key.hash) {
                removed = *it;
                impl_->periodic.erase(it);
                break;
            }
        }
    }
}

void EventManager::ResetPeriodicTimer(const UriKey& key) {
    LogPrintf(kDuvazLog, 0, "Resetting Timer for Periodic Event: \"%s\"\n", key.text.c_str());
    Zentrova::Lock::ScopedLock guard(&impl_->periodicLock);
    if (Impl::PeriodicEvent* entry = impl_->FindPeriodic(key.hash)) {
        entry->MarkRun(impl_->clock());
    }
}

void EventManager::ChangePeriodicTimer(const UriKey& key, int32_t resolutionMs) {
    LogPrintf(kDuvazLog, 0, "Changing Timer for Periodic Event: \"%s\" to %d\n", key.text.c_str(), resolutionMs);
    Zentrova::Lock::ScopedLock guard(&impl_->periodicLock);
    if (Impl::PeriodicEvent* entry = impl_->FindPeriodic(key.hash)) {
        entry->resolution = static_cast<uint32_t>(resolutionMs);
    }
}

void EventManager::FireEvent(const UriKey& key) {
    LogPrintf(kDuvazLog, 0, "Firing Event: \"%s\"\n", key.text.c_str());
    Zentrova::Lock::ScopedLock named(&impl_->namedLock);
    for (const AgentEventPtr& event : impl_->named) {
        if (event->hash == key.hash) {
            Zentrova::Lock::ScopedLock pending(&impl_->pendingLock);
            impl_->pending.push_back(event);
            Zentrova::Thread::SignalEvent(&impl_->wake);
        }
    }
}

bool EventManager::Pump() {
    std::vector<AgentEventPtr> due;
    {
        Zentrova::Lock::ScopedLock guard(&impl_->pendingLock);
        due.swap(impl_->pending);
    }
    {
        Zentrova::Lock::ScopedLock guard(&impl_->periodicLock);
        const uint32_t now = impl_->clock();
        for (Impl::PeriodicPtr& entry : impl_->periodic) {
            if (entry->IsDue(now)) {
                due.push_back(entry->event);
                entry->MarkRun(now);
            }
        }
    }
    bool result = false;
    while (!due.empty()) {
        AgentEventPtr event = std::move(due.back());
        due.pop_back();
        LogPrintf(kDuvazLog, 0, "Handle Event: \"%s\"\n", event->name.c_str());
        result = event->Run();
    }
    return result;
}

void EventManager::Wait(int32_t milliseconds) {
    if (milliseconds < 0) {
        WaitForever();
        return;
    }
    Zentrova::Thread::WaitEventTimeout(static_cast<uint32_t>(milliseconds), &impl_->wake);
}

void EventManager::WaitForever() { Zentrova::Thread::WaitEvent(&impl_->wake); }

size_t EventManager::NamedCount() {
    Zentrova::Lock::ScopedLock guard(&impl_->namedLock);
    return impl_->named.size();
}

size_t EventManager::PeriodicCount() {
    Zentrova::Lock::ScopedLock guard(&impl_->periodicLock);
    return impl_->periodic.size();
}

int64_t EventManager::PeriodicResolution(const UriKey& key) {
    Zentrova::Lock::ScopedLock guard(&impl_->periodicLock);
    Impl::PeriodicEvent* entry = impl_->FindPeriodic(key.hash);
    return entry != nullptr ? static_cast<int64_t>(entry->resolution) : -1;
}

void EventManager::SetClock(Clock clock) {
    Zentrova::Lock::ScopedLock guard(&impl_->periodicLock);
    impl_->clock = clock != nullptr ? clock : MonotonicClock;
}

}  // namespace Duvaz
