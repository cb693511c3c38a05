#include "Duvaz/Agent/ElevatedOperations.h"

#include <gtest/gtest.h>

#include <vector>

namespace Duvaz {
namespace {

TEST(ElevatedAgent, StartsOnlyWhenMissingAndLooks102Times) {
    const struct {
        const char* what;
        int32_t registeredAtLook;  // 0 the first look, -1 never
        bool starts;
        int32_t result;
        int32_t calls;
        int32_t sleeps;
    } cases[] = {
        {"already registered", 0, true, kElevatedAgentRegistered, 0, 0},
        {"the start fails", -1, false, kElevatedAgentNotFound, 1, 0},
        {"registers at the first look after the start", 1, true, kElevatedAgentRegistered, 1, 1},
        {"registers at the last look", 102, true, kElevatedAgentRegistered, 1, 102},
        {"registers one look too late", 103, true, kElevatedAgentNotFound, 1, 102},
        {"never registers", -1, true, kElevatedAgentNotFound, 1, 102},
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
            [&](uint32_t ms) { sleeps.push_back(ms); }};
        EXPECT_EQ(EnsureElevatedAgent(steps), c.result) << c.what;
        EXPECT_EQ(startCalls, c.calls) << c.what;
        EXPECT_EQ(static_cast<int32_t>(sleeps.size()), c.sleeps) << c.what;
        for (uint32_t ms : sleeps) {
            EXPECT_EQ(ms, 100u) << c.what;
        }
    }
}

TEST(ElevatedAgent, InitElevatedOperationsSucceeds) { EXPECT_TRUE(InitElevatedOperations()); }

}  // namespace
}  // namespace Duvaz
