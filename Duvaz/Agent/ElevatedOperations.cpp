/*
 * Covers three roles of one program. A normal agent connects the admin client to itself, looks for
 * a registered elevated agent and otherwise runs its own executable as the elevation helper,
 * waiting for the exit code. The helper checks its arguments and, as root, spawns the elevated
 * agent with those it passes on. The elevated agent records the agent it obeys and polls until
 * that one has ended. The argument list and the exit codes are the contract between the first two
 * roles, so both ends have to change together.
 */
#include "Duvaz/Agent/ElevatedOperations.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Agent/AgentPlatform.h"
#include "Duvaz/Agent/Spawned.h"
#include "Duvaz/Agent/Transport.h"
#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Elevated/AdminResource.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/AgentOptions.h"
#include "Duvaz/Util/Util.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/Process/Process.h"

namespace Duvaz {

namespace {

constexpr int32_t kPtrBuildType = 2;
constexpr int32_t kBetaBuildType = 3;

// The helper's exit codes.
constexpr int32_t kHelperStarted = 0;
constexpr int32_t kHelperNoAgent = 1;
constexpr int32_t kHelperBadArgument = 2;
constexpr int32_t kHelperLaunchFailed = 3;
// RunElevationHelper does not return this code itself. LaunchAgentTurnstile also puts it in place
// of the exit code when the launch reports kErrorDeclined, so both kinds of refusal take one path
// through MapHelperExit.
constexpr int32_t kHelperDeclined = 5;

const UriKey& ParentWatchEventKey() {
    static const UriKey key("parent watch event", false);
    return key;
}

// Ends the elevated agent once the agent it obeys has ended.
class ParentWatchEvent : public AgentEvent {
public:
    ParentWatchEvent() : AgentEvent(ParentWatchEventKey()) {}
    // Requests the shutdown only when a parent is recorded and no longer alive. Before an adoption
    // there is no identity, and the run changes nothing.
    bool Run() override {
        ParentAgentIdentity parent;
        if (!GetParentAgentIdentity(&parent) || IsParentAgentAlive()) {
            return false;
        }
        LogPrintf(kDuvazLog, 0, "The agent this one registered with (pid %d) has ended; this agent ends too.\n",
                  parent.pid);
        GetShutdownState().shutdownRequested = true;
        return true;
    }
};

struct HelperState {
    std::mutex mutex;
    ElevationHelperSettings settings;
};

// Allocated once and never deleted, so the mutex and settings stay usable for a thread that is
// still launching while the process exits.
HelperState& Helper() {
    static HelperState* state = new HelperState;
    return *state;
}

// Hands out a copy, so the lock is not held during a launch that may wait for minutes.
ElevationHelperSettings CurrentHelperSettings() {
    HelperState& helper = Helper();
    std::lock_guard<std::mutex> guard(helper.mutex);
    return helper.settings;
}

// Told by the launch's monitor thread when the helper has ended.
struct HelperEnd {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;

    static void OnExit(void* context) {
        auto* end = static_cast<HelperEnd*>(context);
        {
            std::lock_guard<std::mutex> guard(end->mutex);
            end->ended = true;
        }
        end->changed.notify_all();
    }
    bool WaitFor(uint32_t milliseconds) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tested before the first wait, so a helper that ended before this call
        // is not missed. It also keeps a spurious wake-up from counting as the end.
        return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return ended; });
    }
};

// Every branch logs and then yields kResultNotDelivered, so a caller can return this result
// directly.
int32_t LogLaunchFailure(int32_t error, const std::string& program) {
    switch (error) {
        case Zentrova::Process::kErrorNotExecutable:
            LogPrintf(kAgentErrorsLog, 0, "AgentError: Could not find Duvaz Turnstile at \"%s\".\n", program.c_str());
            break;
        case Zentrova::Process::kErrorArguments:
            LogPrintf(kAgentErrorsLog, 0, "AgentError: A malformed argument was passed to Duvaz Turnstile\n");
            break;
        case Zentrova::Process::kErrorLaunchFailed:
            LogPrintf(kAgentErrorsLog, 0, "AgentError: Failed to launch Duvaz Turnstile at \"%s\".\n", program.c_str());
            break;
        default:
            LogPrintf(kAgentErrorsLog, 0, "AgentError: An error occurred launching Duvaz Turnstile at \"%s\".\n",
                      program.c_str());
            break;
    }
    return Admin::kResultNotDelivered;
}

