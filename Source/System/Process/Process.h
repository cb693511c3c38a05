// What the system knows about and does with processes: the user's and the program's folders, the
// program's own arguments, queries on other processes, and launching programs and application
// bundles (Name.app/Contents/MacOS/Name) from an argument vector, never through a shell, each
// launched process watched by a monitor thread of its own. Every call is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Thread/Thread.h"

namespace Zentrova::Process {

// Called on the monitor thread when a watched process has ended.
using ExitCallback = void (*)(void* exitContext);

// Privilege of a launch.
inline constexpr int32_t kPrivilegeCaller = 0;  // administrator rights only when the caller has them
// Never administrator rights: a super-user caller runs the program as LaunchOptions::userId, any
// other caller as itself.
inline constexpr int32_t kPrivilegeUser = 1;
inline constexpr int32_t kPrivilegeAdministrator = 2;  // asks for administrator rights

// Launch errors.
inline constexpr int32_t kErrorNone = 0;
inline constexpr int32_t kErrorNotExecutable = 1;  // neither an application bundle nor a program file
inline constexpr int32_t kErrorArguments = 2;      // more than 49 arguments for an administrator launch
inline constexpr int32_t kErrorLaunchFailed = 3;
inline constexpr int32_t kErrorDeElevation = 4;  // a launch as the user could not become that user
inline constexpr int32_t kErrorDeclined = 5;   // pkexec ran nothing: its prompt was dismissed (126) or refused (127)
inline constexpr int32_t kErrorTimedOut = 6;   // the process ran past timeoutNs
inline constexpr int32_t kErrorStopped = 7;    // the watch was stopped before the process ended

// Launch states.
inline constexpr int32_t kStateEnded = 0;
inline constexpr int32_t kStateRunning = 1;
inline constexpr int32_t kStateStarting = 2;

// The most arguments an administrator launch takes.
inline constexpr size_t kMaxAdministratorArguments = 49;

struct LaunchOptions {
    std::vector<std::string> arguments;  // each one argument of the child, as it is
    std::string workingDirectory;        // empty: the caller's
    int32_t privilege = kPrivilegeCaller;
    // With kPrivilegeUser and a super-user caller: the account the program runs as (its groups too);
    // -1, none known, fails with kErrorDeElevation.
    int64_t userId = -1;
    bool wait = false;         // Launch returns when the process has ended
    bool newInstance = false;  // kept for callers; every launch here starts a new process
    ExitCallback onExit = nullptr;
    void* exitContext = nullptr;
    int64_t timeoutNs = 0;  // 0 = none; how long the monitor lets the process run before it stops watching
    bool useTask = false;   // kept for callers; every launch here is a child task
};

// Written by the monitor thread while it runs; owned by the caller. Destroying it stops the watch
// (error 7 when the process still runs) and waits for the monitor to end.
struct LaunchResult {
    LaunchResult() = default;
    LaunchResult(const LaunchResult&) = delete;
    LaunchResult& operator=(const LaunchResult&) = delete;
    ~LaunchResult();

