// Thread pools: workers named "Zentrova Thread Pool Worker" that run entries, each entry with a thread
// handle of its own, so that callers join, resume and release a job exactly as an own thread. Pools
// grow on demand up to an optional limit and reuse the most recently idle worker first. They keep
// their starting workers until destroyed; with an idle limit set, a worker beyond the starting count
// that has waited that long for work ends (its record is kept for the next worker the pool starts).
// Also the reservation pool of parked workers, up to one per processor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "System/Lock/Lock.h"
#include "System/System/System.h"
#include "System/Thread/Event.h"
#include "System/Thread/Thread.h"

namespace Zentrova::Thread {

inline constexpr char kPoolWorkerName[] = "Zentrova Thread Pool Worker";
inline constexpr size_t kReserveStackSize = 262144;

class ThreadPool {
public:
    // Starts threadCount workers at once (a worker that fails to start is left out); maxThreads 0 is
    // no limit. The two reserved arguments are not used; value is kept, never read.
    ThreadPool(uint32_t threadCount, uint32_t maxThreads, uint32_t reserved1, uint32_t reserved2, uint64_t value);
    // Refuses new work, then stops every worker, waiting for running jobs to end.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Stores value into the pool and its workers' own handles; nothing reads it.
    static void SetValue(ThreadPool* pool, uint64_t value);
    // Workers beyond threadCount end once idle for milliseconds (0: never, the default). Takes effect
    // from each worker's next wait for work.
    void SetIdleLimitMs(uint32_t milliseconds) { idleLimitMs.store(milliseconds); }
    // Workers that are running now.
    size_t WorkerCount();

    // Guarded by mutex:
    uint32_t threadCount = 0;  // workers started at creation; 0 = accepts no work
    uint32_t maxThreads = 0;
    Lock::Mutex mutex;
    std::vector<PoolThread*> idle;  // a stack: the most recently idle worker is on top
    std::vector<PoolThread*> all;
    // Records of workers that ended idle, without events or a thread, for the next NewWorker.
    std::vector<PoolThread*> retired;
    uint64_t value = 0;
    std::atomic<uint32_t> idleLimitMs{0};
};

// Creates both events and clears the fields; false when an event cannot be made.
bool PoolThreadInit(PoolThread* record);
// Starts the worker body on record under the pool's worker name; false when the thread cannot start.
bool PoolThreadStart(PoolThread* record, size_t stackSize);
// Ends the worker (after the job it is running) and destroys its events. A job that was started
// suspended and never resumed is dropped: it ends as cancelled without running.
void PoolThreadStop(PoolThread* record);

// An idle worker of the pool (most recently idle first), or a new one while under the limit; null
// when the pool is destroyed (or was made with no threads), at its limit, or a thread cannot start.
PoolThread* PoolAcquireThread(ThreadPool* pool, size_t stackSize);
// Runs entry(argument) on a worker of pool (null = the default pool, made on first use with one
// thread and no limit). flags bit 0 = start suspended (Resume lets it run). *outHandle gets the
// job's handle, whose reference the caller must Release; with a null outHandle that reference is
// dropped at once. False when no worker can be had.
bool PoolStart(ThreadPool* pool, Entry entry, void* argument, ThreadHandle** outHandle, uint32_t flags = 0,
               size_t stackSize = 0);
bool StartOnDefaultPool(Entry entry, void* argument, ThreadHandle** outHandle, uint32_t flags = 0,
                        size_t stackSize = 0);
bool StartDetachedOnDefaultPool(Entry entry, void* argument, uint32_t flags = 0, size_t stackSize = 0);
// The default pool when it exists (null before first use and after it is destroyed).
ThreadPool* PeekDefaultPool();

// One parked worker of a WorkerReserve.
using ReserveWork = void (*)(void* argument);

class ReserveWorker {
public:
    ReserveWorker() = default;
    // Clears the work, wakes the thread so it ends, joins it and destroys the events.
    ~ReserveWorker();
    ReserveWorker(const ReserveWorker&) = delete;
    ReserveWorker& operator=(const ReserveWorker&) = delete;

    // Creates the events and starts the thread (no name, 256 KB stack).
    bool Start();
    // Hands work to the idle worker; false while it is busy.
    bool Assign(ReserveWork work, void* argument);
    bool IsIdle() const { return work_.load() == nullptr; }
    void WaitFinished();
    // True when the work finished within timeoutMs.
    bool WaitFinishedTimeout(uint32_t timeoutMs);

private:
    static int32_t Body(void* argument);
    void WaitIdle() const;

    ThreadHandle* thread_ = nullptr;
    Event start_;
    Event finished_;
    std::atomic<ReserveWork> work_{nullptr};
    void* argument_ = nullptr;
};

class WorkerReserve {
public:
    // Capacity = the processor count.
    WorkerReserve();
    explicit WorkerReserve(uint32_t capacity);
    ~WorkerReserve();
    WorkerReserve(const WorkerReserve&) = delete;
    WorkerReserve& operator=(const WorkerReserve&) = delete;

    // Up to count workers into out (parked ones first), no more than capacity minus those in use;
    // answers how many.
    uint32_t Reserve(uint32_t count, ReserveWorker** out);
    // Parks count workers again.
    void Return(uint32_t count, ReserveWorker* const* workers);

    uint32_t InUse();
    uint32_t Capacity() const { return capacity_.load(); }
    // A new limit for later reservations; workers in use stay.
    void SetCapacity(uint32_t capacity);

private:
    Lock::Mutex mutex_;
    std::vector<ReserveWorker*> parked_;
    uint32_t inUse_ = 0;
    std::atomic<uint32_t> capacity_{0};
};

}  // namespace Zentrova::Thread
