#include "System/Jobs/Jobs.h"

#include <algorithm>

#include "System/Platform/Thread.h"
#include "System/Pool/Pool.h"

namespace Zentrova::Jobs {


// ---- Job ---------------------------------------------------------------------------------------

Job::Job(int32_t inputCount) : inputCount_(inputCount > kMaxInputs ? kMaxInputs : inputCount) {}

Job::~Job() = default;

bool Job::IsReady() {
    for (int32_t i = 0; i < inputCount_; ++i) {
        if (!inputs_[i]) {
            return false;
        }
    }
    return true;
}

bool Job::HasInput(int32_t i) const {
    return i >= 0 && i < inputCount_ && static_cast<bool>(inputs_[i]);
}

void Job::SetInput(int32_t i, JobData* data) {
    if (i >= 0 && i < kMaxInputs) {
        inputs_[i] = data;
    }
}

JobData* Job::GetInput(int32_t i) const {
    return i >= 0 && i < kMaxInputs ? inputs_[i].Get() : nullptr;
}

void Job::SetTarget(Job* target, int32_t slot) {
    target_ = target;
    targetSlot_ = slot;
}

bool Job::Execute() {
    if (inputFailed_) {
        succeeded_ = false;
        return false;
    }
    succeeded_ = Run();
    return succeeded_;
}

RefPtr<Job> Job::TakeOutputTarget() {
    if (!target_ || static_cast<uint32_t>(targetSlot_) >= static_cast<uint32_t>(kMaxInputs)) {
        return RefPtr<Job>();
    }
    if (succeeded_ && result_) {
        target_->SetInput(targetSlot_, result_.Get());
        result_.Reset();
    } else {
        target_->SetInput(targetSlot_, new JobData());
        target_->inputFailed_ = true;
    }
    return target_;
}

// ---- WorkerPool --------------------------------------------------------------------------------

WorkerPool::WorkerPool(int32_t threads) : threadCount_(threads) {
    const uint32_t count = threads > 0 ? static_cast<uint32_t>(threads) : 0;
    threads_ = new Thread::ThreadPool(count, count, 0, 0, 0);
    // Each pool thread runs one long loop over the queue rather than a handle per job.
    for (uint32_t i = 0; i < count; ++i) {
        if (Thread::PoolStart(threads_, &WorkerLoop, this, nullptr)) {
            ++workers_;
        }
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    delete threads_;  // waits for the loops, which end after the job each runs
    threads_ = nullptr;
    DropQueued(true);
    std::vector<Job*> left;
    TakeCompleted(left);
    for (Job* job : left) {
        job->Release();
    }
    staged_.clear();
}

int32_t WorkerPool::WorkerLoop(void* argument) {
    WorkerPool* pool = static_cast<WorkerPool*>(argument);
    std::unique_lock<std::mutex> lock(pool->mutex_);
    for (;;) {
        while (pool->queue_.empty() && !pool->quit_) {
            ++pool->sleeping_;
            pool->wake_.wait(lock);
            --pool->sleeping_;
        }
        if (pool->quit_) {
            return 0;
        }
        Work work = pool->queue_.front();
        pool->queue_.pop_front();
        pool->queuedCount_.store(static_cast<int32_t>(pool->queue_.size()), std::memory_order_relaxed);
        lock.unlock();
        if (work.job != nullptr) {
            work.job->Execute();
        } else {
            work.entry(work.argument);
        }
        lock.lock();
        if (work.job != nullptr) {
            pool->completed_.push_back(work.job);
            pool->completedCount_.fetch_add(1, std::memory_order_release);
        }
    }
}

bool WorkerPool::Start(Thread::Entry entry, void* argument) {
    if (entry == nullptr || workers_ == 0) {
        return false;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(Work{nullptr, entry, argument});
        queuedCount_.store(static_cast<int32_t>(queue_.size()), std::memory_order_relaxed);
        wake = sleeping_ != 0;
    }
    if (wake) {
        wake_.notify_one();
    }
    return true;
}

void WorkerPool::Complete(Job* job) {
    std::lock_guard<std::mutex> guard(mutex_);
    completed_.push_back(job);
    completedCount_.fetch_add(1, std::memory_order_release);
}

void WorkerPool::Enqueue(const RefPtr<Job>& job) {
    if (!job) {
        return;
    }
    if (job->IsInputFailed()) {
        job->AddRef();
        job->Execute();
        ++outstanding_;
        Complete(job.Get());
        return;
    }
    staged_.push_back(job);
    stagedCount_.store(static_cast<int32_t>(staged_.size()), std::memory_order_relaxed);
}

bool WorkerPool::StartJob(const RefPtr<Job>& job) {
    if (stopping_ || !job) {
        return false;
    }
    job->AddRef();
    if (job->IsRunInline()) {
        ++outstanding_;
        job->Execute();
        Complete(job.Get());
        return true;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.push_back(Work{job.Get(), nullptr, nullptr});
        queuedCount_.store(static_cast<int32_t>(queue_.size()), std::memory_order_relaxed);
        ++outstanding_;
        wake = sleeping_ != 0;
    }
    if (wake) {
        wake_.notify_one();
    }
    return true;
}

void WorkerPool::DropCompleted() {
    std::vector<Job*> dropped;
    TakeCompleted(dropped);
    for (Job* job : dropped) {
        job->Release();
    }
}

void WorkerPool::DropQueued(bool started) {
    std::deque<Work> dropped;
    std::deque<Job*> pending;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (started) {
            dropped.swap(queue_);
            queuedCount_.store(0, std::memory_order_relaxed);
        }
        pending.swap(pending_);
        pendingCount_.store(0, std::memory_order_relaxed);
    }
    // Released outside the lock: a job's destructor may queue work of its own.
    for (const Work& work : dropped) {
        if (work.job != nullptr) {
            work.job->Release();
        }
    }
    for (Job* job : pending) {
        job->Release();
    }
}

int32_t WorkerPool::GetPendingCount() {
    return stagedCount_.load(std::memory_order_relaxed) + pendingCount_.load(std::memory_order_relaxed);
}

bool WorkerPool::Pump() {
    if (stopping_) {
        DropCompleted();
    } else if (!staged_.empty()) {
        // Taken out first: an inline job may queue more on this pool, which waits for the next Pump.
        std::vector<RefPtr<Job>> batch;
        batch.swap(staged_);
        stagedCount_.store(0, std::memory_order_relaxed);
        std::vector<RefPtr<Job>> inline_;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (RefPtr<Job>& job : batch) {
                if (job->IsRunInline()) {
                    inline_.push_back(std::move(job));
                } else {
                    job->AddRef();  // travels with the queued pointer
                    pending_.push_back(job.Get());
                }
            }
            pendingCount_.store(static_cast<int32_t>(pending_.size()), std::memory_order_relaxed);
        }
        for (size_t i = 0; i < inline_.size(); ++i) {
            if (!StartJob(inline_[i])) {
                // Stopped by a job that ran inline: what is left stays pending.
                staged_.insert(staged_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(i), inline_.end());
                stagedCount_.store(static_cast<int32_t>(staged_.size()), std::memory_order_relaxed);
                break;
            }
        }
    }
    // The lock only when there is something to start and room for it: this runs at every poll.
    if (!stopping_ && pendingCount_.load(std::memory_order_relaxed) != 0 &&
        queuedCount_.load(std::memory_order_relaxed) < workers_) {
        // Up to one job a worker starts now (a Cancel no longer drops it), queued for the next worker
        // free, so that a worker finishing a job finds its next one without waiting for this thread;
        // the rest wait for later Pumps.
        size_t wakes = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            while (!pending_.empty() && static_cast<int32_t>(queue_.size()) < workers_) {
                queue_.push_back(Work{pending_.front(), nullptr, nullptr});
                pending_.pop_front();
                ++outstanding_;
                ++wakes;
            }
            pendingCount_.store(static_cast<int32_t>(pending_.size()), std::memory_order_relaxed);
            queuedCount_.store(static_cast<int32_t>(queue_.size()), std::memory_order_relaxed);
            // One wake per job a sleeper can take at once, not one per job queued.
            wakes = std::min(wakes, static_cast<size_t>(sleeping_));
        }
        for (size_t i = 0; i < wakes; ++i) {
            wake_.notify_one();
        }
    }
    if (outstanding_ != 0 || GetCompletedCount() != 0 || !staged_.empty()) {
        return true;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    return !queue_.empty() || !pending_.empty();
}

