/*
 * Checks how a server's schedule turns into a weight by time of day, and how ManifestInfo picks,
 * counts and switches off servers. The schedule tests build a ServerItem directly from slots. The
 * others load a small manifest in SetUp, resolve its references and pin the time through g_now and
 * TestClock. The clock is global to the process, so TearDown has to put the real one back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <string>
#include <vector>

#include "System/Streaming/ManifestInfo.h"
#include "System/Streaming/TransferStatistics.h"

namespace Zentrova::Streaming {
namespace {

using Manifests::MakeTimeOfDay;
using Manifests::TimeOfDay;

struct Slot {
    int startHour, startMinute, endHour, endMinute, usage;
};
struct Probe {
    int hour, minute, weight;
};

// Slots are added in list order, and that order matters: where two overlap, the later one wins.
ServerItem ScheduledServer(const std::vector<Slot>& slots) {
    ServerItem server("s");
    for (const Slot& slot : slots) {
        TimeslotItem item;
        item.start = MakeTimeOfDay(slot.startHour, slot.startMinute);
        item.end = MakeTimeOfDay(slot.endHour, slot.endMinute);
        item.usage = slot.usage;
        server.AddTimeslot(item);
    }
    return server;
}

TEST(ServerSchedule, WeightsOverADay) {
    // A slot holds from its start up to but not including its end; time outside the slots weighs
    // 100. In the case over the start of another, 8:00 to 12:00 at 10 is followed by 6:00 to 10:00
    // at 20, which leaves 20 until 9:59, 10 from 10:00 and 100 again at 12:00. Equal start and end
    // cover the whole day.
    const struct {
        const char* name;
        std::vector<Slot> slots;
        std::vector<Probe> probes;
    } cases[] = {
        {"no slots", {}, {{0, 0, 100}, {12, 0, 100}, {23, 59, 100}}},
        {"past midnight",
         {{22, 0, 2, 0, 0}},
         {{0, 0, 0}, {1, 59, 0}, {2, 0, 100}, {12, 0, 100}, {21, 59, 100}, {22, 0, 0}, {23, 59, 0}}},
        {"whole day", {{5, 0, 5, 0, 40}}, {{0, 0, 40}, {5, 0, 40}, {23, 59, 40}}},
        {"day and night",
         {{8, 0, 12, 0, 10}, {20, 0, 6, 0, 30}},
         {{0, 0, 30}, {5, 59, 30}, {6, 0, 100}, {8, 0, 10}, {11, 59, 10}, {12, 0, 100}, {19, 59, 100}, {20, 0, 30}}},
        {"inside another",
         {{8, 0, 18, 0, 10}, {10, 0, 12, 0, 50}},
         {{7, 59, 100}, {9, 0, 10}, {10, 0, 50}, {11, 59, 50}, {12, 0, 10}, {17, 59, 10}, {18, 0, 100}}},
        {"over the start of another",
         {{8, 0, 12, 0, 10}, {6, 0, 10, 0, 20}},
         {{5, 59, 100}, {7, 0, 20}, {9, 59, 20}, {10, 0, 10}, {12, 0, 100}}},
        {"a later slot past midnight over an earlier one",
         {{1, 0, 3, 0, 70}, {23, 0, 2, 0, 5}},
         {{0, 30, 5}, {1, 30, 5}, {2, 0, 70}, {3, 0, 100}, {22, 59, 100}, {23, 0, 5}}},
    };
    for (const auto& c : cases) {
        const ServerItem server = ScheduledServer(c.slots);
        for (size_t i = 1; i < server.schedule.size(); ++i) {
            EXPECT_LT(server.schedule[i - 1].time, server.schedule[i].time) << c.name;
        }
        for (const Probe& probe : c.probes) {
            EXPECT_EQ(server.GetUsage(MakeTimeOfDay(probe.hour, probe.minute)), probe.weight)
                << c.name << " at " << probe.hour << ":" << probe.minute;
        }
    }
}

TEST(ServerSchedule, AnInactiveServerWeighsNothing) {
    ServerItem server("s");
    server.active = false;
    EXPECT_EQ(server.GetUsage(MakeTimeOfDay(12, 0)), 0);
}

// Draws 0, 1, 2, ... so that n draws over a total of n pick every share exactly.
class CountingSource : public ManifestRandomNumberGenerator {
public:
    uint32_t Next(uint32_t n) override { return next_++ % n; }

private:
    uint32_t next_ = 0;
};

int64_t g_now = 0;
int64_t TestClock() { return g_now; }

class ServerChoice : public ::testing::Test {
protected:
    void SetUp() override {
        StopTransferStatistics(true);  // the statistics line starts with the rate: none moved yet
        // Server c names the slot heavy before that slot appears, so the link has to wait for
        // ResolveReferences. File ids follow the order of the entries: f.bin is 0 and g.bin is 1,
        // and the tests use those numbers.
        const char* text =
            "timeslot=night\n\tstarttime=22:00\n\tendtime=2:00\n\tusage=0\n"
            "server=a\n\tlocation=http://127.0.0.1:1/a/\n\tcandeactivate=1\n\tmaxretry=4\n"
            "server=b\n\tlocation=http://127.0.0.1:1/b/\n\ttimeslotid=night\n"
            "server=c\n\tlocation=http://127.0.0.1:1/c/\n\ttimeslotid=heavy\n"
            "timeslot=heavy\n\tstarttime=0:00\n\tendtime=0:00\n\tusage=300\n"
            "serverpath=p\n\tpath=dir/\n"
            "file=f.bin\n\tsize=10\n\tname=f.bin\n\tpath=p\n\tvalidserver=a\n"
            "file=g.bin\n\tsize=10\n\tname=g.bin\n\tvalidserver=missing\n";
        ASSERT_TRUE(manifest_->ReadDirectFileFromBuffer(text, std::strlen(text)));
        ASSERT_TRUE(manifest_->ResolveReferences());
        // The nine whole days drop out in the remainder TimeOfDayNow takes, which leaves 12:00,
        // outside b's night slot.
        g_now = MakeTimeOfDay(12, 0) + 9 * 24 * 60 * Manifests::kNsPerMinute;  // noon, days after 2000-01-01
        SetServerClock(&TestClock);
    }
    void TearDown() override { SetServerClock(nullptr); }

    ManifestPtr manifest_{new ManifestInfo()};
};

TEST_F(ServerChoice, ServersAreDrawnInProportionToTheirWeights) {
    manifest_->SetRandomSource(std::make_unique<CountingSource>());
    std::map<std::string, int> chosen;
    // Five full rounds over the total of 400: a takes draws 0 to 99 of a round and c the other
    // 300, so the counts come out exactly.
    for (int i = 0; i < 400 * 5; ++i) {
        ++chosen[manifest_->ChooseServer({"a", "c"})];
    }
    EXPECT_EQ(chosen["http://127.0.0.1:1/a/"], 500);   // weight 100 of 400
    EXPECT_EQ(chosen["http://127.0.0.1:1/c/"], 1500);  // weight 300 of 400
    EXPECT_EQ(manifest_->servers.at("c").chosenCount, 1500u);

    // With the library's own random source the shares are about the same.
    ManifestPtr plain = new ManifestInfo();
    const char* text = "server=a\n\tlocation=A\nserver=c\n\tlocation=C\n\ttimeslotid=t\ntimeslot=t\n\tusage=300\n";
    ASSERT_TRUE(plain->ReadDirectFileFromBuffer(text, std::strlen(text)));
    ASSERT_TRUE(plain->ResolveReferences());
    int a = 0;
    for (int i = 0; i < 4000; ++i) {
        a += plain->ChooseServer({}) == "A" ? 1 : 0;
    }
    // About 1000 of the 4000 draws should fall on A, with a standard deviation near 27, so 200
    // either way leaves ample room for chance.
    EXPECT_GT(a, 800);
    EXPECT_LT(a, 1200);
}

TEST_F(ServerChoice, TheClockDecidesWhichServersHaveWeight) {
    manifest_->SetRandomSource(std::make_unique<CountingSource>());
    // The night slot gives b weight 0 from 22:00, so it drops out of the draw although it is
    // active; at 2:00 the slot has ended and the weight is 100 again.
    g_now = MakeTimeOfDay(23, 30);
    EXPECT_EQ(manifest_->ChooseServer({"b"}), "");
    g_now = MakeTimeOfDay(2, 0);
    EXPECT_EQ(manifest_->ChooseServer({"b"}), "http://127.0.0.1:1/b/");
    EXPECT_EQ(manifest_->ChooseServer({"missing"}), "");
}

TEST_F(ServerChoice, AFailedServerLeavesTheRotationWhenItMay) {
    const std::string url = manifest_->GetFileUrl(0);
    EXPECT_EQ(url, "http://127.0.0.1:1/a/dir/f.bin");
    EXPECT_EQ(manifest_->GetServerStats(), "b,0,a,1,1");
    EXPECT_EQ(manifest_->GetMaxRetry(url.c_str(), 0), 4);
    EXPECT_EQ(manifest_->GetMaxRetry("http://elsewhere/f.bin", 0), 10);
    EXPECT_EQ(manifest_->GetMaxRetry(url.c_str(), 99), 10);

    // The upper-case URL still matches b's location, as case is ignored, so it is the lack of
    // candeactivate that keeps b active.
    manifest_->DeactivateServer("HTTP://127.0.0.1:1/B/dir/f.bin", 0);  // b may not be deactivated
    manifest_->DeactivateServer(url.c_str(), 99);                      // no such file
    EXPECT_TRUE(manifest_->servers.at("a").active);
    manifest_->DeactivateServer(url.c_str(), 0);
    EXPECT_FALSE(manifest_->servers.at("a").active);
    EXPECT_TRUE(manifest_->servers.at("b").active);
    EXPECT_EQ(manifest_->GetServerStats(), "b,0,a,1,0");
    EXPECT_EQ(manifest_->GetFileUrl(0), "dir/f.bin");  // no server left for it
    // g.bin names a server the manifest lacks. A list without a match does not fall back to all
    // servers, so the name stands alone.
    EXPECT_EQ(manifest_->GetFileUrl(1), "g.bin");
    EXPECT_EQ(manifest_->GetFileUrl(7), "");
}

}  // namespace
}  // namespace Zentrova::Streaming
