#include "System/URL/ServerList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "System/URL/TestServer.h"

namespace Zentrova::URL {
namespace {

using Test::RecordedRequest;
using Test::Reply;
using Test::TestServer;

ServerEntry Entry(const std::string& url) {
    ServerEntry entry;
    entry.url = url;
    return entry;
}

// An entry that will sort after any fresh one whatever weights are drawn (unless the fresh one draws 0).
ServerEntry PoorEntry(const std::string& url) {
    ServerEntry entry = Entry(url);
    entry.attempts = 10;
    entry.failures = 10;
    entry.slowWaits = 10;
    return entry;
}

TEST(ServerListScore, FollowsTheRatingFormula) {
    ServerList list;
    ServerEntry fresh = Entry("http://a/");
    EXPECT_DOUBLE_EQ(list.Score(fresh), 146.41);

    ServerEntry halfFailed = Entry("http://b/");
    halfFailed.attempts = 10;
    halfFailed.failures = 5;
    EXPECT_NEAR(list.Score(halfFailed), 79.86, 1e-9);

    // Latency half the time-out, throughput half the best: 100 * 0.6 * 1.1 * 1.1 * 0.6.
    ServerEntry measured = Entry("http://c/");
    measured.attempts = 4;
    measured.latency.Add(500.0 * 1000000.0);
    measured.throughput.Add(50.0);
    list.bestThroughput = 100.0;
    EXPECT_NEAR(list.Score(measured), 43.56, 1e-9);

    // Slower than the time-out counts as a full one; no best throughput yet gives 0.1.
    list.bestThroughput = 0;
    measured.latency.Add(1e15);
    EXPECT_NEAR(list.Score(measured), 100 * (1.1 - 1.0) * 1.1 * 1.1 * 0.1, 1e-9);
}

TEST(ServerListScore, RingAverageKeepsTheNewestTwenty) {
    RingAverage average;
    for (int i = 1; i <= 20; ++i) {
        average.Add(i);
    }
    EXPECT_DOUBLE_EQ(average.average, 10.5);
    for (int i = 0; i < 20; ++i) {
        average.Add(100);
    }
    EXPECT_DOUBLE_EQ(average.average, 100);
    EXPECT_EQ(average.Count(), 40u);

    RingAverageInt integers;
    integers.Add(1);
    integers.Add(2);
    EXPECT_EQ(integers.average, 1);
}

TEST(ServerListScore, RankingPutsTheBetterRatedFirst) {
    std::srand(7);
    ServerList list;
    list.entries.push_back(PoorEntry("http://poor/"));
    list.entries.push_back(Entry("http://fresh/"));
    int freshFirst = 0;
    for (int i = 0; i < 50; ++i) {
        list.RankServers();
        freshFirst += list.entries[0].url == "http://fresh/" ? 1 : 0;
    }
    EXPECT_GE(freshFirst, 45);  // only a drawn weight of 0 puts it last
}

TEST(ServerListParse, AddsAddressesWithTheirHostAndTheUrlItself) {
    ServerList list;
    ParseServerList(&list, "http://localhost:8123/data/");
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].url, "http://127.0.0.1:8123/data/");
    EXPECT_EQ(list.entries[0].host, "localhost:8123");
    EXPECT_EQ(list.entries[1].url, "http://localhost:8123/data/");
    EXPECT_EQ(list.entries[1].host, "");
    ParseServerList(&list, "http://localhost:8123/data/");
    EXPECT_EQ(list.entries.size(), 2u);

    ServerList secure;
    ParseServerList(&secure, "https://localhost");
    ASSERT_EQ(secure.entries.size(), 2u);
    EXPECT_EQ(secure.entries[0].url, "https://127.0.0.1");
    EXPECT_EQ(secure.entries[0].host, "localhost");

    EXPECT_EQ(list.StripServer("http://localhost:8123/data/file.txt"), "file.txt");
    EXPECT_EQ(list.StripServer("http://other/x"), "http://other/x");
}

TEST(ServerListParse, Locations) {
    const Location plain("http://localhost/dir/file.txt?x=/y");
    EXPECT_EQ(plain.url, "http://localhost/dir/file.txt?x=/y");
    EXPECT_EQ(plain.path, "file.txt?x=/y");
    ASSERT_EQ(plain.servers->entries.size(), 2u);
    EXPECT_EQ(plain.servers->entries[1].url, "http://localhost/dir/");

    const Location listed = Location::FromServerList("http://127.0.0.1/data/f", "localhost|127.0.0.1");
    EXPECT_EQ(listed.path, "/data/f");
    ASSERT_EQ(listed.servers->entries.size(), 2u);
    EXPECT_EQ(listed.servers->entries[0].url, "http://127.0.0.1");
    EXPECT_EQ(listed.servers->entries[0].host, "localhost");
    EXPECT_EQ(listed.servers->entries[1].url, "http://localhost");

    const Location unlisted = Location::FromServerList("http://127.0.0.1/data/f", "elsewhere");
    EXPECT_EQ(unlisted.path, "f");
}

struct Fetch {
    std::shared_ptr<StringBuffer> buffer = std::make_shared<StringBuffer>();
    CallbackPtr callback;
    HttpCallback* http = nullptr;

    explicit Fetch(uint32_t timeoutMs = 3000) {
        Get(&callback, buffer, timeoutMs);
        http = static_cast<HttpCallback*>(callback.get());
    }
};

