#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Agent/AgentEvents.h"
#include "Duvaz/Agent/AgentPlatform.h"
#include "Duvaz/Agent/CrashHandler.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Agent/ElevatedOperations.h"
#include "Duvaz/Agent/FeatureRoots.h"
#include "Duvaz/Agent/Transport.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Persistence/Persistence.h"
#include "Duvaz/Product/Region.h"
#include "Duvaz/Resource/GarbageCollector.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/AgentFolderLock.h"
#include "Duvaz/Service/AgentOptions.h"
#include "Duvaz/Service/Frontend.h"
#include "Duvaz/Elevated/PlatformHelpers.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Update/RunInstaller.h"
#include "Duvaz/Update/SimpleUpdater.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/ProcessMutex.h"
#include "Duvaz/Util/Util.h"
#include "System/Debug/Debug.h"
#include "System/Kevra/Signature.h"
#include "System/Log/Log.h"
#include "System/Platform/Folders.h"
#include "System/Process/Process.h"
#include "System/Streaming/SharedBitfield.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "System/URL/URL.h"

namespace Duvaz {

namespace {

constexpr int32_t kBetaBuildType = 3;

// Written by the signal handler, read by the main loop: nothing else happens in signal context.
volatile sig_atomic_t g_signal = 0;

int32_t g_exitCode = kExitCodePending;
std::atomic<int32_t> g_agentPort{0};
AgentProductPtr g_product;
Zentrova::Lock::Mutex* ProductMutex() {
    static Util::ProcessMutex lock;
    return &lock.mutex;
}

void FireFlushEvent() { EventManager::Instance().FireEvent(DatabaseFlushEventKey()); }
std::string AgentDirectory() { return Util::GetAgentDirectory(); }

void LogStackLimitFailure(int error) {
    const char* text = nullptr;
    switch (error) {
        case EPERM:
            text = "Failed to set the stack limit: Permission denied.  An attempt was made to increase the hard "
                   "limit, and the current user profile does not have *JOBCTL special authority.\n";
            break;
        case EFAULT:
            text = "Failed to set the stack limit: The address used for the argument is not correct.  In "
                   "attempting to use an argument in a call, the system detected an address that is not valid\n";
            break;
        case EINVAL:
            text = "Failed to set the stack limit: An invalid parameter/resource was found, or the new limits are "
                   "outside of the bounds. This may also occur if the current usage is already higher than the "
                   "limit.\n";
            break;
        case ENOTSUP:
            text = "Failed to set the stack limit: This operation is not supported.  The operation, though "
                   "supported in general, is not supported for the requested resource.\n";
            break;
        default:
            LogPrintf(kAgentErrorsLog, 0, "Failed to set the stack limit: Unknown error %d\n", error);
            return;
    }
    LogPrintf(kAgentErrorsLog, 0, "%s", text);
}

// The signal seen by the loop is logged once, from the main thread.
void LogSignalSeen() {
    static bool logged = false;
    const int signal = g_signal;
    if (signal != 0 && !logged) {
        logged = true;
        LogPrintf(kShutdownLog, 0, "ShutdownHandler called with signal = %d\n", signal);
    }
}

// Remote services and test set-ups: "<agent folder>Settings.xml" holds setting elements. It is
// applied before anything reads a setting and again once "agent.db" has restored the saved settings
// text, so the file always wins; its text is not kept, so it never ends up in "agent.db".
void LoadLocalSettings() {
    const std::string path = std::string(Util::GetAgentDirectory()) + "Settings.xml";
    std::ifstream file(path);
    if (!file) {
        return;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::vector<std::pair<std::string, std::string>> applied;
    if (!Settings::Instance().ApplyXml(text.str(), &applied)) {
        LogPrintf(kAgentErrorsLog, 0, "The settings in %s do not parse.\n", path.c_str());
    }
    // Once is enough: the second application repeats the first.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        LogPrintf(kDuvazLog, 0, "Read %zu settings from %s\n", applied.size(), path.c_str());
        for (const auto& [name, value] : applied) {
            // A key or a password stays out of the log.
            const bool secret = name.find("key") != std::string::npos || name.find("secret") != std::string::npos ||
                                name.find("password") != std::string::npos || name.find("token") != std::string::npos;
            LogPrintf(kDuvazLog, 0, "Setting %s = \"%s\"\n", name.c_str(), secret ? "(not shown)" : value.c_str());
        }
    }
}

// The key the patch archives' signatures verify with: "archive_signature_key", the modulus and the
// exponent in hexadecimal digits in the archive library's byte order, "<modulus>/<exponent>"; without
// it the library's built-in key. Read once, before "agent.db" or a downloaded configuration adds
// settings, so only the agent folder's own file can set it.
void ApplyArchiveSignatureKey() {
    const std::string text = Settings::Instance().GetString("archive_signature_key", "");
    if (text.empty()) {
        return;
    }
    const size_t slash = text.find('/');
    const auto bytes = [](const std::string& digits, std::vector<uint8_t>* out) {
        if (digits.empty() || digits.size() % 2 != 0) {
            return false;
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
                return false;
            }
            out->push_back(static_cast<uint8_t>(Zentrova::String::HexValue(digits[i]) << 4 |
                                                Zentrova::String::HexValue(digits[i + 1])));
        }
        return true;
    };
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    if (slash == std::string::npos || !bytes(text.substr(0, slash), &modulus) || !bytes(text.substr(slash + 1), &exponent)) {
        LogPrintf(kAgentErrorsLog, 0, "The setting archive_signature_key is not <modulus>/<exponent> in hexadecimal digits.\n");
        return;
    }
    SFileSetDefaultSignatureKey(modulus.data(), static_cast<uint32_t>(modulus.size()), exponent.data(),
                                static_cast<uint32_t>(exponent.size()));
}

// The user's games folder, the form's default folder: like the key, only the agent folder's own file
// names it, never a configuration from elsewhere.
void ApplyGamesFolderSetting() {
    Settings& settings = Settings::Instance();
    Zentrova::Platform::SetGamesFolderSetting(settings.Has(kGamesFolderSetting) ? settings.GetString(kGamesFolderSetting, "")
                                                                                 : "");
}

std::string DefaultPatchUrl(const std::string& locale) {
    std::string region = LocaleToRegion(locale.c_str());
    for (char& c : region) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (region.empty()) {
        region = "us";
    }
    return MakePatchUrl(region, false);
}

ResourcePtr MakeRoot() {
    ResourceDatabase* database = ResourceDatabase::Instance();
    const UriKey rootKey("/", true);
    ResourcePtr root = database->FindResource(rootKey);
    if (!root) {
        root = new RootResource(rootKey);
        database->Insert(rootKey, NodePtr(root.Get()));
    }
    return root;
}

ResourcePtr MakeDownload(const UriKey& key) { return ResourcePtr(new DownloadResource(key)); }

// "/agent", whether new or restored from "agent.db": its default patch URL follows the settings.
ResourcePtr MakeAgentRoot(const UriKey& key) {
    AgentProduct::SetPatchService(PatchServiceDomain(), PatchServicePort());
    AgentProductPtr product;
    GetAgentProduct(product);
    return ResourcePtr(new AgentRootResource(key, DefaultPatchUrl(GetAgentOptions().locale), product));
}

bool HasTaskInterest(const ResourcePtr& agent, const std::string& taskUri) {
    auto* resource = dynamic_cast<AgentRootResource*>(agent.Get());
    return resource != nullptr && resource->RestoreClientInterests(taskUri);
}

// The stored types "agent.db" may hold of the resources start-up makes.
void RegisterStoredTypes() {
    Persistence::RegisterResourceType("agentroot", MakeAgentRoot);
    Persistence::RegisterResourceType("download", MakeDownload);
    RegisterFeatureRootTypes();
    Persistence::SetTaskInterestCheck(HasTaskInterest);
    Persistence::Install();
}

void BuildResourceTree(bool elevated) {
    ResourcePtr root = MakeRoot();
    if (elevated) {
        InstallAdminResource(root);
        return;
    }
    ResourcePtr agent = root->FindChild(UriKey("agent", true));
    if (!agent) {
        agent = MakeAgentRoot(UriKey("agent", true));
        root->AddChild(agent);
    }
    EnsureChildResource(agent, "download", MakeDownload);
    for (const char* name : kFeatureRoots) {
        EnsureChildResource(root, name, MakeFeatureRoot);
    }
}

AgentRootResource* FindAgentResource() {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return nullptr;
    }
    ResourcePtr agent = database->FindResource(UriKey("/agent", true));
    return dynamic_cast<AgentRootResource*>(agent.Get());
}

