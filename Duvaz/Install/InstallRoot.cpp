/*
 * Answers POSTs to the install root. OnPost reads the request, refuses malformed ones and then
 * takes one of two ways: a request with an install folder adopts that folder as a game, and any
 * other obtains a configuration and hands it to the task for its uid. Tasks are children of this
 * root and games are children of "/game", both reached through the ResourceDatabase, which may be
 * absent. The search for a running install is also given to other code through a registered
 * finder.
 */
#include "Duvaz/Install/InstallRoot.h"

#include <algorithm>
#include <cctype>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Concurrency/Priority.h"
#include "Duvaz/Download/Download.h"
#include "Duvaz/Install/Form/InstallerHandshaking.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Registration/InstructionFinders.h"
#include "Duvaz/Registration/RegistrationServices.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Duvaz/Util/Util.h"
#include "Duvaz/Versioning/ConfigBlobs.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

constexpr const char kInstallRoot[] = "installroot";
// The usage stage of registration and the preinstalled import.
constexpr int32_t kImportStage = 6;

bool NameIs(const std::string& name, const char* expected) {
    return Zentrova::String::EqualNoCase(name.c_str(), expected);
}

// A uid that names one resource below a root: no '/', not "." or "..".
bool IsResourceName(const std::string& uid) {
    // The uid is appended to "/install/" and "/game/", where a slash would name something deeper.
    // An empty uid passes here, so callers test for it themselves.
    return uid.find('/') == std::string::npos && uid != "." && uid != "..";
}

// Fills the body only. The status stays as the caller set it, so most refusals go out with the 200
// that OnPost starts from.
void AnswerError(ResourceResponse& response, int32_t code, const std::string& detail) {
    Util::SetJsonError(response.body, code, kInstallRoot, detail.c_str());
}

// Takes the folder and works out the file's path itself, so the answer and the log name the file
// that was tried.
void AnswerStateFileFailure(ResourceResponse& response, const std::string& folder) {
    std::string file;
    Util::MakeAgentDbPath(folder, &file);
    response.body["file"] = json::String(file);
    AnswerError(response, Util::kErrorInstallRequest, file);
    UsageTracker::Instance().ReportError(kImportStage, Util::kErrorInstallRequest);
    LogPrintf(kAgentErrorsLog, 0, "InstallRootResource - Failed to read file (%s).\n", file.c_str());
}

// The state file of folder names uid and can be taken, read into a scratch product so that nothing
// of a registered game changes before the file is known to be good.
bool StateFileFits(const std::string& uid, const std::string& folder) {
    ProductPtr scratch(new Product(uid, false));
    scratch->SetInstallDir(folder);
    return scratch->ImportPreinstalledStateFor(uid);
}

// The returned pointer is not owned: it is good only while hold keeps the resource, so hold must
// live at least as long. The result is nullptr if the URI names nothing or something that has no
// children.
CompositeResource* FindComposite(ResourceDatabase& database, const char* uri, ResourcePtr* hold) {
    *hold = database.FindResource(UriKey(uri, false));
    return dynamic_cast<CompositeResource*>(hold->Get());
}

std::string FindInstallTask(const std::string& uid, const std::string& folder) {
    return InstallRootResource::FindInstallTaskUri(uid, folder);
}

// The JSON type a member of the request must have; nullptr for a member the request does not name.
const char* RequestMemberType(const std::string& name) {
    // "uid" is not listed, so a uid that is no string is not reported as a wrong type; it stays
    // empty and OnPost answers that a member is missing.
    static const struct {
        const char* name;
        const char* type;
    } kMembers[] = {{"install_dir", "string"},          {"blob_url", "string"},
                    {"instructions_patch_url", "string"}, {"instructions_product", "string"},
                    {"instructions_dataset", "array"},    {"force_install", "boolean"}};
    for (const auto& member : kMembers) {
        if (NameIs(name, member.name)) {
            return member.type;
        }
    }
    return nullptr;
}

