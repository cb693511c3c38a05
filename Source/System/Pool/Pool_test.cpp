/*
 * Drives thread pools and a worker reserve with real threads and checks growth, reuse, limits,
 * suspension, idle retirement and shutdown. Jobs record what they saw in a struct owned by the
 * test; a gate holds them mid-run so that worker counts can be read in a known state. The usual
 * order is start, wait for the jobs to reach the gate, inspect, open, join, read the results,
 * release the handle. The fields a job writes without atomics are read only after Join. The
 * default pool is shared by the whole process, so its test first clears it.
 */
#include "System/Pool/Pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace T = Zentrova::Thread;

namespace {

using namespace std::chrono_literals;

// A gate that jobs wait on until the test opens it.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> waiting{0};

    void Wait() {
        // Counts arrivals and never goes down, so a job that has already passed an open gate still
        // counts.
        ++waiting;
        while (!open) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Gives up silently after 5000 polls of at least 1 ms; the checks that follow in the caller
    // have to notice a job that never arrived.
    void WaitForWaiters(int n) const {
        for (int i = 0; i < 5000 && waiting < n; ++i) {
            std::this_thread::sleep_for(1ms);
        }
    }
};

// Must stay at one address and outlive its run, since the worker holds a plain pointer to it. With
// a null gate the job runs straight through.
struct GatedJob {
    Gate* gate = nullptr;
    std::atomic<int> runs{0};
    T::PoolThread* worker = nullptr;
    std::string ownName;
    char osName[32] = {};
    bool currentIsJob = false;
    T::ThreadHandle* handle = nullptr;
};

int32_t RunGated(void* argument) {
    auto* job = static_cast<GatedJob*>(argument);
    T::ThreadHandle* current = T::GetCurrent();
    job->worker = current != nullptr ? current->poolThread.load() : nullptr;
    // A job's handle comes from CreateHandle and has no thread started for it, so a thread of 0
    // tells it from the worker's own handle.
    job->currentIsJob = current != nullptr && current->thread == 0;
    if (job->worker != nullptr && job->worker->own != nullptr) {
        job->ownName = job->worker->own->name;
    }
    Zentrova::Platform::GetThreadName(Zentrova::Platform::CurrentThreadId(), job->osName, sizeof(job->osName));
    if (job->gate != nullptr) {
        job->gate->Wait();
    }
    // Counted after the gate, so runs stays 0 while the job is held.
    ++job->runs;
    return 7;
}

struct CountedJob {
    std::atomic<int>* runs;
    int32_t index;
};

int32_t RunCounted(void* argument) {
    auto* job = static_cast<CountedJob*>(argument);
    ++*job->runs;
    return job->index;
}

// Starts a job, retrying briefly: a worker whose job has just ended may not be back on the idle
// stack yet when Join returns.
bool StartSoon(T::ThreadPool* pool, T::Entry entry, void* argument, T::ThreadHandle** handle) {
    for (int i = 0; i < 1000; ++i) {
        // Each refused try also sets *handle to null, so after the last failure the caller holds
        // no stale handle.
        if (T::PoolStart(pool, entry, argument, handle, 0, 0)) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

size_t CountEntries(const char* folder) {
    size_t count = 0;
    // When folder is /proc/self/fd, the iterator's own open directory is listed too. Counts made
    // this way all carry the same extra entry, so comparing them stays exact.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

// Polls until the condition holds, at most five seconds.
template <typename Condition>
bool Eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    // One more look, because the condition may have come true during the last sleep.
    return condition();
}

// Runs n gated jobs at once on the pool, then lets them end.
void RunAtOnce(T::ThreadPool* pool, int n) {
    Gate gate;
    // Sized once and never grown: the atomic member makes GatedJob impossible to copy or move, and
    // the workers keep pointers to the elements.
    std::vector<GatedJob> jobs(static_cast<size_t>(n));
    for (GatedJob& job : jobs) {
        job.gate = &gate;
        ASSERT_TRUE(StartSoon(pool, &RunGated, &job, &job.handle));
    }
    gate.WaitForWaiters(n);
    // Exact only while the gate is shut: no held worker can go back to the idle stack, so each
    // start had to find another worker or make one.
    EXPECT_EQ(pool->WorkerCount(), static_cast<size_t>(n));
    gate.open = true;
    for (GatedJob& job : jobs) {
        EXPECT_TRUE(T::Join(job.handle));
        EXPECT_EQ(job.runs, 1);
        T::Release(job.handle);
    }
}

}  // namespace

// Workers beyond the starting count end once they have been idle past the limit: the process's
// threads and descriptors (each worker holds two events) come back to their idle counts, the
// starting worker stays, and the records of ended workers serve the next ones.
TEST(ThreadPool, SpareWorkersEndWhenIdleAndTheirRecordsAreReused) {
    T::ThreadPool pool(1, 0, 0, 0, 0);
    pool.SetIdleLimitMs(50);
    // Taken after the pool is built, so both baselines include the starting worker and its two
    // events.
    const size_t threads = CountEntries("/proc/self/task");
    const size_t descriptors = CountEntries("/proc/self/fd");
    // Six jobs need the starting worker and five new ones; later five retire. Three jobs then take
    // two records back from the retired list, 5 to 3, and retiring returns it to 5. Fresh records
    // in the second round would leave 7.
    for (int round : {6, 3}) {
        SCOPED_TRACE(round);
        RunAtOnce(&pool, round);
        EXPECT_TRUE(Eventually([&] {
            // All three are polled because a worker leaves the list before its thread has really
            // ended, so the worker count can reach 1 first.
            return pool.WorkerCount() == 1 && CountEntries("/proc/self/task") == threads &&
                   CountEntries("/proc/self/fd") == descriptors;
        })) << pool.WorkerCount() << " workers, " << CountEntries("/proc/self/task") << " threads";
        Zentrova::Lock::ScopedLock guard(&pool.mutex);
        EXPECT_EQ(pool.retired.size(), 5u) << "the second round reused the first round's records";
        EXPECT_EQ(pool.idle.size(), 1u);
    }
    std::this_thread::sleep_for(200ms);
    // RetireIfSpare compares counts, not identities: one worker stays, whichever is left when the
    // others have gone.
    EXPECT_EQ(pool.WorkerCount(), 1u) << "the starting worker never ends";
    // A worker that was taken just as its wait ran out still runs its job.
    std::atomic<int> runs{0};
    std::vector<CountedJob> jobs(200);
    for (int32_t i = 0; i < 200; ++i) {
        jobs[static_cast<size_t>(i)] = {&runs, i};
        T::ThreadHandle* handle = nullptr;
        ASSERT_TRUE(StartSoon(&pool, &RunCounted, &jobs[static_cast<size_t>(i)], &handle));
        T::Release(handle);
        // Pauses ten times, after jobs 0, 20 and so on to 180, for just the idle limit, so that
        // the next start falls close to the moment a worker's wait runs out.
        if (i % 20 == 0) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(Eventually([&] { return runs == 200; }));
}

TEST(ThreadPool, GrowsOnDemandAndNamesItsWorkers) {
    T::ThreadPool pool(1, 0, 0, 0, 0);
    // Read without the mutex: with no idle limit workers never retire, and the list grows only
    // through this thread's own PoolStart calls.
    ASSERT_EQ(pool.all.size(), 1u);
    Gate gate;
    GatedJob jobs[4];
    for (GatedJob& job : jobs) {
        job.gate = &gate;
        // No retry is needed, as no worker is on its way back to the idle stack: the first job
        // takes the starting worker and the others each make a new one.
        ASSERT_TRUE(T::PoolStart(&pool, &RunGated, &job, &job.handle));
    }
    gate.WaitForWaiters(4);
    {
        Zentrova::Lock::ScopedLock guard(&pool.mutex);
        EXPECT_EQ(pool.all.size(), 4u);
        EXPECT_TRUE(pool.idle.empty());
    }
    gate.open = true;
    for (GatedJob& job : jobs) {
        EXPECT_TRUE(T::Join(job.handle));
        EXPECT_EQ(job.runs, 1);
        EXPECT_EQ(job.handle->exitCode, 7);
        EXPECT_FALSE(T::IsRunning(job.handle));
        EXPECT_TRUE(job.currentIsJob) << "GetCurrent answers the job's own handle";
        // The handle keeps the whole name, while the system's copy is cut: 8 letters, a space and
        // 6 letters make the 15.
        EXPECT_EQ(job.ownName, T::kPoolWorkerName);
        EXPECT_STREQ(job.osName, "Zentrova Thread");  // the system keeps 15 bytes
        T::Release(job.handle);
    }
    // Distinct workers ran the four jobs at once.
    for (int i = 0; i < 4; ++i) {
        // Comparing addresses is sound because no record is retired here and handed out again.
        for (int j = i + 1; j < 4; ++j) {
            EXPECT_NE(jobs[i].worker, jobs[j].worker);
        }
    }
}

TEST(ThreadPool, ReusesTheMostRecentlyIdleWorkerFirst) {
    T::ThreadPool pool(3, 0, 0, 0, 0);
    ASSERT_EQ(pool.all.size(), 3u);
    GatedJob job;
    ASSERT_TRUE(T::PoolStart(&pool, &RunGated, &job, &job.handle));
    T::Join(job.handle);
    // The constructor pushes workers onto all and idle in the same order, so the top of the idle
    // stack is the last of the three.
    EXPECT_EQ(job.worker, pool.all[2]);
    T::Release(job.handle);
}

TEST(ThreadPool, RunsEveryJobOnceAndDeliversItsResult) {
    T::ThreadPool pool(2, 6, 0, 0, 0);
    constexpr int kJobs = 200;
    std::vector<std::atomic<int>> runs(kJobs);
    std::vector<CountedJob> jobs(kJobs);
    std::vector<T::ThreadHandle*> handles(kJobs, nullptr);
    for (int i = 0; i < kJobs; ++i) {
        jobs[i] = CountedJob{&runs[i], i};
        // The retry also rides out refusals while all six workers are busy.
        ASSERT_TRUE(StartSoon(&pool, &RunCounted, &jobs[i], &handles[i])) << i;
    }
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_TRUE(T::Join(handles[i]));
        EXPECT_TRUE(T::Join(handles[i])) << "a second join returns at once";
        // Each job returns its own index, so a result delivered to the wrong handle would show.
        EXPECT_EQ(handles[i]->exitCode, i);
        T::Release(handles[i]);
    }
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_EQ(runs[i], 1) << i;
    }
    EXPECT_LE(pool.all.size(), 6u);
}

TEST(ThreadPool, LimitRefusesWorkUntilAWorkerIsIdle) {
    T::ThreadPool pool(1, 2, 0, 0, 0);
    Gate gate;
    GatedJob first, second, third;
    first.gate = second.gate = &gate;
    ASSERT_TRUE(T::PoolStart(&pool, &RunGated, &first, &first.handle));
    ASSERT_TRUE(T::PoolStart(&pool, &RunGated, &second, &second.handle));
    // A non-null start value proves that PoolStart clears the handle even when it refuses.
    T::ThreadHandle* refused = reinterpret_cast<T::ThreadHandle*>(1);
    EXPECT_FALSE(T::PoolStart(&pool, &RunGated, &third, &refused));
    EXPECT_EQ(refused, nullptr);
    gate.open = true;
    T::Join(first.handle);
    // Needs the retry: Join can return before the worker has pushed itself back, and at the limit
    // of 2 no new worker may be made.
    ASSERT_TRUE(StartSoon(&pool, &RunGated, &third, &third.handle));
    T::Join(second.handle);
    T::Join(third.handle);
    EXPECT_EQ(third.runs, 1);
    EXPECT_EQ(pool.all.size(), 2u);
    for (GatedJob* job : {&first, &second, &third}) {
        T::Release(job->handle);
    }
}

TEST(ThreadPool, PoolWithoutThreadsAcceptsNoWork) {
    T::ThreadPool pool(0, 0, 0, 0, 0);
    GatedJob job;
    // The zero thread count is tested before the limit, so a limit of 0, meaning none, does not
    // let this pool grow.
    EXPECT_FALSE(T::PoolStart(&pool, &RunGated, &job, &job.handle));
    EXPECT_EQ(T::PoolAcquireThread(&pool, 0), nullptr);
    EXPECT_EQ(job.runs, 0);
}

TEST(ThreadPool, SuspendedJobRunsOnlyAfterResume) {
    T::ThreadPool pool(1, 0, 0, 0, 0);
    GatedJob job;
    ASSERT_TRUE(T::PoolStart(&pool, &RunGated, &job, &job.handle, T::kCreateSuspended));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(job.runs, 0);
    // The flag makes the starting state 1 - 1 = 0, and PoolStart then leaves the worker's wake
    // event unsignalled.
    EXPECT_EQ(job.handle->state, 0);

    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        T::Join(job.handle);
        joined = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(joined) << "Join waits for a job that has not been resumed";
    T::Resume(job.handle);
    joiner.join();
    EXPECT_TRUE(joined);
    EXPECT_EQ(job.runs, 1);
    T::Release(job.handle);
}

TEST(ThreadPool, DestroyingDropsAJobThatWasNeverResumed) {
    // Declared outside the pool's scope, so that the handle, kept alive by the caller's reference,
    // can be examined after the pool is gone.
    GatedJob job;
    {
        T::ThreadPool pool(1, 0, 0, 0, 0);
        ASSERT_TRUE(T::PoolStart(&pool, &RunGated, &job, &job.handle, T::kCreateSuspended));
    }
    EXPECT_EQ(job.runs, 0);
    // PoolThreadStop swaps 0 for -1 and clears the entry, so the woken worker sees a stop signal
    // instead of a job.
    EXPECT_EQ(job.handle->state, -1);
    EXPECT_TRUE(T::Join(job.handle));
    T::Release(job.handle);
}

TEST(ThreadPool, DestroyingWaitsForRunningJobs) {
    Gate gate;
    GatedJob job;
    job.gate = &gate;
    auto pool = std::make_unique<T::ThreadPool>(1, 0, 0, 0, 0);
    ASSERT_TRUE(T::PoolStart(pool.get(), &RunGated, &job, nullptr));
    // Makes sure the job is really running before the pool is destroyed.
    gate.WaitForWaiters(1);
    // Opening the gate needs another thread, because reset blocks this one until the job ends.
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate.open = true;
    });
    pool.reset();
    EXPECT_EQ(job.runs, 1);
    opener.join();
}

