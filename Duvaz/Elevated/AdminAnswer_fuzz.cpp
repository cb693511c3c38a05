// Feeds arbitrary bytes to the agent's client of the elevated agent as the answer of "/admin": the
// first byte picks the HTTP status the post gave, the rest is the answer's text. The command is a
// "ping_task" posted through a connector that hands back those bytes; nothing runs. The result is
// 3 only for a status of 200 or 201 with an answer whose "error" is missing or 0, else 4.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Elevated/AdminCommands.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/Log/Log.h"

namespace {

constexpr int32_t kStatuses[] = {200, 201, 400, 401, 404, 500, 0, 204};

// The answer of the current input, for the connector.
int32_t g_status = 200;
std::string g_answer;

int32_t Post(const Duvaz::AdminAgent& /*agent*/, const std::string& /*body*/, std::string* answer) {
    *answer = g_answer;
    return g_status;
}

}  // namespace

// Unreadable answers are logged and reported as usage events: neither may leave the process.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    LogSetCategoryOption(0, Zentrova::Log::kOptionDisabled, 1);
    Duvaz::UsageTracker::Instance().Stop();
    Duvaz::AdminAgentConnector connector;
    connector.post = &Post;
    Duvaz::SetAdminAgentConnector(connector);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    g_status = kStatuses[data[0] % (sizeof(kStatuses) / sizeof(kStatuses[0]))];
    g_answer.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    Duvaz::AdminAgent agent;
    agent.uri = "/spawned/1";
    agent.serverUrl = "http://127.0.0.1:9";
    agent.port = 9;
    Duvaz::Admin::RemoteCommandPtr command(new Duvaz::Admin::KeepAdminAliveCommand);
    const int32_t result = Duvaz::PostAdminCommand(&agent, command.Get());

    bool succeeds = false;
    if (g_status == 200 || g_status == 201) {
        try {
            succeeds = Duvaz::AdminAnswerError(g_answer) == 0;
        } catch (const json::Exception&) {
        }
    }
    if (result != (succeeds ? Duvaz::Admin::kResultSucceeded : Duvaz::Admin::kResultFailed)) {
        std::abort();
    }
    return 0;
}
