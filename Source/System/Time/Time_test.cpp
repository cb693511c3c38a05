#include "System/Time/Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace Zentrova::Time {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kSecond = 1000000000;

TimeFields Fields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                  int32_t nanosecond = 0) {
    TimeFields fields;
    fields.year = year;
    fields.month = month;
    fields.day = day;
    fields.hour = hour;
    fields.minute = minute;
    fields.second = second;
    fields.nanosecond = nanosecond;
    return fields;
}

std::string Format(int64_t ns) {
    char text[64];
    FormatHttpDate(ns, text, sizeof(text));
    return text;
}

TEST(TimeConversions, UnixAndFileTimesFloorAndClamp) {
    struct Case {
        int64_t value;
        int64_t expected;
        int64_t (*convert)(int64_t);
    };
    const Case cases[] = {
        {0, 946684800, &ToUnixSeconds},
        {-1, 946684799, &ToUnixSeconds},
        {kSecond, 946684801, &ToUnixSeconds},
        {946684800, 0, &FromUnixSeconds},
        {946684801, kSecond, &FromUnixSeconds},
        {kMax, kMax, &FromUnixSeconds},
        {kMin, kMin, &FromUnixSeconds},
        {0, 125911584000000000, &ToFileTime},
        {-1, 125911583999999999, &ToFileTime},
        {125911584000000001, 100, &FromFileTime},
        {kMax, kMax, &FromFileTime},
        {kMin, kMin, &FromFileTime},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.convert(c.value), c.expected) << c.value;
    }
}

TEST(TimeConversions, SplitAndMakeAreInverse) {
    TimeFields split;
    SplitTime(0, &split);
    EXPECT_TRUE(FieldsEqual(split, [] {
        TimeFields f = Fields(2000, 1, 1, 0, 0, 0);
        f.weekday = 6;  // a Saturday
        return f;
    }()));

    SplitTime(-1, &split);
    EXPECT_EQ(split.year, 1999);
    EXPECT_EQ(split.month, 12);
    EXPECT_EQ(split.day, 31);
    EXPECT_EQ(split.second, 59);
    EXPECT_EQ(split.nanosecond, 999999999);
    EXPECT_EQ(split.yearday, 364);

    const int64_t leapDay = MakeTime(Fields(2024, 2, 29, 13, 14, 15, 123456789));
    SplitTime(leapDay, &split);
    EXPECT_EQ(split.month, 2);
    EXPECT_EQ(split.day, 29);
    EXPECT_EQ(split.hour, 13);
    EXPECT_EQ(split.nanosecond, 123456789);
    EXPECT_EQ(split.weekday, 4);  // a Thursday
    EXPECT_EQ(split.yearday, 59);
    EXPECT_EQ(MakeTime(split), leapDay);
    EXPECT_EQ(MakeTime(Fields(1970, 1, 1, 0, 0, 0)), -946684800 * kSecond);
}

TEST(TimeConversions, SplitClampsToThe32BitUnixRange) {
    TimeFields split;
    SplitTime(kMax, &split);
    EXPECT_EQ(split.year, 2038);
    EXPECT_EQ(split.month, 1);
    EXPECT_EQ(split.day, 19);
    SplitTime(kMin, &split);
    EXPECT_EQ(split.year, 1901);
    EXPECT_EQ(split.month, 12);
    EXPECT_EQ(split.day, 13);
    EXPECT_GE(split.nanosecond, 0);
}

TEST(TimeConversions, LocalOffsetFollowsTheZone) {
    const char* saved = std::getenv("TZ");
    const std::string old = saved != nullptr ? saved : "";
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(LocalOffsetNs(), -5 * 3600 * kSecond);
    EXPECT_EQ(UtcToLocal(0), -5 * 3600 * kSecond);
    EXPECT_EQ(LocalToUtc(UtcToLocal(12345)), 12345);
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(LocalOffsetNs(), 0);
    if (saved != nullptr) {
        setenv("TZ", old.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(TimeClocks, WallClockAndMonotonicClocksAgree) {
    const int64_t now = NowNs();
    const int64_t system = static_cast<int64_t>(std::time(nullptr));
    EXPECT_LE(std::llabs(ToUnixSeconds(now) - system), 2);

    const uint64_t ms = MonotonicMs();
    const uint64_t ns = MonotonicNs();
    EXPECT_GE(ns / 1000000, ms);
    EXPECT_LE(ns / 1000000 - ms, 1000u);
    EXPECT_GE(MonotonicUs(), ns / 1000);
    EXPECT_GE(NowNs(), now);
    EXPECT_EQ(TicksToNs(TicksPerSecond()), 1000000000u);
    EXPECT_GT(MonotonicSeconds(), 0.0);
}

TEST(TimeClocks, TickDeltaWrapsOnce) {
    EXPECT_EQ(TickDelta(0xFFFFFFF0u, 0x10u), 32u);
    EXPECT_EQ(TickDelta(5, 7), 2u);
}

TEST(HttpDate, FormatsInUtcWithEnglishNames) {
    EXPECT_EQ(Format(0), "Sat, 01 Jan 2000 00:00:00 GMT");
    EXPECT_EQ(Format(MakeTime(Fields(1994, 11, 6, 8, 49, 37))), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(Format(MakeTime(Fields(2031, 12, 31, 23, 59, 59, 999999999))), "Wed, 31 Dec 2031 23:59:59 GMT");

    char small[8];
    EXPECT_EQ(FormatHttpDate(0, small, sizeof(small)), 29u);
    EXPECT_STREQ(small, "Sat, 01");
    EXPECT_EQ(FormatHttpDate(0, nullptr, 0), 29u);
}

TEST(HttpDate, ParsesTheThreeForms) {
    const int64_t expected = MakeTime(Fields(1994, 11, 6, 8, 49, 37));
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
    EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
    EXPECT_EQ(ParseHttpDate("sun, 06 NOV 1994 08:49:37 GMT"), expected);

    EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-68 08:49:37 GMT"), MakeTime(Fields(2068, 11, 6, 8, 49, 37)));
    EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-69 08:49:37 GMT"), MakeTime(Fields(1969, 11, 6, 8, 49, 37)));
}

TEST(HttpDate, FormatThenParseRoundTrips) {
    for (int64_t ns : {int64_t{0}, 1234567 * kSecond, -86400 * 400 * kSecond, 1100000000 * kSecond}) {
        EXPECT_EQ(ParseHttpDate(Format(ns).c_str()), ns) << Format(ns);
    }
}

TEST(HttpDate, BadInputAnswersZero) {
    const char* cases[] = {
        nullptr,
        "",
        "Sun",
        "garbage without a comma",
        "Sun, 06 Foo 1994 08:49:37 GMT",   // unknown month
        "Sun, 06 Nov 19",                   // cut short
        "Sun, xx Nov 1994 08:49:37 GMT",   // day is no number
        "Sun, 06 Nov 1994 ab:49:37 GMT",   // hour is no number
        "Sunday, 06-Nov-94 08:49:37 GMT ",  // RFC 850 of the wrong length
        "Sunday, 06-Nov-94",
        "Sun Nov  6 08:49:37",             // asctime without year
    };
    for (const char* text : cases) {
        EXPECT_EQ(ParseHttpDate(text), 0) << (text != nullptr ? text : "(null)");
    }
}

}  // namespace
}  // namespace Zentrova::Time