// Any type other than "string" and "boolean" is taken to mean an array of strings. An empty array
// fits, and a single item of another type makes it fail.
bool HasType(const json::UnknownElement& element, const char* type) {
    const std::string kind = type;
    if (kind == "string") {
        return element.Is<json::String>();
    }
    if (kind == "boolean") {
        return element.Is<json::Boolean>();
    }
    const auto* array = element.As<json::Array>();
    if (array == nullptr) {
        return false;
    }
    for (const json::UnknownElement& item : *array) {
        if (!item.Is<json::String>()) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Refuses nothing itself: it reads what it can and leaves the judgement to OnPost. Names match
// without case, so when "uid" and "UID" are both present, the later one wins.
InstallRequest InstallRootResource::ParseRequest(const json::Object& body) {
    InstallRequest request;
    for (const json::Object::Member& member : body) {
        const std::string& name = member.name;
        const char* type = RequestMemberType(name);
        // null stands for a member not given.
        if (type != nullptr && request.wrongMember.empty() && !member.element.Is<json::Null>() &&
            !HasType(member.element, type)) {
            // Only the first offender is kept, spelled as in the request, because the condition
            // above asks for wrongMember to be empty.
            request.wrongMember = name;
        }
        if (const auto* text = member.element.As<json::String>()) {
            if (NameIs(name, "uid")) {
                request.uid = text->Value();
            } else if (NameIs(name, "install_dir")) {
                // Normalized here, so that the later comparison with a game's folder and the
                // import work on one form of the path.
                request.installDir = Util::NormalizeFolderPath(text->Value());
            } else if (NameIs(name, "blob_url")) {
                request.blobUrl = text->Value();
            } else if (NameIs(name, "instructions_patch_url")) {
                request.instructionsPatchUrl = text->Value();
            } else if (NameIs(name, "instructions_product")) {
                request.instructionsProduct = text->Value();
            }
        } else if (const auto* array = member.element.As<json::Array>()) {
            if (NameIs(name, "instructions_dataset")) {
                // A repeated member replaces the earlier list instead of adding to it.
                request.instructionsDataset.clear();
                for (const json::UnknownElement& element : *array) {
                    // Items of another type are left out here, but HasType has already marked such
                    // an array, so OnPost refuses the request.
                    if (const auto* tag = element.As<json::String>()) {
                        request.instructionsDataset.push_back(tag->Value());
                    }
                }
            }
        } else if (const auto* flag = member.element.As<json::Boolean>()) {
            if (NameIs(name, "force_install")) {
                request.forceInstall = flag->Value();
            }
        }
    }
    return request;
}

bool InstallRootResource::IsGameKnown(const std::string& uid, bool force) { return IsInstallGameKnown(uid, force); }

// Looks first for a task of this uid, then for any unfinished install into the same folder. An
// empty result means there is none, or no database to ask.
std::string InstallRootResource::FindInstallTaskUri(const std::string& uid, const std::string& folder) {
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (!database) {
        return std::string();
    }
    const std::string own = "/install/" + uid;
    // A task under the uid's own name counts whatever its state or folder; only the search below
    // passes over completed ones.
    if (database->FindResource(UriKey(own, false))) {
        return own;
    }
    ResourcePtr hold;
    CompositeResource* root = FindComposite(*database, "/install", &hold);
    if (!root) {
        return std::string();
    }
    for (const auto& [name, child] : root->GetChildren()) {
        auto* task = dynamic_cast<AsyncTaskResource*>(child.Get());
        if (!task) {
            continue;
        }
        AsyncHandlerPtr handler = task->GetHandler();
        auto* updater = dynamic_cast<OnDemandUpdater*>(handler.Get());
        // The cast gives null for a task of another kind, which is passed over like a completed
        // one.
        if (!updater || updater->HasCompleted()) {
            continue;
        }
        const std::string path = updater->GetInstallPath();
        // An updater without a path yet never matches. Paths are compared without case, so
        // "/Games/X" and "/games/x" are one folder here.
        if (!path.empty() && Zentrova::String::EqualNoCase(path.c_str(), folder.c_str())) {
            return "/install/" + UriKey::NameOf(name).text;
        }
    }
    return std::string();
}

// The order of checks matters: the uid first, as every later step builds on it, then wrong types
// with status 400, then the choice between adopting a folder and starting a task.
void InstallRootResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    response.status = 200;
    // Needs a name of its own, since body is a reference that may be bound to it for the whole
    // method.
    const json::Object empty;
    const json::Object& body = context.body ? *context.body : empty;
    const InstallRequest request = ParseRequest(body);
    if (request.uid.empty() || !IsResourceName(request.uid) || request.uid.size() > Util::kMaxUidLength) {
        AnswerError(response, Util::kErrorMissingMember, "");
        return;
    }
    // A member of the wrong type, or a configuration that is none, is a malformed request: answered
    // at once, rather than read as missing and refused later without a reason.
    std::string wrong = request.wrongMember;
    const auto config = body.Find("config");
    // "config" is judged only when the body itself will serve as the configuration, so not with a
    // folder, a URL or an "all" member. For example, a body with a uid and "config":5 is answered
    // with 400 naming "config", while null counts as not given.
    if (wrong.empty() && request.installDir.empty() && request.blobUrl.empty() && request.instructionsPatchUrl.empty() &&
        config != body.end() &&
        !config->element.Is<json::Object>() && !config->element.Is<json::Null>() && body.Find("all") == body.end()) {
        wrong = config->name;
    }
    if (!wrong.empty()) {
        LogPrintf(kAgentErrorsLog, 0, "InstallRootResource - The member \"%s\" has the wrong type.\n", wrong.c_str());
        response.status = 400;
        AnswerError(response, Util::kErrorBadJson, wrong);
        return;
    }
    // A folder takes precedence: any URLs in the same request are not used.
    if (!request.installDir.empty()) {
        HandlePreinstalled(request, response);
        return;
    }
    json::Object configuration;
    const int32_t error = ObtainInstallConfig(request, body, &configuration);
    if (error != 0) {
        AnswerError(response, error, request.blobUrl);
        json::Object details;
        details["url"] = json::String(request.blobUrl);
        response.body["error_details"] = details;
        return;
    }
    // The configuration is copied and the request's own settings are laid over it. "force_install"
    // is written even when false, so a value in the configuration cannot decide it.
    json::Object taskBody = configuration;
    auto priority = body.Find("priority");
    if (priority != body.end()) {
        taskBody["priority"] = priority->element;
    } else {
        Concurrency::WritePrioritySetting(Concurrency::kDefaultPriority, taskBody);
    }
    taskBody["force_install"] = json::Boolean(request.forceInstall);
    CreateOrReuseTask(request, context, taskBody, response);
}

// Returns 0 with config filled, or an error code. The blob URL is tried first, and if it fails the
// patch URL serves as a fallback whose result replaces the blob's error. The body itself is used
// only when neither URL is given.
int32_t InstallRootResource::ObtainInstallConfig(const InstallRequest& request, const json::Object& body,
                                                 json::Object* config) {
    int32_t error = 0;
    if (!request.blobUrl.empty()) {
        std::string text;
        // The host is checked before anything is fetched. A failure here or below sets error
        // without returning, so that a patch URL still gets its turn.
        if (!IsTrustedInstructionUrl(request.blobUrl)) {
            LogPrintf(kAgentErrorsLog, 0, "InstallRootResource - Install blob not on a trusted host (%s).\n",
                      request.blobUrl.c_str());
            error = Util::kErrorBadJson;
        } else if (!SyncToMemoryByUrlHash(request.blobUrl.c_str(), &text, nullptr) || text.empty()) {
            error = kRemoteConfigFetchFailed;
        } else {
            JsonDocument blob(text);
            if (!blob.IsValid()) {
                error = Util::kErrorBadJson;
            } else {
                ConfigTagFilter filter;
                *config = SelectConfigSections(filter, blob.GetObject());
                return 0;
            }
        }
    } else if (request.instructionsPatchUrl.empty()) {
        ConfigTagFilter filter(request.instructionsDataset);
        *config = SelectConfigSections(filter, body);
        return 0;
    }
    if (!request.instructionsPatchUrl.empty()) {
        if (!IsTrustedInstructionUrl(request.instructionsPatchUrl)) {
            LogPrintf(kAgentErrorsLog, 0, "InstallRootResource - Patch URL not on a trusted host (%s).\n",
                      request.instructionsPatchUrl.c_str());
            return Util::kErrorBadJson;
        }
        std::vector<std::string> tags = request.instructionsDataset;
        for (std::string& tag : tags) {
            // Taking the character as unsigned char matters, because tolower is undefined for
            // negative values, which bytes above 127 could become.
            std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
        }
        ConfigTagFilter filter(request.instructionsPatchUrl, request.instructionsProduct, tags);
        error = DownloadRemoteConfig(filter, config);
    }
    return error;
}

// Three outcomes: an existing task gets the body, a game already known is answered as a conflict,
// and otherwise a task is made. The existing task is looked for first, so a second POST for a
// running install reaches it instead of meeting the conflict.
void InstallRootResource::CreateOrReuseTask(const InstallRequest& request, const RequestContext& context,
                                            const json::Object& taskBody, ResourceResponse& response) {
    const UriKey name(request.uid, true);
    RequestContext taskContext = context;
    // Points at the caller's object, which must outlive both OnPost calls below; the rest of the
    // context, the client's token included, is passed on unchanged.
    taskContext.body = &taskBody;
    if (ResourcePtr child = FindChild(name)) {
        auto* task = dynamic_cast<AsyncTaskResource*>(child.Get());
        if (!task) {
            AnswerError(response, Util::kErrorTaskNotAdded, "");
            return;
        }
        task->OnPost(taskContext, response);
    } else if (IsGameKnown(request.uid, request.forceInstall)) {
        const std::string gameUri = "/game/" + request.uid;
        AnswerError(response, Util::kErrorProductBusy, gameUri);
        response.body["conflict_uri"] = json::String(gameUri);
        return;
    } else {
        AsyncHandlerPtr handler(new OnDemandUpdater(request.uid));
        ResourcePtr task = AsyncTaskResource::Create(request.uid, handler).Get();
        // The task joins the tree before it sees the body, so a refusal has to take it out again
        // below.
        if (!task || !AddChild(task)) {
            AnswerError(response, Util::kErrorTaskNotAdded, kAsyncTaskTypeName);
            return;
        }
        task->OnPost(taskContext, response);
        // A first body that chose no install method, or whose form was refused, leaves no task behind.
        if (response.status < 200 || response.status > 299 || response.body.Find("response_uri") == response.body.end()) {
            RemoveChild(name);
            return;
        }
        // Asked for only when a new task is kept; a body passed to an existing task requests
        // nothing here.
        if (ResourceDatabase* database = ResourceDatabase::Instance()) {
            database->RequestFlush();
        }
    }
    // Shared by new and existing tasks. Interest is recorded for the URI the task itself answered
    // with, and only if that is a string.
    if (response.status == 200 || response.status == 201) {
        auto uri = response.body.Find("response_uri");
        if (uri != response.body.end()) {
            if (const auto* text = uri->element.As<json::String>()) {
                AddUriInterest(context.token, text->Value());
            }
        }
    }
}

void InstallRootResource::HandlePreinstalled(const InstallRequest& request, ResourceResponse& response) {
    // Checked before the folder is looked at on disk.
    if (!Util::IsValidPathText(request.installDir.c_str())) {
        AnswerError(response, Util::kErrorInstallStart, request.installDir);
        response.body["install_dir"] = json::String(request.installDir);
        return;
    }
    // The flush follows whether or not the import succeeded.
    ImportPreinstalled(request, response);
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        database->RequestFlush();
    }
}

