/*
 * Turns requests below "/gamesession" into calls on a product's sessions. A POST on the root
 * resolves the product, takes the gamesession admission, starts the game and then hangs a session
 * resource below that product's tracker. The resources hold the product, an id and a serial rather
 * than the session, so reading and ending go back to the product. Because a later launch can take
 * a freed id, the serial tells one session from the next under the same URI.
 */
#include "Duvaz/Product/GameSessionResource.h"

#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "System/Platform/File.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

constexpr const char kRootType[] = "gamesessionroot";
constexpr int32_t kLaunchStage = 5;

struct PostBody {
    std::string uid;
    bool run64bit = false;
    std::vector<std::string> arguments;
};

// Members by name without regard to case; a member of another JSON type is passed over, and so is an
// argument that is not a string.
PostBody ReadPostBody(const json::Object* body) {
    PostBody out;
    if (body == nullptr) {
        return out;
    }
    // Names that differ in case alone all match: of "uid" and "UID" the later one wins, while the
    // strings of two launch_arguments lists end up in one vector.
    for (const json::Object::Member& member : *body) {
        const char* name = member.name.c_str();
        if (const auto* flag = member.element.As<json::Boolean>()) {
            if (Zentrova::String::EqualNoCase(name, "run64bit")) {
                out.run64bit = flag->Value();
            }
        } else if (const auto* text = member.element.As<json::String>()) {
            if (Zentrova::String::EqualNoCase(name, "uid")) {
                out.uid = text->Value();
            }
        } else if (const auto* list = member.element.As<json::Array>()) {
            if (Zentrova::String::EqualNoCase(name, "launch_arguments")) {
                for (const json::UnknownElement& element : *list) {
                    if (const auto* argument = element.As<json::String>()) {
                        out.arguments.push_back(argument->Value());
                    }
                }
            }
        }
    }
    return out;
}

// Whom a super-user agent launches the game as: the user of the process at the other end of the
// request, as the kernel names it; -1 when it cannot be told (and then nothing is launched). Any
// other agent launches as itself.
int64_t ClientUserId(const RequestContext& context) {
    if (!Zentrova::Platform::IsSuperuser()) {
        return -1;
    }
    RequestSender sender;
    // The tests run from left to right, so an absent lookup is not called. A uid of 0xFFFFFFFF
    // must be caught here: widened to 64 bits it would come back as 4294967295, not as the -1 that
    // stops the launch.
    if (context.findSender == nullptr || !*context.findSender || !(*context.findSender)(&sender) ||
        sender.uid == 0xFFFFFFFFu) {
        LogPrintf(kAgentErrorsLog, 0, "GameSessionRootResource - the user of the client cannot be told.\n");
        return -1;
    }
    return sender.uid;
}

}  // namespace

// ---- "/gamesession" ---------------------------------------------------------------------------------

void GameSessionRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    const PostBody body = ReadPostBody(context.body);
    if (body.uid.empty()) {
        response.status = 400;
        Util::SetJsonError(response.body, Util::kErrorMissingMember, kRootType, "");
        return;
    }
    ProductPtr product = GameResource::Find(body.uid);
    if (!product) {
        Util::SetJsonError(response.body, Util::kErrorUnknownProduct, kRootType, body.uid.c_str());
        return;
    }
    // One step is followed, and the override of the product it leads to is not looked at. From
    // here on the admission, the launch and the tracker belong to that product, so a POST for
    // "s2_front" with the override "s2" answers "/gamesession/s2".
    if (!product->fields.uidOverride.empty()) {
        if (ProductPtr other = GameResource::Find(product->fields.uidOverride)) {
            product = other;
        }
    }
    OperationPtr operation = Product::BeginOperation(product, kOperationGameSession);
    if (operation->GetConflictState() == Operation::kRefused) {
        const std::string conflict = operation->GetConflictUri();
        Json::SetString(response.body, "conflict_uri", conflict);
        Util::SetJsonError(response.body, Util::kErrorProductBusy, kRootType, conflict.c_str());
        return;
    }
    int32_t id = -1;
    // On success the session holds the operation; on failure this function's reference is dropped
    // on return and the product is free for the next POST.
    if (!product->StartSession(operation, body.run64bit, body.arguments, ClientUserId(context), &id)) {
        const std::string path = product->GetLaunchBinaryPath(body.run64bit);
        Json::SetString(response.body, "launch_path", path);
        Util::SetJsonError(response.body, Util::kErrorProcess, kRootType, path.c_str());
        UsageTracker::Instance().ReportError(kLaunchStage, Util::kErrorProcess);
        LogPrintf(kAgentErrorsLog, 0, "GameSessionRootResource - Failed to execute (%s).\n", path.c_str());
        return;
    }
    AddSession(product, id);
    // The URI is the tracker's, without the id: the first session of "m3" is answered with
    // "/gamesession/m3" and found at "/gamesession/m3/1".
    Json::SetString(response.body, "response_uri", operation->GetUri());
    // The session is restored after a restart only from a saved "agent.db".
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
}

