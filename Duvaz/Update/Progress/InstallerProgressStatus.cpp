/*
 * Keeps the state of the current installer run in one record for the whole process: messages,
 * progress, codes, the cancel flag and the callbacks. Every access takes the record's mutex, and
 * callbacks are copied under it but called after it is released, so they may call back into these
 * functions. A run begins with Reset, which names its owner and drops earlier callbacks, so
 * callbacks are registered after it. CancelIfOwner and ReleaseOwner do nothing once another owner
 * has taken over.
 */
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "System/Time/Time.h"

namespace InstallerProgressStatus {

namespace {

// The mutex guards all the other fields.
struct Record {
    std::mutex mutex;
    std::map<std::string, std::string> messages;
    float progress = 0.0f;
    uint64_t lastProgressTime = 0;
    int32_t errorCode = 0;
    int32_t impedimentCode = 0;
    bool cancelled = false;
    // Only compared, never dereferenced, so it may point to an object that is already gone.
    const void* owner = nullptr;
    // Keyed by function: one function is held once, with the argument given last.
    std::map<CancelFunction, void*> cancelCallbacks;
    ProgressCallback progressCallback;
    ImpedimentCallback impedimentCallback;
};

// Never destroyed: installer job threads may still report while the process exits.
Record& TheRecord() {
    static Record* record = new Record;
    return *record;
}

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t ClockNs() {
    // Read once, so that the null test and the call use the same pointer even if the clock is
    // changed in between.
    uint64_t (*clock)() = g_clock.load();
    return clock != nullptr ? clock() : Zentrova::Time::MonotonicNs();
}

const char* KeyOf(int32_t kind) {
    switch (kind) {
        case kErrorMessage: return "errorMessage";
        case kImpedimentMessage: return "impedimentMessage";
        case kProgressNotes: return "progressNotes";
        case kProgressMessage: return "progressMessage";
        default: return "";
    }
}

void SetText(const char* key, const std::string& text) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.messages[key] = text;
}

std::string GetText(const char* key) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    // Looking up a text that was never set adds an empty one, so even this read changes the map
    // and needs the lock. The caller gets a copy.
    return record.messages[key];
}

// Text and code are stored before the callback runs, so it can read both. Clearing comes through
// here as well and calls it with code 0.
void SetImpediment(int32_t code, const std::string& text) {
    Record& record = TheRecord();
    ImpedimentCallback callback;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        record.messages["impedimentMessage"] = text;
        record.impedimentCode = code;
        callback = record.impedimentCallback;
    }
    if (callback) {
        callback(code);
    }
}

}  // namespace

void Reset(const void* owner) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.messages.clear();
    record.progress = 0.0f;
    record.lastProgressTime = 0;
    record.errorCode = 0;
    record.cancelled = false;
    record.owner = owner;
    record.cancelCallbacks.clear();
    record.progressCallback = nullptr;
    record.impedimentCallback = nullptr;
}

void SetErrorMessage(int32_t code, const std::string& text) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.messages["errorMessage"] = text;
    // Code 0 changes only the text; a code set earlier in the run stays.
    if (code != 0) {
        record.errorCode = code;
    }
}

void SetImpedimentMessage(int32_t code, const std::string& text) { SetImpediment(code, text); }
void ClearImpedimentMessage() { SetImpediment(0, std::string()); }
void SetProgressMessage(const std::string& text) { SetText("progressMessage", text); }
void SetProgressNotes(const std::string& text) { SetText("progressNotes", text); }
void SetUninstallPath(const std::string& path) { SetText("uninstall_path", path); }

// Limits how often progress is passed on. Within a second of the last accepted report only a rise
// of at least 0.01 counts: from 0.50, a report of 0.505 or 0.40 is dropped and 0.52 is taken.
// After that second any different value is taken, a lower one too.
void SetProgress(float fraction) {
    Record& record = TheRecord();
    ProgressCallback callback;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        const uint64_t elapsed = ClockNs() - record.lastProgressTime;
        const float rise = fraction - record.progress;
        if (elapsed <= 999999999ull && rise < 0.01f) {
            return;
        }
        // An unchanged value leaves lastProgressTime alone, so after a quiet second the next
        // change passes at once, however small.
        if (fraction == record.progress) {
            return;
        }
        record.lastProgressTime = ClockNs();
        record.progress = fraction;
        callback = record.progressCallback;
    }
    // Called without the lock: std::mutex is not recursive, and a callback that asks for
    // GetProgress would otherwise block on its own thread.
    if (callback) {
        callback(static_cast<double>(fraction));
    }
}

void SetProgressCallback(const ProgressCallback* callback) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.progressCallback = callback != nullptr ? *callback : ProgressCallback();
}

void SetImpedimentCallback(const ImpedimentCallback* callback) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.impedimentCallback = callback != nullptr ? *callback : ImpedimentCallback();
}

std::string GetMessage(int32_t kind) { return GetText(KeyOf(kind)); }
std::string GetUninstallPath() { return GetText("uninstall_path"); }

int32_t GetErrorCode() {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.errorCode;
}

// Gives a failed run a code that is never 0: an error code of 0 becomes 2600, any other is
// returned as it is.
int32_t GetFailureCode() {
    constexpr int32_t kInstallFailed = 2600;
    const int32_t code = GetErrorCode();
    return code != 0 ? code : kInstallFailed;
}

int32_t GetImpedimentCode() {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.impedimentCode;
}

float GetProgress() {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.progress;
}

bool IsCancelled() {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.cancelled;
}

void AddCancelCallback(CancelFunction function, void* argument) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.cancelCallbacks[function] = argument;
}

void RemoveCancelCallback(CancelFunction function) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.cancelCallbacks.erase(function);
}

namespace {
// Sets the flag, when the identity test passes, and answers the callbacks to call, in map order.
bool SetCancelledIf(bool cancelled, const void* const* identity,
                    std::vector<std::pair<CancelFunction, void*>>& callbacks) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    // identity points to the owner pointer, so that null can mean "no test" while a null owner can
    // still be compared.
    if (identity != nullptr && record.owner != *identity) {
        return false;
    }
    record.cancelled = cancelled;
    // A copy, so that a callback can remove itself while the list is being walked.
    callbacks.assign(record.cancelCallbacks.begin(), record.cancelCallbacks.end());
    return true;
}

void CallCancelCallbacks(const std::vector<std::pair<CancelFunction, void*>>& callbacks) {
    for (const auto& [function, argument] : callbacks) {
        function(argument);
    }
}
}  // namespace

// Acts whoever the owner is, and calls the callbacks for false as well as for true.
void SetCancelled(bool cancelled) {
    std::vector<std::pair<CancelFunction, void*>> callbacks;
    SetCancelledIf(cancelled, nullptr, callbacks);
    CallCancelCallbacks(callbacks);
}

// The owner test and the flag under one lock: a Reset by the next run cannot slip in between.
void CancelIfOwner(const void* identity) {
    std::vector<std::pair<CancelFunction, void*>> callbacks;
    if (SetCancelledIf(true, &identity, callbacks)) {
        CallCancelCallbacks(callbacks);
    }
}

// Stops further progress and impediment calls for a run that is over. Messages, progress and the
// error code stay readable.
void ReleaseOwner(const void* identity) {
    Record& record = TheRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    if (record.owner != identity) {
        return;
    }
    record.progressCallback = nullptr;
    record.impedimentCallback = nullptr;
    record.owner = nullptr;
}

// Null goes back to the monotonic clock.
void SetClockForTesting(uint64_t (*clock)()) { g_clock.store(clock); }

}  // namespace InstallerProgressStatus
