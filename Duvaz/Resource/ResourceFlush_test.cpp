// Acknowledged changes: a request whose verb asks for a flush is answered only once a save that
// holds its change has finished, requests that wait together share a save, a main loop that does not
// save in time leaves the save to the request, and only a save that fails or outlasts the bound turns
// the reply into 500.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Duvaz/Resource/TestSupport.h"

namespace Duvaz {
namespace {

using Testing::LeafResource;

// What the save hook sees and does.
struct SaveProbe {
    std::atomic<int> saves{0};
    std::atomic<bool> fail{false};
    std::atomic<int64_t> lastSavedValue{0};  // the counter as the last successful save found it
    std::atomic<int64_t>* counter = nullptr;
};
SaveProbe* g_probe = nullptr;

bool ProbeSave(ResourceDatabase&) {
    ++g_probe->saves;
    if (g_probe->fail) {
        return false;
    }
    const int64_t value = g_probe->counter->load();
    int64_t seen = g_probe->lastSavedValue.load();
    while (seen < value && !g_probe->lastSavedValue.compare_exchange_weak(seen, value)) {
    }
    return true;
}

// A resource whose POST changes saved state: it counts up and asks for the flush.
class ChangingResource : public LeafResource {
public:
    ChangingResource() : LeafResource("/changing") {}
    void OnPost(const RequestContext&, ResourceResponse& response) override {
        t_value = ++counter;
        ResourceDatabase::Instance()->RequestFlush();
        response.status = 200;
    }
    // The value the calling thread's last POST set.
    static thread_local int64_t t_value;
    std::atomic<int64_t> counter{0};
};
thread_local int64_t ChangingResource::t_value = 0;

// Stands in for the agent's main loop: serves the flush event on a thread of its own, each save a
// little after the first flush of a round, so that requests gather.
class FlushLoop {
public:
    explicit FlushLoop(bool saves = true) : saves_(saves) {
        g_loop = this;
        ResourceDatabase::SetFlushFunction(&Fired);
        std::promise<void> up;
        thread_ = std::thread([this, &up] {
            ResourceDatabase::ServeFlushesOnThisThread(true);
            up.set_value();
            Run();
        });
        up.get_future().wait();
    }
    ~FlushLoop() {
        Stop();
        ResourceDatabase::SetFlushFunction(nullptr);
        g_loop = nullptr;
    }
    // The loop no longer serves: what waits saves for itself.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    static void Fired() {
        {
            std::lock_guard<std::mutex> lock(g_loop->mutex_);
            g_loop->fired_ = true;
        }
        g_loop->wake_.notify_all();
    }
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            wake_.wait(lock, [this] { return fired_ || stopping_; });
            if (stopping_) {
                break;
            }
            fired_ = false;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (saves_) {
                ResourceDatabase::Instance()->Flush();
            }
            lock.lock();
        }
        ResourceDatabase::ServeFlushesOnThisThread(false);
    }

    static FlushLoop* g_loop;
    bool saves_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool fired_ = false;
    bool stopping_ = false;
};
FlushLoop* FlushLoop::g_loop = nullptr;

class FlushTest : public Testing::ResourceTest {
protected:
    void SetUp() override {
        Testing::ResourceTest::SetUp();
        resource_ = new ChangingResource;
        ASSERT_TRUE(database_->Insert(UriKey("/changing", true), NodePtr(resource_.Get())));
        probe_.counter = &resource_->counter;
        g_probe = &probe_;
        ResourceDatabase::SetSaveFunction(&ProbeSave);
        database_->SetSaveFlag(true);
    }
    void TearDown() override {
        ResourceDatabase::SetSaveFunction(nullptr);
        ResourceDatabase::SetFlushWaitMs(ResourceDatabase::kFlushWaitMs);
        g_probe = nullptr;
        resource_.Reset();
        Testing::ResourceTest::TearDown();
    }

    int32_t Post(std::string* body = nullptr) {
        OwnedReply reply;
        database_->Dispatch(Testing::MakeRequest(kVerbPost, "/changing", "{}"), reply.Get());
        if (body != nullptr) {
            *body = reply.Body();
        }
        return reply.Status();
    }

    Zentrova::Lock::RefPtr<ChangingResource> resource_;
    SaveProbe probe_;
};

TEST_F(FlushTest, TheReplyWaitsForTheSaveThatHoldsTheChange) {
    // No loop serves the flush event: the request saves itself.
    EXPECT_EQ(Post(), 200);
    EXPECT_EQ(probe_.saves, 1);
    EXPECT_GE(probe_.lastSavedValue, ChangingResource::t_value);
    // A GET changes nothing and waits for nothing.
    OwnedReply reply;
    database_->Dispatch(Testing::MakeRequest(kVerbGet, "/changing"), reply.Get());
    EXPECT_EQ(probe_.saves, 1);
}

