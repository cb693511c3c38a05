/*
 * Routes failed assertions to one replaceable handler and keeps the process-wide state behind it.
 * A dispatch calls the handler only when no other report is running; the default handler builds
 * one line, writes it to standard error and then to the log, breaks into a debugger and aborts
 * unless told to continue. The source roots are guarded by a mutex, but the errors folder is a
 * plain buffer, filled on its first read or by its setter, so the setter belongs before other
 * threads start. The rest are helpers for fatal errors, formatting, stack capture and log lines.
 */
#include "System/Debug/Assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "System/File/Path.h"
#include "System/Lock/Lock.h"
#include "System/Platform/Crash.h"
#include "System/Platform/File.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Zentrova::Debug {

namespace {

constexpr int kStandardError = 2;

// Constant-initialised, so an assertion raised from another file's static constructor already
// finds the default handler.
std::atomic<AssertionHandler> g_handler{&DefaultAssertionHandler};
// Counts the reports in progress on all threads together, not per thread.
std::atomic<int32_t> g_nesting{0};
std::atomic<bool> g_continueAfterAssertion{false};

// The source roots: zero-terminated texts one after another, an empty text after the last.
constexpr size_t kRootArea = 1024;
// Roots "/a/" and "/b/" take 4 bytes each with their terminators, so used is 8 and area[8] is the
// empty text that ends the list.
struct SourceRoots {
    Lock::Mutex mutex;
    char area[kRootArea] = {};
    size_t used = 0;  // bytes of texts stored, terminators included
    SourceRoots() { Lock::InitMutex(&mutex); }
};
SourceRoots& Roots() {
    static SourceRoots* roots = new SourceRoots();  // lives for the process: assertions come late
    return *roots;
}

// The errors folder, worked out once (the crash path reads it from inside a signal handler).
struct ErrorsFolder {
    Lock::OnceFlag once;
    std::atomic<bool> set{false};
    char path[1024] = "Errors";
};
ErrorsFolder g_errors;

void FillDefaultErrorsFolder(void*) {
    char folder[1024];
    // A folder set before the first read must not be overwritten by the default.
    if (g_errors.set.load()) {
        return;
    }
    if (File::GetAppDirectory(folder, sizeof(folder))) {
        File::JoinPath(g_errors.path, sizeof(g_errors.path), folder, "Errors");
    }
}

}  // namespace

void SetAssertionHandler(AssertionHandler handler) {
    g_handler.store(handler);
}

AssertionHandler GetAssertionHandler() {
    return g_handler.load();
}

void DispatchAssertion(const char* expression, const char* message, const char* file, int line) {
    // fetch_add gives the value before the increment, so 0 marks the outermost report. A nested
    // one sees 1 or more, is dropped, and still counts itself out again.
    struct Nesting {
        int32_t before = g_nesting.fetch_add(1);
        ~Nesting() { g_nesting.fetch_sub(1); }  // also when the handler ends by an exception
    } nesting;
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // changes the slot in between.
    const AssertionHandler handler = g_handler.load();
    if (nesting.before == 0 && handler != nullptr) {
        handler(expression, message, file, line);
    }
}

void ReportAssertion(const char* expression, const char* file, int line) {
    DispatchAssertion(expression, "", file, line);
}

void DefaultAssertionHandler(const char* expression, const char* message, const char* file, int line) {
    Time::TimeFields now;
    Time::SplitTime(Time::NowNs(), &now);
    char shortFile[256];
    ShortenSourcePath(file, shortFile, sizeof(shortFile));
    char text[2048];
    String::Printf(text, sizeof(text), "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                   now.year, now.month, now.day, now.hour, now.minute, now.second, shortFile, line,
                   expression != nullptr ? expression : "", message != nullptr ? message : "");
    const size_t length = strlen(text);
    // Standard error comes first, so the line is out even when the folder cannot be made or the
    // log cannot be written.
    Platform::WriteAllBytes(kStandardError, text, length);
    const char* folder = GetErrorsFolder();
    if (Platform::MakePrivateFolder(folder, 0700)) {
        // The folder path has at most 1023 characters, so with a separator and the 10 of the file
        // name it fits in 1100.
        char path[1100];
        File::JoinPath(path, sizeof(path), folder, "Assert.log");
        char posix[1100];
        File::MakePosixPath(path, posix, sizeof(posix));
        Platform::AppendToFile(posix, text, length, 0600);  // only ever appended to
    }
    BreakIntoDebugger();
    if (!g_continueAfterAssertion.load()) {
        abort();
    }
}

void SetContinueAfterAssertion(bool value) {
    g_continueAfterAssertion.store(value);
}

bool SetErrorsFolder(const char* folder) {
    const size_t length = folder == nullptr ? 0 : strlen(folder);
    if (length > 1000) {
        return false;
    }
    if (length == 0) {
        // The default is worked out again here because the once-only fill may already have run and
        // would not run a second time. "Errors" stays when the application's folder is not known.
        g_errors.set = false;
        String::Copy(g_errors.path, "Errors", sizeof(g_errors.path));
        char app[1024];
        if (File::GetAppDirectory(app, sizeof(app))) {
            File::JoinPath(g_errors.path, sizeof(g_errors.path), app, "Errors");
        }
        return true;
    }
    String::Copy(g_errors.path, folder, sizeof(g_errors.path));
    // The length test keeps "/" itself intact; "/tmp/x/" becomes "/tmp/x".
    if (length > 1 && g_errors.path[length - 1] == '/') {
        g_errors.path[length - 1] = '\0';
    }
    g_errors.set = true;
    return true;
}

