#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Agent/Spawned.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "System/URL/TestServer.h"

namespace Duvaz {
namespace {

using Zentrova::URL::Test::RecordedRequest;
using Zentrova::URL::Test::Reply;
using Zentrova::URL::Test::TestServer;

// A child agent whose answer and delay the test changes as it goes.
class ScriptedChild {
public:
    ScriptedChild()
        : server_([this](const RecordedRequest& request) {
              EXPECT_EQ(request.Header("Authorization"), "CHILDTOKEN");
              std::lock_guard<std::mutex> guard(mutex_);
              Reply reply = Reply::Ok(body_);
              reply.status = status_;
              reply.delayMs = delayMs_;
              if (hang_) {
                  reply.mode = Reply::Mode::kHang;
              }
              return reply;
          }),
          agent_(new SpawnedAgent) {
        agent_->SetPort(server_.Port());
        agent_->authorization = "CHILDTOKEN";
    }
    void Answer(const std::string& body, int32_t status = 200, int delayMs = 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        body_ = body;
        status_ = status;
        delayMs_ = delayMs;
    }
    void Hang() {
        std::lock_guard<std::mutex> guard(mutex_);
        hang_ = true;
    }
    size_t Requests() { return server_.Count(); }
    const SpawnedAgentPtr& Agent() const { return agent_; }
    void Stop() { server_.Stop(); }

private:
    std::mutex mutex_;
    std::string body_ = "{}";
    int32_t status_ = 200;
    int delayMs_ = 0;
    bool hang_ = false;
    TestServer server_;
    SpawnedAgentPtr agent_;
};

class ForwardCacheTest : public ::testing::Test {
protected:
    void SetUp() override { AsyncTesting::LogFolder(); }
    void TearDown() override { SetForwardCacheTimings(ForwardCacheTimings()); }

    static void Use(uint32_t freshMs, uint32_t waitMs, uint32_t timeoutMs) {
        ForwardCacheTimings timings;
        timings.freshMs = freshMs;
        timings.waitMs = waitMs;
        timings.timeoutMs = timeoutMs;
        SetForwardCacheTimings(timings);
    }
    // One GET through the node: status and body.
    static std::pair<int32_t, std::string> Get(ForwardingNode& node) {
        ResourceRequest request;
        request.verb = kVerbGet;
        request.uri = "/fwd/status";
        OwnedReply reply;
        node.Get(request, reply.Get());
        return {reply.Status(), reply.Body()};
    }
    NodePtr MakeNode(const SpawnedAgentPtr& agent) { return NodePtr(new ForwardingNode(UriKey("/fwd/status", false), agent)); }
    static ForwardingNode& As(const NodePtr& node) { return *static_cast<ForwardingNode*>(node.Get()); }
};

TEST_F(ForwardCacheTest, ABurstWithinTheFreshTimeMakesOneQuery) {
    Use(60000, 100, 2000);  // nothing gets stale during the burst, however loaded the machine
    ScriptedChild child;
    child.Answer("{\"a\": 1}");
    NodePtr node = MakeNode(child.Agent());
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            const auto [status, body] = Get(As(node));
            EXPECT_EQ(status, 200);
            EXPECT_EQ(body, "{\"a\": 1}");
            ++answered;
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Get(As(node)).second, "{\"a\": 1}");
    }
    EXPECT_EQ(answered.load(), 8);
    EXPECT_EQ(child.Requests(), 1u) << "one query for the whole burst";
    EXPECT_NE(AsyncTesting::ReadLogs("Duvaz").find("Timeout from http://127.0.0.1:"), std::string::npos)
        << "a fresh answer is served without asking";
}

TEST_F(ForwardCacheTest, TheFirstGetWaitsForTheQueryOr502) {
    Use(250, 10, 2000);
    ScriptedChild slow;
    slow.Answer("{\"slow\": true}", 200, 300);  // longer than the GET's own wait
    NodePtr node = MakeNode(slow.Agent());
    EXPECT_EQ(Get(As(node)), std::make_pair(200, std::string("{\"slow\": true}")))
        << "nothing cached yet: it waits for the query thread";

    Use(250, 10, 200);
    ScriptedChild silent;
    silent.Hang();
    NodePtr never = MakeNode(silent.Agent());
    EXPECT_EQ(Get(As(never)).first, 502) << "the query ended without an answer";
    EXPECT_EQ(Get(As(never)).first, 502);
    EXPECT_EQ(silent.Requests(), 2u) << "no answer: every GET asks again";
    silent.Stop();
}

