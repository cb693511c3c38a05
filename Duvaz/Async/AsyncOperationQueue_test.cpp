#include "Duvaz/Async/AsyncOperationQueue.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "Duvaz/Async/AsyncTestSupport.h"

namespace Duvaz {
namespace {

using namespace AsyncTesting;

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFolder();
        logStart_ = ReadLogs("Queue").size();
    }
    void TearDown() override { EXPECT_TRUE(WaitIdle()); }
    // Every body that began has ended and the queue is empty; call before the handlers go.
    bool WaitIdle() {
        return WaitFor([this] {
            size_t begins = recorder_.Begins().size();
            return AsyncOperationQueue::Instance().Size() == 0 && recorder_.Events().size() == 2 * begins;
        });
    }
    // What this test wrote to Logs/Queue.log.
    std::string QueueLog() { return ReadLogs("Queue").substr(logStart_); }

    Recorder recorder_;
    size_t logStart_ = 0;
};

// A gate of the highest value holds the head while the others are inserted; once it opens they run
// by value (compared unsigned), then insertion order among equals, a head mark first.
TEST_F(QueueTest, RunsByPriorityThenHeadMarkThenInsertionOrder) {
    struct Case {
        const char* name;
        int32_t value;
        bool head;
    };
    const Case cases[] = {
        {"low", 100, false},      {"a700", 700, false},   {"b700", 700, false},
        {"max", 0x7FFFFFFF, false}, {"c700", 700, true},  {"high", 900, false},
        {"d700", 700, true},      {"zero", 0, false},
    };
    TestHandlerPtr gate = MakeHandler("gate", true, &recorder_, true, -1);
    gate->Enqueue();
    ASSERT_TRUE(gate->WaitInBody());
    std::vector<TestHandlerPtr> handlers;
    for (const Case& c : cases) {
        handlers.push_back(MakeHandler(c.name, true, &recorder_, false, c.value, c.head));
        handlers.back()->Enqueue();
    }
    // 0x7FFFFFFF ranks below the gate's 0xFFFFFFFF: nothing displaced it.
    EXPECT_EQ(0, gate->cancels_.load());
    gate->Open();
    ASSERT_TRUE(WaitFor([&] { return recorder_.Begins().size() == 9; }));
    ASSERT_TRUE(WaitIdle());
    // d700 took the head mark from c700, which then ranks by its insertion among the 700s.
    const std::vector<std::string> expected = {"gate", "max", "high", "d700", "a700", "b700", "c700", "low", "zero"};
    EXPECT_EQ(expected, recorder_.Begins());
    EXPECT_EQ(1, recorder_.MaxActive());
    const std::string log = QueueLog();
    EXPECT_EQ(1u, CountOf(log, "Insert to Queue at HEAD\n"));
    EXPECT_EQ(0u, CountOf(log, "resulted in reorder"));
    EXPECT_EQ(1u, CountOf(log, "Start Queued Task 'gate'\n"));
    EXPECT_EQ(9u, CountOf(log, "Removed HEAD item from Queue\n"));
}

