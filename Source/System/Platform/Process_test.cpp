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

}  // namespace
}  // namespace Zentrova::Platform
