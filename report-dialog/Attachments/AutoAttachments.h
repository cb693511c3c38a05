// The three files the report application makes for every report and attaches to it: an extract of
// the system log, one of the kernel log and the system profile. They live in a private folder of their
// own (made with mkdtemp, files with mkstemp when a name is taken) that RemoveFiles deletes again.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "report-dialog/Attachments/SystemLog.h"
#include "report-dialog/Core/Report.h"

// Every log extract keeps at most this many characters.
inline constexpr size_t kLogExtractCharacters = 262144;
// The log window when the report names no process, or one that started longer ago.
inline constexpr int64_t kLogWindowSeconds = 1800;

// The names of this system a log line may carry (lower case).
std::vector<std::string> OwnLogNames();

// Where the attachments come from; tests hand in fakes.
struct AttachmentSources {
    LogSource systemLog = SystemLogSource();
    LogSource kernelLog = KernelLogSource();
    std::string profileRoot;  // "" is the machine's own "/"
    std::function<time_t()> now = [] { return time(nullptr); };
    // When the process started, in seconds since 1970; 0 when it is gone. Empty: the process table's.
    std::function<int64_t(uint32_t pid)> processStart;
};
AttachmentSources DefaultAttachmentSources();

// The log window for a report: the process's age when it lies between 1 and 1800 seconds, else 1800.
int64_t LogWindowForProcess(uint32_t pid, time_t now, const std::function<int64_t(uint32_t)>& processStart);

class AutoAttachments {
public:
    explicit AutoAttachments(AttachmentSources sources = DefaultAttachmentSources());
    ~AutoAttachments();
    AutoAttachments(const AutoAttachments&) = delete;
    AutoAttachments& operator=(const AutoAttachments&) = delete;

    // The profile is read in this process when it is asked for: nothing runs ahead of it.
    void StartSystemProfile() {}
    // The profile file, made on the first call; "" when it could not be written.
    std::string GetSystemProfile();
    // The filtered extract of a log written to "<folder>/<suggestedName>" (a unique name when that is
    // taken); "" when no file could be written.
    std::string GetLogFile(const LogSource& source, const std::string& suggestedName, const LogFilter& filter,
                           size_t maxCharacters);
    // Makes each of the three files once and adds it to the report's files (not as the report).
    void AddAutoAttachments(CReport* report);
    // Deletes the files made and their folder, and forgets them.
    void RemoveFiles();

    const std::string& SystemLogPath() const { return systemLog_; }
    const std::string& KernelLogPath() const { return kernelLog_; }
    const std::string& SystemProfilePath() const { return systemProfile_; }

private:
    bool EnsureFolder();
    std::string WriteNamed(const std::string& name, const std::string& bytes);

    AttachmentSources sources_;
    std::string folder_;
    std::vector<std::string> made_;
    std::string systemLog_;
    std::string kernelLog_;
    std::string systemProfile_;
};
