// Composite resources hold named children and keep the resource database in step with them: a
// child is registered under the composite's URI joined with its name. Feature roots ("/update",
// "/install" ...) derive from BaseRootResource; the root "/" is RootResource. Neither can be deleted
// by a client.
//
// A child slot is empty (no entry), reserved (entry holding null, waiting for a child loaded from
// "agent.db") or filled. The child-map mutex guards the map; it is taken after the composite's node
// mutex and before the database mutex, and children serialize themselves under it.
#pragma once

#include <map>
#include <string>

#include "Duvaz/Concurrency/Priority.h"
#include "Duvaz/Resource/Resource.h"

namespace Duvaz {

// The admission record of one operation on a product (product model); feature roots hand a new one
// to a task resource they reuse.
class Operation;
using OperationPtr = Zentrova::Lock::RefPtr<Operation>;

// What a feature root needs of a task resource ("/update/%s" and the like) to reuse it for a new
// request of the same uid. The task resource implements it.
class ReusableTask {
public:
    virtual ~ReusableTask() = default;
    // On the task's operation: take the new admission record (before the old one goes), apply the
    // priority and queue it again. False when the task has no operation to reuse. operationUri gets
    // the record's URI (Operation::GetUri) for the log.
    virtual bool ReuseForRequest(const OperationPtr& operation, const Concurrency::PrioritySetting& priority,
                                 std::string& operationUri) = 0;
};

class CompositeResource : public Resource {
public:
    using ChildMap = std::map<UriKey, ResourcePtr, UriKeyLess>;

    explicit CompositeResource(const UriKey& key);
    ~CompositeResource() override;

    void OnUriChanged(const UriKey& newKey) override;
    void DetachChildren() override;
    // {type name: [persistent names of filled slots]}
    void SaveState(json::Object& out) override;
    std::string GetTypeName() const override;
    // One member per registered child, its depth-0 form ({"link": ...}).
    void OnGet(const RequestContext& context, ResourceResponse& response) override;
    // 200 with an empty object.
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
    // Drops the children; allowed.
    bool OnDelete(const RequestContext& context, ResourceResponse* response) override;
    void Serialize(json::Object& out, int32_t depth, const std::string& name) override;
    // InsertChild under the child's name; false for a null child.
    bool AddChild(const ResourcePtr& child) override;
    // The slot's pointer when the slot exists and holds null or a registered child.
    ResourcePtr FindChild(const UriKey& name) override;
    bool CanMerge(const ResourcePtr& other) override;

    // InsertChild under the child's name with the given persist flag; false for a null child.
    virtual bool AddChildWithFlag(const ResourcePtr& child, bool persist);
    // Fills, replaces (one Swap) or, with null, empties the slot and registers accordingly; always true.
    virtual bool InsertChild(const UriKey& name, const ResourcePtr& child);
    // A saved array of names reserves one persistent slot each; false when an element is no string.
    virtual bool LoadState(const json::UnknownElement& saved);

    // The slot for the name, created when missing; a slot whose child is not registered is reset.
    void ReserveChildSlot(const UriKey& name);
    // Unregisters the slot's child and leaves the slot reserved.
    void RemoveChild(const UriKey& name);
    // Reserved slots get the resource registered under their child URI, when there is one (after a load).
    void BindChildSlots();
    bool HasChildSlots();
    // A copy of the map taken under the child-map mutex.
    ChildMap GetChildren();

protected:
    Zentrova::Lock::Mutex* ChildMutex() { return &childMutex_; }

private:
    ChildMap children_;
    Zentrova::Lock::Mutex childMutex_;
};

class BaseRootResource : public CompositeResource {
public:
    explicit BaseRootResource(const UriKey& key) : CompositeResource(key) {}

    void OnPost(const RequestContext& context, ResourceResponse& response) override = 0;
    // 405: a client never deletes a root.
    bool OnDelete(const RequestContext& context, ResourceResponse* response) override;

    // The text member "uid" of a POST body; logs "warning: no uid found" when missing. A uid longer than
    // Util::kMaxUidLength counts as missing.
    static bool GetUid(const json::Object* body, std::string& out);
    // Requeues the task resource of an earlier request for the same uid, when there is one.
    bool ReuseTaskResource(const std::string& name, const OperationPtr& operation,
                           const Concurrency::PrioritySetting& priority);
};

// The resource "/".
class RootResource : public BaseRootResource {
public:
    explicit RootResource(const UriKey& key = UriKey("/", true)) : BaseRootResource(key) {}

    std::string GetTypeName() const override;
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
};

}  // namespace Duvaz
