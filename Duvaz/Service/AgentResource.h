// "/agent": how a client learns about the agent (process id, version, build type, session, its own
// token) and steers it (feedback opt-in, closing the log files, leaving, stopping the agent). Behind
// it stands the agent's own product record, AgentProduct, whose opt-in changes are told to settings
// listeners. The resource saves the product's values, the settings XML and the active clients into
// "agent.db" under its type name "agentroot", and reads them back at start-up. A forced shutdown
// (DELETE with "forced_shutdown") goes through the shutdown record (ShutdownState.h).
//
// The agent's start-up makes it once under "/":
//   AgentProductPtr product(new AgentProduct); product->InitFromBundle();
//   AgentRootResource* agent = new AgentRootResource(UriKey("agent", true), defaultPatchUrl, product);
//   agent->SetSessionHash(session); agent->SetPort(port); root->AddChild(agent);
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Duvaz/Concurrency/ListenerRegistry.h"
#include "Duvaz/Resource/CompositeResource.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class AgentSettingsListener {
public:
    virtual ~AgentSettingsListener() = default;
    virtual void OnOptInFeedbackChanged(bool optIn) = 0;
};

struct BuildType {
    std::string name;
    int32_t number = 0;  // 0 debug, 1 retail, 2 ptr, 3 beta
};

class AgentProduct : public Zentrova::Lock::RefCounted, public ListenerRegistry<AgentSettingsListener> {
public:
    // The hosts of the patch service and of the version service (settings of this implementation).
    static void SetServiceHosts(const std::string& patchHost, const std::string& versionHost);
    // The patch service's domain and port (the settings "patch_host" and "patch_port").
    static void SetPatchService(const std::string& host, int32_t port);

    AgentProduct() = default;
    // Build type, version, agent folder and bundle folder from the running bundle.
    void InitFromBundle();
    // "beta" 3, "ptr" 2, "retail" 1 (whole text, any case), anything else 0; the name keeps the text.
    static void ParseBuildType(BuildType* record, const std::string& text);
    // Stores and tells the listeners only when the value changes.
    void SetOptInFeedback(bool value);
    // Fills an empty beta URL, derives the region from the patch URL and the executable path: the
    // bundle of the agent's name in the agent folder when one is there (build folders "Duvaz.<n>"
    // beside it), else the running bundle in its bundle folder ("<agent folder>run/Duvaz.app").
    void UpdatePatchUrls();
    // The folder the agent's own update patches: the one that holds the executable path's bundle.
    const std::string& UpdateFolder() const { return updateFolder.empty() ? agentFolder : updateFolder; }
    // Whether a restart may start another bundle than the one that runs (true when the running one
    // is not known).
    bool RestartChangesBundle() const { return bundleFolder.empty() || UpdateFolder() != bundleFolder; }

    std::string version;
    std::string patchUrl;
    std::string patchUrlBeta;
    BuildType buildType;
    std::string executablePath;
    std::string agentFolder;
    // The folder that holds the running bundle, with its trailing separator (under the agent folder).
    std::string bundleFolder;
    std::string updateFolder;
    std::string region;
    uint32_t uninstallVersion = 0;
    // Read by requests and by the save on other threads while a POST changes it.
    std::atomic<bool> optInFeedback{false};
};
using AgentProductPtr = Zentrova::Lock::RefPtr<AgentProduct>;

// The agent's own update as the agent resource holds it (the update operations make it).
class SelfUpdateTask : public virtual Zentrova::Lock::RefCounted {
public:
    ~SelfUpdateTask() override = default;
    // Starts it on a thread of its own; false when it did not start.
    virtual bool StartSelfUpdate() = 0;
    virtual void CancelSelfUpdate() = 0;
    virtual void WriteSelfUpdateStatus(json::Object& object) = 0;
};
using SelfUpdateTaskPtr = Zentrova::Lock::RefPtr<SelfUpdateTask>;
using SelfUpdateFactory = std::function<SelfUpdateTaskPtr(const AgentProductPtr& product)>;

class AgentRootResource : public CompositeResource {
public:
    struct RestoredProcess {
        int32_t pid = 0;
        std::string processName;
        std::vector<std::string> uris;
    };

    AgentRootResource(const UriKey& key, const AgentProductPtr& product);
    AgentRootResource(const UriKey& key, const std::string& defaultPatchUrl, const AgentProductPtr& product);
    ~AgentRootResource() override;

    void SetSessionHash(const std::string& session);
    void SetPort(int32_t port);
    bool IsBetaBuild() const;
    // Once per agent: fills the patch URLs, repairs the agent folder's rights (owner rights on what
    // the agent's user owns, nothing else) and starts the self-update the factory makes. False, with
    // a line in "Logs/AgentErrors.log", when one exists already or it cannot start.
    bool StartUpdateThread(const SelfUpdateFactory& factory);
    void CancelSelfUpdate();
    // Issues new tokens for the clients restored under uri and records their interest; true when any.
    bool RestoreClientInterests(const std::string& uri);

    bool Delete(const ResourceRequest* request, ResourceReply* reply) override;
    void SaveState(json::Object& out) override;
    std::string GetTypeName() const override { return "agentroot"; }
    void OnGet(const RequestContext& context, ResourceResponse& response) override;
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
    bool LoadState(const json::UnknownElement& saved) override;

    const AgentProductPtr& Product() const { return product_; }
    std::multimap<std::string, RestoredProcess> RestoredProcesses();

private:
    bool LoadObject(const json::Object& object);

    int32_t port_ = -1;
    int32_t pid_;
    // The patch URL the settings give; a saved URL that was such a default gives way to it.
    std::string defaultPatchUrl_;
    std::string session_;
    Zentrova::Lock::Mutex lock_;
    AgentProductPtr product_;
    SelfUpdateTaskPtr selfUpdate_;  // under lock_
    std::multimap<std::string, RestoredProcess> restoredProcesses_;
};

}  // namespace Duvaz
