// The archive library's process-wide state (made once, on first use): the last-error word, the base
// folder and the archive log path, the switches, the loose-file search bits, the MD5 tracking word
// and report callback, and the worker set. Paths and switches are read and written under the
// library mutex; the words are atomic.
//
// Errors: every failure records its code and text in the calling thread's error record (code word
// and chain, category archive); most also store the code in the process-wide last-error word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "System/Lock/Lock.h"

namespace Zentrova::Thread {
class WorkerReserve;
}

namespace Zentrova::Kevra {

// Error codes of the library.
enum : int32_t {
    kErrorFileNotFound = 2,
    kErrorCreateFailed = 3,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorEndOfFile = 38,
    kErrorBadArgument = 87,
    kErrorFileIo = 104,
    kErrorNotArchive = 108,
    kErrorArchiveCreate = 110,
    kErrorBadPathName = 161,
    kErrorDeltaState = 131,
    kErrorVerifyFailed = 1006,
    kErrorNotAuthenticated = 1244,
    kErrorArchiveOpenFailed = 2012,
    kErrorNotLocal = 2100,
    kErrorTableInit = 2200,
    kErrorOutOfHandles = 2201,
};

inline constexpr size_t kLibraryPathSize = 260;

using MD5ReportCallback = void (*)(const char* fileName, const char* report);

struct LibraryState {
    Zentrova::Lock::Mutex mutex;
    std::atomic<uint32_t> lastError{0};
    char basePath[kLibraryPathSize] = {};
    char logPath[kLibraryPathSize] = {};
    bool skipAttributes = false;
    bool noReadRetry = false;
    bool repairDisabled = false;
    uint32_t looseFileFlags = 0;
    std::atomic<uint32_t> slotCursor{0};
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> md5Tracking{0};
    std::atomic<MD5ReportCallback> md5Report{nullptr};
    Zentrova::Thread::WorkerReserve* workers = nullptr;
};

// The state, made on the first call of the process (base folder: the application's folder).
LibraryState& Library();

// Copies of the switches and paths, taken under the library mutex.
bool AttributesSkipped();
bool ReadRetryDisabled();
bool RepairDisabled();
uint32_t LooseFileFlags();
void CopyBasePath(char* out, size_t size);
void CopyArchiveLogPath(char* out, size_t size);

// The code in the process-wide word and the thread's record, the formatted text in the thread's chain.
void RecordError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The code word and the text of the thread's record only.
void RecordThreadError(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The process-wide word alone.
void SetLibraryError(uint32_t code);

// Records the exception being handled as the failure of the flat call (out of memory for an
// allocation too large or refused, else the exception's text). Call only from a catch handler.
void RecordException(const char* call) noexcept;
// What a flat call answers when an exception was about to leave it: value, the failure recorded.
// No exception leaves the flat API.
template <typename T>
T FailedByException(const char* call, T value) noexcept {
    RecordException(call);
    return value;
}

}  // namespace Zentrova::Kevra
