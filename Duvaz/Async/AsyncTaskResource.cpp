/*
 * Serves one asynchronous task over GET, POST and DELETE, and saves and re-creates it across
 * restarts. Each request takes its own reference to the shared handler through GetHandler, then
 * lets the handler do the work; a resource without a handler leaves GET and POST responses
 * untouched. SaveState writes the type, uid and configuration that Restore reads back. Restore has
 * MakeHandler pick a row and a factory by type, then sets the priority and may enqueue. In all
 * paths the admission and priority are set before the handler enters the queue.
 */
#include "Duvaz/Async/AsyncTaskResource.h"

#include "Duvaz/Concurrency/Priority.h"
#include "Duvaz/Resource/CompositeResource.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Resource/SavedState.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

constexpr int32_t kStateRunning = 1005;

// The saved "config" object; empty when the task saved none.
json::Object OptionalConfig(const json::Object& object) {
    auto found = object.Find("config");
    if (found == object.end()) {
        return json::Object();
    }
    return SavedState::RequireObject(found->element);
}

// How a stored type is made again: the admission it needs (-1: none) and whether the saved
// configuration goes to the handler's HandlePost.
struct RestoreRow {
    const char* type;
    int32_t operationType;
    bool postsConfig;
};

constexpr RestoreRow kRestoreRows[] = {
    {"update", kOperationUpdate, false},
    {"simple_update", kOperationUpdate, false},
    {"install", -1, true},
    {"hdfile_repairondemand", kOperationRepair, false},
    {"backfill", kOperationBackfill, true},
};

// Types are compared exactly, case included. The returned pointer refers to the static table and
// stays valid; null means that tasks of this type are not restored.
const RestoreRow* FindRestoreRow(const std::string& type) {
    for (const RestoreRow& row : kRestoreRows) {
        if (type == row.type) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

AsyncTaskResource::AsyncTaskResource(const UriKey& key, const AsyncHandlerPtr& handler)
    : Resource(key), handler_(handler) {
    Zentrova::Lock::InitMutex(&handlerMutex_);
}

AsyncTaskResource::~AsyncTaskResource() {
    handler_.Reset();
    Zentrova::Lock::DestroyMutex(&handlerMutex_);
}

Zentrova::Lock::RefPtr<AsyncTaskResource> AsyncTaskResource::Create(const std::string& uid,
                                                                    const AsyncHandlerPtr& handler) {
    return Zentrova::Lock::RefPtr<AsyncTaskResource>(new AsyncTaskResource(UriKey(uid, true), handler));
}

// Returns a counted copy taken under the lock, so the caller can go on using the handler after the
// lock is released, even if MakeHandler replaces handler_ meanwhile.
AsyncHandlerPtr AsyncTaskResource::GetHandler() {
    ScopedLock lock(&handlerMutex_);
    return handler_;
}

void AsyncTaskResource::OnFinalRelease() {
    if (AsyncHandlerPtr handler = GetHandler()) {
        handler->Dequeue();
    }
}

void AsyncTaskResource::WritePriority(json::Object& object) {
    AsyncHandlerPtr handler = GetHandler();
    if (!handler || !handler->IsQueueable()) {
        return;
    }
    json::Object priority;
    Concurrency::WritePriority(*handler, priority);
    // The default setting leaves the object empty, and then no member is written: {700, false}
    // shows nothing, while a value of 900 shows {"value": 900}.
    if (!priority.Empty()) {
        object["priority"] = priority;
    }
}

void AsyncTaskResource::OnGet(const RequestContext&, ResourceResponse& response) {
    AsyncHandlerPtr handler = GetHandler();
    if (!handler) {
        return;
    }
    response.status = handler->WriteStatus(response.body);
    WritePriority(response.body);
}

void AsyncTaskResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    AsyncHandlerPtr handler = GetHandler();
    if (!handler) {
        return;
    }
    const json::Object empty;
    // A request without a body is handled as an empty object, so the code below needs no null
    // check and the handler is still asked.
    const json::Object& body = context.body != nullptr ? *context.body : empty;

    response.status = 200;
    Concurrency::PrioritySetting setting = Concurrency::kDefaultPriority;
    if (Concurrency::ReadPriorityMember(body, "priority", setting)) {
        handler->SetPriority(setting);
        // The priority is saved with the task: the reply waits for the save.
        if (ResourceDatabase* database = ResourceDatabase::Instance()) {
            database->RequestFlush();
        }
        // A body with nothing but the priority is finished here with 200. With {"priority": {...},
        // "x": 1} the size is 2, so the whole body, priority included, goes on to the handler.
        if (body.Size() == 1) {
            return;
        }
    }
    response.status = handler->HandlePost(body, response.body);
    // What the handler took is saved with the task: the reply waits for the save, as for every
    // change of saved state.
    if (response.status == 200) {
        if (ResourceDatabase* database = ResourceDatabase::Instance()) {
            database->RequestFlush();
        }
    }
    // The state is read after HandlePost, because the handler's status is only provisional: the
    // checks below may replace it depending on whether the task is running, queued or idle.
    const bool running = handler->IsRunning();
    const bool final = handler->IsFinal();
    if (running) {
        if (!final) {
            Util::SetJsonError(response.body, Util::kErrorProductBusy, "async_task", handler->GetName().c_str());
            response.body["state"] = json::Number(kStateRunning);
            response.status = 200;
        }
        return;
    }
    // A queued task that is not final answers 200 even if HandlePost returned 409; a final one
    // keeps the handler's status.
    if (handler->IsQueued()) {
        if (!final) {
            response.status = 200;
        }
        return;
    }
    if (response.status < 200 || response.status > 299) {
        return;
    }
    // Reached only by an idle task with a 2xx answer. The handler decides from the reply it has
    // just written: queued again keeps its status, not queued gives 201.
    if (handler->ShouldRequeue(response.body)) {
        handler->Enqueue();
    } else {
        response.status = 201;
    }
}

// The task leaves the queue before its operation is dropped, so a new operation is not let in
// while this one is still queued. The response may be null; the cancelling and detaching happen
// all the same.
bool AsyncTaskResource::OnDelete(const RequestContext&, ResourceResponse* response) {
    AsyncHandlerPtr handler = GetHandler();
    if (handler) {
        handler->Dequeue();
    }
    if (response != nullptr) {
        response->status = 200;
    }
    if (handler) {
        // Another operation on the game may be admitted from now on.
        handler->DropOperation();
    }
    DetachFromParent();
    return true;
}

void AsyncTaskResource::DetachFromParent() {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return;
    }
    ResourcePtr parent = database->FindResource(GetParentKey());
    // The cast gives null both for a parent that is no longer in the database and for one that is
    // not a composite; in either case there is nothing to remove.
    if (auto* composite = dynamic_cast<CompositeResource*>(parent.Get())) {
        composite->RemoveChild(GetNameKey());
    }
}

