// "/update" and "/install": POST "/update" {"uid", "priority"} starts the on-demand update of a
// "patch on demand" game as "/update/<uid>"; POST "/install" {"uid", "update_method", ...} makes the
// install task "/install/<uid>" and hands it the body, the first step of the install dialogue. After
// a restart the saved tasks of both types come back through their handler factories.
#pragma once

#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class OnDemandUpdateRoot : public BaseRootResource {
public:
    using BaseRootResource::BaseRootResource;
    std::string GetTypeName() const override { return "updateroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
};

class OnDemandInstallRoot : public BaseRootResource {
public:
    using BaseRootResource::BaseRootResource;
    std::string GetTypeName() const override { return "installroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
};

ResourcePtr MakeUpdateRoot(const UriKey& key);
ResourcePtr MakeInstallRoot(const UriKey& key);
// The handler factories of the saved types "update" (by the game's product) and "install" (by uid).
void RegisterUpdaterServices();

}  // namespace Duvaz
