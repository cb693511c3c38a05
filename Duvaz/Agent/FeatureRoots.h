// The feature roots under "/" and "download" under "/agent", in the least form their subsystems
// need of the tree until they arrive: each lists its children and answers 405 to verbs it does not
// handle yet.
#pragma once

#include <string>

#include "Duvaz/DownloadEngine/Downloads/DownloadResource.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class FeatureRootResource : public BaseRootResource {
public:
    FeatureRootResource(const UriKey& key, std::string typeName)
        : BaseRootResource(key), typeName_(std::move(typeName)) {}
    std::string GetTypeName() const override { return typeName_; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;

private:
    std::string typeName_;
};


// The twelve feature roots of "/", in the order start-up ensures them.
inline constexpr const char* kFeatureRoots[] = {"backfill", "game",     "gamesession", "install",
                                                "option",   "repair",   "update",      "register",
                                                "version",  "spawned",  "createshortcut", "uninstall"};

// The child of that name in parent, made by make when missing, added and returned. A resource
// registered under the child's URI already (read from "agent.db") becomes the child.
ResourcePtr EnsureChildResource(const ResourcePtr& parent, const char* name, ResourcePtr (*make)(const UriKey&));

// The type name "agent.db" stores for the feature root of that name: the name followed by "root",
// but "createshortcut" for itself.
std::string FeatureRootTypeName(const std::string& name);
// The resource class of a feature root by its name (the key's last component).
ResourcePtr MakeFeatureRoot(const UriKey& key);
// Makes the factory of "agent.db" restore the feature roots its table lists (every one but
// "register", which start-up makes afresh) and the games below "/game", with the product model's
// services (RegisterProductServices).
void RegisterFeatureRootTypes();

}  // namespace Duvaz