void WorkerPool::TakeCompleted(std::vector<Job*>& out) {
    if (GetCompletedCount() == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // Copied rather than swapped: both vectors keep their room, so nobody allocates under the lock.
    const size_t first = out.size();
    out.insert(out.end(), completed_.begin(), completed_.end());
    completed_.clear();
    const auto taken = static_cast<int32_t>(out.size() - first);
    completedCount_.fetch_sub(taken, std::memory_order_release);
    outstanding_ -= taken;
}

RefPtr<Job> WorkerPool::PopCompleted() {
    Job* job = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (completed_.empty()) {
            return RefPtr<Job>();
        }
        job = completed_.front();
        completed_.erase(completed_.begin());
        completedCount_.fetch_sub(1, std::memory_order_release);
        --outstanding_;
    }
    RefPtr<Job> result(job);
    job->Release();  // the reference that travelled with the pointer now lives in result
    if (stopping_) {
        return RefPtr<Job>();
    }
    return result;
}

void WorkerPool::Cancel() {
    staged_.clear();
    stagedCount_.store(0, std::memory_order_relaxed);
    {
        // Under the lock: a worker between jobs sees the stop before it takes a pending one.
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    DropQueued(false);
    DropCompleted();
}

// ---- JobController -----------------------------------------------------------------------------

JobController::JobController() {
    Lock::InitMutex(&mutex_);
}

JobController::~JobController() {
    for (WorkerPool* pool : pools_) {
        delete pool;
    }
    pools_.clear();
    keys_.clear();
    Lock::DestroyMutex(&mutex_);
}

WorkerPool* JobController::CreatePool(int32_t threads) {
    return new WorkerPool(threads);
}

int32_t JobController::AddPool(int32_t threads) {
    Lock::ScopedLock guard(&mutex_);
    WorkerPool* pool = CreatePool(threads);
    if (pool == nullptr) {
        return -1;
    }
    pools_.push_back(pool);
    return static_cast<int32_t>(pools_.size()) - 1;
}

void JobController::SetPool(uint32_t key, int32_t pool) {
    Lock::ScopedLock guard(&mutex_);
    keys_[key] = pool;
}

bool JobController::Submit(const RefPtr<Job>& job) {
    Lock::ScopedLock guard(&mutex_);
    return SubmitLocked(job);
}

bool JobController::SubmitLocked(const RefPtr<Job>& job) {
    if (!job || !job->IsReady() || pools_.empty()) {
        return false;
    }
    int32_t number = 0;
    auto found = keys_.find(job->GetKey());
    if (found != keys_.end()) {
        number = found->second;
    }
    // A mapping to a pool that does not exist falls back to pool 0 rather than losing the job.
    if (number < 0 || number >= static_cast<int32_t>(pools_.size())) {
        number = 0;
    }
    pools_[number]->Enqueue(job);
    return true;
}

bool JobController::ProcessCompleted() {
    Lock::ScopedLock guard(&mutex_);
    if (pools_.empty()) {
        return false;
    }
    // A member, so that its room is kept from poll to poll; a nested poll (from a job's destructor)
    // makes its own.
    std::vector<Job*> nested;
    std::vector<Job*>& done = polling_ ? nested : done_;
    const bool outer = !polling_;
    polling_ = true;
    // Index loop: an inline job may add pools while this runs (the mutex is recursive).
    for (size_t i = 0; i < pools_.size(); ++i) {
        done.clear();
        pools_[i]->TakeCompleted(done);
        for (Job* job : done) {
            // A job delivered earlier in this batch may have cancelled the pool.
            if (!pools_[i]->IsStopping()) {
                RefPtr<Job> target = job->TakeOutputTarget();
                if (target && target->IsReady()) {
                    SubmitLocked(target);
                }
            }
            job->Release();
        }
    }
    done.clear();
    if (outer) {
        polling_ = false;
    }
    bool busy = false;
    for (size_t i = 0; i < pools_.size(); ++i) {
        if (pools_[i]->Pump()) {
            busy = true;
        }
    }
    return busy;
}

void JobController::CancelAll() {
    Lock::ScopedLock guard(&mutex_);
    for (WorkerPool* pool : pools_) {
        pool->Cancel();
    }
}

void JobController::WaitAll() {
    CancelAll();
    for (;;) {
        bool busy = false;
        {
            Lock::ScopedLock guard(&mutex_);
            for (WorkerPool* pool : pools_) {
                const int32_t outstanding = pool->GetOutstandingCount();
                const int32_t completed = pool->GetCompletedCount();
                pool->Pump();
                if (outstanding != completed) {
                    busy = true;
                }
            }
        }
        if (!busy) {
            return;
        }
        Thread::SleepMs(10);
    }
}

void JobController::Resume() {
    Lock::ScopedLock guard(&mutex_);
    for (WorkerPool* pool : pools_) {
        pool->Resume();
    }
}

int32_t JobController::GetPendingCount(int32_t pool) {
    Lock::ScopedLock guard(&mutex_);
    if (pool < 0 || pool >= static_cast<int32_t>(pools_.size())) {
        return 0;
    }
    return pools_[pool]->GetPendingCount();
}

int32_t JobController::GetPendingTotal() {
    Lock::ScopedLock guard(&mutex_);
    int32_t total = 0;
    for (WorkerPool* pool : pools_) {
        total += pool->GetPendingCount();
    }
    return total;
}

int32_t JobController::GetPoolCount() {
    Lock::ScopedLock guard(&mutex_);
    return static_cast<int32_t>(pools_.size());
}

WorkerPool* JobController::GetPool(int32_t pool) {
    Lock::ScopedLock guard(&mutex_);
    if (pool < 0 || pool >= static_cast<int32_t>(pools_.size())) {
        return nullptr;
    }
    return pools_[pool];
}

}  // namespace Zentrova::Jobs