TEST(ThreadPool, SetValueReachesTheWorkersHandles) {
    T::ThreadPool pool(2, 0, 0, 0, 5);
    EXPECT_EQ(pool.value, 5u);
    T::ThreadPool::SetValue(&pool, 99);
    EXPECT_EQ(pool.value, 99u);
    for (T::PoolThread* record : pool.all) {
        // The constructor stores its value in the pool alone; only SetValue passes one on to the
        // workers' handles.
        EXPECT_EQ(record->own->value, 99u);
    }
}

TEST(ThreadPool, DefaultPoolIsMadeOnFirstUseAndDestroyedOnRequest) {
    T::DestroyDefaultPool();
    EXPECT_EQ(T::PeekDefaultPool(), nullptr);
    GatedJob job;
    ASSERT_TRUE(T::StartOnDefaultPool(&RunGated, &job, &job.handle));
    ASSERT_NE(T::PeekDefaultPool(), nullptr);
    T::Join(job.handle);
    EXPECT_EQ(job.runs, 1);
    T::Release(job.handle);

    std::atomic<int> runs{0};
    CountedJob detached{&runs, 3};
    // With a null handle there is nothing to join, so destroying the pool is the only wait for
    // this job.
    ASSERT_TRUE(StartSoon(nullptr, &RunCounted, &detached, nullptr));
    EXPECT_TRUE(T::DestroyDefaultPool());  // waits for the detached job
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(T::PeekDefaultPool(), nullptr);
    EXPECT_FALSE(T::DestroyDefaultPool());
}

