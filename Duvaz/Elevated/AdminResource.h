// "/admin", the resource of the elevated agent that runs the commands its parent sends. A request
// is taken only from the parent: the process the kernel names at the other end (the owner of the
// loopback connection, the credentials of the pipe) must have the pid and the user of the agent
// this one registered with; the token check of the front end stays in front of that. POST runs the
// body's command (AdminCommand.h): 200 {} when it succeeded, 200 {"error": 2115} when it failed,
// 400 {"error": 2311} when no command could be built from the body. Every command taken pushes the
// idle shutdown further out; with "--testagentadmin" the agent ends after its first success.
// Requests run on the front end's threads at once; nothing here holds a lock while a command runs.
#pragma once

#include <cstdint>

#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

// The agent the elevated agent obeys, as the kernel named it when this agent registered with it.
struct ParentAgentIdentity {
    int32_t pid = -1;
    uint32_t uid = 0xFFFFFFFFu;
    int64_t startTime = 0;  // tells a later process with the same pid apart
};
void SetParentAgentIdentity(const ParentAgentIdentity& identity);
// False until the parent is known.
bool GetParentAgentIdentity(ParentAgentIdentity* out);
void ClearParentAgentIdentity();
// The parent is known and its process, the same one, still runs.
bool IsParentAgentAlive();

// What "/admin" calls in the agent program: the reset of the idle shutdown timer (the forced
// shutdown event). Set before the front end starts.
void SetAdminIdleReset(void (*reset)());

class AdminRootResource : public BaseRootResource {
public:
    explicit AdminRootResource(const UriKey& key = UriKey("admin", false)) : BaseRootResource(key) {}

    std::string GetTypeName() const override { return "adminroot"; }
    void Get(const ResourceRequest& request, ResourceReply& reply) override;
    void Patch(const ResourceRequest& request, ResourceReply& reply) override;
    void Put(const ResourceRequest& request, ResourceReply& reply) override;
    void Post(const ResourceRequest& request, ResourceReply& reply) override;
    bool Delete(const ResourceRequest* request, ResourceReply* reply) override;
    // AdminRootPost.
    void OnPost(const RequestContext& context, ResourceResponse& response) override;

    // Whether the request comes from the parent agent (logs a refusal).
    static bool IsFromParent(const ResourceRequest& request);
};

}  // namespace Duvaz
