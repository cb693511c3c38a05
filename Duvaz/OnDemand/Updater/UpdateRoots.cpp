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

constexpr const char kInstallRoot[] = "installroot";

// A uid that names one resource below a root: not empty, no '/', not "." or "..".
bool IsResourceName(const std::string& uid) {
    return !uid.empty() && uid.find('/') == std::string::npos && uid != "." && uid != "..";
}

// The task resource posts the saved config to the new handler.
AsyncHandlerPtr RestoreInstall(const std::string& uid, const json::Object& /*config*/) {
    if (!IsResourceName(uid)) {
        return {};
    }
    return AsyncHandlerPtr(new OnDemandUpdater(uid));
}

}  // namespace

void OnDemandInstallRoot::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    std::string uid;
    if (!BaseRootResource::GetUid(context.body, uid) || !IsResourceName(uid)) {
        response.status = 400;
        Util::SetJsonError(response.body, Util::kErrorMissingMember, kInstallRoot, "");
        return;
    }
    const std::string taskUri = "/install/" + uid;
    if (FindChild(UriKey(uid, true))) {
        Util::SetJsonError(response.body, Util::kErrorProductBusy, kInstallRoot, taskUri.c_str());
        Json::SetString(response.body, "conflict_uri", taskUri);
        return;
    }
    AsyncHandlerPtr handler(new OnDemandUpdater(uid));
    ResourcePtr task = AsyncTaskResource::Create(uid, handler).Get();
    if (!task || !AddChild(task)) {
        Util::SetJsonError(response.body, Util::kErrorTaskNotAdded, kInstallRoot, "");
        return;
    }
    response.status = handler->HandlePost(*context.body, response.body);
    if (response.status < 200 || response.status > 299) {
        // A first POST that chose no method leaves no task behind.
        RemoveChild(UriKey(uid, true));
        return;
    }
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
    if (handler->ShouldRequeue(response.body)) {
        handler->Enqueue();
    }
    AddUriInterest(context.token, taskUri);
    Json::SetString(response.body, "response_uri", taskUri);
}

ResourcePtr MakeInstallRoot(const UriKey& key) { return ResourcePtr(new OnDemandInstallRoot(key)); }

void RegisterUpdaterServices() {
    RegisterHandlerFactory("install", RestoreInstall);
}

}  // namespace Duvaz
