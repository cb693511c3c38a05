// The one progress record of the installer run in progress, shared by the installer engine (which
// writes it) and the update components (which reset it before a run, cancel through it and take
// its progress and impediments). Every operation takes the record's mutex; callbacks are called
// after it is released, so a callback may use the record again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace InstallerProgressStatus {

using ProgressCallback = std::function<void(double)>;
using ImpedimentCallback = std::function<void(int32_t)>;
using CancelFunction = void (*)(void*);

// Message kinds of GetMessage.
enum MessageKind : int32_t { kErrorMessage = 0, kImpedimentMessage = 1, kProgressNotes = 2, kProgressMessage = 3 };

// Clears the messages, progress, error code, cancel flag, cancel callbacks and both callbacks and
// makes the identity the owner. The impediment code is kept.
void Reset(const void* owner);

void SetErrorMessage(int32_t code, const std::string& text);  // a code of 0 keeps the last code
void SetImpedimentMessage(int32_t code, const std::string& text);
void ClearImpedimentMessage();
void SetProgressMessage(const std::string& text);
void SetProgressNotes(const std::string& text);
void SetUninstallPath(const std::string& path);

// Accepted when it rises by 0.01 or more, or differs at all once more than 999,999,999 ns have
// passed since the last accepted change; an accepted value goes to the progress callback.
void SetProgress(float fraction);
// The record keeps a copy of the callable (none for null) until the next Reset or ReleaseOwner.
void SetProgressCallback(const ProgressCallback* callback);
void SetImpedimentCallback(const ImpedimentCallback* callback);

// Kinds 0 to 3 as MessageKind; any other kind reads the entry with the empty key.
std::string GetMessage(int32_t kind);
std::string GetUninstallPath();
int32_t GetErrorCode();
// What a failed run reports: the error code, else 2600 (the install failed) when the run set none.
int32_t GetFailureCode();
int32_t GetImpedimentCode();
float GetProgress();
bool IsCancelled();

// One entry per function; adding it again replaces its argument.
void AddCancelCallback(CancelFunction function, void* argument);
void RemoveCancelCallback(CancelFunction function);
// Sets the flag, then calls every cancel callback in the order of the functions' addresses.
void SetCancelled(bool cancelled);
// SetCancelled(true) only when the identity is the owner.
void CancelIfOwner(const void* identity);
// A component that is going away while it owns the record: its callbacks are dropped, so nothing
// calls into it afterwards. Nothing for any other identity.
void ReleaseOwner(const void* identity);

inline std::string GetErrorMessage() { return GetMessage(kErrorMessage); }
inline std::string GetImpedimentMessage() { return GetMessage(kImpedimentMessage); }
inline std::string GetProgressNotes() { return GetMessage(kProgressNotes); }
inline std::string GetProgressMessage() { return GetMessage(kProgressMessage); }

// Tests: the clock SetProgress reads (nanoseconds); null restores the core's monotonic clock.
void SetClockForTesting(uint64_t (*clock)());

}  // namespace InstallerProgressStatus