void GameSessionRootResource::AddSession(const ProductPtr& product, int32_t id) {
    const uint64_t serial = product->GetSessionSerial(id);
    const UriKey name(product->GetUid(), false);
    std::lock_guard<std::mutex> guard(addMutex_);
    ResourcePtr child = FindChild(name);
    auto* tracker = dynamic_cast<SessionTracker*>(child.Get());
    if (tracker == nullptr) {
        child = new SessionTracker(name, product);
        AddChild(child);
        tracker = static_cast<SessionTracker*>(child.Get());
    }
    tracker->AddInstance(id, serial);
}

// Dropping the tracker releases its session resources too, and OnFinalRelease then ends their
// sessions without a kill.
void GameSessionRootResource::RemoveTracker(const ProductPtr& product) {
    RemoveChild(UriKey(product->GetUid(), false));
}

ResourcePtr MakeGameSessionRoot(const UriKey& key) { return ResourcePtr(new GameSessionRootResource(key)); }

// ---- "/gamesession/<uid>" -----------------------------------------------------------------------------

void SessionTracker::AddInstance(int32_t id, uint64_t serial) {
    char text[Util::kFormatBufferSize];
    Util::Sprintf1024(text, "%d", id);
    const UriKey name(text, false);
    // A resource left from an earlier session of this id is kept and given the new serial; with
    // the old one its final release would name a session that is gone.
    if (auto* existing = dynamic_cast<SessionInstance*>(FindChild(name).Get())) {
        existing->Follow(serial);
        return;
    }
    AddChild(ResourcePtr(new SessionInstance(name, id, product_, serial)));
}

bool SessionTracker::OnDelete(const RequestContext& context, ResourceResponse* response) {
    for (const auto& entry : GetChildren()) {
        if (entry.second) {
            // No response is passed down, as the one answer is the tracker's; the null test in
            // SessionInstance::OnDelete serves this call.
            entry.second->OnDelete(context, nullptr);
        }
    }
    return CompositeResource::OnDelete(context, response);
}

// ---- "/gamesession/<uid>/<id>" -------------------------------------------------------------------------

void SessionInstance::OnGet(const RequestContext& /*context*/, ResourceResponse& response) {
    product_->WriteSessionJson(id_, response.body);
    response.status = 200;
}

bool SessionInstance::OnDelete(const RequestContext& /*context*/, ResourceResponse* response) {
    product_->EndSession(id_, true);
    if (response != nullptr) {
        response->status = 200;
    }
    return true;
}

void SessionInstance::Serialize(json::Object& out, int32_t depth, const std::string& name) {
    json::Object inner;
    if (depth > 0) {
        product_->WriteSessionJson(id_, inner);
    } else {
        inner["link"] = json::String(GetUriKey().text);
    }
    out[name] = inner;
}

// False leaves the game running. The serial matters when id 1 was deleted and launched again: a
// late release of the first resource then carries the first serial, not the one now under id 1.
void SessionInstance::OnFinalRelease() { product_->EndSession(id_, false, serial_.load()); }

}  // namespace Duvaz
