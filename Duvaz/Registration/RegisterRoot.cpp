#include "Duvaz/Registration/RegisterRoot.h"

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Registration/JsonMembers.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

namespace {

constexpr const char kSource[] = "registerroot";

void Refuse(ResourceResponse& response) {
    response.status = 400;
    Util::SetJsonError(response.body, Util::kErrorBadJson, kSource, "");
}

// A task name is one component of "/register/<name>".
bool IsTaskName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 1023) {
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') {
            return false;
        }
    }
    return true;
}

}  // namespace

AsyncRegisterGameHandler::AsyncRegisterGameHandler(const RegisterGameHandlerPtr& handler, const std::string& taskName)
    : IAsyncHandler("Register Game " + taskName, false), handler_(handler) {}

AsyncRegisterGameHandler::~AsyncRegisterGameHandler() { Join(); }

int32_t AsyncRegisterGameHandler::Run() {
    const int32_t error = handler_->Run();
    error_ = static_cast<uint32_t>(error);
    if (error == 0) {
        handler_->RefreshProducts();
    }
    return error;
}

void AsyncRegisterGameHandler::OnCancel() { handler_->GetFinder().Cancel(); }

void AsyncRegisterGameHandler::WriteStatusOf(RegisterGameHandler& handler, bool running, bool completed,
                                             uint32_t error, json::Object& object) {
    if (running) {
        object["status"] = json::Number(1001);
        return;
    }
    if (!completed) {
        object["status"] = json::Number(1008);
        return;
    }
    if (error == 0) {
        handler.WriteResult(object);
    } else {
        object["error"] = json::Number(static_cast<double>(error));
        if (error == static_cast<uint32_t>(Util::kErrorProductBusy)) {
            Json::SetString(object, "conflict_uri", handler.GetConflictUri());
        }
    }
    object["status"] = json::Number(1009);
}

int32_t AsyncRegisterGameHandler::WriteStatus(json::Object& object) {
    const bool running = IsRunning();
    WriteStatusOf(*handler_, running, !running && HasCompleted(), error_, object);
    return 200;
}

void RegisterRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    static const json::Object kEmpty;
    const json::Object& body = context.body != nullptr ? *context.body : kEmpty;
    std::string uid;
    const bool hasUid = BaseRootResource::GetUid(&body, uid);
    InstructionFinderPtr finder;
    std::string url;
    if (hasUid && Registration::GetTextNoCase(body, "instructions_url", &url)) {
        if (!IsTrustedInstructionUrl(url)) {
            Refuse(response);
            return;
        }
        finder = new UrlInstructionFinder(uid, url);
    } else if (hasUid) {
        RegisterGameHandlerPtr handler(new RegisterGameHandler(InstructionFinderPtr(new JsonInstructionFinder(uid, body))));
        const int32_t error = handler->Run();
        if (error != 0) {
            Util::SetJsonError(response.body, error, kSource, "");
        } else {
            handler->WriteResult(response.body);
        }
        return;
    } else {
        std::string patchUrl;
        std::string product;
        Registration::GetTextNoCase(body, "instructions_patch_url", &patchUrl);
        Registration::GetTextNoCase(body, "instructions_product", &product);
        if (patchUrl.empty() || !IsTrustedInstructionUrl(patchUrl)) {
            Refuse(response);
            return;
        }
        if (product.empty()) {
            finder = new GameListInstructionFinder(patchUrl);
        } else {
            std::string localeHint;
            std::string regionHint;
            std::string installDir;
            Registration::GetTextNoCase(body, "primary_locale_hint", &localeHint);
            Registration::GetTextNoCase(body, "patch_region_hint", &regionHint);
            if (Registration::GetTextNoCase(body, "install_dir", &installDir) && installDir.empty()) {
                installDir = "/";
            }
            finder = new GameBlobInstructionFinder(product, patchUrl, localeHint, regionHint, installDir);
        }
    }
    const std::string name = finder->GetName();
    if (!IsTaskName(name)) {
        Refuse(response);
        return;
    }
    RegisterGameHandlerPtr handler(new RegisterGameHandler(finder));
    AsyncHandlerPtr task(new AsyncRegisterGameHandler(handler, name));
    ResourcePtr resource(AsyncTaskResource::Create(name, task).Get());
    if (!AddChild(resource)) {
        response.status = 500;
        Util::SetJsonError(response.body, Util::kErrorTaskNotAdded, kSource, name.c_str());
        return;
    }
    const std::string taskUri = "/register/" + name;
    if (!hasUid) {
        Json::SetString(response.body, "response_uri", taskUri);
        AddUriInterest(context.token, taskUri);
        task->Enqueue();
        return;
    }
    task->Enqueue();
    Json::SetString(response.body, "response_uri", taskUri);
    AddUriInterest(context.token, taskUri);
    Json::SetString(response.body, "result_uri", "/game/" + uid);
}

}  // namespace Duvaz
