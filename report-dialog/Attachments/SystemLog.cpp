/*
 * Builds a filtered extract of recent log lines as text. GetSystemLogData asks the journal program
 * first and falls back to the end of a log file, then passes what it read through FilterLogLines,
 * which parses line by line and keeps those of the wanted time, process or names. Failures and
 * empty results come back as text too, so the caller has something to attach. LastCharacters is a
 * separate last step for the caller, as the extract itself is bounded only by the bytes read.
 */
#include "report-dialog/Attachments/SystemLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "System/Platform/File.h"
#include "System/Platform/Process.h"
#include "System/Time/Time.h"

namespace {

namespace Platform = Zentrova::Platform;

constexpr int64_t kAheadTolerance = 86400;  // a stamp this far ahead of now belongs to last year
constexpr const char* kRepeated = "--- last message repeated";

int64_t NowMs() { return static_cast<int64_t>(Zentrova::Time::MonotonicMs()); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is lowered, so a needle with a capital letter can never match; an empty needle matches
// everything.
bool ContainsNoCase(std::string_view text, std::string_view lowerNeedle) {
    if (lowerNeedle.empty()) {
        return true;
    }
    if (text.size() < lowerNeedle.size()) {
        return false;
    }
    for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
        size_t j = 0;
        while (j < lowerNeedle.size() && Lower(text[i + j]) == lowerNeedle[j]) {
            ++j;
        }
        if (j == lowerNeedle.size()) {
            return true;
        }
    }
    return false;
}

// The pid as a number of its own somewhere in text ("Duvaz[42]:", "process 42 (Duvaz)").
bool NamesNumber(std::string_view text, uint32_t number) {
    const std::string digits = std::to_string(number);
    // The search moves on by one character after a hit inside a longer number: for 42, "1423" is
    // passed over and a later "[42]" is still found.
    for (size_t at = text.find(digits); at != std::string_view::npos; at = text.find(digits, at + 1)) {
        const bool before = at == 0 || !IsDigit(text[at - 1]);
        const size_t end = at + digits.size();
        const bool after = end == text.size() || !IsDigit(text[end]);
        if (before && after) {
            return true;
        }
    }
    return false;
}

int MonthOf(std::string_view name) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3) {
        return -1;
    }
    for (int month = 0; month < 12; ++month) {
        if (Lower(name[0]) == kMonths[month][0] && Lower(name[1]) == kMonths[month][1] &&
            Lower(name[2]) == kMonths[month][2]) {
            return month;
        }
    }
    return -1;
}

// Reads up to width digits at *at; -1 when there are none.
int Number(std::string_view text, size_t* at, size_t width) {
    int value = 0;
    size_t n = 0;
    // The width keeps value well inside an int. A day of "123" is read as 12, and ParseStamp then
    // refuses the line because a 3 stands where a blank must be.
    while (*at < text.size() && n < width && IsDigit(text[*at])) {
        value = value * 10 + (text[*at] - '0');
        ++*at;
        ++n;
    }
    return n == 0 ? -1 : value;
}

time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm parts = {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // -1 leaves it to mktime to find out whether summer time held on that date.
    parts.tm_isdst = -1;
    return mktime(&parts);
}

// "%b %e %H:%M:%S": the stamp and the place behind it.
bool ParseStamp(std::string_view line, time_t now, time_t* stamp, size_t* end) {
    if (line.size() < 15) {
        return false;
    }
    const int month = MonthOf(line.substr(0, 3));
    if (month < 0) {
        return false;
    }
    size_t at = 3;
    while (at < line.size() && IsBlank(line[at])) {
        ++at;
    }
    const int day = Number(line, &at, 2);
    if (day < 1 || day > 31 || at >= line.size() || !IsBlank(line[at])) {
        return false;
    }
    while (at < line.size() && IsBlank(line[at])) {
        ++at;
    }
    int clock[3];
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= line.size() || line[at] != ':') {
                return false;
            }
            ++at;
        }
        clock[i] = Number(line, &at, 2);
        if (clock[i] < 0) {
            return false;
        }
    }
    if (clock[0] > 23 || clock[1] > 59 || clock[2] > 60) {
        return false;
    }
    struct tm today = {};
    localtime_r(&now, &today);
    time_t value = LocalTime(today.tm_year + 1900, month, day, clock[0], clock[1], clock[2]);
    // The stamp carries no year. With now at 10 January 2024, "Dec 31" first becomes 31 December
    // 2024, far more than a day ahead, and is taken as 2023 instead. A stamp less than a day ahead
    // keeps this year, and FilterLogLines drops it for its negative age.
    if (value - now > kAheadTolerance) {
        value = LocalTime(today.tm_year + 1900 - 1, month, day, clock[0], clock[1], clock[2]);
    }
    *stamp = value;
    *end = at;
    return true;
}

}  // namespace

