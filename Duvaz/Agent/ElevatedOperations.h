// The agent program's side of the elevated operations. A normal agent connects the client of
// Duvaz/Elevated (AdminClient.h) to itself: the elevated agent is the child registered under
// "/spawned" with the admin flag and this agent's version, it is started through the elevation
// helper, and commands reach its "/admin" over the agent transport. The elevated agent serves
// "/admin" (Duvaz/Elevated), obeys only the agent it registered with, acts for that agent's user and
// ends when that agent has ended.
//
// The elevation helper is this very program, run with "--turnstileadmin" through the system's
// elevation tool (pkexec under our own polkit action, else "sudo -n"): as root it starts the
// elevated agent in a session of its own and exits at once, 0 when it started it. The elevated agent
// registers only with an agent of its own program file, and a start through sudo by a user other
// than root serves only where an administrator named that user (AgentPlatform::IsElevatedStartAllowed). Whoever could change the program, or a folder above
// it, would gain root through it, so it is run only when it and every folder above it belong to
// root or to this agent's user and nobody else may write to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Resource/Resource.h"

namespace Duvaz {

struct PeerAgent;

// The elevated agent's "/admin" under root, its commands resetting the idle shutdown timer.
void InstallAdminResource(const ResourcePtr& root);
// The elevated agent registers with the agent of the record (its pid confirmed as the owner of its
// port): from now on "/admin" takes commands only from that process, the commands act for its user,
// and this agent ends within a second of that process's end. Run on the main thread.
void AdoptParentAgent(const PeerAgent& record);
// How often the elevated agent looks whether its parent still runs.
inline constexpr int32_t kParentWatchMs = 1000;

// The start-up hook of the elevated operations: nothing to set up here; true.
bool InitializeElevationSupport();
// Connects the elevated-operations client to this agent (FindAdminProcess, LaunchAgentTurnstile,
// the transport) and makes POST "/spawned" {"elevate": true} use EnsureAdminProcess.
void InstallElevatedAgentFinder();

// The elevated agent: the first child of "/spawned" (those that have ended removed first) with the
// admin flag and exactly this agent's version; logs "Found Admin process ...".
bool FindAdminProcess(AdminAgent* out);
// POSTs the body to "/admin" of the agent over the transport (its admin pipe, else loopback HTTP)
// with its token; the HTTP status, 404 when nothing was delivered.
int32_t PostToAdminAgent(const AdminAgent& agent, const std::string& body, std::string* answer);

// Runs the elevation helper for an elevated agent of this agent on port and waits for its end, at
// most the helper's time limit (then it is ended by its pid). 3 when it started the agent, 1 when
// the prompt was declined or cancelled (exit code 5, or the tool's own refusal), 0 otherwise; each
// failure logged to "Logs/AgentErrors.log".
int32_t LaunchAgentTurnstile(int32_t port);
// The helper's arguments in their order.
std::vector<std::string> TurnstileArguments(int32_t port);

// What LaunchAgentTurnstile runs, replaceable by tests: an empty program is this agent's own
// (/proc/self/exe). The trust rule holds for any program.
struct ElevationHelperSettings {
    std::string program;
    uint32_t limitMs = 120000;
};
void SetElevationHelperSettings(const ElevationHelperSettings& settings);

// The helper's side, in a process started with "--turnstileadmin": arguments is the argument
// vector (element 0 the program). Starts this program as the elevated agent with the arguments it
// takes on ("--adminport=", "--testagentadmin", "--session="); the exit code: 0 started, 1 no
// program to start, 2 an argument it does not take, 3 the start failed (also when not running as
// root).
bool IsElevationHelperRun(const std::vector<std::string>& arguments);
int32_t RunElevationHelper(const std::vector<std::string>& arguments);

}  // namespace Duvaz
