/*
 * Answers a read by walking the children of three root resources, gathering what their task
 * handlers report, then adding the engine's speed settings to the same body. Posted limits, saves
 * and loads go to the engine fetched in the constructor. The four operations test engine_ first
 * and still complete without it.
 */
#include "Duvaz/DownloadEngine/Downloads/DownloadResource.h"

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/DownloadEngine/Downloads/Backfill.h"
#include "Duvaz/Resource/ResourceDatabase.h"

namespace Duvaz {

DownloadResource::DownloadResource(const UriKey& key) : CompositeResource(key) { DownloadEngine::GetInstance(engine_); }

void DownloadResource::OnGet(const RequestContext& /*context*/, ResourceResponse& response) {
    response.status = 200;
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        for (const char* rootUri : {"/install", "/update", "/backfill"}) {
            ResourcePtr found = database->FindResource(UriKey(rootUri, false));
            auto* root = dynamic_cast<CompositeResource*>(found.Get());
            if (root == nullptr) {
                continue;
            }
            // Only a child that is a task with a handler implementing IDownloadInfoProvider is
            // listed; the casts skip the rest.
            for (const auto& [name, child] : root->GetChildren()) {
                auto* task = dynamic_cast<AsyncTaskResource*>(child.Get());
                if (task == nullptr) {
                    continue;
                }
                AsyncHandlerPtr handler = task->GetHandler();
                auto* provider = dynamic_cast<IDownloadInfoProvider*>(handler.Get());
                if (provider == nullptr) {
                    continue;
                }
                json::Object info;
                provider->WriteDownloadInfo(info);
                // The key is the child's name without its root, so a name present under both
                // /install and /update ends up with the /update entry, which is written later.
                response.body[name.text] = info;
            }
        }
    }
    if (engine_) {
        engine_->GetSpeedSettings(response.body);
    }
}

void DownloadResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    if (engine_ && context.body != nullptr) {
        engine_->ChangeLimits(*context.body);
    }
}

void DownloadResource::SaveState(json::Object& out) {
    json::Object state;
    if (engine_) {
        engine_->GetSpeedSettings(state);
    }
    // Without an engine an empty object is still stored under the type name.
    out[GetTypeName()] = state;
}

bool DownloadResource::LoadState(const json::UnknownElement& saved) {
    if (engine_) {
        engine_->ApplySpeedSettings(saved);
    }
    return true;
}

}  // namespace Duvaz
