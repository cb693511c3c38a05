// Platform services: clock. See Platform.h.
//
// The monotonic tick counter, the wall clock and the system's calendar routines. All calls are
// thread-safe and never raise.
#pragma once

#include <cstdint>

namespace Zentrova::Platform {

// The monotonic tick counter (CLOCK_MONOTONIC); never goes back, does not count suspend time.
uint64_t MonotonicTicks();
// The tick ratio: numerator / denominator nanoseconds per tick.
void TickRatio(uint32_t* numerator, uint32_t* denominator);
// The wall clock (CLOCK_REALTIME) as seconds and microseconds since 1970-01-01 UTC.
void WallClock(int64_t* seconds, int32_t* microseconds);

// Calendar fields as the system's broken-down time: year (full), month 1-12, day 1-31, hour,
// minute, second, day of the week (0 = Sunday), day of the year (0-365).
struct CalendarFields {
    int64_t year = 0;
    int32_t month = 0;
    int32_t day = 0;
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t weekday = 0;
    int32_t yearday = 0;
};
// Seconds since 1970 to UTC (or local) calendar fields; false when the system cannot represent it.
bool UtcCalendar(int64_t unixSeconds, CalendarFields* out);
bool LocalCalendar(int64_t unixSeconds, CalendarFields* out);
// UTC calendar fields to seconds since 1970 (out-of-range fields are normalised, as timegm does);
// false when the result cannot be represented.
bool UtcCalendarToSeconds(const CalendarFields& fields, int64_t* out);

}  // namespace Zentrova::Platform