// What a normal agent finds in its agent folder at start-up.
enum class FolderClaim {
    kHeld,              // this agent holds the folder's lock
    kAnotherAgentRuns,  // an agent of this version and build type holds it and answers
    kBusy,              // another process holds it and no such agent answered in time
};

// Takes the agent folder's lock. While another process holds it, looks for that agent through the
// port file (it may not have written it yet: it is still starting, or just ending) until the lock is
// free, the agent answers, or "single_instance_wait_ms" has passed.
FolderClaim ClaimAgentFolder(PeerAgent* found) {
    const std::string folder = Util::GetAgentDirectory();
    const int32_t waitMs = std::max(Settings::Instance().GetInt("single_instance_wait_ms", 5000), 0);
    const uint64_t deadline = Zentrova::Time::MonotonicMs() + static_cast<uint64_t>(waitMs);
    for (;;) {
        if (AgentFolderLock::TryAcquire(folder)) {
            return FolderClaim::kHeld;
        }
        PeerAgent probe;
        SetPeerPort(probe, ReadPortFile(&probe.port));
        if (probe.port > 0 && IsSameAgent(probe, GetAgentVersion(), GetAgentBuildType().name)) {
            *found = probe;
            return FolderClaim::kAnotherAgentRuns;
        }
        if (Zentrova::Time::MonotonicMs() >= deadline) {
            return FolderClaim::kBusy;
        }
        Zentrova::Thread::SleepMs(100);
    }
}

