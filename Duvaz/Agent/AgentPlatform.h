// The few operating-system services the agent program needs beyond the core library: resource
// limits, the shutdown signals, process owners and ancestry, the passive network status and the
// elevated launch. Every call is thread-safe unless its line says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Duvaz::AgentPlatform {

// Sets the soft stack limit to the hard one; 0 on success, else the system error number.
int RaiseStackLimitToHard();
// Installs handler for SIGHUP, SIGINT and SIGTERM (all signals blocked while it runs). False on failure.
bool InstallShutdownSignals(void (*handler)(int signal));
bool IgnoreBrokenPipeSignal();
// Ends the process with the signal's default action (the crash hook's last step).
[[noreturn]] void EndWithSignal(int signal);
// Sends SIGTERM to the own process (tests of the shutdown path).
void RaiseTerminate();

// The effective user is the superuser.
bool IsRunningAsRoot();
// The real user id, or the id of the user an elevation tool (pkexec, sudo) ran us for.
uint32_t GetInvokingUserId();
// Whether this process, running as root, may serve as the elevated agent of the user who started
// it. Through pkexec (its polkit action asks for an administrator's password every time) or by root
// itself: yes. Through sudo by another user: only when an administrator named that user, knowing
// that it gives the user root, in a file of kSudoUsersFolder (one user name a line, "#" starts a
// comment; the file and its folders belong to root and nobody else may write to them). why gets
// the reason of a refusal.
inline constexpr const char kSudoUsersFolder[] = "/etc/duvaz/sudo-users.d";
bool IsElevatedStartAllowed(std::string* why);
// Whether the process runs this very program file.
bool RunsOwnProgram(int32_t pid);
// The owner (real uid) of a running process; false when it cannot be read.
bool GetProcessUserId(int32_t pid, uint32_t* uid);
// The real user id of this process.
uint32_t GetProcessUserIdOfSelf();
// The process's parent id; false when it cannot be read.
bool GetParentProcessId(int32_t pid, int32_t* parent);
// Whether ancestor is this process's parent, or the parent of one of its nearest few ancestors
// (an elevation tool stands between a parent agent and its elevated child).
bool IsAncestorOfSelf(int32_t ancestor);

// The names of this process's other threads (/proc/self/task), the calling one left out: whole as
// the thread named itself, where the kernel shows only their first 15 bytes.
std::vector<std::string> OtherThreadNames();

// Passive network status: a non-loopback interface is up and has a route (nothing is sent).
bool IsNetworkReachable();

// Writes through an invalid address (the crash test of "--crashdelay=").
[[noreturn]] void MakeFault();

}  // namespace Duvaz::AgentPlatform
