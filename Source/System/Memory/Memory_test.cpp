#include "System/Memory/Memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "System/Module/Module.h"

namespace Zentrova::Memory {
namespace {

TEST(Heap, AllocateZeroFillsOnlyWhenAsked) {
    auto* zeroed = static_cast<unsigned char*>(Allocate(256, kZeroFill));
    ASSERT_NE(zeroed, nullptr);
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(zeroed[k], 0);
    zeroed = static_cast<unsigned char*>(Realloc(zeroed, 1024));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[255], 0);  // contents kept
    Free(zeroed);

    void* block = AllocateBlock(32, kZeroFill);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(block)[31], 0);
    EXPECT_TRUE(FreeBlockChecked(block));
    EXPECT_TRUE(FreeBlockChecked(nullptr));
    FreeBlock(nullptr);
    Free(nullptr);
    Free(nullptr, nullptr);
    void* viaContext = Allocate(reinterpret_cast<void*>(0x1), 8, 0);
    ASSERT_NE(viaContext, nullptr);
    viaContext = Realloc(nullptr, viaContext, 16);
    Free(nullptr, viaContext);
    void* plain = Alloc(10);
    ASSERT_NE(plain, nullptr);
    FreeBlock(plain);
}

TEST(Heap, CopyHandlesOverlapAndFillTakesCountFirst) {
    char text[16] = "abcdefgh";
    EXPECT_EQ(Copy(text + 2, text, 6), text + 2);
    EXPECT_STREQ(text, "ababcdef");
    std::strcpy(text, "abcdefgh");
    Copy(text, text + 2, 7);
    EXPECT_STREQ(text, "cdefgh");
    EXPECT_EQ(Copy(nullptr, nullptr, 0), nullptr);

    char buffer[8] = "1234567";
    Fill(buffer, 3, 'x');
    EXPECT_STREQ(buffer, "xxx4567");
    Fill(buffer, 0, 'y');
    EXPECT_STREQ(buffer, "xxx4567");
}

TEST(SystemValues, PhysicalMemoryRoundsUpToTheUnit) {
    uint64_t memory = GetPhysicalMemory();
    ASSERT_GT(memory, 0u);
    EXPECT_EQ(GetPhysicalMemoryRounded(1), memory);
    const uint64_t mib = 1 << 20;
    uint64_t rounded = GetPhysicalMemoryRounded(mib);
    EXPECT_EQ(rounded % mib, 0u);
    EXPECT_GE(rounded, memory);
    EXPECT_LT(rounded - memory, mib);
    // Memory is a whole number of pages, so rounding to the page size changes nothing.
    EXPECT_EQ(GetPhysicalMemoryRounded(4096), memory);
}

TEST(Paths, NormalizeSeparatorsFollowsTheFirstSeparator) {
    struct Case {
        const char* src;
        size_t size;
        const char* expected;
    };
    const Case cases[] = {
        {"x\\y/z", 64, "x\\y\\z"},
        {"x/y\\z", 64, "x/y/z"},
        {"plain", 64, "plain"},
        {"a/b\\c/d\\e", 64, "a/b/c/d/e"},
        {"\\\\srv/share", 64, "\\\\srv\\share"},
        {"abc/def", 4, "abc"},
        {"abc", 1, ""},
        {nullptr, 8, ""},
    };
    for (const Case& c : cases) {
        char out[64];
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(NormalizeSeparators(c.src, out, c.size), out);
        EXPECT_STREQ(out, c.expected) << (c.src ? c.src : "(null)");
    }
    char out[4];
    EXPECT_EQ(NormalizeSeparators("x", nullptr, 4), nullptr);
    EXPECT_EQ(NormalizeSeparators("x", out, 0), nullptr);
}

TEST(PrintError, WritesTheFormattedTextToStandardError) {
    testing::internal::CaptureStderr();
    PrintError("failed %d times: %s\n", 3, "disk");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed 3 times: disk\n");
}

TEST(Module, IsRegistered) {
    EXPECT_GE(Using::GlobalRegistry().FindId("Zentrova::Memory"), 0);
    [[maybe_unused]] AutoreleasePool pool;  // a scope that holds nothing here
}

}  // namespace
}  // namespace Zentrova::Memory
