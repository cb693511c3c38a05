#include "Duvaz/Update/UpdateRoot.h"

#include <string>
#include <utility>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Product/ProductTaskPost.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Update/RunInstaller.h"
#include "Duvaz/Update/SimpleUpdater.h"
#include "Duvaz/Update/Steps/InstallerRun.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

namespace {

constexpr const char kUpdateRoot[] = "updateroot";

AsyncHandlerPtr RestoreUpdate(const std::string& uid, const json::Object& /*config*/) {
    return UpdateRootResource::CreateUpdateHandler(GameResource::Find(uid));
}

}  // namespace

bool ParseGameTaskRequest(const json::Object* body, GameTaskRequest* request) {
    std::string uid;
    if (!BaseRootResource::GetUid(body, uid)) {
        return false;
    }
    request->uid = std::move(uid);
    request->priority = ReadPostPriority(*body);
    return true;
}

AsyncHandlerPtr UpdateRootResource::CreateUpdateHandler(const ProductPtr& product) {
    if (!product) {
        return {};
    }
    if (product->IsPatchOnDemand()) {
        return AsyncHandlerPtr(new OnDemandUpdater(product));
    }
    SimpleUpdaterPtr simple = CreateClientUpdateHandler(product);
    return AsyncHandlerPtr(simple.Get());
}

void UpdateRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    GameTaskRequest request;
    if (!ParseGameTaskRequest(context.body, &request)) {
        response.status = 400;
        Util::SetJsonError(response.body, Util::kErrorMissingMember, kUpdateRoot, "");
        return;
    }
    const std::string& uid = request.uid;
    const std::string gameUri = "/game/" + uid;
    const ProductPtr product = GameResource::Find(uid);
    const OperationPtr operation = product ? Product::BeginOperation(product, kOperationUpdate) : OperationPtr();
    if (!operation) {
        Util::SetJsonError(response.body, Util::kErrorUnknownProduct, kUpdateRoot, uid.c_str());
        return;
    }
    if (operation->GetConflictState() == Operation::kAlreadyRunning) {
        // An install or update of the game runs already and covers this one: follow it.
        Json::SetString(response.body, "response_uri", operation->GetConflictUri());
        Json::SetString(response.body, "result_uri", gameUri);
        return;
    }
    if (operation->GetConflictState() != Operation::kAdmitted) {
        const std::string conflict = operation->GetConflictUri();
        Util::SetJsonError(response.body, Util::kErrorProductBusy, kUpdateRoot, conflict.c_str());
        Json::SetString(response.body, "conflict_uri", conflict);
        return;
    }
    const Concurrency::PrioritySetting& priority = request.priority;
    const std::string taskUri = operation->GetUri();
    if (ReuseTaskResource(uid, operation, priority)) {
        Json::SetString(response.body, "response_uri", taskUri);
        Json::SetString(response.body, "result_uri", gameUri);
        return;
    }
    AsyncHandlerPtr handler = CreateUpdateHandler(product);
    if (!handler) {
        const std::string method = product->fields.updateMethod;
        Util::SetJsonError(response.body, Util::kErrorNoUpdater, kUpdateRoot, method.c_str());
        Json::SetString(response.body, "update_method", method);
        return;
    }
    handler->SetPriority(priority);
    handler->SetOperation(operation);
    ResourcePtr task = AsyncTaskResource::Create(uid, handler).Get();
    if (!task || !AddChild(task)) {
        // The handler lets go of the admission with its last reference.
        handler->DropOperation();
        Util::SetJsonError(response.body, Util::kErrorTaskNotAdded, kUpdateRoot, "");
        return;
    }
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
    handler->Enqueue();
    AddUriInterest(context.token, taskUri);
    Json::SetString(response.body, "response_uri", taskUri);
    Json::SetString(response.body, "result_uri", gameUri);
}

ResourcePtr MakeUpdateRoot(const UriKey& key) { return ResourcePtr(new UpdateRootResource(key)); }

void RegisterUpdateServices() {
    RegisterHandlerFactory("update", RestoreUpdate);
    RegisterHandlerFactory("simple_update", RestoreUpdate);
    // The update steps sit below the engine's entry; they reach it through this.
    SetInstallerRun(&RunInstaller);
}

}  // namespace Duvaz
