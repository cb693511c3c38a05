// A first-in first-out queue under its own recursive mutex, for handing items between threads.
// Every operation, the size included, takes the mutex; nothing is held across calls.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>

#include "System/Lock/Lock.h"

namespace Zentrova::Util {

template <class T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() { Lock::InitMutex(&mutex_); }
    virtual ~ThreadSafeQueue() {
        items_.clear();
        Lock::DestroyMutex(&mutex_);
    }
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    virtual void Push(const T& item) {
        Lock::ScopedLock guard(&mutex_);
        items_.push_back(item);
    }
    // The front element. Only for a caller that knows the queue is not empty and that no other
    // thread removes elements meanwhile.
    virtual T& Front() {
        Lock::ScopedLock guard(&mutex_);
        return items_.front();
    }
    // Moves the front into out and removes it; false (out untouched) when empty.
    virtual bool TryPop(T& out) {
        Lock::ScopedLock guard(&mutex_);
        if (items_.empty()) {
            return false;
        }
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }
    // Removes the front element if there is one.
    virtual bool PopDiscard() {
        Lock::ScopedLock guard(&mutex_);
        if (items_.empty()) {
            return false;
        }
        items_.pop_front();
        return true;
    }
    void Clear() {
        // Destroy outside the lock: releasing an element may run code that uses this queue.
        std::deque<T> old;
        {
            Lock::ScopedLock guard(&mutex_);
            old.swap(items_);
        }
    }
    size_t Size() {
        Lock::ScopedLock guard(&mutex_);
        return items_.size();
    }
    bool Empty() { return Size() == 0; }

private:
    Lock::Mutex mutex_;
    std::deque<T> items_;
};

}  // namespace Zentrova::Util
