#include "Duvaz/Elevated/AdminResource.h"

#include <atomic>
#include <mutex>

#include "Duvaz/Elevated/AdminCommand.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Service/AgentOptions.h"
#include "Duvaz/Service/ShutdownState.h"
#include "Duvaz/Util/Util.h"
#include "System/Process/Process.h"

namespace Duvaz {

namespace {

std::mutex& ParentMutex() {
    static std::mutex mutex;
    return mutex;
}

struct ParentRecord {
    bool known = false;
    ParentAgentIdentity identity;
};

ParentRecord& Parent() {
    static ParentRecord record;
    return record;
}

std::atomic<void (*)()> g_idleReset{nullptr};

}  // namespace

void SetParentAgentIdentity(const ParentAgentIdentity& identity) {
    std::lock_guard<std::mutex> guard(ParentMutex());
    Parent() = ParentRecord{true, identity};
}

bool GetParentAgentIdentity(ParentAgentIdentity* out) {
    std::lock_guard<std::mutex> guard(ParentMutex());
    if (!Parent().known) {
        return false;
    }
    *out = Parent().identity;
    return true;
}

void ClearParentAgentIdentity() {
    std::lock_guard<std::mutex> guard(ParentMutex());
    Parent() = ParentRecord{};
}

bool IsParentAgentAlive() {
    ParentAgentIdentity parent;
    return GetParentAgentIdentity(&parent) && Zentrova::Process::IsRunning(parent.pid) &&
           Zentrova::Process::GetStartTime(parent.pid) == parent.startTime;
}

void SetAdminIdleReset(void (*reset)()) { g_idleReset = reset; }

bool AdminRootResource::IsFromParent(const ResourceRequest& request) {
    ParentAgentIdentity parent;
    RequestSender sender;
    const bool known = GetParentAgentIdentity(&parent);
    const bool told = request.findSender && request.findSender(&sender);
    if (known && told && sender.pid == parent.pid && sender.uid == parent.uid &&
        Zentrova::Process::GetStartTime(sender.pid) == parent.startTime) {
        return true;
    }
    LogPrintf(kAgentErrorsLog, 0,
              "Refused %s /admin from pid %d (user %u): only the agent this one registered with (pid %d) may "
              "send commands.\n",
              VerbName(request.verb), sender.pid, sender.uid, known ? parent.pid : -1);
    return false;
}

void AdminRootResource::Get(const ResourceRequest& request, ResourceReply& reply) {
    if (!IsFromParent(request)) {
        WriteError(403, reply, 0);
        return;
    }
    BaseRootResource::Get(request, reply);
}

void AdminRootResource::Patch(const ResourceRequest& request, ResourceReply& reply) {
    if (!IsFromParent(request)) {
        WriteError(403, reply, 0);
        return;
    }
    BaseRootResource::Patch(request, reply);
}

void AdminRootResource::Put(const ResourceRequest& request, ResourceReply& reply) {
    if (!IsFromParent(request)) {
        WriteError(403, reply, 0);
        return;
    }
    BaseRootResource::Put(request, reply);
}

void AdminRootResource::Post(const ResourceRequest& request, ResourceReply& reply) {
    if (!IsFromParent(request)) {
        WriteError(403, reply, 0);
        return;
    }
    BaseRootResource::Post(request, reply);
}

bool AdminRootResource::Delete(const ResourceRequest* request, ResourceReply* reply) {
    // The agent's own removal of the tree comes without a request.
    if (request != nullptr && !IsFromParent(*request)) {
        if (reply != nullptr) {
            WriteError(403, *reply, 0);
        }
        return false;
    }
    return BaseRootResource::Delete(request, reply);
}

void AdminRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    Admin::RemoteCommandPtr command(context.body != nullptr ? CreateRemoteCommand(*context.body) : nullptr);
    if (!command) {
        response.status = 400;
        Util::SetJsonError(response.body, Util::kErrorBadJson, "adminroot", "");
        return;
    }
    if (void (*reset)() = g_idleReset.load()) {
        reset();
    }
    if (command->Execute()) {
        if (GetAgentOptions().testAgentAdmin) {
            GetShutdownState().shutdownRequested = true;
        }
        return;
    }
    Util::SetJsonError(response.body, Util::kErrorProcess, "adminroot", command->Name());
}

}  // namespace Duvaz
