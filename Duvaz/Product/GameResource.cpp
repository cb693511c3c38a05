/*
 * Keeps the games under "/game": it finds a game by uid or install folder, judges whether it still
 * holds, removes it when it does not, and answers GET, POST and DELETE on it. A lookup goes from
 * URI to resource to product and then checks the install folder, so even a plain query may remove
 * games. POST and DELETE first ask the product for an operation and stop when another one
 * conflicts. One process-wide lock covers removals, while each game has separate locks for its
 * product reference, its forms and its saves.
 */
#include "Duvaz/Product/GameResource.h"

#include "Duvaz/Log/Log.h"
#include "Duvaz/Persistence/Persistence.h"
#include "Duvaz/Product/Uninstall.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/AgentOptions.h"
#include "Duvaz/Util/ProcessMutex.h"
#include "Duvaz/Util/Util.h"
#include "System/String/String.h"

namespace Duvaz {

using Zentrova::Lock::ScopedLock;

namespace {

// Find holds this lock while it calls Remove, which takes it again on the same thread, so the
// mutex has to allow nested locking.
Zentrova::Lock::Mutex* GameLock() {
    static Util::ProcessMutex lock;
    return &lock.mutex;
}

std::string GameUri(const std::string& uid) {
    char uri[Util::kFormatBufferSize];
    Util::Sprintf1024(uri, "/game/%s", uid.c_str());
    return uri;
}

ResourcePtr FindByUri(const std::string& uri) {
    ResourceDatabase* database = ResourceDatabase::Instance();
    return database != nullptr ? database->FindResource(UriKey(uri, false)) : ResourcePtr();
}

// The install folder compared character by character without regard to case, over equal lengths.
bool SameFolder(const std::string& a, const std::string& b) {
    // The sizes are compared first because the other test covers just the length of a: without it
    // "/Games/Foo" would match "/Games/FooBar".
    return a.size() == b.size() && Zentrova::String::EqualsNoCaseN(a.c_str(), b.c_str(), a.size());
}

// Validity without the duplicate check, which another game's check asks: two migrations of one
// folder would otherwise ask each other without end.
GameResource::Validity FolderAndTarget(const ProductPtr& product) {
    if (!product) {
        return GameResource::Validity::kInvalid;
    }
    if (!product->HasInstallDir()) {
        return product->IsInstallVolumeAway() ? GameResource::Validity::kHidden : GameResource::Validity::kInvalid;
    }
    product->NoteInstallVolume();
    return product->HasLaunchTarget() ? GameResource::Validity::kValid : GameResource::Validity::kInvalid;
}

// The games under "/game" in child order.
std::vector<GameResourcePtr> Games() {
    // The list holds counted references, so a caller may remove games while walking it without
    // upsetting the walk or freeing the game in hand.
    std::vector<GameResourcePtr> games;
    auto* root = dynamic_cast<CompositeResource*>(FindByUri("/game").Get());
    if (root == nullptr) {
        return games;
    }
    for (const auto& entry : root->GetChildren()) {
        if (auto* game = dynamic_cast<GameResource*>(entry.second.Get())) {
            games.emplace_back(game);
        }
    }
    return games;
}

// The first game (other than skipUid, when given) whose install folder is folder and that passes the
// check; games that fail it are removed unless they are only hidden.
GameResourcePtr FindGameOfFolder(const std::string& folder, const std::string* skipUid, bool checkDuplicates) {
    // Only the folder asked for is normalised here. The stored install folder is compared as it
    // stands, so apart from case it must already have the same form to match.
    const std::string wanted = Util::NormalizeFolderPath(folder);
    for (const GameResourcePtr& game : Games()) {
        ProductPtr product = game->GetProduct();
        if (!product || !SameFolder(product->fields.installDir, wanted)) {
            continue;
        }
        const std::string uid = product->GetUid();
        // This comes before the validity check, so a game that asks about its own folder is
        // neither found nor removed by its own question.
        if (skipUid != nullptr && uid == *skipUid) {
            continue;
        }
        const GameResource::Validity validity =
            checkDuplicates ? GameResource::CheckValidity(*game) : FolderAndTarget(product);
        if (validity == GameResource::Validity::kValid) {
            return game;
        }
        // The search goes on after a removal, so a stale record does not mask a valid game with
        // the same folder further down the list. A hidden match is passed over and kept.
        if (validity == GameResource::Validity::kInvalid) {
            GameResource::Remove(uid);
        }
    }
    return GameResourcePtr();
}

// Whether a POST body is taken as a whole product record: "--allowgamepost" on a debug build only.
bool TakesWholeRecord() {
    // The flag is tested before the build type, so the message below appears only when the flag
    // was given, and then once for each POST that gets this far.
    if (!GetAgentOptions().allowGamePost) {
        return false;
    }
    const std::string buildType = Util::GetBuildType();
    if (buildType == "debug") {
        return true;
    }
    LogPrintf(kDuvazLog, 0,
              "--allowgamepost is ignored: it is honoured only by a debug build, and this build type is \"%s\".\n",
              buildType.c_str());
    return false;
}

void RemoveSessionTracker(const std::string& uid) {
    if (auto* root = dynamic_cast<CompositeResource*>(FindByUri("/gamesession").Get())) {
        // Bare child names are keyed with true as the second argument, full URIs such as
        // "/game/<uid>" with false.
        root->RemoveChild(UriKey(uid, true));
    }
}

// The new game has no product yet; LoadState makes one when the stored form arrives.
ResourcePtr MakeGame(const UriKey& key) { return ResourcePtr(new GameResource(key)); }

void PublishLoadedSessions(const ResourcePtr& game, const ResourcePtr& sessionRoot) {
    if (auto* resource = dynamic_cast<GameResource*>(game.Get())) {
        resource->PublishSessions(sessionRoot);
    }
}

}  // namespace

GameResource::GameResource(const UriKey& key) : CompositeResource(key) {
    Zentrova::Lock::InitMutex(&referenceLock_);
    Zentrova::Lock::InitMutex(&formLock_);
    Zentrova::Lock::InitMutex(&saveLock_);
}

GameResource::~GameResource() {
    // The product is let go while the locks still exist; they are then destroyed in the reverse of
    // the order in which they were made.
    product_.Reset();
    Zentrova::Lock::DestroyMutex(&saveLock_);
    Zentrova::Lock::DestroyMutex(&formLock_);
    Zentrova::Lock::DestroyMutex(&referenceLock_);
}

// ---- Lookup and validity -------------------------------------------------------------------------------

ProductPtr GameResource::FindPosted(const RequestContext& context, ResourceResponse& response, const char* rootType,
                                    std::string* uid) {
    if (!BaseRootResource::GetUid(context.body, *uid)) {
        response.status = 400;
        Util::SetJsonError(response.body, Util::kErrorMissingMember, rootType, "");
        return ProductPtr();
    }
    ProductPtr product = Find(*uid);
    // Only a missing uid sets the status. For an unknown product the error goes into the body and
    // the status stays as the caller had it.
    if (!product) {
        Util::SetJsonError(response.body, Util::kErrorUnknownProduct, rootType, uid->c_str());
    }
    return product;
}

ProductPtr GameResource::Find(const std::string& uid) {
    // Held from the lookup to the removal, so no other Find or Remove can come between seeing that
    // the folder has gone and dropping the game.
    ScopedLock lock(GameLock());
    auto* game = dynamic_cast<GameResource*>(FindByUri(GameUri(uid)).Get());
    if (game == nullptr) {
        return ProductPtr();
    }
    ProductPtr product = game->GetProduct();
    if (!product) {
        return product;
    }
    // The folder is the whole test here: a duplicate migration, or a game without a launch target,
    // is still answered although CheckValidity calls it invalid.
    if (product->HasInstallDir()) {
        product->NoteInstallVolume();
        return product;
    }
    if (!product->IsInstallVolumeAway()) {
        Remove(uid);
    }
    return ProductPtr();
}

GameResource::Validity GameResource::CheckValidity(GameResource& game) {
    ProductPtr product = game.GetProduct();
    if (!product) {
        return Validity::kInvalid;
    }
    if (!product->HasInstallDir()) {
        return product->IsInstallVolumeAway() ? Validity::kHidden : Validity::kInvalid;
    }
    product->NoteInstallVolume();
    // Say A and B are both migrations of one folder, each with a launch target, and A is checked
    // first. The search skips A, finds B valid by FolderAndTarget, and A becomes invalid. Once A
    // is removed, a check of B finds no rival and B stays valid, so the game checked last keeps
    // the folder.
    if (IsDuplicateMigration(game)) {
        return Validity::kInvalid;
    }
    return product->HasLaunchTarget() ? Validity::kValid : Validity::kInvalid;
}

bool GameResource::IsDuplicateMigration(GameResource& game) {
    ProductPtr product = game.GetProduct();
    // The update method is tested first, so an ordinary game never loses its folder to a
    // migration, and the folder search, which can remove games, is run for migrations alone.
    return product && product->fields.updateMethod == kMigrateUpdate &&
           IsInstallDirTakenByOther(product->fields.installDir, product->GetUid());
}

GameResourcePtr GameResource::FindByInstallDir(const std::string& folder) {
    return FindGameOfFolder(folder, nullptr, true);
}

bool GameResource::IsInstallDirTakenByOther(const std::string& folder, const std::string& uid) {
    // This question has a side effect: invalid games met with the same folder are removed during
    // the search, up to the first valid one.
    return static_cast<bool>(FindGameOfFolder(folder, &uid, false));
}

bool GameResource::IsInstallDirTaken() {
    ProductPtr product = GetProduct();
    return product && IsInstallDirTakenByOther(product->fields.installDir, product->GetUid());
}

// No validity check is made, so the list may hold folders that no longer exist and the same folder
// more than once.
void GameResource::ListInstallDirs(std::vector<std::string>& out) {
    for (const GameResourcePtr& game : Games()) {
        if (ProductPtr product = game->GetProduct()) {
            out.push_back(product->fields.installDir);
        }
    }
}

void GameResource::Remove(const std::string& uid) { RemoveUri(uid, GameUri(uid)); }

void GameResource::RemoveUri(const std::string& uid, const std::string& uri) {
    ScopedLock lock(GameLock());
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (database == nullptr) {
        return;
    }
    database->Remove(UriKey(uri, false));
    auto* root = dynamic_cast<CompositeResource*>(database->FindResource(UriKey("/", false)).Get());
    if (root == nullptr) {
        return;
    }
    // Only the feature roots: another composite under "/" ("/agent") may have a child of any name.
    for (const auto& entry : root->GetChildren()) {
        auto* featureRoot = dynamic_cast<BaseRootResource*>(entry.second.Get());
        // Children of the uninstall root stay, so what is kept there for the uid outlives the
        // game. The other feature roots lose theirs, or they would go on answering for a product
        // that is gone.
        if (featureRoot != nullptr && featureRoot->GetTypeName() != "uninstallroot") {
            featureRoot->RemoveChild(UriKey(uid, true));
        }
    }
    // A removed game must not come back from the last saved "agent.db".
    database->RequestFlush();
}

// ---- The product -------------------------------------------------------------------------------------------

void GameResource::SetProduct(const ProductPtr& product) {
    // This must stay declared above the lock: locals are destroyed in reverse order, so the lock
    // is released before the old product is.
    ProductPtr replaced;  // released after the lock, as it may be the last reference
    ScopedLock lock(&referenceLock_);
    replaced = product_;
    product_ = product;
}

ProductPtr GameResource::GetProduct() {
    ScopedLock lock(&referenceLock_);
    // The caller gets a counted reference of its own, so the product stays alive even if
    // SetProduct replaces it a moment later. Code that needs one consistent product should call
    // this once and keep the result.
    return product_;
}

void GameResource::PublishSessions(const ResourcePtr& sessionRoot) {
    ScopedLock lock(&formLock_);
    if (ProductPtr product = GetProduct()) {
        product->PublishSessions(sessionRoot);
    }
}

std::string GameResource::Uid() {
    ProductPtr product = GetProduct();
    return product ? product->GetUid() : GetNameKey().text;
}

// ---- Persistence ------------------------------------------------------------------------------------------

void GameResource::SaveState(json::Object& out) {
    // The save lock is taken before the form lock, and the form lock is dropped as soon as the
    // stored form is written, so a client's request waits no longer than that.
    ScopedLock save(&saveLock_);
    json::Object stored;
    {
        ScopedLock lock(&formLock_);
        if (ProductPtr product = GetProduct()) {
            product->WriteStoredJson(stored);
        }
    }
    out[GetTypeName()] = stored;
}

bool GameResource::LoadState(const json::UnknownElement& saved) {
    ScopedLock lock(&formLock_);
    ProductPtr product = GetProduct();
    // A product that is already there is loaded over rather than replaced, so references handed
    // out earlier still point to the game's current product.
    if (!product) {
        product = new Product(GetNameKey().text, false);
        SetProduct(product);
    }
    product->LoadStoredJson(saved);
    return true;
}

void GameResource::Serialize(json::Object& out, int32_t depth, const std::string& name) {
    json::Object inner;
    // A depth of 0 or less gives just the link and needs neither the product nor the form lock.
    // With a greater depth and no product, the entry is an empty object.
    if (depth > 0) {
        ScopedLock lock(&formLock_);
        if (ProductPtr product = GetProduct()) {
            product->WriteClientJson(inner);
        }
    } else {
        inner["link"] = json::String(GetUriKey().text);
    }
    out[name] = inner;
}

// ---- Verbs -------------------------------------------------------------------------------------------------

void GameResource::OnGet(const RequestContext& context, ResourceResponse& response) {
    // Invalid and hidden games both end in 404, but only the invalid one is removed; a hidden one
    // can answer again when its volume is back.
    switch (CheckValidity(*this)) {
        case Validity::kValid:
            CompositeResource::OnGet(context, response);
            return;
        case Validity::kInvalid:
            Remove(Uid());
            break;
        case Validity::kHidden:
            break;
    }
    response.status = 404;
}

void GameResource::OnPost(const RequestContext& context, ResourceResponse& response) {
    ProductPtr product = GetProduct();
    if (!product) {
        response.status = 404;
        return;
    }
    const Validity validity = CheckValidity(*this);
    if (validity != Validity::kValid) {
        if (validity == Validity::kInvalid) {
            Remove(product->GetUid());
        }
        response.status = 404;
        return;
    }
    response.status = 200;
    // The operation stays in this local until the method returns, so it is held throughout the
    // changes below. Validity is settled beforehand, so no operation is begun for a game that is
    // about to be removed.
    OperationPtr operation = Product::BeginOperation(product, kOperationModify);
    // A refusal keeps the status 200 set above: the client learns of the conflict from the error
    // and "conflict_uri" in the body.
    if (operation->GetConflictState() != Operation::kAdmitted) {
        const std::string conflict = operation->GetConflictUri();
        Json::SetString(response.body, "conflict_uri", conflict);
        Util::SetJsonError(response.body, Util::kErrorProductBusy, "game", conflict.c_str());
        return;
    }
    const json::Object empty;
    const json::Object& body = context.body != nullptr ? *context.body : empty;
    {
        ScopedLock lock(&formLock_);
        if (TakesWholeRecord()) {
            product->LoadFromJson(body);
        } else {
            ApplyClientChanges(body, response);
        }
    }
    // The flush does not depend on the status, because members ahead of a bad one have already
    // been applied and need saving too.
    if (!body.Empty()) {
        if (ResourceDatabase* database = ResourceDatabase::Instance()) {
            database->RequestFlush();
        }
    }
}

void GameResource::ApplyClientChanges(const json::Object& body, ResourceResponse& response) {
    response.status = 200;
    ProductPtr product = GetProduct();
    if (!product) {
        return;
    }
    auto is = [](const std::string& key, const char* name) { return Zentrova::String::EqualNoCase(key.c_str(), name); };
    // Members take effect one by one and are not rolled back. With {"region": "EU", "other": true}
    // the region is set first, then "other" matches no boolean setting and gives 400 with
    // "invalid_key", and the region stays "EU".
    for (const json::Object::Member& member : body) {
        const std::string& key = member.name;
        const json::UnknownElement& value = member.element;
        bool failed = false;
        // The value's type picks the branch before the key is looked at, so {"region": true} is
        // reported as an invalid key, not as an invalid type. A value that is no boolean, array or
        // string, such as a number, gives "invalid_type".
        if (const auto* flag = value.As<json::Boolean>()) {
            if (is(key, "alternate")) {
                product->SetAlternate(flag->Value());
            } else if (is(key, "opt_in_feedback")) {
                product->SetOptInFeedback(flag->Value());
            } else {
                Json::SetString(response.body, "invalid_key", key);
                failed = true;
            }
        } else if (value.Is<json::Array>()) {
            if (!is(key, "active_data_sets")) {
                Json::SetString(response.body, "invalid_key", key);
            }
            failed = true;
        } else if (const auto* text = value.As<json::String>()) {
            const std::string& word = text->Value();
            if (is(key, "selected_locale") || is(key, "selected_asset_locale")) {
                // A locale becomes part of paths, tags and requests to the patch service.
                const bool asset = is(key, "selected_asset_locale");
                // The word check comes first and short-circuits, so a word it refuses never
                // reaches the product. Either kind of refusal sends the word back under the
                // setting's own name.
                const bool set = IsRequestWord(word, 1) &&
                                 (asset ? product->SetSelectedAssetLocale(word) : product->SetSelectedLocale(word));
                if (!set) {
                    Json::SetString(response.body, asset ? "selected_asset_locale" : "selected_locale", word);
                    failed = true;
                }
            } else if (is(key, "region")) {
                product->SetRegion(word);
            } else if (is(key, "uid_override")) {
                product->SetUidOverride(word);
            } else {
                Json::SetString(response.body, "invalid_key", key);
                failed = true;
            }
        } else {
            Json::SetString(response.body, "invalid_type", key);
            failed = true;
        }
        if (failed) {
            response.status = 400;
            Util::SetJsonError(response.body, Util::kErrorBadJson, "game", "");
            return;
        }
    }
}

bool GameResource::OnDelete(const RequestContext& context, ResourceResponse* response) {
    ResourceResponse scratch;
    // A caller may pass no response; the scratch one lets the rest of the method write its answer
    // without testing for null.
    ResourceResponse& answer = response != nullptr ? *response : scratch;
    ProductPtr product = GetProduct();
    if (!product) {
        answer.status = 404;
        return false;
    }
    answer.status = 200;
    // Unlike GET and POST, there is no validity check first, so a game whose folder has gone can
    // still be uninstalled.
    OperationPtr operation = Product::BeginOperation(product, kOperationUninstall);
    if (operation->GetConflictState() != Operation::kAdmitted) {
        const std::string conflict = operation->GetConflictUri();
        Util::SetJsonError(answer.body, Util::kErrorProductBusy, "game", conflict.c_str());
        Json::SetString(answer.body, "conflict_uri", conflict);
        return false;
    }
    // Done only after admission, so a refused DELETE leaves the game's session tracker alone.
    RemoveSessionTracker(product->GetUid());
    return UninstallGame(*this, product, operation, context, answer);
}

void GameRootResource::OnPost(const RequestContext& /*context*/, ResourceResponse& response) {
    response.status = 405;
}

// ---- Services ------------------------------------------------------------------------------------------------

OperationPtr BeginOperationForGame(const std::string& uid, int32_t kind) {
    ProductPtr product = GameResource::Find(uid);
    // A result that is not null is not yet an admission: the operation may carry a conflict, so
    // the caller has to look at its conflict state. Null means that Find gave no product, perhaps
    // having just removed the game.
    return product ? Product::BeginOperation(product, kind) : OperationPtr();
}

void RegisterProductServices() {
    // The type has to be known before stored games are read, since MakeGame is what builds the
    // resource for each stored "game" record.
    Persistence::RegisterResourceType("game", MakeGame, true);
    Persistence::SetGameSessionAttacher(PublishLoadedSessions);
    // An admission installed already (a test's stand-in for the games) is left in place.
    if (GetBeginOperation() == nullptr) {
        SetBeginOperation(BeginOperationForGame);
    }
}

}  // namespace Duvaz
