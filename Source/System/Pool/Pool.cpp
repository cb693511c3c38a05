#include "System/Pool/Pool.h"

#include <algorithm>

namespace Zentrova::Thread {

namespace {

Lock::OnceFlag g_defaultOnce;
Lock::Mutex g_defaultMutex;
ThreadPool* g_defaultPool = nullptr;  // guarded by g_defaultMutex

void InitDefaultMutex(void*) { Lock::InitMutex(&g_defaultMutex); }

bool DestroyTheDefaultPool() {
    Lock::CallOnce(&g_defaultOnce, &InitDefaultMutex, nullptr);
    ThreadPool* pool;
    {
        Lock::ScopedLock guard(&g_defaultMutex);
        pool = g_defaultPool;
        g_defaultPool = nullptr;
    }
    delete pool;
    return pool != nullptr;
}

ThreadPool* DefaultPool() {
    Lock::CallOnce(&g_defaultOnce, &InitDefaultMutex, nullptr);
    Lock::ScopedLock guard(&g_defaultMutex);
    if (g_defaultPool == nullptr) {
        auto* pool = new ThreadPool(1, 0, 0, 0, 0);
        if (pool->all.empty()) {
            delete pool;
            return nullptr;
        }
        g_defaultPool = pool;
        SetDefaultPoolDestroyer(&DestroyTheDefaultPool);
    }
    return g_defaultPool;
}

// Ends an idle worker beyond the pool's starting count: it leaves the idle stack and the worker
// list, its events go, and the record waits for reuse. False when the worker is needed (a caller has
// just taken it, or the pool is at its starting count or being destroyed); it waits again.
bool RetireIfSpare(PoolThread* record) {
    ThreadPool* pool = record->pool;
    ThreadHandle* own = nullptr;
    {
        Lock::ScopedLock guard(&pool->mutex);
        if (pool->threadCount == 0 || pool->all.size() <= pool->threadCount) {
            return false;
        }
        auto idle = std::find(pool->idle.begin(), pool->idle.end(), record);
        if (idle == pool->idle.end()) {
            return false;
        }
        pool->idle.erase(idle);
        pool->all.erase(std::find(pool->all.begin(), pool->all.end(), record));
        own = record->own;
        record->own = nullptr;
        DestroyEvent(&record->wake);
        DestroyEvent(&record->done);
        pool->retired.push_back(record);
    }
    // From here on nothing of the record or the pool is touched. Dropping the creator's reference
    // lets the thread detach itself as it ends.
    Release(own);
    return true;
}

// The worker body: idle until woken, then the job, then back onto the idle stack.
int32_t WorkerBody(void* argument) {
    auto* record = static_cast<PoolThread*>(argument);
    bool markIdle = true;
    for (;;) {
        if (markIdle) {
            SignalEvent(&record->done);
        }
        markIdle = true;
        const uint32_t idleLimit = record->pool->idleLimitMs.load();
        if (idleLimit == 0) {
            WaitEvent(&record->wake);
        } else if (WaitEventTimeout(idleLimit, &record->wake) == nullptr) {
            if (RetireIfSpare(record)) {
                return 0;
            }
            // Still idle, or just taken: the idle mark stands, or its taker has consumed it.
            markIdle = false;
            continue;
        }
        if (record->jobEntry == nullptr) {
            SignalEvent(&record->done);
            return 0;
        }
        PoolThread::RunJob(record);
        record->jobEntry = nullptr;
        record->jobArgument = nullptr;
        Lock::ScopedLock guard(&record->pool->mutex);
        record->pool->idle.push_back(record);
    }
}

// A started worker of pool, or null; the caller holds the pool's mutex (or owns the pool alone).
PoolThread* NewWorker(ThreadPool* pool, size_t stackSize) {
    PoolThread* record = nullptr;
    if (!pool->retired.empty()) {
        record = pool->retired.back();
        pool->retired.pop_back();
    } else {
        record = new PoolThread;
    }
    if (!PoolThreadInit(record)) {
        delete record;
        return nullptr;
    }
    // Set before the thread exists, so the worker never sees it change.
    record->pool = pool;
    if (!PoolThreadStart(record, stackSize)) {
        PoolThreadStop(record);
        delete record;
        return nullptr;
    }
    return record;
}

}  // namespace

ThreadPool::ThreadPool(uint32_t threads, uint32_t limit, uint32_t, uint32_t, uint64_t initialValue) {
    Lock::InitMutex(&mutex);
    Lock::ScopedLock guard(&mutex);
    threadCount = threads;
    maxThreads = limit;
    value = initialValue;
    for (uint32_t i = 0; i < threads; ++i) {
        if (PoolThread* record = NewWorker(this, 0)) {
            all.push_back(record);
            idle.push_back(record);
        }
    }
}

ThreadPool::~ThreadPool() {
    std::vector<PoolThread*> records;
    {
        Lock::ScopedLock guard(&mutex);
        idle.clear();
        threadCount = 0;
        records = all;
    }
    for (PoolThread* record : records) {
        PoolThreadStop(record);
        delete record;
    }
    {
        Lock::ScopedLock guard(&mutex);
        all.clear();
        idle.clear();  // workers that finished a job during the stop pushed themselves back
        for (PoolThread* record : retired) {
            delete record;  // its thread let go of it when it retired
        }
        retired.clear();
    }
    Lock::DestroyMutex(&mutex);
}

void ThreadPool::SetValue(ThreadPool* pool, uint64_t newValue) {
    if (pool == nullptr) {
        return;
    }
    Lock::ScopedLock guard(&pool->mutex);
    pool->value = newValue;
    for (PoolThread* record : pool->all) {
        if (record->own != nullptr) {
            record->own->value = newValue;
        }
    }
}

size_t ThreadPool::WorkerCount() {
    Lock::ScopedLock guard(&mutex);
    return all.size();
}

bool PoolThreadInit(PoolThread* record) {
    record->own = nullptr;
    record->pool = nullptr;
    record->job = nullptr;
    record->jobEntry = nullptr;
    record->jobArgument = nullptr;
    if (!CreateEvent(&record->wake)) {
        return false;
    }
    if (!CreateEvent(&record->done)) {
        DestroyEvent(&record->wake);
        return false;
    }
    return true;
}

bool PoolThreadStart(PoolThread* record, size_t stackSize) {
    return Create(&WorkerBody, record, &record->own, kPoolWorkerName, 0, stackSize);
}

void PoolThreadStop(PoolThread* record) {
    if (record->own != nullptr) {
        // A job still waiting to be resumed would otherwise run during the stop. Held, since a
        // running one may end and be freed meanwhile.
        if (ThreadHandle* job = HoldPoolJob(record)) {
            int32_t suspended = 0;
            if (job->state.compare_exchange_strong(suspended, -1)) {
                record->job = nullptr;
                record->jobEntry = nullptr;
                record->jobArgument = nullptr;
                Release(job);  // the record's reference
            }
            Release(job);
        }
        SignalEvent(&record->wake);
        WaitEvent(&record->done);
        SignalEvent(&record->wake);
        Join(record->own);
        Release(record->own);
        record->own = nullptr;
    }
    DestroyEvent(&record->done);
    DestroyEvent(&record->wake);
}

PoolThread* PoolAcquireThread(ThreadPool* pool, size_t stackSize) {
    if (pool == nullptr) {
        return nullptr;
    }
    Lock::ScopedLock guard(&pool->mutex);
    if (pool->threadCount == 0) {
        return nullptr;
    }
    while (!pool->idle.empty()) {
        PoolThread* record = pool->idle.back();
        pool->idle.pop_back();
        if (record != nullptr) {
            return record;
        }
    }
    if (pool->maxThreads != 0 && pool->all.size() >= pool->maxThreads) {
        return nullptr;
    }
    PoolThread* record = NewWorker(pool, stackSize);
    if (record != nullptr) {
        pool->all.push_back(record);
    }
    return record;
}

bool PoolStart(ThreadPool* pool, Entry entry, void* argument, ThreadHandle** outHandle, uint32_t flags,
               size_t stackSize) {
    if (outHandle != nullptr) {
        *outHandle = nullptr;
    }
    if (entry == nullptr) {
        return false;  // a null entry is the worker's stop signal
    }
    if (pool == nullptr && (pool = DefaultPool()) == nullptr) {
        return false;
    }
    PoolThread* record = PoolAcquireThread(pool, stackSize);
    if (record == nullptr) {
        return false;
    }
    WaitEvent(&record->done);  // takes the worker's idle mark
    ThreadHandle* handle = CreateHandle(entry, argument, "");
    if (handle == nullptr) {
        SignalEvent(&record->done);
        Lock::ScopedLock guard(&pool->mutex);
        pool->idle.push_back(record);
        return false;
    }
    record->job = handle;
    handle->state = 1 - static_cast<int32_t>(flags & kCreateSuspended);
    handle->poolThread = record;
    record->own->poolThread = record;
    record->jobEntry = entry;
    record->jobArgument = argument;
    const bool run = handle->state == 1;
    if (outHandle != nullptr) {
        *outHandle = handle;
    } else {
        Release(handle);
    }
    if (run) {
        SignalEvent(&record->wake);
    }
    return true;
}

bool StartOnDefaultPool(Entry entry, void* argument, ThreadHandle** outHandle, uint32_t flags, size_t stackSize) {
    return PoolStart(nullptr, entry, argument, outHandle, flags, stackSize);
}

bool StartDetachedOnDefaultPool(Entry entry, void* argument, uint32_t flags, size_t stackSize) {
    return PoolStart(nullptr, entry, argument, nullptr, flags, stackSize);
}

ThreadPool* PeekDefaultPool() {
    Lock::CallOnce(&g_defaultOnce, &InitDefaultMutex, nullptr);
    Lock::ScopedLock guard(&g_defaultMutex);
    return g_defaultPool;
}

ReserveWorker::~ReserveWorker() {
    if (thread_ != nullptr) {
        work_ = nullptr;
        SignalEvent(&start_);
        Join(thread_);
        Release(thread_);
        thread_ = nullptr;
    }
    DestroyEvent(&start_);
    DestroyEvent(&finished_);
}

bool ReserveWorker::Start() {
    if (!CreateEvent(&start_) || !CreateEvent(&finished_)) {
        return false;
    }
    return Create(&ReserveWorker::Body, this, &thread_, "", 0, kReserveStackSize);
}

int32_t ReserveWorker::Body(void* argument) {
    auto* self = static_cast<ReserveWorker*>(argument);
    WaitEvent(&self->start_);
    while (ReserveWork work = self->work_.load()) {
        work(self->argument_);
        self->argument_ = nullptr;
        // Signal before going idle, so that Assign, which needs idle, can always take a finish
        // mark that nobody waited for.
        SignalEvent(&self->finished_);
        self->work_ = nullptr;
        WaitEvent(&self->start_);
    }
    return 0;
}

bool ReserveWorker::Assign(ReserveWork work, void* argument) {
    if (work == nullptr) {
        return false;
    }
    ReserveWork none = nullptr;
    if (!work_.compare_exchange_strong(none, work)) {
        return false;
    }
    // The thread reads the argument only after the start signal below.
    argument_ = argument;
    // A finish mark nobody waited for must not pass for this work's.
    WaitEventTimeout(0, &finished_);
    SignalEvent(&start_);
    return true;
}

void ReserveWorker::WaitFinished() {
    WaitEvent(&finished_);
    WaitIdle();
}

bool ReserveWorker::WaitFinishedTimeout(uint32_t timeoutMs) {
    if (WaitEventTimeout(timeoutMs, &finished_) == nullptr) {
        return false;
    }
    WaitIdle();
    return true;
}

void ReserveWorker::WaitIdle() const {
    // Only the moment between the finish signal and the worker going idle.
    while (work_.load() != nullptr) {
        Platform::YieldThread();
    }
}

WorkerReserve::WorkerReserve() : WorkerReserve(System::GetProcessorCount()) {}

WorkerReserve::WorkerReserve(uint32_t capacity) : capacity_(capacity) { Lock::InitMutex(&mutex_); }

WorkerReserve::~WorkerReserve() {
    for (ReserveWorker* worker : parked_) {
        delete worker;
    }
    parked_.clear();
    Lock::DestroyMutex(&mutex_);
}

uint32_t WorkerReserve::Reserve(uint32_t count, ReserveWorker** out) {
    if (count == 0) {
        return 0;
    }
    Lock::ScopedLock guard(&mutex_);
    const uint32_t capacity = capacity_.load();
    const uint32_t room = capacity > inUse_ ? capacity - inUse_ : 0;
    const uint32_t wanted = std::min(room, count);
    uint32_t n = 0;
    while (n < wanted && !parked_.empty()) {
        out[n++] = parked_.back();
        parked_.pop_back();
    }
    while (n < wanted) {
        auto* worker = new ReserveWorker;
        if (!worker->Start()) {
            delete worker;
            break;
        }
        out[n++] = worker;
    }
    inUse_ += n;
    return n;
}

void WorkerReserve::Return(uint32_t count, ReserveWorker* const* workers) {
    Lock::ScopedLock guard(&mutex_);
    for (uint32_t i = 0; i < count; ++i) {
        parked_.push_back(workers[i]);
    }
    inUse_ -= std::min(inUse_, count);
}

void WorkerReserve::SetCapacity(uint32_t capacity) {
    Lock::ScopedLock guard(&mutex_);
    capacity_ = capacity;
}

uint32_t WorkerReserve::InUse() {
    Lock::ScopedLock guard(&mutex_);
    return inUse_;
}

}  // namespace Zentrova::Thread
