#include "Duvaz/Elevated/AdminClient.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "Duvaz/Elevated/AdminCommands.h"
#include "Duvaz/Elevated/DeleteCommands.h"
#include "Duvaz/Elevated/PlatformHelpers.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "Shared/Shared/Util/Permissions.h"
#include "System/File/Path.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

namespace {

using Admin::kResultFailed;
using Admin::kResultNotDelivered;
using Admin::kResultSucceeded;
using Admin::kResultUnavailable;

// The connection and the settings: read by every call, replaced only by start-up and tests.
struct ClientState {
    std::mutex mutex;
    std::shared_ptr<const AdminAgentConnector> connector = std::make_shared<AdminAgentConnector>();
    AdminClientSettings settings;
};

ClientState& State() {
    static ClientState* state = new ClientState;  // never destroyed: callers may run at exit
    return *state;
}

std::shared_ptr<const AdminAgentConnector> Connector() {
    ClientState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.connector;
}

AdminClientSettings CurrentSettings() {
    ClientState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return state.settings;
}

bool RunningAsRoot() {
    const AdminClientSettings settings = CurrentSettings();
    return settings.runningAsRoot != nullptr ? settings.runningAsRoot() : Shared::IsRunningAsRoot();
}

bool FindAgent(AdminAgent* out) {
    const std::shared_ptr<const AdminAgentConnector> connector = Connector();
    return connector->find && connector->find(out);
}

int32_t RunHere(Admin::BaseRemoteCommand* command) { return command->Execute() ? kResultSucceeded : kResultFailed; }

// The one start of an elevated agent under way: its helper runs outside the lock, and callers that
// come meanwhile wait for its outcome.
struct StartState {
    std::mutex mutex;
    std::condition_variable ended;
    bool starting = false;
    uint64_t generation = 0;  // one more at the end of every start
    int32_t outcome = kResultNotDelivered;
};

StartState& Starts() {
    static StartState* state = new StartState;
    return *state;
}

// Runs the helper, then looks for the agent it started; *code is the helper's outcome.
bool StartAndFind(int32_t* code, AdminAgent* out) {
    const std::shared_ptr<const AdminAgentConnector> connector = Connector();
    const AdminClientSettings settings = CurrentSettings();
    const int32_t outcome = connector->launch ? connector->launch() : kResultNotDelivered;
    bool found = false;
    if (outcome == kResultSucceeded) {
        for (int32_t i = 0; i < settings.registrationTries && !found; ++i) {
            found = FindAgent(out);
            if (!found) {
                Zentrova::Thread::SleepMs(settings.registrationIntervalMs);
            }
        }
    }
    if (!found) {
        LogPrintf(kDuvazLog, 0, "Could not find running Admin process.\n");
    }
    *code = outcome;
    return found;
}

bool StartOrAwaitAdminProcess(int32_t* code, AdminAgent* out) {
    StartState& starts = Starts();
    std::unique_lock<std::mutex> lock(starts.mutex);
    if (starts.starting) {
        const uint64_t generation = starts.generation;
        starts.ended.wait(lock, [&] { return starts.generation != generation; });
        const int32_t outcome = starts.outcome;
        lock.unlock();
        if (outcome == kResultSucceeded && FindAgent(out)) {
            return true;
        }
        *code = outcome;
        return false;
    }
    // Another start may have ended between the caller's look and the lock.
    if (FindAgent(out)) {
        return true;
    }
    starts.starting = true;
    lock.unlock();
    const bool found = StartAndFind(code, out);
    lock.lock();
    starts.starting = false;
    starts.outcome = *code;
    ++starts.generation;
    lock.unlock();
    starts.ended.notify_all();
    return found;
}

}  // namespace

void SetAdminAgentConnector(const AdminAgentConnector& connector) {
    auto copy = std::make_shared<const AdminAgentConnector>(connector);
    ClientState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.connector = std::move(copy);
}

void SetAdminClientSettings(const AdminClientSettings& settings) {
    ClientState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.settings = settings;
}