// The state is nested under the resource's type name. Its uid is the resource's own name, which
// Restore later hands to BeginOperation and to the factory.
void AsyncTaskResource::SaveState(json::Object& out) {
    AsyncHandlerPtr handler = GetHandler();
    // A completed task is not restored; its entry keeps an empty state.
    if (!handler || handler->HasCompleted()) {
        return;
    }
    json::Object state;
    Json::SetString(state, "type", handler->GetTypeName());
    Json::SetString(state, "uid", GetNameKey().text);
    handler->SaveConfig("config", state);
    out[GetTypeName()] = state;
}

bool AsyncTaskResource::MakeHandler(const std::string& type, const std::string& uid, const json::Object& config,
                                    json::Object& reply) {
    const RestoreRow* row = FindRestoreRow(type);
    HandlerFactory factory = FindHandlerFactory(type);
    // Both a row and a registered factory are needed. They are checked before admission, so an
    // unknown type never begins an operation.
    if (row == nullptr || factory == nullptr) {
        return false;
    }
    OperationPtr operation;
    if (row->operationType >= 0) {
        // A game that is gone or busy with another operation drops the task without a word.
        operation = BeginOperation(uid, row->operationType);
        if (!operation || operation->GetConflictState() != 0) {
            return false;
        }
    }
    AsyncHandlerPtr handler = factory(uid, config);
    if (!handler) {
        return false;
    }
    if (operation) {
        handler->SetOperation(operation);
    }
    {
        // The lock covers only the assignment. HandlePost runs afterwards on the local reference,
        // outside the lock.
        ScopedLock lock(&handlerMutex_);
        handler_ = handler;
    }
    // The status is ignored, but the reply goes back to Restore, which passes it to ShouldRequeue.
    // For rows that post nothing the reply stays empty.
    if (row->postsConfig) {
        handler->HandlePost(config, reply);
    }
    if (type == "update") {
        // An update that stood under "/install" is reachable under "/update" too.
        ResourceDatabase* database = ResourceDatabase::Instance();
        if (database != nullptr && GetParentKey() == UriKey("/install", false)) {
            if (ResourcePtr updateRoot = database->FindResource(UriKey("/update", false))) {
                updateRoot->AddChild(ResourcePtr(this));
            }
        }
    }
    return true;
}

// An empty value, as a completed task leaves behind, is refused without a log line, and so is a
// task that MakeHandler turns down. Only a value of the wrong shape or a JSON error reaches the
// log message at the end.
bool AsyncTaskResource::Restore(const json::UnknownElement& saved) {
    using namespace SavedState;
    try {
        const json::Object& value = RequireObject(saved);
        if (value.Empty()) {
            return false;
        }
        const std::string uid = RequireString(RequireMember(value, "uid"));
        const std::string type = RequireString(RequireMember(value, "type"));
        const json::Object config = OptionalConfig(value);
        json::Object reply;
        if (!MakeHandler(type, uid, config, reply)) {
            return false;
        }
        AsyncHandlerPtr handler = GetHandler();
        Concurrency::PrioritySetting setting = Concurrency::kDefaultPriority;
        // Without a saved priority the setting keeps its default. It is applied before Enqueue so
        // that the task is queued with the restored priority.
        Concurrency::ReadPriorityMember(value, "priority", setting);
        handler->SetPriority(setting);
        if (handler->ShouldRequeue(reply)) {
            handler->Enqueue();
        }
        return true;
    } catch (const Malformed&) {
    } catch (const json::Exception&) {
    }
    LogPrintf(kAgentErrorsLog, 0, "Database parse failure\n");
    return false;
}

bool AsyncTaskResource::ReuseForRequest(const OperationPtr& operation, const Concurrency::PrioritySetting& priority,
                                        std::string& operationUri) {
    AsyncHandlerPtr handler = GetHandler();
    if (!handler) {
        return false;
    }
    // The new admission and priority are in place before the handler is queued. The URI comes out
    // empty when the request brings no operation.
    handler->SetOperation(operation);
    handler->SetPriority(priority);
    handler->Enqueue();
    operationUri = operation ? operation->GetUri() : std::string();
    return true;
}

}  // namespace Duvaz
