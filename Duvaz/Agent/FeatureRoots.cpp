#include "Duvaz/Agent/FeatureRoots.h"

#include <cstring>

#include "Duvaz/Agent/CreateShortcutRoot.h"
#include "Duvaz/Agent/OptionRoot.h"
#include "Duvaz/Agent/Spawned.h"
#include "Duvaz/Persistence/Persistence.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Product/GameSessionResource.h"
#include "Duvaz/Product/Uninstall.h"
#include "Duvaz/Product/VersionResource.h"
#include "Duvaz/DownloadEngine/Downloads/Backfill.h"
#include "Duvaz/Install/InstallRoot.h"
#include "Duvaz/OnDemand/Updater/UpdateRoots.h"
#include "Duvaz/Registration/RegisterRoot.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Update/Repair.h"
#include "Duvaz/Update/UpdateRoot.h"

namespace Duvaz {

void FeatureRootResource::OnPost(const RequestContext& /*context*/, ResourceResponse& response) {
    response.status = 405;
}

ResourcePtr EnsureChildResource(const ResourcePtr& parent, const char* name, ResourcePtr (*make)(const UriKey&)) {
    const UriKey key(name, true);
    ResourcePtr child = parent->FindChild(key);
    if (child) {
        return child;
    }
    // A child read from "agent.db" under a parent that saves no child names ("/agent") is taken in
    // as it is; a new one could not be registered over it.
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        child = database->FindResource(UriKey::Join(parent->GetUriKey(), key));
    }
    if (!child) {
        child = make(key);
    }
    parent->AddChild(child);
    return child;
}

std::string FeatureRootTypeName(const std::string& name) {
    return name == "createshortcut" ? name : name + "root";
}

ResourcePtr MakeFeatureRoot(const UriKey& key) {
    // Start-up passes the name, a load from "agent.db" the full URI.
    const std::string name = UriKey::NameOf(key).text;
    if (name == "spawned") {
        return ResourcePtr(new SpawnedRootResource(key));
    }
    if (name == "game") {
        return ResourcePtr(new GameRootResource(key));
    }
    if (name == "gamesession") {
        return MakeGameSessionRoot(key);
    }
    if (name == "version") {
        return MakeVersionRoot(key);
    }
    if (name == "option") {
        return ResourcePtr(new OptionRootResource(key));
    }
    if (name == "createshortcut") {
        return ResourcePtr(new CreateShortcutRootResource(key));
    }
    if (name == "register") {
        return ResourcePtr(new RegisterRootResource(key));
    }
    if (name == "backfill") {
        return MakeBackfillRoot(key);
    }
    if (name == "update") {
        return MakeUpdateRoot(key);
    }
    if (name == "repair") {
        return MakeRepairRoot(key);
    }
    if (name == "install") {
        return MakeInstallRoot(key);
    }
    if (name == "uninstall") {
        return ResourcePtr(new UninstallRootResource(key));
    }
    return ResourcePtr(new FeatureRootResource(key, FeatureRootTypeName(name)));
}

void RegisterFeatureRootTypes() {
    RegisterProductServices();
    RegisterBackfillServices();
    RegisterUpdaterServices();
    RegisterInstallServices();
    RegisterUpdateServices();
    RegisterRepairServices();
    for (const char* name : kFeatureRoots) {
        if (std::strcmp(name, "register") != 0) {
            Persistence::RegisterResourceType(FeatureRootTypeName(name), MakeFeatureRoot);
        }
    }
}

}  // namespace Duvaz