// An unknown uid becomes a new game, a known game already in this folder needs nothing, and a
// known game elsewhere is moved. Without a "/game" root the answer is 404.
void InstallRootResource::ImportPreinstalled(const InstallRequest& request, ResourceResponse& response) {
    ResourceDatabase* database = ResourceDatabase::Instance();
    ResourcePtr hold;
    CompositeResource* games = database ? FindComposite(*database, "/game", &hold) : nullptr;
    if (!games) {
        response.status = 404;
        return;
    }
    const std::string& uid = request.uid;
    const std::string& folder = request.installDir;
    ProductPtr product = GameResource::Find(uid);
    if (!product) {
        UsageTracker::Instance().ReportError(kImportStage, 0);
        if (!Zentrova::File::IsDirectory(folder.c_str())) {
            AnswerError(response, Util::kErrorInstallRequest, folder);
            return;
        }
        product = ProductPtr(new Product(uid, false));
        product->SetInstallDir(folder);
        // The product is attached to a game only after its state was read, so a failed import
        // registers nothing.
        if (!product->ImportPreinstalledStateFor(uid)) {
            AnswerStateFileFailure(response, folder);
            return;
        }
        GameResourcePtr game(new GameResource(UriKey(uid, true)));
        game->SetProduct(product);
        games->AddChild(ResourcePtr(game.Get()));
        return;
    }
    // An exact comparison, unlike the one in FindInstallTaskUri: a folder that differs only in
    // case goes on to be treated as a move.
    if (product->fields.installDir == folder) {
        return;
    }
    UsageTracker::Instance().ReportError(kImportStage, 1);
    // Kept in a local, so the operation object exists until the method returns, through the import
    // and a possible step back.
    const OperationPtr operation = Product::BeginOperation(product, kOperationMove);
    if (!operation || operation->GetConflictState() == Operation::kRefused) {
        // Without an operation there is no conflicting URI to ask for, so the game's own is named.
        const std::string conflict = operation ? operation->GetConflictUri() : "/game/" + uid;
        AnswerError(response, Util::kErrorProductBusy, conflict);
        response.body["conflict_uri"] = json::String(conflict);
        return;
    }
    // The game keeps its folder unless the new folder's state file is good.
    if (!StateFileFits(uid, folder)) {
        AnswerStateFileFailure(response, folder);
        return;
    }
    // The state file is read a second time below and may fail although the scratch read succeeded,
    // so the old folder is remembered to be put back.
    const std::string previous = product->fields.installDir;
    product->SetInstallDir(folder);
    if (!product->ImportPreinstalledStateFor(uid)) {
        product->SetInstallDir(previous);
        AnswerStateFileFailure(response, folder);
    }
}

ResourcePtr MakeInstallRoot(const UriKey& key) { return ResourcePtr(new InstallRootResource(key)); }

// Hands the search over as a function, so code that needs a running install can ask for it without
// knowing this class. It has to run before that code asks.
void RegisterInstallServices() { SetInstallTaskFinder(FindInstallTask); }

}  // namespace Duvaz
