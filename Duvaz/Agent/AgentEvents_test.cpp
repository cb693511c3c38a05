#include "Duvaz/Agent/AgentEvents.h"

#include <gtest/gtest.h>

#include <vector>

#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Service/ShutdownState.h"

namespace Duvaz {
namespace {

using AsyncTesting::CountOf;
using AsyncTesting::ReadLogs;

uint32_t g_now = 5000;
uint32_t FakeClock() { return g_now; }

bool g_networkUp = true;
bool NetworkProbe() { return g_networkUp; }

bool g_hasClient = false;
int g_validations = 0;
bool HasClient() { return g_hasClient; }
void Validate() { ++g_validations; }

// What the engine was told of the network.
struct RecordingSession {
    std::vector<const char*> calls;
};

// The events act on the process-wide manager, engine and flags; each test leaves them as it found them.
class AgentEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 5000;
        g_networkUp = true;
        g_hasClient = false;
        g_validations = 0;
        events.SetClock(FakeClock);
        SetNetworkProbe(NetworkProbe);
        SetClientHooks(HasClient, Validate);
        SetOffline(false);
        DownloadEngine::CreateInstance(engine_);
        engine_->SetNetworkHook([this](bool down) { session.calls.push_back(down ? "pause" : "resume"); });
    }
    void TearDown() override {
        for (const UriKey* key : {&NetworkEventKey(), &AuthValidationEventKey(), &ShutdownEventKey()}) {
            while (events.PeriodicResolution(*key) >= 0) {
                events.UnregisterPeriodicEvent(*key);
            }
        }
        engine_->SetNetworkHook(nullptr);
        engine_.Reset();
        DownloadEngine::DestroyInstance();
        SetNetworkProbe(nullptr);
        SetClientHooks(nullptr, nullptr);
        SetOffline(false);
        events.SetClock(nullptr);
        GetShutdownState().shutdownRequested = false;
    }

    EventManager& events = EventManager::Instance();
    RecordingSession session;

private:
    DownloadEngine::Ptr engine_;
};

TEST_F(AgentEventsTest, OnlyAChangeOfTheNetworkActs) {
    events.RegisterPeriodicEvent(AgentEventPtr(new AgentNetworkConnectionEvent), 60000, 0);
    const struct {
        bool up;
        int64_t resolution;
        std::vector<const char*> calls;
    } steps[] = {
        {true, 60000, {}},  // starts online: nothing to do
        {false, 15000, {"pause"}},
        {false, 15000, {"pause"}},
        {true, 60000, {"pause", "resume"}},
        {true, 60000, {"pause", "resume"}},
    };
    for (const auto& step : steps) {
        g_networkUp = step.up;
        g_now += 60001;
        EXPECT_TRUE(events.Pump());
        EXPECT_EQ(IsNetworkUp(), step.up);
        EXPECT_EQ(events.PeriodicResolution(NetworkEventKey()), step.resolution) << step.up;
        EXPECT_EQ(session.calls, step.calls) << step.up;
    }
}

TEST_F(AgentEventsTest, NoClientLeftStopsTheAgentTenSecondsLater) {
    const std::string why = "No authorized client has been seen for 10 s: Duvaz ends itself\n";
    const size_t toldBefore = CountOf(ReadLogs("Duvaz"), why);
    events.RegisterPeriodicEvent(AgentEventPtr(new AgentAuthValidationEvent), 10000, 0);
    events.Pump();
    EXPECT_EQ(g_validations, 1);
    EXPECT_EQ(events.PeriodicResolution(ShutdownEventKey()), 10000) << "the shutdown event was not registered";
    g_now += 9999;
    events.Pump();
    EXPECT_FALSE(GetShutdownState().shutdownRequested);
    g_now += 1;
    events.Pump();
    EXPECT_TRUE(GetShutdownState().shutdownRequested);
    EXPECT_EQ(CountOf(ReadLogs("Duvaz"), why), toldBefore + 1) << "the log says why the agent ends";
    g_now += 1;
    events.Pump();  // the next validation, with the stop under way
    EXPECT_EQ(g_validations, 2);
    EXPECT_EQ(events.PeriodicCount(), 2u) << "a second shutdown event";
}

TEST_F(AgentEventsTest, AClientThatComesBackCancelsTheShutdown) {
    const size_t toldBefore = CountOf(ReadLogs("Duvaz"), "Duvaz ends itself");
    events.RegisterPeriodicEvent(AgentEventPtr(new AgentAuthValidationEvent), 10000, 60000);
    g_hasClient = true;
    g_now += 60000;
    events.Pump();
    EXPECT_EQ(g_validations, 1);
    EXPECT_EQ(events.PeriodicResolution(ShutdownEventKey()), -1) << "a client is left";

    g_hasClient = false;
    g_now += 10001;
    events.Pump();
    ASSERT_EQ(events.PeriodicResolution(ShutdownEventKey()), 10000);
    g_hasClient = true;  // back before the shutdown event runs
    g_now += 10000;
    events.Pump();
    EXPECT_FALSE(GetShutdownState().shutdownRequested);
    EXPECT_EQ(events.PeriodicResolution(ShutdownEventKey()), -1) << "the shutdown event removes itself";
    EXPECT_EQ(CountOf(ReadLogs("Duvaz"), "Duvaz ends itself"), toldBefore);
}

}  // namespace
}  // namespace Duvaz
