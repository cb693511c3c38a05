// The agent's log front end. Every part of the agent logs through LogPrintf with a file name relative
// to the log folder (one of the names below), a category of the core log module and a format. Each
// run writes its own files: the process stamp (local time of the first use, year to millisecond) goes
// into the file name before its extension, so "Logs/Duvaz.log" becomes "Logs/Duvaz-20240131-235959123.log".
// The line also goes to standard output with the same format and arguments, so callers do not print
// it again. Thread-safe; the first call should come from the main thread during start-up.
//
// What the logs may take is bounded: a file that passes kLogFileCapBytes continues in a new part of
// the same run ("Logs/Duvaz-<stamp>-2.log", ...), and the first line a run writes to a log name
// removes the files of that name from all but the newest kKeptRuns runs (this one included).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Duvaz {

// The agent's log files.
inline constexpr const char kDuvazLog[] = "Logs/Duvaz.log";
inline constexpr const char kAgentErrorsLog[] = "Logs/AgentErrors.log";
inline constexpr const char kShutdownLog[] = "Shutdown.log";
inline constexpr const char kAgentClientLog[] = "Logs/AgentClient.log";
inline constexpr const char kAgentUpdateLog[] = "Logs/AgentUpdate.log";
inline constexpr const char kAgentDownloadLog[] = "Logs/AgentDownload.log";
inline constexpr const char kRuzedOvizoveVoduzLog[] = "Logs/RuzedOvizoveVoduz.log";
inline constexpr const char kQueueLog[] = "Logs/Queue.log";
inline constexpr const char kStreamingLog[] = "Logs/Streaming.log";
inline constexpr const char kJobLog[] = "Logs/Job.log";
inline constexpr const char kRepairOnDemandLog[] = "Logs/repair-on-demand.log";

inline constexpr uint64_t kLogFileCapBytes = 64ull << 20;
inline constexpr size_t kKeptRuns = 20;

// For the agent program, before its first output: standard output line by line, so that a person
// watching it sees each line as it is written, and log files capped at kLogFileCapBytes.
void SetUpLogOutput();

// Removes the files of the log name (such as kDuvazLog) that belong to runs older than the newest
// kept ones, this run counting as one of them; answers how many it removed. LogPrintf does this at the
// first line of each name; the folder is the one category resolves the name in.
size_t RemoveOldRuns(const char* fileName, uint32_t category, size_t kept = kKeptRuns);

// The process stamp "%04d%02d%02d-%02d%02d%02d%03d", made on first use and the same for the whole run.
const char* GetProcessStamp();

// Closes every open log file; the next line to a file opens it again.
void CloseLogFiles();

// Once: makes the agent's own log category (no time prefix) and switches it off unless the
// preference "Logging" under the key "Duvaz" is a non-zero integer.
void SetUpLogCategory();
// The agent's log category; 0 until SetUpLogCategory has made one.
uint32_t GetLogCategory();

}  // namespace Duvaz

// The name with "-" and the process stamp inserted before its last "." (at the end when it has none),
// cut to fit out (size bytes, always terminated when size > 0). Answers size.
size_t FormatLogFileName(const char* name, char* out, size_t size);

// Writes one text to the stamped file of fileName in the category (0 is the default), and to standard
// output. Dropped when the category or category 0 is off.
void LogPrintf(const char* fileName, uint32_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogPrintfV(const char* fileName, uint32_t category, const char* format, va_list args);
