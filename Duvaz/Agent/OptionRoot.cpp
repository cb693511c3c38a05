#include "Duvaz/Agent/OptionRoot.h"

#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

namespace {

// One key: absent keeps value, an empty object gives the default, a Boolean its value; anything
// else fails the read.
bool ReadOptionFlag(const json::Object& body, const char* key, bool fallback, bool* value) {
    const auto member = body.Find(key);
    if (member == body.end()) {
        return true;
    }
    if (const auto* flag = member->element.As<json::Boolean>()) {
        *value = flag->Value();
        return true;
    }
    const auto* object = member->element.As<json::Object>();
    if (object != nullptr && object->Empty()) {
        *value = fallback;
        return true;
    }
    return false;
}

json::Object OptionValues(DownloadEngine& engine) {
    json::Object values;
    values["p2penable"] = json::Boolean(engine.IsP2PEnabled());
    values["ignorespeedtest"] = json::Boolean(engine.IgnoresSpeedTest());
    return values;
}

}  // namespace

bool OptionRootResource::ApplyOptions(const json::Object& body) {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    if (!engine) {
        return false;
    }
    const bool p2pBefore = engine->IsP2PEnabled();
    const bool ignoreBefore = engine->IgnoresSpeedTest();
    bool p2p = p2pBefore;
    bool ignore = ignoreBefore;
    if (body.Empty()) {
        p2p = true;
        ignore = false;
    } else if (!ReadOptionFlag(body, "p2penable", true, &p2p) || !ReadOptionFlag(body, "ignorespeedtest", false, &ignore)) {
        return false;
    }
    engine->SetP2PEnabled(p2p);
    engine->SetIgnoreSpeedTest(ignore);
    if (p2p != p2pBefore || ignore != ignoreBefore) {
        if (ResourceDatabase* database = ResourceDatabase::Instance()) {
            database->RequestFlush();
        }
    }
    return true;
}

void OptionRootResource::SaveState(json::Object& out) { out[GetTypeName()] = json::Object(); }

void OptionRootResource::OnGet(const RequestContext& /*context*/, ResourceResponse& response) {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    if (!engine) {
        response.status = 503;
        return;
    }
    response.body = OptionValues(*engine);
    response.status = 200;
}

void OptionRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    static const json::Object kEmpty;
    if (!ApplyOptions(context.body != nullptr ? *context.body : kEmpty)) {
        response.status = 400;
        Util::SetJsonError(response.body, Util::kErrorBadJson, "optionroot", "");
        return;
    }
    response.status = 200;
    Json::SetString(response.body, "response_uri", "/option");
}

void OptionRootResource::Serialize(json::Object& out, int32_t depth, const std::string& name) {
    DownloadEngine::Ptr engine;
    DownloadEngine::GetInstance(engine);
    if (depth > 0 && engine) {
        out[name] = OptionValues(*engine);
        return;
    }
    BaseRootResource::Serialize(out, depth, name);
}

bool OptionRootResource::LoadState(const json::UnknownElement& saved) {
    const auto* object = saved.As<json::Object>();
    if (object == nullptr) {
        LogPrintf(kAgentErrorsLog, 0, "Database parse failure\n");
        return true;
    }
    if (!object->Empty()) {
        ApplyOptions(*object);
    }
    return true;
}

}  // namespace Duvaz
