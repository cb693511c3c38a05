// "/install": POST "/install" {"uid", "update_method", ...} makes the install task "/install/<uid>"
// and hands it the body, the first step of the install dialogue. After a restart the saved install
// tasks come back through their handler factory. ("/update" is Duvaz/Update/UpdateRoot.h.)
#pragma once

#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class OnDemandInstallRoot : public BaseRootResource {
public:
    using BaseRootResource::BaseRootResource;
    std::string GetTypeName() const override { return "installroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
};

ResourcePtr MakeInstallRoot(const UriKey& key);
// The handler factory of the saved type "install" (by uid).
void RegisterUpdaterServices();

}  // namespace Duvaz
