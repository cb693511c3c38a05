// Child agents: a second instance started with this agent's port in "--adminport=" or "--betaport="
// registers at "/spawned" and gets "/spawned/<n>" (n from 1 to 19) with its pid, version, port, type,
// admin flag and the token with which this agent may call it. A child may ask for URIs to be
// forwarded to it: each becomes a ForwardingNode that sends the same request to the child and hands
// back its answer; GETs are answered from a cached copy when the child is slow (more than 100 ms),
// and copies younger than 250 ms with status 200 are reused without asking.
//
// A registration is believed only from the process it names: the token of the request must belong
// to that pid (the front end found its owner from the kernel), the process must run as this agent's
// user or as root, and "admin" holds only for a process that runs as root.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Duvaz/Resource/CompositeResource.h"
#include "System/Lock/Lock.h"
#include "System/Thread/Thread.h"

namespace Duvaz {

class SpawnedAgent : public Zentrova::Lock::RefCounted {
public:
    void SetPort(int32_t port);
    // Stored only when such a process runs.
    void SetPid(int32_t pid);
    // -1 (and stored) once the process has gone.
    int32_t GetPid();

    std::string serverUrl;
    std::string authorization;
    std::string version;
    std::string type;
    bool admin = false;
    std::atomic<int32_t> pid{0};
    int32_t port = 0;
};
using SpawnedAgentPtr = Zentrova::Lock::RefPtr<SpawnedAgent>;

class SpawnedResource : public Resource {
public:
    SpawnedResource(const UriKey& key, const std::string& name);

    void SaveState(json::Object& out) override;
    std::string GetTypeName() const override { return "spawned"; }
    void Post(const ResourceRequest& request, ResourceReply& reply) override;
    void OnGet(const RequestContext& context, ResourceResponse& response) override;
    bool OnDelete(const RequestContext& context, ResourceResponse* response) override;
    void Serialize(json::Object& out, int32_t depth, const std::string& name) override;

    // Takes the registration's members; the caller has checked who sent them.
    void FillFromJson(const json::Object& members, bool mayBeAdmin);
    // Registers a forwarding node for every text of "forward_links"; the status.
    int32_t ProcessForwardLinks(const json::Object& members);

    const SpawnedAgentPtr& Agent() const { return agent_; }
    const std::string& Name() const { return name_; }

private:
    SpawnedAgentPtr agent_;
    std::string name_;
};

class SpawnedRootResource : public BaseRootResource {
public:
    explicit SpawnedRootResource(const UriKey& key = UriKey("spawned", true)) : BaseRootResource(key) {}

    void SaveState(json::Object& out) override;
    std::string GetTypeName() const override { return "spawnedroot"; }
    void OnGet(const RequestContext& context, ResourceResponse& response) override;
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
    bool LoadState(const json::UnknownElement& saved) override;

    bool FindFreeName(std::string& out);
    void RemoveDeadChildren();
    // The first admin child (of that version when given).
    SpawnedAgentPtr FindAdminChild(const char* version);
    static bool ReadElevateFlag(const json::Object& members);
};

// The cached answer of a forwarded GET.
struct CacheData : Zentrova::Lock::RefCounted {
    uint32_t time = 0;
    std::string data;
    int32_t status = 404;
    uint8_t digest[16] = {};
};
using CacheDataPtr = Zentrova::Lock::RefPtr<CacheData>;

class ForwardQuery {
public:
    ForwardQuery(std::string uri, const SpawnedAgentPtr& agent);
    ~ForwardQuery();
    ForwardQuery(const ForwardQuery&) = delete;
    ForwardQuery& operator=(const ForwardQuery&) = delete;

    bool IsStale();
    bool IsRefreshing();
    void StartRefresh();
    bool WaitForRefresh(uint32_t milliseconds);
    // The cached body and status into the reply; 502 when no answer ever came.
    void CopyCachedResponse(ResourceReply& reply);
    void OfferCache(const CacheDataPtr& cache);

    const SpawnedAgentPtr& Agent() const { return agent_; }
    const std::string& Uri() const { return uri_; }

private:
    static int32_t RefreshThread(void* argument);
    CacheDataPtr GetCache();
    void JoinRefresh();

    std::string uri_;
    SpawnedAgentPtr agent_;
    CacheDataPtr cache_;
    Zentrova::Thread::ThreadHandle* thread_ = nullptr;
    std::atomic<bool> running_{false};
    Zentrova::Lock::Mutex mutex_;
};

class ForwardingNode : public UriNode {
public:
    ForwardingNode(const UriKey& key, const SpawnedAgentPtr& agent);

    void Get(const ResourceRequest& request, ResourceReply& reply) override;
    void Patch(const ResourceRequest& request, ResourceReply& reply) override;
    void Put(const ResourceRequest& request, ResourceReply& reply) override;
    void Post(const ResourceRequest& request, ResourceReply& reply) override;
    bool Delete(const ResourceRequest* request, ResourceReply* reply) override;
    void SaveState(json::Object& out) override;

    const SpawnedAgentPtr& Target() const { return query_.Agent(); }

private:
    void Send(const char* method, const ResourceRequest& request, ResourceReply& reply, bool withBody);

    ForwardQuery query_;
};

// Answers with a copy of text as the reply's body (grown as needed); false when the buffer cannot grow.
bool SetReplyBody(ResourceReply& reply, const std::string& text);

// Finds or starts the elevated agent: 3 registered, 2 refused, 0 otherwise.
using ElevatedAgentFunction = int32_t (*)();
void SetElevatedAgentFunction(ElevatedAgentFunction function);

}  // namespace Duvaz
