// The feature roots under "/" and "download" under "/agent", in the least form their subsystems
// need of the tree until they arrive: each lists its children and answers 405 to verbs it does not
// handle yet.
#pragma once

#include <string>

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

class DownloadResource : public Resource {
public:
    explicit DownloadResource(const UriKey& key) : Resource(key) {}
    std::string GetTypeName() const override { return "download"; }
    void SaveState(json::Object& out) override;
};

// The twelve feature roots of "/", in the order start-up ensures them.
inline constexpr const char* kFeatureRoots[] = {"backfill", "game",     "gamesession", "install",
                                                "option",   "repair",   "update",      "register",
                                                "version",  "spawned",  "createshortcut", "uninstall"};

// The child of that name in parent, made by make when missing, added and returned.
ResourcePtr EnsureChildResource(const ResourcePtr& parent, const char* name, ResourcePtr (*make)(const UriKey&));

// The resource class of a feature root by its name.
ResourcePtr MakeFeatureRoot(const UriKey& key);

}  // namespace Duvaz