// A newcomer of higher value pauses the running head, which keeps its place and admission record and
// runs its body again from the start once the newcomer is done.
TEST_F(QueueTest, DisplacedHeadIsPausedKeptAndRunAgain) {
    TestHandlerPtr first = MakeHandler("first", true, &recorder_, true, 700);
    first->SetOperation(OperationPtr(new Operation(kOperationUpdate, "game1")));
    first->Enqueue();
    ASSERT_TRUE(first->WaitInBody());

    TestHandlerPtr second = MakeHandler("second", true, &recorder_, true, 900);
    second->Enqueue();
    ASSERT_TRUE(second->WaitInBody());
    EXPECT_EQ(1, first->finished_.load());
    EXPECT_TRUE(first->IsQueued());
    EXPECT_TRUE(first->GetOperation());
    EXPECT_FALSE(first->HasCompleted());

    second->Open();
    ASSERT_TRUE(first->WaitInBody());
    EXPECT_EQ(2, first->runs_.load());
    first->Open();
    ASSERT_TRUE(WaitFor([&] { return !first->IsQueued(); }));
    ASSERT_TRUE(first->Join());
    // A queued body that ends normally leaves with its pause flag set and its record dropped.
    EXPECT_FALSE(first->GetOperation());
    EXPECT_FALSE(first->HasCompleted());
    EXPECT_TRUE(first->HasStarted());

    const std::vector<std::string> expected = {"begin first", "end first", "begin second", "end second",
                                               "begin first", "end first"};
    EXPECT_EQ(expected, recorder_.Events());
    const std::string log = QueueLog();
    EXPECT_NE(std::string::npos, log.find("Queuing /update/game1\n"));
    EXPECT_NE(std::string::npos, log.find("Queuing - invalid operation\n"));
    size_t reorder = log.find("Insert to Queue at HEAD resulted in reorder\n");
    ASSERT_NE(std::string::npos, reorder);
    // The old head is paused right after the reorder is logged.
    EXPECT_LT(log.find("Pause Task first\n", reorder), log.find("Start Queued Task 'second'", reorder));
    EXPECT_EQ(2u, CountOf(log, "Start Queued Task 'first'\n"));
}

// Every run that ends says so in the agent's log with the status it leaves; one that failed also in
// "AgentErrors". A displaced run goes on later and says nothing yet.
TEST_F(QueueTest, AnEndedRunLogsItsOutcomeAndADisplacedOneNothing) {
    const size_t duvazStart = ReadLogs("Duvaz").size();
    const size_t errorsStart = ReadLogs("AgentErrors").size();
    TestHandlerPtr first = MakeHandler("outcome-first", true, &recorder_, true, 700);
    first->typeName_ = "install";
    first->state_ = 1004;
    first->Enqueue();
    ASSERT_TRUE(first->WaitInBody());
    // A failed one, as the updater's status gives it.
    struct FailedHandler : TestHandler {
        using TestHandler::TestHandler;
        int32_t WriteStatus(json::Object& object) override {
            TestHandler::WriteStatus(object);
            object["error"] = json::Number(2231);
            object["playable"] = json::Boolean(false);
            return 200;
        }
    };
    Zentrova::Lock::RefPtr<FailedHandler> second(new FailedHandler("outcome-second", true, &recorder_, true));
    Concurrency::PrioritySetting setting;
    setting.value = 900;
    second->SetPriority(setting);
    second->typeName_ = "repair";
    second->state_ = 1200;
    second->Enqueue();
    ASSERT_TRUE(second->WaitInBody());
    EXPECT_EQ(CountOf(ReadLogs("Duvaz").substr(duvazStart), "outcome-first"), 0u) << "displaced, not ended";
    second->Open();
    ASSERT_TRUE(first->WaitInBody());
    first->Open();
    ASSERT_TRUE(WaitFor([&] { return !first->IsQueued() && !second->IsQueued(); }));
    ASSERT_TRUE(first->Join() && second->Join());
    const std::string log = ReadLogs("Duvaz").substr(duvazStart);
    EXPECT_EQ(CountOf(log, "outcome-first (install) ended: state 1004, error 0\n"), 1u) << log;
    const std::string failed = "outcome-second (repair) ended: state 1200, error 2231, not playable\n";
    EXPECT_EQ(CountOf(log, failed), 1u) << log;
    const std::string errors = ReadLogs("AgentErrors").substr(errorsStart);
    EXPECT_EQ(CountOf(errors, failed), 1u) << errors;
    EXPECT_EQ(errors.find("outcome-first"), std::string::npos) << "a good end is no error";
}

