// The client of the elevated operations. Any part of the agent runs a command that may need
// administrator rights through ExecuteCommand: by its mode the command runs in this process, in the
// elevated agent (the same program running as root, registered under "/spawned" of this agent), or
// here first and there when that fails; every caller sees one of the result codes below. When this
// process runs as root, every mode runs the command here and no elevated agent is ever contacted.
//
// The agent program connects the client to itself at start-up (SetAdminAgentConnector): how the
// elevated agent is found under "/spawned", how the elevation helper starts one, and how a body
// reaches its "/admin". Without a connection nothing can be delivered (result 0).
//
// Starting an elevated agent: only one elevation helper runs at a time, and no lock is held while
// it runs (it may show a prompt). Callers that need an elevated agent meanwhile wait for that
// helper's outcome and then use the agent it started, or answer its outcome; a later caller that
// finds none starts the helper again. Every call looks the elevated agent up anew. Everything runs
// on the caller's thread; all functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Duvaz/Elevated/AdminCommand.h"

namespace Duvaz {

namespace Admin {

// Result codes of ExecuteCommand, RunAsAdmin and every wrapper.
inline constexpr int32_t kResultBadMode = -1;       // the mode is not 0 to 4
inline constexpr int32_t kResultNotDelivered = 0;   // no elevated agent found or started, or not delivered
inline constexpr int32_t kResultDeclined = 1;       // the user declined or cancelled the elevation prompt
inline constexpr int32_t kResultUnavailable = 2;    // elevation is not available here
inline constexpr int32_t kResultSucceeded = 3;      // the command succeeded, here or in the elevated agent
inline constexpr int32_t kResultFailed = 4;         // the command failed, or its answer was unreadable

// Modes of ExecuteCommand.
inline constexpr int32_t kModeHereOnly = 0;
inline constexpr int32_t kModeElevated = 1;            // root: here; else the elevated agent, started when none runs
inline constexpr int32_t kModeElevatedIfRunning = 2;   // as 1, with an elevated agent that runs already only
inline constexpr int32_t kModeHereFirst = 3;           // here; on failure (not as root) as mode 1
inline constexpr int32_t kModeHereFirstIfRunning = 4;  // here; on failure (not as root) as mode 2

}  // namespace Admin

// The elevated agent as the client reaches it: its registration under "/spawned".
struct AdminAgent {
    std::string uri;            // "/spawned/<n>", for the log
    std::string serverUrl;      // "http://127.0.0.1:<port>"
    std::string authorization;  // the token it issued to this agent for itself
    int32_t port = 0;
};

// What the client needs of the agent program. Each member may be called on any thread at once.
struct AdminAgentConnector {
    // The registered elevated agent of this agent's version (children that have ended pruned first).
    std::function<bool(AdminAgent* out)> find;
    // Runs the elevation helper and waits for it: 3 it started the elevated agent, 1 the prompt was
    // declined, 0 otherwise.
    std::function<int32_t()> launch;
    // POSTs the body to the agent's "/admin": the HTTP status (404 when nothing was delivered) and
    // the answer's text.
    std::function<int32_t(const AdminAgent& agent, const std::string& body, std::string* answer)> post;
};
// Replaces the connection (an empty connector disconnects). Set at start-up, or by tests.
void SetAdminAgentConnector(const AdminAgentConnector& connector);

// The client's waits and its view of this process, replaceable by tests.
struct AdminClientSettings {
    int32_t registrationTries = 102;        // looks for the started agent after the helper's exit
    uint32_t registrationIntervalMs = 100;  // apart
    bool (*runningAsRoot)() = nullptr;      // null: whether the effective user is root
};
void SetAdminClientSettings(const AdminClientSettings& settings);

// The command is held by the caller. Mode 0 runs it here (3 or 4); see the mode constants.
int32_t ExecuteCommand(Admin::BaseRemoteCommand* command, int32_t mode);
// Sends the command to the elevated agent, starting one unless existingOnly.
int32_t RunAsAdmin(Admin::BaseRemoteCommand* command, bool existingOnly);
// The elevated agent, started when none runs unless existingOnly. *code: 3, or 2 (no elevation
// here), or the helper's outcome (1 or 0); 3 without an agent when existingOnly found none or the
// started agent never registered.
bool GetAdminProcess(bool existingOnly, int32_t* code, AdminAgent* out);
// Posts the command to "/admin" of the agent (none: 0) and reads the answer: 3 for status 200 or 201
// without a non-zero "error", 4 for anything else.
int32_t PostAdminCommand(const AdminAgent* agent, Admin::BaseRemoteCommand* command);
// The answer of "/admin" to the body of the named command: 3 or 4, with the log lines and the usage
// event of an unreadable answer.
int32_t ReadAdminAnswer(const char* commandName, const std::string& body, int32_t status, const std::string& answer);
// The "error" number of an answer of "/admin" (converted to an integer), 0 without one; throws
// json::Exception when the answer is no JSON object or its "error" is not a number.
int32_t AdminAnswerError(const std::string& answer);
// Finds or starts the elevated agent: 3 when it is there, 2 when elevation is unavailable, else 0.
int32_t EnsureAdminProcess();
// A "ping_task" to the elevated agent when one runs (its idle end is put off); never starts one.
void SendAdminKeepAlive();
// Builds the command of the object (its first member names it, holding the command's members) and
// runs it in mode 3; true when that gave 3. *code, when given, gets the result (4 when no command
// could be built from the object).
bool RunRegisteredCommand(const json::Object& object, int32_t* code = nullptr);

namespace Admin {

// One wrapper per command: it builds the command from its arguments and runs it in the mode named.
int32_t CreateFolder(const std::string& path);                                  // mode 1
int32_t MovePath(const std::string& oldPath, const std::string& newPath);       // mode 1
int32_t DeleteFolder(const std::string& folderPath);                            // mode 1
int32_t DeleteFile(const std::string& filePath);                                // mode 3
int32_t FixFileAttributes(const std::string& path, uint32_t attributes);        // mode 3
// installFolder, when given, is the game folder the repair works in ("install_path").
int32_t FixFilePermissions(const std::string& path, const std::string& installFolder = std::string());    // mode 3
int32_t FixFolderPermissions(const std::string& path, const std::string& installFolder = std::string());  // mode 3
// "fix_folder_permissions" of the folder that holds path.
int32_t FixParentFolderPermissions(const std::string& path);                    // mode 3
// Null texts among the last four are absent.
int32_t CreateLink(const char* target, const char* link, const char* arguments = nullptr,
                   const char* workingFolder = nullptr, const char* description = nullptr,
                   const char* applicationId = nullptr);                       // mode 3
int32_t ExecuteBinary(const std::string& program, const std::vector<std::string>& arguments,
                      bool blocking);                                          // mode 1
int32_t ExecuteBinaryLocalFirst(const std::string& program, const std::vector<std::string>& arguments,
                                bool blocking, bool existingOnly);              // mode 3, 4 with existingOnly
int32_t AddFirewallException(const std::string& applicationPath, const std::string& applicationName);  // mode 3
int32_t PreallocateFile(const std::string& path, uint64_t size, bool existingOnly);  // mode 3, 4 with existingOnly
int32_t SetProcessToken(int32_t pid, const std::string& tokenName, bool tokenValue,
                        bool existingOnly);                                    // mode 3, 4 with existingOnly

}  // namespace Admin

}  // namespace Duvaz
