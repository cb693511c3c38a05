/*
 * Reads the system clocks and converts between seconds since 1970 and calendar fields. Both
 * conversions to calendar fields go through FromTm, and UtcCalendarToSeconds makes the same offset
 * changes in reverse. Nothing is stored between calls, and the reentrant library forms fill a tm
 * owned by the caller.
 */
#include "System/Platform/Clock.h"

#include <ctime>
#include <limits>

namespace Zentrova::Platform {

namespace {

void FromTm(const struct tm& tm, CalendarFields* out) {
    // Widening before the addition keeps a tm_year near the top of int from overflowing; a tm_year
    // of 70 becomes 1970.
    out->year = int64_t{tm.tm_year} + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->minute = tm.tm_min;
    out->second = tm.tm_sec;
    out->weekday = tm.tm_wday;
    out->yearday = tm.tm_yday;
}

}  // namespace

uint64_t MonotonicTicks() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before they are scaled, so 2 s and 5 ns give 2000000005.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void TickRatio(uint32_t* numerator, uint32_t* denominator) {
    // Ticks are nanoseconds here.
    *numerator = 1;
    *denominator = 1;
}

void WallClock(int64_t* seconds, int32_t* microseconds) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    *seconds = now.tv_sec;
    *microseconds = static_cast<int32_t>(now.tv_nsec / 1000);
}

bool UtcCalendar(int64_t unixSeconds, CalendarFields* out) {
    const time_t seconds = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    if (gmtime_r(&seconds, &tm) == nullptr) {
        return false;
    }
    // Reached only after a successful conversion, so a failed call leaves the caller's fields
    // untouched.
    FromTm(tm, out);
    return true;
}

bool LocalCalendar(int64_t unixSeconds, CalendarFields* out) {
    const time_t seconds = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    if (localtime_r(&seconds, &tm) == nullptr) {
        return false;
    }
    FromTm(tm, out);
    return true;
}

bool UtcCalendarToSeconds(const CalendarFields& fields, int64_t* out) {
    if (fields.year - 1900 > std::numeric_limits<int>::max() ||
        fields.year - 1900 < std::numeric_limits<int>::min()) {
        return false;
    }
    struct tm tm {};
    tm.tm_year = static_cast<int>(fields.year - 1900);
    tm.tm_mon = fields.month - 1;
    tm.tm_mday = fields.day;
    tm.tm_hour = fields.hour;
    tm.tm_min = fields.minute;
    tm.tm_sec = fields.second;
    tm.tm_isdst = 0;
    // No real weekday is -1, which makes it a usable mark for a call that failed.
    tm.tm_wday = -1;
    const time_t seconds = timegm(&tm);
    // timegm answers -1 both for an error and for 1969-12-31 23:59:59; only an error leaves tm_wday alone.
    if (seconds == static_cast<time_t>(-1) && tm.tm_wday == -1) {
        return false;
    }
    *out = seconds;
    return true;
}

}  // namespace Zentrova::Platform
