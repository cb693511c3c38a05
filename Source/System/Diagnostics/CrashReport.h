// The crash report file: "<errors folder>/<stamp> Crash.txt", blocks of the form
// "<Name:>" CR LF value CR LF "<:Name>" CR LF CR LF, then the raw traces of every thread, the image
// list and the crashed thread's registers. Written from inside the crash handler: no heap, no locks;
// texts are built in pages mapped for the report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "System/Diagnostics/CrashHandler.h"

namespace Zentrova::Diagnostics {

// The report's identity fields; defaults as below, filled by the info callback.
struct CrashReportInfo {
    int32_t projectId = -1;      // -1: unset, no "Veridex.ProjectId" block
    int32_t buildCode = -1;      // carried, not written
    char programName[64] = {};   // carried, not written
    char executable[64] = {};
    char buildNumber[128] = {};
    char module[64] = {};
    char language[32] = {};
    char reportPath[1100] = {};  // set by the writer
    int32_t issueTypeWord = 0;   // 0: "Veridex.IssueType" is "Exception"; anything else leaves it out
    int32_t priority = -1;
    int32_t platform = 2;
};

// The open report file.
class CrashReportWriter {
public:
    // Makes the folder (0700; the errors folder when none is given) when missing and creates the
    // stamped file "<stamp> <kind>.txt" (0600) that did not exist: a name already there (a second
    // report of the run) gets " 2", " 3" ... before ".txt". The path is kept also when it fails.
    bool Open(const char* kind = "Crash", const char* folder = nullptr);
    // Where blocks are built before their one write (the writer holds no memory of its own).
    void UseScratch(char* buffer, size_t size) {
        scratch_ = buffer;
        scratchSize_ = size;
    }
    // One block, built in the scratch area and written in one write; false when not open, without
    // scratch, or when the write fails.
    bool WriteBlock(const char* name, const char* value, size_t length);
    bool WriteRaw(const char* text, size_t length);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    const char* Path() const { return path_; }

private:
    char path_[1100] = {};
    int fd_ = -1;
    char* scratch_ = nullptr;
    size_t scratchSize_ = 0;
};

// Called once per report after the file is open and before any block is written; flag starts at 0.
using CrashInfoCallback = void (*)(CrashReportInfo* info, CrashReportWriter* writer, int32_t* flag);

// Writes the whole report of a crash; true (and *out filled) only when every part was written.
bool WriteCrashReport(CrashInfoCallback callback, const CrashInfo* crash, CrashReportInfo* out);

// Takes the local time zone's offset for the report stamp (the crash path cannot ask the system's
// time zone code). InstallCrashHandler's callers call it at start-up; WriteCrashReport calls it when
// no one did.
void PrepareCrashReportClock();
// "%04d-%02d-%02d %02d.%02d.%02d" of the local time at the first report of the run, then kept.
const char* GetCrashReportStamp();
// The path with the stamp inserted: the folder part through its last '/', the stamp, a blank, then
// the file name. False when it does not fit.
bool MakeStampedReportPath(const char* path, char* out, size_t size);

// 0 "All", 1 "All PC", 2 "All Mac", else "None".
const char* PlatformName(int32_t code);
// 0 "1 - Critical", 1 "2 - High", 2 "3 - Low", 3 "4 - Reminder", else "None".
const char* PriorityName(int32_t code);
// ((((major % 100) * 100 + minor % 10) * 10 + 1900000) | 1) * 10 | 1, in signed 32-bit arithmetic.
int32_t MakeBuildCode(int32_t major, int32_t minor);

}  // namespace Zentrova::Diagnostics
