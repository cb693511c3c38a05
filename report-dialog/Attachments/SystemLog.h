// Recent lines of the system and kernel logs for a report: read from the journal (journalctl, in its
// syslog-like "short" form) or, when the journal gives nothing, from a syslog file, and filtered by
// age, process id and process or message names.
//
// A line reads "%b %e %H:%M:%S host name[pid]: message". Its year is the current one, or the year
// before when that would put the line more than a day ahead of now (a December line read in
// January). A line without a time stamp follows the fate of the line before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// What a line must be to be kept.
struct LogFilter {
    int64_t maxAgeSeconds = 1800;
    uint32_t pid = 0;                // the reporting process; 0: none
    std::vector<std::string> names;  // lower case
    // Process mode (the system log): a line of another process is kept when its process name
    // contains one of the names or its pid is pid; lines without a pid are kept. Message mode (the
    // kernel log, whose lines are all the kernel's): a line is kept only when its message names pid
    // (as a number of its own) or contains one of the names.
    bool matchMessage = false;
};

// One line taken apart.
struct LogLine {
    time_t stamp = 0;
    std::string_view processName;  // "" when the line has no process field
    uint32_t pid = 0;              // 0 when the process field has none
    std::string_view message;      // behind the process field's colon (the whole rest without one)
};
// False when the line does not start with a time stamp.
bool ParseLogLine(std::string_view line, time_t now, LogLine* out);

// The kept lines of text (split at LF, empty lines dropped), each followed by "\n".
std::string FilterLogLines(std::string_view text, const LogFilter& filter, time_t now);

// Where a log comes from.
struct LogSource {
    std::string label;                           // "System Log", "Kernel Log"
    std::string journalProgram;                  // "" when there is no journal to ask
    std::vector<std::string> journalArguments;   // "--since=@<seconds>" is added
    std::string filePath;                        // the syslog file read when the journal gives nothing
};
LogSource SystemLogSource();  // journalctl, else /var/log/syslog
LogSource KernelLogSource();  // journalctl -k, else /var/log/kern.log

// Runs the journal program and keeps the last maxBytes of its output. False when it cannot be
// started, does not end within timeoutMs (it is then killed) or exits with another status than 0.
bool ReadJournal(const std::string& program, const std::vector<std::string>& arguments, size_t maxBytes,
                 int64_t timeoutMs, std::string* out);
// The last maxBytes of a log file with its NUL bytes dropped; on failure *out is the one-line error
// text "Error With <path>: ..." and the answer false.
bool ReadLogFileTail(const std::string& path, size_t maxBytes, std::string* out);

// The filtered recent lines of the source as text: the journal's when it gives any, else the file's;
// "<source>: No recent entries.\n" when no line is kept, or the file's error text when neither could be
// read. Reads at most 4 * maxCharacters bytes of the source.
std::string GetSystemLogData(const LogSource& source, const LogFilter& filter, size_t maxCharacters, time_t now);

// At most the last maxCharacters bytes of text, moved forward to just behind the first LF in them so
// that the extract starts with a whole line. When they hold no LF but the text's last, the cut stays
// where it is (on a character boundary), so that one long line is not reduced to nothing. 0 keeps
// everything.
std::string LastCharacters(const std::string& text, size_t maxCharacters);
