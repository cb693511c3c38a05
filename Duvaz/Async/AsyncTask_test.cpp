/*
 * Drives a task that owns a thread through start, stop request, join and release, and checks the
 * URI text of the operation kinds. GateTask can hold its thread at two points, the thread-begin
 * hook and the body, through atomic flags set by the test thread. A test sets a hold before Start,
 * waits with WaitFor until a flag or counter shows that the thread has got there, then acts and
 * lets it go. The final state is checked after Join, or polled where the test has no reference
 * left.
 */
#include "Duvaz/Async/AsyncTask.h"

#include <gtest/gtest.h>

#include "Duvaz/Async/AsyncTestSupport.h"

namespace Duvaz {
namespace {

using namespace AsyncTesting;

// A plain task with its own thread; its thread-begin hook can be held so that a stop request
// arrives before the body.
class GateTask : public IAsyncTask {
public:
    GateTask() : IAsyncTask("Gate Task") {}
    int32_t Run() override {
        // Counted before the hold, so runs == 1 tells a waiting test that the body has begun;
        // threadName is a plain string written later, so read it only after Join.
        runs++;
        threadName = Zentrova::Thread::GetName(nullptr);
        while (holdBody && !IsStopRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 42;
    }
    void OnThreadBegin() override {
        inBegin = true;
        while (holdBegin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void OnCancel() override { cancels++; }
    void Prepare() override { prepares++; }

    std::atomic<int> runs{0};
    std::atomic<int> cancels{0};
    std::atomic<int> prepares{0};
    std::atomic<bool> holdBegin{false};
    std::atomic<bool> holdBody{false};
    std::atomic<bool> inBegin{false};
    std::string threadName;
};

TEST(AsyncTaskTest, RunsOnItsOwnNamedThreadAndStartsAgainAfterItEnds) {
    LogFolder();
    Zentrova::Lock::RefPtr<GateTask> task(new GateTask());
    // Nothing has been started yet, and Join still reports success.
    EXPECT_TRUE(task->Join());
    EXPECT_FALSE(task->IsRunning());
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(task->Start());
        ASSERT_TRUE(task->Join());
        EXPECT_EQ(round, task->runs.load());
        EXPECT_EQ(round, task->prepares.load());
        EXPECT_TRUE(task->HasStarted());
        EXPECT_TRUE(task->HasCompleted());
        EXPECT_FALSE(task->IsRunning());
    }
    EXPECT_EQ("Gate Task", task->threadName);
}

TEST(AsyncTaskTest, StartWhileRunningIsRefusedAndChangesNothing) {
    LogFolder();
    // The log file is shared by the whole run, so the search below starts past this length and an
    // earlier message cannot satisfy it.
    size_t errorsBefore = ReadLogs("AgentErrors").size();
    Zentrova::Lock::RefPtr<GateTask> task(new GateTask());
    task->holdBody = true;
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }));
    EXPECT_FALSE(task->Start());
    EXPECT_TRUE(task->IsRunning());
    EXPECT_TRUE(task->HasStarted());
    EXPECT_EQ(1, task->prepares.load());
    EXPECT_NE(std::string::npos,
              ReadLogs("AgentErrors").substr(errorsBefore).find("AsyncTaskResource - Thread already exists.\n"));
    // The default pause hook is the cancel hook; the body sees the stop and returns.
    task->Pause();
    EXPECT_EQ(1, task->cancels.load());
    EXPECT_TRUE(task->IsPausedOnly());
    ASSERT_TRUE(task->Join());
    // The body did return, but after a stop request, and such a run does not count as completed.
    EXPECT_FALSE(task->HasCompleted());
}

TEST(AsyncTaskTest, StopBeforeTheBodySkipsIt) {
    for (bool cancel : {true, false}) {
        Zentrova::Lock::RefPtr<GateTask> task(new GateTask());
        task->holdBegin = true;
        ASSERT_TRUE(task->Start());
        ASSERT_TRUE(WaitFor([&] { return task->inBegin.load(); }));
        if (cancel) {
            task->Cancel();
        } else {
            task->Pause();
        }
        // Let go only after the stop request is in; the other order could let the body begin
        // first, and runs would be 1.
        task->holdBegin = false;
        ASSERT_TRUE(task->Join());
        EXPECT_EQ(0, task->runs.load());
        EXPECT_FALSE(task->HasStarted());
        EXPECT_FALSE(task->HasCompleted());
        EXPECT_EQ(cancel, task->IsCancelled());
    }
}

// Whoever starts a task may let go of it at once: the run keeps it alive until the body returns.
TEST(AsyncTaskTest, StartedTaskOutlivesItsHolders) {
    std::atomic<bool> destroyed{false};
    class Watched : public GateTask {
    public:
        explicit Watched(std::atomic<bool>* flag) : flag_(flag) {}
        ~Watched() override { *flag_ = true; }

    private:
        std::atomic<bool>* flag_;
    };
    {
        Zentrova::Lock::RefPtr<Watched> task(new Watched(&destroyed));
        task->holdBody = true;
        ASSERT_TRUE(task->Start());
        ASSERT_TRUE(WaitFor([&] { return task->runs.load() == 1; }));
        // The body may now return before or after the block drops its reference, so the object can
        // die on either thread and its end is polled for.
        task->holdBody = false;
    }
    EXPECT_TRUE(WaitFor([&] { return destroyed.load(); }));
}

TEST(AsyncTaskTest, OperationUrisNameTheTypes) {
    struct Case {
        int32_t type;
        const char* uri;
    };
    const Case cases[] = {{0, "/game/g"},       {1, "/install/g"}, {2, "/update/g"},
                          {3, "/version/g"},    {4, "/gamesession/g"}, {5, "/repair/g"},
                          {6, "/uninstall/g"},  {7, "/backfill/g"}, {8, "/install/g"},
                          {9, "/game/g"},       {10, "Invalid request issued for g"},
                          {-1, "Invalid request issued for g"}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.uri, Operation(c.type, "g").GetUri()) << c.type;
    }
}

}  // namespace
}  // namespace Duvaz