void ShutdownHandler(int signal) {
    g_signal = signal;
    // Only the flag: the restart path is cleared on the main loop.
    GetShutdownState().shutdownRequested = true;
}

}  // namespace

int32_t& ExitCode() { return g_exitCode; }

void RaiseStackLimit() {
    const int error = AgentPlatform::RaiseStackLimitToHard();
    if (error != 0) {
        LogStackLimitFailure(error);
    }
}

void InstallSignalHandlers() {
    GetShutdownState();
    AgentPlatform::InstallShutdownSignals(ShutdownHandler);
    if (!AgentPlatform::IgnoreBrokenPipeSignal()) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to set process to ignore SIGPIPE\n");
    }
}

void RequestShutdownAndWait(const int32_t* exitCode) {
    GetShutdownState().ClearRestartPath();
    GetShutdownState().shutdownRequested = true;
    for (int i = 0; i < 4500 && *exitCode == kExitCodePending; ++i) {
        Zentrova::Thread::SleepMs(1);
    }
}

void RequestRestart(const AgentProductPtr& product) {
    RestartRequest restart;
    if (product) {
        restart.path = product->executablePath;
        if (product->optInFeedback) {
            restart.arguments = "--turnstileall";
        }
    }
    GetShutdownState().RequestRestart(restart);
}

std::string BuildRestartArguments(const RestartRequest& restart) {
    // Pieces are joined only when both sides hold something: an empty line would be an empty
    // argument of the new agent (a process started without arguments has no own ones).
    std::string text = restart.arguments;
    auto append = [&text](const std::string& piece) {
        if (!text.empty() && !piece.empty()) {
            text += "\n";
        }
        text += piece;
    };
    std::vector<std::string> arguments;
    if (Zentrova::Process::GetArguments(&arguments)) {
        std::string own;
        JoinArguments(&own, arguments);
        append(own);
    }
    if (text.find("--session=") == std::string::npos) {
        append("--session=" + GetAgentOptions().session);
    }
    return text;
}