namespace {

void AddOne(void* argument) { ++*static_cast<std::atomic<int>*>(argument); }

void AddOneSlowly(void* argument) {
    std::this_thread::sleep_for(30ms);
    AddOne(argument);
}

}  // namespace

TEST(WorkerReserve, HandsOutNoMoreThanCapacityAndReusesParkedWorkers) {
    T::WorkerReserve reserve(4);
    T::ReserveWorker* one[1] = {};
    ASSERT_EQ(reserve.Reserve(1, one), 1u);
    T::ReserveWorker* more[5] = {};
    // One of four is in use, so the room is 3 and the request for 5 is cut to that.
    EXPECT_EQ(reserve.Reserve(5, more), 3u);
    EXPECT_EQ(reserve.Reserve(1, more + 3), 0u);
    EXPECT_EQ(reserve.Reserve(0, more), 0u);
    EXPECT_EQ(reserve.InUse(), 4u);

    reserve.Return(3, more);
    EXPECT_EQ(reserve.InUse(), 1u);
    T::ReserveWorker* again[2] = {};
    ASSERT_EQ(reserve.Reserve(2, again), 2u);
    EXPECT_EQ(again[0], more[2]) << "parked workers are taken from the back";
    EXPECT_EQ(again[1], more[1]);
    reserve.Return(2, again);
    // Everything goes back before the reserve is destroyed, since its destructor deletes only
    // parked workers.
    reserve.Return(1, one);
    EXPECT_EQ(reserve.InUse(), 0u);
}

