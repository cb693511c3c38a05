#include "Duvaz/Agent/Spawned.h"

#include <strings.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "Duvaz/Agent/AgentPlatform.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Service/ClientToken.h"
#include "Duvaz/Util/Util.h"
#include "System/Hash/Digest.h"
#include "System/Process/Process.h"
#include "System/Time/Time.h"
#include "System/URL/URL.h"

namespace Duvaz {

namespace {

std::mutex g_timingsMutex;
ForwardCacheTimings g_timings;

std::atomic<ElevatedAgentFunction> g_elevatedAgent{nullptr};

bool NameIs(const std::string& name, const char* wanted) { return strcasecmp(name.c_str(), wanted) == 0; }

uint32_t NowMs() { return static_cast<uint32_t>(Zentrova::Time::MonotonicMs()); }

// The pid that owns the token in the client registry; -1 when no client holds it.
int32_t PidOfToken(const ClientToken& token) {
    ProcessRegistry* registry = GetProcessRegistry();
    if (registry == nullptr || IsZeroToken(token)) {
        return -1;
    }
    Zentrova::Lock::ScopedLock guard(registry->GetMutex());
    for (const auto& [pid, entry] : registry->Clients()) {
        if (TokensEqual(entry.token, token)) {
            return pid;
        }
    }
    return -1;
}

// One request to the child over the core HTTP client; the child's status, 0 when it did not run.
int32_t SendToChild(const SpawnedAgent& agent, const char* method, const std::string& uri, const std::string* body,
                    std::string& answer) {
    auto buffer = std::make_shared<Zentrova::URL::StringBuffer>(&answer);
    Zentrova::URL::CallbackPtr callback;
    Zentrova::URL::Request(&callback, method, body != nullptr ? body->c_str() : nullptr, nullptr, buffer,
                           GetForwardCacheTimings().timeoutMs);
    auto* http = static_cast<Zentrova::URL::HttpCallback*>(callback.get());
    http->headers["Authorization"] = agent.authorization;
    const std::string url = agent.serverUrl + uri;
    Zentrova::URL::Perform(url.c_str(), callback);
    return http->statusCode.load();
}

}  // namespace

bool SetReplyBody(ResourceReply& reply, const std::string& text) {
    const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
    if (reply.body == nullptr || reply.bodyCapacity < needed) {
        if (reply.grow == nullptr) {
            return false;
        }
        char* grown = reply.grow(reply.body, needed);
        if (grown == nullptr) {
            return false;
        }
        reply.body = grown;
        reply.bodyCapacity = needed;
    }
    std::memcpy(reply.body, text.data(), text.size());
    reply.body[text.size()] = '\0';
    return true;
}

void SetElevatedAgentFunction(ElevatedAgentFunction function) { g_elevatedAgent = function; }

// ---- SpawnedAgent ---------------------------------------------------------------------------------

void SpawnedAgent::SetPort(int32_t value) {
    port = value;
    serverUrl = "http://127.0.0.1:" + std::to_string(value);
}

void SpawnedAgent::SetPid(int32_t value) {
    if (Zentrova::Process::IsRunning(value)) {
        pid = value;
    }
}

int32_t SpawnedAgent::GetPid() {
    const int32_t current = pid.load();
    if (current == -1 || !Zentrova::Process::IsRunning(current)) {
        pid = -1;
        return -1;
    }
    return current;
}

// ---- SpawnedResource ------------------------------------------------------------------------------

SpawnedResource::SpawnedResource(const UriKey& key, const std::string& name)
    : Resource(key), agent_(new SpawnedAgent), name_(name) {}

void SpawnedResource::SaveState(json::Object& /*out*/) {}

void SpawnedResource::Post(const ResourceRequest& request, ResourceReply& reply) {
    JsonDocument document(request.body);
    if (!document.IsValid()) {
        WriteError(400, reply, Util::kErrorBadJson);
        return;
    }
    // Only the child itself may name the links it serves.
    if (PidOfToken(request.token) != agent_->pid.load()) {
        WriteError(403, reply, 0);
        return;
    }
    const int32_t status = ProcessForwardLinks(document.GetObject());
    json::Object empty;
    WriteResponse(status, &empty, reply);
}

void SpawnedResource::OnGet(const RequestContext& /*context*/, ResourceResponse& response) {
    if (agent_->GetPid() == -1) {
        response.status = 404;
        if (ResourceDatabase* database = ResourceDatabase::Instance()) {
            database->Remove(GetUriKey());
        }
        return;
    }
    Serialize(response.body, 1, GetUriKey().text);
    response.status = 200;
}

bool SpawnedResource::OnDelete(const RequestContext& /*context*/, ResourceResponse* response) {
    if (response != nullptr) {
        response->status = 405;
    }
    return false;
}

void SpawnedResource::Serialize(json::Object& out, int32_t /*depth*/, const std::string& name) {
    json::Object object;
    object["admin"] = json::Boolean(agent_->admin);
    object["server_url"] = json::String(agent_->serverUrl);
    object["pid"] = json::Number(agent_->pid.load());
    object["version"] = json::String(agent_->version);
    object["type"] = json::String(agent_->type);
    if (out.Find(name) == out.end()) {
        out.Insert(json::Object::Member(name, object));
    }
}

void SpawnedResource::FillFromJson(const json::Object& members, bool mayBeAdmin) {
    for (const json::Object::Member& member : members) {
        const std::string& name = member.name;
        if (const json::String* text = member.element.As<json::String>()) {
            if (NameIs(name, "authorization")) {
                agent_->authorization = text->Value();
            } else if (NameIs(name, "version")) {
                agent_->version = text->Value();
            } else if (NameIs(name, "type")) {
                agent_->type = text->Value();
            }
        } else if (const json::Boolean* flag = member.element.As<json::Boolean>()) {
            if (NameIs(name, "admin")) {
                agent_->admin = flag->Value() && mayBeAdmin;
            }
        } else if (const json::Number* number = member.element.As<json::Number>()) {
            if (NameIs(name, "port")) {
                agent_->SetPort(Json::TruncateToInt32(number->Value()));
            } else if (NameIs(name, "pid")) {
                agent_->SetPid(Json::TruncateToInt32(number->Value()));
            }
        }
    }
    if (ProcessRegistry* registry = GetProcessRegistry()) {
        Zentrova::Lock::ScopedLock guard(registry->GetMutex());
        registry->MarkSpawned(agent_->pid.load());
    }
}

int32_t SpawnedResource::ProcessForwardLinks(const json::Object& members) {
    const json::Array* links = nullptr;
    for (const json::Object::Member& member : members) {
        if (NameIs(member.name, "forward_links")) {
            links = member.element.As<json::Array>();
            if (links != nullptr) {
                break;
            }
        }
    }
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (links == nullptr) {
        return 200;
    }
    if (database == nullptr) {
        return 500;
    }
    for (const json::UnknownElement& element : *links) {
        const json::String* text = element.As<json::String>();
        if (text == nullptr) {
            return Util::kErrorBadJson;
        }
        const UriKey key(text->Value(), false);
        NodePtr existing = database->Find(key);
        if (!existing) {
            if (!database->Insert(key, NodePtr(new ForwardingNode(key, agent_)))) {
                return 500;
            }
            continue;
        }
        auto* forwarding = dynamic_cast<ForwardingNode*>(existing.Get());
        if (forwarding != nullptr && forwarding->Target().Get() == agent_.Get()) {
            continue;
        }
        database->Swap(key, NodePtr(new ForwardingNode(key, agent_)));
    }
    return 200;
}

// ---- SpawnedRootResource --------------------------------------------------------------------------

void SpawnedRootResource::SaveState(json::Object& out) {
    if (out.Find(GetTypeName()) == out.end()) {
        out.Insert(json::Object::Member(GetTypeName(), json::Object()));
    }
}

bool SpawnedRootResource::LoadState(const json::UnknownElement& /*saved*/) { return true; }

void SpawnedRootResource::OnGet(const RequestContext& /*context*/, ResourceResponse& response) {
    RemoveDeadChildren();
    SerializeSelf(response.body, 2);
    response.status = 200;
}

bool SpawnedRootResource::ReadElevateFlag(const json::Object& members) {
    auto it = members.Find("elevate");
    if (it == members.end()) {
        return false;
    }
    const json::Boolean* flag = it->element.As<json::Boolean>();
    return flag != nullptr && flag->Value();
}

void SpawnedRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    static const json::Object kNoMembers;
    const json::Object& members = context.body != nullptr ? *context.body : kNoMembers;
    if (ReadElevateFlag(members)) {
        response.status = 200;
        ElevatedAgentFunction ensure = g_elevatedAgent.load();
        const int32_t result = ensure != nullptr ? ensure() : 0;
        if (result == 2) {
            Util::SetJsonError(response.body, Util::kErrorSpawned, "spawnedroot", "");
        } else if (result != 3) {
            Util::SetJsonError(response.body, Util::kErrorProcess, "spawnedroot", "");
        }
        return;
    }

