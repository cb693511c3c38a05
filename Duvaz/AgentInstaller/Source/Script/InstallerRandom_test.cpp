#include "Duvaz/AgentInstaller/Source/Script/InstallerRandom.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

uint32_t Step(uint32_t x) { return x * 1103515245u + 12345u; }

TEST(InstallerRandom, FromZeroTheFirstValueHasAZeroHighHalf) {
    SetInstallerRandomState(0);
    // a = 12345, b = 0xD3DC167E.
    EXPECT_EQ(InstallerRandom(), 0x0000D3DCu);
    EXPECT_EQ(InstallerRandom(), 0xA704D665u);
}

TEST(InstallerRandom, TwoCallsAdvanceTheStateByFourSteps) {
    const uint32_t starts[] = {0xDEADBEEFu, 1u, 0xFFFFFFFFu};
    for (uint32_t start : starts) {
        SCOPED_TRACE(start);
        uint32_t expected = start;
        for (int i = 0; i < 4; ++i)
            expected = Step(expected);
        SetInstallerRandomState(start);
        InstallerRandom();
        InstallerRandom();
        // The next call from the expected state must give the same value as the seam's.
        const uint32_t a = Step(expected);
        const uint32_t b = Step(a);
        EXPECT_EQ(InstallerRandom(), (a & 0xFFFF0000u) | (b >> 16));
    }
    EXPECT_EQ(Step(Step(Step(Step(0xDEADBEEFu)))), 0x7D415B0Bu);
}

// Run in a fresh process by the test below: hands the first value of an untouched state out.
TEST(InstallerRandom, FirstValueOfAFreshProcess) {
    const char* fd = std::getenv("INSTALLER_RANDOM_OUT");
    if (fd == nullptr)
        GTEST_SKIP() << "run by FreshProcessesStartFromUnforeseeableStates";
    const uint32_t value = InstallerRandom();
    ASSERT_EQ(::write(std::atoi(fd), &value, sizeof value), static_cast<ssize_t>(sizeof value));
}

// Processes started in the same millisecond must not produce the same names: the seed comes from
// the kernel, not the clock.
TEST(InstallerRandom, FreshProcessesStartFromUnforeseeableStates) {
    std::set<uint32_t> firsts;
    for (int child = 0; child < 4; ++child) {
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(pipeEnds[0]);
            const std::string fd = std::to_string(pipeEnds[1]);
            ::setenv("INSTALLER_RANDOM_OUT", fd.c_str(), 1);
            ::execl("/proc/self/exe", "installer-random", "--gtest_filter=InstallerRandom.FirstValueOfAFreshProcess",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        uint32_t value = 0;
        EXPECT_EQ(::read(pipeEnds[0], &value, sizeof value), static_cast<ssize_t>(sizeof value));
        ::close(pipeEnds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        firsts.insert(value);
    }
    EXPECT_EQ(firsts.size(), 4u);
}

}  // namespace
