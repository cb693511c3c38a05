// The core library's own error reports, for programs built on it that call the set-up (the agent
// does not: it has the crash reporter). After SetupCoreErrorReporting, a failed assertion or a fault
// signal runs a fixed chain of report hooks: the report writer ("<stamp> Error.txt" for an
// assertion, "<stamp> Crash.txt" for a fault, in the errors folder, in the block syntax of the crash
// report), an empty hook and the launcher of the report application; then the process ends.
//
// Everything from ReportCoreError on runs while the process is in trouble (inside a signal handler
// for a fault): what it reads of the system is worked out by the set-up, texts are built in fixed
// buffers, and other threads are stopped before the report is written.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "System/Debug/Assert.h"
#include "System/Diagnostics/Stack.h"
#include "System/Platform/Fault.h"

namespace Zentrova::Debug {

inline constexpr uint32_t kCoreFatalException = 0x13370001;
inline constexpr uint32_t kCoreAssertionFailure = 0x13370002;
inline constexpr uint32_t kCoreAutoSubmit = 1;  // setup flag: pass "-auto" to the report application
inline constexpr size_t kMaxCoreReportHooks = 16;
inline constexpr uint32_t kCoreReportFrames = 128;
inline constexpr size_t kMaxCoreReportThreads = 100;

// What the set-up knows; one process-wide copy.
struct CoreReportSetup {
    char reportApplication[1024] = {};  // the report application's executable
    char baseFolder[1024] = {};         // the folder that holds the main bundle
    char projectName[64] = {};
    char buildType[64] = {};
    int32_t buildCode = 0;
    int32_t number = 0;  // shown as the build number
    int32_t projectId = 0;
    char buildNumberText[64] = {};
    char priorityText[16] = {};
    char platformText[32] = {};
    char moduleText[32] = {};
    uint32_t flags = 0;                 // kCoreAutoSubmit
    char attachment[1024] = {};         // passed with "-attachment" when set
};

// The texts of one error, at their fixed places.
struct CoreErrorTexts {
    char errorLine[128];
    char message[128];
    char criticalError[2048];
    char bundlePath[1024];
    char bundleFolder[1024];
    char bundleName[64];
    char stamp[64];
    char errorsFolder[1024];
};

// The error being handled: one process-wide record, taken and given back atomically.
struct CoreErrorRecord {
    uint32_t code = 0;
    char text[1024] = {};        // the source file, or the exception's name
    int32_t line = -1;           // -1 for exceptions
    char expression[1024] = {};  // the failed expression, or the exception's details
    int32_t exitStatus = 1;
    CoreErrorTexts* texts = nullptr;
    // The crashed thread: what its stacks and registers show.
    bool isCrash = false;        // a fault (the report is named "Crash"), not an assertion ("Error")
    int32_t thread = 0;
    bool hasRegisters = false;
    Platform::MachineRegisters registers{};
    uint32_t frameCount = 0;
    Diagnostics::FrameRecord frames[kCoreReportFrames];
    bool threadsStopped = false;  // the other threads were stopped and their stacks taken
};

using CoreReportAction = void (*)(CoreErrorRecord* record);
using CoreReportPredicate = bool (*)(const CoreErrorRecord* record);
using CoreReportHeaderTextCallback = void (*)(char* buffer, size_t size);

// The set-up with the build type "Release" and the code with its last decimal digit set to 1.
// exceptionHandlerDisabled: the program's "DisableExceptionHandler" user default.
void SetupCoreErrorReporting(const char* projectName, int32_t code, int32_t number,
                             bool exceptionHandlerDisabled = false);
// Fills and installs the process-wide set-up record (a second call refreshes the record only): the
// default report application is "Faultpost.app" inside the bundle "Ashvale Realms.app" beside the
// main bundle, when its program exists and passes the report program's checks. Installs the fault
// signal hook (unless disabled), the assertion handler, the header-text callback and the three
// standard hooks: the report writer, an empty one and the report application launcher.
void SetupCoreErrorReport(const char* projectName, const char* buildType, int32_t code, int32_t number,
                          bool exceptionHandlerDisabled = false);
// The process-wide set-up record, for a program to fill the fields the set-up leaves empty.
CoreReportSetup& CoreReportSetupRecord();
// Copies at most 1023 bytes of path into reportApplication.
void SetCoreReportApplication(const char* path);

// Adds a hook (run in registration order when predicate answers true) while fewer than 16 are in.
bool AddCoreReportHook(CoreReportAction action, CoreReportPredicate predicate);

// The record, or null while it is taken.
CoreErrorRecord* AcquireErrorRecord(uint32_t code);
void ReleaseErrorRecord(CoreErrorRecord* record);

// Fills the error record (the calling thread is the crashed one) and runs HandleCoreError, which ends
// the process. Answers false, and the error is dropped, when another one is being handled.
bool ReportCoreError(uint32_t code, const char* text, int32_t line, const char* expression, uint32_t ignored,
                     int32_t exitStatus);
// The report chain; ends the process with the record's exit status. False at once (nothing done)
// when another error is being handled.
bool HandleCoreError(CoreErrorRecord* record);

// "Assertion Failure", "Fatal Exception", else "Unknown Error".
const char* CoreErrorKindText(uint32_t code);
// "Project: %d\n" (build code), "Build: %d\n" (number), "Project Name: %s\n", "\n".
void WriteCoreReportHeaderText(char* buffer, size_t size);
CoreReportHeaderTextCallback GetCoreReportHeaderTextCallback();
// Whether the record's text and line equal those of the previous call (which it then remembers).
bool IsRepeatedCoreError(const CoreErrorRecord* record);
// The executable of the first of the candidate bundles (each joined to base) that has one.
bool FindFirstBundleExecutable(char* output, size_t size, const char* const* candidates, size_t count,
                               const char* base);

// The assertion handler the set-up installs: a core error of kCoreAssertionFailure.
void CoreAssertionHandler(const char* expression, const char* message, const char* file, int line);
// The fault signal hook the set-up installs (through InstallCoreSignalTranslation): a core error of
// kCoreFatalException named after the exception the signal stands for.
void CoreExceptionHook(uint32_t kind, int signal, uint64_t address, const ExceptionRecord* record);
// The exception's name "EXC_BAD_ACCESS (00000001)" and message "EXC_BAD_ACCESS KERN_INVALID_ADDRESS
// 00000001 0000000000000004" for a fault signal's information (a siginfo_t).
void DescribeCoreException(int signal, const void* info, char* name, size_t nameSize, char* message,
                           size_t messageSize);

// The core's signal translation: with a hook, SignalHandler for the fault signals (earlier actions
// kept and put back when one install fails); without, the earlier actions back.
inline ExceptionHook InstallCoreSignalTranslation(ExceptionHook hook) {
    return InstallExceptionSignals(hook);
}

// The report file's line writer: at most 508 characters, then CR LF, in one write.
class VeridexReport : public FileLogWriter {
public:
    explicit VeridexReport(int descriptor) : FileLogWriter(descriptor) {}
    ~VeridexReport() override = default;
};
// The report's header lines: "=" * 78, the summary, "", App:, Time:, User:, Computer:, "-" * 78.
void WriteCoreReportHeader(VeridexReport* report, const char* summary, const CoreErrorTexts& texts);

// The standard hooks.
void WriteCoreErrorReport(CoreErrorRecord* record);
void LaunchCoreReportApplication(CoreErrorRecord* record);
// The memory dump's lines: sixteen bytes a line, "%016lX: ", four groups "%02X %02X %02X %02X  " and
// the bytes as characters ('.' for those that do not print), each line ending CR LF; a line that
// cannot be read is "%016lX: <can't read from this address>" and ends the dump.
void AppendCoreMemoryDump(Diagnostics::TextSink* out, uint64_t address, size_t length);
// The path of the last report written (or attempted), "" before the first.
const char* LastCoreReportPath();

}  // namespace Zentrova::Debug
