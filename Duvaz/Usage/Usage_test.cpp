/*
 * Checks hit URLs, the tracker's behaviour and the queue's limits against local servers. The
 * UsageHits tests drive GoogleAnalytics directly with a callback that records URLs, so they send
 * nothing. The UsageTrackerTest cases run real trackers or queues and look at what reached the
 * shared AnalyticsSink, or a HoldingService that withholds its replies to keep one hit in flight.
 * Settings are process-wide, so the tests that change them affect those that run later in the same
 * process. The error numbers and page names differ from test to test, because the sink is shared
 * as well.
 */
#include "Duvaz/Usage/UsageTracker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Usage/AnalyticsSink.h"
#include "System/Error/Error.h"
#include "System/URL/TestServer.h"

namespace {

using vta::analytics::GoogleAnalytics;
using vta::analytics::HitContext;

// The callback keeps a pointer to this object, so a Recorder is declared before the client that
// uses it and outlives it.
struct Recorder {
    std::vector<std::string> urls;
    GoogleAnalytics::Callback Callback() {
        return [this](const std::string& url) { urls.push_back(url); };
    }
};

HitContext Context(const char* region) {
    HitContext context;
    context.version = "1.2.3.4";
    context.language = "enUS";
    context.region = region;
    return context;
}

// The digits of "utmn=".
std::string RandomOf(const std::string& url) {
    // Skips the five characters of "utmn=" and reads up to the next '&': "utmn=42&utmcc" gives
    // "42".
    const size_t at = url.find("utmn=") + 5;
    return url.substr(at, url.find('&', at) - at);
}

// The URL with the two draws replaced by V (visitor) and N (random).
std::string Masked(const std::string& url, uint64_t visitor) {
    std::string text = url;
    const size_t at = text.find("utmn=") + 5;
    text.replace(at, RandomOf(url).size(), "N");
    const std::string id = std::to_string(visitor);
    // The visitor number occurs more than once, in utmhid and inside utmcc, so each occurrence is
    // replaced. The search goes on from the "V" just written, which holds no digits and cannot
    // match again.
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at)) {
        text.replace(at, id.size(), "V");
    }
    return text;
}

// The address is only text in the expected URLs, as the recorder takes every hit before any
// network call.
void UseService(GoogleAnalytics& client) {
    vta::analytics::Service service;
    service.baseUrl = "http://127.0.0.1:9";
    service.domain = "example.test";
    service.propertyId = "UA-1-2";
    client.SetService(service);
}

TEST(UsageHits, EventUrlIsByteExact) {
    Recorder recorder;
    GoogleAnalytics client(recorder.Callback(), 12345);
    UseService(client);
    // The region "US" shows up in lower case as the host prefix "us.", and the empty page gives
    // the bare path "/APP/".
    client.TrackEvent(Context("US"), "", "Duvaz Error", "Agent_Error_5", "stage_7");
    ASSERT_EQ(recorder.urls.size(), 1u);
    EXPECT_EQ(Masked(recorder.urls[0], client.VisitorId()),
              "http://127.0.0.1:9/__utm.gif?utmwv=5.3.9&utmac=UA-1-2&utmhn=us.example.test&utmcs=UTF-8"
              "&utmp=/APP/&utmul=enUS&utms=1&utmsr=0x0&utmhid=V&utmn=N"
              "&utmcc=__utma%3D169301091.V.1333590926.1333590926.1333649525.2%3B%2B&utmu=q~"
              "&utmt=event&utme=5(Duvaz%20Error*Agent_Error_5*stage_7)8(2!AgentVersion)9(2!1.2.3.4)11(2)");
}