// Only 0 and 5 have results of their own. Codes 1, 2, 3 and any unknown one differ in the log line
// alone and all become kResultNotDelivered.
int32_t MapHelperExit(int32_t exitCode, const std::string& program) {
    switch (exitCode) {
        case kHelperStarted:
            return Admin::kResultSucceeded;
        case kHelperDeclined:
            LogPrintf(kAgentErrorsLog, 0, "TurnstileError: User was declined or cancelled elevation prompt.\n");
            return Admin::kResultDeclined;
        case kHelperNoAgent:
            LogPrintf(kAgentErrorsLog, 0, "TurnstileError: Could not find acceptable Duvaz to launch.\n");
            break;
        case kHelperBadArgument:
            LogPrintf(kAgentErrorsLog, 0, "TurnstileError: A malformed argument was passed to Duvaz through Turnstile\n");
            break;
        case kHelperLaunchFailed:
            LogPrintf(kAgentErrorsLog, 0, "TurnstileError: Failed to launch Duvaz through Turnstile at \"%s\".\n",
                      program.c_str());
            break;
        default:
            LogPrintf(kAgentErrorsLog, 0,
                      "TurnstileError: An error occurred while launching AgentAsAdmin through Turnstile.\n");
            break;
    }
    return Admin::kResultNotDelivered;
}

bool EqualsIgnoringCase(const std::string& text, const char* wanted) {
    return strcasecmp(text.c_str(), wanted) == 0;
}

// Only the prefix is compared without case; the rest keeps its spelling. "--AdminPort=1120"
// matches "--adminport=" and gives "1120", while a bare "--session=" matches with an empty rest.
// On a mismatch rest is left untouched.
bool StartsWithIgnoringCase(const std::string& text, const char* prefix, std::string* rest) {
    const size_t length = std::strlen(prefix);
    if (text.size() < length || strncasecmp(text.c_str(), prefix, length) != 0) {
        return false;
    }
    *rest = text.substr(length);
    return true;
}

bool IsPort(const std::string& text, int32_t* port) {
    // Digits only and at most five of them, so atoi sees no sign or space and no number above
    // 99999. "65535" passes, while "0" and "65536" are parsed and then refused by the range check,
    // which means port may be written even when the answer is false.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *port = std::atoi(text.c_str());
    return *port >= 1 && *port <= 65535;
}

