#include "Duvaz/Agent/ElevatedOperations.h"

#include <gtest/gtest.h>

#include <vector>

#include "System/Process/Process.h"

namespace Duvaz {
namespace {

TEST(ElevatedAgent, StartsOnlyWhenMissingAndLooks102Times) {
    const struct {
        const char* what;
        int32_t registeredAtLook;  // 0 the first look, -1 never
        bool starts;
        int32_t refusedAtLook;  // 1 the first look after the start, -1 never
        int32_t result;
        int32_t calls;
        int32_t sleeps;
    } cases[] = {
        {"already registered", 0, true, -1, kElevatedAgentRegistered, 0, 0},
        {"the start fails", -1, false, -1, kElevatedAgentNotFound, 1, 0},
        {"registers at the first look after the start", 1, true, -1, kElevatedAgentRegistered, 1, 1},
        {"registers at the last look", 102, true, -1, kElevatedAgentRegistered, 1, 102},
        {"registers one look too late", 103, true, -1, kElevatedAgentNotFound, 1, 102},
        {"never registers", -1, true, -1, kElevatedAgentNotFound, 1, 102},
        {"refused at the third look", -1, true, 3, kElevatedAgentRefused, 1, 3},
        {"registered before the refusal is seen", 2, true, 2, kElevatedAgentRegistered, 1, 2},
    };
    for (const auto& c : cases) {
        int32_t looks = 0;
        int32_t startCalls = 0;
        std::vector<uint32_t> sleeps;
        ElevatedAgentSteps steps{
            [&] { return c.registeredAtLook >= 0 && looks++ >= c.registeredAtLook; },
            [&] {
                ++startCalls;
                return c.starts;
            },
            [&] { return c.refusedAtLook >= 1 && static_cast<int32_t>(sleeps.size()) >= c.refusedAtLook; },
            [&](uint32_t ms) { sleeps.push_back(ms); }};
        EXPECT_EQ(EnsureElevatedAgent(steps), c.result) << c.what;
        EXPECT_EQ(startCalls, c.calls) << c.what;
        EXPECT_EQ(static_cast<int32_t>(sleeps.size()), c.sleeps) << c.what;
        for (uint32_t ms : sleeps) {
            EXPECT_EQ(ms, 100u) << c.what;
        }
    }
}

TEST(ElevatedAgent, RefusedOnlyOnceTheLaunchEndedDeclinedOrWithTwo) {
    const struct {
        int32_t state;
        int32_t error;
        int32_t exitCode;
        bool refused;
    } cases[] = {
        {Zentrova::Process::kStateEnded, Zentrova::Process::kErrorDeclined, 126, true},
        {Zentrova::Process::kStateEnded, Zentrova::Process::kErrorNone, 2, true},
        {Zentrova::Process::kStateEnded, Zentrova::Process::kErrorNone, 0, false},
        {Zentrova::Process::kStateEnded, Zentrova::Process::kErrorNone, 255, false},
        {Zentrova::Process::kStateRunning, Zentrova::Process::kErrorNone, 2, false},
        {Zentrova::Process::kStateStarting, Zentrova::Process::kErrorNone, 0, false},
    };
    for (const auto& c : cases) {
        Zentrova::Process::LaunchResult launch;
        launch.state = c.state;
        launch.error = c.error;
        launch.exitCode = c.exitCode;
        EXPECT_EQ(EndedRefused(launch), c.refused) << c.state << " " << c.error << " " << c.exitCode;
    }
}

TEST(ElevatedAgent, InitElevatedOperationsSucceeds) { EXPECT_TRUE(InitElevatedOperations()); }

}  // namespace
}  // namespace Duvaz
