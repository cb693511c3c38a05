/*
 * Creates, joins, detaches and cancels threads, each represented by a counted ThreadHandle that is
 * listed in g_live from creation to destruction. StartRoutine runs the entry on the new thread and
 * drops a reference as it ends; whichever Release brings the count to 0 detaches the thread and
 * frees the handle. Pool jobs use handles too, but run on a thread described by a PoolThread
 * record, so Join, Resume, Cancel and GetCurrent take a separate path for them. Two helper
 * threads, for hang checks and timers, start on first need and are stopped by ShutdownModule.
 */
#include "System/Thread/Thread.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "System/Lock/Lock.h"
#include "System/Module/Module.h"
#include "System/Platform/Fault.h"
#include "System/Thread/ThreadLocalStorage.h"
#include "System/Time/Time.h"

namespace Zentrova::Thread {

namespace {

constexpr const char kModuleName[] = "Zentrova::Thread";
constexpr size_t kArenaBytes = 300000;

Lock::OnceFlag g_initOnce;
Lock::Mutex g_liveMutex;
std::set<ThreadHandle*>* g_live = nullptr;  // kept for the whole process: threads outlive statics
ThreadLocalStorage::Key g_currentKey;
std::atomic<ThreadHandle*> g_mainHandle{nullptr};
std::atomic<size_t> g_defaultStackSize{0};
std::atomic<HangCallback> g_hangCallback{nullptr};
std::atomic<bool (*)()> g_defaultPoolDestroyer{nullptr};

std::atomic<bool> g_watchdogStarted{false};
std::atomic<bool> g_watchdogRunning{false};
std::atomic<bool> g_watchdogStopped{false};

struct Timer {
    int64_t dueNs;
    void* argument;
    TimerCallback callback;
};
Lock::Mutex g_timerMutex;
std::vector<Timer>* g_timers = nullptr;
std::atomic<bool> g_timerRunning{false};
std::atomic<bool> g_timerStopped{false};

struct Arena {
    unsigned char bytes[kArenaBytes];
    uint32_t used;
};
ThreadLocalStorage::Key g_arenaKey;

ThreadHandle* NewHandle(Entry entry, void* argument, const char* name);

void DoInitModule(void*) {
    // The order matters: NewHandle locks g_liveMutex and inserts into g_live, so both must be
    // ready first. It is called directly because CreateHandle would enter InitModule again while
    // CallOnce is still running.
    Lock::InitMutex(&g_liveMutex);
    Lock::InitMutex(&g_timerMutex);
    g_live = new std::set<ThreadHandle*>();
    ThreadLocalStorage::CreateKey(&g_currentKey, nullptr);
    ThreadHandle* main = NewHandle(nullptr, nullptr, "");
    main->refs = 1;
    main->state = 1;
    main->thread = Platform::CurrentThreadId();
    main->joinState = kDetached;  // the main thread is never joined or detached
    ThreadLocalStorage::SetValue(&g_currentKey, main);
    g_mainHandle = main;
}

void FreeHandle(ThreadHandle* handle) {
    // NewHandle placed the handle and its name in one raw block, so the destructor is called by
    // hand and the block is given back whole.
    handle->~ThreadHandle();
    ::operator delete(handle);
}

void Unregister(ThreadHandle* handle) {
    Lock::ScopedLock lock(&g_liveMutex);
    g_live->erase(handle);
}

// Takes a reference unless the handle is already on its way out (count at 0).
bool TryAddRef(ThreadHandle* handle) {
    // A failed exchange reloads refs, so the loop ends either with the count raised or with it
    // seen at 0. A plain increment could lift 0 back to 1 while Release is already destroying the
    // handle.
    int32_t refs = handle->refs.load();
    while (refs > 0) {
        if (handle->refs.compare_exchange_weak(refs, refs + 1)) {
            return true;
        }
    }
    return false;
}

void* StartRoutine(void* argument) {
    auto* handle = static_cast<ThreadHandle*>(argument);
    handle->thread = Platform::CurrentThreadId();
    ThreadLocalStorage::SetValue(&g_currentKey, handle);
    Platform::SetCurrentThreadName(handle->name);
    // An alternate signal stack lets a stack overflow on this thread still reach the fault handler;
    // without one the kernel kills the process with no report. A thread that gets none runs anyway.
    Platform::EnsureAlternateSignalStack();
    // Runs on a normal return and on cancellation (which unwinds the stack) alike.
    struct Finish {
        ThreadHandle* handle;
        ~Finish() {
            // State goes first, because Release may free the handle. A negative state is also what
            // SystemJoin polls for on a detached thread.
            handle->state = -1;
            Release(handle);
        }
    } finish{handle};
    while (handle->state == 0) {
        Platform::SleepMicroseconds(1000);
    }
    handle->exitCode = handle->entry(handle->argument);
    return reinterpret_cast<void*>(static_cast<intptr_t>(handle->exitCode));
}

void CheckHang(ThreadHandle* handle, void* context) {
    const int64_t now = *static_cast<const int64_t*>(context);
    const int64_t timeout = handle->hangTimeout;
    // A timeout of 0 turns the check off. With 5 s and a last heartbeat at 10 s, nothing happens
    // at 14 s; from 15 s on the callback runs at each pass, about every 250 ms, until a new
    // heartbeat.
    if (timeout == 0 || now - handle->lastHeartbeat < timeout) {
        return;
    }
    if (HangCallback callback = g_hangCallback) {
        callback(handle, &now);
    }
}

int32_t WatchdogMain(void*) {
    while (g_watchdogRunning) {
        int64_t now = Time::NowNs();
        ForEachThread(&CheckHang, &now);
        Platform::SleepMicroseconds(250000);
    }
    g_watchdogStopped = true;
    return 0;
}

// Each pass runs the due callbacks and finds the earliest next due time. Callbacks run with
// g_timerMutex held, so a slow one delays the other timers and anyone adding one.
int32_t TimerMain(void*) {
    while (g_timerRunning) {
        const int64_t now = Time::NowNs();
        int64_t nextDue = now + 100000000;  // never sleep more than 100 ms
        {
            Lock::ScopedLock lock(&g_timerMutex);
            for (size_t i = 0; i < g_timers->size(); ++i) {
                Timer& timer = (*g_timers)[i];
                if (timer.dueNs <= now) {
                    // The callback returns its next due time; 0 keeps the old one, which has
                    // passed, so it is due again in the next pass.
                    const int64_t due = timer.callback(timer.argument);
                    // The callback may have added timers; index again.
                    if (due != 0) {
                        (*g_timers)[i].dueNs = due;
                    }
                }
                if ((*g_timers)[i].dueNs < nextDue) {
                    nextDue = (*g_timers)[i].dueNs;
                }
            }
        }
        const int64_t wait = nextDue - Time::NowNs();
        // At least 1 ms is slept, which also keeps a negative wait from being cast to a huge
        // unsigned number.
        Platform::SleepMicroseconds(wait < 1000000 ? 1000 : static_cast<uint64_t>(wait / 1000));
    }
    g_timerStopped = true;
    return 0;
}

// Only the call that turns the flag off waits, so a helper that is not running costs nothing. The
// wait is bounded at 2000 rounds of 1 ms, so a helper stuck in a callback cannot block shutdown
// for good.
void StopHelper(std::atomic<bool>* running, std::atomic<bool>* stopped) {
    if (!running->exchange(false)) {
        return;
    }
    // The helpers look at their flag at least every 250 ms.
    for (int i = 0; i < 2000 && !*stopped; ++i) {
        Platform::SleepMicroseconds(1000);
    }
}

void* NewArena(void*) {
    auto* arena = static_cast<Arena*>(std::malloc(sizeof(Arena)));
    if (arena != nullptr) {
        arena->used = 0;
    }
    return arena;
}

void DeleteArena(void* arena) {
    std::free(arena);
}

// Registers the module during static construction and undoes that at destruction. If InitModule
// throws, the use is removed at once, and registered keeps the destructor from removing it again.
struct ThreadModuleUse {
    bool registered = true;
    ThreadModuleUse() {
        Using::AddUse(kModuleName);
        Using::SetShutdown(kModuleName, &ShutdownModule);
        Using::AddDependency(kModuleName, "Zentrova::Memory");
        try {
            InitModule();
        } catch (...) {
            Using::RemoveUse(kModuleName);
            registered = false;
        }
    }
    ~ThreadModuleUse() {
        if (registered) {
            Using::RemoveUse(kModuleName);
        }
    }
};

ThreadModuleUse g_moduleUse;

}  // namespace

void InitModule() {
    Lock::CallOnce(&g_initOnce, &DoInitModule, nullptr);
}

void ShutdownModule() {
    // Helpers stop before the main handle goes: WatchdogMain walks the live handles and TimerMain
    // runs callbacks that may use them.
    StopHelper(&g_watchdogRunning, &g_watchdogStopped);
    StopHelper(&g_timerRunning, &g_timerStopped);
    DestroyDefaultPool();
    if (ThreadHandle* main = g_mainHandle.exchange(nullptr)) {
        if (ThreadLocalStorage::GetRawValue(&g_currentKey) == main) {
            ThreadLocalStorage::SetValue(&g_currentKey, nullptr);
        }
        DestroyHandle(main);
    }
}

void SetDefaultPoolDestroyer(bool (*destroyer)()) {
    g_defaultPoolDestroyer = destroyer;
}

bool DestroyDefaultPool() {
    bool (*destroyer)() = g_defaultPoolDestroyer;
    return destroyer != nullptr && destroyer();
}

ThreadHandle* CreateHandle(Entry entry, void* argument, const char* name) {
    InitModule();
    return NewHandle(entry, argument, name);
}

namespace {

ThreadHandle* NewHandle(Entry entry, void* argument, const char* name) {
    if (name == nullptr) {
        name = "";
    }
    const size_t length = std::strlen(name);
    // The name lies directly behind the struct, terminator included: "worker" adds 7 bytes, and
    // handle + 1 is the address of its first letter. The caller's text need not outlive this call.
    void* memory = ::operator new(sizeof(ThreadHandle) + length + 1);
    auto* handle = new (memory) ThreadHandle();
    handle->entry = entry;
    handle->argument = argument;
    handle->name = reinterpret_cast<char*>(handle + 1);
    std::memcpy(handle->name, name, length + 1);
    Lock::ScopedLock lock(&g_liveMutex);
    g_live->insert(handle);
    return handle;
}

}  // namespace

void DestroyHandle(ThreadHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    Unregister(handle);
    FreeHandle(handle);
}

bool Create(Entry entry, void* argument, ThreadHandle** outHandle, const char* name, uint32_t flags,
            size_t stackSize) {
    InitModule();
    ThreadHandle* handle = CreateHandle(entry, argument, name);
    // state and ownsThread are both set before the thread exists, since it may run to its end
    // before StartThread returns.
    handle->state = (flags & kCreateSuspended) != 0 ? 0 : 1;
    if (stackSize == 0) {
        stackSize = g_defaultStackSize;
    }
    handle->ownsThread = true;
    // Filled before the start, so an entry that reads the caller's variable finds its handle
    // there.
    if (outHandle != nullptr) {
        *outHandle = handle;
    }
    Platform::ThreadId thread = 0;
    if (!Platform::StartThread(&StartRoutine, handle, stackSize, &thread)) {
        DestroyHandle(handle);
        if (outHandle != nullptr) {
            *outHandle = nullptr;
        }
        return false;
    }
    handle->thread = thread;
    return true;
}

bool StartDetached(Entry entry, void* argument, const char* name) {
    ThreadHandle* handle = nullptr;
    if (!Create(entry, argument, &handle, name, 0, 0)) {
        return false;
    }
    Release(handle);
    return true;
}

bool Join(ThreadHandle* handle) {
    if (handle == nullptr) {
        return true;
    }
    // Decided by how the handle was made, never by its pool record: a thread that runs jobs changes
    // its record (and leaves it as it ends) while others may be joining it.
    if (handle->ownsThread) {
        return SystemJoin(handle);
    }
    // From here on the handle is a pool job. It has ended if its state is negative or its record
    // has moved on to another job; without a record there is nothing to wait on.
    if (handle->state < 0) {
        return true;
    }
    PoolThread* record = handle->poolThread;
    if (record == nullptr) {
        return false;
    }
    if (record->job != handle) {
        return true;
    }
    WaitEvent(&record->done);
    // Put the idle mark back for the pool thread's next user (and any other joiner).
    SignalEvent(&record->done);
    return true;
}

bool SystemJoin(ThreadHandle* handle) {
    if (handle == nullptr) {
        return false;
    }
    int32_t claim = kJoinOpen;
    // One joiner wins the change from open to joining. For the others claim now holds the state
    // that was found, which decides how they wait.
    if (!handle->joinState.compare_exchange_strong(claim, kJoining)) {
        if (claim == kDetached) {
            // Nobody can wait for a detached thread itself: wait for its entry to end.
            while (handle->state >= 0) {
                Platform::SleepMicroseconds(1000);
            }
            return true;
        }
        // Another joiner waits in the system join: the thread has ended when that returns.
        while (handle->joinState == kJoining) {
            Platform::SleepMicroseconds(1000);
        }
        return true;
    }
    // Create stores the id once the system has started the thread, which may be just after the
    // handle was handed out.
    Platform::ThreadId thread = handle->thread;
    while (thread == 0 && handle->ownsThread) {
        Platform::SleepMicroseconds(100);
        thread = handle->thread;
    }
    const bool joined = Platform::JoinThread(thread);
    // A refused join (no thread, or the thread itself) leaves the thread to be detached later.
    handle->joinState = joined ? kJoined : kJoinOpen;
    return joined;
}

bool Release(ThreadHandle* handle) {
    if (handle == nullptr) {
        return true;
    }
    if (handle->refs.fetch_sub(1) - 1 > 0) {
        return true;
    }
    // An unjoined thread would keep its system resources after it ends, so it is detached while
    // the handle still holds its id. For a joined one Detach changes nothing.
    Detach(handle);
    DestroyHandle(handle);
    return true;
}

bool Detach(ThreadHandle* handle) {
    if (handle == nullptr || handle->thread == 0) {
        return false;
    }
    int32_t open = kJoinOpen;
    if (!handle->joinState.compare_exchange_strong(open, kDetached)) {
        return false;
    }
    return Platform::DetachThread(handle->thread);
}

void Resume(ThreadHandle* handle) {
    if (handle == nullptr) {
        return;
    }
    // Only 0 moves to 1, so a running thread is not disturbed and a finished or cancelled one (-1)
    // is not brought back.
    int32_t suspended = 0;
    PoolThread* record = handle->poolThread;
    if (!handle->ownsThread && record != nullptr) {
        if (record->job == handle && handle->state.compare_exchange_strong(suspended, 1)) {
            SignalEvent(&record->wake);
        }
        return;
    }
    handle->state.compare_exchange_strong(suspended, 1);
}

bool Cancel(ThreadHandle* handle) {
    if (handle == nullptr) {
        return false;
    }
    // A thread that already finished may have been joined: its id must not be used again.
    if (handle->state.exchange(-1) < 0) {
        return true;
    }
    PoolThread* record = handle->poolThread;
    if (!handle->ownsThread && record != nullptr && record->own != nullptr) {
        return Platform::CancelThread(record->own->thread);
    }
    return Platform::CancelThread(handle->thread);
}

bool CancelExact(ThreadHandle* handle) {
    if (handle == nullptr) {
        return false;
    }
    if (handle->state.exchange(-1) < 0) {
        return true;
    }
    return Platform::CancelThread(handle->thread);
}

bool IsRunning(const ThreadHandle* handle) {
    return handle != nullptr && handle->state >= 0;
}

ThreadHandle* GetCurrent() {
    InitModule();
    auto* handle = static_cast<ThreadHandle*>(ThreadLocalStorage::GetRawValue(&g_currentKey));
    if (handle == nullptr) {
        return nullptr;
    }
    // On a pool thread the caller is the job, not the thread, so the record's current job is
    // returned, which is null between jobs.
    if (PoolThread* record = handle->poolThread) {
        return record->job;
    }
    return handle;
}

const char* GetName(const ThreadHandle* handle) {
    if (handle == nullptr) {
        handle = GetCurrent();
    }
    return handle != nullptr ? handle->name : "";
}

bool IsMainThread() {
    ThreadHandle* current = GetCurrent();
    return current != nullptr && current == g_mainHandle;
}

Platform::ThreadId GetSystemId(const ThreadHandle* handle) {
    return handle != nullptr ? handle->thread.load() : 0;
}

int32_t GetRefCount(const ThreadHandle* handle) {
    return handle != nullptr ? handle->refs.load() : 0;
}

void SetDefaultStackSize(size_t stackSize) {
    g_defaultStackSize = stackSize;
}

void SetHangCallback(HangCallback callback) {
    g_hangCallback = callback;
}

void Heartbeat(ThreadHandle* handle) {
    if (handle == nullptr) {
        handle = GetCurrent();
    }
    if (handle != nullptr) {
        handle->lastHeartbeat = Time::NowNs();
    }
}

void SetHangTimeout(ThreadHandle* handle, int64_t timeoutNs) {
    if (handle == nullptr) {
        return;
    }
    handle->hangTimeout = timeoutNs;
    if (timeoutNs == 0) {
        return;
    }
    Heartbeat(handle);
    // The exchange lets one caller start the single watchdog. On failure both flags are cleared,
    // so a later call can try again.
    if (!g_watchdogStarted.exchange(true)) {
        g_watchdogRunning = true;
        if (!StartDetached(&WatchdogMain, nullptr, "")) {
            g_watchdogRunning = false;
            g_watchdogStarted = false;
        }
    }
}

void ForEachThread(ThreadVisitor callback, void* context) {
    InitModule();
    // Each copy holds a reference, so a thread that ends meanwhile cannot free its handle under us.
    std::vector<ThreadHandle*> copy;
    {
        Lock::ScopedLock lock(&g_liveMutex);
        copy.reserve(g_live->size());
        for (ThreadHandle* handle : *g_live) {
            if (TryAddRef(handle)) {
                copy.push_back(handle);
            }
        }
    }
    // Callbacks and Release run without g_liveMutex: Release may destroy a handle, which takes
    // that mutex, and a callback is free to create threads.
    for (ThreadHandle* handle : copy) {
        callback(handle, context);
    }
    for (ThreadHandle* handle : copy) {
        Release(handle);
    }
}

void PoolThread::RunJob(PoolThread* record) {
    ThreadHandle* job = record->job;
    if (job == nullptr) {
        return;
    }
    job->state = 1;
    // The exit code is stored before state turns negative, so whoever sees the job ended can read
    // it.
    job->exitCode = record->jobEntry(record->jobArgument);
    job->state = -1;
    // Off the record before the record's reference goes: whoever finds a job there may hold it.
    record->job = nullptr;
    Release(job);
}

ThreadHandle* HoldPoolJob(PoolThread* record) {
    InitModule();
    // A job leaves the record before it can be freed, and freeing takes this mutex.
    Lock::ScopedLock lock(&g_liveMutex);
    ThreadHandle* job = record->job;
    return job != nullptr && TryAddRef(job) ? job : nullptr;
}

bool SleepMs(uint32_t milliseconds) {
    constexpr uint32_t kStep = 4000000;
    uint32_t remaining = milliseconds;
    // Long sleeps are split: 9,000,000 ms becomes two steps of 4,000,000 and a rest of 1,000,000,
    // so no single request passes 4,000,000,000 microseconds.
    while (remaining > kStep - 1) {
        Platform::SleepMicroseconds(uint64_t{kStep} * 1000);
        remaining -= kStep;
    }
    Platform::SleepMicroseconds(uint64_t{remaining} * 1000);
    return true;
}

bool AddTimer(TimerCallback callback, void* argument) {
    return AddTimerAt(callback, argument, 0);
}

bool AddTimerAt(TimerCallback callback, void* argument, int64_t dueNs) {
    if (callback == nullptr) {
        return false;
    }
    InitModule();
    // StartDetached takes g_liveMutex while this lock is held, so g_timerMutex comes before
    // g_liveMutex and no code may take them the other way round. The lock also holds TimerMain
    // back until the first timer is in the list.
    Lock::ScopedLock lock(&g_timerMutex);
    if (g_timers == nullptr) {
        g_timers = new std::vector<Timer>();
        g_timerRunning = true;
        if (!StartDetached(&TimerMain, nullptr, "")) {
            g_timerRunning = false;
            delete g_timers;
            g_timers = nullptr;
            return false;
        }
    }
    g_timers->push_back(Timer{dueNs, argument, callback});
    return true;
}

void* ScratchAlloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    size_t bytes = count * size;
    if (bytes > SIZE_MAX - 3) {
        return nullptr;
    }
    // Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8, 0 stays 0. used therefore stays a
    // multiple of 4 as well.
    bytes = (bytes + 3) & ~size_t{3};
    auto* arena = static_cast<Arena*>(ThreadLocalStorage::GetValue(&g_arenaKey, &NewArena, nullptr, &DeleteArena));
    // used never exceeds kArenaBytes, so the subtraction cannot wrap. With 299,996 used, a request
    // for 8 finds 4 left and goes to malloc.
    if (arena != nullptr && bytes <= kArenaBytes - arena->used) {
        void* block = arena->bytes + arena->used;
        arena->used += static_cast<uint32_t>(bytes);
        return block;
    }
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void ScratchFree(void* block) {
    if (block == nullptr) {
        return;
    }
    // Reads the slot without creating an arena. A block must be freed on the thread that allocated
    // it, because only the calling thread's arena is recognised here and any other address goes to
    // std::free.
    auto* arena = static_cast<Arena*>(ThreadLocalStorage::GetRawValue(&g_arenaKey));
    const auto* address = static_cast<const unsigned char*>(block);
    if (arena != nullptr && address >= arena->bytes && address < arena->bytes + kArenaBytes) {
        return;
    }
    std::free(block);
}

void ScratchCopy(void* destination, const void* source, size_t count) {
    const auto* from = static_cast<const unsigned char*>(source);
    auto* to = static_cast<unsigned char*>(destination);
    // Copying 10 bytes from offset 0 to offset 4 shares offsets 4 to 9, which memcpy does not
    // allow. A count of 0 calls neither function, so null pointers are fine then.
    if ((to < from + count) && (from < to + count)) {
        std::memmove(to, from, count);
    } else if (count != 0) {
        std::memcpy(to, from, count);
    }
}

}  // namespace Zentrova::Thread
