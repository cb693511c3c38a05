// The jobs framework: graphs of small work items run on pools of worker threads. A job has up to four
// data inputs and hands its one result to one target job, into a numbered input slot; it is ready when
// every input is present. A controller owns the pools, queues each ready job on the pool its key
// selects and, each time its owner polls it, collects finished jobs, delivers their results and queues
// the targets that became ready. Nothing runs by itself: build a graph, AssignWorkOrder it to a
// controller, then call ProcessCompleted until it answers false.
//
// A failure (Run answering false, or success without a result) travels down the chain: every later
// job receives an empty placeholder input, skips its Run and fails in turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "System/Jobs/ThreadSafeQueue.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Thread.h"

namespace Zentrova::Thread {
class ThreadPool;
}

namespace Zentrova::Jobs {

template <class T>
using RefPtr = Lock::RefPtr<T>;

inline constexpr int32_t kMaxInputs = 4;

// The payload that passes from job to job. A bare JobData is also the placeholder of a failed input.
class JobData : public Lock::RefCounted {
public:
    JobData() = default;
    ~JobData() override = default;
};

class Job : public Lock::RefCounted {
public:
    // inputCount above 4 is stored as 4; 0 or less means no inputs (ready at once).
    explicit Job(int32_t inputCount);
    ~Job() override;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Does the work, stores the result (SetResult) and answers success.
    virtual bool Run() = 0;
    // Selects the worker pool (a controller maps keys to pools).
    virtual uint32_t GetKey() = 0;
    // True when every slot below the input count holds data.
    virtual bool IsReady();

    int32_t GetInputCount() const { return inputCount_; }
    // False for i outside 0 .. input count - 1, else whether slot i holds data.
    bool HasInput(int32_t i) const;
    // Stores data (counted) in slot i (0 to 3; other values are ignored).
    void SetInput(int32_t i, JobData* data);
    // The data in slot i, without a new reference; null when empty or out of range.
    JobData* GetInput(int32_t i) const;
    // The result, without a new reference.
    JobData* GetResult() const { return result_.Get(); }
    void SetResult(JobData* result) { result_ = result; }
    void SetTarget(Job* target, int32_t slot);
    Job* GetTarget() const { return target_.Get(); }
    int32_t GetTargetSlot() const { return targetSlot_; }
    void SetRunInline(bool runInline) { runInline_ = runInline; }
    bool IsRunInline() const { return runInline_; }

    // Runs the job: with a failed input, fails without calling Run; otherwise Run's answer.
    bool Execute();
    bool Failed() const { return !succeeded_; }
    bool IsInputFailed() const { return inputFailed_; }
    // For a job that has run: hands the result (or, after a failure, a placeholder and the
    // input-failed mark) to the target's slot and answers the target; empty without a target or
    // with a slot outside 0 to 3.
    RefPtr<Job> TakeOutputTarget();

private:
    int32_t inputCount_;
    RefPtr<JobData> inputs_[kMaxInputs];
    RefPtr<JobData> result_;
    RefPtr<Job> target_;
    int32_t targetSlot_ = 0;
    bool runInline_ = false;
    bool succeeded_ = true;
    bool inputFailed_ = false;
};

// A set of worker threads (at most threadCount jobs at once). Jobs the controller queues become
// pending at its next Pump; jobs start only in a Pump, which keeps up to threadCount started jobs
// queued for the workers, so that a worker that finishes one takes the next at once and a busy pool
// wakes nobody. Enqueue, Pump, PopCompleted, Cancel and Resume are called by the controller under its
// mutex.
class WorkerPool {
public:
    explicit WorkerPool(int32_t threads);
    // Ends the workers (after the jobs they run), then drops every queued job and uncollected
    // completion.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands entry(argument) to a worker without waiting; false when the pool has no workers.
    virtual bool Start(Thread::Entry entry, void* argument);

    // A job with a failed input is marked failed at once and goes straight to the completion queue;
    // any other job waits in the pending list until the next Pump.
    void Enqueue(const RefPtr<Job>& job);
    // Starts the job: on the calling thread when it asks for that, else on the workers' queue; false
    // while stopping.
    bool StartJob(const RefPtr<Job>& job);
    // Makes the queued jobs pending (runs the inline ones) and starts pending ones until threadCount
    // started jobs wait for a worker; true while anything is pending, running or uncollected.
    bool Pump();
    // The next completed job; empty when there is none or the pool is stopping (the job is dropped).
    RefPtr<Job> PopCompleted();
    // Every completed job, oldest first, each with the reference it carries (the taker's to drop);
    // the outstanding count drops by as many.
    void TakeCompleted(std::vector<Job*>& out);
    // Drops every pending job, stops starting new ones and drops every completion; running jobs end
    // and their completions are dropped by later Pumps.
    void Cancel();
    void Resume() { stopping_ = false; }
    bool IsStopping() const { return stopping_; }

