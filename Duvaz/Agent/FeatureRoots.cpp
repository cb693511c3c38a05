#include "Duvaz/Agent/FeatureRoots.h"

#include <cstring>

#include "Duvaz/Agent/Spawned.h"

namespace Duvaz {

void FeatureRootResource::OnPost(const RequestContext& /*context*/, ResourceResponse& response) {
    response.status = 405;
}

void DownloadResource::SaveState(json::Object& /*out*/) {}

ResourcePtr EnsureChildResource(const ResourcePtr& parent, const char* name, ResourcePtr (*make)(const UriKey&)) {
    const UriKey key(name, true);
    ResourcePtr child = parent->FindChild(key);
    if (!child) {
        child = make(key);
        parent->AddChild(child);
    }
    return child;
}

ResourcePtr MakeFeatureRoot(const UriKey& key) {
    // Start-up passes the name, a load from "agent.db" the full URI.
    const std::string name = UriKey::NameOf(key).text;
    if (name == "spawned") {
        return ResourcePtr(new SpawnedRootResource(key));
    }
    return ResourcePtr(new FeatureRootResource(key, name + "root"));
}

}  // namespace Duvaz
