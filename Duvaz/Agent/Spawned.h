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
#include <condition_variable>
#include <cstdint>
#include <mutex>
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
    static bool ReadElevateFlag(const json::Object& members);
};

// The forwarded query cache. A GET on a forwarded path is answered from the last answer of the
// child, which a "Forward Query" thread fetches anew when it is stale: the caller waits for that
// fetch a short time and otherwise gets the answer it had. At most one query thread runs per path;
// the thread ends by telling the query, and its handle stays with the query, which joins it before
// the next one starts and when it goes. Answers are exchanged as counted references under the
// query's lock, and every reader holds its own reference while it copies.

// The cached answer of a forwarded GET.
struct CacheData : Zentrova::Lock::RefCounted {
    uint32_t time = 0;  // monotonic milliseconds when it was stored
    std::string data;
    int32_t status = 404;
    uint8_t digest[16] = {};  // MD5 of data
};
using CacheDataPtr = Zentrova::Lock::RefPtr<CacheData>;

// The cache's waits, replaceable by tests.
struct ForwardCacheTimings {
    uint32_t freshMs = 250;      // a 200 answer younger than this is served without asking the child
    uint32_t waitMs = 100;       // how long a GET waits for a running fetch
    uint32_t timeoutMs = 2000;   // of each request to the child
};
void SetForwardCacheTimings(const ForwardCacheTimings& timings);
ForwardCacheTimings GetForwardCacheTimings();

// One forwarded path of a child agent, owned by its forwarding node.
class ForwardQuery {
public:
    ForwardQuery(std::string uri, const SpawnedAgentPtr& agent);
    // Waits for a running query thread.
    ~ForwardQuery();
    ForwardQuery(const ForwardQuery&) = delete;
    ForwardQuery& operator=(const ForwardQuery&) = delete;

    const SpawnedAgentPtr& Agent() const { return agent_; }
    const std::string& Uri() const { return uri_; }
    bool IsQueryRunning();
    CacheDataPtr CurrentAnswer();

private:
    friend bool StartForwardQuery(ForwardQuery& query);
    friend int32_t ForwardQueryThread(void* argument);
    friend bool WaitForForwardQuery(ForwardQuery& query, uint32_t limitMs);
    friend void AnswerFromForwardCache(ForwardQuery& query, ResourceReply& reply);
    friend void StoreForwardedResponse(ForwardQuery& query, const CacheDataPtr& answer);

    std::string uri_;
    SpawnedAgentPtr agent_;
    std::mutex mutex_;
    std::condition_variable queryEnded_;
    bool running_ = false;                           // a query thread runs
    Zentrova::Thread::ThreadHandle* thread_ = nullptr;  // the last one started, not joined yet
    CacheDataPtr answer_;
};

// Starts a "Forward Query" thread unless one runs; true when one runs now.
bool StartForwardQuery(ForwardQuery& query);
// The thread: one GET of the path from the child; a received answer is stored. 0 when it came.
int32_t ForwardQueryThread(void* argument);
// No answer, an answer whose status is not 200, or one older than the fresh time.
bool ForwardCacheNeedsRefresh(ForwardQuery& query);
// Waits at most the limit for the running thread; true when none runs any more.
bool WaitForForwardQuery(ForwardQuery& query, uint32_t limitMs);
// The current answer's body and status into the reply; with none yet, waits for the running thread
// first; still none: 502.
void AnswerFromForwardCache(ForwardQuery& query, ResourceReply& reply);
// Digest and time stamp of the new answer; an answer with the same status and body as the current
// one keeps the current one (and its time stamp), anything else replaces it.
void StoreForwardedResponse(ForwardQuery& query, const CacheDataPtr& answer);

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

// Finds or starts the elevated agent (EnsureAdminProcess): 3 registered, 2 no elevation here, else 0.
using ElevatedAgentFunction = int32_t (*)();
void SetElevatedAgentFunction(ElevatedAgentFunction function);

}  // namespace Duvaz
