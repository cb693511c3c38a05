#include "Duvaz/Agent/EventManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Duvaz {
namespace {

uint32_t g_now = 1000;
uint32_t FakeClock() { return g_now; }

// Records its runs into a shared trace; may run a step of its own.
class TraceEvent : public AgentEvent {
public:
    TraceEvent(const char* name, std::vector<std::string>* trace) : AgentEvent(UriKey(name, false)), trace_(trace) {}
    bool Run() override {
        trace_->push_back(name);
        if (step) {
            step();
        }
        return true;
    }
    std::function<void()> step;

private:
    std::vector<std::string>* trace_;
};

class EventManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        manager.SetClock(FakeClock);
    }
    AgentEventPtr Make(const char* name) { return AgentEventPtr(new TraceEvent(name, &trace)); }

    EventManager manager;
    std::vector<std::string> trace;
};

TEST_F(EventManagerTest, PeriodicRunsOnlyAfterMoreThanItsResolution) {
    manager.RegisterPeriodicEvent(Make("now"), 10000, 0);
    EXPECT_TRUE(manager.Pump());  // start delay 0: the very next pump
    EXPECT_EQ(trace, (std::vector<std::string>{"now"}));
    g_now += 10000;  // exactly the resolution is not enough
    trace.clear();
    EXPECT_FALSE(manager.Pump());
    EXPECT_TRUE(trace.empty());
    g_now += 1;
    manager.Pump();
    EXPECT_EQ(trace, (std::vector<std::string>{"now"}));
}

TEST_F(EventManagerTest, StartDelayCountsFromRegistration) {
    g_now = 0xFFFFF000u;  // across the 32-bit wrap of the tick
    manager.RegisterPeriodicEvent(Make("later"), 60000, 5000);
    g_now += 4999;
    manager.Pump();
    EXPECT_TRUE(trace.empty());
    g_now += 1;
    manager.Pump();
    EXPECT_EQ(trace, (std::vector<std::string>{"later"}));
}

TEST_F(EventManagerTest, StartDelayLongerThanTheResolutionIsWaitedFor) {
    // "--autoclosedelay=120": the auth validation first runs two minutes after start-up.
    manager.RegisterPeriodicEvent(Make("auth"), 10000, 120000);
    for (uint32_t at : {0u, 1u, 10001u, 119999u}) {
        g_now = 1000 + at;
        EXPECT_FALSE(manager.Pump()) << "ran " << at << " ms after registration";
    }
    g_now = 1000 + 120000;
    EXPECT_TRUE(manager.Pump());
    EXPECT_EQ(trace, (std::vector<std::string>{"auth"}));
    g_now += 10000;
    EXPECT_FALSE(manager.Pump());
    g_now += 1;  // from then on every resolution
    EXPECT_TRUE(manager.Pump());
    EXPECT_EQ(trace, (std::vector<std::string>{"auth", "auth"}));
}

TEST_F(EventManagerTest, ResetBeforeTheFirstRunWaitsAFullResolution) {
    manager.RegisterPeriodicEvent(Make("forced"), 300000, 300000);
    g_now += 200000;
    manager.ResetPeriodicTimer(UriKey("forced", false));
    g_now += 300000;  // past the start delay, but only a resolution since the reset
    EXPECT_FALSE(manager.Pump());
    g_now += 1;
    EXPECT_TRUE(manager.Pump());
}

TEST_F(EventManagerTest, ResolutionChangeKeepsLastRun) {
    manager.RegisterPeriodicEvent(Make("net"), 60000, 0);
    manager.Pump();
    g_now += 20000;
    trace.clear();
    manager.Pump();
    EXPECT_TRUE(trace.empty());
    manager.ChangePeriodicTimer(UriKey("net", false), 15000);
    EXPECT_EQ(manager.PeriodicResolution(UriKey("net", false)), 15000);
    manager.Pump();
    EXPECT_EQ(trace, (std::vector<std::string>{"net"}));

    manager.ResetPeriodicTimer(UriKey("net", false));
    g_now += 15000;
    trace.clear();
    manager.Pump();
    EXPECT_TRUE(trace.empty());
}

TEST_F(EventManagerTest, OrderOfOnePump) {
    manager.RegisterEvent(Make("fired-a"));
    manager.RegisterEvent(Make("fired-b"));
    manager.RegisterEvent(Make("fired-c"));
    manager.RegisterPeriodicEvent(Make("periodic-1"), 100, 0);
    manager.RegisterPeriodicEvent(Make("periodic-2"), 100, 0);
    manager.FireEvent(UriKey("fired-a", false));
    manager.FireEvent(UriKey("FIRED-B", false));  // names match by hash, without regard to case
    manager.FireEvent(UriKey("fired-c", false));
    manager.FireEvent(UriKey("nobody", false));
    manager.Pump();
    // The periodic ones first, the latest registered first; then the latest fired first.
    EXPECT_EQ(trace, (std::vector<std::string>{"periodic-2", "periodic-1", "fired-c", "fired-b", "fired-a"}));
    trace.clear();
    EXPECT_FALSE(manager.Pump());  // fired events ran once per firing
    EXPECT_TRUE(trace.empty());
}

TEST_F(EventManagerTest, UnregisterRemovesFirstEntryOnly) {
    AgentEventPtr twice = Make("twice");
    manager.RegisterPeriodicEvent(twice, 100, 0);
    manager.RegisterPeriodicEvent(twice, 100, 0);
    manager.UnregisterPeriodicEvent(UriKey("twice", false));
    EXPECT_EQ(manager.PeriodicCount(), 1u);
    manager.UnregisterPeriodicEvent(UriKey("missing", false));
    EXPECT_EQ(manager.PeriodicCount(), 1u);
}

TEST_F(EventManagerTest, BodiesMayChangeTheManager) {
    auto* self = new TraceEvent("self", &trace);
    AgentEventPtr event(self);
    self->step = [this] {
        manager.UnregisterPeriodicEvent(UriKey("self", false));
        manager.RegisterEvent(Make("fresh"));
        manager.FireEvent(UriKey("fresh", false));
    };
    manager.RegisterPeriodicEvent(event, 10, 0);
    manager.Pump();
    EXPECT_EQ(trace, (std::vector<std::string>{"self"}));
    manager.Pump();  // what the body fired runs at the next pump
    EXPECT_EQ(trace, (std::vector<std::string>{"self", "fresh"}));
    EXPECT_EQ(manager.PeriodicCount(), 0u);
}

TEST_F(EventManagerTest, FireWakesTheWaiterFromAnotherThread) {
    manager.RegisterEvent(Make("wake"));
    std::thread firing([this] { manager.FireEvent(UriKey("wake", false)); });
    manager.WaitForever();  // returns only because of the fire
    firing.join();
    manager.Pump();
    EXPECT_EQ(trace, (std::vector<std::string>{"wake"}));
}

}  // namespace
}  // namespace Duvaz