bool CheckAdministratorRights() {
    return CheckAdministratorRights(AgentPlatform::IsRunningAsRoot(), GetAgentOptions().elevated);
}

bool CheckAdministratorRights(bool runningAsRoot, bool elevated) {
    if (runningAsRoot) {
        LogPrintf(kDuvazLog, 0, "Duvaz is running as Administrator.\n");
        return true;
    }
    if (elevated) {
        LogPrintf(kAgentErrorsLog, 0, "AgentAsAdmin launched without Administrator privileges.\n");
        return false;
    }
    return true;
}

void SetUpSessionHash() {
    AgentOptions& options = GetAgentOptions();
    if (options.session.empty()) {
        char session[AgentOptions::kSessionSize] = {};
        Util::MakeSessionId(session, sizeof(session));
        options.session = session;
        LogPrintf(kDuvazLog, 0, "Session Hash created: '%s'\n", options.session.c_str());
    } else {
        LogPrintf(kDuvazLog, 0, "Session Hash found: '%s'\n", options.session.c_str());
    }
    if (AgentRootResource* agent = FindAgentResource()) {
        agent->SetSessionHash(options.session);
    }
}

void RecordAgentPort(int32_t port) {
    if (AgentRootResource* agent = FindAgentResource()) {
        agent->SetPort(port);
    }
    const int32_t previous = GetPreviousAgentPort();
    if (previous > 0 && GetAgentBuildType().number == kBetaBuildType) {
        ForceShutdownRetailAgent(previous);
    }
    g_agentPort = port;
}

int32_t GetAgentPort() { return g_agentPort.load(); }

void StartSelfUpdate() {
    // An elevated agent serves its parent's commands only; the normal agent updates the bundle.
    if (GetAgentOptions().elevated) {
        return;
    }
    // Test set-ups whose settings name no patch service of their own keep the agent from asking one.
    if (Settings::Instance().GetInt("self_update", 1) == 0) {
        LogPrintf(kDuvazLog, 0, "The agent's own update is off (setting self_update 0)\n");
        return;
    }
    if (AgentRootResource* agent = FindAgentResource()) {
        agent->StartUpdateThread([](const AgentProductPtr& product) {
            ToolUpdaterServices services = ToolUpdaterServices::Defaults();
            services.requestRestart = [](const AgentProductPtr& restarting) { RequestRestart(restarting); };
            return SelfUpdateTaskPtr(CreateSelfUpdateHandler(product, std::move(services)).Get());
        });
    }
}

void SetUpHttpClient() {
    // Still the only thread: the HTTP and TLS libraries set up their process-wide state here.
    Zentrova::URL::InitializeClientLibrary();
    Version::VersionNumber version;
    Util::ReadBundleVersion(&version);
    char userAgent[64];
    std::snprintf(userAgent, sizeof(userAgent), "agent/%d", version.build < 0 ? 0 : version.build);
    Zentrova::URL::SetUserAgent(userAgent);
    // Storage bitfields shared with the other processes of this user; raises the open-file limit.
    Zentrova::Storage::InstallSharedBitfieldFactory(0);
}

void LogCoreMessage(const char* first, const char* second) {
    LogPrintf(kAgentErrorsLog, 0, "%s: %s\n", first != nullptr ? first : "", second != nullptr ? second : "");
}

void FillCrashReportInfo(CrashReportInfo* info, int32_t* buildNumber) {
    Version::VersionNumber version;
    Util::ReadBundleVersion(&version);
    const int32_t build = version.build < 0 ? 0 : version.build;
    info->productNumber = 127;
    info->name = "Duvaz";
    info->build = build == 0 ? "Development Build" : "Duvaz " + Util::GetBundleVersionText();
    info->secondName = "Duvaz";
    info->fieldA = -1;
    info->fieldB = 2;
    *buildNumber = build;
    info->versionCode = CrashHandler::PackVersionCode(13, 0);
    info->thirdName = "Duvaz";
}

