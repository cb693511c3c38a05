#include "System/Diagnostics/ThreadDescription.h"

#include <gtest/gtest.h>
#include <ucontext.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "System/Platform/Crash.h"
#include "System/Diagnostics/testdata/ReportFiles.h"

namespace {

std::string ReadGolden(const char* name) {
    return ReportFiles::ReadFile(std::string(CRASH_GOLDEN_FOLDER) + "/" + name);
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Addresses, offsets and thread ids change from run to run and build to build: a "0x" followed by 8
// or 16 hex digits, and the digits of a "+N" that ends a line, become '#'.
std::string Masked(const std::string& text) {
    std::string out = text;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '0' && out[i + 1] == 'x') {
            size_t n = 0;
            while (i + 2 + n < out.size() && IsHex(out[i + 2 + n])) {
                ++n;
            }
            if (n == 8 || n == 16) {
                out.replace(i + 2, n, n, '#');
            }
        } else if (out[i] == '+') {
            size_t n = 0;
            while (i + 1 + n < out.size() && out[i + 1 + n] >= '0' && out[i + 1 + n] <= '9') {
                ++n;
            }
            if (n > 0 && i + 1 + n < out.size() && out[i + 1 + n] == '\n') {
                out.replace(i + 1, n, "#");
            }
        }
    }
    return out;
}

// Kept whole, so their names are the same in every build (no clones for constant arguments).
#if defined(__clang__)
#define DESCRIBE_KEPT __attribute__((noinline))
#else
#define DESCRIBE_KEPT __attribute__((noinline, noipa))
#endif

std::string Take(char* text) {
    EXPECT_NE(text, nullptr);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

DESCRIBE_KEPT std::string DescribeInner(uint32_t flags, uint32_t limit) {
    std::string text = Take(System_StackCrawl::DescribeThreads(flags, limit, nullptr));
    asm volatile("" ::: "memory");
    return text;
}

DESCRIBE_KEPT std::string DescribeOuter(uint32_t flags, uint32_t limit) {
    std::string text = DescribeInner(flags, limit);
    asm volatile("" ::: "memory");
    return text;
}

std::atomic<bool> g_parked{false};
std::atomic<bool> g_release{false};

// Spins in its own code, so the stop finds it in a known function.
DESCRIBE_KEPT void ParkedInner() {
    g_parked.store(true);
    while (!g_release.load(std::memory_order_relaxed)) {
        asm volatile("pause" ::: "memory");
    }
}

DESCRIBE_KEPT void ParkedOuter() {
    ParkedInner();
    asm volatile("" ::: "memory");
}

TEST(DescribeThreads, TheCallingThreadFromItsCallerMatchesTheGoldenText) {
    const std::string text = DescribeOuter(0, 2);
    EXPECT_EQ(Masked(text), ReadGolden("describe_current.golden")) << text;
    char expectedHeader[64];
    snprintf(expectedHeader, sizeof(expectedHeader), "Thread 0 0x%08x (Current)\n",
             static_cast<unsigned>(Zentrova::Platform::CurrentThreadKernelId()));
    EXPECT_EQ(text.rfind(expectedHeader, 0), 0u) << text;
    // Without a limit the walk goes on to the test's callers.
    const std::string whole = DescribeOuter(0, 0);
    EXPECT_NE(whole.find("DescribeThreads_TheCallingThreadFromItsCallerMatchesTheGoldenText_Test::TestBody()"),
              std::string::npos)
        << whole;
}

TEST(DescribeThreads, EveryThreadIsShownAndTheStoppedOneGoesOn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer holds the stop signal back from a thread that makes no calls";
#endif
    g_parked = false;
    g_release = false;
    std::thread parked(&ParkedOuter);
    while (!g_parked.load()) {
        std::this_thread::yield();
    }
    const std::string text = DescribeOuter(System_StackCrawl::kDescribeAllThreads, 2);
    g_release = true;
    parked.join();  // it was let go

    // One "(Current)", the sections three line feeds apart, the parked thread in its own functions.
    size_t current = 0;
    for (size_t at = text.find("(Current)"); at != std::string::npos; at = text.find("(Current)", at + 1)) {
        ++current;
    }
    EXPECT_EQ(current, 1u) << text;
    EXPECT_EQ(text.compare(text.size() - 3, 3, "\n\n\n"), 0);
    const size_t inner = text.find("(anonymous namespace)::ParkedInner()+");
    ASSERT_NE(inner, std::string::npos) << text;
    const size_t sectionStart = text.rfind("Thread ", inner);
    const size_t sectionEnd = text.find("\n\n\n\n", inner);  // the last frame's line end, then three
    ASSERT_NE(sectionEnd, std::string::npos);
    const std::string section = text.substr(sectionStart, sectionEnd + 4 - sectionStart);
    EXPECT_EQ(Masked(section).substr(Masked(section).find('\n') + 1), ReadGolden("describe_parked.golden"))
        << section;
    // The caller's own section starts at its caller, as alone.
    EXPECT_NE(text.find("(anonymous namespace)::DescribeInner(unsigned int, unsigned int)+"), std::string::npos);
}

TEST(DescribeThreads, ASignalContextStartsAtItsInstruction) {
    ucontext_t context;
    ASSERT_EQ(getcontext(&context), 0);
    const std::string text = Take(System_StackCrawl::DescribeThreads(0, 1, &context));
    // The first frame is the instruction the context holds, inside this test.
    EXPECT_NE(text.find("  0 0x"), std::string::npos) << text;
    EXPECT_NE(text.find("DescribeThreads_ASignalContextStartsAtItsInstruction_Test::TestBody()+"), std::string::npos)
        << text;
}

}  // namespace
