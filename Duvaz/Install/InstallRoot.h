// "/install": POST {"uid", "install_dir"} adopts a game already on the disk from the agent state its
// folder keeps (".agent.db"); POST {"uid", ...} without "install_dir" obtains the game's install
// configuration (an install blob, the body itself, or the patch service's remote configuration) and
// hands it to the install task "/install/<uid>", an on-demand updater whose answers carry the
// installer form; the client answers the form by POSTs on the task until it is finalized and the task
// is queued. Registration asks here whether an install of a game or a folder is under way.
//
// URLs from clients ("blob_url", "instructions_patch_url") are fetched only on the hosts registration
// trusts; any other answers 2311 and nothing is fetched.
//
// The root holds no state of its own: its children are the install tasks, one per uid.
#pragma once

#include <string>
#include <vector>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

// A POST body of "/install", member names without regard to case, members of another type ignored.
struct InstallRequest {
    std::string uid;
    std::string installDir;  // normalised: '/' separators, no trailing '/'
    std::string blobUrl;
    std::string instructionsPatchUrl;
    std::string instructionsProduct;
    std::vector<std::string> instructionsDataset;
    bool forceInstall = false;
    // The first member of the table whose JSON type is not its own ("uid" aside, which is then
    // missing); empty when there is none.
    std::string wrongMember;
};

class InstallRootResource : public BaseRootResource {
public:
    using BaseRootResource::BaseRootResource;
    std::string GetTypeName() const override { return "installroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;

    static InstallRequest ParseRequest(const json::Object& body);
    // "/install/<uid>" when the database holds it; else the first install task (in the root's child
    // order) that has not completed its last run and works on folder (compared without regard to
    // case); else "".
    static std::string FindInstallTaskUri(const std::string& uid, const std::string& folder);
    // False with force; else whether the database holds "/game/<uid>".
    static bool IsGameKnown(const std::string& uid, bool force);

private:
    void HandlePreinstalled(const InstallRequest& request, ResourceResponse& response);
    void ImportPreinstalled(const InstallRequest& request, ResourceResponse& response);
    // 0 and the configuration, or the error number of the failed step.
    int32_t ObtainInstallConfig(const InstallRequest& request, const json::Object& body, json::Object* config);
    void CreateOrReuseTask(const InstallRequest& request, const RequestContext& context, const json::Object& taskBody,
                           ResourceResponse& response);
};

ResourcePtr MakeInstallRoot(const UriKey& key);
// Registration's look-up of an install under way. At start-up.
void RegisterInstallServices();

}  // namespace Duvaz