    // Registration: the sender must be the process the body names, of this user or root.
    int32_t claimed = -1;
    if (auto it = members.Find("pid"); it != members.end()) {
        if (const json::Number* number = it->element.As<json::Number>()) {
            claimed = Json::TruncateToInt32(number->Value());
        }
    }
    uint32_t uid = 0;
    if (claimed <= 0 || PidOfToken(context.token) != claimed || !AgentPlatform::GetProcessUserId(claimed, &uid) ||
        (uid != 0 && uid != AgentPlatform::GetProcessUserIdOfSelf())) {
        LogPrintf(kAgentErrorsLog, 0, "Refused the registration of a spawned agent (pid %d).\n", claimed);
        response.status = 403;
        return;
    }

    std::string name;
    if (!FindFreeName(name)) {
        response.status = 500;
        return;
    }
    const UriKey nameKey(name, false);
    ResourcePtr child(new SpawnedResource(UriKey::Join(GetUriKey(), nameKey), name));
    static_cast<SpawnedResource*>(child.Get())->FillFromJson(members, uid == 0);
    if (!AddChildWithFlag(child, false)) {
        response.status = 500;
        return;
    }
    response.status = 200;
    Json::SetString(response.body, "response_uri", "/spawned/" + name);
}

bool SpawnedRootResource::FindFreeName(std::string& out) {
    RemoveDeadChildren();
    for (int n = 1; n <= 19; ++n) {
        const std::string name = std::to_string(n);
        if (!FindChild(UriKey(name, false))) {
            out = name;
            return true;
        }
    }
    return false;
}

