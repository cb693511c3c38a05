// "/update": POST "/update" {"uid", "priority"} starts the on-demand update of a "patch on demand"
// game as "/update/<uid>". After a restart the saved tasks of the types "update" and "install" come
// back through their handler factories ("/install" itself is Duvaz/Install/InstallRoot.h).
#pragma once

#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class OnDemandUpdateRoot : public BaseRootResource {
public:
    using BaseRootResource::BaseRootResource;
    std::string GetTypeName() const override { return "updateroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
};

ResourcePtr MakeUpdateRoot(const UriKey& key);
// The handler factories of the saved types "update" (by the game's product) and "install" (by uid).
void RegisterUpdaterServices();

}  // namespace Duvaz
