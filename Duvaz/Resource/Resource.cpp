#include "Duvaz/Resource/Resource.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Json/Writer.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/GarbageCollector.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Resource/ResourceDetail.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

char* GrowWithRealloc(char* buffer, uint32_t size) { return static_cast<char*>(realloc(buffer, size)); }

char* CopyText(const char* text, uint32_t& capacity) {
    size_t length = strlen(text);
    capacity = static_cast<uint32_t>(length + 1);
    char* buffer = static_cast<char*>(malloc(capacity));
    if (buffer != nullptr) {
        memcpy(buffer, text, length + 1);
    } else {
        capacity = 0;
    }
    return buffer;
}

// "Request Issued: <verb> <uri>" and the body, without its client tokens and cut to what a log line
// may hold.
void LogRequest(const char* verb, const ResourceRequest& request) {
    std::string body = ResourceDetail::LoggedBody(request.body);
    LogPrintf(kDuvazLog, 0, "Request Issued: %s %s\n%s\n", verb, request.uri.c_str(), body.c_str());
}

}  // namespace

const char* VerbName(int32_t verb) {
    switch (verb) {
        case kVerbGet:
            return "GET";
        case kVerbPost:
            return "POST";
        case kVerbPut:
            return "PUT";
        case kVerbDelete:
            return "DELETE";
        case kVerbPatch:
            return "PATCH";
        default:
            return "UNKNOWN VERB";
    }
}

OwnedReply::OwnedReply(const char* header) {
    reply_.header = CopyText(header != nullptr ? header : "", reply_.headerCapacity);
    reply_.body = CopyText("", reply_.bodyCapacity);
    reply_.grow = GrowWithRealloc;
}

OwnedReply::~OwnedReply() {
    free(reply_.header);
    free(reply_.body);
}

bool NextHeaderLine(const std::string& text, size_t& position, std::string& name, std::string& value) {
    while (position < text.size() && strchr(" \t\r\n", text[position]) != nullptr) {
        ++position;
    }
    if (position >= text.size()) {
        return false;
    }
    size_t end = text.find_first_of("\r\n", position);
    if (end == std::string::npos) {
        end = text.size();
    }
    std::string line = text.substr(position, end - position);
    position = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
        name = line;
        value = line;
        return true;
    }
    name = line.substr(0, colon);
    size_t start = line.find_first_not_of(" \t", colon + 1);
    value = start == std::string::npos ? std::string() : line.substr(start);
    return true;
}

// ---- UriNode ------------------------------------------------------------------------------------

UriNode::UriNode(const UriKey& key) : nameKey_(UriKey::NameOf(key)), primaryKey_(0, std::string(), key.persist) {
    Zentrova::Lock::InitMutex(&mutex_);
}

UriNode::~UriNode() { Zentrova::Lock::DestroyMutex(&mutex_); }

void UriNode::OnUriChanged(const UriKey& /*newKey*/) {}
void UriNode::DetachChildren() {}
void UriNode::OnFinalRelease() {}
std::string UriNode::GetTypeName() const { return "default"; }

void UriNode::AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }

void UriNode::Release() const {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    auto* self = const_cast<UriNode*>(this);
    std::string typeName = self->GetTypeName();
    self->OnFinalRelease();
    if (ResourceGarbageCollector::QueueDelete(self)) {
        LogPrintf(kDuvazLog, 0, "Queue '%s' Resource for delete\n", typeName.c_str());
    } else {
        LogPrintf(kDuvazLog, 0, "Delete '%s' Resource\n", typeName.c_str());
        delete self;
    }
}

UriKey UriNode::GetUriKey() {
    ScopedLock lock(&mutex_);
    if (primaryKey_.hash == 0) {
        primaryKey_ = UriKey::Join(primaryKey_, nameKey_);
    }
    return primaryKey_;
}

UriKey UriNode::GetParentKey() {
    ScopedLock lock(&mutex_);
    if (!parentKnown_) {
        parentKey_ = UriKey::Parent(GetUriKey());
        parentKnown_ = true;
    }
    return parentKey_;
}

UriKey UriNode::GetNameKey() {
    ScopedLock lock(&mutex_);
    return nameKey_;
}

bool UriNode::IsRegistered() {
    ScopedLock lock(&mutex_);
    return !keys_.empty();
}

bool UriNode::HasKey(const UriKey& key) {
    ScopedLock lock(&mutex_);
    return keys_.count(key) != 0;
}

std::set<UriKey, UriKeyLess> UriNode::GetKeys() {
    ScopedLock lock(&mutex_);
    return keys_;
}

void UriNode::AddKey(const UriKey& key) {
    ScopedLock lock(&mutex_);
    if (keys_.count(key) != 0) {
        return;
    }
    if (keys_.empty() || (!primaryKey_.persist && key.persist)) {
        SetPrimaryKey(key);
    }
    AddRef();
    keys_.insert(key);
}

void UriNode::RemoveKey(const UriKey& key, bool reselect) {
    ScopedLock lock(&mutex_);
    // Only a key that is in the set holds a reference; a removal that raced with the registration
    // must not drop one it never took.
    if (keys_.erase(key) == 0) {
        return;
    }
    if (key.hash == primaryKey_.hash && !keys_.empty() && reselect) {
        const UriKey* next = &*keys_.begin();
        for (const UriKey& candidate : keys_) {
            if (candidate.persist) {
                next = &candidate;
                break;
            }
        }
        UriKey chosen = *next;
        SetPrimaryKey(chosen);
    }
    if (keys_.empty()) {
        DetachChildren();
    }
    lock.Release();
    Release();
}

