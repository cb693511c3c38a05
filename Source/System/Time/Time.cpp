#include "System/Time/Time.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "System/Platform/Clock.h"

namespace Zentrova::Time {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

struct ClockBase {
    uint64_t baseTicks = 0;
    int64_t wallBaseNs = 0;
    uint32_t numerator = 1;
    uint32_t denominator = 1;
    double nsPerTick = 1.0;
    double usPerTick = 0.001;
    double msPerTick = 0.000001;
    double secondsPerTick = 0.000000001;
    uint64_t ticksPerSecond = 1000000000;
};

ClockBase MakeBase() {
    ClockBase base;
    int64_t seconds = 0;
    int32_t microseconds = 0;
    base.baseTicks = Platform::MonotonicTicks();
    Platform::WallClock(&seconds, &microseconds);
    base.wallBaseNs = (seconds - kUnixEpochTo2000) * kNsPerSecond + int64_t{microseconds} * 1000;
    Platform::TickRatio(&base.numerator, &base.denominator);
    if (base.numerator == 0 || base.denominator == 0) {
        base.numerator = base.denominator = 1;
    }
    base.nsPerTick = static_cast<double>(base.numerator) / base.denominator;
    base.usPerTick = base.nsPerTick * 0.001;
    base.msPerTick = base.nsPerTick * 1e-6;
    base.secondsPerTick = base.nsPerTick * 1e-9;
    base.ticksPerSecond = static_cast<uint64_t>(1e9 / base.nsPerTick);
    return base;
}

// The base is set by the first clock call of any thread; the static's guard makes that safe even
// when two threads get there at once.
const ClockBase& Base() {
    static const ClockBase base = MakeBase();
    return base;
}

int64_t Clamp64(__int128 value) {
    if (value > std::numeric_limits<int64_t>::max()) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value < std::numeric_limits<int64_t>::min()) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

// Integer tick scaling keeps full precision where a double would lose it after about 104 days.
uint64_t ScaleTicks(uint64_t ticks, uint64_t divisor) {
    const ClockBase& base = Base();
    const unsigned __int128 scaled = static_cast<unsigned __int128>(ticks) * base.numerator / base.denominator;
    return static_cast<uint64_t>(scaled / divisor);
}

int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Bounded reads of a date text: offsets past the end read as '\0'.
class DateText {
public:
    explicit DateText(const char* text) : text_(text), length_(std::strlen(text)) {}
    size_t Length() const { return length_; }
    char At(size_t offset) const { return offset < length_ ? text_[offset] : '\0'; }
    bool IsDigit(size_t offset) const { return At(offset) >= '0' && At(offset) <= '9'; }

    // The decimal number at offset (leading blanks skipped); -1 when there is no digit.
    int32_t Number(size_t offset) const {
        while (At(offset) == ' ') {
            ++offset;
        }
        if (!IsDigit(offset)) {
            return -1;
        }
        int32_t value = 0;
        for (int digits = 0; IsDigit(offset) && digits < 9; ++offset, ++digits) {
            value = value * 10 + (At(offset) - '0');
        }
        return value;
    }

    // 1-12 for "Jan" to "Dec" at offset (any letter case), -1 when none.
    int32_t Month(size_t offset) const {
        for (int32_t month = 0; month < 12; ++month) {
            bool same = true;
            for (size_t i = 0; i < 3 && same; ++i) {
                const char a = At(offset + i);
                const char b = kMonthNames[month][i];
                same = a != '\0' && (a | 0x20) == (b | 0x20);
            }
            if (same) {
                return month + 1;
            }
        }
        return -1;
    }

private:
    const char* text_;
    size_t length_;
};

}  // namespace

void InitClock() {
    Base();
}

int64_t NowNs() {
    const ClockBase& base = Base();
    const uint64_t elapsed = Platform::MonotonicTicks() - base.baseTicks;
    return Clamp64(__int128{base.wallBaseNs} +
                   static_cast<__int128>(static_cast<unsigned __int128>(elapsed) * base.numerator /
                                         base.denominator));
}

uint64_t MonotonicNs() {
    return ScaleTicks(Platform::MonotonicTicks(), 1);
}

uint64_t MonotonicUs() {
    return ScaleTicks(Platform::MonotonicTicks(), 1000);
}

uint64_t MonotonicMs() {
    return ScaleTicks(Platform::MonotonicTicks(), 1000000);
}

double MonotonicSeconds() {
    return static_cast<double>(Platform::MonotonicTicks()) * Base().secondsPerTick;
}

uint64_t RawTicks() {
    return Platform::MonotonicTicks();
}

uint64_t TicksPerSecond() {
    return Base().ticksPerSecond;
}

uint64_t TicksToNs(uint64_t ticks) {
    return ScaleTicks(ticks, 1);
}

uint32_t TickDelta(uint32_t earlier, uint32_t later) {
    return later - earlier;
}