bool ParseLogLine(std::string_view line, time_t now, LogLine* out) {
    size_t at = 0;
    LogLine parsed;
    if (!ParseStamp(line, now, &parsed.stamp, &at)) {
        return false;
    }
    // A colon right behind the stamp means there is no host or process field, so the pid and name
    // keep their defaults.
    if (at < line.size() && line[at] == ':') {
        parsed.message = line.substr(at + 1);
        *out = parsed;
        return true;
    }
    while (at < line.size() && IsBlank(line[at])) {
        ++at;
    }
    while (at < line.size() && line[at] != ' ') {
        ++at;  // the host
    }
    while (at < line.size() && IsBlank(line[at])) {
        ++at;
    }
    const size_t colon = line.find(':', at);
    // For "host Duvaz[42]: text" the field is "Duvaz[42]", giving the name Duvaz, pid 42 and the
    // message " text" with its blank. Without a colon the rest of the line serves as both message
    // and field, the field cut at 255 characters.
    const size_t fieldEnd = std::min(colon == std::string_view::npos ? line.size() : colon, at + 255);
    std::string_view field = line.substr(at, fieldEnd - at);
    parsed.message = colon == std::string_view::npos ? line.substr(at) : line.substr(colon + 1);
    const size_t bracket = field.rfind('[');
    if (bracket != std::string_view::npos) {
        size_t digits = bracket + 1;
        uint64_t pid = 0;
        // Checking pid before each digit keeps the 64-bit sum from overflowing; a number above
        // UINT32_MAX ends as 0, the same as no pid.
        while (digits < field.size() && IsDigit(field[digits]) && pid <= UINT32_MAX) {
            pid = pid * 10 + static_cast<uint64_t>(field[digits] - '0');
            ++digits;
        }
        parsed.pid = pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0;
        field = field.substr(0, bracket);
    }
    parsed.processName = field;
    *out = parsed;
    return true;
}

std::string FilterLogLines(std::string_view text, const LogFilter& filter, time_t now) {
    std::string kept;
    bool previousKept = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        LogLine parsed;
        bool keep = false;
        if (!ParseLogLine(line, now, &parsed)) {
            // A line without a stamp shares the fate of the line before it, which keeps messages
            // of several lines together.
            keep = previousKept;
        } else {
            const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(parsed.stamp);
            if (age >= 0 && age <= filter.maxAgeSeconds) {
                const bool repeated = ContainsNoCase(line, kRepeated);
                auto namedIn = [&](std::string_view where) {
                    return std::any_of(filter.names.begin(), filter.names.end(),
                                       [&](const std::string& name) { return ContainsNoCase(where, name); });
                };
                if (filter.matchMessage) {
                    // A repeat notice need not name its subject, so it may follow the line before
                    // it. Other lines need the pid as a whole number or one of the names in the
                    // message.
                    keep = (repeated && previousKept) || (filter.pid != 0 && NamesNumber(parsed.message, filter.pid)) ||
                           namedIn(parsed.message);
                } else {
                    // A line without a pid passes whatever its name, but a repeat notice does so
                    // only after a kept line. A line with a pid needs the wanted pid or a name,
                    // unless the filter gives neither.
                    keep = (parsed.pid != 0 && filter.pid == 0 && filter.names.empty()) ||
                           (parsed.pid == 0 && (!repeated || previousKept)) ||
                           (filter.pid != 0 && filter.pid == parsed.pid) || namedIn(parsed.processName);
                }
            }
        }
        if (keep) {
            kept.append(line);
            kept += '\n';
        }
        previousKept = keep;
    }
    return kept;
}

LogSource SystemLogSource() {
    LogSource source;
    source.label = "System Log";
    source.journalProgram = "/usr/bin/journalctl";
    source.journalArguments = {"--no-pager", "--quiet", "--output=short"};
    source.filePath = "/var/log/syslog";
    return source;
}

LogSource KernelLogSource() {
    LogSource source = SystemLogSource();
    source.label = "Kernel Log";
    source.journalArguments.push_back("--dmesg");
    source.filePath = "/var/log/kern.log";
    return source;
}

