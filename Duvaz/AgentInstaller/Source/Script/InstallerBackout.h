// The back-out request of the current install run, which the installer's files, jobs and operations
// raise and the engine's run reads. The values are atomics: jobs on worker threads read them.
#pragma once

namespace InstallerEngine {
// True once a back-out was requested for the current run.
bool IsBackingOut();
// Marks the current run for back-out unless back-out is blocked at that moment.
void RequestBackout();
// The user's stop: a back-out marked as canceled, unless back-out is blocked at that moment.
void RequestCancel();
// True when the back-out of the current run is the user's stop.
bool WasCanceled();
void SetBackoutBlocked(bool blocked);
// A new run: no back-out requested, none blocked, no stop by the user.
void ResetBackout();
}  // namespace InstallerEngine
