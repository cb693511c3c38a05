#include "Shared/Shared/Util/Numbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

TEST(Numbers, ParsesDecimalLikeTheStandardLibrary) {
    EXPECT_EQ(Shared::StringToInt("  -42abc"), -42);
    EXPECT_EQ(Shared::StringToInt(std::string("17")), 17);
    EXPECT_EQ(Shared::StringToInt(Zentrova::Util::SharedString("x1")), 0);
    EXPECT_EQ(Shared::StringToInt(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(Shared::StringToInt64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(Shared::StringToInt64(std::string("-5000000000")), -5000000000LL);
    EXPECT_EQ(Shared::StringToInt64(Zentrova::Util::SharedString("12")), 12);
}

TEST(Numbers, ReadsHexadecimalFromTheLastDigitBack) {
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"ff", 255},
        {"1A2b", 6699},
        {"7", 7},
        {"", 0},
        {"fg", 0xf0},  // a non-digit counts as 0
        {"ffffffffffffffff", UINT64_MAX},
        {"1ffffffffffffffff", UINT64_MAX},  // only the last sixteen can matter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Shared::HexToInt64(c.text), c.value) << c.text;
        EXPECT_EQ(Shared::HexToInt64(std::string(c.text)), c.value) << c.text;
    }
    EXPECT_EQ(Shared::HexToInt64(static_cast<const char*>(nullptr)), 0u);
}

TEST(Numbers, FormatsTexts) {
    EXPECT_EQ(Shared::Int64ToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Shared::Int64ToHex(0xDEADBEEFull), "deadbeef");
    EXPECT_EQ(Shared::Int64ToHex(UINT64_MAX), "ffffffffffffffff");
    EXPECT_EQ(Shared::DoubleToString(2.0 / 3.0), "0.67");
    EXPECT_EQ(Shared::DoubleToString(-1.005e3), "-1005.00");
}

TEST(Numbers, GroupsThousands) {
    const struct {
        int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},       {123, "123"},          {1000, "1,000"},   {1234567, "1,234,567"},
        {-123, "-123"}, {-123456, "-123,456"}, {-1234, "-1,234"}, {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Shared::Int64ToGroupedString(c.value), c.text) << c.value;
    }
}

TEST(Numbers, BufferFormattersWriteOnlyWhatFits) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(Shared::Int64ToString(1234567, buffer, sizeof(buffer)), buffer);
    EXPECT_STREQ(buffer, "1234567");

    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(Shared::Int64ToString(12345678, buffer, sizeof(buffer)),
              nullptr);  // no room for the terminator
    EXPECT_EQ(buffer[0], 'x');

    EXPECT_EQ(Shared::Int64ToHex(0xabc, buffer, 4), buffer);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(Shared::Int64ToHex(0xabcd, buffer, 4), nullptr);
    EXPECT_EQ(Shared::DoubleToString(1.5, buffer, 5), buffer);
    EXPECT_STREQ(buffer, "1.50");
    EXPECT_EQ(Shared::DoubleToString(10.5, buffer, 5), nullptr);
    EXPECT_EQ(Shared::DoubleToString(1.5, nullptr, 5), nullptr);
}

}  // namespace