void InstallCrashHandler() {
    CrashHandler& reporter = CrashHandler::Instance();
    reporter.SetSearchFlags(true, true);
    const std::string folder = Util::GetBundleFolder();
    if (reporter.Locate(folder, "Zentrova Error.app")) {
        reporter.Enable(true);
        reporter.SetProductInfoCallback(FillCrashReportInfo);
    }
}

void ReleaseCrashHandler() { CrashHandler::Destroy(); }

void GetAgentProduct(AgentProductPtr& out) {
    Zentrova::Lock::ScopedLock guard(ProductMutex());
    out = g_product;
}

std::string GetAgentVersion() {
    AgentProductPtr product;
    GetAgentProduct(product);
    return product ? product->version : Util::GetBundleVersionText();
}

BuildType GetAgentBuildType() {
    AgentProductPtr product;
    GetAgentProduct(product);
    if (product) {
        return product->buildType;
    }
    BuildType type;
    AgentProduct::ParseBuildType(&type, Util::GetBuildType());
    return type;
}

ResourceDatabase* OpenAgentResources(const AgentOptions& options, bool holdsFolder) {
    {
        AgentProductPtr product(new AgentProduct);
        product->InitFromBundle();
        Zentrova::Lock::ScopedLock guard(ProductMutex());
        g_product = product;
    }
    const bool normal = !options.elevated && holdsFolder;
    ResourceDatabase::SetAgentDirectoryFunction(AgentDirectory);
    ResourceDatabase::SetFlushFunction(FireFlushEvent);
    RegisterStoredTypes();
    ResourceDatabase* database = ResourceDatabase::Open(options.dbPath.c_str(), true, normal, normal);
    if (database != nullptr) {
        BuildResourceTree(options.elevated);
    }
    return database;
}

void RegisterAuthValidationEvent(EventManager& events, const AgentOptions& options) {
    if (!options.noHttpAuth) {
        events.RegisterPeriodicEvent(AgentEventPtr(new AgentAuthValidationEvent), 10000, options.autoCloseDelay * 1000);
    }
}

void RegisterCrashDelayEvent(EventManager& events, const AgentOptions& options) {
    if (options.crashDelay >= 1) {
        const int32_t delay = options.crashDelay * 1000;
        events.RegisterPeriodicEvent(AgentEventPtr(new AgentMakeCrashEvent), delay | 1, delay);
    }
}