// The body of a queued operation runs on the executive thread under a handle named after it, holds
// the concurrency guard, and only one such body runs at a time.
TEST_F(QueueTest, OneQueuedBodyAtATimeOnTheExecutiveUnderItsOwnHandle) {
    class NamedHandler : public TestHandler {
    public:
        using TestHandler::TestHandler;
        int32_t Run() override {
            threadName = Zentrova::Thread::GetName(nullptr);
            return TestHandler::Run();
        }
        std::string threadName;
    };
    Zentrova::Lock::RefPtr<NamedHandler> named(new NamedHandler("Update game7", true, &recorder_));
    named->Enqueue();
    ASSERT_TRUE(WaitFor([&] { return named->finished_.load() == 1; }));
    ASSERT_TRUE(named->Join());
    EXPECT_EQ("Update game7", named->threadName);

    std::vector<TestHandlerPtr> handlers;
    for (int i = 0; i < 24; ++i) {
        handlers.push_back(MakeHandler("op" + std::to_string(i), true, &recorder_, false, (i * 37) % 5 * 100));
        handlers.back()->lingerMs_ = 1;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < 24; i += 4) {
                handlers[i]->Enqueue();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A body displaced by a reorder begins again later: the 25 bodies begin 25 times or more.
    ASSERT_TRUE(WaitFor([&] {
        return std::all_of(handlers.begin(), handlers.end(),
                           [](const TestHandlerPtr& handler) { return handler->finished_.load() >= 1; });
    }));
    EXPECT_GE(recorder_.Begins().size(), 25u);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(1, recorder_.MaxActive());
}

// A priority change that moves another operation to the head displaces the running one; a removal
// behind the head pauses only that entry.
TEST_F(QueueTest, PriorityChangeAndRemovalBehindTheHead) {
    TestHandlerPtr running = MakeHandler("running", true, &recorder_, true, 700);
    running->Enqueue();
    ASSERT_TRUE(running->WaitInBody());
    TestHandlerPtr waiting = MakeHandler("waiting", true, &recorder_, true, 500);
    TestHandlerPtr removed = MakeHandler("removed", true, &recorder_, false, 400);
    waiting->Enqueue();
    removed->Enqueue();

    removed->Dequeue();
    EXPECT_FALSE(removed->IsQueued());
    EXPECT_EQ(0, removed->runs_.load());

    Concurrency::PrioritySetting same;
    same.value = 600;
    waiting->SetPriority(same);
    EXPECT_EQ(0, running->cancels_.load());
    Concurrency::PrioritySetting higher;
    higher.value = 800;
    waiting->SetPriority(higher);
    ASSERT_TRUE(waiting->WaitInBody());
    EXPECT_TRUE(running->IsQueued());
    waiting->Open();
    running->Open();
    ASSERT_TRUE(WaitFor([&] { return recorder_.Begins().size() == 3; }));
    ASSERT_TRUE(WaitIdle());
    const std::vector<std::string> expected = {"running", "waiting", "running"};
    EXPECT_EQ(expected, recorder_.Begins());

    const std::string log = QueueLog();
    size_t pause = log.find("Pause Task removed\n");
    ASSERT_NE(std::string::npos, pause);
    EXPECT_NE(std::string::npos, log.find("Removed item from Queue\n", pause));
    EXPECT_EQ(1u, CountOf(log, "Changing Priorities resulted in new HEAD of the Queue\n"));
}

// The same operation queued twice keeps one entry, so its removal leaves nothing behind.
TEST_F(QueueTest, EnqueueOfAQueuedOperationKeepsOneEntry) {
    TestHandlerPtr gate = MakeHandler("gate", true, &recorder_, true, 900);
    gate->Enqueue();
    ASSERT_TRUE(gate->WaitInBody());
    TestHandlerPtr twice = MakeHandler("twice", true, &recorder_, false, 700);
    twice->Enqueue();
    twice->Enqueue();
    EXPECT_EQ(2u, AsyncOperationQueue::Instance().Size());
    twice->Dequeue();
    EXPECT_FALSE(twice->IsQueued());
    gate->Open();
    ASSERT_TRUE(WaitIdle());
}

TEST_F(QueueTest, UnqueuedOperationsRunOnThePoolAtOnce) {
    TestHandlerPtr gate = MakeHandler("gate", true, &recorder_, true, 700);
    gate->Enqueue();
    ASSERT_TRUE(gate->WaitInBody());
    // Not held back by the running queued body, and no concurrency guard taken.
    TestHandlerPtr unqueued = MakeHandler("Version x", false, &recorder_, true, 700);
    EXPECT_FALSE(unqueued->IsQueued());
    EXPECT_EQ(0, unqueued->Enqueue());
    ASSERT_TRUE(unqueued->WaitInBody());
    // A second start while the first pool run goes is refused.
    EXPECT_EQ(-1, unqueued->Enqueue());
    EXPECT_EQ(1, unqueued->runs_.load());
    unqueued->Open();
    ASSERT_TRUE(unqueued->Join());
    EXPECT_TRUE(unqueued->HasCompleted());
    gate->Open();
    ASSERT_TRUE(WaitIdle());
    EXPECT_NE(std::string::npos, ReadLogs("AgentErrors").find("AsyncTaskResource - Thread already exists.\n"));
}

TEST_F(QueueTest, DequeueOfAnUnqueuedOperation) {
    // Never started: the admission record goes at once.
    TestHandlerPtr idle = MakeHandler("idle", false, &recorder_, false, 700);
    idle->SetOperation(OperationPtr(new Operation(kOperationVersion, "g")));
    idle->Dequeue();
    EXPECT_FALSE(idle->GetOperation());
    EXPECT_EQ(1, idle->cancels_.load());

    // Started: the record goes when the body ends.
    TestHandlerPtr busy = MakeHandler("busy", false, &recorder_, true, 700);
    busy->SetOperation(OperationPtr(new Operation(kOperationVersion, "g")));
    busy->Enqueue();
    ASSERT_TRUE(busy->WaitInBody());
    busy->Dequeue();
    ASSERT_TRUE(busy->Join());
    EXPECT_FALSE(busy->GetOperation());
    EXPECT_FALSE(busy->HasCompleted());
}

// An unqueued operation whose every holder lets go while it runs lives until its body returns.
TEST_F(QueueTest, UnqueuedOperationOutlivesItsHolders) {
    TestHandler* raw = nullptr;
    {
        TestHandlerPtr handler = MakeHandler("orphan", false, &recorder_, false, 700);
        handler->lingerMs_ = 50;
        raw = handler.Get();
        handler->Enqueue();
        ASSERT_TRUE(WaitFor([&] { return recorder_.Begins().size() == 1; }));
    }
    ASSERT_TRUE(WaitFor([&] { return recorder_.Events().size() == 2; }));
    (void)raw;
}

// Runs last in this program: after it the process-wide queue is a fresh one.
TEST_F(QueueTest, ZShutdownPausesTheHeadAndWaitsForRunningBodies) {
    TestHandlerPtr head = MakeHandler("head", true, &recorder_, true, 700);
    head->lingerMs_ = 100;
    TestHandlerPtr behind = MakeHandler("behind", true, &recorder_, false, 100);
    TestHandlerPtr pooled = MakeHandler("pooled", false, &recorder_, false, 700);
    pooled->lingerMs_ = 150;
    head->Enqueue();
    ASSERT_TRUE(head->WaitInBody());
    behind->Enqueue();
    pooled->Enqueue();
    ASSERT_TRUE(WaitFor([&] { return recorder_.Begins().size() == 2; }));

    AsyncOperationQueue::ShutdownInstance();
    EXPECT_EQ(1, head->finished_.load());
    EXPECT_EQ(1, pooled->finished_.load());
    EXPECT_EQ(0, behind->runs_.load());
    EXPECT_EQ(0u, AsyncOperationQueue::Instance().Size());

    // Accepted into the queue, never run.
    TestHandlerPtr late = MakeHandler("late", true, &recorder_, false, 700);
    late->Enqueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, late->runs_.load());
    EXPECT_TRUE(late->IsQueued());
    late->Dequeue();
    AsyncOperationQueue::ResetInstanceForTesting();
}

}  // namespace
}  // namespace Duvaz
