#include "Duvaz/OnDemand/Updater/UpdateRoots.h"

#include <string>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Product/ProductTaskPost.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

namespace {

constexpr const char kUpdateRoot[] = "updateroot";

// A uid that names one resource below a root: not empty, no '/', not "." or "..".
bool IsResourceName(const std::string& uid) {
    return !uid.empty() && uid.find('/') == std::string::npos && uid != "." && uid != "..";
}

AsyncHandlerPtr RestoreUpdate(const std::string& uid, const json::Object& /*config*/) {
    ProductPtr product = GameResource::Find(uid);
    if (!product || !product->IsPatchOnDemand()) {
        return {};
    }
    return AsyncHandlerPtr(new OnDemandUpdater(product));
}

// The task resource posts the saved config to the new handler.
AsyncHandlerPtr RestoreInstall(const std::string& uid, const json::Object& /*config*/) {
    if (!IsResourceName(uid)) {
        return {};
    }
    return AsyncHandlerPtr(new OnDemandUpdater(uid));
}

}  // namespace

void OnDemandUpdateRoot::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    std::string uid;
    const ProductPtr product = GameResource::FindPosted(context, response, kUpdateRoot, &uid);
    if (!product) {
        return;
    }
    if (!product->IsPatchOnDemand()) {
        response.status = 400;
        Util::SetJsonError(response.body, Util::kErrorNoUpdater, kUpdateRoot, product->fields.updateMethod.c_str());
        Json::SetString(response.body, "update method", product->fields.updateMethod);
        return;
    }
    StartProductTask(*this, context, response, kUpdateRoot, product, uid, kOperationUpdate,
                     [&]() { return AsyncHandlerPtr(new OnDemandUpdater(product)); });
}

ResourcePtr MakeUpdateRoot(const UriKey& key) { return ResourcePtr(new OnDemandUpdateRoot(key)); }

void RegisterUpdaterServices() {
    RegisterHandlerFactory("update", RestoreUpdate);
    RegisterHandlerFactory("install", RestoreInstall);
}

}  // namespace Duvaz
