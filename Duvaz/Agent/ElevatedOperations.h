// The normal agent's side of the elevated operations: finding the elevated copy of the agent that
// registered under "/spawned", starting it when there is none.
#pragma once

#include <cstdint>
#include <functional>

namespace Zentrova::Process {
struct LaunchResult;
}

namespace Duvaz {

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