TEST(UsageHits, PageUrlsCountHitsKeepTheVisitorAndDrawAnew) {
    Recorder recorder;
    // With an empty region the host is the plain domain, without a prefix or a leading dot.
    GoogleAnalytics client(recorder.Callback(), 99);
    UseService(client);
    for (int i = 0; i < 10; ++i) {
        client.TrackPage(Context(""), "agent/start/");
    }
    ASSERT_EQ(recorder.urls.size(), 10u);
    EXPECT_EQ(Masked(recorder.urls[0], client.VisitorId()),
              "http://127.0.0.1:9/__utm.gif?utmwv=5.3.9&utmac=UA-1-2&utmhn=example.test&utmcs=UTF-8"
              "&utmp=/APP/agent/start/&utmul=enUS&utms=1&utmsr=0x0&utmhid=V&utmn=N"
              "&utmcc=__utma%3D169301091.V.1333590926.1333590926.1333649525.2%3B%2B&utmu=q~"
              "&utmt=&utme=8(2!AgentVersion)9(2!1.2.3.4)11(2)");
    // utms counts the hits of one client from 1, so the tenth URL carries 10. The visitor number
    // stays the same throughout while utmn is drawn again for each hit.
    EXPECT_NE(recorder.urls[9].find("&utms=10&"), std::string::npos);
    EXPECT_NE(recorder.urls[9].find("&utmhid=" + std::to_string(client.VisitorId()) + "&"),
              std::string::npos);
    EXPECT_NE(RandomOf(recorder.urls[0]), RandomOf(recorder.urls[1]));
}

TEST(UsageHits, EventDataAndPagePaths) {
    // An empty label leaves out its '*' as well, and a value follows in parentheses of its own,
    // with its sign.
    EXPECT_EQ(GoogleAnalytics::BuildEventData("cat", "act", "", std::nullopt), "5(cat*act)");
    EXPECT_EQ(GoogleAnalytics::BuildEventData("cat", "act", "", 7), "5(cat*act)(7)");
    EXPECT_EQ(GoogleAnalytics::BuildEventData("c", "a", "l", -3), "5(c*a*l)(-3)");
    // Structure characters inside values cannot end a field early.
    EXPECT_EQ(GoogleAnalytics::BuildEventData("a*b", "x)y", "p&q=r", std::nullopt),
              "5(a%2Ab*x%29y*p%26q%3Dr)");
    // A path gets exactly one slash at its end: "agent/start/" in the test above keeps the one it
    // has, and "agent/install/preflight" gains one.
    EXPECT_EQ(GoogleAnalytics::BuildPagePath(""), "/APP/");
    EXPECT_EQ(GoogleAnalytics::BuildPagePath("agent/install/preflight"), "/APP/agent/install/preflight/");
    EXPECT_EQ(GoogleAnalytics::BuildPagePath("a b?c"), "/APP/a%20b%3Fc/");
    HitContext context;
    context.version = "1.2.3.4";
    EXPECT_EQ(GoogleAnalytics::BuildCustomVariables(context, 2), "8(2!AgentVersion)9(2!1.2.3.4)11(2)");
}

TEST(UsageHits, QueriesOfUrlsInsideValuesAreDropped) {
    // A query or fragment is cut up to the next space, and only within a URL; the question mark in
    // "plain? text" stays.
    EXPECT_EQ(vta::analytics::StripUrlQueries("http://h/x?token=s#f more https://g/y?z=1"),
              "http://h/x more https://g/y");
    EXPECT_EQ(vta::analytics::StripUrlQueries("plain? text"), "plain? text");
    // The query has to go before the value is escaped, since an escaped "?" and "://" no longer
    // look like a URL.
    const std::string data =
        GoogleAnalytics::BuildEventData("c", "a", "+Invalid url: http://h/p?key=secret", 1);
    EXPECT_EQ(data.find("secret"), std::string::npos);
    EXPECT_EQ(data, "5(c*a*%2BInvalid%20url%3A%20http%3A%2F%2Fh%2Fp)(1)");
}

TEST(UsageHits, GeneratorFollowsRand48) {
    // lrand48 serves as the reference. srand48 uses 32 bits of its seed, so 0x123456789 has to
    // give the same numbers as 0x23456789; the third seed checks that the generator ignores the
    // higher bits too.
    for (const uint64_t seed : {0ull, 1ull, 0x123456789ull}) {
        vta::analytics::Rand48 generator(seed);
        srand48(static_cast<long>(seed & 0xFFFFFFFF));
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(static_cast<long>(generator()), lrand48()) << seed;
        }
    }
}

