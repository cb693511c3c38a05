// The agent process from its entry to its exit: the raised stack limit, the shutdown signals, the
// order in which the services come up (RunAgent, InitializeAgent), the 100 ms main loop that pumps
// the events, the end of the agent (EndAgent) with its optional restart, and the small process-wide
// records the rest of the agent reads.
//
// Everything here runs on the main thread except ShutdownHandler (signal context: it only sets the
// shutdown flag and remembers the signal; the main loop logs it) and the setters of the flag.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Agent/CrashHandler.h"
#include "Duvaz/Agent/EventManager.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/AgentOptions.h"
#include "Duvaz/Service/AgentResource.h"
#include "Duvaz/Service/ShutdownState.h"

namespace Zentrova::Process {
struct LaunchResult;
}

namespace Duvaz {

// 65535 until main returns: what the shutdown path logs when the process ends too early.
inline constexpr int32_t kExitCodePending = 65535;
int32_t& ExitCode();

void RaiseStackLimit();
void InstallSignalHandlers();
// Clears the restart path, sets the shutdown flag and waits (1 ms steps, at most 4500) while
// *exitCode is still pending.
void RequestShutdownAndWait(const int32_t* exitCode);

int32_t RunAgent();
bool InitializeAgent();
// The agent product, the resource database opened with the stored types and hooks of the agent
// (a normal agent that holds the agent folder loads and writes "agent.db"; an elevated one, and one
// that found another agent in its folder, neither) and the resource tree. The saved tasks wait for
// Persistence::RestorePending. Null when the database cannot be opened.
ResourceDatabase* OpenAgentResources(const AgentOptions& options, bool holdsFolder = true);
void EndAgent();
// The main loop: pumps the events and waits 100 ms until the shutdown flag is set.
void RunMainLoop();

// The agent's self-update asks for a restart with the product's executable ("--turnstileall" when
// the product's feedback opt-in is set).
void RequestRestart(const AgentProductPtr& product);
// The restart's own arguments, this process's arguments after the program name and, unless one is
// there already, "--session=" with this run's session text; one argument a line.
std::string BuildRestartArguments(const RestartRequest& restart);

// False only for an elevated agent that does not run as the superuser.
bool CheckAdministratorRights();
bool CheckAdministratorRights(bool runningAsRoot, bool elevated);
// Start-up's periodic events: the auth validation (none with "--nohttpauth") and the crash test of
// "--crashdelay=" (none below 1 s).
void RegisterAuthValidationEvent(EventManager& events, const AgentOptions& options);
void RegisterCrashDelayEvent(EventManager& events, const AgentOptions& options);
void SetUpSessionHash();
void RecordAgentPort(int32_t port);
int32_t GetAgentPort();
void StartSelfUpdate();
void SetUpHttpClient();
void InstallCrashHandler();
void ReleaseCrashHandler();
void LogCoreMessage(const char* first, const char* second);

// The crash reporter's product-information callback.
void FillCrashReportInfo(CrashReportInfo* info, int32_t* buildNumber);

// The agent product (null before InitializeAgent made it); its version and build type.
void GetAgentProduct(AgentProductPtr& out);
std::string GetAgentVersion();
BuildType GetAgentBuildType();

// Administrator rights of this process and an elevated launch of a bundle's program (pkexec, else
// "sudo -n"); the child is not waited for.
bool IsRunningAsAdmin();
bool SpawnElevatedProcess(const char* bundlePath, int32_t count, const char* const* arguments);
// The same; the launch's record (it lives as long as the process), null when nothing started.
const Zentrova::Process::LaunchResult* LaunchElevatedProcess(const char* bundlePath, int32_t count,
                                                             const char* const* arguments);
// Sleeps for the interval (there is no application event loop here).
void RunApplicationLoop(double seconds);

}  // namespace Duvaz