void SpawnedRootResource::RemoveDeadChildren() {
    for (const auto& [key, child] : GetChildren()) {
        auto* spawned = dynamic_cast<SpawnedResource*>(child.Get());
        if (spawned != nullptr && spawned->Agent()->GetPid() == -1) {
            LogPrintf(kDuvazLog, 0, "Process no longer active, removing '/spawned/%s'\n", spawned->Name().c_str());
            RemoveChild(key);
        }
    }
}

// ---- ForwardQuery ---------------------------------------------------------------------------------

ForwardQuery::ForwardQuery(std::string uri, const SpawnedAgentPtr& agent) : uri_(std::move(uri)), agent_(agent) {}

ForwardQuery::~ForwardQuery() {
    std::unique_lock<std::mutex> lock(mutex_);
    queryEnded_.wait(lock, [this] { return !running_; });
    Zentrova::Thread::ThreadHandle* thread = thread_;
    thread_ = nullptr;
    lock.unlock();
    if (thread != nullptr) {
        Zentrova::Thread::Join(thread);
        Zentrova::Thread::Release(thread);
    }
}

bool ForwardQuery::IsQueryRunning() {
    std::lock_guard<std::mutex> guard(mutex_);
    return running_;
}

CacheDataPtr ForwardQuery::CurrentAnswer() {
    std::lock_guard<std::mutex> guard(mutex_);
    return answer_;
}

void SetForwardCacheTimings(const ForwardCacheTimings& timings) {
    std::lock_guard<std::mutex> guard(g_timingsMutex);
    g_timings = timings;
}

ForwardCacheTimings GetForwardCacheTimings() {
    std::lock_guard<std::mutex> guard(g_timingsMutex);
    return g_timings;
}

bool StartForwardQuery(ForwardQuery& query) {
    std::lock_guard<std::mutex> guard(query.mutex_);
    if (query.running_) {
        return true;
    }
    if (query.thread_ != nullptr) {
        // The last thread has told its end; all it has left is to return.
        Zentrova::Thread::Join(query.thread_);
        Zentrova::Thread::Release(query.thread_);
        query.thread_ = nullptr;
    }
    query.running_ = true;
    if (!Zentrova::Thread::Create(ForwardQueryThread, &query, &query.thread_, "Forward Query")) {
        query.running_ = false;
        query.thread_ = nullptr;
        LogPrintf(kAgentErrorsLog, 0, "Failed to create thread for processing the forwarded request");
        return false;
    }
    return true;
}

