// Named threads with reference-counted handles. Zentrova::Thread::Create is the only way any part of
// the system starts a thread. Also: the pool thread record through which a thread runs jobs that have
// handles of their own, the hang watchdog, periodic callbacks and a per-thread scratch arena.
//
// A handle has two references at creation: the creator's, which it must Release (after Join when it
// waits), and the running thread's, which it drops when its entry returns. All calls are thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "System/Platform/Thread.h"
#include "System/Thread/Event.h"

namespace Zentrova::Thread {

using Entry = int32_t (*)(void* argument);

class ThreadPool;
struct PoolThread;

inline constexpr uint32_t kCreateSuspended = 1;

// The system thread of a handle is joined or detached exactly once.
inline constexpr int32_t kJoinOpen = 0;
inline constexpr int32_t kJoining = 1;   // a joiner waits in the system join
inline constexpr int32_t kJoined = 2;
inline constexpr int32_t kDetached = 3;  // never joined (also the main thread)

struct ThreadHandle {
    std::atomic<Platform::ThreadId> thread{0};  // 0 for a job on a pool thread
    void* argument = nullptr;
    Entry entry = nullptr;
    std::atomic<int32_t> state{0};  // 0 suspended, 1 released to run, -1 finished or cancelled
    std::atomic<int32_t> refs{2};
    int32_t exitCode = 0;
    // The pool thread record that runs this handle; on a pool thread's own handle, set once it has
    // been given its first job.
    std::atomic<PoolThread*> poolThread{nullptr};
    std::atomic<int64_t> lastHeartbeat{0};  // Time::NowNs of the last heartbeat
    std::atomic<int64_t> hangTimeout{0};    // nanoseconds; 0 = not watched
    std::atomic<uint64_t> value{0};         // free for the pool's own bookkeeping
    std::atomic<int32_t> joinState{0};      // what became of the system thread: kJoin* below
    bool ownsThread = false;                // started by Create: a system thread of its own
    char* name = nullptr;                   // stored after the record, terminated; "" when none
};

// One worker of a pool, or an executive thread that runs jobs with handles of their own.
struct PoolThread {
    ThreadHandle* own = nullptr;
    ThreadPool* pool = nullptr;
    Event wake;  // tells the worker to look for work
    Event done;  // signalled by the worker whenever it is idle
    std::atomic<ThreadHandle*> job{nullptr};  // the job being run, null when idle
    Entry jobEntry = nullptr;                 // null means stop
    void* jobArgument = nullptr;

    // Runs the record's job on the calling thread: state 1, entry, exit code, state -1, job cleared,
    // the record's reference released.
    static void RunJob(PoolThread* record);
};

// A reference to the job the record holds at this moment (the caller releases it), or null; safe
// while the record's thread finishes that job.
ThreadHandle* HoldPoolJob(PoolThread* record);

// Starts a named thread. flags bit 0 = create suspended; stackSize 0 = the default stack size. The
// handle is in *outHandle before the thread can run. False (and null) when the system cannot start it.
bool Create(Entry entry, void* argument, ThreadHandle** outHandle, const char* name, uint32_t flags = 0,
            size_t stackSize = 0);
// Create with flags 0 and the default stack, then the creator's reference released at once.
bool StartDetached(Entry entry, void* argument, const char* name);
// A registered handle (refs 2, state 0) without a thread; for pools and executive records.
ThreadHandle* CreateHandle(Entry entry, void* argument, const char* name);
// Unregisters and frees a handle regardless of its count.
void DestroyHandle(ThreadHandle* handle);

// Waits until the thread (or pool job) has finished; true at once for null or finished handles. For a
// handle started by Create that means its system thread has ended (joined), whoever else joins it
// at the same time; false for a handle that has neither a thread nor a pool job to wait for.
bool Join(ThreadHandle* handle);
// Drops one reference; the last one detaches the system thread and frees the handle. Always true.
bool Release(ThreadHandle* handle);
// Lets a suspended thread or pool job run.
void Resume(ThreadHandle* handle);
// Marks the handle finished and asks the system to cancel its thread (for a pool job, the pool
// thread's). CancelExact cancels exactly the handle's own system thread.
bool Cancel(ThreadHandle* handle);
bool CancelExact(ThreadHandle* handle);
bool IsRunning(const ThreadHandle* handle);
// The calling thread's handle (inside a pool job, the job's); null on a thread not started here.
ThreadHandle* GetCurrent();
// The handle's name; for null the calling thread's name; "" when there is no handle.
const char* GetName(const ThreadHandle* handle);
bool IsMainThread();

Platform::ThreadId GetSystemId(const ThreadHandle* handle);
int32_t GetRefCount(const ThreadHandle* handle);
bool Detach(ThreadHandle* handle);
bool SystemJoin(ThreadHandle* handle);
void SetDefaultStackSize(size_t stackSize);

// The hang watchdog calls this for every thread that has missed its heartbeat, on every 250 ms pass.
using HangCallback = void (*)(ThreadHandle* handle, const int64_t* now);
void SetHangCallback(HangCallback callback);
// lastHeartbeat = now for the handle (null = the calling thread).
void Heartbeat(ThreadHandle* handle);
// Watches the handle when timeoutNs is not 0 (starting the watchdog the first time).
void SetHangTimeout(ThreadHandle* handle, int64_t timeoutNs);

// Calls callback for every live handle, on a copy of the set taken under its mutex.
using ThreadVisitor = void (*)(ThreadHandle* handle, void* context);
void ForEachThread(ThreadVisitor callback, void* context);

// Sleeps; waits of 4,000,000 ms or more go in steps so that each step's microsecond count fits 32 bits.
bool SleepMs(uint32_t milliseconds);

// Periodic callbacks on the timer thread: the callback answers its next due time (Time::NowNs scale;
// 0 keeps the old one). AddTimer is due at once.
using TimerCallback = int64_t (*)(void* argument);
bool AddTimer(TimerCallback callback, void* argument);
bool AddTimerAt(TimerCallback callback, void* argument, int64_t dueNs);

// Per-thread scratch arena (300000 bytes per thread, never rewound): count * size bytes, rounded up to
// a multiple of 4, from the arena while it fits, else from the heap. ScratchFree ignores arena blocks.
void* ScratchAlloc(size_t count, size_t size);
void ScratchFree(void* block);
// Copies count bytes; a move when the ranges overlap.
void ScratchCopy(void* destination, const void* source, size_t count);

// Sets up the module (runs once; static initialisation does it).
void InitModule();
// The module's shutdown: stops the watchdog and timer thread, destroys the default pool and frees the
// main thread's handle.
void ShutdownModule();
// The default pool is built by the pool module; it hands its destroyer here. DestroyDefaultPool
// calls it and answers whether there was a pool.
void SetDefaultPoolDestroyer(bool (*destroyer)());
bool DestroyDefaultPool();

}  // namespace Zentrova::Thread
