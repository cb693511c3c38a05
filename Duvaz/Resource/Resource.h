// Nodes of the resource tree and the records a request crosses them with. A node is known by the
// URIs it is registered under in the resource database (its key set); the first key, or the first
// persistent one, is its primary URI ("link"). Every registration holds one reference; when the last
// reference goes, the node is handed to the resource garbage collector and destroyed on its thread
// (or at once when no collector runs), so a node is never destroyed under a request that uses it.
//
// Lock order: a node's mutex, then (composites) its child-map mutex, then a child's node mutex, and
// the database mutex last of all. The database mutex is never held while a node's keys change.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "Duvaz/Json/Elements.h"
#include "Duvaz/Resource/UriKey.h"
#include "System/Lock/Lock.h"

namespace Duvaz {

class UriNode;
class Resource;

// Counted pointers: any node (the registry holds these) and a resource (children, lookups).
using NodePtr = Zentrova::Lock::RefPtr<UriNode>;
using ResourcePtr = Zentrova::Lock::RefPtr<Resource>;

using ClientToken = std::array<uint8_t, 16>;

enum Verb : int32_t { kVerbGet = 1, kVerbPost = 2, kVerbPut = 3, kVerbDelete = 4, kVerbPatch = 5 };

// "GET", "POST", "PUT", "DELETE", "PATCH", or "UNKNOWN VERB".
const char* VerbName(int32_t verb);

// Who is at the other end of a request, as the kernel names it (never what the request says of
// itself): the owner of the loopback TCP connection, or the credentials of the pipe's socket.
struct RequestSender {
    int32_t pid = -1;
    uint32_t uid = 0xFFFFFFFFu;
};
// Set by the transport; asked only by the handlers that must know the sender, since finding the
// owner of a TCP connection walks /proc. False when the sender cannot be told.
using SenderLookup = std::function<bool(RequestSender* out)>;

// One request inside the agent, built by the request front end.
struct ResourceRequest {
    int32_t verb = kVerbGet;
    std::string uri;      // path without the query
    std::string query;    // values in name order, each followed by '\n'
    std::string headers;  // "Name: value\n" lines
    std::string body;
    ClientToken token{};  // all zero without an "Authorization:" header
    SenderLookup findSender;  // empty: the sender cannot be told
};

// The reply buffers of the front end. Both texts are NUL-terminated inside buffers of the given
// capacity; grow reallocates a buffer to a size and answers the new one (null on failure).
struct ResourceReply {
    using GrowFunction = char* (*)(char* buffer, uint32_t size);
    int32_t status = 0;
    char* header = nullptr;
    uint32_t headerCapacity = 0;
    char* body = nullptr;
    uint32_t bodyCapacity = 0;
    GrowFunction grow = nullptr;
};

// Reply buffers on the heap with a realloc grow function, freed by the destructor; the header text
// starts as "mimetype: JSON", as the front ends set it.
class OwnedReply {
public:
    explicit OwnedReply(const char* header = "mimetype: JSON");
    ~OwnedReply();
    OwnedReply(const OwnedReply&) = delete;
    OwnedReply& operator=(const OwnedReply&) = delete;

    ResourceReply& Get() { return reply_; }
    int32_t Status() const { return reply_.status; }
    std::string Body() const { return reply_.body != nullptr ? std::string(reply_.body) : std::string(); }

private:
    ResourceReply reply_;
};

// What a verb hands to its handler.
struct RequestContext {
    ClientToken token{};
    const json::Object* body = nullptr;  // the parsed POST body; null for GET and DELETE
    const SenderLookup* findSender = nullptr;  // POST: the request's, for handlers that must know the sender
};

// A handler's answer.
struct ResourceResponse {
    int32_t status = 404;
    json::Object body;
};

// One header line of a header text: name before the first ':', value after it without leading
// blanks and tabs (a line without ':' is name and value both). Blanks, tabs, CR and LF before a line
// are skipped. Answers false at the end of the text; otherwise advances position past the line.
bool NextHeaderLine(const std::string& text, size_t& position, std::string& name, std::string& value);

class UriNode {
public:
    explicit UriNode(const UriKey& key);
    virtual ~UriNode();
    UriNode(const UriNode&) = delete;
    UriNode& operator=(const UriNode&) = delete;