int32_t ForwardQueryThread(void* argument) {
    auto* query = static_cast<ForwardQuery*>(argument);
    CacheDataPtr answer(new CacheData);
    const int32_t status = SendToChild(*query->agent_, "GET", query->uri_, nullptr, answer->data);
    if (status != 0) {
        answer->status = status;
        StoreForwardedResponse(*query, answer);
    }
    {
        std::lock_guard<std::mutex> guard(query->mutex_);
        query->running_ = false;
    }
    query->queryEnded_.notify_all();
    return status != 0 ? 0 : 1;
}

bool ForwardCacheNeedsRefresh(ForwardQuery& query) {
    CacheDataPtr answer = query.CurrentAnswer();
    return !answer || answer->status != 200 ||
           Zentrova::Time::TickDelta(answer->time, NowMs()) > GetForwardCacheTimings().freshMs;
}

bool WaitForForwardQuery(ForwardQuery& query, uint32_t limitMs) {
    std::unique_lock<std::mutex> lock(query.mutex_);
    return query.queryEnded_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return !query.running_; });
}

void AnswerFromForwardCache(ForwardQuery& query, ResourceReply& reply) {
    CacheDataPtr answer;
    {
        std::unique_lock<std::mutex> lock(query.mutex_);
        if (!query.answer_) {
            query.queryEnded_.wait(lock, [&] { return !query.running_; });
        }
        answer = query.answer_;
    }
    if (!answer) {
        reply.status = 502;
        return;
    }
    reply.status = SetReplyBody(reply, answer->data) ? answer->status : 500;
}

void StoreForwardedResponse(ForwardQuery& query, const CacheDataPtr& answer) {
    Zentrova::MD5 context;
    Zentrova::MD5::Init(&context);
    Zentrova::MD5::Update(&context, answer->data.data(), answer->data.size());
    Zentrova::MD5::Final(&context, answer->digest);
    answer->time = NowMs();
    std::lock_guard<std::mutex> guard(query.mutex_);
    const CacheDataPtr& current = query.answer_;
    if (current && current->status == answer->status && std::memcmp(current->digest, answer->digest, 16) == 0) {
        return;
    }
    query.answer_ = answer;
}

// ---- ForwardingNode -------------------------------------------------------------------------------

ForwardingNode::ForwardingNode(const UriKey& key, const SpawnedAgentPtr& agent)
    : UriNode(key), query_(key.text, agent) {}

void ForwardingNode::SaveState(json::Object& /*out*/) {}

void ForwardingNode::Get(const ResourceRequest& request, ResourceReply& reply) {
    bool running = query_.IsQueryRunning();
    if (!running && ForwardCacheNeedsRefresh(query_)) {
        running = StartForwardQuery(query_);
    }
    const char* serverUrl = query_.Agent()->serverUrl.c_str();
    if (running && WaitForForwardQuery(query_, GetForwardCacheTimings().waitMs)) {
        LogPrintf(kDuvazLog, 0, "Forwarding GET %s to %s\n", request.uri.c_str(), serverUrl);
    } else {
        LogPrintf(kDuvazLog, 0, "Timeout from %s%s, using cached response\n", serverUrl, request.uri.c_str());
    }
    AnswerFromForwardCache(query_, reply);
}

void ForwardingNode::Send(const char* method, const ResourceRequest& request, ResourceReply& reply, bool withBody) {
    LogPrintf(kDuvazLog, 0, "Forwarding %s %s to %s\n", method, request.uri.c_str(), query_.Agent()->serverUrl.c_str());
    std::string answer;
    const int32_t status =
        SendToChild(*query_.Agent(), method, request.uri, withBody ? &request.body : nullptr, answer);
    if (status == 0) {
        reply.status = 400;
        return;
    }
    reply.status = SetReplyBody(reply, answer) ? status : 500;
}

void ForwardingNode::Post(const ResourceRequest& request, ResourceReply& reply) { Send("POST", request, reply, true); }
void ForwardingNode::Put(const ResourceRequest& request, ResourceReply& reply) { Send("PUT", request, reply, true); }
void ForwardingNode::Patch(const ResourceRequest& request, ResourceReply& reply) {
    Send("PATCH", request, reply, true);
}

bool ForwardingNode::Delete(const ResourceRequest* request, ResourceReply* reply) {
    if (request != nullptr && reply != nullptr) {
        Send("DELETE", *request, *reply, false);
    }
    RemoveAllKeys();
    return true;
}

}  // namespace Duvaz
