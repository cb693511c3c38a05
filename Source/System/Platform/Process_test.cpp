#include "System/Platform/Process.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace Zentrova::Platform {
namespace {

TEST(PlatformProcess, ParentProcessIdFollowsTheProcessTable) {
    int32_t parent = -1;
    ASSERT_TRUE(ParentProcessId(CurrentProcessId(), &parent));
    EXPECT_EQ(parent, static_cast<int32_t>(::getppid()));
    ASSERT_TRUE(ParentProcessId(1, &parent));
    EXPECT_EQ(parent, 0);  // started by the kernel

    parent = 77;
    EXPECT_FALSE(ParentProcessId(0, &parent));
    EXPECT_FALSE(ParentProcessId(-5, &parent));
    EXPECT_FALSE(ParentProcessId(INT32_MAX, &parent));
    EXPECT_EQ(parent, 77);
}

TEST(PlatformProcess, UserIdsOfAProcess) {
    uint32_t real = 77;
    uint32_t effective = 77;
    ASSERT_TRUE(ProcessUserIds(CurrentProcessId(), &real, &effective));
    EXPECT_EQ(real, static_cast<uint32_t>(::getuid()));
    EXPECT_EQ(effective, static_cast<uint32_t>(::geteuid()));

    real = 77;
    EXPECT_FALSE(ProcessUserIds(0, &real, &effective));
    EXPECT_FALSE(ProcessUserIds(INT32_MAX, &real, &effective));
    EXPECT_EQ(real, 77u);
}

}  // namespace
}  // namespace Zentrova::Platform
