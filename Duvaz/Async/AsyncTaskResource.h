// The resource of one asynchronous task ("/update/%s", "/install/%s", "/repair/%s", "/backfill/%s"
// and their siblings, named by the game's uid). GET answers the handler's status JSON and its
// "priority"; POST re-prioritises the task or hands the body to the handler (and may queue it
// again); DELETE cancels it. The task is saved into "agent.db" as
// {"async_task": {"type", "uid", "config"}} and re-created after a restart by Restore.
//
// Creation by a feature root (a POST on "/update" and the like):
//
//     AsyncHandlerPtr handler = ...;                       // the subsystem's handler
//     handler->SetOperation(admission);                    // Product::BeginOperation's record
//     handler->SetPriority(setting);                       // the request's "priority"
//     ResourcePtr task = AsyncTaskResource::Create(uid, handler);
//     root->AddChild(task);                                // registers root URI + "/" + uid
//     handler->Enqueue();
//
// The last release of the resource dequeues the handler, so the queue never keeps a pointer to a
// handler whose resource is gone.
#pragma once

#include <cstdint>
#include <string>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Json/Elements.h"
#include "Duvaz/Resource/CompositeResource.h"
#include "Duvaz/Resource/Resource.h"

namespace Duvaz {

inline constexpr char kAsyncTaskTypeName[] = "async_task";

class AsyncTaskResource : public Resource, public ReusableTask {
public:
    // A resource named by key (its last component is the uid), holding a reference to handler
    // (null for a task loaded from "agent.db" before Restore).
    AsyncTaskResource(const UriKey& key, const AsyncHandlerPtr& handler);
    ~AsyncTaskResource() override;

    // A new task resource named uid, persistent, ready to be added to its feature root.
    static Zentrova::Lock::RefPtr<AsyncTaskResource> Create(const std::string& uid, const AsyncHandlerPtr& handler);

    void OnFinalRelease() override;
    void SaveState(json::Object& out) override;
    std::string GetTypeName() const override { return kAsyncTaskTypeName; }
    void OnGet(const RequestContext& context, ResourceResponse& response) override;
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
    bool OnDelete(const RequestContext& context, ResourceResponse* response) override;

    // Re-creates the handler of a task read from "agent.db" from its saved value and queues it
    // again when the handler agrees. False when nothing was restored (the caller then drops the task).
    virtual bool Restore(const json::UnknownElement& saved);

    // object["priority"] = the handler's priority when it is queued and not the default {700, false}.
    void WritePriority(json::Object& object);
    // Removes the task from its parent composite (found in the database under the parent key).
    void DetachFromParent();

    AsyncHandlerPtr GetHandler();

    // A feature root reuses the task for a new request of the same uid: the handler takes the new
    // admission record and priority and is queued again. False without a handler.
    bool ReuseForRequest(const OperationPtr& operation, const Concurrency::PrioritySetting& priority,
                         std::string& operationUri) override;

private:
    bool MakeHandler(const std::string& type, const std::string& uid, const json::Object& config,
                     json::Object& reply);

    Zentrova::Lock::Mutex handlerMutex_;
    AsyncHandlerPtr handler_;
};

}  // namespace Duvaz