TEST_F(ForwardCacheTest, ASlowChildsGetIsAnsweredFromTheCacheAfterTheShortWait) {
    Use(1, 50, 5000);
    ScriptedChild child;
    child.Answer("first");
    NodePtr node = MakeNode(child.Agent());
    EXPECT_EQ(Get(As(node)).second, "first");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // stale now
    child.Answer("second", 200, 1500);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(As(node)), std::make_pair(200, std::string("first")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400))
        << "answered before the child";
    // The query still runs: no second one starts, and the next GET gets the cache too.
    EXPECT_EQ(Get(As(node)).second, "first");
    EXPECT_EQ(child.Requests(), 2u);
    // Once it has ended, its answer is the current one.
    std::string body;
    for (int i = 0; i < 400 && body != "second"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        child.Answer("second", 200, 0);
        body = Get(As(node)).second;
    }
    EXPECT_EQ(body, "second");
}

TEST_F(ForwardCacheTest, AnUnchangedAnswerKeepsItsTimeAndOtherStatusesAreAskedAgain) {
    Use(1, 2000, 2000);
    ScriptedChild child;
    child.Answer("same");
    ForwardQuery query("/fwd/status", child.Agent());
    ASSERT_TRUE(ForwardCacheNeedsRefresh(query)) << "nothing cached";
    ASSERT_TRUE(StartForwardQuery(query));
    ASSERT_TRUE(WaitForForwardQuery(query, 5000));
    const CacheDataPtr first = query.CurrentAnswer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ForwardCacheNeedsRefresh(query));
    ASSERT_TRUE(StartForwardQuery(query));
    ASSERT_TRUE(WaitForForwardQuery(query, 5000));
    EXPECT_EQ(query.CurrentAnswer().Get(), first.Get()) << "same body: the first answer and its time stay";
    EXPECT_TRUE(ForwardCacheNeedsRefresh(query)) << "so it is stale at once";

    // A 500 is asked again at every GET; its body replaces the cached one.
    Use(60000, 2000, 2000);
    child.Answer("broken", 500);
    ASSERT_TRUE(StartForwardQuery(query));
    ASSERT_TRUE(WaitForForwardQuery(query, 5000));
    EXPECT_EQ(query.CurrentAnswer()->status, 500);
    EXPECT_TRUE(ForwardCacheNeedsRefresh(query));
    child.Answer("same", 200);
    ASSERT_TRUE(StartForwardQuery(query));
    ASSERT_TRUE(WaitForForwardQuery(query, 5000));
    EXPECT_EQ(query.CurrentAnswer()->status, 200) << "the same body with another status is another answer";
    EXPECT_FALSE(ForwardCacheNeedsRefresh(query));
    EXPECT_EQ(child.Requests(), 4u);

    OwnedReply reply;
    AnswerFromForwardCache(query, reply.Get());
    EXPECT_EQ(reply.Status(), 200);
    EXPECT_EQ(reply.Body(), "same");
}

TEST_F(ForwardCacheTest, OneQueryThreadAtATimeAndNoneLeftBehind) {
    Use(0, 1, 2000);
    ScriptedChild child;
    child.Answer("x", 200, 100);
    {
        ForwardQuery query("/fwd/status", child.Agent());
        std::vector<std::thread> starters;
        for (int i = 0; i < 8; ++i) {
            starters.emplace_back([&] { EXPECT_TRUE(StartForwardQuery(query)); });
        }
        for (std::thread& starter : starters) {
            starter.join();
        }
        EXPECT_TRUE(query.IsQueryRunning());
        EXPECT_FALSE(WaitForForwardQuery(query, 1)) << "still fetching";
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(WaitForForwardQuery(query, 5000));
            ASSERT_TRUE(StartForwardQuery(query));  // joins the handle of the one that ended
        }
        // Destroyed while a query runs: it waits for it.
    }
    EXPECT_EQ(child.Requests(), 4u);
}

}  // namespace
}  // namespace Duvaz
