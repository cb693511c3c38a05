#include "System/Jobs/Jobs.h"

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

struct WorkerPool::Task {
    Job* job;  // holds one reference, handed on with the completion
    Util::ThreadSafeQueue<Job*>* completed;
};

WorkerPool::WorkerPool(int32_t threads) : threadCount_(threads) {
    const uint32_t count = threads > 0 ? static_cast<uint32_t>(threads) : 0;
    threads_ = new Thread::ThreadPool(count, count, 0, 0, 0);
}

WorkerPool::~WorkerPool() {
    delete threads_;  // waits for the jobs that run
    threads_ = nullptr;
    Job* job = nullptr;
    while (completed_.TryPop(job)) {
        job->Release();
    }
    pending_.Clear();
}

bool WorkerPool::Start(Thread::Entry entry, void* argument) {
    return Thread::PoolStart(threads_, entry, argument, nullptr);
}

int32_t WorkerPool::RunJobTask(void* argument) {
    Task* task = static_cast<Task*>(argument);
    task->job->Execute();
    task->completed->Push(task->job);
    Platform::YieldThread();
    delete task;
    return 0;
}

void WorkerPool::Enqueue(const RefPtr<Job>& job) {
    if (!job) {
        return;
    }
    if (job->IsInputFailed()) {
        job->AddRef();
        job->Execute();
        completed_.Push(job.Get());
        ++outstanding_;
        return;
    }
    pending_.Push(job);
}

bool WorkerPool::StartJob(const RefPtr<Job>& job) {
    if (stopping_ || !job) {
        return false;
    }
    job->AddRef();
    Task* task = new Task{job.Get(), &completed_};
    if (job->IsRunInline()) {
        RunJobTask(task);
    } else if (!Start(&RunJobTask, task)) {
        job->Release();
        delete task;
        return false;
    }
    ++outstanding_;
    return true;
}

void WorkerPool::DropCompleted() {
    while (completed_.Size() != 0) {
        PopCompleted();
    }
}

bool WorkerPool::Pump() {
    if (stopping_) {
        DropCompleted();
    }
    for (int32_t i = 0; i < threadCount_ && !pending_.Empty(); ++i) {
        RefPtr<Job> job = pending_.Front();
        if (StartJob(job)) {
            pending_.PopDiscard();
        }
    }
    return outstanding_ != 0 || !pending_.Empty() || !completed_.Empty();
}

RefPtr<Job> WorkerPool::PopCompleted() {
    Job* job = nullptr;
    if (!completed_.TryPop(job)) {
        return RefPtr<Job>();
    }
    --outstanding_;
    RefPtr<Job> result(job);
    job->Release();  // the reference that travelled with the pointer now lives in result
    if (stopping_) {
        return RefPtr<Job>();
    }
    return result;
}

void WorkerPool::Cancel() {
    pending_.Clear();
    stopping_ = true;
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
    // Index loop: an inline job may add pools while this runs (the mutex is recursive).
    for (size_t i = 0; i < pools_.size(); ++i) {
        while (pools_[i]->GetCompletedCount() != 0) {
            RefPtr<Job> job = pools_[i]->PopCompleted();
            if (!job) {
                continue;
            }
            RefPtr<Job> target = job->TakeOutputTarget();
            if (target && target->IsReady()) {
                SubmitLocked(target);
            }
        }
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
