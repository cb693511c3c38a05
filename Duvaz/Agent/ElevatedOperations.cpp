#include "Duvaz/Agent/ElevatedOperations.h"

#include <string>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Agent/Spawned.h"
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

}  // namespace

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