TEST(ServerListSend, AbsoluteHttpUrlIgnoresTheList) {
    TestServer server([](const RecordedRequest& r) { return Reply::Ok(r.target); });
    ServerListPtr list(new ServerList());
    list->entries.push_back(Entry("http://127.0.0.1:1/"));
    Fetch fetch;
    EXPECT_TRUE(list->SendRequest(server.Url("/direct").c_str(), fetch.callback, 1000));
    EXPECT_EQ(fetch.buffer->Text(), "/direct");
    Fetch secure;
    const std::string nowhere = "HTTPS://127.0.0.1:" + std::to_string(TestServer::DeadPort()) + "/x";
    EXPECT_FALSE(list->SendRequest(nowhere.c_str(), secure.callback, 1000));
    EXPECT_EQ(secure.http->result, kResultFailed);
    EXPECT_EQ(list->entries[0].attempts, 0);
}

TEST(ServerListSend, JoinedUrlHasOneSeparatorAndIsNeverCut) {
    TestServer server([](const RecordedRequest& r) { return Reply::Ok(r.target); });
    ServerListPtr list(new ServerList());
    list->entries.push_back(Entry(server.Base() + "/files/"));
    for (const char* path : {"/a", "//a", "\\a", "a"}) {
        SCOPED_TRACE(path);
        Fetch fetch;
        EXPECT_TRUE(list->SendRequest(path, fetch.callback, 1000));
        EXPECT_EQ(fetch.buffer->Text(), "/files/a");
    }
    const std::string tooLong(5000, 'x');
    Fetch refused;
    EXPECT_FALSE(list->SendRequest(tooLong.c_str(), refused.callback, 1000));
    EXPECT_EQ(server.Count(), 4u);
}

TEST(ServerListSend, SilentServerIsReplacedByTheNextAndItsLateAnswerIsDropped) {
    constexpr int kLateMs = 400;
    TestServer slow([](const RecordedRequest&) {
        Reply reply = Reply::Ok("late");
        reply.delayMs = kLateMs;
        return reply;
    });
    TestServer live([](const RecordedRequest& r) { return Reply::Ok("live " + r.target); });
    std::srand(11);
    ServerListPtr list(new ServerList());
    list->entries.push_back(Entry(slow.Base() + "/"));
    list->entries.push_back(PoorEntry(live.Base() + "/files/"));

    Fetch fetch;
    std::set<std::string> tried;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(list->SendRequest("/manifest.xml", fetch.callback, &tried, 150));
    EXPECT_EQ(fetch.http->result, kResultSuccess);
    EXPECT_EQ(fetch.buffer->Text(), "live /files/manifest.xml");
    EXPECT_EQ(tried.size(), 2u);
    EXPECT_DOUBLE_EQ(list->timeoutMs, 150.0);

    // Let the slow server answer after all: its bytes must not reach the caller.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kLateMs + 300));
    EXPECT_EQ(slow.Count(), 1u);
    EXPECT_EQ(fetch.buffer->Text(), "live /files/manifest.xml");
    list->Lock();
    const ServerEntry& slowEntry = *list->Find(slow.Base() + "/");
    const ServerEntry& liveEntry = *list->Find(live.Base() + "/files/");
    EXPECT_EQ(slowEntry.attempts, 1);
    EXPECT_EQ(slowEntry.slowWaits, 1);
    EXPECT_EQ(slowEntry.failures, 0);  // its refused late data (code 5) counts for nothing
    EXPECT_EQ(liveEntry.attempts, 11);
    EXPECT_EQ(liveEntry.latency.Count(), 1u);
    EXPECT_GT(liveEntry.throughput.average, 0);
    EXPECT_GT(list->bestThroughput, 0);
    list->Unlock();
}

TEST(ServerListSend, GivenUpServerThatTimesOutStillCountsAFailure) {
    TestServer silent([](const RecordedRequest&) { return Reply::Hang(); });
    TestServer live([](const RecordedRequest& r) { return Reply::Ok(r.target); });
    std::srand(11);
    ServerListPtr list(new ServerList());
    list->entries.push_back(Entry(silent.Base() + "/"));
    list->entries.push_back(PoorEntry(live.Base() + "/"));

    Fetch fetch(300);
    EXPECT_TRUE(list->SendRequest("a", fetch.callback, 100));
    EXPECT_EQ(fetch.buffer->Text(), "/a");
    double failures = 0;
    for (int i = 0; i < 200 && failures == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        list->Lock();
        failures = list->Find(silent.Base() + "/")->failures;
        list->Unlock();
    }
    EXPECT_EQ(failures, 1);
}

TEST(ServerListSend, QuickFailureReachesTheCallerThenTriedMovesOn) {
    TestServer live([](const RecordedRequest& r) { return Reply::Ok(r.target); });
    const std::string dead = "http://127.0.0.1:" + std::to_string(TestServer::DeadPort()) + "/";
    std::srand(3);
    ServerListPtr list(new ServerList());
    list->entries.push_back(Entry(dead));
    list->entries.push_back(PoorEntry(live.Base() + "/"));

    std::set<std::string> tried;
    Fetch first;
    EXPECT_FALSE(list->SendRequest("x", first.callback, &tried, 2000));
    EXPECT_EQ(first.http->result, kResultFailed);
    EXPECT_EQ(live.Count(), 0u);
    list->Lock();
    EXPECT_EQ(list->Find(dead)->failures, 1);
    list->Unlock();

    Fetch retry;
    EXPECT_TRUE(list->SendRequest("x", retry.callback, &tried, 2000));
    EXPECT_EQ(retry.buffer->Text(), "/x");

    // Every server tried: the best-rated one is used again.
    Fetch again;
    list->SendRequest("x", again.callback, &tried, 2000);
    list->Lock();
    EXPECT_EQ(list->entries[0].attempts + list->entries[1].attempts, 1 + 11 + 1);
    list->Unlock();
}

}  // namespace
}  // namespace Zentrova::URL