// A session text as the agent keeps it: shorter than its record, without control characters.
bool IsSessionText(const std::string& text) {
    if (text.size() >= AgentOptions::kSessionSize) {
        return false;
    }
    // The bytes are read as unsigned, so those of a multi-byte UTF-8 character, 0x80 and above,
    // pass. As signed values they would be negative and count as control characters.
    for (unsigned char c : text) {
        if (c < ' ' || c == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

void InstallAdminResource(const ResourcePtr& root) {
    // The reset hook is set before the resource joins the tree, so no command can reach "/admin"
    // without it.
    SetAdminIdleReset(ResetForcedShutdownTimer);
    root->AddChild(ResourcePtr(new AdminRootResource(UriKey("admin", false))));
}

void AdoptParentAgent(const PeerAgent& record) {
    ParentAgentIdentity identity;
    identity.pid = record.pid;
    // The start time is kept with the pid because the system may give the same pid to a later
    // process.
    identity.startTime = Zentrova::Process::GetStartTime(record.pid);
    // Without the user id nothing is adopted: the earlier identity, the acting user and the watch
    // all stay as they were.
    if (!AgentPlatform::GetProcessUserId(record.pid, &identity.uid)) {
        return;
    }
    ParentAgentIdentity known;
    // Has to be read before the new identity is stored, since afterwards the answer would no
    // longer tell whether this is the first adoption. A repeated adoption replaces the identity
    // but adds no second watch; the running one reads the identity afresh each time.
    const bool watched = GetParentAgentIdentity(&known);
    SetParentAgentIdentity(identity);
    Admin::SetActingUser(identity.uid);
    if (!watched) {
        EventManager::Instance().RegisterPeriodicEvent(AgentEventPtr(new ParentWatchEvent), kParentWatchMs,
                                                       kParentWatchMs);
    }
}

bool InitializeElevationSupport() { return true; }

void InstallElevatedAgentFinder() {
    AdminAgentConnector connector;
    connector.find = FindAdminProcess;
    // The port is read when a launch happens, not when the connector is installed.
    connector.launch = [] { return LaunchAgentTurnstile(GetAgentPort()); };
    connector.post = PostToAdminAgent;
    SetAdminAgentConnector(connector);
    SetElevatedAgentFunction(EnsureAdminProcess);
}

bool FindAdminProcess(AdminAgent* out) {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return false;
    }
    ResourcePtr node = database->FindResource(UriKey("/spawned", true));
    auto* spawned = dynamic_cast<SpawnedRootResource*>(node.Get());
    if (spawned == nullptr) {
        return false;
    }
    // Must come before the search, or an agent that has already ended could be returned as the one
    // to post to.
    spawned->RemoveDeadChildren();
    const std::string version = GetAgentVersion();
    for (const auto& [key, child] : spawned->GetChildren()) {
        auto* resource = dynamic_cast<SpawnedResource*>(child.Get());
        // An elevated agent of another version is passed over, even if it is the only one, and the
        // search then fails.
        if (resource == nullptr || !resource->Agent()->admin || resource->Agent()->version != version) {
            continue;
        }
        const SpawnedAgent& agent = *resource->Agent();
        LogPrintf(kDuvazLog, 0, "Found Admin process '%s' with version '%s'\n", resource->GetUriKey().text.c_str(),
                  agent.version.c_str());
        out->uri = resource->GetUriKey().text;
        out->serverUrl = agent.serverUrl;
        out->authorization = agent.authorization;
        out->port = agent.port;
        return true;
    }
    return false;
}

int32_t PostToAdminAgent(const AdminAgent& agent, const std::string& body, std::string* answer) {
    char url[1024];
    Util::Sprintf1024(url, "%s/admin", agent.serverUrl.c_str());
    return TransportRequest(url, agent.port, true, "POST", agent.authorization.c_str(), body.c_str(), *answer);
}

// For port 1120 on a beta build this gives "--turnstileadmin", "--adminport=1120",
// "--turnstilebeta". RunElevationHelper refuses what it does not know with exit code 2, so a new
// argument has to be added there as well.
std::vector<std::string> TurnstileArguments(int32_t port) {
    std::vector<std::string> arguments = {"--turnstileadmin", "--adminport=" + std::to_string(port)};
    const int32_t type = GetAgentBuildType().number;
    if (type == kPtrBuildType) {
        arguments.emplace_back("--turnstileptr");
    } else if (type == kBetaBuildType) {
        arguments.emplace_back("--turnstilebeta");
    }
    const AgentOptions& options = GetAgentOptions();
    if (options.testAgentAdmin) {
        arguments.emplace_back("--testagentadmin");
    }
    if (!options.session.empty()) {
        arguments.push_back("--session=" + options.session);
    }
    return arguments;
}

void SetElevationHelperSettings(const ElevationHelperSettings& settings) {
    HelperState& helper = Helper();
    std::lock_guard<std::mutex> guard(helper.mutex);
    helper.settings = settings;
}

// Picks the program, checks it, launches it with administrator rights and turns its end into one
// result. The call blocks its thread until the helper ends or the limit runs out.
int32_t LaunchAgentTurnstile(int32_t port) {
    const ElevationHelperSettings settings = CurrentHelperSettings();
    std::string program = settings.program;
    if (program.empty() && !Zentrova::Platform::OwnExecutablePath(&program)) {
        return LogLaunchFailure(Zentrova::Process::kErrorNotExecutable, program);
    }
    // Tested ahead of the ownership rule so that a missing program is logged as not found instead
    // of as refused.
    if (Zentrova::Platform::EntryKindOf(program) == Zentrova::Platform::EntryKind::kMissing) {
        return LogLaunchFailure(Zentrova::Process::kErrorNotExecutable, program);
    }
    std::string reason;
    // This has to stay before the launch, because the program is about to run with administrator
    // rights.
    if (!Zentrova::Platform::IsTrustedProgram(program, AgentPlatform::GetProcessUserIdOfSelf(), &reason)) {
        LogPrintf(kAgentErrorsLog, 0, "AgentError: Duvaz Turnstile at \"%s\" is not run: %s.\n", program.c_str(),
                  reason.c_str());
        return Admin::kResultNotDelivered;
    }
    Zentrova::Process::LaunchOptions options;
    options.arguments = TurnstileArguments(port);
    options.privilege = Zentrova::Process::kPrivilegeAdministrator;
    options.useTask = true;
    HelperEnd end;  // outlives the launch record, whose monitor may still tell it
    options.onExit = &HelperEnd::OnExit;
    options.exitContext = &end;
    Zentrova::Process::LaunchResult launch;
    if (!Zentrova::Process::Launch(program.c_str(), options, &launch)) {
        return LogLaunchFailure(launch.error.load(), program);
    }
    // The limit also covers the time the user spends at the prompt; the default of 120000 ms is
    // two minutes.
    if (!end.WaitFor(settings.limitMs)) {
        Zentrova::Platform::KillProcess(launch.pid.load());
        LogPrintf(kAgentErrorsLog, 0, "AgentError: Duvaz Turnstile (pid %d) did not end within %u ms and was ended.\n",
                  launch.pid.load(), settings.limitMs);
        return Admin::kResultNotDelivered;
    }
    // The end notice alone does not make the exit code meaningful, so it is used only once the
    // state says the process ended.
    if (launch.state.load() != Zentrova::Process::kStateEnded) {
        LogPrintf(kAgentErrorsLog, 0,
                  "AgentError: An error occurred while waiting for the process monitoring thread of Duvaz Turnstile.\n");
        return Admin::kResultNotDelivered;
    }
    // pkexec's own refusal (its prompt dismissed, or not authorised) is a declined prompt too.
    const int32_t exitCode =
        launch.error.load() == Zentrova::Process::kErrorDeclined ? kHelperDeclined : launch.exitCode.load();
    return MapHelperExit(exitCode, program);
}

bool IsElevationHelperRun(const std::vector<std::string>& arguments) {
    // Starts at 1 because element 0 is the program; the switch may stand at any later position.
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (EqualsIgnoringCase(arguments[i], "--turnstileadmin")) {
            return true;
        }
    }
    return false;
}

// Takes only known arguments and stops at the first other one, so nothing unexpected reaches the
// process started as root. The accepted ones are rebuilt with fixed lower-case names, and only
// their values are copied.
int32_t RunElevationHelper(const std::vector<std::string>& arguments) {
    int32_t port = 0;
    std::vector<std::string> passed;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        std::string value;
        // These switches must not be passed on. With "--turnstileadmin" among its arguments, the
        // new process would be recognised as a helper again by IsElevationHelperRun.
        if (EqualsIgnoringCase(argument, "--turnstileadmin") || EqualsIgnoringCase(argument, "--turnstileptr") ||
            EqualsIgnoringCase(argument, "--turnstilebeta")) {
            continue;  // this program is the agent of every build type
        }
        // The test for port == 0 lets the port be given once. In "--adminport=1120
        // --adminport=1121" the second falls through to the refusal, and the helper ends with code
        // 2.
        if (StartsWithIgnoringCase(argument, "--adminport=", &value) && port == 0 && IsPort(value, &port)) {
            passed.push_back("--adminport=" + value);
        } else if (EqualsIgnoringCase(argument, "--testagentadmin")) {
            passed.emplace_back("--testagentadmin");
        } else if (StartsWithIgnoringCase(argument, "--session=", &value) && IsSessionText(value)) {
            passed.push_back("--session=" + value);
        } else {
            std::fprintf(stderr, "Duvaz Turnstile: the argument \"%s\" is not taken.\n", argument.c_str());
            return kHelperBadArgument;
        }
    }
    // Zero can only mean that no port was given, since IsPort does not accept 0.
    if (port == 0) {
        std::fprintf(stderr, "Duvaz Turnstile: no --adminport= was given.\n");
        return kHelperBadArgument;
    }
    // Checked after the arguments, so a malformed one is reported as code 2 even when the process
    // is not root.
    if (!AgentPlatform::IsRunningAsRoot()) {
        std::fprintf(stderr, "Duvaz Turnstile: not running as root.\n");
        return kHelperLaunchFailed;
    }
    Zentrova::Platform::SpawnRequest request;
    if (!Zentrova::Platform::OwnExecutablePath(&request.executable)) {
        return kHelperNoAgent;
    }
    // The executable's own path goes in as element 0, where a program expects its name; the
    // accepted arguments follow in the order they came.
    request.arguments = {request.executable};
    request.arguments.insert(request.arguments.end(), passed.begin(), passed.end());
    // A session of its own: the end of the elevation tool's terminal must not end the agent.
    request.newSession = true;
    int32_t pid = 0;
    if (!Zentrova::Platform::SpawnProcess(request, &pid, nullptr)) {
        std::fprintf(stderr, "Duvaz Turnstile: could not start %s (error %d).\n", request.executable.c_str(), errno);
        return kHelperLaunchFailed;
    }
    // Says only that the process was spawned. The helper does not wait for the new agent to
    // register, so the normal agent still has to find it under "/spawned".
    return kHelperStarted;
}

}  // namespace Duvaz
