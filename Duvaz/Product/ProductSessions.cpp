// The product's game sessions: the launch with its command line, the session object clients read, and
// the end of a session. The table is guarded by the operations lock; a launch also holds the launch
// lock, so the launches of one product run one after the other.
#include "Duvaz/Product/Product.h"

#include "Duvaz/Log/Log.h"
#include "System/Time/Time.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

std::vector<std::string> Product::BuildLaunchArguments(const std::vector<std::string>& clientArguments) {
    std::vector<std::string> arguments = clientArguments;
    arguments.insert(arguments.end(), fields.launchArguments.begin(), fields.launchArguments.end());
    if (fields.optInFeedback && fields.sideBySidePatching && fields.turnstile) {
        arguments.insert(arguments.begin(), "--turnstileall");
    }
    const std::string uid = GetUid();
    if (uid != "client" && uid != "vantora") {
        arguments.emplace_back("-uid");
        arguments.push_back(uid);
    }
    return arguments;
}

bool Product::StartSession(const OperationPtr& operation, bool run64bit, const std::vector<std::string>& clientArguments,
                           int64_t userId, int32_t* sessionId) {
    LogPrintf(kDuvazLog, 0, "Duvaz::Product::StartSession() - Begin Waiting\n");
    ScopedLock launch(&launchLock_);
    LogPrintf(kDuvazLog, 0, "Duvaz::Product::StartSession() - End Waiting\n");
    const std::vector<std::string> arguments = BuildLaunchArguments(clientArguments);
    GameSessionPtr session = GameSession::Launch(GetLaunchBinaryPath(run64bit), arguments, fields.turnstile, run64bit,
                                                 fields.installDir, userId);
    if (!session) {
        return false;
    }
    ScopedLock lock(&operationsLock_);
    for (auto id = static_cast<int32_t>(sessions_.size()) + 1; id >= 1; --id) {
        if (sessions_.count(id) == 0) {
            session->SetOperation(operation);
            sessions_[id] = session;
            *sessionId = id;
            return true;
        }
    }
    return false;
}

void Product::WriteSessionJson(int32_t id, json::Object& out) {
    ScopedLock lock(&operationsLock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        out["pid"] = json::Number(-1);
        out["launch_path"] = json::String(GetLaunchBinaryPath(false));
        return;
    }
    const GameSessionPtr& session = it->second;
    int32_t pid = -1;
    if (session->IsRunning()) {
        pid = session->GetPid();
    } else if (session->NoteEnded()) {
        fields.lastPlayed = Zentrova::Time::NowNs();
    }
    out["pid"] = json::Number(pid);
    out["launch_path"] = json::String(session->GetLaunchPath());
    if (!session->GetArguments().empty()) {
        out["launch_arguments"] = json::String(session->GetArguments());
    }
}

void Product::EndSession(int32_t id, bool kill, uint64_t serial) {
    GameSessionPtr ended;  // released after the lock: its thread is joined then
    ScopedLock lock(&operationsLock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || (serial != 0 && it->second->GetSerial() != serial)) {
        return;
    }
    if (kill) {
        it->second->Terminate();
    }
    ended = it->second;
    sessions_.erase(it);
    lock.Release();
}

uint64_t Product::GetSessionSerial(int32_t id) {
    ScopedLock lock(&operationsLock_);
    auto it = sessions_.find(id);
    return it != sessions_.end() ? it->second->GetSerial() : 0;
}

}  // namespace Duvaz
