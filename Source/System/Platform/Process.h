// Platform services: process. See Platform.h.
//
// The running program, the kernel's process table (/proc) and child programs started with
// posix_spawn from an argument vector, never through a shell. Unless a contract says otherwise, a
// call is thread-safe, never raises, and answers false (or -1) on failure, its outputs untouched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Zentrova::Platform {

// The calling process's id.
int32_t CurrentProcessId();
// The calling process's effective user id.
uint32_t EffectiveUserId();
// Raises the soft limit of open files (RLIMIT_NOFILE) to wanted, or to the hard limit when that is
// lower; a soft limit already at least that high is left alone. False when the limit cannot be read
// or set.
bool RaiseOpenFileLimit(uint64_t wanted);
// The running program's executable, links resolved (/proc/self/exe).
bool OwnExecutablePath(std::string* out);
// One counter of the process's input and output (a field of /proc/self/io: "wchar" the bytes handed to
// write calls and in-kernel copies, sockets included; "write_bytes" those sent to storage). 0 when unknown.
uint64_t OwnIoCounter(const char* field);
// The running program's argument vector as the kernel keeps it (/proc/self/cmdline), element 0
// first; every element is kept, empty ones too.
bool OwnArguments(std::vector<std::string>* out);

// The ids of every process in the process table, ascending.
bool ListProcessIds(std::vector<int32_t>* out);
// Whether a process with the id exists (a signal 0 reaches it or is refused for rights); ids <= 0
// never exist.
bool ProcessExists(int32_t pid);
// Whether the id names a live process: it has a record that is neither a zombie nor dead.
bool ProcessIsLive(int32_t pid);
// The short command name the kernel keeps for the process (/proc/<pid>/comm, at most 15 bytes).
bool ProcessName(int32_t pid, std::string* out);
// The process's executable (/proc/<pid>/exe); false when it cannot be read (other users' processes,
// kernel threads). A deleted executable's path is given without the kernel's " (deleted)" mark.
bool ProcessExecutable(int32_t pid, std::string* out);
// Whether the process runs the very file this process runs (the same device and inode behind
// /proc/<pid>/exe and /proc/self/exe); false when either cannot be read.
bool RunsOwnExecutable(int32_t pid);
// When the process started, in nanoseconds since 1970-01-01 UTC (boot time plus the start ticks).
bool ProcessStartUnixNs(int32_t pid, int64_t* out);
// A descriptor that stands for the process the id names now, not for a later one that reuses the
// id (a pidfd); -1 where the kernel gives none or no such process runs. Close it with
// CloseProcessDescriptor.
int WatchProcess(int32_t pid);
// Whether the process of a WatchProcess descriptor has ended (a zombie has); one poll, no file read.
bool WatchedProcessEnded(int watch);
// The id of the process's parent (/proc/<pid>/stat); 0 for one the kernel started itself.
bool ParentProcessId(int32_t pid, int32_t* out);
// The real and effective user ids of the process (/proc/<pid>/status, readable for every process).
bool ProcessUserIds(int32_t pid, uint32_t* real, uint32_t* effective);

// A child program. The descriptors of the caller are inherited as they are (the system's own are
// close-on-exec); with outputPipe, the child's standard output goes to a pipe whose reading end
// (close-on-exec) is stored in *outputPipe.
struct SpawnRequest {
    std::string executable;              // absolute or relative path; no search on PATH
    std::vector<std::string> arguments;  // element 0 is the program name the child sees
    std::string workingDirectory;        // empty: the caller's
    bool captureOutput = false;
    bool newSession = false;  // the child leads a session of its own (no controlling terminal)
    // With switchUser the child runs as the account of userId (a super-user caller only): the
    // account's primary and supplementary groups, then its user id for all three ids, before the
    // working directory is entered and the program runs; HOME, USER and LOGNAME of its environment
    // name that account. The switch cannot be undone by the child.
    bool switchUser = false;
    uint32_t userId = 0;
};
// Starts the child; its id goes to *pid. False (errno set) when it cannot be started, including an
// executable the system refuses to run. With userSwitchFailed, *userSwitchFailed tells whether it
// was the switch of user that failed (an unknown account, or a step the system refused).
bool SpawnProcess(const SpawnRequest& request, int32_t* pid, int* outputPipe, bool* userSwitchFailed = nullptr);

// One wait of at most timeoutMs (negative: no limit) for a child of this process to end. Answers 1
// with its wait status decoded into *exitCode (the exit status, or 128 + the signal number when a
// signal ended it), 0 while it still runs, -1 when it is not a child of this process (or was
// already reaped).
int WaitChild(int32_t pid, int64_t timeoutMs, int32_t* exitCode);

// Ends the process at once (SIGKILL); false when it does not exist or may not be signalled.
bool KillProcess(int32_t pid);

// Waits at most timeoutMs for data on a descriptor and reads what is there, up to size bytes.
// Answers the bytes read, 0 at the end of the data, -1 when nothing came in time, -2 on failure.
long ReadAvailable(int fd, void* buffer, size_t size, int64_t timeoutMs);
// Closes a descriptor; errno is preserved.
void CloseProcessDescriptor(int fd);

// Creates a unique file from a template whose last six characters are "XXXXXX" (mkstemp), rewrites
// the template with the name, closes the file and leaves it with mode 0644. False when none can be made.
bool MakeUniqueFile(std::string* pattern);

// Searches the folders of $PATH for an executable file of that name.
bool FindOnPath(const char* name, std::string* out);

// Where a bundle folder keeps its program: Name.app -> Name.app/Contents/MacOS/Name (the folder's
// name without its extension), trailing '/' of the folder ignored. Only the path is worked out; false
// when the folder has no name.
bool BundleExecutablePath(const char* bundle, std::string* out);

}  // namespace Zentrova::Platform
