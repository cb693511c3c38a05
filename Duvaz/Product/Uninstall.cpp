/*
 * Removes an installed game, either inside the DELETE request or as a background task that works
 * through the product's listed steps. UninstallGame picks the route: with no steps it calls
 * Product::RunUninstall, otherwise UninstallRootResource starts an Uninstall task whose Run does
 * the work. Both routes hold the product's launch lock and first ask CheckGameFolder for a verdict
 * and a resolved folder, which the later path checks compare against. The helpers judge paths
 * after their links are resolved. What changes the disk or runs a program goes through Actions(),
 * so one table decides what really happens.
 */
#include "Duvaz/Product/Uninstall.h"

#include <algorithm>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Elevated/DeleteCommands.h"
#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Elevated/PlatformHelpers.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Util/Util.h"
#include "Duvaz/Version/FileBytes.h"
#include "Shared/Shared/Util/Permissions.h"
#include "System/Platform/File.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Platform/HostFacts.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"
#include "System/Platform/UserFolders.h"
#include "System/String/String.h"

namespace Duvaz {

namespace P = Zentrova::Platform;

namespace {

// Built once on first use and kept for the life of the process, so the reference that Actions()
// hands out stays valid.
const UninstallActions& RealActions() {
    static const UninstallActions actions{
        [](const std::string& program, const std::vector<std::string>& arguments) {
            return Admin::ExecuteBinaryLocalFirst(program, arguments, true, false);
        },
        [](const std::string& folder) { return Zentrova::File::DeleteDirectoryTree(folder.c_str(), true); },
        [](const std::string& folder) { return Admin::DeleteFolder(folder); },
        [](const json::Object& step) {
            // Starts as failed, so a step whose command leaves the code untouched counts as a
            // failure and not as a success.
            int32_t code = Admin::kResultFailed;
            RunRegisteredCommand(step, &code);
            return code;
        },
        [](const json::Object& step) { return Shared::IsRunningAsRoot() || Uninstall::CanRunStepHere(step); },
        [] {
            // The code starts as succeeded, so it cannot by itself prove that an agent was found.
            // When none was found and the code still says succeeded, the answer becomes
            // kResultNotDelivered; a code that names another reason, such as a declined prompt, is
            // passed on.
            int32_t code = Admin::kResultSucceeded;
            AdminAgent agent;
            const bool found = GetAdminProcess(false, &code, &agent);
            return found ? Admin::kResultSucceeded : code == Admin::kResultSucceeded ? Admin::kResultNotDelivered : code;
        },
        [] { return Util::GetUninstallerPath(); }};
    return actions;
}

// Not owned: the table set here has to outlive every uninstall that reads it.
const UninstallActions* g_actions = nullptr;

// Callers test only canRunHere, ensureElevated and agentUninstaller before use. A replacement
// table has to fill the other four, since calling an empty std::function throws.
const UninstallActions& Actions() { return g_actions != nullptr ? *g_actions : RealActions(); }

// ".." and "." taken lexically, then the links of the longest existing prefix resolved; the last
// name is kept as it is (a link there is what a deletion removes, never its target).
bool ResolveKeepingName(const std::string& path, std::string* out) {
    // Fails for text that is not absolute. For example "/games/foo/../bar/./x" becomes the parts
    // games, bar, x; if "/games/bar" is a link to "/data/bar", the result is "/data/bar/x", even
    // when x is itself a link.
    std::string text = Zentrova::File::MakePosixPath(path.c_str());
    if (text.empty() || text[0] != '/') {
        return false;
    }
    std::vector<std::string> parts;
    for (const std::string& part : P::SplitPathComponents(text)) {
        if (part == "..") {
            // A ".." at the root stays at the root, so "/../a" gives "/a".
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (part != ".") {
            parts.push_back(part);
        }
    }
    if (parts.empty()) {
        *out = "/";
        return true;
    }
    std::string folder;
    // Joins all parts but the last, because only the folders above the name have their links
    // followed.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        folder += "/" + parts[i];
    }
    std::string resolved;
    if (!P::ResolveExistingPrefix(folder.empty() ? std::string("/") : folder, &resolved)) {
        return false;
    }
    *out = (resolved == "/" ? std::string() : resolved) + "/" + parts.back();
    return true;
}

// The outer folder does not count as below itself. Both paths are compared as given, so callers
// pass resolved ones.
bool IsStrictlyBelow(const std::string& inner, const std::string& outer) {
    return inner != outer && Admin::IsSameOrBelow(inner, outer);
}

// The folders an uninstall never deletes nor deletes above: homes and the user's XDG folders (the
// path guard's), the XDG base folders it does not list, and the games folder.
bool HoldsWhatTheMachineNeeds(const std::string& folder) {
    if (Admin::IsSystemPath(folder) || Admin::IsProtectedTree(folder)) {
        return true;
    }
    // These entries are compared in one direction only: a folder is refused when it is one of them
    // or lies above one. With the games folder at "/home/u/Games", "/home/u" is refused here,
    // while "/home/u/Games/foo" gets through this loop.
    std::vector<std::string> more = {GetGamesFolder()};
    std::string home;
    if (P::OwnUserFolder(P::UserFolderKind::kHome, &home)) {
        more.push_back(home + "/.local/state");
        more.push_back(home + "/.local/bin");
    }
    for (const char* name : {"XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_CACHE_HOME", "HOME"}) {
        std::string value;
        if (P::EnvironmentValue(name, &value) && !value.empty()) {
            more.push_back(value);
        }
    }
    // Each entry is a copy because trailing slashes are cut from it; a lone "/" is kept. An empty
    // entry, or one that cannot be resolved, protects nothing and is passed over.
    for (std::string entry : more) {
        while (entry.size() > 1 && entry.back() == '/') {
            entry.pop_back();
        }
        std::string resolved;
        if (entry.empty() || !P::ResolveExistingPrefix(entry, &resolved)) {
            continue;
        }
        // Both forms are compared, so an entry reached through a link protects the folder that
        // holds the link as well as the one that holds its target.
        if (Admin::IsSameOrBelow(resolved, folder) || Admin::IsSameOrBelow(entry, folder)) {
            return true;
        }
    }
    return false;
}

// The file at path exists and, its links resolved, lies below folder.
bool HoldsFile(const std::string& folder, const std::string& path) {
    // An empty path counts as not held, so a product without a launch or version path gains no
    // proof from it. A link in the folder whose target lies elsewhere is no proof either.
    std::string resolved;
    if (path.empty() || !P::ResolveExistingPrefix(path, &resolved) || !IsStrictlyBelow(resolved, folder)) {
        return false;
    }
    // Resolving succeeds for a path whose tail does not exist, so existence needs a test of its
    // own.
    return P::EntryKindOf(resolved) != P::EntryKind::kMissing;
}

// The marker counts only as a plain file with valid JSON whose "uid" equals the product's without
// regard to case. Anything unreadable or malformed means no proof, which leads to a refusal unless
// a launch or version file is found.
bool HoldsMarkerOf(const std::string& folder, const std::string& uid) {
    const std::string marker = folder + "/.agent.db";
    if (P::EntryKindOf(marker) != P::EntryKind::kFile) {
        return false;
    }
    std::string text;
    if (!Version::ReadWholeFile(marker.c_str(), &text)) {
        return false;
    }
    JsonDocument document(text);
    std::string named;
    return document.IsValid() && Json::GetString(document.GetObject(), "uid", named) &&
           Zentrova::String::EqualNoCase(named.c_str(), uid.c_str());
}

// The match is exact, case included. A command added here also needs a branch in StepPaths, or
// IsStepInsideGame turns its steps down.
bool IsUninstallCommand(const std::string& name) {
    return name == "delete_folder" || name == "delete_file" || name == "execute";
}

// The paths a prepared step names, as its command reads them.
bool StepPaths(const json::Object& step, std::vector<std::string>* paths, bool* isExecute) {
    // The step is parsed by the same factory that makes the commands, so the checks see the paths
    // after the command's own reading of its members and not a second interpretation of the JSON.
    Admin::RemoteCommandPtr command(CreateRemoteCommand(step));
    if (!command) {
        return false;
    }
    // Without a root the names are passed on as they are; a relative one then fails in
    // ResolveKeepingName.
    auto addRootForm = [paths](const std::string& root, const std::vector<std::string>& relative) {
        for (const std::string& name : relative) {
            paths->push_back(root.empty() ? name : root + "/" + name);
        }
    };
    *isExecute = false;
    // A full path takes precedence over the root form. Both may be empty, which leaves paths empty
    // with a true answer; IsStepInsideGame tests for that case.
    if (auto* folder = dynamic_cast<Admin::DeleteFolderCommand*>(command.Get())) {
        if (!folder->folderPath.empty()) {
            paths->push_back(folder->folderPath);
        } else {
            addRootForm(folder->root, folder->relativePaths);
        }
        return true;
    }
    if (auto* file = dynamic_cast<Admin::DeleteFileCommand*>(command.Get())) {
        if (!file->fileName.empty()) {
            paths->push_back(file->fileName);
        } else {
            addRootForm(file->root, file->relativePaths);
        }
        return true;
    }
    if (auto* program = dynamic_cast<Admin::ExecuteBinaryCommand*>(command.Get())) {
        paths->push_back(program->binaryPath);
        *isExecute = true;
        return true;
    }
    return false;
}

// Whether entries may be deleted from the folder here.
bool MayChangeFolder(const std::string& folder) {
    // Removing an entry takes write and search permission on the folder that holds it; the
    // permissions of the entry itself do not matter.
    return P::CanAccess(folder.c_str(), P::kAccessWritable | P::kAccessRunnable);
}

// Whether every folder of the tree (the folder itself included, links not entered) may be listed and
// emptied here.
bool MayEmptyTree(const std::string& folder) {
    // Reading is needed as well here, since a folder has to be listed before it can be emptied.
    if (!P::CanAccess(folder.c_str(), P::kAccessReadable | P::kAccessWritable | P::kAccessRunnable)) {
        return false;
    }
    P::Folder* listing = P::OpenFolder(folder.c_str());
    if (listing == nullptr) {
        return false;
    }
    bool may = true;
    P::FolderEntry entry;
    // The loop ends through may and not through a return, so the listing is closed on a negative
    // answer too. One listing stays open for each level of the recursion.
    while (may && P::ReadFolder(listing, &entry)) {
        const std::string name = entry.name;
        if (name == "." || name == "..") {
            continue;
        }
        P::FileStatus status;
        const std::string path = folder + "/" + name;
        // Links and plain files need nothing beyond the rights on this folder, and only real
        // subfolders are entered. Not following links also keeps the walk from leaving the tree or
        // running in circles. An entry whose status cannot be read makes the answer no.
        may = P::LinkStatusOf(path.c_str(), &status) && (status.isLink || !status.isDirectory || MayEmptyTree(path));
    }
    P::CloseFolder(listing);
    return may;
}

// Whether the entry at path (a link is the entry itself) may be deleted with all it holds here.
bool MayDeleteHere(const std::string& path) {
    // Expects an absolute path, as ResolveKeepingName yields: for "/x" the slash is at 0 and the
    // folder is "/".
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (!MayChangeFolder(folder)) {
        return false;
    }
    P::FileStatus status;
    // A path that is not there, or whose status cannot be read, passes once its folder may be
    // changed.
    return !P::LinkStatusOf(path.c_str(), &status) || status.isLink || !status.isDirectory || MayEmptyTree(path);
}

// A link on the desktop whose target lies inside folder.
bool IsDesktopLinkInto(const std::string& path, const std::string& folder) {
    // The one exception to the rule that a step stays inside the game folder. The path comes in
    // with the links above its name resolved, so the desktop has to be resolved too before they
    // are compared. Patterns are turned down because they could match other entries than the one
    // link examined.
    std::string desktop = GetSpecialFolderPath(5);
    while (desktop.size() > 1 && desktop.back() == '/') {
        desktop.pop_back();
    }
    std::string resolvedDesktop;
    std::string target;
    std::string resolvedTarget;
    return !desktop.empty() && P::ResolveExistingPrefix(desktop, &resolvedDesktop) &&
           IsStrictlyBelow(path, resolvedDesktop) && path.find_first_of("*?") == std::string::npos &&
           Admin::IsShortcutFile(path) && Admin::ReadShortcutTarget(path, &target) &&
           ResolveKeepingName(target, &resolvedTarget) && IsStrictlyBelow(resolvedTarget, folder);
}

// Whether program is the agent's own uninstaller (agents, where the installer registers it): the same
// place once the links above it are resolved, and there a plain file (no link) that only its owner,
// this user or the superuser, may change.
bool IsAgentsUninstaller(const std::string& program, const std::string& agents, std::string* resolved) {
    // Fills *resolved so that the caller can run the very path that was checked.
    std::string own;
    if (agents.empty() || !ResolveKeepingName(program, resolved) || !ResolveKeepingName(agents, &own) ||
        *resolved != own) {
        return false;
    }
    // The status is that of the entry itself, so a link in the uninstaller's place is turned down.
    // The mask 022 covers write access for group and others: 0755 & 022 is 0 and passes, 0775 &
    // 022 is 020 and fails.
    P::FileStatus status;
    return P::LinkStatusOf(resolved->c_str(), &status) && status.isRegular && !status.isLink &&
           (status.permissions & 022) == 0 && (status.ownerId == 0 || status.ownerId == P::EffectiveUserId());
}

}  // namespace

void SetUninstallActions(const UninstallActions* actions) { g_actions = actions; }

// Callers may use *resolved as the game folder only with kGameFolder; after a refusal it can still
// hold the resolved path of the refused folder.
GameFolderCheck CheckGameFolder(Product& product, const std::string& folder, std::string* resolved) {
    resolved->clear();
    if (folder.empty() || folder[0] != '/') {
        return GameFolderCheck::kRefused;
    }
    if (!P::ResolveExistingPrefix(folder, resolved)) {
        return GameFolderCheck::kRefused;
    }
    // Judged on the resolved path, so a link to a protected folder is treated as that folder. The
    // search for a second slash starts at index 1: "/opt" has none and is refused, "/opt/foo" has
    // one at 4 and goes on to the next tests.
    const P::EntryKind kind = P::EntryKindOf(*resolved);
    if (kind == P::EntryKind::kMissing) {
        return GameFolderCheck::kMissing;
    }
    // "/" and the top-level folders hold the machine, whatever they hold of the game.
    if (kind != P::EntryKind::kFolder || resolved->find('/', 1) == std::string::npos ||
        HoldsWhatTheMachineNeeds(*resolved)) {
        return GameFolderCheck::kRefused;
    }
    // One proof out of the four is enough. Without any, even an ordinary folder is refused, so a
    // wrong install path does not cost the user unrelated files.
    if (HoldsFile(*resolved, product.GetLaunchBinaryPath(false)) ||
        HoldsFile(*resolved, product.GetLaunchBinaryPath(true)) ||
        HoldsFile(*resolved, product.GetBinaryVersionPath()) || HoldsMarkerOf(*resolved, product.GetUid())) {
        return GameFolderCheck::kGameFolder;
    }
    return GameFolderCheck::kRefused;
}

// Returns true when the game's files are gone or its uninstaller succeeded. The caller removes the
// game resource on true, so a failure has to come back as false.
bool Product::RunUninstall() {
    LogPrintf(kDuvazLog, 0, "Duvaz::Product::RunUninstall() - Begin Waiting\n");
    // Taken before any field is read and held until the return, also while the uninstaller runs.
    // Uninstall::Run takes the same lock, so the two do not work on one product at once.
    Zentrova::Lock::ScopedLock lock(LaunchLock());
    LogPrintf(kDuvazLog, 0, "Duvaz::Product::RunUninstall() - End Waiting\n");
    const std::string uid = GetUid();
    std::string gameFolder;
    const GameFolderCheck check = CheckGameFolder(*this, fields.installDir, &gameFolder);

    bool result = false;
    // Tells that the outcome is settled and the manual deletion must not run, apart from whether
    // it went well. Success sets both flags; a declined prompt sets only this one, giving false
    // with the folder untouched; other codes set neither and fall through to the deletion.
    bool done = false;
    // A folder that is not the game's fails the uninstall below with nothing run.
    if (!fields.uninstallPath.empty() && check != GameFolderCheck::kRefused) {
        // The install registers a full path; a relative one is the game folder's.
        const std::string program =
            fields.uninstallPath[0] == '/' ? fields.uninstallPath : MakeFullPath(fields.uninstallPath);
        std::string resolvedProgram;
        // The install registers only the agent's own uninstaller; a path that came with a game's
        // configuration or names anything else is never run with administrator rights.
        const bool agents = IsAgentsUninstaller(
            program, Actions().agentUninstaller ? Actions().agentUninstaller() : Util::GetUninstallerPath(),
            &resolvedProgram);
        if (!agents) {
            // An uninstaller that is simply absent is no error and goes to the manual deletion
            // without a message.
            if (P::EntryKindOf(program) != P::EntryKind::kMissing) {
                LogPrintf(kAgentErrorsLog, 0, "Product: Not running uninstaller \"%s\": it is not the agent's own.\n",
                          program.c_str());
            }
        } else {
            // Runs the resolved path, the one whose owner and permissions were tested, and not the
            // configured spelling.
            const int32_t code = Actions().runUninstaller(resolvedProgram, {"--noui=1"});
            switch (code) {
                case Admin::kResultSucceeded:
                    result = true;
                    done = true;
                    break;
                case Admin::kResultFailed:
                    LogPrintf(kDuvazLog, 0, "Product: AgentAsAdmin present, however failed to launch uninstaller through AgentAsAdmin.\n");
                    LogPrintf(kDuvazLog, 0, "Product: Uninstaller failed to launch through Duvaz Admin.\n");
                    break;
                case Admin::kResultNotDelivered:
                    LogPrintf(kDuvazLog, 0, "Product: Failed to launch Duvaz Turnstile.\n");
                    break;
                case Admin::kResultDeclined:
                    LogPrintf(kDuvazLog, 0, "Product: User pressed cancel when attempting to uninstall '%s'.\n", uid.c_str());
                    // The user said no: nothing of the game is deleted.
                    done = true;
                    break;
                case Admin::kResultUnavailable:
                    LogPrintf(kDuvazLog, 0, "Product: Disabled Second Logon service prevents running uninstaller.\n");
                    break;
                default:
                    break;
            }
        }
    }
    if (!done) {
        LogPrintf(kDuvazLog, 0, "Product: Deleting directory manually.\n");
        if (!Zentrova::File::IsDirectory(fields.installDir.c_str())) {
            result = true;  // nothing there to delete
        } else if (check != GameFolderCheck::kGameFolder) {
            LogPrintf(kAgentErrorsLog, 0, "Product: Refusing to delete \"%s\".\n", fields.installDir.c_str());
        } else {
            // Straight to the elevated agent when not all of it may go here: a declined prompt then
            // leaves the folder whole.
            const bool here = Shared::IsRunningAsRoot() || MayDeleteHere(gameFolder);
            // The elevated deletion serves two cases: the tree may not be emptied here, or the
            // local deletion was tried and did not finish. Both get the resolved folder from the
            // check.
            result = (here && Actions().deleteTree(gameFolder)) ||
                     Actions().deleteFolderElevated(gameFolder) == Admin::kResultSucceeded;
        }
    }
    LogPrintf(kDuvazLog, 0, "Product: %s %s.\n", result ? "Successfully uninstalled" : "Failed to uninstall",
              uid.c_str());
    return result;
}

// ---- The uninstall task ----------------------------------------------------------------------------------

Uninstall::Uninstall(const ProductPtr& product) : IAsyncHandler("Uninstall", false), product_(product) {}

// Waits for the thread before the members go, since Run uses product_, statusLock_ and failedStep_
// until its end.
Uninstall::~Uninstall() { Join(); }

// With the install folder "/games/foo", {"delete_file": {"INSTALL_PATH": "/x"}} becomes
// {"delete_file": {"install_path": "/games/foo"}}. The result is a new object, and the product's
// stored step is left as it was.
bool Uninstall::PrepareStep(const json::UnknownElement& step, const std::string& installDir, json::Object* out) {
    const auto* object = step.As<json::Object>();
    if (object == nullptr || object->Empty()) {
        return false;
    }
    // Only the first member counts; further ones are not copied into the prepared step.
    const json::Object::Member& command = *object->begin();
    const auto* members = command.element.As<json::Object>();
    if (!IsUninstallCommand(command.name) || members == nullptr) {
        return false;
    }
    // The commands read their members without regard to case, the last one winning: every spelling
    // of "install_path" goes, and the game's own comes last.
    json::Object arguments;
    for (const json::Object::Member& member : *members) {
        if (!Zentrova::String::EqualNoCase(member.name.c_str(), "install_path")) {
            arguments.Insert(member);
        }
    }
    arguments.Insert(json::Object::Member("install_path", json::String(installDir)));
    out->Clear();
    out->Insert(json::Object::Member(command.name, arguments));
    return true;
}

// All paths have to pass, and a single one outside turns down the whole step. gameFolder must be
// the resolved folder from CheckGameFolder, and it does not count as inside itself, so a step that
// names it is turned down.
bool Uninstall::IsStepInsideGame(const json::Object& step, const std::string& gameFolder) {
    std::vector<std::string> paths;
    bool isExecute = false;
    // A step without paths is turned down, since the loop below would otherwise accept it without
    // having tested anything.
    if (!StepPaths(step, &paths, &isExecute) || paths.empty()) {
        return false;
    }
    for (const std::string& path : paths) {
        std::string resolved;
        if (!ResolveKeepingName(path, &resolved)) {
            return false;
        }
        if (isExecute) {
            // Running follows a link while deleting does not, so a program is resolved to its end.
            // If "/games/foo/run" links to "/bin/sh", an "execute" of it is turned down, yet
            // deleting it is allowed because only the link goes.
            std::string program;
            if (!P::ResolveExistingPrefix(resolved, &program) || !IsStrictlyBelow(program, gameFolder)) {
                return false;
            }
            continue;
        }
        if (!IsStrictlyBelow(resolved, gameFolder) && !IsDesktopLinkInto(resolved, gameFolder)) {
            return false;
        }
    }
    return true;
}

// A no from any path makes Run ask for elevation before the first step, so doubtful cases such as
// an unresolvable path answer false.
bool Uninstall::CanRunStepHere(const json::Object& step) {
    std::vector<std::string> paths;
    bool isExecute = false;
    if (!StepPaths(step, &paths, &isExecute)) {
        return true;  // nothing it would run
    }
    for (const std::string& path : paths) {
        std::string resolved;
        if (!ResolveKeepingName(path, &resolved)) {
            return false;
        }
        if (isExecute) {
            if (!P::CanAccess(resolved.c_str(), P::kAccessRunnable)) {
                return false;
            }
            continue;
        }
        const size_t wildcard = resolved.find_first_of("*?");
        if (wildcard != std::string::npos) {
            // What matches lies in the pattern's folder: all of that folder may go.
            const size_t slash = resolved.find_last_of('/', wildcard);
            if (!MayEmptyTree(slash == 0 ? std::string("/") : resolved.substr(0, slash))) {
                return false;
            }
            continue;
        }
        if (!MayDeleteHere(resolved)) {
            return false;
        }
    }
    return true;
}

// Works in four stages: prepare and filter the steps, settle elevation for all of them, run them
// in order, then publish the outcome. Nothing is deleted before the first two stages are over.
int32_t Uninstall::Run() {
    LogPrintf(kDuvazLog, 0, "Duvaz::Uninstall::TaskProc() - Begin Waiting\n");
    Zentrova::Lock::ScopedLock lock(product_->LaunchLock());
    LogPrintf(kDuvazLog, 0, "Duvaz::Uninstall::TaskProc() - End Waiting\n");
    {
        // WriteStatus may read the field from another thread while this one works. The lock covers
        // just the assignment, so status requests do not wait for the whole uninstall.
        std::lock_guard<std::mutex> status(statusLock_);
        failedStep_ = -1;
    }
    const std::string uid = product_->GetUid();
    const std::string installDir = product_->fields.installDir;
    std::string gameFolder;
    const GameFolderCheck check = CheckGameFolder(*product_, installDir, &gameFolder);
    const json::Array steps = product_->fields.uninstall;
    // The steps that would run, each with its index; the first that names a path.
    std::vector<std::pair<int32_t, json::Object>> runnable;
    int32_t firstWithPath = -1;
    int32_t index = 0;
    for (const json::UnknownElement& step : steps) {
        json::Object prepared;
        if (!PrepareStep(step, installDir, &prepared)) {
            LogPrintf(kAgentErrorsLog, 0, "Uninstall: step %d of %s is skipped: it is not a deletion or run.\n", index,
                      uid.c_str());
        } else {
            firstWithPath = firstWithPath < 0 ? index : firstWithPath;
            // A step skipped here is logged but does not set failed, so the others still run and
            // the game can still be removed.
            if (check == GameFolderCheck::kGameFolder && !IsStepInsideGame(prepared, gameFolder)) {
                LogPrintf(kAgentErrorsLog, 0, "Uninstall: step %d of %s is skipped: it names a path outside \"%s\".\n",
                          index, uid.c_str(), installDir.c_str());
            } else if (check == GameFolderCheck::kGameFolder) {
                runnable.emplace_back(index, std::move(prepared));
            }
        }
        // Counts skipped steps too, so "failed_step" is the position in the product's own list and
        // not in runnable.
        ++index;
    }
    int32_t failed = -1;
    bool declined = false;
    if (check == GameFolderCheck::kRefused) {
        LogPrintf(kAgentErrorsLog, 0, "Uninstall: \"%s\" is no game folder of %s: nothing is run and the game stays.\n",
                  installDir.c_str(), uid.c_str());
        // Names the first well-formed step, or 0 when there is none: with step 0 malformed and
        // step 1 valid, 1 is reported. Any value from 0 up keeps the game.
        failed = firstWithPath < 0 ? 0 : firstWithPath;
    } else if (check == GameFolderCheck::kMissing) {
        // runnable is empty and failed stays -1 in this case, so the game resource is removed
        // below as after a success.
        LogPrintf(kAgentErrorsLog, 0, "Uninstall: \"%s\" of %s is gone: its steps that name paths are skipped.\n",
                  installDir.c_str(), uid.c_str());
    }
    // Asked once, before anything is deleted: a declined prompt leaves everything as it was.
    const auto lacking = std::find_if(runnable.begin(), runnable.end(), [](const auto& entry) {
        return Actions().canRunHere && !Actions().canRunHere(entry.second);
    });
    if (lacking != runnable.end()) {
        // Without a hook to find the agent, the answer is that elevation could not be had.
        const int32_t code = Actions().ensureElevated ? Actions().ensureElevated() : Admin::kResultNotDelivered;
        if (code != Admin::kResultSucceeded) {
            failed = lacking->first;
            declined = code == Admin::kResultDeclined;
            if (declined) {
                LogPrintf(kDuvazLog, 0, "Product: User pressed cancel when attempting to uninstall '%s'.\n", uid.c_str());
            } else {
                LogPrintf(kAgentErrorsLog, 0,
                          "Uninstall: step %d of %s needs the elevated agent, which could not be had (%d).\n",
                          failed, uid.c_str(), code);
            }
            // Emptying the list is what stops the run. It comes after the reads through lacking,
            // because clear() invalidates that iterator.
            runnable.clear();
        }
    }
    for (const auto& [stepIndex, prepared] : runnable) {
        const int32_t code = Actions().runStep(prepared);
        // Only a declined prompt ends the loop, and its step replaces an earlier failure as the
        // one reported.
        if (code == Admin::kResultDeclined) {
            LogPrintf(kDuvazLog, 0, "Product: User pressed cancel when attempting to uninstall '%s'.\n", uid.c_str());
            failed = stepIndex;
            declined = true;
            break;
        }
        // Other failures let the remaining steps run, and the first one is kept: if steps 1 and 2
        // both fail, 1 is reported.
        if (code != Admin::kResultSucceeded && failed < 0) {
            failed = stepIndex;
        }
    }
    if (failed < 0) {
        // Reached only without a failure; otherwise the game stays registered.
        GameResource::Remove(uid);
        LogPrintf(kDuvazLog, 0, "Product: %s %s.\n", "Successfully uninstalled", uid.c_str());
    } else {
        LogPrintf(kDuvazLog, 0, "Product: %s %s.\n", "Failed to uninstall", uid.c_str());
        if (declined) {
            LogPrintf(kAgentErrorsLog, 0, "Uninstall: %s stopped at step %d: the elevation was declined.\n",
                      uid.c_str(), failed);
        }
    }
    // Published last, so a status read during the work shows no error yet. The return value is 0
    // either way, and the outcome travels through failedStep_.
    std::lock_guard<std::mutex> status(statusLock_);
    failedStep_ = failed;
    return 0;
}

// A failed uninstall still answers 200, with the failure told by the members of the body.
int32_t Uninstall::WriteStatus(json::Object& object) {
    object["uninstall_complete"] = json::Boolean(HasCompleted());
    std::lock_guard<std::mutex> status(statusLock_);
    if (failedStep_ >= 0) {
        object["error"] = json::Number(static_cast<double>(Util::kErrorBadRequest));
        object["failed_step"] = json::Number(failedStep_);
    }
    return 200;
}

// ---- The root and the game's DELETE ----------------------------------------------------------------------

void UninstallRootResource::OnPost(const RequestContext& /*context*/, ResourceResponse& response) {
    response.status = 405;
}

bool UninstallRootResource::StartUninstall(const OperationPtr& operation, const ProductPtr& product) {
    AsyncHandlerPtr handler(new Uninstall(product));
    // The operation is attached before Enqueue, since the task may start running on its own thread
    // at once.
    handler->SetOperation(operation);
    ResourcePtr task(AsyncTaskResource::Create(product->GetUid(), handler).Get());
    const bool added = AddChild(task);
    handler->Enqueue();
    return added;
}

// False does not always mean failure here: it also stands for a task that was started and will
// remove the game later.
bool UninstallGame(GameResource& /*game*/, const ProductPtr& product, const OperationPtr& operation,
                   const RequestContext& context, ResourceResponse& response) {
    // Without steps the work is done inside the request, and the answer waits for the uninstaller
    // and the deletion.
    if (product->fields.uninstall.Empty()) {
        if (!product->RunUninstall()) {
            return false;
        }
        // Its tasks and trackers under the other roots go with it.
        GameResource::Remove(product->GetUid());
        return true;
    }
    ResourceDatabase* database = ResourceDatabase::Instance();
    ResourcePtr found = database != nullptr ? database->FindResource(UriKey("/uninstall", false)) : ResourcePtr();
    // A null pointer casts to null, so a lacking database, a lacking "/uninstall" resource and one
    // of another type all end in the same error.
    auto* root = dynamic_cast<UninstallRootResource*>(found.Get());
    if (root == nullptr || !root->StartUninstall(operation, product)) {
        Util::SetJsonError(response.body, Util::kErrorTaskNotAdded, "uninstallroot", product->GetUid().c_str());
        return false;
    }
    const std::string uri = operation->GetUri();
    // The requester is tied to the operation's URI and told it in "response_uri", where it can
    // follow the task.
    AddUriInterest(context.token, uri);
    Json::SetString(response.body, "response_uri", uri);
    // The game resource has to stay while the task runs; Uninstall::Run removes it itself once no
    // step has failed.
    return false;
}

}  // namespace Duvaz