bool InitializeAgent() {
    ParseProcessArguments();
    AgentOptions& options = GetAgentOptions();
    Zentrova::Log::SetCallback(LogCoreMessage);
    if (!CheckAdministratorRights()) {
        return false;
    }
    const bool normal = !options.elevated;
    // One normal agent per agent folder: the elevated agent serves its parent and keeps no files.
    PeerAgent running;
    FolderClaim claim = FolderClaim::kHeld;
    if (normal) {
        claim = ClaimAgentFolder(&running);
        if (claim == FolderClaim::kBusy) {
            const std::string folder = Util::GetAgentDirectory();
            LogPrintf(kAgentErrorsLog, 0,
                      "Another process (pid %d) holds %s, and no agent of this version answers on the port of "
                      "its port file.\n",
                      AgentFolderLock::HolderPid(folder), AgentFolderLock::PathIn(folder).c_str());
            return false;
        }
        if (claim == FolderClaim::kHeld) {
            RemoveAbandonedPipes();
        }
    }
    ResourceDatabase* database = OpenAgentResources(options, claim == FolderClaim::kHeld);
    if (database == nullptr) {
        return false;
    }
    LoadLocalSettings();
    SetUpSessionHash();
    UsageTracker::Instance().Start(options.locale.c_str());
    UsageTracker::Instance().TrackPage("agent/start/");

    if (normal) {
        // The probe of the port file's port was made while another process held the folder. Once this
        // agent holds it, no other agent serves the folder: one that answers on that port now serves
        // another folder, having taken the port after this folder's last agent ended.
        if (claim == FolderClaim::kAnotherAgentRuns) {
            LogPrintf(kDuvazLog, 0, "Another Duvaz (pid %d) already runs on port %d.\n", running.pid, running.port);
            database->SetSaveFlag(false);
            database->SetFileFlag(false);
            GetShutdownState().shutdownRequested = true;
            return true;
        }
        // Before any task resumes: no run of this agent is going on yet.
        RecoverKilledInstallRuns();
        StartSelfUpdate();
        Persistence::RestorePending(*database);
    }

    int32_t port = options.port;
    if (!StartFrontend(options, &port)) {
        return false;
    }
    RecordAgentPort(port);

    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    if (normal) {
        InitializeElevationSupport();
        InstallElevatedAgentFinder();
        if (engine) {
            engine->SignalStart();
        }
    } else if (engine) {
        // An elevated agent serves no downloads: they fail at once instead of waiting for ever.
        engine->DeclineStart();
    }
    RegisterAuthValidationEvent(EventManager::Instance(), options);
    if (options.parentPort > 0) {
        std::string refusal;
        if (options.elevated && AgentPlatform::IsRunningAsRoot() && !AgentPlatform::IsElevatedStartAllowed(&refusal)) {
            LogPrintf(kAgentErrorsLog, 0, "AgentCommunication: This agent does not serve as an elevated agent: %s.\n",
                      refusal.c_str());
            return false;
        }
        PeerAgent& parent = GetParentAgentConnection();
        SetPeerPort(parent, options.parentPort);
        if (!ConnectToPeer(parent, true)) {
            return false;
        }
        RegisterForcedShutdownEvent();
    }
    RegisterCrashDelayEvent(EventManager::Instance(), options);
    LogPrintf(kDuvazLog, 0,
              "Duvaz %s (pid %d) listens on http://127.0.0.1:%d/ (pipe %s).\n"
              "Agent folder: %s (logs in %sLogs/, database %s).\n"
              "A client first sends GET /agent and then sends the \"authorization\" value it gets as its "
              "Authorization: header.\n",
              GetAgentVersion().c_str(), Zentrova::Process::GetCurrentId(), port,
              MakePipeName(options.elevated, port).c_str(), Util::GetAgentDirectory(), Util::GetBundleFolder(),
              database->GetPath().c_str());
    return true;
}

void RunMainLoop() {
    EventManager& events = EventManager::Instance();
    // From here the flush event saves for the requests that wait (before, each saved for itself); a
    // flush asked for before the event was registered is done at the first pump.
    ResourceDatabase::ServeFlushesOnThisThread(true);
    if (ResourceDatabase* database = ResourceDatabase::Instance(); database != nullptr && database->HasUnsavedFlush()) {
        FireFlushEvent();
    }
    while (!GetShutdownState().shutdownRequested) {
        events.Pump();
        events.Wait(100);
    }
    // Requests still waiting for a save do it themselves while the front end stops.
    ResourceDatabase::ServeFlushesOnThisThread(false);
    if (g_signal != 0) {
        // A signal always means a plain stop, never the restart asked before it.
        GetShutdownState().ClearRestartPath();
        LogSignalSeen();
    }
}

void EndAgent() {
    // The self-update's wait or pass ends now, before the services it uses go.
    if (AgentRootResource* agent = FindAgentResource()) {
        agent->CancelSelfUpdate();
    }
    StopFrontend();
    ResourceDatabase::Shutdown();
    // The last save is done: the next agent (a restart's among them) may take the folder.
    AgentFolderLock::Release();
    DownloadEngine::DestroyInstance();
    Zentrova::Log::SetCallback(nullptr);
    const RestartRequest restart = GetShutdownState().GetRestart();
    if (!restart.path.empty()) {
        const std::string arguments = BuildRestartArguments(restart);
        LogPrintf(kDuvazLog, 0, "Restarting Duvaz: %s\n%s\n***************************************\n",
                  restart.path.c_str(), arguments.c_str());
        Zentrova::Process::LaunchWithArgumentLines(restart.path.c_str(), arguments.c_str(), nullptr, nullptr, true,
                                                   nullptr, false);
        UsageTracker::Instance().TrackPage("agent/end-restart/");
    } else {
        UsageTracker::Instance().TrackPage("agent/end/");
    }
    UsageTracker::Instance().Stop();
}