    int32_t GetThreadCount() const { return threadCount_; }
    // Jobs queued and not yet taken by a worker.
    int32_t GetPendingCount();
    int32_t GetCompletedCount() const { return completedCount_.load(std::memory_order_acquire); }
    // Started jobs that have not finished yet.
    int32_t GetRunningCount() { return outstanding_ - GetCompletedCount(); }
    // Started (or failed at once) jobs whose completion has not been collected.
    int32_t GetOutstandingCount() const { return outstanding_; }

private:
    // A job (holding one reference) or a bare entry for a worker.
    struct Work {
        Job* job;
        Thread::Entry entry;
        void* argument;
    };
    static int32_t WorkerLoop(void* pool);
    void Complete(Job* job);
    void DropCompleted();
    // Drops the pending jobs, and with started those started but not yet taken by a worker.
    void DropQueued(bool started);

    int32_t threadCount_;
    std::atomic<int32_t> outstanding_{0};
    std::atomic<int32_t> completedCount_{0};
    std::atomic<bool> stopping_{false};
    Thread::ThreadPool* threads_ = nullptr;
    int32_t workers_ = 0;
    // Controller side only: queued since the last Pump.
    std::vector<RefPtr<Job>> staged_;
    std::atomic<int32_t> stagedCount_{0};
    std::atomic<int32_t> pendingCount_{0};  // pending_'s size, for reads without the lock
    std::atomic<int32_t> queuedCount_{0};   // queue_'s size, likewise
    // Guarded by mutex_: started work not yet taken, pending jobs (each holding one reference), the
    // completions and the workers asleep.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queue_;
    std::deque<Job*> pending_;
    std::vector<Job*> completed_;
    int32_t sleeping_ = 0;
    bool quit_ = false;
};

class JobController {
public:
    JobController();
    // Destroys every pool.
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // Makes a pool of that many threads; a derived controller may make its own pool class.
    virtual WorkerPool* CreatePool(int32_t threads);

    // Adds a pool; its number (pool numbers count from 0), or -1 when no pool could be made.
    int32_t AddPool(int32_t threads);
    // Jobs whose key is key go to that pool; keys without a mapping go to pool 0.
    void SetPool(uint32_t key, int32_t pool);
    // Queues a ready job on its pool; it starts at the next ProcessCompleted. False (nothing kept)
    // when the job is not ready, or when there is no pool to take it.
    bool Submit(const RefPtr<Job>& job);
    // Collects every completion, delivers results, queues the targets that became ready, then starts
    // pending jobs; true while anything is left. Never waits.
    bool ProcessCompleted();
    void CancelAll();
    // Cancels what has not started and waits (polling every 10 ms) until what runs has ended. The
    // pools then stay stopped until Resume.
    void WaitAll();
    void Resume();
    // Pending jobs of one pool (0 for a pool number out of range) and of all pools.
    int32_t GetPendingCount(int32_t pool);
    int32_t GetPendingTotal();
    int32_t GetPoolCount();
    // The pool, or null for a number out of range. For counts and tests; its operations other than
    // the counts belong to the controller.
    WorkerPool* GetPool(int32_t pool);

private:
    bool SubmitLocked(const RefPtr<Job>& job);

    std::vector<WorkerPool*> pools_;
    std::map<uint32_t, int32_t> keys_;
    std::vector<Job*> done_;
    bool polling_ = false;
    Lock::Mutex mutex_;
};

// A graph of jobs under construction: jobs numbered in the order added and edges (from, to, slot).
// Each job has at most one outgoing edge, since a job has one target.
class JobGraph {
public:
    struct Edge {
        int32_t from;
        int32_t to;
        int32_t slot;
    };

    static JobGraph* Create();
    // Releases the graph's references to its jobs (they live on through their other references).
    static void Destroy(JobGraph* graph);

    // Appends a counted reference; the job's number.
    int32_t AddJob(Job* job);
    RefPtr<Job> GetJob(int32_t n) const;
    int32_t GetJobCount() const { return static_cast<int32_t>(jobs_.size()); }
    // The to-job of the first edge from that job, or -1.
    int32_t GetTarget(int32_t from) const;
    bool IsConnected(int32_t to, int32_t slot) const;
    // Refuses bad numbers, a slot outside the to-job's inputs, a second edge from the job, a second
    // edge into (to, slot) and a slot that already holds data.
    bool Connect(int32_t from, int32_t to, int32_t slot);
    bool HasCycleFrom(int32_t n) const;
    // No cycles, and every input slot of every job either connected or pre-filled, never both.
    bool Validate() const;
    void WireOutputs();
    // Validates, wires, and submits every job that has a target and is ready; false (nothing wired
    // or submitted) for an invalid graph.
    bool AssignWorkOrder(JobController* controller);

private:
    JobGraph() = default;

    std::vector<RefPtr<Job>> jobs_;
    std::vector<Edge> edges_;
    // Indexes over the edges, one entry per job: its target (-1: none) and the slots edges end in.
    std::vector<int32_t> targets_;
    std::vector<uint8_t> slotsIn_;
};

}  // namespace Zentrova::Jobs