const char* GetErrorsFolder() {
    Lock::CallOnce(&g_errors.once, &FillDefaultErrorsFolder, nullptr);
    return g_errors.path;
}

bool AddSourceRoot(const char* filePath, const char* relativePath) {
    if (filePath == nullptr || relativePath == nullptr) {
        return false;
    }
    const size_t fileLength = strlen(filePath);
    const size_t relativeLength = strlen(relativePath);
    // The length is compared first, since otherwise the suffix pointer could land in front of
    // filePath. For "/w/Src/a.cpp" and "src/a.cpp" the lengths are 12 and 9, so the root is the
    // first 3 characters, "/w/".
    if (relativeLength > fileLength ||
        String::CompareNoCase(filePath + fileLength - relativeLength, relativePath) != 0) {
        return false;
    }
    const size_t rootLength = fileLength - relativeLength;
    SourceRoots& roots = Roots();
    Lock::ScopedLock guard(&roots.mutex);
    // The area keeps one byte for the empty text after the last root.
    if (roots.used + rootLength + 1 + 1 > kRootArea) {
        // In an empty area the longest root that fits has 1022 characters: 1022 + 1 + 1 = 1024.
        return false;
    }
    memcpy(roots.area + roots.used, filePath, rootLength);
    roots.used += rootLength;
    roots.area[roots.used++] = '\0';
    // This closing empty text is not counted in used, so the next root is written over it.
    roots.area[roots.used] = '\0';
    return true;
}

void ClearSourceRoots() {
    SourceRoots& roots = Roots();
    Lock::ScopedLock guard(&roots.mutex);
    memset(roots.area, 0, sizeof(roots.area));
    roots.used = 0;
}

void ShortenSourcePath(const char* file, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return;
    }
    char posix[512];
    File::MakePosixPath(file, posix, sizeof(posix));
    // The whole path is stored first and stands as the answer when no root matches.
    String::Copy(buffer, posix, size);
    SourceRoots& roots = Roots();
    Lock::ScopedLock guard(&roots.mutex);
    // Each step passes one text and its terminator. The roots are tried in the order they were
    // added, so an earlier short root wins over a later, longer one.
    for (const char* root = roots.area; *root != '\0'; root += strlen(root) + 1) {
        const size_t length = strlen(root);
        if (String::EqualsNoCaseN(posix, root, length)) {
            String::Copy(buffer, posix + length, size);
            return;
        }
    }
}

void BreakIntoDebugger() {
    // Without a tracer the default action of the trap signal would end the process.
    if (Platform::IsProcessTraced()) {
        Platform::SendSignalToSelf(Platform::kTrapSignal);
    }
}

// Unlike the default assertion handler, this ignores the continue flag and always ends in abort.
void FatalError(const char* text) {
    if (text != nullptr) {
        Platform::WriteAllBytes(kStandardError, text, strlen(text));
    }
    BreakIntoDebugger();
    abort();
}

void FormatAndCall(TextCallback callback, const char* format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    String::VFormat(text, sizeof(text), format, arguments);
    va_end(arguments);
    if (callback != nullptr) {
        // The text lives in this call's stack frame, so a callback that wants to keep it must copy
        // it.
        callback(text);
    }
}

__attribute__((noinline)) size_t CaptureCallStackInto(CallStackRecord* record, const ThreadContext* context,
                                                      uint32_t skip) {
    if (record == nullptr) {
        return 0;
    }
    // The extra 1 leaves out this function's own frame when the calling thread is walked, which is
    // why it must not be inlined. A given context starts elsewhere, so its skip is passed on
    // unchanged.
    record->count = CaptureCallStack(&record->thread, record->frames, context, context == nullptr ? skip + 1 : skip);
    asm volatile("" ::: "memory");
    return record->count;
}

ILogWriter::~ILogWriter() = default;

void FileLogWriter::Write(const char* format, va_list arguments) {
    char text[512];
    const int n = BoundedFormatV(text, 509, format != nullptr ? format : "", arguments);
    // The formatter returns the length it wanted, not what it stored: 600 characters give n = 600
    // but only 508 in the buffer. With CR LF that makes 510 of 512 bytes, and a failed format
    // leaves a bare line end.
    size_t length = n < 0 ? 0 : (static_cast<size_t>(n) > 508 ? 508 : static_cast<size_t>(n));
    text[length++] = '\r';
    text[length++] = '\n';
    size_t written = 0;
    BoundedWrite(descriptor_, text, length, &written);
}

void FileLogWriter::Printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Write(format, arguments);
    va_end(arguments);
}

int BoundedFormat(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int n = BoundedFormatV(buffer, size, format, arguments);
    va_end(arguments);
    return n;
}

int BoundedFormatV(char* buffer, size_t size, const char* format, va_list arguments) {
    return vsnprintf(buffer, size, format, arguments);
}

bool BoundedWrite(int descriptor, const void* data, size_t size, size_t* written) {
    // Written in a single call without a retry, so a short write shows only in *written.
    const long n = Platform::WriteFile(descriptor, data, size, -1);
    if (written != nullptr) {
        *written = n > 0 ? static_cast<size_t>(n) : 0;
    }
    return true;
}

}  // namespace Zentrova::Debug
