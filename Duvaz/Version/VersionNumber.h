// The small value types the whole agent uses to talk about versions: the four-part version number,
// the four-character program and component code, the record of one found component with its map
// order, and the taking of two numbers out of a name. Plain values: no locks, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Version {

// Four signed parts, major first. The unset value has all four at -1; failed parses and reads give it.
struct VersionNumber {
    int32_t major = -1;
    int32_t minor = -1;
    int32_t revision = -1;
    int32_t build = -1;

    constexpr VersionNumber() = default;
    constexpr VersionNumber(int32_t major_, int32_t minor_, int32_t revision_, int32_t build_)
        : major(major_), minor(minor_), revision(revision_), build(build_) {}
    explicit VersionNumber(const int32_t parts[4]) { SetParts(parts); }

    static const VersionNumber Unset;

    void SetParts(const int32_t parts[4]);
    // Copies the four parts out and answers parts; a null array is left alone and null answered.
    int32_t* GetParts(int32_t* parts) const;
    // The part at index 0 (major) to 3 (build); other indexes are a caller's fault.
    int32_t& Part(int index);
    int32_t Part(int index) const;
    void Fill(int32_t value);
    // All four parts are 0 or more.
    bool IsValid() const { return major >= 0 && minor >= 0 && revision >= 0 && build >= 0; }

    // "%d.%d.%d.%d" (leading blanks allowed, anything after the fourth number ignored); fewer than
    // four numbers, a negative part, a null or an empty text give the unset value.
    static VersionNumber Parse(const char* text);
    static VersionNumber Parse(const std::string& text) { return Parse(text.c_str()); }
    // The parts printed "%d" and joined by '.': the unset value prints as -1.-1.-1.-1.
    std::string ToString() const;

    // Part by part, major first, as signed numbers: -1, 0 or +1.
    static int Compare(const VersionNumber& a, const VersionNumber& b);
    static bool Equals(const VersionNumber& a, const VersionNumber& b) { return Compare(a, b) == 0; }
    static bool NotEquals(const VersionNumber& a, const VersionNumber& b) { return Compare(a, b) != 0; }
    static bool Less(const VersionNumber& a, const VersionNumber& b) { return Compare(a, b) < 0; }
    static bool Greater(const VersionNumber& a, const VersionNumber& b) { return Compare(a, b) > 0; }
    static bool LessOrEqual(const VersionNumber& a, const VersionNumber& b) { return Compare(a, b) <= 0; }
    static bool GreaterOrEqual(const VersionNumber& a, const VersionNumber& b) { return Compare(a, b) >= 0; }

    friend bool operator==(const VersionNumber& a, const VersionNumber& b) { return Equals(a, b); }
    friend bool operator<(const VersionNumber& a, const VersionNumber& b) { return Less(a, b); }
    friend bool operator>(const VersionNumber& a, const VersionNumber& b) { return Greater(a, b); }
    friend bool operator<=(const VersionNumber& a, const VersionNumber& b) { return LessOrEqual(a, b); }
    friend bool operator>=(const VersionNumber& a, const VersionNumber& b) { return GreaterOrEqual(a, b); }
};

inline constexpr VersionNumber VersionNumber::Unset{};

// Scans "%d.%d.%d.%d" as sscanf would, into parts from the first on: blanks before each number, a
// sign, digits; a number outside 32 bits ends the scan. Parts not reached keep their value. Answers
// how many numbers were read (0 to 4).
int ScanVersionParts(const char* text, int32_t parts[4]);

// A program code ("RoA", "GL2B") or component code ("Game", "enUS"): up to four characters, padded
// with zero bytes. Each code owns its bytes; copies are deep.
class FourCharCode {
public:
    FourCharCode() = default;
    // The text's first four characters; positions past its end are zero (null reads as empty).
    static FourCharCode FromString(const char* text);
    static FourCharCode FromString(const std::string& text) { return FromString(text.c_str()); }
    // Exactly these four characters in order; a zero among them stays where it is.
    static FourCharCode FromChars(const char chars[4]);

    void Assign(const FourCharCode& other) { *this = other; }
    // The first character shifted left by 24, the second by 16, the third by 8, the fourth
    // unshifted, combined with bitwise or, each taken as a signed byte: a byte above 127 sets every
    // bit above its own position, whatever the compiler's plain char is.
    uint32_t ToUInt32() const;
    // The non-zero characters in order (R, o, A, 0 gives "RoA").
    std::string ToString() const;
    const char* Chars() const { return chars_; }

    static bool Equals(const FourCharCode& a, const FourCharCode& b) { return a.ToUInt32() == b.ToUInt32(); }
    // Packed values compared as unsigned numbers.
    static bool Less(const FourCharCode& a, const FourCharCode& b) { return a.ToUInt32() < b.ToUInt32(); }
    // False for a text longer than four characters; otherwise position by position: true once the
    // code's character is zero (or after four equal ones), false at the first difference (the text's
    // character is zero past its end). A null text reads as empty.
    static bool EqualsText(const FourCharCode& code, const char* text);

    friend bool operator==(const FourCharCode& a, const FourCharCode& b) { return Equals(a, b); }

private:
    char chars_[5] = {};
};

// One component version as found on disk or as sent to the patch service.
struct ComponentRecord {
    FourCharCode program;
    FourCharCode component;
    std::string location;  // the located path of the source, or ""
    std::string version;   // exactly as read, not parsed

    ComponentRecord() = default;
    ComponentRecord(const FourCharCode& program_, const FourCharCode& component_, std::string location_,
                    std::string version_)
        : program(program_), component(component_), location(std::move(location_)), version(std::move(version_)) {}
    void Assign(const ComponentRecord& other) { *this = other; }
};

// The order of maps keyed by component records: by program, then by component (packed values,
// unsigned); the location and version take no part.
struct ComponentKey {
    static bool Less(const ComponentRecord& a, const ComponentRecord& b);
    bool operator()(const ComponentRecord& a, const ComponentRecord& b) const { return Less(a, b); }
};

// Matches pattern (caseless) against text from its start. On a match, group 1 and group 2, where
// they took part, are read as atoi reads them into *first and *second; true. A pattern that does not
// compile, or no match, gives false with both outputs untouched. Null outputs are skipped.
bool MatchTwoNumbers(const char* pattern, const char* text, int32_t* first, int32_t* second);

}  // namespace Version