int32_t ExecuteCommand(Admin::BaseRemoteCommand* command, int32_t mode) {
    if (mode < Admin::kModeHereOnly || mode > Admin::kModeHereFirstIfRunning) {
        return Admin::kResultBadMode;
    }
    if (mode == Admin::kModeHereOnly) {
        return RunHere(command);
    }
    const bool existingOnly = mode == Admin::kModeElevatedIfRunning || mode == Admin::kModeHereFirstIfRunning;
    if (mode == Admin::kModeElevated || mode == Admin::kModeElevatedIfRunning) {
        return RunningAsRoot() ? RunHere(command) : RunAsAdmin(command, existingOnly);
    }
    if (command->Execute()) {
        return kResultSucceeded;
    }
    return RunningAsRoot() ? kResultFailed : RunAsAdmin(command, existingOnly);
}

int32_t RunAsAdmin(Admin::BaseRemoteCommand* command, bool existingOnly) {
    int32_t code = kResultSucceeded;
    AdminAgent agent;
    const bool found = GetAdminProcess(existingOnly, &code, &agent);
    if (code != kResultSucceeded) {
        return code;
    }
    return PostAdminCommand(found ? &agent : nullptr, command);
}

bool GetAdminProcess(bool existingOnly, int32_t* code, AdminAgent* out) {
    *code = kResultSucceeded;
    if (!RunningAsRoot() && !IsSecondLogonAvailable()) {
        *code = kResultUnavailable;
        LogPrintf(kDuvazLog, 0, "Cannot start Admin process since the second logon service is disabled.\n");
        return false;
    }
    if (FindAgent(out)) {
        return true;
    }
    if (existingOnly) {
        return false;
    }
    return StartOrAwaitAdminProcess(code, out);
}

int32_t PostAdminCommand(const AdminAgent* agent, Admin::BaseRemoteCommand* command) {
    if (agent == nullptr) {
        return kResultNotDelivered;
    }
    std::string body;
    try {
        json::Object object;
        command->Serialize(object);
        json::Writer::Write(object, body);
    } catch (const json::Exception& error) {
        return ReadAdminAnswer(command->Name(), body, -1, error.what());
    }
    const std::shared_ptr<const AdminAgentConnector> connector = Connector();
    std::string answer;
    const int32_t status = connector->post ? connector->post(*agent, body, &answer) : 404;
    return ReadAdminAnswer(command->Name(), body, status, answer);
}

int32_t ReadAdminAnswer(const char* commandName, const std::string& body, int32_t status, const std::string& answer) {
    try {
        if (status == -1) {  // the command could not be written: answer holds why
            throw json::Exception(answer);
        }
        if (status != 200 && status != 201) {
            LogPrintf(kAgentErrorsLog, 0, "Failed to execute remote task: POST /admin\n%s\n", body.c_str());
            return kResultFailed;
        }
        const int32_t number = AdminAnswerError(answer);
        if (number != 0) {
            LogPrintf(kAgentErrorsLog, 0, "Failed to execute remote task: POST /admin\n%s with error %d\n",
                      body.c_str(), number);
            return kResultFailed;
        }
        return kResultSucceeded;
    } catch (const json::Exception& error) {
        char label[1024];
        Util::Sprintf1024(label, "%s_%s", commandName, error.what());
        UsageTracker::Instance().TrackEvent("Duvaz Error", "AGENT_ERROR_JSON_EXCEPTION", label);
        LogPrintf(kAgentErrorsLog, 0, "Failed to execute remote task: POST /admin\n (%s) - %s\n", commandName,
                  error.what());
        return kResultFailed;
    }
}

int32_t AdminAnswerError(const std::string& answer) {
    json::Object object;
    json::Reader::Read(object, answer);
    auto error = object.Find("error");
    return error != object.end() ? Json::TruncateToInt32(json::json_cast<json::Number>(error->element).Value()) : 0;
}

