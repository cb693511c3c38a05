/*
 * These tests run real worker threads against the job classes, mostly through one probe job that
 * sums its inputs and records when, where and how often it ran. A test builds jobs, hands them to
 * a controller directly or through a graph, and calls ProcessCompleted from its own thread until
 * the work is done. Only then does it read the plain fields that the workers wrote. Tests hold
 * their own references to the jobs they inspect, because the graph is destroyed before the checks.
 * Later tests cover slot rules, refused connections, pool selection, cancelling and the reference
 * counts of the queue.
 */
#include "System/Jobs/Jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "System/Platform/Thread.h"

namespace Zentrova::Jobs {
namespace {

class IntData : public JobData {
public:
    explicit IntData(int64_t v) : value(v) {}
    int64_t value;
};

// Shared by all SumJob runs in the process, so the numbers go on rising from test to test. Only
// the order of two numbers means anything, not their size.
std::atomic<int64_t> g_sequence{0};

// Sums its inputs and its own value; records when it ran, on which thread, and how often.
class SumJob : public Job {
public:
    SumJob(int32_t inputs, int64_t own, uint32_t key = 0, bool fail = false)
        : Job(inputs), own_(own), key_(key), fail_(fail) {}

    // The run is counted first and the sequence number is taken after the sum, just before the job
    // ends. A dependent job can start only after that, so its number must be larger than the
    // numbers of its producers.
    bool Run() override {
        runs.fetch_add(1);
        thread = Platform::CurrentThreadId();
        char name[32] = {};
        Platform::GetThreadName(thread, name, sizeof(name));
        threadName = name;
        // A sleeping job dereferences running and maxRunning, so both must be set whenever sleepMs
        // is not 0. SleepyJob sets all three together.
        if (sleepMs != 0) {
            const int now = running->fetch_add(1) + 1;
            int seen = maxRunning->load();
            // Raises the shared maximum without a lock. A failed exchange reloads seen, so the
            // loop ends once the stored maximum is at least now: with now 2 and seen 1, if another
            // thread stores 3 first, seen becomes 3 and nothing is written.
            while (now > seen && !maxRunning->compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            running->fetch_sub(1);
        }
        int64_t sum = own_;
        // The sum dereferences each input without a null check, so every slot must hold an IntData
        // by the time Run is called.
        for (int32_t i = 0; i < GetInputCount(); ++i) {
            sum += static_cast<IntData*>(GetInput(i))->value;
        }
        // Adding 1 keeps 0 free to mean that the job has not run.
        sequence = g_sequence.fetch_add(1) + 1;
        // A failing job still counts its run and takes a sequence number, but leaves no result
        // behind.
        if (fail_) {
            return false;
        }
        SetResult(new IntData(sum));
        return true;
    }
    uint32_t GetKey() override { return key_; }

    std::atomic<int> runs{0};
    int64_t sequence = 0;
    Platform::ThreadId thread = 0;
    std::string threadName;
    int sleepMs = 0;
    std::atomic<int>* running = nullptr;
    std::atomic<int>* maxRunning = nullptr;

private:
    int64_t own_;
    uint32_t key_;
    bool fail_;
};

// Counts how many sleeping jobs run at once.
struct Probe {
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
};

// The job keeps bare pointers into the probe, so the probe must live until the job has finished
// running. The reference is returned so that the caller can check the job afterwards.
RefPtr<SumJob> SleepyJob(int inputs, int ms, Probe& probe) {
    SumJob* job = new SumJob(inputs, 0);
    job->sleepMs = ms;
    job->running = &probe.running;
    job->maxRunning = &probe.maxRunning;
    return job;
}

std::vector<RefPtr<SumJob>> SubmitSleepy(JobController& controller, int count, int ms, Probe& probe) {
    std::vector<RefPtr<SumJob>> jobs;
    for (int i = 0; i < count; ++i) {
        jobs.push_back(SleepyJob(0, ms, probe));
        // EXPECT is used here because the ASSERT macros return without a value, which does not
        // compile in a function that returns a vector.
        EXPECT_TRUE(controller.Submit(jobs.back()));
    }
    return jobs;
}

// Calls ProcessCompleted until nothing is left; false when it never drains.
bool Drain(JobController& controller, int limitMs = 20000) {
    // A steady clock keeps the limit right even if the system time is changed during a test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (controller.ProcessCompleted()) {
        // The limit is checked only while work remains, so a controller that finishes on its last
        // call still counts as drained.
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

constexpr uint32_t kRead = 0x52454144;   // "READ"
constexpr uint32_t kWrite = 0x57524954;  // "WRIT"

TEST(JobsGraph, ThousandsOfJobsCompleteOnceInDependencyOrder) {
    JobController controller;
    // AddPool returns the index of the new pool, counted from 0, and SetPool takes that index.
    ASSERT_EQ(controller.AddPool(4), 0);
    ASSERT_EQ(controller.AddPool(2), 1);
    controller.SetPool(kWrite, 1);

    // 1500 four-stage chains (read, decompress, patch, write); every tenth chain's write also joins
    // a fan-in job with four inputs; and every fan-in job's result feeds a final job.
    constexpr int kChains = 1500;
    JobGraph* graph = JobGraph::Create();
    std::vector<RefPtr<SumJob>> jobs;
    std::vector<std::pair<int, int>> producers;  // (from, to)
    // Keeps jobs in step with the graph: the index that AddJob returns is also the place in this
    // vector, which later lines such as jobs[j] rely on. The vector's references also keep the
    // jobs alive after the graph is gone.
    auto add = [&](SumJob* job) {
        jobs.emplace_back(job);
        return graph->AddJob(job);
    };
    std::vector<int> writes;
    for (int c = 0; c < kChains; ++c) {
        SumJob* read = new SumJob(1, 1, kRead);
        // The outside input c makes the first job of the chain ready at once. Chain 5 then runs 5
        // + 1 = 6, 16, 116 and at last 1116.
        read->SetInput(0, new IntData(c));
        const int r = add(read);
        const int d = add(new SumJob(1, 10, 7));
        const int p = add(new SumJob(1, 100, 9));
        const int w = add(new SumJob(1, 1000, kWrite));
        ASSERT_TRUE(graph->Connect(r, d, 0));
        ASSERT_TRUE(graph->Connect(d, p, 0));
        ASSERT_TRUE(graph->Connect(p, w, 0));
        producers.insert(producers.end(), {{r, d}, {d, p}, {p, w}});
        writes.push_back(w);
    }
    // Joins of four write results; the last slot of each is pre-filled from outside when a group
    // is short.
    std::vector<int> joins;
    // Each write feeds exactly one join slot: chains 0 to 3 go to the first join, 4 to 7 to the
    // second. 1500 writes make 375 joins.
    for (size_t g = 0; g < writes.size(); g += 4) {
        const int j = add(new SumJob(4, 0, kRead));
        for (int s = 0; s < 4; ++s) {
            if (g + s < writes.size()) {
                ASSERT_TRUE(graph->Connect(writes[g + s], j, s));
                producers.emplace_back(writes[g + s], j);
            } else {
                jobs[j]->SetInput(s, new IntData(0));
            }
        }
        joins.push_back(j);
    }
    // A tree of sums over the joins down to one root.
    std::vector<int> level = joins;
    // Halves the level, rounding up, until one job is left: 375, 188, 94, 47, 24, 12, 6, 3, 2, 1.
    while (level.size() > 1) {
        std::vector<int> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            const int t = add(new SumJob(2, 0));
            ASSERT_TRUE(graph->Connect(level[i], t, 0));
            producers.emplace_back(level[i], t);
            if (i + 1 < level.size()) {
                ASSERT_TRUE(graph->Connect(level[i + 1], t, 1));
                producers.emplace_back(level[i + 1], t);
            } else {
                // With an odd count the last job has no partner. Its second slot gets a 0, since
                // an empty, unconnected slot would make the graph invalid.
                jobs[t]->SetInput(1, new IntData(0));
            }
            next.push_back(t);
        }
        level = next;
    }
    const int root = level[0];
    ASSERT_TRUE(graph->AssignWorkOrder(&controller));
    // The graph can go before any job has finished, because AssignWorkOrder has already stored the
    // targets in the jobs themselves.
    JobGraph::Destroy(graph);

    ASSERT_TRUE(Drain(controller));
    for (const auto& job : jobs) {
        ASSERT_EQ(job->runs.load(), 1);
        EXPECT_FALSE(job->Failed());
        EXPECT_FALSE(job->IsInputFailed());
    }
    for (const auto& [from, to] : producers) {
        ASSERT_LT(jobs[from]->sequence, jobs[to]->sequence) << from << " -> " << to;
    }
    // Each chain gives c + 1111; the root holds their sum (its result has no target to go to).
    const int64_t expected = int64_t{kChains} * (kChains - 1) / 2 + int64_t{kChains} * 1111;
    ASSERT_NE(jobs[root]->GetResult(), nullptr);
    EXPECT_EQ(static_cast<IntData*>(jobs[root]->GetResult())->value, expected);
    // Delivered results leave their producers.
    EXPECT_EQ(jobs[writes[0]]->GetResult(), nullptr);
    EXPECT_EQ(controller.GetPendingTotal(), 0);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_TRUE(jobs[writes[0]]->threadName.rfind("Zentrova Thread", 0) == 0) << jobs[writes[0]]->threadName;
}

// Only the first job runs, and it returns false. The failure takes the place of a result in the
// second job's slot, and that job fails unrun and passes the failure on to the third.
TEST(JobsGraph, FailureRunsDownTheChainWithoutCallingRun) {
    JobController controller;
    controller.AddPool(2);
    RefPtr<SumJob> first = new SumJob(0, 1, 0, true);
    RefPtr<SumJob> second = new SumJob(1, 1);
    RefPtr<SumJob> third = new SumJob(1, 1);
    JobGraph* graph = JobGraph::Create();
    graph->AddJob(first.Get());
    graph->AddJob(second.Get());
    graph->AddJob(third.Get());
    ASSERT_TRUE(graph->Connect(0, 1, 0));
    ASSERT_TRUE(graph->Connect(1, 2, 0));
    ASSERT_TRUE(graph->AssignWorkOrder(&controller));
    JobGraph::Destroy(graph);
    ASSERT_TRUE(Drain(controller));
    EXPECT_EQ(first->runs.load(), 1);
    EXPECT_EQ(second->runs.load(), 0);
    EXPECT_EQ(third->runs.load(), 0);
    EXPECT_TRUE(first->Failed());
    EXPECT_TRUE(second->Failed() && second->IsInputFailed());
    EXPECT_TRUE(third->Failed() && third->IsInputFailed());
    // A further call on a drained controller still reports that nothing is left.
    EXPECT_FALSE(controller.ProcessCompleted());
}

// A job that succeeds without a result counts as a failure for its target.
class EmptyJob : public Job {
public:
    EmptyJob() : Job(0) {}
    bool Run() override { return true; }
    uint32_t GetKey() override { return 0; }
};

TEST(JobsJob, SlotsReadinessAndDelivery) {
    // Seven slots are asked for and four are given, the most a job can have. A count of zero or
    // below gives no slots, and such a job is ready from the start.
    SumJob seven(7, 0);
    EXPECT_EQ(seven.GetInputCount(), 4);
    EXPECT_FALSE(seven.IsReady());
    for (int i = 0; i < 4; ++i) {
        seven.SetInput(i, new IntData(i));
    }
    EXPECT_TRUE(seven.IsReady());
    EXPECT_FALSE(seven.HasInput(4));
    EXPECT_FALSE(seven.HasInput(-1));
    for (int count : {0, -3}) {
        SumJob none(count, 0);
        EXPECT_TRUE(none.IsReady());
        EXPECT_FALSE(none.HasInput(0));
    }

    // Out-of-range target slots deliver nothing.
    RefPtr<SumJob> target = new SumJob(1, 0);
    // -1 and 4 lie just outside the possible slots 0 to 3. The refused delivery returns no target
    // and leaves the result with its producer.
    for (int slot : {-1, 4}) {
        SumJob producer(0, 5);
        ASSERT_TRUE(producer.Execute());
        producer.SetTarget(target.Get(), slot);
        EXPECT_FALSE(producer.TakeOutputTarget());
        EXPECT_NE(producer.GetResult(), nullptr);
    }
    EXPECT_FALSE(target->HasInput(0));

    RefPtr<EmptyJob> empty = new EmptyJob();
    ASSERT_TRUE(empty->Execute());
    empty->SetTarget(target.Get(), 0);
    EXPECT_EQ(empty->TakeOutputTarget().Get(), target.Get());
    // A failed input still fills its slot, so the target becomes ready and can pass the failure
    // on. Execute then returns false without calling Run.
    EXPECT_TRUE(target->IsReady());
    EXPECT_TRUE(target->IsInputFailed());
    EXPECT_FALSE(target->Execute());
    EXPECT_EQ(target->runs.load(), 0);
}

TEST(JobsGraph, ConnectAndValidateRefusals) {
    JobGraph* graph = JobGraph::Create();
    const int a = graph->AddJob(new SumJob(1, 0));
    const int b = graph->AddJob(new SumJob(2, 0));
    const int c = graph->AddJob(new SumJob(1, 0));
    // Slot 1 of b gets data from outside before any edge is made, which the fifth case depends on.
    graph->GetJob(b)->SetInput(1, new IntData(1));
    // The order of the cases matters: {a, b, 0} has to succeed first, since the two cases after it
    // are refused because of that edge. The indices are a = 0, b = 1 and c = 2, so 3 is the first
    // one out of range.
    struct Case {
        int from, to, slot;
        bool ok;
    } cases[] = {
        {-1, b, 0, false}, {a, 3, 0, false}, {a, b, 2, false}, {a, b, -1, false},
        {a, b, 1, false},  // slot already holds data
        {a, b, 0, true},   {c, b, 0, false},  // (to, slot) taken
        {a, c, 0, false},  // a already has a target
    };
    for (const Case& k : cases) {
        EXPECT_EQ(graph->Connect(k.from, k.to, k.slot), k.ok) << k.from << "," << k.to << "," << k.slot;
    }
    EXPECT_EQ(graph->GetTarget(a), b);
    // The refused attempt to connect c left no trace in the graph.
    EXPECT_EQ(graph->GetTarget(c), -1);
    EXPECT_TRUE(graph->IsConnected(b, 0));
    // IsConnected looks at edges only; this slot is filled but has no edge.
    EXPECT_FALSE(graph->IsConnected(b, 1));
    EXPECT_FALSE(graph->GetJob(3));
    // a's and c's slots are neither connected nor filled.
    EXPECT_FALSE(graph->Validate());
    graph->GetJob(a)->SetInput(0, new IntData(1));
    // Slot 0 of c is still open, so filling a alone is not enough.
    EXPECT_FALSE(graph->Validate());
    graph->GetJob(c)->SetInput(0, new IntData(1));
    EXPECT_TRUE(graph->Validate());
    // Pre-filled and connected at once.
    graph->GetJob(b)->SetInput(0, new IntData(1));
    EXPECT_FALSE(graph->Validate());
    JobController controller;
    controller.AddPool(1);
    // AssignWorkOrder refuses an invalid graph as a whole: no target is set and no job is queued.
    EXPECT_FALSE(graph->AssignWorkOrder(&controller));
    EXPECT_EQ(graph->GetJob(a)->GetTarget(), nullptr);  // nothing wired
    EXPECT_EQ(controller.GetPendingTotal(), 0);
    JobGraph::Destroy(graph);

    // A cycle a -> b -> a.
    JobGraph* cycle = JobGraph::Create();
    cycle->AddJob(new SumJob(1, 0));
    cycle->AddJob(new SumJob(1, 0));
    ASSERT_TRUE(cycle->Connect(0, 1, 0));
    // Connect accepts the edge that closes the circle; it is Validate that rejects it.
    ASSERT_TRUE(cycle->Connect(1, 0, 0));
    EXPECT_TRUE(cycle->HasCycleFrom(0));
    EXPECT_FALSE(cycle->Validate());
    JobGraph::Destroy(cycle);
}

// AssignWorkOrder succeeds here but passes over a job that has no edges. To run such a job, call
// Submit on it.
TEST(JobsController, SingleJobWithoutEdgesIsNotSubmitted) {
    JobController controller;
    controller.AddPool(1);
    JobGraph* graph = JobGraph::Create();
    RefPtr<SumJob> lone = new SumJob(0, 1);
    graph->AddJob(lone.Get());
    EXPECT_TRUE(graph->AssignWorkOrder(&controller));
    JobGraph::Destroy(graph);
    EXPECT_EQ(controller.GetPendingTotal(), 0);
    EXPECT_FALSE(controller.ProcessCompleted());
    EXPECT_EQ(lone->runs.load(), 0);
}

TEST(JobsController, PoolsKeysAndInlineJobs) {
    JobController empty;
    EXPECT_FALSE(empty.ProcessCompleted());
    EXPECT_EQ(empty.GetPendingTotal(), 0);
    // Without a pool there is nowhere to queue a job, so Submit refuses it.
    EXPECT_FALSE(empty.Submit(new SumJob(0, 0)));

    JobController controller;
    controller.AddPool(2);
    controller.AddPool(2);
    controller.SetPool(5, 1);
    // Key 99 was not given to SetPool, so this job falls to pool 0, while key 5 leads to pool 1.
    RefPtr<SumJob> unmapped = new SumJob(0, 0, 99);
    RefPtr<SumJob> mapped = new SumJob(0, 0, 5);
    RefPtr<SumJob> notReady = new SumJob(1, 0);
    EXPECT_FALSE(controller.Submit(notReady));
    ASSERT_TRUE(controller.Submit(unmapped));
    ASSERT_TRUE(controller.Submit(mapped));
    EXPECT_EQ(controller.GetPendingCount(0), 1);
    EXPECT_EQ(controller.GetPendingCount(1), 1);
    EXPECT_EQ(unmapped->runs.load(), 0);  // Submit only queues

    // A job marked to run inline is executed on the thread that drives the controller, as the
    // thread check below shows.
    RefPtr<SumJob> inlined = new SumJob(0, 0);
    inlined->SetRunInline(true);
    ASSERT_TRUE(controller.Submit(inlined));
    ASSERT_TRUE(Drain(controller));
    EXPECT_EQ(unmapped->runs.load(), 1);
    EXPECT_EQ(mapped->runs.load(), 1);
    EXPECT_EQ(inlined->thread, Platform::CurrentThreadId());
    EXPECT_NE(mapped->thread, Platform::CurrentThreadId());
}

TEST(JobsController, PoolNeverRunsMoreThanItsThreads) {
    JobController controller;
    controller.AddPool(3);
    Probe probe;
    std::vector<RefPtr<SumJob>> jobs = SubmitSleepy(controller, 24, 2, probe);
    ASSERT_TRUE(Drain(controller));
    EXPECT_LE(probe.maxRunning.load(), 3);
    // The lower bound is only 1, because the scheduler gives no promise that three sleeps overlap.
    // The upper bound must hold under any timing.
    EXPECT_GE(probe.maxRunning.load(), 1);
    for (const auto& job : jobs) {
        EXPECT_EQ(job->runs.load(), 1);
    }
}

TEST(JobsController, WaitAllCancelsPendingAndHoldsUntilResume) {
    JobController controller;
    controller.AddPool(2);
    Probe probe;
    std::vector<RefPtr<SumJob>> jobs = SubmitSleepy(controller, 10, 20, probe);
    // One call fills both threads and leaves eight jobs queued. WaitAll then drops those eight and
    // waits for the two that run.
    controller.ProcessCompleted();  // starts two
    controller.WaitAll();
    EXPECT_EQ(probe.running.load(), 0);
    EXPECT_EQ(controller.GetPendingTotal(), 0);
    EXPECT_EQ(controller.GetPool(0)->GetOutstandingCount(), 0);
    int ran = 0;
    for (const auto& job : jobs) {
        ran += job->runs.load();
    }
    EXPECT_EQ(ran, 2);  // the rest were dropped without running

    RefPtr<SumJob> later = new SumJob(0, 0);
    ASSERT_TRUE(controller.Submit(later));
    // While the controller is held, a queued job still counts as work left, so ProcessCompleted
    // returns true without starting it. Drain would run into its time limit here, which is why
    // Resume comes first.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(controller.ProcessCompleted());
    }
    EXPECT_EQ(later->runs.load(), 0);
    EXPECT_EQ(controller.GetPendingCount(0), 1);
    controller.Resume();
    ASSERT_TRUE(Drain(controller));
    EXPECT_EQ(later->runs.load(), 1);
}

TEST(JobsController, CancelDropsCompletionsOfRunningJobs) {
    JobController controller;
    controller.AddPool(1);
    Probe probe;
    RefPtr<SumJob> slow = SleepyJob(0, 30, probe);
    RefPtr<SumJob> next = new SumJob(1, 0);
    slow->SetTarget(next.Get(), 0);
    ASSERT_TRUE(controller.Submit(slow));
    // Starts the job, so that the cancel meets one that is already running and not one still
    // waiting in the queue.
    controller.ProcessCompleted();
    controller.CancelAll();
    // The running job ends; its completion is dropped, so its result never reaches the target.
    for (int i = 0; i < 2000 && controller.GetPool(0)->GetOutstandingCount() != 0; ++i) {
        // The wait is bounded to 2000 rounds of at least 1 ms, so a count that stays above zero
        // fails the check below and does not hang the test.
        controller.ProcessCompleted();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(controller.GetPool(0)->GetOutstandingCount(), 0);
    EXPECT_EQ(slow->runs.load(), 1);
    EXPECT_FALSE(next->HasInput(0));
    EXPECT_EQ(next->runs.load(), 0);
}

TEST(JobsQueue, FifoAndReferences) {
    Util::ThreadSafeQueue<RefPtr<JobData>> queue;
    RefPtr<JobData> a = new IntData(1);
    RefPtr<JobData> b = new IntData(2);
    queue.Push(a);
    queue.Push(b);
    // One reference is held by a and one by the queue.
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(queue.Front().Get(), a.Get());
    RefPtr<JobData> out;
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out.Get(), a.Get());
    EXPECT_EQ(a->RefCount(), 2);  // now held by out instead of the queue
    EXPECT_TRUE(queue.PopDiscard());
    EXPECT_EQ(b->RefCount(), 1);
    EXPECT_FALSE(queue.PopDiscard());
    EXPECT_FALSE(queue.TryPop(out));
    // A TryPop on an empty queue leaves out as it was.
    EXPECT_EQ(out.Get(), a.Get());
    for (int i = 0; i < 300; ++i) {
        // The same object may be queued many times, and each entry holds its own reference. Clear
        // must release all 300 to bring the count back to 1.
        queue.Push(b);
    }
    EXPECT_EQ(queue.Size(), 300u);
    queue.Clear();
    EXPECT_EQ(b->RefCount(), 1);
}

}  // namespace
}  // namespace Zentrova::Jobs
