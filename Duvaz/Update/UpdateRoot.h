// "/update": POST {"uid", "priority"} admits an update of the game, picks the handler by its update
// method (the on-demand updater for "patch on demand", the simple updater for "client update"),
// and queues it as the task "/update/<uid>", which "agent.db" keeps. A later POST queues the same
// task again.
#pragma once

#include <string>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Concurrency/Priority.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

// What a POST body of "/update" or "/repair" asks for: the game and the task's priority.
struct GameTaskRequest {
    std::string uid;
    Concurrency::PrioritySetting priority;
};

// False, with request untouched, when the body names no game: no "uid" text, or one longer than a
// uid can be. The priority is {700, false} unless the body gives one.
bool ParseGameTaskRequest(const json::Object* body, GameTaskRequest* request);

class UpdateRootResource : public BaseRootResource {
public:
    using BaseRootResource::BaseRootResource;
    std::string GetTypeName() const override { return "updateroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;

    // None when no handler serves the product's update method.
    static AsyncHandlerPtr CreateUpdateHandler(const ProductPtr& product);
};

ResourcePtr MakeUpdateRoot(const UriKey& key);
// The handler factories of the saved types "update" and "simple_update", and the installer engine
// of the update steps.
void RegisterUpdateServices();

}  // namespace Duvaz