bool ReadJournal(const std::string& program, const std::vector<std::string>& arguments, size_t maxBytes,
                 int64_t timeoutMs, std::string* out) {
    Platform::SpawnRequest request;
    request.executable = program;
    request.arguments.push_back(program);
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.captureOutput = true;
    int32_t pid = 0;
    int output = -1;
    if (!Platform::SpawnProcess(request, &pid, &output)) {
        return false;
    }
    std::string text;
    const int64_t deadline = NowMs() + timeoutMs;
    char buffer[65536];
    bool ended = false;
    for (;;) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            break;
        }
        const long count = Platform::ReadAvailable(output, buffer, sizeof(buffer), left);
        // Zero is the end of the output and the only way out of the loop that can lead to success;
        // after a timeout or a read error ended stays false and the text gathered so far is
        // dropped.
        if (count == 0) {
            ended = true;
            break;
        }
        if (count < 0) {
            if (count == -1) {
                continue;  // nothing yet; the deadline decides
            }
            break;
        }
        text.append(buffer, static_cast<size_t>(count));
        if (text.size() > 2 * maxBytes) {
            text.erase(0, text.size() - maxBytes);  // keep the tail without copying it every read
        }
    }
    Platform::CloseProcessDescriptor(output);
    int32_t status = -1;
    const int64_t left = std::max<int64_t>(0, deadline - NowMs());
    // The end of the output does not prove that the program has exited, so its exit is waited for
    // within the same deadline. Failing that it is killed and waited for again, so that no dead
    // child stays in the process table.
    if (!ended || Platform::WaitChild(pid, left, &status) != 1) {
        Platform::KillProcess(pid);
        Platform::WaitChild(pid, -1, &status);
        return false;
    }
    if (status != 0) {
        return false;
    }
    // The loop lets the text grow to twice maxBytes before it cuts, so the final size is set here.
    if (text.size() > maxBytes) {
        text.erase(0, text.size() - maxBytes);
    }
    *out = std::move(text);
    return true;
}

bool ReadLogFileTail(const std::string& path, size_t maxBytes, std::string* out) {
    const int fd = Platform::OpenFile(path.c_str(), Platform::kOpenRead, 0);
    if (fd < 0) {
        const int error = Platform::FileErrno();
        *out = "Error With " + path + ": Failed to open \"" + path + "\" (" + std::to_string(error) + " : " +
               strerror(error) + ")\n";
        return false;
    }
    const int64_t size = Platform::SeekFile(fd, 0, SEEK_END);
    if (size < 0) {
        Platform::CloseFile(fd);
        *out = "Error With " + path + ": Invalid file size\n";
        return false;
    }
    // With 5000 bytes in the file and maxBytes 4000, reading starts at offset 1000, which may be
    // the middle of a line.
    const int64_t wanted = std::min<int64_t>(size, static_cast<int64_t>(maxBytes));
    std::string bytes(static_cast<size_t>(wanted), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const long count = Platform::ReadFile(fd, bytes.data() + done, bytes.size() - done,
                                              size - wanted + static_cast<int64_t>(done));
        if (count <= 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    Platform::CloseFile(fd);
    if (done < bytes.size()) {
        *out = "Error With System Log: Read error\n";
        return false;
    }
    bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
    *out = std::move(bytes);
    return true;
}

std::string GetSystemLogData(const LogSource& source, const LogFilter& filter, size_t maxCharacters, time_t now) {
    // A UTF-8 character takes up to 4 bytes, so a limit of 262144 characters reads up to 1048576
    // bytes.
    const size_t maxBytes = 4 * maxCharacters;
    std::string text;
    bool journalRan = false;
    const char* journal = source.journalProgram.c_str();
    if (*journal != '\0' && Platform::CanAccess(journal, Platform::kAccessRunnable)) {
        std::vector<std::string> arguments = source.journalArguments;
        // The journal is asked for the window alone, in seconds since 1970: with now at 1718452800
        // and a window of 300 it is @1718452500.
        arguments.push_back("--since=@" + std::to_string(static_cast<int64_t>(now) - filter.maxAgeSeconds));
        journalRan = ReadJournal(source.journalProgram, arguments, maxBytes, 10000, &text);
    }
    std::string origin = source.journalProgram;
    // A journal that ran but printed nothing also gives way to the file. If the file then cannot
    // be read, the answer is "No recent entries" under the journal's name, not the file's error.
    if (!journalRan || text.empty()) {
        std::string fileText;
        if (ReadLogFileTail(source.filePath, maxBytes, &fileText)) {
            text = std::move(fileText);
            origin = source.filePath;
        } else if (!journalRan) {
            return fileText;  // neither could be read: the file's error
        }
    }
    std::string kept = FilterLogLines(text, filter, now);
    if (kept.empty()) {
        return origin + ": No recent entries.\n";
    }
    return kept;
}

std::string LastCharacters(const std::string& text, size_t maxCharacters) {
    // The limit counts bytes, and 0 means no limit.
    if (maxCharacters == 0 || text.size() <= maxCharacters) {
        return text;
    }
    size_t start = text.size() - maxCharacters;
    // The part of a line at the cut is given up if another line follows it. Within one last long
    // line the cut only moves past UTF-8 continuation bytes (10xxxxxx), so that the text does not
    // start inside a character.
    const size_t lineEnd = text.find('\n', start);
    if (lineEnd != std::string::npos && lineEnd + 1 < text.size()) {
        return text.substr(lineEnd + 1);
    }
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
    }
    return text.substr(start);
}
