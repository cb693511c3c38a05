// One time scale for wall-clock times and monotonic clocks for intervals.
//
// A wall-clock time is a signed 64-bit count of nanoseconds since 2000-01-01 00:00:00 UTC. It is the
// wall clock read once, when the module first runs, plus the monotonic ticks since, so it never
// jumps while the process runs. Conversions clamp at the ends of their ranges rather than wrap.
// Every call is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zentrova::Time {

// Seconds between 1970-01-01 and 2000-01-01.
inline constexpr int64_t kUnixEpochTo2000 = 946684800;
// 100-nanosecond units between 1601-01-01 and 2000-01-01.
inline constexpr int64_t kFileTimeTo2000 = 125911584000000000;

// Split time in UTC (or local time), in this order.
struct TimeFields {
    int32_t year = 0;
    int32_t month = 0;       // 1-12
    int32_t day = 0;         // 1-31
    int32_t hour = 0;
    int32_t minute = 0;
    int32_t second = 0;
    int32_t nanosecond = 0;  // 0-999999999
    int32_t weekday = 0;     // 0 = Sunday
    int32_t yearday = 0;     // 0-365
};

// Sets the clock base once; every clock call does it when needed.
void InitClock();

// Nanoseconds since 2000-01-01 UTC.
int64_t NowNs();
// Monotonic clocks since the machine started.
uint64_t MonotonicNs();
uint64_t MonotonicUs();
uint64_t MonotonicMs();  // callers that keep 32 bits compare with TickDelta
double MonotonicSeconds();
uint64_t RawTicks();
uint64_t TicksPerSecond();
uint64_t TicksToNs(uint64_t ticks);
// later - earlier for 32-bit counters, modulo 2^32.
uint32_t TickDelta(uint32_t earlier, uint32_t later);

// Calendar fields in UTC of a time; seconds outside the signed 32-bit Unix range are clamped.
void SplitTime(int64_t ns, TimeFields* fields);
// The inverse (fields read as UTC; weekday and yearday are ignored).
int64_t MakeTime(const TimeFields& fields);
bool FieldsEqual(const TimeFields& a, const TimeFields& b);

int64_t ToUnixSeconds(int64_t ns);
int64_t FromUnixSeconds(int64_t seconds);
int64_t ToFileTime(int64_t ns);
int64_t FromFileTime(int64_t fileTime);

// The local time zone's offset from UTC now, in nanoseconds (east positive).
int64_t LocalOffsetNs();
int64_t UtcToLocal(int64_t ns);
int64_t LocalToUtc(int64_t ns);

// "Sat, 01 Jan 2000 00:00:00 GMT" into out (size bytes, always terminated when size > 0).
// Answers the length of the full text (which may exceed size - 1 when out is too small).
size_t FormatHttpDate(int64_t ns, char* out, size_t size);
// Reads an RFC 1123, RFC 850 or asctime date; 0 when the text is none of them.
int64_t ParseHttpDate(const char* text);

}  // namespace Zentrova::Time
