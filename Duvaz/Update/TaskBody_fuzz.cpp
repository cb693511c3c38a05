// Feeds any bytes, read by the agent's JSON reader, as a POST body of "/update" and of "/repair": the
// request reader both roots use, then each root's POST itself while it knows no game. A body names a
// game only with a "uid" text no longer than a uid can be; every answer carries an error, 400 when
// the body names no game.
#include <cstdint>
#include <string>
#include <string_view>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Update/Repair.h"
#include "Duvaz/Update/UpdateRoot.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "System/Log/Log.h"

namespace {

using namespace Duvaz;

void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void PostTo(BaseRootResource& root, const json::Object* body, bool namesGame) {
    RequestContext context;
    context.body = body;
    ResourceResponse response;
    root.OnPost(context, response);
    Require(response.status == (namesGame ? 200 : 400));
    const auto error = response.body.Find("error");
    Require(error != response.body.end() && error->element.Is<json::Number>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    LogSetCategoryOption(0, Zentrova::Log::kOptionDisabled, 1);
    // The failures it reports would go out as usage hits, to hosts looked up on the network.
    UsageTracker::Instance().Stop();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::Object body;
    bool parsed = true;
    try {
        json::Reader::Read(body, text);
    } catch (const json::Exception&) {
        parsed = false;
    }
    const json::Object* posted = parsed ? &body : nullptr;

    GameTaskRequest request;
    const bool namesGame = ParseGameTaskRequest(posted, &request);
    if (namesGame) {
        const auto uid = body.Find("uid");
        Require(uid != body.end());
        const auto* given = uid->element.As<json::String>();
        Require(given != nullptr && given->Value() == request.uid);
        Require(request.uid.size() <= Util::kMaxUidLength);
    } else {
        Require(request.uid.empty());
    }

    UpdateRootResource update(UriKey("update", true));
    PostTo(update, posted, namesGame);
    RepairRootResource repair(UriKey("repair", true));
    PostTo(repair, posted, namesGame);
    return 0;
}
