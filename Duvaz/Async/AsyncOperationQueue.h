// The one process-wide queue of asynchronous operations.
//
// Queued operations wait ordered by priority: the larger value first (compared unsigned), among
// equal values one marked "insert_at_head" first, then the earlier insertion. The head runs on the
// executive thread "AsyncOperationQueue Thread" (started with the first head), under a thread handle
// of its own named after the operation; a newcomer that outranks the running head displaces it: the
// old head is paused, keeps its place and later runs its body again from the start. Operations that
// are not queued start at once on the queue's own pool. Everything is logged to "Logs/Queue.log".
//
// Entries are plain pointers: an operation leaves the queue (its end hook, Dequeue, Shutdown) before
// its last reference goes; task resources dequeue their handler on their final release.
//
// Lock order: the queue mutex, then an operation's task mutex, then its listener-registry mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "Duvaz/Concurrency/Priority.h"
#include "System/Lock/Lock.h"
#include "System/Pool/Pool.h"
#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

class IAsyncOperation;

// A priority-ordered vector of entries whose element 0 is the head. T is a pointer to a class
// derived from Concurrency::PriorityBase. The head is found in constant time; the vector is sorted
// only when the head changes or priorities change.
template <typename T>
class ConcurrencyQueue : public PriorityListener {
public:
    using Callback = std::function<void(T& entry)>;

    ConcurrencyQueue() {
        Zentrova::Lock::InitMutex(&queueMutex_);
        Zentrova::Lock::InitMutex(&poolMutex_);
    }
    ~ConcurrencyQueue() override {
        // The derived queue's callbacks are gone by now: nothing is paused from here.
        onDisplaced_ = nullptr;
        Clear();
        Zentrova::Lock::DestroyMutex(&poolMutex_);
        Zentrova::Lock::DestroyMutex(&queueMutex_);
    }
    ConcurrencyQueue(const ConcurrencyQueue&) = delete;
    ConcurrencyQueue& operator=(const ConcurrencyQueue&) = delete;

    // Clears the insert-at-head mark of every entry of that value.
    void OnPriorityValueChanged(uint32_t value) override {
        Zentrova::Lock::ScopedLock lock(&queueMutex_);
        for (T entry : entries_) {
            if (entry->GetValue() == value) {
                entry->ClearHeadMark();
            }
        }
    }

    // Sorts; when the head changed, the old head is displaced and the new one announced.
    void Resort() override {
        Zentrova::Lock::ScopedLock lock(&queueMutex_);
        if (entries_.empty()) {
            return;
        }
        T oldHead = entries_[0];
        Sort();
        if (entries_[0] != oldHead) {
            OnResortChangedHead();
            Displace(oldHead);
            HeadChanged();
        }
    }

    // Displaces every entry, from the last to the first, and empties the queue. The queue stays
    // registered with their priorities.
    virtual void Clear() {
        Zentrova::Lock::ScopedLock lock(&queueMutex_);
        for (size_t i = entries_.size(); i > 0; --i) {
            Displace(entries_[i - 1]);
        }
        entries_.clear();
    }

    bool Contains(T entry) {
        Zentrova::Lock::ScopedLock lock(&queueMutex_);
        return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    }

    size_t Size() {
        Zentrova::Lock::ScopedLock lock(&queueMutex_);
        return entries_.size();
    }

protected:
    static bool Before(T a, T b) { return Concurrency::PriorityBase::IsHigherThan(*a, *b); }
    void Sort() { std::sort(entries_.begin(), entries_.end(), &ConcurrencyQueue::Before); }
    void Displace(T& entry) {
        if (onDisplaced_) {
            onDisplaced_(entry);
        }
    }
    void HeadChanged() {
        if (onHeadChanged_) {
            onHeadChanged_(entries_[0]);
        }
    }
    // Logging hook of the derived queue.
    virtual void OnResortChangedHead() {}

    Zentrova::Lock::Mutex queueMutex_;
    Zentrova::Lock::Mutex poolMutex_;
    std::vector<T> entries_;
    uint32_t nextSequence_ = 2147483646u;
    Callback onHeadChanged_;
    Callback onDisplaced_;
};

class AsyncOperationQueue : public ConcurrencyQueue<IAsyncOperation*> {
public:
    // The process-wide queue, made on first use (during static initialisation) and kept for the
    // life of the process.
    static AsyncOperationQueue& Instance();
    // Shutdown on the process-wide queue.
    static void ShutdownInstance();

    AsyncOperationQueue();
    ~AsyncOperationQueue() override;

    // Adds a queued operation (from IAsyncOperation::Enqueue). An operation the queue already holds
    // keeps its one entry.
    void Insert(IAsyncOperation* operation);
    // Pauses the operation and takes it out; nothing for one the queue does not hold.
    void Remove(IAsyncOperation* operation);
    // Starts an unqueued operation on the pool; false when it was refused (error 2150 or 2151).
    bool StartUnqueued(IAsyncOperation* operation);
    // Stops the queue: pauses and drops every entry, waits until the running head has returned and
    // the executive has ended, then destroys the pool (waiting for its running operations). Later
    // insertions are kept but never run.
    virtual void Shutdown();

    // The head, or null when the queue is empty.
    IAsyncOperation* GetHead();

    // For tests: a fresh process-wide queue in place of the current one, which must be shut down.
    static void ResetInstanceForTesting();

private:
    static int32_t ExecutiveEntry(void* queue);
    void ExecutiveLoop();
    Zentrova::Lock::RefPtr<IAsyncOperation> HoldHead();
    void EnsureExecutive();
    bool RunHead(IAsyncOperation* operation);
    bool StartHead(IAsyncOperation* operation);
    void EnsurePool();
    void PauseDisplacedHead(IAsyncOperation* operation);
    void OnHeadChanged();
    void OnResortChangedHead() override;

    std::atomic<bool> stopping_{false};
    Zentrova::Thread::Event workEvent_;
    Zentrova::Thread::ThreadHandle* executive_ = nullptr;
    Zentrova::Thread::PoolThread host_;
    Zentrova::Thread::ThreadPool* pool_ = nullptr;
};

}  // namespace Duvaz