void SplitTime(int64_t ns, TimeFields* fields) {
    const int64_t seconds2000 = FloorDiv(ns, kNsPerSecond);
    int64_t unixSeconds = seconds2000 + kUnixEpochTo2000;  // cannot overflow: |seconds2000| < 2^34
    if (unixSeconds > std::numeric_limits<int32_t>::max()) {
        unixSeconds = std::numeric_limits<int32_t>::max();
    } else if (unixSeconds < std::numeric_limits<int32_t>::min()) {
        unixSeconds = std::numeric_limits<int32_t>::min();
    }
    Platform::CalendarFields calendar;
    Platform::UtcCalendar(unixSeconds, &calendar);
    fields->year = static_cast<int32_t>(calendar.year);
    fields->month = calendar.month;
    fields->day = calendar.day;
    fields->hour = calendar.hour;
    fields->minute = calendar.minute;
    fields->second = calendar.second;
    fields->nanosecond = static_cast<int32_t>((ns % kNsPerSecond + kNsPerSecond) % kNsPerSecond);
    fields->weekday = calendar.weekday;
    fields->yearday = calendar.yearday;
}

int64_t MakeTime(const TimeFields& fields) {
    Platform::CalendarFields calendar;
    calendar.year = fields.year;
    calendar.month = fields.month;
    calendar.day = fields.day;
    calendar.hour = fields.hour;
    calendar.minute = fields.minute;
    calendar.second = fields.second;
    int64_t unixSeconds = 0;
    if (!Platform::UtcCalendarToSeconds(calendar, &unixSeconds)) {
        return fields.year < 2000 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return Clamp64((__int128{unixSeconds} - kUnixEpochTo2000) * kNsPerSecond + fields.nanosecond);
}

bool FieldsEqual(const TimeFields& a, const TimeFields& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.nanosecond == b.nanosecond &&
           a.weekday == b.weekday && a.yearday == b.yearday;
}

int64_t ToUnixSeconds(int64_t ns) {
    return FloorDiv(ns, kNsPerSecond) + kUnixEpochTo2000;
}

int64_t FromUnixSeconds(int64_t seconds) {
    return Clamp64((__int128{seconds} - kUnixEpochTo2000) * kNsPerSecond);
}

int64_t ToFileTime(int64_t ns) {
    return FloorDiv(ns, 100) + kFileTimeTo2000;
}

int64_t FromFileTime(int64_t fileTime) {
    return Clamp64((__int128{fileTime} - kFileTimeTo2000) * 100);
}

int64_t LocalOffsetNs() {
    // The local calendar fields of this second read back as if they were UTC: their distance from
    // this second is the zone's offset, across year ends and leap years alike.
    const int64_t now = ToUnixSeconds(NowNs());
    Platform::CalendarFields local;
    int64_t localAsUtc = 0;
    if (!Platform::LocalCalendar(now, &local) || !Platform::UtcCalendarToSeconds(local, &localAsUtc)) {
        return 0;
    }
    return (localAsUtc - now) * kNsPerSecond;
}

int64_t UtcToLocal(int64_t ns) {
    return Clamp64(__int128{ns} + LocalOffsetNs());
}

int64_t LocalToUtc(int64_t ns) {
    return Clamp64(__int128{ns} - LocalOffsetNs());
}

size_t FormatHttpDate(int64_t ns, char* out, size_t size) {
    TimeFields fields;
    SplitTime(ns, &fields);
    const char* day = kDayNames[(fields.weekday % 7 + 7) % 7];
    const char* month = kMonthNames[((fields.month - 1) % 12 + 12) % 12];
    char empty[1];
    if (out == nullptr || size == 0) {
        out = empty;
        size = 1;
    }
    const int written = std::snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", day, fields.day, month,
                                      fields.year, fields.hour, fields.minute, fields.second);
    return written < 0 ? 0 : static_cast<size_t>(written);
}

int64_t ParseHttpDate(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    DateText date(text);
    size_t base = 0;
    size_t dayAt = 0;
    size_t monthAt = 0;
    size_t yearAt = 0;
    size_t timeAt = 0;
    if (date.At(3) == ' ') {  // asctime: "Sun Nov  6 08:49:37 1994"
        dayAt = 8, monthAt = 4, timeAt = 11, yearAt = 20;
    } else if (date.At(3) == ',') {  // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
        dayAt = 5, monthAt = 8, yearAt = 12, timeAt = 17;
    } else {  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        const char* comma = std::strchr(text, ',');
        if (comma == nullptr || std::strlen(comma) != 24) {
            return 0;
        }
        base = static_cast<size_t>(comma - text);
        dayAt = 2, monthAt = 5, yearAt = 9, timeAt = 12;
    }
    TimeFields fields;
    fields.day = date.Number(base + dayAt);
    fields.month = date.Month(base + monthAt);
    fields.hour = date.Number(base + timeAt);
    fields.minute = date.Number(base + timeAt + 3);
    fields.second = date.Number(base + timeAt + 6);
    fields.year = date.Number(base + yearAt);
    // A missing field or month name is a text of none of the forms, not a date to normalise.
    if (fields.day < 0 || fields.month < 0 || fields.hour < 0 || fields.minute < 0 || fields.second < 0 ||
        fields.year < 0) {
        return 0;
    }
    if (!date.IsDigit(base + yearAt + 2)) {
        fields.year += fields.year < 69 ? 2000 : 1900;
    }
    return MakeTime(fields);
}

}  // namespace Zentrova::Time