TEST(WorkerReserve, WorkerRunsAssignedWorkOnceAndRefusesWhileBusy) {
    T::WorkerReserve reserve(1);
    T::ReserveWorker* worker = nullptr;
    ASSERT_EQ(reserve.Reserve(1, &worker), 1u);
    std::atomic<int> count{0};
    EXPECT_TRUE(worker->IsIdle());
    ASSERT_TRUE(worker->Assign(&AddOneSlowly, &count));
    // Refused because the work pointer stays set until the 30 ms job has finished.
    EXPECT_FALSE(worker->Assign(&AddOne, &count));
    EXPECT_FALSE(worker->WaitFinishedTimeout(0));
    worker->WaitFinished();
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(worker->IsIdle());

    // A finish nobody waited for does not count for the next work.
    ASSERT_TRUE(worker->Assign(&AddOne, &count));
    // Polls IsIdle instead of waiting for the finish, which leaves the finish mark set on purpose.
    for (int i = 0; i < 1000 && !worker->IsIdle(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(worker->Assign(&AddOneSlowly, &count));
    // Had Assign not taken the old mark, this would return true at once, long before the 30 ms are
    // over.
    EXPECT_FALSE(worker->WaitFinishedTimeout(5));
    EXPECT_TRUE(worker->WaitFinishedTimeout(5000));
    // Slow, quick and slow make three; the refused work never ran.
    EXPECT_EQ(count, 3);
    reserve.Return(1, &worker);
}
