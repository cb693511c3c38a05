/*
 * Runs posted jobs on worker threads that share one list of ready queues, guarded by mutex_, and
 * sleep on the semaphore wake_. Post appends to a queue and lists it in ready_ if it was idle; a
 * worker takes the front queue, runs one job outside the lock and lists the queue again if it
 * still has jobs. One signal goes with each entry of ready_, and Stop adds one per thread, so the
 * workers drain ready_ before they exit.
 */
#include "Shared/Shared/BitTorrent/DiskJobPool.h"

#include <algorithm>

namespace Shared::BitTorrent {

struct DiskJobPool::Queue {
    std::deque<std::function<void()>> jobs;
    bool scheduled = false;  // in ready_ or on a worker
};

DiskJobPool::DiskJobPool(int threadCount) {
    Zentrova::Lock::InitMutex(&mutex_);
    Zentrova::Lock::CreateSemaphore(&wake_);
    for (int i = 0; i < std::max(threadCount, 1); ++i) {
        Zentrova::Thread::ThreadHandle* handle = nullptr;
        if (Zentrova::Thread::Create(&DiskJobPool::WorkerEntry, this, &handle, "Shared::BitTorrent::DiskIO")) {
            threads_.push_back(handle);
        }
    }
}

DiskJobPool::~DiskJobPool() {
    Stop();
    Zentrova::Lock::DestroySemaphore(&wake_);
    Zentrova::Lock::DestroyMutex(&mutex_);
}

std::shared_ptr<DiskJobPool::Queue> DiskJobPool::NewQueue() { return std::make_shared<Queue>(); }

void DiskJobPool::Post(const std::shared_ptr<Queue>& queue, std::function<void()> job) {
    {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        if (!stopping_ && !threads_.empty()) {
            queue->jobs.push_back(std::move(job));
            // A queue already in ready_ or on a worker is not listed again: a second entry would
            // let two workers run its jobs side by side.
            if (!queue->scheduled) {
                queue->scheduled = true;
                ready_.push_back(queue);
                Zentrova::Lock::SignalSemaphore(&wake_);
            }
            return;
        }
    }
    job();
}

void DiskJobPool::Stop() {
    std::vector<Zentrova::Thread::ThreadHandle*> threads;
    {
        Zentrova::Lock::ScopedLock lock(&mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        for (size_t i = 0; i < threads_.size(); ++i) {
            Zentrova::Lock::SignalSemaphore(&wake_);
        }
        threads = threads_;
    }
    // Joined without the lock, since a worker needs mutex_ to take the remaining jobs and to see
    // stopping_.
    for (Zentrova::Thread::ThreadHandle* handle : threads) {
        Zentrova::Thread::Join(handle);
        Zentrova::Thread::Release(handle);
    }
    Zentrova::Lock::ScopedLock lock(&mutex_);
    threads_.clear();
}

int32_t DiskJobPool::WorkerEntry(void* argument) {
    static_cast<DiskJobPool*>(argument)->WorkerLoop();
    return 0;
}

void DiskJobPool::WorkerLoop() {
    for (;;) {
        Zentrova::Lock::WaitSemaphore(&wake_);
        std::shared_ptr<Queue> queue;
        std::function<void()> job;
        {
            Zentrova::Lock::ScopedLock lock(&mutex_);
            if (ready_.empty()) {
                if (stopping_) {
                    return;
                }
                continue;
            }
            queue = std::move(ready_.front());
            ready_.pop_front();
            job = std::move(queue->jobs.front());
            queue->jobs.pop_front();
        }
        job();
        Zentrova::Lock::ScopedLock lock(&mutex_);
        if (queue->jobs.empty()) {
            queue->scheduled = false;
        } else {
            // Goes to the back, so queues take turns: with two jobs in A and one in B, a single
            // worker runs A, B, A.
            ready_.push_back(queue);
            Zentrova::Lock::SignalSemaphore(&wake_);
        }
    }
}

}  // namespace Shared::BitTorrent