// The main every Duvaz test program starts from has pointed the reports at the local sink before the
// first test, whether or not a test asks for the sink.
TEST(UsageTestMain, ReportsGoToTheLocalSinkBeforeAnyTestAsks) {
    Duvaz::Settings& settings = Duvaz::Settings::Instance();
    ASSERT_TRUE(settings.Has("analytics_url"));
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(settings.GetString("analytics_url", "").rfind("http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(settings.GetString("tracker_stats_url", "").rfind("http://127.0.0.1:", 0), 0u);
}

class UsageTrackerTest : public ::testing::Test {
protected:
    // Fetched before each test body, so the sink exists before a tracker sends its first hit.
    void SetUp() override { sink_ = &Duvaz::Test::AnalyticsSink::Instance(); }
    static void Modifier(int value) {
        Duvaz::Settings::Instance().SetConfigXml("<c><setting name=\"tracker_report_modifier\" value=\"" +
                                                 std::to_string(value) + "\"/></c>");
    }
    Duvaz::Test::AnalyticsSink* sink_ = nullptr;
};

TEST_F(UsageTrackerTest, ModifierZeroSamplesNobodyInButEventsStillGo) {
    Modifier(0);
    Duvaz::UsageTracker tracker;
    EXPECT_EQ(tracker.Start("enGB"), 0);
    EXPECT_FALSE(tracker.StatisticsEnabled());
    // The tracker counts as started although the draw left it out, so ReportError goes on to the
    // statistics, where the disabled report sends nothing. The fields it sets are removed again,
    // hence the empty list.
    tracker.ReportError(4, 77001);
    EXPECT_TRUE(tracker.StatisticsFields().empty());
    const std::string hit = sink_->WaitFor({"Agent_Error_77001*stage_4"});
    ASSERT_NE(hit, "");
    EXPECT_NE(hit.find("&utmul=enGB&"), std::string::npos);
    // The locale "enGB" maps to the region whose host prefix is "eu.".
    EXPECT_NE(hit.find("&utmhn=eu.zentrova.com&"), std::string::npos);
    // Needs no wait: an announce would have been sent on this thread before ReportError returned.
    EXPECT_TRUE(sink_->Matching("err=77001").empty());
}

TEST_F(UsageTrackerTest, ModifierOneAnnouncesStartAndErrors) {
    Modifier(1);
    Duvaz::UsageTracker tracker;
    EXPECT_EQ(tracker.Start("deDE"), 1);
    EXPECT_TRUE(tracker.StatisticsEnabled());
    // The statistics fields appear in the order they were set, stg before sta.
    EXPECT_NE(sink_->WaitFor({"/announce?info_hash=", "&event=started&stats=app=RERO,ver=", ",lang=deDE,stg=1000,sta=0"}),
              "");
    EXPECT_NE(sink_->WaitFor({"/announce?info_hash=", "&event=stopped"}), "");
    // A second start: no new draw, no new announce, the first locale holds.
    EXPECT_EQ(tracker.Start("koKR"), 1);
    tracker.ReportError(6, 77002);
    EXPECT_NE(sink_->WaitFor({"event=started", ",sta=3,stg=6,err=77002"}), "");
    EXPECT_TRUE(tracker.StatisticsFields().empty()) << "the error fields are removed after the announce";
    tracker.TrackEvent("Cat", "after-second-start", "");
    const std::string hit = sink_->WaitFor({"after-second-start"});
    EXPECT_NE(hit.find("&utmul=deDE&"), std::string::npos);
    // Back to the value Start assumes when the setting is absent, so later tests do not sample
    // every tracker in.
    Modifier(100);
}

TEST_F(UsageTrackerTest, AReportBeforeStartFixesAnEmptyLanguage) {
    Modifier(0);
    Duvaz::UsageTracker tracker;
    // This first report fills the hit context while the locale is still empty. Start("frFR") does
    // not refill it, so the second page has no language and no region prefix either.
    tracker.TrackPage("test/before-start");
    tracker.Start("frFR");
    tracker.TrackPage("test/after-start");
    const std::string hit = sink_->WaitFor({"/APP/test/after-start/"});
    ASSERT_NE(hit, "");
    EXPECT_NE(hit.find("&utmhn=zentrova.com&"), std::string::npos);
    EXPECT_NE(hit.find("&utmul=&"), std::string::npos);
}

TEST_F(UsageTrackerTest, StopSendsWhatIsQueuedAndThenNothing) {
    Duvaz::UsageTracker tracker;
    for (int i = 0; i < 5; ++i) {
        tracker.TrackEventValue("Cat", "queued-before-stop", "", i);
    }
    tracker.Stop();
    // No wait is needed, because Stop returns only after the queue has been sent or its time is
    // up.
    EXPECT_EQ(sink_->Matching("queued-before-stop").size(), 5u);
    tracker.TrackEvent("Cat", "after-stop", "");
    tracker.ReportError(1, 77003);
    EXPECT_EQ(tracker.Start("enUS"), 0);
    // Another tracker, with a queue of its own, sends a marker. Once that has arrived, a stray hit
    // from the stopped tracker has had time to show up too.
    Duvaz::UsageTracker::Instance().TrackPage("test/marker-after-stop");
    ASSERT_NE(sink_->WaitFor({"marker-after-stop"}), "");
    // The event would read "5(Cat*after-stop)"; the star and the parenthesis keep the marker's
    // page path from matching.
    EXPECT_TRUE(sink_->Matching("*after-stop)").empty());
    EXPECT_TRUE(sink_->Matching("77003").empty());
}

// An analytics service that takes each hit and holds its reply until released.
class HoldingService {
public:
    HoldingService()
        : server_([this](const Zentrova::URL::Test::RecordedRequest& request) {
              std::unique_lock<std::mutex> lock(mutex_);
              arrived_.push_back(request.target);
              changed_.notify_all();
              // Waiting gives up the mutex, so WaitForHits can read arrived_ while replies are
              // held. Once released_ is set, later requests are answered at once.
              changed_.wait(lock, [this] { return released_; });
              return Zentrova::URL::Test::Reply::Ok("");
          }) {
        PointAnalyticsAt(server_.Base());
    }
    ~HoldingService() {
        // Frees any handler still waiting, since the server cannot finish a request whose handler
        // is blocked.
        Release();
        // Trackers read the address for each report, so later tests would otherwise send to a
        // server that is gone.
        PointAnalyticsAt(Duvaz::Test::AnalyticsSink::Instance().Base());
    }

    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::string Base() const { return server_.Base(); }
    // Waits (five seconds at most) until count hits have arrived; answers their targets.
    std::vector<std::string> WaitForHits(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_.size() >= count; });
        return arrived_;
    }

private:
    static void PointAnalyticsAt(const std::string& base) {
        Duvaz::Settings::Instance().SetConfigXml("<c><setting name=\"analytics_url\" value=\"" + base + "\"/></c>");
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> arrived_;
    bool released_ = false;
    // Declared last: its handler uses the members above, which must exist before the server starts
    // and outlive it.
    Zentrova::URL::Test::TestServer server_;
};

TEST_F(UsageTrackerTest, ReportsNeverWaitForTheNetwork) {
    // Declared before the tracker, so the tracker is destroyed first and its Stop still finds a
    // server.
    HoldingService service;
    Duvaz::UsageTracker tracker;
    // The first hit's reply is held: the reports return all the same and the later hits queue.
    auto reports = std::async(std::launch::async, [&] {
        tracker.TrackEvent("Cat", "held-first", "");
        tracker.TrackEvent("Cat", "queued-second", "");
        tracker.TrackPage("test/queued-third");
    });
    // The reports run on another thread, so one that blocks shows up as a time-out here and does
    // not hang the test.
    const bool returned = reports.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const size_t sentBeforeTheAnswer = service.WaitForHits(1).size();
    // Released before anything can end the test, so that no report stays blocked.
    service.Release();
    reports.wait();
    EXPECT_TRUE(returned) << "a report waited for the network";
    EXPECT_EQ(sentBeforeTheAnswer, 1u) << "one hit at a time: the others wait in the queue";
    const std::vector<std::string> hits = service.WaitForHits(3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_NE(hits[0].find("held-first"), std::string::npos);
    EXPECT_NE(hits[1].find("queued-second"), std::string::npos);
    EXPECT_NE(hits[2].find("test/queued-third"), std::string::npos) << "sent in the order reported";
}

// While the first hit waits for its reply, the queue keeps the newest hits up to its limit; the
// older ones are dropped and counted.
TEST_F(UsageTrackerTest, AFullQueueDropsTheOldestHitsAndCountsThem) {
    HoldingService service;
    Duvaz::UsageTracker::HitQueue queue(3);
    queue.Enqueue(service.Base() + "/hit0");
    // hit0 must have left the queue before the others come. Still queued, it would be pushed out
    // too, making 7 drops.
    ASSERT_EQ(service.WaitForHits(1).size(), 1u);
    for (int i = 1; i < 10; ++i) {
        queue.Enqueue(service.Base() + "/hit" + std::to_string(i));
    }
    // hit1 to hit9 are nine hits for three places: hit7, hit8 and hit9 stay and the six before
    // them are dropped.
    EXPECT_EQ(queue.Queued(), 3u);
    EXPECT_EQ(queue.Dropped(), 6u);
    service.Release();
    const std::vector<std::string> hits = service.WaitForHits(4);
    EXPECT_EQ(hits, (std::vector<std::string>{"/hit0", "/hit7", "/hit8", "/hit9"}));
    EXPECT_EQ(queue.Shutdown(), 0u);
    EXPECT_EQ(queue.Dropped(), 6u);
}

// With the network gone (the analytics service never answers), the stop waits only its bounded time:
// the hit in flight is cancelled and the queued ones are dropped and counted.
TEST_F(UsageTrackerTest, StopWaitsABoundedTimeForUnsentHits) {
    HoldingService service;
    // The limit is above the 10000 hits queued, so none is pushed out and the drops counted below
    // come from Shutdown alone.
    Duvaz::UsageTracker::HitQueue queue(20000);
    for (int i = 0; i < 10000; ++i) {
        queue.Enqueue(service.Base() + "/queued" + std::to_string(i));
    }
    ASSERT_EQ(service.WaitForHits(1).size(), 1u);
    const auto start = std::chrono::steady_clock::now();
    const size_t unsent = queue.Shutdown(300);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // The upper bound shows that cancelling ends the transfer; otherwise the join would last until
    // the request's own time-out.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // 10000 hits less the one in flight, which was already taken off the queue.
    EXPECT_EQ(unsent, 9999u);
    EXPECT_EQ(queue.Dropped(), 9999u);
    EXPECT_EQ(service.WaitForHits(1).size(), 1u) << "nothing was sent after the cancelled hit";
}

TEST_F(UsageTrackerTest, LabelsCarryTheUrlClientErrorsOfTheThread) {
    // Starts from an empty chain, as earlier tests on this thread may have left records.
    Zentrova::Error::SetCurrentRecord(nullptr);
    EXPECT_EQ(Duvaz::UsageTracker::AppendErrorContext("label"), "label");
    Zentrova::Error::SetError(1, "Invalid url: first", Zentrova::Error::kCategoryUrl);
    Zentrova::Error::SetError(2, "disk", Zentrova::Error::kCategoryFile);
    Zentrova::Error::SetError(3, "Invalid url: second", Zentrova::Error::kCategoryUrl);
    // The newest record comes first, and the file error between the two is passed over because of
    // its category.
    EXPECT_EQ(Duvaz::UsageTracker::AppendErrorContext("label"),
              "label+Invalid url: second+Invalid url: first");
    Zentrova::Error::SetCurrentRecord(nullptr);
}

}  // namespace