void UriNode::SetPrimaryKey(const UriKey& key) {
    ScopedLock lock(&mutex_);
    OnUriChanged(key);
    primaryKey_ = key;
    nameKey_ = UriKey::NameOf(key);
    parentKey_ = UriKey();
    parentKnown_ = false;
}

void UriNode::RemoveAllKeys() {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return;
    }
    for (const UriKey& key : GetKeys()) {
        database->Remove(key);
    }
}

void UriNode::SerializeLinks(json::Object& out, const std::string& member) {
    json::Array links;
    {
        ScopedLock lock(&mutex_);
        for (const UriKey& key : keys_) {
            if (key.persist) {
                links.Insert(json::String(key.text));
            }
        }
    }
    out[member] = links;
}

// ---- Resource -----------------------------------------------------------------------------------

void Resource::Get(const ResourceRequest& request, ResourceReply& reply) {
    LogRequest("GET", request);
    ResourceResponse response;
    RequestContext context{request.token, nullptr};
    OnGet(context, response);
    WriteResponse(response.status, &response.body, reply);
}

void Resource::Patch(const ResourceRequest& request, ResourceReply& reply) {
    LogRequest("PATCH", request);
    reply.status = 405;
}

void Resource::Put(const ResourceRequest& request, ResourceReply& reply) {
    LogRequest("PUT", request);
    reply.status = 405;
}

void Resource::Post(const ResourceRequest& request, ResourceReply& reply) {
    LogRequest("POST", request);
    JsonDocument document(request.body);
    if (!document.IsValid()) {
        WriteError(400, reply, Util::kErrorBadJson);
        return;
    }
    ResourceResponse response;
    RequestContext context{request.token, &document.GetObject(), &request.findSender};
    OnPost(context, response);
    WriteResponse(response.status, &response.body, reply);
}

bool Resource::Delete(const ResourceRequest* request, ResourceReply* reply) {
    LogPrintf(kDuvazLog, 0, "Request Issued: DELETE %s\n", GetUriKey().text.c_str());
    ResourceResponse response;
    RequestContext context;
    if (request != nullptr) {
        context.token = request->token;
    }
    bool allowed = OnDelete(context, &response);
    if (reply != nullptr) {
        WriteResponse(response.status, &response.body, *reply);
    }
    if (allowed) {
        const bool saved = GetUriKey().persist;
        RemoveAllKeys();
        // A saved resource that a client deleted must not come back after a crash.
        ResourceDatabase* database = ResourceDatabase::Instance();
        if (saved && database != nullptr) {
            database->RequestFlush();
        }
    }
    return allowed;
}

void Resource::OnGet(const RequestContext& /*context*/, ResourceResponse& response) {
    SerializeSelf(response.body, 1);
    response.status = 200;
}

void Resource::OnPost(const RequestContext& /*context*/, ResourceResponse& response) { response.status = 405; }

bool Resource::OnDelete(const RequestContext& /*context*/, ResourceResponse* response) {
    if (response != nullptr) {
        response->status = 200;
    }
    return true;
}

void Resource::Serialize(json::Object& out, int32_t /*depth*/, const std::string& name) {
    json::Object inner;
    inner["link"] = json::String(GetUriKey().text);
    out[name] = inner;
}

void Resource::SerializeAt(json::Object& out, const std::string& name) { Serialize(out, 1, name); }
void Resource::SerializeSelf(json::Object& out, int32_t depth) { Serialize(out, depth, GetNameKey().text); }
void Resource::SerializeDefault(json::Object& out) { Serialize(out, 1, GetNameKey().text); }
bool Resource::AddChild(const ResourcePtr& /*child*/) { return false; }
ResourcePtr Resource::FindChild(const UriKey& /*name*/) { return ResourcePtr(); }
bool Resource::CanMerge(const ResourcePtr& /*other*/) { return false; }

bool Resource::SelectResponseText(const std::string& header, const json::Object* body, std::string& out) {
    out.clear();
    size_t position = 0;
    std::string name;
    std::string value;
    while (NextHeaderLine(header, position, name, value)) {
        if (name.size() < 8 || strncasecmp(name.c_str(), "mimetype", 8) != 0) {
            continue;
        }
        if (strcasecmp(value.c_str(), "JSON") == 0) {
            if (body != nullptr) {
                json::Writer::Write(*body, out);
            } else {
                out.clear();
            }
        } else if (strcasecmp(value.c_str(), "text") == 0) {
            out.clear();
        } else {
            return false;
        }
    }
    return true;
}

void Resource::WriteResponse(int32_t status, const json::Object* body, ResourceReply& reply) {
    reply.status = status;
    std::string text;
    std::string header = reply.header != nullptr ? std::string(reply.header) : std::string();
    bool chosen = SelectResponseText(header, body, text);
    if (chosen) {
        uint32_t needed = static_cast<uint32_t>(text.size() + 1);
        if (reply.body == nullptr || reply.bodyCapacity < needed) {
            char* grown = reply.grow != nullptr ? reply.grow(reply.body, needed) : nullptr;
            if (grown == nullptr) {
                // No room for the answer: say so rather than send a cut text.
                if (reply.status < 400) {
                    reply.status = 500;
                }
                return;
            }
            reply.body = grown;
            reply.bodyCapacity = needed;
        }
        memcpy(reply.body, text.c_str(), text.size() + 1);
        return;
    }
    if (reply.status < 400) {
        reply.status = 406;
    }
}

void Resource::WriteError(int32_t status, ResourceReply& reply, int32_t code) {
    if (code == 0) {
        WriteResponse(status, nullptr, reply);
        return;
    }
    json::Object object;
    Util::SetJsonError(object, code, "BaseResource", "");
    WriteResponse(status, &object, reply);
}

}  // namespace Duvaz
