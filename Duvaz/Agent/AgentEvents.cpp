#include "Duvaz/Agent/AgentEvents.h"

#include <atomic>

#include "Duvaz/Agent/AgentPlatform.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Service/ShutdownState.h"
#include "Duvaz/Settings/Settings.h"
#include "System/File/File.h"
#include "System/Process/Process.h"

namespace Duvaz {

namespace {

constexpr int32_t kOnlineResolutionMs = 60000;
constexpr int32_t kOfflineResolutionMs = 15000;
constexpr int32_t kShutdownDelayMs = 10000;
constexpr int64_t kEnoughSpace = 999999999;

std::atomic<bool> g_offline{false};
std::atomic<bool> g_lowSpace{false};

bool SystemNetworkProbe() { return AgentPlatform::IsNetworkReachable(); }

int64_t SystemFreeSpace() {
    char bundle[1024] = {};
    if (!Zentrova::Process::GetMainBundlePath(bundle, sizeof(bundle))) {
        return -1;
    }
    return Zentrova::File::GetFreeSpace(bundle);
}

std::atomic<StatusProbe> g_networkProbe{SystemNetworkProbe};
std::atomic<FreeSpaceProbe> g_freeSpaceProbe{SystemFreeSpace};
std::atomic<bool (*)()> g_hasClient{HasAuthorizedClient};
std::atomic<void (*)()> g_validateClients{ValidateClients};


}  // namespace

const UriKey& ShutdownEventKey() {
    static const UriKey key("shutdown event", false);
    return key;
}
const UriKey& DatabaseFlushEventKey() {
    static const UriKey key("database flush event", false);
    return key;
}
const UriKey& NetworkEventKey() {
    static const UriKey key("network connection event", false);
    return key;
}
const UriKey& AuthValidationEventKey() {
    static const UriKey key("auth validation event", false);
    return key;
}
const UriKey& MakeCrashEventKey() {
    static const UriKey key("making crash event", false);
    return key;
}
const UriKey& DiskSpaceEventKey() {
    static const UriKey key("disk space event", false);
    return key;
}

bool AgentShutdownEvent::Run() {
    if (g_hasClient.load()()) {
        EventManager::Instance().UnregisterPeriodicEvent(ShutdownEventKey());
    } else {
        // A user who finds the agent gone looks here for why.
        LogPrintf(kDuvazLog, 0, "No authorized client has been seen for %d s: Duvaz ends itself\n",
                  kShutdownDelayMs / 1000);
        GetShutdownState().shutdownRequested = true;
    }
    return true;
}

bool AgentDatabaseFlushEvent::Run() {
    // Every firing asks for one save; those asked for before a save began share it.
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->Flush();
    }
    return true;
}

bool AgentNetworkConnectionEvent::Run() {
    const std::string address =
        Settings::Instance().GetString("network_check_url", "http://www.zentrova.com/");
    const bool offline = !g_networkProbe.load()();
    if (offline == g_offline.load()) {
        return true;
    }
    g_offline = offline;
    LogPrintf(kDuvazLog, 0, "Network status for %s: %s\n", address.c_str(), offline ? "offline" : "online");
    EventManager::Instance().ChangePeriodicTimer(NetworkEventKey(),
                                                 offline ? kOfflineResolutionMs : kOnlineResolutionMs);
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    if (engine) {
        if (offline) {
            engine->OnNetworkDown();
        } else {
            engine->OnNetworkUp();
        }
    }
    return true;
}

bool AgentAuthValidationEvent::Run() {
    g_validateClients.load()();
    if (g_hasClient.load()() || GetShutdownState().shutdownRequested) {
        return true;
    }
    EventManager::Instance().RegisterPeriodicEvent(AgentEventPtr(new AgentShutdownEvent), kShutdownDelayMs,
                                                   kShutdownDelayMs);
    return true;
}

bool AgentMakeCrashEvent::Run() { AgentPlatform::MakeFault(); }

bool AgentDiskSpaceCheckEvent::Run() {
    const bool low = g_freeSpaceProbe.load()() <= kEnoughSpace;
    if (low != g_lowSpace.exchange(low)) {
        EventManager::Instance().ChangePeriodicTimer(DiskSpaceEventKey(), low ? 1000 : 10000);
    }
    return true;
}

bool IsNetworkUp() { return !g_offline.load(); }
void SetOffline(bool offline) { g_offline = offline; }
bool IsLowOnSpace() { return g_lowSpace.load(); }

void SetNetworkProbe(StatusProbe probe) { g_networkProbe = probe != nullptr ? probe : SystemNetworkProbe; }
void SetFreeSpaceProbe(FreeSpaceProbe probe) { g_freeSpaceProbe = probe != nullptr ? probe : SystemFreeSpace; }
void SetClientHooks(bool (*hasAuthorizedClient)(), void (*validateClients)()) {
    g_hasClient = hasAuthorizedClient != nullptr ? hasAuthorizedClient : HasAuthorizedClient;
    g_validateClients = validateClients != nullptr ? validateClients : ValidateClients;
}

}  // namespace Duvaz
