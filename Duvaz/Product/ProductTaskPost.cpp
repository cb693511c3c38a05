#include "Duvaz/Product/ProductTaskPost.h"

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Concurrency/Priority.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

Concurrency::PrioritySetting ReadPostPriority(const json::Object& body) {
    Concurrency::PrioritySetting setting = Concurrency::kDefaultPriority;
    if (!Concurrency::ReadPriorityMember(body, "priority", setting)) {
        setting = Concurrency::kDefaultPriority;
    }
    return setting;
}

void StartProductTask(BaseRootResource& root, const RequestContext& context, ResourceResponse& response,
                      const char* rootType, const ProductPtr& product, const std::string& uid, int32_t kind,
                      const std::function<AsyncHandlerPtr()>& makeHandler) {
    const OperationPtr operation = Product::BeginOperation(product, kind);
    if (!operation) {
        Util::SetJsonError(response.body, Util::kErrorUnknownProduct, rootType, uid.c_str());
        return;
    }
    const std::string taskUri = operation->GetUri();
    const std::string gameUri = "/game/" + uid;
    if (operation->GetConflictState() == Operation::kRefused) {
        const std::string conflict = operation->GetConflictUri();
        Util::SetJsonError(response.body, Util::kErrorProductBusy, rootType, conflict.c_str());
        Json::SetString(response.body, "conflict_uri", conflict);
        return;
    }
    if (operation->GetConflictState() == Operation::kAlreadyRunning) {
        AddUriInterest(context.token, taskUri);
        Json::SetString(response.body, "response_uri", taskUri);
        Json::SetString(response.body, "result_uri", gameUri);
        return;
    }
    const Concurrency::PrioritySetting priority = ReadPostPriority(*context.body);
    if (root.ReuseTaskResource(uid, operation, priority)) {
        Json::SetString(response.body, "response_uri", taskUri);
        Json::SetString(response.body, "result_uri", gameUri);
        return;
    }
    AsyncHandlerPtr handler = makeHandler();
    ResourcePtr task;
    if (handler) {
        handler->SetPriority(priority);
        handler->SetOperation(operation);
        task = AsyncTaskResource::Create(uid, handler).Get();
    }
    if (!task || !root.AddChild(task)) {
        Util::SetJsonError(response.body, Util::kErrorTaskNotAdded, rootType, "");
        return;
    }
    json::Object ignored;
    handler->HandlePost(*context.body, ignored);
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
    handler->Enqueue();
    AddUriInterest(context.token, taskUri);
    Json::SetString(response.body, "response_uri", taskUri);
    Json::SetString(response.body, "result_uri", gameUri);
}

}  // namespace Duvaz
