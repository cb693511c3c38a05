// A list of listeners of one interface and a notification that calls one function on each. The
// list is copied under the mutex and the listeners are called outside it, so a listener may add or
// remove listeners (itself included) or take locks that others hold while they register, without a
// deadlock; a listener removed during a notification may still get that one. The registry neither
// owns nor counts its listeners: they must unregister before they go.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "System/Lock/Lock.h"

namespace Duvaz {

template <class T>
class ListenerRegistry {
public:
    // A member of the listener interface with its arguments bound; the listener is the free argument.
    using Function = std::function<void(T*)>;

    ListenerRegistry() { Zentrova::Lock::InitMutex(&mutex_); }
    virtual ~ListenerRegistry() { Zentrova::Lock::DestroyMutex(&mutex_); }
    ListenerRegistry(const ListenerRegistry&) = delete;
    ListenerRegistry& operator=(const ListenerRegistry&) = delete;

    // Calls function once per registration, in registration order, on a copy of the list.
    virtual void Notify(const Function& function) {
        std::vector<T*> listeners;
        Function call;
        {
            Zentrova::Lock::ScopedLock lock(&mutex_);
            listeners = listeners_;
            call = function;
        }
        for (T* listener : listeners) {
            call(listener);
        }
    }

    // Hook after a registration, still under the mutex.
    virtual void OnListenerAdded(T* /*listener*/) {}

    // A listener added twice is notified twice.
    void AddListener(T* listener) {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        listeners_.push_back(listener);
        OnListenerAdded(listener);
    }

    // Removes one registration, keeping the order of the others; an unknown listener changes nothing.
    void RemoveListener(T* listener) {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        auto it = std::find(listeners_.begin(), listeners_.end(), listener);
        if (it != listeners_.end()) {
            listeners_.erase(it);
        }
    }

    size_t ListenerCount() {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        return listeners_.size();
    }

private:
    std::vector<T*> listeners_;
    Zentrova::Lock::Mutex mutex_;
};

}  // namespace Duvaz
