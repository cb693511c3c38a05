// Uninstalling a game. A DELETE on "/game/<uid>" admits the uninstall operation and then either runs
// the product's uninstaller at once (Product::RunUninstall: the program of "uninstall_path" when it is
// the agent's own uninstaller, as the install registers it, then the deletion of the install folder), or, when the product lists uninstall steps, starts the task
// "/uninstall/<uid>" that runs each step as an admin command and then removes the game.
//
// Nothing is deleted unless it belongs to the game: the install folder must be a game folder
// (CheckGameFolder), and every path a step names must lie inside it (a desktop link that points into
// it excepted). A user who declines the elevation prompt stops the uninstall with nothing deleted:
// the access every step needs is tested before the first one runs, and the user is asked once,
// before any step, when one lacks it. An install folder that is refused fails the uninstall and the
// game stays.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTask.h"
#include "Duvaz/Json/Elements.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class GameResource;

// The changes an uninstall makes, replaceable so that tests of the guards record what would have run
// or been deleted instead.
struct UninstallActions {
    // Runs the uninstaller (administrator rights, waits for it): an admin result code.
    std::function<int32_t(const std::string& program, const std::vector<std::string>& arguments)> runUninstaller;
    // Deletes the folder with everything in it; true when it is gone.
    std::function<bool(const std::string& folder)> deleteTree;
    // Deletes the folder through the elevated operations: an admin result code.
    std::function<int32_t(const std::string& folder)> deleteFolderElevated;
    // Runs one uninstall step (an admin command object): an admin result code.
    std::function<int32_t(const json::Object& step)> runStep;
    // Whether the prepared step can do its work without elevation (Uninstall::CanRunStepHere, always
    // true for root).
    std::function<bool(const json::Object& step)> canRunHere;
    // Finds or starts the elevated agent, asking the user: an admin result code (3 when it runs).
    std::function<int32_t()> ensureElevated;
    // Where the agent's own uninstaller is (the only program an uninstall runs).
    std::function<std::string()> agentUninstaller;
};
// Null restores the real ones. Set only while no uninstall runs.
void SetUninstallActions(const UninstallActions* actions);

enum class GameFolderCheck {
    kGameFolder,  // a game folder of the product: it may be deleted
    kMissing,     // nothing is there
    kRefused,     // a folder that is not the product's, or one that holds what the machine needs
};
// Whether folder (after its links are resolved, into *resolved) may be deleted as product's game
// folder: never "/", a top-level folder, a system folder, or a folder that is or holds a home, XDG
// user or base folder or the applications folder; and only when it holds the product's 32- or
// 64-bit launch path, its binary version path, or an ".agent.db" that names the product's uid.
GameFolderCheck CheckGameFolder(Product& product, const std::string& folder, std::string* resolved);

// The uninstall task of one game, "/uninstall/<uid>". It starts at once on a thread of its own.
class Uninstall : public IAsyncHandler {
public:
    explicit Uninstall(const ProductPtr& product);
    ~Uninstall() override;

    int32_t Run() override;
    void OnCancel() override {}
    // {"uninstall_complete": completed} and, after a failed step, "error" 2400 and "failed_step".
    int32_t WriteStatus(json::Object& object) override;
    void SaveConfig(const std::string& /*name*/, json::Object& /*object*/) override {}

    // The step as it runs: its command's members get "install_path" (replacing any of that name);
    // false when the step is no object whose first member names one of the commands an uninstall may
    // run ("delete_folder", "delete_file", "execute") with an object value.
    static bool PrepareStep(const json::UnknownElement& step, const std::string& installDir, json::Object* out);
    // Whether every path the prepared step names lies inside the game folder gameFolder (resolved),
    // or is a desktop link that points into it; "execute" only of a program inside it.
    static bool IsStepInsideGame(const json::Object& step, const std::string& gameFolder);
    // Whether this process may do what the prepared step does without elevation: delete each path it
    // names (its folder, and for a folder every folder of its tree, writable and searchable; links
    // not followed), or run its program.
    static bool CanRunStepHere(const json::Object& step);

private:
    ProductPtr product_;
    std::mutex statusLock_;
    int32_t failedStep_ = -1;
};

// "/uninstall": holds the uninstall tasks; POST answers 405.
class UninstallRootResource : public BaseRootResource {
public:
    explicit UninstallRootResource(const UriKey& key) : BaseRootResource(key) {}
    std::string GetTypeName() const override { return "uninstallroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
    // Makes the task of product holding operation, adds it as "/uninstall/<uid>" and starts it; true
    // when the task resource was added.
    bool StartUninstall(const OperationPtr& operation, const ProductPtr& product);
};

// The uninstall of a game's DELETE once operation (kind uninstall) is admitted; the answer goes into
// response. True lets the resource tree remove the game resource.
bool UninstallGame(GameResource& game, const ProductPtr& product, const OperationPtr& operation,
                   const RequestContext& context, ResourceResponse& response);

}  // namespace Duvaz