int32_t RunAgent() {
    InstallCrashHandler();
    struct CrashGuard {
        ~CrashGuard() { ReleaseCrashHandler(); }
    } crashGuard;
    LoadLocalSettings();
    ApplyArchiveSignatureKey();
    ApplyGamesFolderSetting();
    SetUpHttpClient();

    int32_t result = 0;
    DownloadEngine::Ptr engine;
    DownloadEngine::CreateInstance(engine);
    ResourceGarbageCollector::Ptr collector;
    ResourceGarbageCollector::Initialize(collector);
    if (!collector) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to initialize Duvaz Resource Garbage Collection.\n");
        result = -1;
    } else if (!InitializeAgent()) {
        EndAgent();
        LogPrintf(kAgentErrorsLog, 0, "Failed to initialize Duvaz.\n");
        UsageTracker::Instance().ReportError(0, 0);
        result = -1;
    } else {
        EventManager& events = EventManager::Instance();
        events.RegisterEvent(AgentEventPtr(new AgentShutdownEvent));
        events.RegisterEvent(AgentEventPtr(new AgentDatabaseFlushEvent));
        events.RegisterPeriodicEvent(AgentEventPtr(new AgentNetworkConnectionEvent), 60000, 0);
        RunMainLoop();
        LogPrintf(kDuvazLog, 0, "Duvaz is shutting down\n");
        EndAgent();
    }
    collector.Reset();
    engine.Reset();
    Zentrova::Storage::ResetBitfieldFactory();
    Zentrova::URL::SetUserAgent(nullptr);
    return result;
}

// ---- Administrator rights and the timed run loop ------------------------------------------------

bool IsRunningAsAdmin() { return AgentPlatform::IsRunningAsRoot(); }

bool SpawnElevatedProcess(const char* bundlePath, int32_t count, const char* const* arguments) {
    return LaunchElevatedProcess(bundlePath, count, arguments) != nullptr;
}

const Zentrova::Process::LaunchResult* LaunchElevatedProcess(const char* bundlePath, int32_t count,
                                                             const char* const* arguments) {
    LogPrintf(kDuvazLog, 0, "Spawning Elevated Process: %s\n", bundlePath);
    Zentrova::Process::LaunchOptions options;
    for (int32_t i = 0; i < count; ++i) {
        LogPrintf(kDuvazLog, 0, " argument %d for spawned process: %s\n", i, arguments[i]);
        options.arguments.emplace_back(arguments[i]);
    }
    options.privilege = Zentrova::Process::kPrivilegeAdministrator;
    // The monitor writes into the result for as long as the child runs, so the record lives with the
    // process (elevated launches are few).
    auto result = std::make_unique<Zentrova::Process::LaunchResult>();
    if (!Zentrova::Process::Launch(bundlePath, options, result.get())) {
        LogPrintf(kAgentErrorsLog, 0, "Failed to spawn Elevated process: %s\n", bundlePath);
        return nullptr;
    }
    static Util::ProcessMutex lock;
    static auto* launches = new std::vector<std::unique_ptr<Zentrova::Process::LaunchResult>>;
    Zentrova::Lock::ScopedLock guard(&lock.mutex);
    launches->push_back(std::move(result));
    return launches->back().get();
}

void RunApplicationLoop(double seconds) {
    if (seconds > 0) {
        Zentrova::Thread::SleepMs(static_cast<uint32_t>(seconds * 1000.0));
    }
}

}  // namespace Duvaz
