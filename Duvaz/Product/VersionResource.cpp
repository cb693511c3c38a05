/*
 * Turns a POST that names a uid into a background refresh of that product, and reports its
 * progress and outcome as JSON. OnPost finds the product and StartVersionTask finds or makes the
 * child task for the uid, hands it the product and enqueues it. From there Prepare takes over the
 * product and a snapshot of its facts, Run does the refresh, and WriteStatus picks between
 * snapshot and live facts by the state. Three locks take part: taskMutex_ for the child lookup,
 * mutex_ for the handler's fields, and the product's StateLock, which Prepare and WriteStatus take
 * while holding mutex_.
 */
#include "Duvaz/Product/VersionResource.h"

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {

namespace {

constexpr const char kRootType[] = "versionroot";

void AddNumber(json::Object& out, const char* name, int32_t value) {
    out.Insert(json::Object::Member(name, json::Number(value)));
}
void AddFlag(json::Object& out, const char* name, bool value) {
    out.Insert(json::Object::Member(name, json::Boolean(value)));
}

// The uid goes into the path as it is, so "m3" gives "/version/m3", the path under which the child
// named by the uid is found. The returned string is a copy, so the local buffer may go.
std::string TaskUri(const std::string& uid) {
    char uri[Util::kFormatBufferSize];
    Util::Sprintf1024(uri, "/version/%s", uid.c_str());
    return uri;
}

}  // namespace

// ---- The task ----------------------------------------------------------------------------------------

AsyncVersionHandler::AsyncVersionHandler(const std::string& uid, const ProductPtr& product)
    : IAsyncHandler("Version " + uid, false), product_(product), facts_(ReadFacts(*product)) {}

AsyncVersionHandler::Facts AsyncVersionHandler::ReadFacts(Product& product) {
    Facts facts;
    // The version text and the migration check are read before StateLock is taken, so their work
    // does not happen under it; only the plain copies below do.
    facts.localVersion = product.GetLocalVersionText(true);
    const bool needsMigration = product.NeedsMigration();
    // Another caller's refresh may be writing these.
    Zentrova::Lock::ScopedLock state(product.StateLock());
    facts.playable = product.fields.playable;
    facts.needsRebase = product.HasPendingRebase() || needsMigration;
    facts.currentVersion = product.fields.currentVersion;
    facts.build = product.config.build;
    facts.patchApplicationComplete = product.fields.patchApplicationComplete;
    facts.downloadComplete = product.fields.downloadComplete;
    facts.backgroundDownloadAvailable = product.fields.backgroundDownloadAvailable;
    facts.backgroundDownloadComplete = product.fields.backgroundDownloadComplete;
    return facts;
}

// Only parks the product. product_ stays as it is until Prepare, so a refresh in progress and its
// status keep to the product they started with.
void AsyncVersionHandler::SetProduct(const ProductPtr& product) {
    std::lock_guard<std::mutex> guard(mutex_);
    nextProduct_ = product;
}

void AsyncVersionHandler::Prepare() {
    // Under the task's mutex, with no run going: the refresh thread starts after this.
    std::lock_guard<std::mutex> guard(mutex_);
    // With nothing parked, the task refreshes the same product again.
    if (nextProduct_) {
        product_ = std::move(nextProduct_);
    }
    state_ = kStateChecking;
    result_ = 0;
    facts_ = ReadFacts(*product_);
}

int32_t AsyncVersionHandler::Run() {
    ProductPtr product;
    {
        // The lock is held just to copy the pointer. Holding it through RefreshVersionInfo would
        // block each GET on the task until the refresh ended; the local copy keeps the product
        // alive meanwhile.
        std::lock_guard<std::mutex> guard(mutex_);
        product = product_;
    }
    const int32_t result = product->RefreshVersionInfo(kRefreshFlags);
    std::lock_guard<std::mutex> guard(mutex_);
    // Result and state change under one lock, so a status that shows 1004 also has the result that
    // belongs to it.
    result_ = result;
    state_ = kStateDone;
    return 0;
}

int32_t AsyncVersionHandler::GetState() {
    std::lock_guard<std::mutex> guard(mutex_);
    return state_;
}

int32_t AsyncVersionHandler::WriteStatus(json::Object& object) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Once the refresh has run the facts are the product's now; the next start waits for this lock.
    const Facts facts = state_ == kStateDone ? ReadFacts(*product_) : facts_;
    // Zero is success and leaves "error" out altogether, so clients test for the member and not
    // for its value.
    if (result_ != 0) {
        AddNumber(object, "error", result_);
    }
    AddNumber(object, "state", state_);
    object.Insert(json::Object::Member("local_version", json::String(facts.localVersion)));
    AddFlag(object, "playable", facts.playable);
    AddFlag(object, "needs_rebase", facts.needsRebase);
    AddNumber(object, "current_version", facts.currentVersion);
    AddNumber(object, "build", facts.build);
    AddFlag(object, "patch_application_complete", facts.patchApplicationComplete);
    AddFlag(object, "download_complete", facts.downloadComplete);
    AddFlag(object, "background_download_available", facts.backgroundDownloadAvailable);
    AddFlag(object, "background_download_complete", facts.backgroundDownloadComplete);
    return 200;
}

// ---- "/version" ----------------------------------------------------------------------------------------

void VersionRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    std::string uid;
    const ProductPtr product = GameResource::FindPosted(context, response, kRootType, &uid);
    if (!product) {
        return;
    }
    // Exactly this text: a manual update has nothing to ask.
    if (product->fields.updateMethod == kManualUpdate) {
        Util::SetJsonError(response.body, Util::kErrorNoUpdater, kRootType, product->fields.updateMethod.c_str());
        Json::SetString(response.body, "update method", product->fields.updateMethod);
        return;
    }
    if (!StartVersionTask(uid, product)) {
        Util::SetJsonError(response.body, Util::kErrorProductBusy, kRootType, uid.c_str());
    }
    Json::SetString(response.body, "response_uri", TaskUri(uid));
}

bool VersionRootResource::StartVersionTask(const std::string& uid, const ProductPtr& product) {
    AsyncHandlerPtr handler;
    {
        // Lookup and add form one step: two first requests for the same uid could otherwise both
        // find no child and both add one. The lock ends before the Join below, so waiting for one
        // task does not hold up requests for other uids.
        std::lock_guard<std::mutex> guard(taskMutex_);
        const UriKey name(uid, false);
        if (ResourcePtr child = FindChild(name)) {
            auto* task = dynamic_cast<AsyncTaskResource*>(child.Get());
            if (task == nullptr) {
                return false;
            }
            handler = task->GetHandler();
        } else {
            handler = new AsyncVersionHandler(uid, product);
            AddChild(ResourcePtr(new AsyncTaskResource(name, handler)));
        }
    }
    auto* version = dynamic_cast<AsyncVersionHandler*>(handler.Get());
    if (version == nullptr) {
        return false;
    }
    // Must come before Enqueue, since Prepare picks the product up at the start. For a handler
    // made just above it parks the product it already has.
    version->SetProduct(product);
    // A refresh that still runs goes on and answers for this request too; one whose run has ended
    // may still be leaving its thread, and this request then gets a run of its own.
    if (version->GetState() == AsyncVersionHandler::kStateDone) {
        handler->Join();
    }
    handler->Enqueue();
    return true;
}

ResourcePtr MakeVersionRoot(const UriKey& key) { return ResourcePtr(new VersionRootResource(key)); }

}  // namespace Duvaz