    // Composites re-register their children under the new key; called before the primary key changes.
    virtual void OnUriChanged(const UriKey& newKey);
    virtual void DetachChildren();

    virtual void Get(const ResourceRequest& request, ResourceReply& reply) = 0;
    virtual void Patch(const ResourceRequest& request, ResourceReply& reply) = 0;
    virtual void Put(const ResourceRequest& request, ResourceReply& reply) = 0;
    virtual void Post(const ResourceRequest& request, ResourceReply& reply) = 0;
    // Both may be null for an internal deletion; true when the node was deleted.
    virtual bool Delete(const ResourceRequest* request, ResourceReply* reply) = 0;

    // Runs when the last reference goes, before the node is queued for destruction.
    virtual void OnFinalRelease();
    // The persisted state for "agent.db".
    virtual void SaveState(json::Object& out) = 0;
    // The type name stored in "agent.db" and read back by the resource factory.
    virtual std::string GetTypeName() const;

    void AddRef() const;
    // Drops one reference; at 0 the node goes to the collector, or is destroyed at once.
    void Release() const;
    int32_t RefCount() const { return count_.load(); }

    // The primary key; a node never registered reports "/" + its name.
    UriKey GetUriKey();
    UriKey GetParentKey();
    UriKey GetNameKey();
    // The key set is not empty: the database knows the node under some URI.
    bool IsRegistered();
    bool HasKey(const UriKey& key);
    std::set<UriKey, UriKeyLess> GetKeys();

    // Called by the resource database only, exactly when it adds or removes a registration.
    void AddKey(const UriKey& key);
    void RemoveKey(const UriKey& key, bool reselect);
    void SetPrimaryKey(const UriKey& key);
    // Unregisters the node under every URI it has.
    void RemoveAllKeys();
    // out[member] = the persistent keys' texts in set order.
    void SerializeLinks(json::Object& out, const std::string& member);

protected:
    Zentrova::Lock::Mutex* NodeMutex() { return &mutex_; }

private:
    // The database holds the node mutex around a registration and the key change that goes with it.
    friend class ResourceDatabase;

    mutable std::atomic<int32_t> count_{0};
    Zentrova::Lock::Mutex mutex_;
    UriKey parentKey_;
    bool parentKnown_ = false;
    UriKey nameKey_;
    UriKey primaryKey_;
    std::set<UriKey, UriKeyLess> keys_;
};

class Resource : public UriNode {
public:
    explicit Resource(const UriKey& key) : UriNode(key) {}

    void Get(const ResourceRequest& request, ResourceReply& reply) override;
    void Patch(const ResourceRequest& request, ResourceReply& reply) override;
    void Put(const ResourceRequest& request, ResourceReply& reply) override;
    void Post(const ResourceRequest& request, ResourceReply& reply) override;
    bool Delete(const ResourceRequest* request, ResourceReply* reply) override;

    // Default: SerializeSelf(body, 1) and 200.
    virtual void OnGet(const RequestContext& context, ResourceResponse& response);
    // Default: 405.
    virtual void OnPost(const RequestContext& context, ResourceResponse& response);
    // Default: 200 (when a response is given) and allowed. True lets the deletion go ahead.
    virtual bool OnDelete(const RequestContext& context, ResourceResponse* response);

    // out[name] = {"link": primary URI}; the depth is not used by a leaf.
    virtual void Serialize(json::Object& out, int32_t depth, const std::string& name);
    virtual void SerializeAt(json::Object& out, const std::string& name);
    virtual void SerializeSelf(json::Object& out, int32_t depth);
    virtual void SerializeDefault(json::Object& out);
    // A leaf takes no children and has none.
    virtual bool AddChild(const ResourcePtr& child);
    virtual ResourcePtr FindChild(const UriKey& name);
    virtual bool CanMerge(const ResourcePtr& other);

    // Sets the reply's status and, as its header text asks ("mimetype: JSON" or "text"), its body
    // text. Another mimetype leaves the body text alone and turns a status below 400 into 406.
    static void WriteResponse(int32_t status, const json::Object* body, ResourceReply& reply);
    // With a code: {"error": code} as the body; with 0: no body object.
    static void WriteError(int32_t status, ResourceReply& reply, int32_t code);
    // The reply text the header text asks for; false for a mimetype it cannot give.
    static bool SelectResponseText(const std::string& header, const json::Object* body, std::string& out);
};

}  // namespace Duvaz
