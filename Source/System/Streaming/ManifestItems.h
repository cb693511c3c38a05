// The items of a streaming manifest: one class per tag ("file", "server", "serverpath", "timeslot",
// "transport", "parameter"). An item is created by the line that names its tag, takes the field
// lines that follow it (Parse) and writes itself back as text (Write). Items are held by value in
// the manifest's tables; the fields a fetching thread changes (a server's chosen count and active
// flag) are atomic, everything else is written before streaming starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Zentrova::Streaming::Manifests {

// A time of day: nanoseconds since 2000-01-01 00:00 UTC for that hour and minute on that date.
using TimeOfDay = int64_t;
inline constexpr int64_t kNsPerMinute = 60LL * 1000000000LL;
inline constexpr int64_t kMinutesPerDay = 24 * 60;
// "hh:mm" read with "%d:%d"; a missing number counts as 0.
TimeOfDay ParseTimeOfDay(const char* text);
// Hours and minutes past 23:59 run on into the next days; the count is held within what the clock can say.
inline TimeOfDay MakeTimeOfDay(int hours, int minutes) {
    constexpr int64_t kLimit = 100000000;  // minutes, about 190 years either way
    int64_t total = static_cast<int64_t>(hours) * 60 + minutes;
    total = total > kLimit ? kLimit : (total < -kLimit ? -kLimit : total);
    return total * kNsPerMinute;
}

class ManifestItem {
public:
    explicit ManifestItem(std::string id) : identifier(std::move(id)) {}
    virtual ~ManifestItem() = default;

    // Takes the field when the key (compared without case) is one of the item's; false otherwise.
    virtual bool Parse(const char* key, const char* value) = 0;
    // Appends the item's text (CR LF lines, field lines after a tab) to out; some items write nothing.
    virtual void Write(std::string* out) const = 0;

    std::string identifier;  // the value of the line that created the item
};

class TransportItem : public ManifestItem {
public:
    explicit TransportItem(std::string id = std::string()) : ManifestItem(std::move(id)) {}
    bool Parse(const char* key, const char* value) override;
    void Write(std::string* out) const override;

    int32_t md5Size = 0;    // data bytes covered by one digest
    int32_t splitSize = 0;  // data bytes per piece file
};

class FileItem : public ManifestItem {
public:
    explicit FileItem(std::string id = std::string()) : ManifestItem(std::move(id)) {}
    bool Parse(const char* key, const char* value) override;
    // Nothing for a size of 0 or less; "validserver" values are never written.
    void Write(std::string* out) const override;

    int32_t GetFileVersion() const { return fileVersion; }
    void SetFileVersion(int32_t version) { fileVersion = version; }

    std::string name;           // remote file name
    std::string path;           // remote folder, or a serverpath identifier until resolved
    std::string fullPath;       // the local file, absolute with '/' separators
    std::string remotePath;     // path followed by name, filled by the enumerations
    std::string transportItem;  // identifier of a transport item, or empty
    int64_t size = 0;
    const TransportItem* transport = nullptr;  // set by resolution; points into the manifest
    int32_t flags = 0;
    bool streamed = true;
    int32_t fileVersion = 0;
    int32_t priority = -1;
    std::vector<std::string> validServers;
    std::vector<std::string> tags;
};

struct UsagePoint {
    TimeOfDay time;
    int32_t usage;
};

class TimeslotItem : public ManifestItem {
public:
    explicit TimeslotItem(std::string id = std::string()) : ManifestItem(std::move(id)) {}
    bool Parse(const char* key, const char* value) override;
    void Write(std::string*) const override {}  // never written back

    TimeOfDay start = 0;
    TimeOfDay end = 0;
    int32_t usage = 0;
};

class ServerItem : public ManifestItem {
public:
    explicit ServerItem(std::string id = std::string());
    ServerItem(const ServerItem& other);
    ServerItem& operator=(const ServerItem& other);

    bool Parse(const char* key, const char* value) override;
    // Only the location: time slots, "maxretry" and "candeactivate" are not written back.
    void Write(std::string* out) const override;

    // Applies one time slot to the schedule: the whole day for start == end, past midnight when
    // start is after end.
    void AddTimeslot(const TimeslotItem& slot);
    // Makes the weight inside [point.time, end) point.usage; end 0 runs to the end of the day. The
    // weight in force before returns from end on.
    void InsertUsagePoint(UsagePoint point, TimeOfDay end);
    // The weight at a time of day: 0 for an inactive server.
    int32_t GetUsage(TimeOfDay time) const;

    std::string location;  // the server's base URL
    std::vector<std::string> timeslotIds;
    std::vector<UsagePoint> schedule{{0, 100}};  // ascending times
    std::atomic<uint32_t> chosenCount{0};
    int32_t canDeactivate = 0;
    int32_t maxRetry = 10;
    std::atomic<bool> active{true};
};

class ServerPathItem : public ManifestItem {
public:
    explicit ServerPathItem(std::string id = std::string()) : ManifestItem(std::move(id)) {}
    bool Parse(const char* key, const char* value) override;
    void Write(std::string* out) const override;

    std::string path;
};

class ParameterItem : public ManifestItem {
public:
    explicit ParameterItem(std::string id = std::string()) : ManifestItem(std::move(id)) {}
    bool Parse(const char* key, const char* value) override;
    void Write(std::string*) const override {}  // never written back

    std::string value;
};

// Drops leading and trailing space, tab, CR and LF in place; answers text.
char* TrimSpace(char* text);
std::string TrimSpace(const std::string& text);

}  // namespace Zentrova::Streaming::Manifests