    std::atomic<int32_t> state{kStateStarting};
    std::atomic<int32_t> error{kErrorNone};
    // The system's error number (errno) of a failed start, 0 when it has none.
    std::atomic<int32_t> systemError{0};
    std::atomic<int32_t> pid{0};
    // The exit status, or 128 + the signal number when a signal ended the process.
    std::atomic<int32_t> exitCode{0};
    std::atomic<bool> stop{false};  // set by the caller to end the watch
    Thread::ThreadHandle* monitor = nullptr;
};

// ---- Folders and paths ----------------------------------------------------------------------------
// Each copies a path into out (size bytes, terminated) and answers false, out untouched, when there
// is none or it does not fit.

// The running program's bundle: the Name.app folder when the executable lies in
// Name.app/Contents/MacOS, else the folder that holds the executable.
bool GetMainBundlePath(char* out, size_t size);
// A new private folder (mode 0700) for temporary files in the chewable folder, named
// "Zentrova-<prefix>_" plus six random characters ("Temp" for a null or empty prefix); the name is
// never one that existed. A prefix holding '/' is refused.
bool GetTempFolder(const char* prefix, char* out, size_t size);
// The system's folder for temporary items: $TMPDIR, default /tmp.
bool GetChewableFolder(char* out, size_t size);
// The folder shared by the users of the machine (a setting of the platform layer).
bool GetSharedDataFolder(char* out, size_t size);
// The user's library of application data ($XDG_DATA_HOME, default ~/.local/share); 1024 bytes.
bool GetUserLibraryFolder(char* out);
// Creates a new empty file folder + '/' (when folder does not end with one) + prefix + "XXXXXXXX" with
// the last six characters made unique by the system; the file is closed again, mode 0644.
bool MakeTempFile(const char* folder, const char* prefix, char* out, size_t size);

// ---- Own process --------------------------------------------------------------------------------
int32_t GetCurrentId();
// The program's arguments, element 0 (the program) first, without empty ones and without those that
// begin with "-psn_". False when the system gives none.
bool GetArguments(std::vector<std::string>* list);

// ---- Other processes ----------------------------------------------------------------------------
// The process table has a live record for the id (zombies count as ended).
bool IsRunning(int32_t pid);
// The short command name (at most 15 bytes here).
bool GetName(int32_t pid, char* out, size_t size);
// The start time in nanoseconds since 2000-01-01 UTC; 0 when the system has no record of it.
int64_t GetStartTime(int32_t pid);
// A handle on the process the id names now, which stays that process's when a later one reuses the
// id; -1 when the system gives none (then ask IsRunning). Asking it whether the process still runs
// costs no read of the process table.
int32_t WatchProcess(int32_t pid);
// Whether the watched process has ended (zombies count as ended).
bool WatchedProcessEnded(int32_t watch);
void CloseWatch(int32_t watch);

// The bundle location of a running program: the Name.app folder of Name.app/Contents/MacOS/<exe>,
// else the executable itself. The walk sees the processes whose executable this user can read.
using BundleVisitor = void (*)(int32_t pid, const char* bundlePath, void* context);
// With nameOnly: the last component of a running program's bundle location equals path, ignoring
// case, over the length of path. Otherwise: a running bundle location, ignoring case, is a prefix of
// path that ends at the end of path or at a '/'. True at the first match. reserved is not used.
bool FindByBundlePath(const char* path, uint32_t reserved = 0, bool nameOnly = false);
// The same walk (full-path rule), calling callback for every match.
void ForEachByBundlePath(const char* path, BundleVisitor callback, void* context);
// The bundle location of one running program, as the walk sees it; false when its executable
// cannot be read.
bool GetBundleLocation(int32_t pid, std::string* out);

// ---- Launching ----------------------------------------------------------------------------------
// Starts path (an application bundle folder, whose Contents/MacOS/<name> is run, or a program file)
// with options; the child gets argv[0] = the executable and then exactly options.arguments. An
// administrator launch runs the program's absolute path through pkexec (or "sudo -n --" when pkexec
// is missing) unless the caller is the super-user; pkexec's own exit statuses 126 and 127 end the
// watch with kErrorDeclined (a program that exits with them itself reads the same). On success
// result->state is 1, pid is set and a monitor thread "Process Monitor Thread (PID: %d)" watches the
// process; with wait, Launch returns once the watch has ended, and answers false when it ended
// declined. A watch that ends before the process (time-out, stop) leaves its end to a reaper thread,
// so that it never stays a zombie. A kPrivilegeUser launch by the super-user becomes the account of
// options.userId before the program runs (kErrorDeElevation when it cannot). False with
// result->error set on failure. result must outlive the monitor.
bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result);
// Splits argumentText at "\n" (empty lines dropped) and launches as the caller; the new process's id
// goes to *outPid when given. The monitor keeps its own result record.
bool LaunchWithArgumentLines(const char* path, const char* argumentText, ExitCallback onExit, void* exitContext,
                             bool newInstance, int32_t* outPid, bool wait);
bool LaunchWithArgumentList(const char* path, const std::vector<std::string>& arguments, ExitCallback onExit,
                            void* exitContext, bool newInstance, int32_t* outPid, bool wait);
bool LaunchWithoutArguments(const char* path, int32_t* outPid);
// The program Launch would run for path: a bundle folder's Contents/MacOS/<name>, or the program file
// itself; false when there is none.
bool ResolveLaunchExecutable(const char* path, std::string* out);
// "a\n\nb\n" -> {"a", "b"}; a null text gives an empty list.
void SplitArgumentLines(const char* text, std::vector<std::string>* list);

// ---- Other --------------------------------------------------------------------------------------
// Whether the caller has administrator rights, as Launch asks it; null restores the system's answer
// (the effective user is root). Lets tests that run as root take the path of an ordinary user.
using SuperuserQuery = bool (*)();
void SetSuperuserQuery(SuperuserQuery query);

// Claims a 32-bit slot shared between processes for pid: 0 -> pid, or a dead holder's id -> pid;
// otherwise yields and tries again until one of them succeeds.
void AcquireOwnerSlot(int32_t* slot, int32_t pid);

}  // namespace Zentrova::Process
