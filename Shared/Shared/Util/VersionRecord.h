// The version record the agent, the download engine and the installer share: six signed numbers
// (major, minor, build, revision, service-pack major, service-pack minor) with their text forms and an
// order in which the revision counts last. Plain value type; no state beyond its fields.
#pragma once

#include <cstdint>
#include <string>

namespace Shared {

struct VersionRecord {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    int32_t revision = 0;
    int32_t servicePackMajor = 0;
    int32_t servicePackMinor = 0;

    void Clear();
    static void Clear(VersionRecord* record);
    void Set(int32_t major, int32_t minor, int32_t build, int32_t revision, int32_t servicePackMajor,
             int32_t servicePackMinor);

    // Clears, reads the version as "%d.%d.%d.%d", else as "%d.%d", then the build text as "%d" into
    // the build field. Null texts read nothing.
    void Parse(const char* version, const char* buildText);
    void Parse(const std::string& version, const std::string& buildText);
    // Fill the leading fields; true only when every number was read, else the record is unchanged.
    bool ParseFour(const char* text);
    bool ParseTwo(const char* text);
    // "%d" into the build field; true when read.
    bool ParseBuild(const char* text);

    // -1, 0 or 1: major, minor, build, service-pack major, service-pack minor, and revision last.
    int Compare(const VersionRecord& other) const;
    static int Compare(const VersionRecord& a, const VersionRecord& b);
    int CompareWith(int32_t major, int32_t minor, int32_t build, int32_t revision, int32_t servicePackMajor,
                    int32_t servicePackMinor) const;
    bool IsLess(const VersionRecord& other) const { return Compare(other) < 0; }
    bool IsLessOrEqual(const VersionRecord& other) const { return Compare(other) <= 0; }
    bool IsGreater(const VersionRecord& other) const { return Compare(other) > 0; }
    bool IsGreaterOrEqual(const VersionRecord& other) const { return Compare(other) >= 0; }
    bool IsBuildAtLeast(const VersionRecord& other) const { return build >= other.build; }

    // "%d.%d.%d.%d" of the first four fields, "%d.%d" of the first two, "%d" of the build.
    std::string ToString() const;
    std::string ToShortString() const;
    std::string ToBuildString() const;
};

// The running system's version: a version record and a seventh field that is always 4.
struct OSVersionRecord : VersionRecord {
    int32_t kind = 4;
};

// Clears the record, sets its seventh field to 4 and fills major, minor and build with the running
// system's version (0 where the system names none). Thread-safe.
void GetOSVersion(OSVersionRecord* out);
OSVersionRecord GetOSVersion();
// The running system's name and version, "<name> %d.%d.%d".
std::string GetOSVersionString();

// A packed system version word: true and the numbers read as binary-coded decimal (major from bits
// 8-15, minor from bits 4-7, build from bits 0-3) for a word up to 0x103F; false (nothing written)
// for a larger word, whose numbers come from the system's separate queries.
bool DecodeVersionWord(uint32_t word, int32_t* major, int32_t* minor, int32_t* build);

}  // namespace Shared
