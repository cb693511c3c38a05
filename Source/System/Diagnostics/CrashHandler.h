// The crash and hang handler: every abnormal end of the process (a fault signal, SIGABRT, SIGQUIT, an
// uncaught exception through std::terminate, and a hang of the main thread told by a stop request)
// becomes one call of a crash callback, with every other thread stopped and its state taken.
//
// Fault signals run their handler on the faulting thread, on its alternate stack. SIGINT, SIGTERM,
// SIGQUIT and SIGABRT sent by another process are taken by the "Async Signal Handler" thread, which
// waits for them (they are blocked in every thread started after the install): SIGINT and SIGTERM are
// a hang report when the main thread is stuck and otherwise go to the handler the program installed
// for them (its clean shutdown). SIGHUP is never taken. Other threads are stopped by a real-time
// signal each; their handler takes the thread's registers and stack into a preallocated slot and
// waits there until the crash handling lets them go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "System/Diagnostics/Stack.h"
#include "System/Platform/Crash.h"

namespace Zentrova::Diagnostics {

// What the callback receives.
struct CrashInfo {
    const char* name = nullptr;    // "EXC_BAD_ACCESS", "SIGABRT", "SIGQUIT [HANG]", an exception's type
    const char* reason = nullptr;  // "KERN_INVALID_ADDRESS at 0x00000004", a signal's description ...
    int32_t thread = 0;            // the kernel id of the crashed thread; 0 when none is known
    const FrameRecord* frames = nullptr;
    uint32_t frameCount = 0;
};

// Above 0: pass the crash on (the default action ends the process); 0: handled, the program goes on
// where that is possible; below 0: end the process at once with status 1.
using CrashCallback = int32_t (*)(const CrashInfo* info);

// Installs the handler once; false (nothing installed) when a debugger is attached, when disabled is
// set (the user's "DisableExceptionHandler"), when it is installed already or on failure. Call it
// from the main thread before other threads start, after the program installed its own actions for
// SIGINT and SIGTERM.
bool InstallCrashHandler(CrashCallback callback, bool disabled = false);
bool IsCrashHandlerInstalled();

// 0 and the guard set when no crash is being handled (the memory reserve is released at the first
// entry); 5 when one is.
int TryEnterCrashHandling();
void LeaveCrashHandling();

// The threads of the process as SuspendOtherThreads found them: at most this many.
inline constexpr size_t kMaxThreadSnapshots = 256;
struct ThreadList {
    size_t count = 0;
    ThreadSnapshot* threads = nullptr;  // preallocated slots, in the order the kernel lists them
    int32_t caller = 0;                 // the thread left running (its snapshot is taken too)
};
// Installs the handler of the real-time signal that stops other threads (once; InstallCrashHandler and
// SuspendOtherThreads call it). False when the system refused it.
bool PrepareThreadStops();
// Stops every thread but the caller and takes each one's state; the caller's own state is taken from
// the signal context when given (starting at the interrupted function), else from here.
void SuspendOtherThreads(ThreadList* list, const void* signalContext);
// Lets the stopped threads go on.
void ResumeThreads(ThreadList* list);
// The snapshot of a thread of the last SuspendOtherThreads; null when it has none.
const ThreadSnapshot* FindThreadSnapshot(int32_t tid);
// The snapshots of the last SuspendOtherThreads in order; null past the last. ClearThreadSnapshots
// forgets them (a report written later without a suspension then captures its own thread).
const ThreadSnapshot* SnapshotAt(size_t index);
void ClearThreadSnapshots();

// Whether the main thread is stuck: its stack stays the same for a second and it never wakes of its
// own accord meanwhile. Answers false as soon as it moves.
bool IsMainThreadHung();

// Texts of names and reasons.
void SignalName(char* buffer, size_t size, int signal);
void ExceptionTypeName(char* buffer, size_t size, int type);
// The reason of a fault signal from the kernel: "KERN_INVALID_ADDRESS at 0x00000004" and the like;
// for a signal a process sent: the system's description.
void DescribeSignal(char* name, size_t nameSize, char* reason, size_t reasonSize, const Platform::SignalEvent& event);
// The last component of the process's executable, else its command name; "" when neither is known.
void GetProcessDisplayName(int32_t pid, char* buffer, size_t size);
// The first thread of the last suspension with a frame inside the named global function; 0 when none.
int32_t FindThreadInFunction(const char* name);

// For tests: the number of the real-time signal that stops threads.
int ThreadStopSignal();

}  // namespace Zentrova::Diagnostics
