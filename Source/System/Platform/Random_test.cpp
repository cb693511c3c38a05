#include "System/Platform/Random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace Zentrova::Platform {
namespace {

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    ASSERT_TRUE(RandomBytes(a.data(), a.size()));
    ASSERT_TRUE(RandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // Every byte value shows up in 4096 random bytes with overwhelming likelihood; a buffer left
    // partly unwritten would keep long runs of zeros.
    int zeros = 0;
    for (unsigned char c : a)
        zeros += c == 0;
    EXPECT_LT(zeros, 64);
    EXPECT_TRUE(RandomBytes(nullptr, 0));
    errno = 0;
    EXPECT_FALSE(RandomBytes(nullptr, 16));
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace Zentrova::Platform