int32_t EnsureAdminProcess() {
    int32_t code = kResultSucceeded;
    AdminAgent agent;
    const bool found = GetAdminProcess(false, &code, &agent);
    return found || code == kResultUnavailable ? code : kResultNotDelivered;
}

void SendAdminKeepAlive() {
    AdminAgent agent;
    if (!FindAgent(&agent)) {
        return;
    }
    Admin::RemoteCommandPtr ping(new Admin::KeepAdminAliveCommand);
    PostAdminCommand(&agent, ping.Get());
}

bool RunRegisteredCommand(const json::Object& object, int32_t* code) {
    Admin::RemoteCommandPtr command(CreateRemoteCommand(object));
    const int32_t result = command ? ExecuteCommand(command.Get(), Admin::kModeHereFirst) : kResultFailed;
    if (code != nullptr) {
        *code = result;
    }
    return result == kResultSucceeded;
}

namespace Admin {

namespace {

int32_t Run(BaseRemoteCommand* made, int32_t mode) {
    RemoteCommandPtr command(made);
    return ExecuteCommand(command.Get(), mode);
}

int32_t LocalFirst(bool existingOnly) { return existingOnly ? kModeHereFirstIfRunning : kModeHereFirst; }

}  // namespace

int32_t CreateFolder(const std::string& path) { return Run(new CreateFolderCommand(path), kModeElevated); }

int32_t MovePath(const std::string& oldPath, const std::string& newPath) {
    return Run(new MovePathCommand(oldPath, newPath), kModeElevated);
}

int32_t DeleteFolder(const std::string& folderPath) {
    return Run(new DeleteFolderCommand(folderPath), kModeElevated);
}

int32_t DeleteFile(const std::string& filePath) { return Run(new DeleteFileCommand(filePath), kModeHereFirst); }

int32_t FixFileAttributes(const std::string& path, uint32_t attributes) {
    return Run(new FixFileAttributesCommand(path, attributes), kModeHereFirst);
}

int32_t FixFilePermissions(const std::string& path, const std::string& installFolder) {
    return Run(new FixFilePermissionsCommand(path, installFolder), kModeHereFirst);
}

int32_t FixFolderPermissions(const std::string& path, const std::string& installFolder) {
    return Run(new FixFolderPermissionsCommand(path, installFolder), kModeHereFirst);
}

int32_t FixParentFolderPermissions(const std::string& path) {
    char folder[2048];
    char name[2048];
    Zentrova::File::SplitPath(path.c_str(), folder, sizeof(folder), name, sizeof(name));
    return Run(new FixFolderPermissionsCommand(folder), kModeHereFirst);
}

int32_t CreateLink(const char* target, const char* link, const char* arguments, const char* workingFolder,
                   const char* description, const char* applicationId) {
    return Run(new CreateLinkCommand(target, link, arguments, workingFolder, description, applicationId),
               kModeHereFirst);
}

int32_t ExecuteBinary(const std::string& program, const std::vector<std::string>& arguments, bool blocking) {
    return Run(new ExecuteBinaryCommand(program, arguments, blocking), kModeElevated);
}

int32_t ExecuteBinaryLocalFirst(const std::string& program, const std::vector<std::string>& arguments, bool blocking,
                                bool existingOnly) {
    return Run(new ExecuteBinaryCommand(program, arguments, blocking), LocalFirst(existingOnly));
}

int32_t AddFirewallException(const std::string& applicationPath, const std::string& applicationName) {
    return Run(new AddFirewallExceptionCommand(applicationPath, applicationName), kModeHereFirst);
}

int32_t PreallocateFile(const std::string& path, uint64_t size, bool existingOnly) {
    return Run(new PreallocateFileCommand(path, size), LocalFirst(existingOnly));
}

int32_t SetProcessToken(int32_t pid, const std::string& tokenName, bool tokenValue, bool existingOnly) {
    return Run(new SetProcessTokenCommand(pid, tokenName, tokenValue), LocalFirst(existingOnly));
}

}  // namespace Admin

}  // namespace Duvaz
