// The statistics announce: a list of named fields that a sampled-in agent sends, on the calling
// thread, to the announce address of its region. The address is a setting ("tracker_stats_url_<region>",
// else "tracker_stats_url"); without one nothing is sent. Not thread-safe: the usage tracker calls it
// under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TrackerStatsReport {
public:
    struct Field {
        enum class Kind { kInt, kInt64, kText };
        std::string name;
        Kind kind = Kind::kInt;
        int64_t number = 0;
        std::string text;
    };

    // Copies the application code and version into the process-wide texts, picks the announce address
    // from the locale's region (the first call decides for the process) and enables the report.
    void Enable(const char* application, const char* version, const char* locale);
    // Removes a field of that name, then appends an integer field.
    void SetInt(const char* name, int32_t value);
    void Remove(const char* name);
    // Sends a "started" announce (time-out 10000 ms) and, when it succeeded, a "stopped" one. Nothing
    // when disabled or without an address; failures are not reported.
    void Send();
    // Deletes every field and disables the report.
    void Clear();

    bool IsEnabled() const { return enabled_; }
    const std::vector<Field>& Fields() const { return fields_; }
    // The fields, each preceded by ",", printed "%s=%d", "%s=%lld" or "%s=%s".
    std::string StatisticsText() const;

private:
    std::vector<Field> fields_;
    bool enabled_ = false;
};