TEST_F(FlushTest, DeletingASavedResourceIsSavedBeforeTheReply) {
    ASSERT_TRUE(database_->Insert(UriKey("/saved", true), NodePtr(new LeafResource("/saved"))));
    ASSERT_TRUE(database_->Insert(UriKey("/unsaved", false), NodePtr(new LeafResource("/unsaved", false))));
    OwnedReply unsaved;
    Dispatch(unsaved, kVerbDelete, "/unsaved");
    EXPECT_EQ(probe_.saves, 0);
    OwnedReply saved;
    Dispatch(saved, kVerbDelete, "/saved");
    EXPECT_EQ(saved.Status(), 200);
    EXPECT_EQ(probe_.saves, 1);
    EXPECT_FALSE(database_->Find(UriKey("/saved", false)));
}

TEST_F(FlushTest, AFailedSaveAnswers500AndTheNextFlushTriesAgain) {
    probe_.fail = true;
    std::string body;
    EXPECT_EQ(Post(&body), 500);
    EXPECT_EQ(body, "");
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("POST /changing answers 500: its change could not be saved."),
              std::string::npos);
    EXPECT_TRUE(database_->HasUnsavedFlush());
    probe_.fail = false;
    EXPECT_EQ(Post(), 200);
    EXPECT_EQ(probe_.saves, 2);
    EXPECT_FALSE(database_->HasUnsavedFlush());
}

TEST_F(FlushTest, RequestsThatWaitTogetherShareASave) {
    FlushLoop loop;
    constexpr int kThreads = 16;
    constexpr int kPosts = 5;
    std::atomic<int> answered{0};
    std::atomic<int> unsaved{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i) {
                if (Post() == 200) {
                    ++answered;
                }
                // Told it succeeded: a save that began after the change has ended by now.
                if (probe_.lastSavedValue < ChangingResource::t_value) {
                    ++unsaved;
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered, kThreads * kPosts);
    EXPECT_EQ(unsaved, 0);
    EXPECT_LT(probe_.saves, kThreads * kPosts / 2) << "the waiting requests did not share their saves";
}

TEST_F(FlushTest, ALoopThatDoesNotSaveInTimeLeavesTheSaveToTheRequest) {
    ResourceDatabase::SetFlushWaitMs(50);
    FlushLoop idle(false);  // serves, but never saves: a main loop busy with something else
    EXPECT_EQ(Post(), 200);
    EXPECT_EQ(probe_.saves, 1);
    EXPECT_GE(probe_.lastSavedValue, ChangingResource::t_value);
}

TEST_F(FlushTest, TheRequestSavesItselfOnceTheLoopStopsServing) {
    ResourceDatabase::SetFlushWaitMs(60000);
    {
        FlushLoop idle(false);
        std::atomic<int32_t> status{0};
        std::thread waiter([&] { status = Post(); });
        idle.Stop();
        waiter.join();
        EXPECT_EQ(status, 200);
    }
    EXPECT_EQ(probe_.saves, 1);
}

// A save that takes as long as the test wants: it stays in the hook until released.
struct SlowSave {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;

    void WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered > 0; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};
SlowSave* g_slow = nullptr;

bool SlowProbeSave(ResourceDatabase& database) {
    {
        std::unique_lock<std::mutex> lock(g_slow->mutex);
        ++g_slow->entered;
        g_slow->changed.notify_all();
        g_slow->changed.wait(lock, [] { return g_slow->released; });
    }
    return ProbeSave(database);
}

class SlowFlushTest : public FlushTest {
protected:
    void SetUp() override {
        FlushTest::SetUp();
        g_slow = &slow_;
        ResourceDatabase::SetSaveFunction(&SlowProbeSave);
    }
    void TearDown() override {
        slow_.Release();
        ResourceDatabase::SetSaveBoundMs(ResourceDatabase::kSaveBoundMs);
        FlushTest::TearDown();
        g_slow = nullptr;
    }
    SlowSave slow_;
};

TEST_F(SlowFlushTest, AnAnswerWaitsForASaveSlowerThanTheWaitToItsEnd) {
    // The loop's save (or the request's own, once the loop had its time) is still writing when the
    // time a request leaves to the loop has long passed: the answer waits for it and agrees with it.
    ResourceDatabase::SetFlushWaitMs(0);
    FlushLoop loop;
    std::atomic<int32_t> status{0};
    std::thread waiter([&] { status = Post(); });
    slow_.WaitEntered();
    EXPECT_EQ(status, 0) << "answered while the save of its change was still being written";
    slow_.Release();
    waiter.join();
    EXPECT_EQ(status, 200);
    EXPECT_GE(probe_.lastSavedValue, ChangingResource::t_value);
    EXPECT_EQ(Testing::ReadRunLog(kAgentErrorsLog).find("answers 500"), std::string::npos);
}

TEST_F(SlowFlushTest, OnlyASaveThatOutlastsTheBoundAnswers500) {
    ResourceDatabase::SetSaveBoundMs(100);
    // A save of earlier changes holds the file: the request's change needs the next one.
    std::thread earlier([&] { database_->Save(); });
    slow_.WaitEntered();
    std::string body;
    EXPECT_EQ(Post(&body), 500);
    EXPECT_EQ(body, "");
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("its change was not saved within the time allowed"),
              std::string::npos);
    slow_.Release();
    earlier.join();
    EXPECT_TRUE(database_->HasUnsavedFlush());
}

}  // namespace
}  // namespace Duvaz
