#include "Duvaz/Agent/ElevatedOperations.h"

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
#include "System/Process/Process.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

namespace {

// Null when it did not start.
const Zentrova::Process::LaunchResult* StartElevatedAgent() {
    AgentProductPtr product;
    GetAgentProduct(product);
    if (!product || product->executablePath.empty()) {
        LogPrintf(kAgentErrorsLog, 0, "Cannot start Admin process: the agent's program is not known.\n");
        return nullptr;
    }
    const std::string port = "--adminport=" + std::to_string(GetAgentPort());
    const std::string session = "--session=" + GetAgentOptions().session;
    const char* const arguments[] = {port.c_str(), session.c_str()};
    return LaunchElevatedProcess(product->executablePath.c_str(), 2, arguments);
}

int32_t EnsureElevatedAgentOfThisProcess() { return EnsureElevatedAgent(); }

const UriKey& ParentWatchEventKey() {
    static const UriKey key("parent watch event", false);
    return key;
}

// Ends the elevated agent once the agent it obeys has ended.
class ParentWatchEvent : public AgentEvent {
public:
    ParentWatchEvent() : AgentEvent(ParentWatchEventKey()) {}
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

}  // namespace

void InstallAdminResource(const ResourcePtr& root) {
    SetAdminIdleReset(ResetForcedShutdownTimer);
    root->AddChild(ResourcePtr(new AdminRootResource(UriKey("admin", false))));
}

void AdoptParentAgent(const PeerAgent& record) {
    ParentAgentIdentity identity;
    identity.pid = record.pid;
    identity.startTime = Zentrova::Process::GetStartTime(record.pid);
    if (!AgentPlatform::GetProcessUserId(record.pid, &identity.uid)) {
        return;
    }
    ParentAgentIdentity known;
    const bool watched = GetParentAgentIdentity(&known);
    SetParentAgentIdentity(identity);
    Admin::SetActingUser(identity.uid);
    if (!watched) {
        EventManager::Instance().RegisterPeriodicEvent(AgentEventPtr(new ParentWatchEvent), kParentWatchMs,
                                                       kParentWatchMs);
    }
}

bool InitElevatedOperations() { return true; }

bool IsElevatedAgentOfThisVersion() {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return false;
    }
    ResourcePtr node = database->FindResource(UriKey("/spawned", true));
    auto* spawned = dynamic_cast<SpawnedRootResource*>(node.Get());
    if (spawned == nullptr) {
        return false;
    }
    const std::string version = GetAgentVersion();
    return static_cast<bool>(spawned->FindAdminChild(version.c_str()));
}

int32_t EnsureElevatedAgent(const ElevatedAgentSteps& steps) {
    if (steps.isRegistered()) {
        return kElevatedAgentRegistered;
    }
    if (!steps.start()) {
        return kElevatedAgentNotFound;
    }
    for (int32_t i = 0; i < kElevatedAgentTries; ++i) {
        steps.sleep(kElevatedAgentTryMs);
        if (steps.isRegistered()) {
            return kElevatedAgentRegistered;
        }
        if (steps.refused()) {
            return kElevatedAgentRefused;
        }
    }
    LogPrintf(kAgentErrorsLog, 0, "Could not find running Admin process.\n");
    return kElevatedAgentNotFound;
}

bool EndedRefused(const Zentrova::Process::LaunchResult& launch) {
    return launch.state == Zentrova::Process::kStateEnded &&
           (launch.error == Zentrova::Process::kErrorDeclined || launch.exitCode == 2);
}

int32_t EnsureElevatedAgent() {
    const Zentrova::Process::LaunchResult* launch = nullptr;
    return EnsureElevatedAgent(ElevatedAgentSteps{
        IsElevatedAgentOfThisVersion,
        [&launch] {
            launch = StartElevatedAgent();
            return launch != nullptr;
        },
        [&launch] { return launch != nullptr && EndedRefused(*launch); }, Zentrova::Thread::SleepMs});
}

void InstallElevatedAgentFinder() { SetElevatedAgentFunction(EnsureElevatedAgentOfThisProcess); }

}  // namespace Duvaz
