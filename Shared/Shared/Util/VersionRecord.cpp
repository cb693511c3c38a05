/*
 * Parses, orders and prints six-number version records and fills one with the running system's
 * version. Text goes through a small reader that mimics the %d conversion, and the partial parsers
 * collect numbers in local storage first, so a failed parse leaves the record as it was. All
 * comparisons end in one member function that walks the fields in a fixed order. The functions
 * keep no shared state of their own.
 */
#include "Shared/Shared/Util/VersionRecord.h"

#include <cctype>
#include <climits>

#include "System/String/String.h"
#include "System/System/System.h"

namespace Shared {

namespace {

constexpr size_t kTextBuffer = 1024;

// One "%d" conversion: leading blanks, an optional sign, at least one digit. Values beyond 32 bits
// saturate.
bool ReadInt(const char*& at, int32_t* out) {
    const char* p = at;
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    // A sign without a digit fails, so "-x" reads nothing and the caller's position stays where it
    // was.
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    int64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        // Stops accumulating once the value is past 2^31, so the 64-bit sum cannot overflow, while
        // the loop still consumes the remaining digits. For "99999999999" it stops at 9999999999,
        // which is then clamped to INT32_MAX.
        if (value <= int64_t{INT32_MAX} + 1) {
            value = value * 10 + (*p - '0');
        }
    }
    value = negative ? -value : value;
    *out = static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
    at = p;
    return true;
}

// count numbers separated by '.'; true only when all were read.
bool ReadDotted(const char* text, int32_t* numbers, int count) {
    if (text == nullptr) {
        return false;
    }
    const char* at = text;
    for (int i = 0; i < count; ++i) {
        // The position advances past a dot only between numbers; the first number has none before
        // it.
        if (i > 0 && *at++ != '.') {
            return false;
        }
        // Numbers read before a failure are already stored, which is why the callers for four and
        // two numbers pass a local array.
        if (!ReadInt(at, &numbers[i])) {
            return false;
        }
    }
    return true;
}

// Compares instead of subtracting, since a difference such as INT32_MIN - 1 would overflow.
int Order(int32_t a, int32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Takes four values whatever the format needs; a shorter format uses the leading ones and ignores
// the rest.
std::string Format(const char* format, int32_t a, int32_t b, int32_t c, int32_t d) {
    char text[kTextBuffer];
    Zentrova::String::Printf(text, sizeof(text), format, a, b, c, d);
    return text;
}

}  // namespace

void VersionRecord::Clear() { *this = VersionRecord(); }

void VersionRecord::Clear(VersionRecord* record) {
    if (record != nullptr) {
        record->Clear();
    }
}

void VersionRecord::Set(int32_t major_, int32_t minor_, int32_t build_, int32_t revision_, int32_t spMajor,
                        int32_t spMinor) {
    major = major_;
    minor = minor_;
    build = build_;
    revision = revision_;
    servicePackMajor = spMajor;
    servicePackMinor = spMinor;
}

// The order matters: clearing first leaves unread fields at 0, and reading the build text last
// lets it replace the third number. "1.2.3" fails as four numbers, then gives 1 and 2 as two, and
// its 3 is dropped.
void VersionRecord::Parse(const char* version, const char* buildText) {
    Clear();
    if (!ParseFour(version)) {
        ParseTwo(version);
    }
    ParseBuild(buildText);
}

void VersionRecord::Parse(const std::string& version, const std::string& buildText) {
    Parse(version.c_str(), buildText.c_str());
}

bool VersionRecord::ParseFour(const char* text) {
    int32_t numbers[4];
    if (!ReadDotted(text, numbers, 4)) {
        return false;
    }
    major = numbers[0];
    minor = numbers[1];
    build = numbers[2];
    revision = numbers[3];
    return true;
}

bool VersionRecord::ParseTwo(const char* text) {
    int32_t numbers[2];
    if (!ReadDotted(text, numbers, 2)) {
        return false;
    }
    major = numbers[0];
    minor = numbers[1];
    return true;
}

// Can write straight into the field, because ReadInt stores a number only when it succeeds.
bool VersionRecord::ParseBuild(const char* text) { return ReadDotted(text, &build, 1); }

int VersionRecord::Compare(const VersionRecord& other) const {
    // The fourth number, the revision, counts after the service pack.
    const int32_t VersionRecord::*const order[6] = {&VersionRecord::major,
                                                    &VersionRecord::minor,
                                                    &VersionRecord::build,
                                                    &VersionRecord::servicePackMajor,
                                                    &VersionRecord::servicePackMinor,
                                                    &VersionRecord::revision};
    for (const auto field : order) {
        if (const int result = Order(this->*field, other.*field); result != 0) {
            return result;
        }
    }
    return 0;
}

int VersionRecord::Compare(const VersionRecord& a, const VersionRecord& b) { return a.Compare(b); }

int VersionRecord::CompareWith(int32_t major_, int32_t minor_, int32_t build_, int32_t revision_,
                               int32_t spMajor, int32_t spMinor) const {
    VersionRecord other;
    other.Set(major_, minor_, build_, revision_, spMajor, spMinor);
    return Compare(other);
}

std::string VersionRecord::ToString() const { return Format("%d.%d.%d.%d", major, minor, build, revision); }
std::string VersionRecord::ToShortString() const { return Format("%d.%d", major, minor, 0, 0); }
std::string VersionRecord::ToBuildString() const { return Format("%d", build, 0, 0, 0); }

bool DecodeVersionWord(uint32_t word, int32_t* major, int32_t* minor, int32_t* build) {
    // Checked before any output is written. 0x1039 gives major 10 * 1 + 0 = 10, minor 3 and build
    // 9; digits above 9 are not rejected, so 0x103F gives build 15.
    if (word > 0x103F) {
        return false;
    }
    *major = static_cast<int32_t>(10 * ((word >> 12) & 0xF) + ((word >> 8) & 0xF));
    *minor = static_cast<int32_t>((word >> 4) & 0xF);
    *build = static_cast<int32_t>(word & 0xF);
    return true;
}

void GetOSVersion(OSVersionRecord* out) {
    if (out == nullptr) {
        return;
    }
    out->Clear();
    // Clear belongs to the base record and resets its six fields only, so this one has to be set
    // separately.
    out->kind = 4;
    // This system has no packed version word: its three numbers are the separate queries.
    Zentrova::System::OsVersion system;
    // When the query fails the record stays at zeros, and the text form then reads 0.0.0 after the
    // name.
    if (Zentrova::System::GetOsVersion(&system)) {
        out->major = system.major;
        out->minor = system.minor;
        out->build = system.third;
    }
}

OSVersionRecord GetOSVersion() {
    OSVersionRecord record;
    GetOSVersion(&record);
    return record;
}

std::string GetOSVersionString() {
    const OSVersionRecord version = GetOSVersion();
    char text[kTextBuffer];
    Zentrova::String::Printf(text, sizeof(text), "Linux %d.%d.%d", version.major, version.minor,
                             version.build);
    return text;
}

}  // namespace Shared
