// The core library's assertion path and small debug helpers: one replaceable assertion handler whose
// default writes a dated line to standard error and to "Assert.log" in the errors folder before it
// stops the program, the source roots that shorten file names in those lines, a log writer over an
// open descriptor, and the fatal-error and debugger entry points.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "System/Debug/Debug.h"

namespace Zentrova::Debug {

// Called with (expression, message, source file, line) on the asserting thread.
using AssertionHandler = void (*)(const char* expression, const char* message, const char* file, int line);

// Stores the handler in the process-wide slot (DefaultAssertionHandler from the start); null turns
// assertion reports off.
void SetAssertionHandler(AssertionHandler handler);
AssertionHandler GetAssertionHandler();
// Reports a failed assertion to the handler in the slot, unless a report is already running (in the
// handler, or on another thread at the same moment): such an assertion is dropped.
void DispatchAssertion(const char* expression, const char* message, const char* file, int line);
// DispatchAssertion with an empty message.
void ReportAssertion(const char* expression, const char* file, int line);
// "yyyy/mm/dd hh:mm:ss  <file>(<line>) : Assertion failed: <expression>  \"<message>\"\n" (UTC) to
// standard error and appended to "Assert.log" in the errors folder (made 0700, the log 0600, when
// missing), then BreakIntoDebugger, then abort unless the continue-after-assertion flag is set.
void DefaultAssertionHandler(const char* expression, const char* message, const char* file, int line);
// The continue-after-assertion flag (clear at start): set, the default handler returns.
void SetContinueAfterAssertion(bool value);

// The folder of "Assert.log" and of the crash reports: "<the folder that holds the bundle>Errors"
// unless set (at most 1000 bytes; null or "" returns to that default). Set it before threads run.
bool SetErrorsFolder(const char* folder);
// The folder's path without a trailing '/'; "Errors" when the bundle's folder is not known.
const char* GetErrorsFolder();

// When filePath ends with relativePath (compared without regard to case), keeps the part in front of
// it as a source root; roots live in a 1024-byte area and a root that does not fit is dropped.
// Answers whether a root was added.
bool AddSourceRoot(const char* filePath, const char* relativePath);
void ClearSourceRoots();
// The file as assertion lines show it: its POSIX form, less the first source root it begins with
// (compared without regard to case). Always terminated within size.
void ShortenSourcePath(const char* file, char* buffer, size_t size);

// Stops in an attached debugger (SIGTRAP); does nothing when no debugger is attached.
void BreakIntoDebugger();
// Writes text (when given) to standard error, then BreakIntoDebugger, then abort.
[[noreturn]] void FatalError(const char* text);

// Formats into a 4096-byte buffer (cut to fit) and calls callback with the text.
using TextCallback = void (*)(const char* text);
void FormatAndCall(TextCallback callback, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A captured call stack: the thread's id, the number of frames, then the frames (16 bytes in).
struct CallStackRecord {
    uint64_t thread = 0;
    uint64_t count = 0;
    StackFrame frames[kCallStackFrames];
};
// CaptureCallStack into the record's frames (the record's thread and count filled); starts at the
// caller when context is null. Answers the count.
size_t CaptureCallStackInto(CallStackRecord* record, const ThreadContext* context, uint32_t skip);

// A writer of formatted lines.
class ILogWriter {
public:
    virtual ~ILogWriter();
    virtual void Write(const char* format, va_list arguments) = 0;
};

// Writes each line to an open descriptor (which it does not own): at most 508 characters of the
// formatted text, then CR LF, in one write whose result is ignored.
class FileLogWriter : public ILogWriter {
public:
    explicit FileLogWriter(int descriptor) : descriptor_(descriptor) {}
    void Write(const char* format, va_list arguments) override;
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    int descriptor_;
};

// The system's bounded formatting (vsnprintf) and write, thin: BoundedWrite stores the bytes written
// (0 on failure) and always answers true.
int BoundedFormat(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int BoundedFormatV(char* buffer, size_t size, const char* format, va_list arguments);
bool BoundedWrite(int descriptor, const void* data, size_t size, size_t* written);

}  // namespace Zentrova::Debug
