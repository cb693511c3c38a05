/*
 * Builds one process-wide state on the first call to Library() and answers questions about its
 * switches and paths with values read under its mutex. Failures go through Record, which formats
 * the text once and files it with the code in the error record, and also in the process-wide word
 * when its flag is set. RecordException turns the exception being handled into such a failure.
 */
#include "System/Kevra/Library.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "System/Error/Error.h"
#include "System/File/Path.h"
#include "System/Pool/Pool.h"
#include "System/String/String.h"

namespace Zentrova::Kevra {

namespace {

Zentrova::Lock::OnceFlag g_once;
// Set inside the once call and read only after it, so Library() needs no lock to return it.
LibraryState* g_state = nullptr;

void MakeState(void*) {
    auto* state = new LibraryState();
    Zentrova::Lock::InitMutex(&state->mutex);
    // If the folder can't be found, the path becomes an empty string, whatever the call left in
    // the buffer.
    if (!Zentrova::File::GetAppDirectory(state->basePath, sizeof(state->basePath))) {
        state->basePath[0] = '\0';
    }
    state->workers = new Zentrova::Thread::WorkerReserve();
    // Published last, when the mutex, base path and workers are in place.
    g_state = state;
}

void Record(bool processWide, int32_t code, const char* format, va_list arguments) {
    // One byte more than the longest record text, for the terminator; vsnprintf cuts longer text
    // to fit.
    char text[Zentrova::Error::kMaxRecordText + 1];
    std::vsnprintf(text, sizeof(text), format, arguments);
    if (processWide) {
        SetLibraryError(static_cast<uint32_t>(code));
    }
    Zentrova::Error::SetLastError(code);
    Zentrova::Error::SetError(code, text, Zentrova::Error::kCategoryArchive);
}

}  // namespace

// Never freed: threads that still run at exit keep a working state.
LibraryState& Library() {
    Zentrova::Lock::CallOnce(&g_once, &MakeState, nullptr);
    return *g_state;
}

bool AttributesSkipped() {
    LibraryState& state = Library();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    return state.skipAttributes;
}

bool ReadRetryDisabled() {
    LibraryState& state = Library();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    return state.noReadRetry;
}

bool RepairDisabled() {
    LibraryState& state = Library();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    return state.repairDisabled;
}

uint32_t LooseFileFlags() {
    LibraryState& state = Library();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    return state.looseFileFlags;
}

// Copies while the lock is held, so the caller gets no pointer into a path that may change later.
void CopyBasePath(char* out, size_t size) {
    LibraryState& state = Library();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    Zentrova::String::Copy(out, state.basePath, size);
}

void CopyArchiveLogPath(char* out, size_t size) {
    LibraryState& state = Library();
    Zentrova::Lock::ScopedLock lock(&state.mutex);
    Zentrova::String::Copy(out, state.logPath, size);
}

void RecordError(int32_t code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Record(true, code, format, arguments);
    va_end(arguments);
}

void RecordThreadError(int32_t code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Record(false, code, format, arguments);
    va_end(arguments);
}

// An atomic store, so the mutex isn't taken; going through Library() makes the state if this is
// its first use.
void SetLibraryError(uint32_t code) { Library().lastError.store(code); }

void RecordException(const char* call) noexcept {
    try {
        // Rethrows the current exception so that the handlers below can sort it by type. With no
        // exception being handled, this ends the process through std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        RecordError(kErrorNotEnoughMemory, "%s - SFILE_ERROR_NOT_ENOUGH_MEMORY", call);
    } catch (const std::length_error&) {
        // Containers throw this when asked for more than their maximum size, so it counts as out
        // of memory. Like bad_alloc, it must stand before std::exception, its base class, which
        // would otherwise catch it.
        RecordError(kErrorNotEnoughMemory, "%s - SFILE_ERROR_NOT_ENOUGH_MEMORY", call);
    } catch (const std::exception& error) {
        RecordError(kErrorFileIo, "%s - SFILE_ERROR_FILE_IO_ERROR - %s", call, error.what());
    } catch (...) {
        RecordError(kErrorFileIo, "%s - SFILE_ERROR_FILE_IO_ERROR", call);
    }
}

}  // namespace Zentrova::Kevra
