/*
 * Drives fetches through a streaming session with a test server, and the transfer statistics
 * through a clock set by hand. A fetch test opens a served file, fires or waits for ranges, and
 * compares the callback's outcome with the requests the server saw. The current queue, the retry
 * delays, the wait limit and the statistics are process-wide, so a test that swaps the queue must
 * put the old one back before its own goes out of scope. The statistics tests move the clock
 * forward themselves and need no real waiting.
 */
#include "System/Streaming/FetchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "System/Streaming/StreamingSessionSupport.h"
#include "System/Streaming/TransferStatistics.h"

namespace Zentrova::Streaming {
namespace {

using Testing::PatternBytes;
using Testing::StreamingSession;

constexpr uint32_t kChunk = 16384;

// Notes the success it ends with and when it ran (an event the test waits on).
class NotedCallback : public CompletionCallback {
public:
    // Lives in the test, not in the callback, because the callback deletes itself and the test
    // reads the outcome afterwards.
    struct Outcome {
        std::atomic<int> runs{0};
        std::atomic<bool> success{false};
        Thread::Event done;
        Outcome() { Thread::CreateEvent(&done); }
        ~Outcome() { Thread::DestroyEvent(&done); }
        // A run that ended before the wait began is seen through the counter, so the event matters
        // for later runs alone.
        bool Wait(uint32_t ms = 20000) { return runs > 0 || Thread::WaitEventTimeout(ms, &done) != nullptr; }
    };
    explicit NotedCallback(Outcome* outcome) : outcome_(outcome) {}
    // The success is stored before the counter goes up: a test that sees runs above 0 reads the
    // final success. The deletion comes last because the signal still needs outcome_.
    void OnComplete() override {
        outcome_->success = Succeeded();
        outcome_->runs += 1;
        Thread::SignalEvent(&outcome_->done);
        delete this;
    }

private:
    Outcome* outcome_;
};

class FetchQueueTest : public StreamingSession {};

TEST_F(FetchQueueTest, ALocalRangeCompletesAtOnceAndAFileWithoutStorageFails) {
    const std::string data = PatternBytes(4 * kChunk, 1);
    ASSERT_TRUE(Start(Serve("a.bin", data)));
    File::FileHandle* handle = OpenStreamed("a.bin");
    ASSERT_NE(handle, nullptr);
    // This read makes chunk 0 local, which the local cases below rely on: bytes 10 to 110 lie
    // inside its 16384 bytes.
    ASSERT_EQ(ReadAt(handle, 0, kChunk), data.substr(0, kChunk));

    NotedCallback::Outcome local;
    EXPECT_TRUE(FetchRangeAsync(handle, 10, 100, new NotedCallback(&local), 7));
    EXPECT_EQ(local.runs, 1);  // before the call returned
    EXPECT_TRUE(local.success);

    NotedCallback::Outcome unsourced;
    // A null handle takes the path of a file without storage. The call answers true, yet the
    // callback sees failure, so a caller must look at both.
    EXPECT_TRUE(FetchRangeAsync(nullptr, 0, 100, new NotedCallback(&unsourced), 0));
    EXPECT_EQ(unsourced.runs, 1);
    EXPECT_FALSE(unsourced.success);

    FetchStatus status;
    // 9 is none of the result values, so finding it again shows that the status was not written.
    status.result = 9;
    EXPECT_TRUE(FetchRangeSync(handle, 0, 100, &status, 0));
    EXPECT_EQ(status.result, 9u);  // a local range leaves the status alone
    EXPECT_TRUE(FetchRangeSync(nullptr, 0, 100, &status, 0));
    EXPECT_EQ(status.result, kFetchSatisfied);

    // With the slot empty even a local range is refused. The callback still runs once, so whatever
    // it owns is let go on this path too.
    IQueue* queue = SetCurrentQueue(nullptr);
    NotedCallback::Outcome refused;
    EXPECT_FALSE(FetchRangeAsync(handle, 0, 100, new NotedCallback(&refused), 0));
    EXPECT_EQ(refused.runs, 1);
    EXPECT_FALSE(refused.success);
    EXPECT_FALSE(FetchRangeSync(handle, 0, 100, &status, 0));
    // Goes back before the session ends, since stopping streaming stops whichever queue it finds
    // in the slot.
    SetCurrentQueue(queue);
    File::Close(handle);
}

TEST_F(FetchQueueTest, TheWorkerFetchesARangeAndThePausedQueueWaits) {
    const std::string data = PatternBytes(10 * kChunk + 5, 2);
    ASSERT_TRUE(Start(Serve("b.bin", data)));
    File::FileHandle* handle = OpenStreamed("b.bin");
    ASSERT_NE(handle, nullptr);

    PauseQueue();
    NotedCallback::Outcome outcome;
    // The range runs from 16387 to 147459, that is from inside chunk 1 to inside chunk 9. Whole
    // chunks are fetched, so chunks 1 to 9 are local afterwards and chunk 0 is not.
    ASSERT_TRUE(FetchRangeAsync(handle, kChunk + 3, 8 * kChunk, new NotedCallback(&outcome), 1));
    EXPECT_FALSE(outcome.Wait(300));  // paused: nothing is served
    EXPECT_TRUE(ContentRequests(*server_).empty());
    ResumeQueue();
    ASSERT_TRUE(outcome.Wait());
    EXPECT_TRUE(outcome.success);
    Storage::StorageRef record = GetHandleStorageRecord(handle);
    EXPECT_TRUE(record->IsLocal(kChunk, 9 * kChunk));
    EXPECT_FALSE(record->IsLocal(0, kChunk));
    // Read back without another request.
    const size_t requests = ContentRequests(*server_).size();
    EXPECT_EQ(ReadAt(handle, kChunk, 9 * kChunk), data.substr(kChunk, 9 * kChunk));
    EXPECT_EQ(ContentRequests(*server_).size(), requests);

    FetchStatus status;
    // Covers chunk 9, already local, and the last chunk, which holds just 5 bytes. Chunk 0 is then
    // the one still missing, and fetching its first byte completes the file.
    EXPECT_TRUE(FetchRangeSync(handle, 9 * kChunk, kChunk + 5, &status, 2));
    EXPECT_EQ(status.result, kFetchSatisfied);
    EXPECT_FALSE(record->IsComplete());
    EXPECT_TRUE(FetchRangeSync(handle, 0, 1, &status, 3));
    EXPECT_TRUE(record->IsComplete());
    File::Close(handle);
}

// A request whose attempts fail is tried again later, and a request behind it goes first.
TEST_F(FetchQueueTest, AFailingRequestWaitsBehindTheOthers) {
    // The failed request waits 100, 200 and then 400 ms, which leaves the good request time to be
    // served after the first failure.
    SetRetryDelays(100, 400);
    const std::string failing = PatternBytes(2 * kChunk, 3);
    const std::string good = PatternBytes(2 * kChunk, 4);
    ASSERT_TRUE(Start(Serve("fail.bin", failing) + Serve("good.bin", good),
                      ServerLines("main", *server_, "\tmaxretry=1\n")));
    File::FileHandle* bad = OpenStreamed("fail.bin");
    File::FileHandle* fine = OpenStreamed("good.bin");
    ASSERT_NE(bad, nullptr);
    ASSERT_NE(fine, nullptr);
    server_->Fault("/files/fail.bin", "500", 3);

    NotedCallback::Outcome first;
    NotedCallback::Outcome second;
    ASSERT_TRUE(FetchRangeAsync(bad, 0, 2 * kChunk, new NotedCallback(&first), 0));
    ASSERT_TRUE(FetchRangeAsync(fine, 0, 2 * kChunk, new NotedCallback(&second), 0));
    ASSERT_TRUE(second.Wait());
    EXPECT_TRUE(second.success);
    EXPECT_EQ(first.runs, 0);
    ASSERT_TRUE(first.Wait());
    EXPECT_TRUE(first.success);

    // The failed request's attempts are spread out; the good one came between them.
    std::vector<std::string> order;
    for (const std::string& line : ContentRequests(*server_)) {
        order.push_back(line.substr(0, line.find(' ')));
    }
    // Three faulted attempts and one that succeeds for the failing file, plus one request for the
    // good file: 3 + 1 + 1 = 5.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "/files/fail.bin");
    EXPECT_EQ(order[1], "/files/good.bin");
    EXPECT_EQ(order[4], "/files/fail.bin");
    File::Close(bad);
    File::Close(fine);
}

// A waiting fetch gives up after four failed attempts and cancels its request: the answer is false.
TEST_F(FetchQueueTest, AWaitingFetchGivesUpAndACancelledFetchFails) {
    SetRetryDelays(10, 40);
    const std::string data = PatternBytes(2 * kChunk, 5);
    ASSERT_TRUE(Start(Serve("c.bin", data), ServerLines("main", *server_, "\tmaxretry=1\n")));
    File::FileHandle* handle = OpenStreamed("c.bin");
    ASSERT_NE(handle, nullptr);
    server_->Fault("*", "500", -1);
    FetchStatus status;
    EXPECT_FALSE(FetchRangeSync(handle, 0, kChunk, &status, 0));
    EXPECT_EQ(status.result, kFetchPending);  // cancelled
    EXPECT_GE(ContentRequests(*server_).size(), 4u);

    // Time-outs count the same: a paused queue never answers.
    server_->Clear();
    PauseQueue();
    // The longest wait starts at 3,600,000 ms; without this limit the paused queue would hold the
    // test for an hour.
    SetSyncWaitLimit(30);
    EXPECT_FALSE(FetchRangeSync(handle, kChunk, kChunk, &status, 0));
    EXPECT_EQ(status.result, kFetchPending);
    ResumeQueue();
    // The cancelled request leaves the queue at its turn without a fetch.
    auto* queue = static_cast<BasicQueue*>(GetCurrentQueue());
    // Polls for up to 2000 * 5 ms = 10 seconds, because the worker drops the cancelled request on
    // its own thread.
    for (int i = 0; i < 2000 && queue->QueuedCount() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(queue->QueuedCount(), 0u);
    EXPECT_TRUE(ContentRequests(*server_).empty());
    File::Close(handle);
}

TEST_F(FetchQueueTest, StoppingAQueueReleasesWhatItHeld) {
    const std::string data = PatternBytes(2 * kChunk, 6);
    ASSERT_TRUE(Start(Serve("d.bin", data)));
    File::FileHandle* handle = OpenStreamed("d.bin");
    ASSERT_NE(handle, nullptr);
    BasicQueue queue;
    ASSERT_TRUE(queue.Start(true));
    EXPECT_TRUE(queue.IsRunning());
    // The queue is a local object, so the slot must get the previous one back before this function
    // ends, or later fetches would reach a destroyed queue.
    IQueue* previous = SetCurrentQueue(&queue);
    NotedCallback::Outcome outcome;
    ASSERT_TRUE(FetchRangeAsync(handle, 0, kChunk, new NotedCallback(&outcome), 0));
    EXPECT_EQ(queue.QueuedCount(), 1u);
    // The queued request never reached the satisfied state, so releasing it clears the callback's
    // success and runs it before Stop returns. That is why runs can be checked without a wait.
    queue.Stop();
    EXPECT_FALSE(queue.IsRunning());
    EXPECT_EQ(queue.QueuedCount(), 0u);
    EXPECT_EQ(outcome.runs, 1);
    EXPECT_FALSE(outcome.success);

    // Drain serves on the calling thread.
    NotedCallback::Outcome drained;
    // Started paused again, which leaves DrainQueue as the one that serves the request.
    ASSERT_TRUE(queue.Start(true));
    ASSERT_TRUE(FetchRangeAsync(handle, 0, kChunk, new NotedCallback(&drained), 0));
    DrainQueue();
    EXPECT_EQ(drained.runs, 1);
    EXPECT_TRUE(drained.success);
    SetCurrentQueue(previous);
    queue.Stop();
    File::Close(handle);
}

// ---- Statistics ------------------------------------------------------------------------------------

uint32_t g_clock = 1000;
uint32_t TestClock() { return g_clock; }

struct Reported {
    int count = 0;
    uint64_t total = 0;
    uint32_t rate = 0;
};
// Global because the report callback is a plain function and carries no context of the test.
Reported g_reported;

void Report(uint64_t, uint64_t, uint64_t total, uint32_t rate) {
    g_reported.count += 1;
    g_reported.total = total;
    g_reported.rate = rate;
}

class TransferStatisticsTest : public ::testing::Test {
protected:
    // The statistics outlive a single test, so they are reset here as well as in TearDown: no
    // bytes or samples of an earlier test may count.
    void SetUp() override {
        g_clock = 1000;
        g_reported = Reported();
        SetStatisticsClock(&TestClock);
        StopTransferStatistics(true);
        SetTransferReportCallback(&Report);
    }
    void TearDown() override {
        StopTransferStatistics(true);
        SetTransferReportCallback(nullptr);
        // One test turns the delay off; the next must find it on again.
        SetReportDelay(true);
        SetStatisticsClock(nullptr);
    }
};

TEST_F(TransferStatisticsTest, TheRateComesFromTheRingOfSamples) {
    EXPECT_EQ(GetTransferRate(), 0u);
    StartTransferStatistics();  // the first sample: nothing at 1000 ms
    g_clock = 1050;
    AddTransferredBytes(5000);  // under 101 ms: no sample
    EXPECT_EQ(GetTransferredBytes(), 5000u);
    EXPECT_EQ(GetTransferRate(), 0u);
    g_clock = 1500;
    AddTransferredBytes(5000);  // 10000 bytes in 500 ms
    EXPECT_EQ(GetTransferRate(), 20000u);
    EXPECT_EQ(g_reported.count, 0);  // reports wait 5000 ms after the start
    // 6100 - 1000 = 5100 ms after the start, just past the 5000 ms delay, so even an addition of 0
    // bytes brings the first report.
    g_clock = 6100;
    AddTransferredBytes(0);
    EXPECT_EQ(g_reported.count, 1);
    EXPECT_EQ(g_reported.total, 10000u);
    // The ring holds 51 samples: old ones leave it.
    for (int i = 0; i < 60; ++i) {
        g_clock += 200;
        AddTransferredBytes(1000);
    }
    // The 60 new samples push out all earlier ones. The 51 left span 50 steps: 50000 bytes in
    // 10000 ms, or 5000 bytes a second.
    EXPECT_EQ(GetTransferRate(), 5000u);
    AddCounterA(3);
    // One report before the loop, 60 in it and one for the counter: 62.
    EXPECT_EQ(g_reported.count, 62);
    StopTransferStatistics(false);
    AddCounterB(1);
    EXPECT_EQ(g_reported.count, 62);  // reports are off
}

TEST_F(TransferStatisticsTest, OneSampleIsMeasuredAgainstTheStart) {
    SetReportDelay(false);
    StartTransferStatistics();
    StopTransferStatistics(true);  // start time 1000, an empty ring
    g_clock = 3000;
    AddTransferredBytes(8000);
    // With no older sample the start time is the base: 8000 bytes in 3000 - 1000 = 2000 ms give
    // 4000 bytes a second.
    EXPECT_EQ(GetTransferRate(), 4000u);
}

}  // namespace
}  // namespace Zentrova::Streaming
