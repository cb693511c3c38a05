// The agent program's side of the elevated operations. A normal agent finds the elevated copy of
// itself that registered under "/spawned", starting it when there is none. The elevated agent serves
// "/admin" (Duvaz/Elevated), obeys only the agent it registered with, acts for that agent's user and
// ends when that agent has ended.
#pragma once

#include <cstdint>
#include <functional>

#include "Duvaz/Resource/Resource.h"

namespace Zentrova::Process {
struct LaunchResult;
}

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

// The start-up hook of the elevated operations: nothing to set up; always true.
bool InitElevatedOperations();

// What EnsureElevatedAgent answers.
inline constexpr int32_t kElevatedAgentNotFound = 0;
inline constexpr int32_t kElevatedAgentRefused = 2;
inline constexpr int32_t kElevatedAgentRegistered = 3;

// The steps of the search, replaceable by tests.
struct ElevatedAgentSteps {
    std::function<bool()> isRegistered;  // an elevated agent of this version is under "/spawned"
    std::function<bool()> start;         // starts one through the elevation program
    std::function<bool()> refused;       // the elevation program ended without running it
    std::function<void(uint32_t ms)> sleep;
};
inline constexpr int32_t kElevatedAgentTries = 102;
inline constexpr uint32_t kElevatedAgentTryMs = 100;

// An elevated agent of this agent's version is registered under "/spawned".
bool IsElevatedAgentOfThisVersion();

// Registered already: 3. Otherwise starts it and looks again up to 102 times, 100 ms apart: 3 when
// it registered, 2 as soon as the elevation was refused, else 0 ("Could not find running Admin
// process.").
int32_t EnsureElevatedAgent(const ElevatedAgentSteps& steps);
// The elevated launch ended refused: pkexec's prompt dismissed or refused, or the exit code 2.
bool EndedRefused(const Zentrova::Process::LaunchResult& launch);
// The same search over "/spawned" and this program started with "--adminport=" and "--session=".
int32_t EnsureElevatedAgent();
// Makes POST "/spawned" {"elevate": true} use EnsureElevatedAgent.
void InstallElevatedAgentFinder();

}  // namespace Duvaz
