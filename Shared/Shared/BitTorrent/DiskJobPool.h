// The disk threads of the torrent storage: a fixed set of workers that run jobs from serial queues,
// one queue per torrent. The jobs of one queue run one at a time and in the order they were posted,
// so a torrent's reads, hashes and checks never overlap; jobs of different torrents run side by side.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "System/Lock/Lock.h"
#include "System/Thread/Thread.h"

namespace Shared::BitTorrent {

class DiskJobPool {
public:
    struct Queue;

    explicit DiskJobPool(int threadCount);
    // Stops the workers (after the jobs already posted).
    ~DiskJobPool();
    DiskJobPool(const DiskJobPool&) = delete;
    DiskJobPool& operator=(const DiskJobPool&) = delete;

    std::shared_ptr<Queue> NewQueue();
    // Runs job on a worker after the jobs posted to queue before it; once Stop has begun (or when no
    // worker could start), on the caller's thread.
    void Post(const std::shared_ptr<Queue>& queue, std::function<void()> job);
    // Lets the workers finish every posted job, then ends them and waits for them. Idempotent.
    void Stop();

private:
    static int32_t WorkerEntry(void* argument);
    void WorkerLoop();

    Zentrova::Lock::Mutex mutex_;
    Zentrova::Lock::Semaphore wake_;
    std::deque<std::shared_ptr<Queue>> ready_;  // queues with jobs and no worker on them
    bool stopping_ = false;
    std::vector<Zentrova::Thread::ThreadHandle*> threads_;
};

}  // namespace Shared::BitTorrent
