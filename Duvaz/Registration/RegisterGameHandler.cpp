/*
 * Turns instruction documents into registered games by finding install folders on disk and
 * matching them to a product. Run fetches the document, then ProcessProductCode collects folders,
 * classifies each against candidate_ and registers the matches. A single-product run does this
 * once, a game list once for each product code. found_ holds the matches of the current product,
 * while registered_ grows over the whole run and feeds WriteResult and RefreshProducts, which
 * therefore belong after Run.
 */
#include "Duvaz/Registration/RegisterGameHandler.h"

#include <algorithm>
#include <set>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/Log.h"
#include "Duvaz/Product/GameResource.h"
#include "Duvaz/Registration/JsonMembers.h"
#include "Duvaz/Registration/RegisterInstructions.h"
#include "Duvaz/Registration/RegistrationServices.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/String/String.h"

namespace Duvaz {

namespace {

constexpr int32_t kErrorBadInstructions = 2311;
// For a single product, 2800 means that no folder matched, and 2410 that a match was held back by
// another operation whose URI is in conflictUri_.
constexpr int32_t kErrorNothingFound = 2800;
constexpr int32_t kErrorConflict = 2410;
constexpr uint32_t kRefreshFlags = kRefreshQuery | kRefreshStale | kRefreshMfil;
// Passed for a single product, whose finder ignores the code and leaves the document from
// GetInstructions in place.
constexpr const char kUnusedProductCode[] = "<unusedProductCode>";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Ignores case but not length: "/Games/Pro" equals "/games/pro", while "/Games/Pro/" differs.
bool SameFolder(const std::string& a, const std::string& b) {
    return a.size() == b.size() && Zentrova::String::EqualsNoCaseN(a.c_str(), b.c_str(), a.size());
}

// Carries the searched folder and the output list through the directory walk's untyped context
// pointer. It lives on the caller's stack, so it serves for the duration of that walk only.
struct FolderWalk {
    std::string base;
    std::vector<std::string>* out;
};

bool AddSubFolder(const Zentrova::File::DirEntry* entry) {
    auto* walk = static_cast<FolderWalk*>(entry->context);
    if (entry->isDirectory != 0) {
        char path[1024];
        Zentrova::File::JoinPath(path, sizeof(path), walk->base.c_str(), entry->name);
        walk->out->push_back(path);
    }
    return true;
}

// present tells an empty array (true, no texts) from a missing member or one of another type
// (false). Array items that are not strings are dropped.
std::vector<std::string> TextsOf(const json::Object& document, const char* name, bool* present) {
    std::vector<std::string> texts;
    const json::UnknownElement* element = Registration::FindMemberNoCase(document, name);
    const auto* array = element != nullptr ? element->As<json::Array>() : nullptr;
    *present = array != nullptr;
    if (array != nullptr) {
        for (const json::UnknownElement& item : *array) {
            if (const auto* text = item.As<json::String>()) {
                texts.push_back(text->Value());
            }
        }
    }
    return texts;
}

}  // namespace

int32_t RegisterGameHandler::Run() {
    const int32_t error = finder_->GetInstructions(&instructions_);
    if (error != 0) {
        return error;
    }
    // Taken after the instructions have arrived, so the early return above has nothing to give
    // back. The folder scans use this reference, and it is dropped before returning.
    Zentrova::File::LocalStackRef(&localStack_);
    int32_t result = 0;
    if (!IsGameList()) {
        result = ProcessProductCode(kUnusedProductCode);
        if (found_.empty()) {
            result = kErrorNothingFound;
        } else if (registered_.empty() && !conflictUri_.empty()) {
            result = kErrorConflict;
        }
    } else {
        for (const std::string& code : finder_->productCodes) {
            // A cancelled game list stops between products; what it registered stays.
            if (finder_->IsCancelled()) {
                LogPrintf(kDuvazLog, 0, "Register - Cancelled before product '%s'\n", code.c_str());
                break;
            }
            // The result is not looked at, so one product's failure does not stop the others, and
            // a game list ends with 0.
            ProcessProductCode(code);
        }
        result = 0;
    }
    localStack_.Reset();
    return result;
}

int32_t RegisterGameHandler::ProcessProductCode(const std::string& code) {
    found_.clear();
    // For a game list this overwrites instructions_ with the product's own document, so the steps
    // below see one product at a time.
    const int32_t error = finder_->GetProductInstructions(&instructions_, code);
    if (error != 0) {
        return error;
    }
    bool present = false;
    validUids_ = TextsOf(instructions_, "valid_uids", &present);
    // An empty "valid_uids" array is accepted; a missing one is an error.
    if (!present) {
        return kErrorBadInstructions;
    }
    RegisterInstructions record(localStack_);
    ParseRegisterInstructions(record, instructions_);
    BuildCandidateFolders();
    // Must come before MatchFolders, which reads the region of candidate_ before it looks at a
    // folder.
    NewCandidate();
    MatchFolders(record);
    return 0;
}

// Starts a fresh product from "config", or from an empty object when there is none. It is called
// again after each match, because found_ keeps a pointer to the previous candidate and the next
// folder must not alter that one.
void RegisterGameHandler::NewCandidate() {
    candidate_ = new Product(finder_->GetName(), false);
    const json::UnknownElement* config = Registration::FindMemberNoCase(instructions_, "config");
    const auto* object = config != nullptr ? config->As<json::Object>() : nullptr;
    candidate_->LoadFromJson(object != nullptr ? *object : json::Object());
}

// Fills folders_ from the search folders, the parents of known installs and the registry. An
// "install_dir" in the document overrides all of these and becomes the sole candidate.
void RegisterGameHandler::BuildCandidateFolders() {
    folders_.clear();
    installDir_.clear();
    Registration::GetTextNoCase(instructions_, "install_dir", &installDir_);
    if (!installDir_.empty()) {
        folders_ = {installDir_};
        return;
    }
    bool present = false;
    std::vector<std::string> search = TextsOf(instructions_, "search_dirs", &present);
    std::string folderName;
    Registration::GetTextNoCase(instructions_, "folder_name", &folderName);
    if (!folderName.empty()) {
        for (std::string& folder : search) {
            // Cuts the path where the game's folder name begins, leaving the parent to be
            // searched: "/Games/Foo" with the folder name "Foo" becomes "/Games/".
            const size_t at = folder.find(folderName);
            if (at != std::string::npos) {
                folder.resize(at);
            }
        }
    }
    std::vector<std::string> installs;
    GameResource::ListInstallDirs(installs);
    // Games are often installed side by side, so the parent of each known install is searched too:
    // "C:\Games\Foo" adds "C:/Games/".
    for (std::string folder : installs) {
        std::replace(folder.begin(), folder.end(), '\\', '/');
        const size_t slash = folder.find_last_of('/');
        if (slash != std::string::npos) {
            search.push_back(folder.substr(0, slash + 1));
        }
    }
    // Sorting brings equal paths together, as std::unique removes neighbours only. The comparison
    // is by exact text.
    std::sort(search.begin(), search.end());
    search.erase(std::unique(search.begin(), search.end()), search.end());
    for (const std::string& folder : search) {
        FolderWalk walk{folder, &folders_};
        Zentrova::File::ProcessDirFast(localStack_, folder.c_str(), &walk, &AddSubFolder, true);
    }
    const json::UnknownElement* registry = Registration::FindMemberNoCase(instructions_, "registry_info");
    const auto* info = registry != nullptr ? registry->As<json::Object>() : nullptr;
    std::string key;
    std::string value;
    int32_t flags = 0;
    if (info != nullptr && Registration::GetTextNoCase(*info, "key", &key) &&
        Registration::GetTextNoCase(*info, "value", &value) && Json::GetNumberAsInt(*info, "flags", flags)) {
        char buffer[1024] = {};
        if (SRegCompat::ReadString(key.c_str(), value.c_str(), buffer, sizeof(buffer), static_cast<uint32_t>(flags))) {
            // Goes to the front, so the registry's folder is classified before those found by the
            // walk.
            folders_.insert(folders_.begin(), buffer);
        }
    }
}

// Tells what a folder is to the current product, and changes candidate_ on the way: it becomes the
// known product for kRegistered, or takes on the folder as its install folder otherwise.
// MatchFolders stores candidate_ straight after the call for that reason.
int32_t RegisterGameHandler::ClassifyFolder(const std::string& folder) {
    if (!Zentrova::File::IsDirectoryOnStack(localStack_, folder.c_str())) {
        return FoundGame::kNoMatch;
    }
    if (GameResourcePtr known = GameResource::FindByInstallDir(folder)) {
        ProductPtr product = known->GetProduct();
        if (!product) {
            return FoundGame::kNoMatch;
        }
        // Without a product code in the candidate, the finder's name is compared with the known
        // product's uid instead.
        const bool matches = candidate_->fields.productCode.empty()
                                 ? product->GetUid() == finder_->GetName()
                                 : product->fields.productCode == candidate_->fields.productCode;
        if (!matches) {
            return FoundGame::kNoMatch;
        }
        candidate_ = product;
        return FoundGame::kRegistered;
    }
    candidate_->SetInstallDir(folder);
    // 0 is accepted as it is and 3 rejects the folder. For other values the folder must also hold
    // the product's binary version file; 1 then gives kUnmarked, and what remains gives
    // kBadMarker.
    const int32_t marker = candidate_->ImportPreinstalledState(validUids_);
    if (marker == 0) {
        return FoundGame::kMarked;
    }
    if (marker == 3 || candidate_->HasOtherUpdateMethod()) {
        return FoundGame::kNoMatch;
    }
    const std::string versionPath = candidate_->GetBinaryVersionPath();
    if (Zentrova::File::GetFileKind(localStack_, versionPath.c_str()) == 0) {
        return FoundGame::kNoMatch;
    }
    return marker == 1 ? FoundGame::kUnmarked : FoundGame::kBadMarker;
}

void RegisterGameHandler::MatchFolders(RegisterInstructions& record) {
    // Read before the loop, since candidate_ may be replaced there by a product of another region.
    const std::string region = Lower(candidate_->fields.region);
    found_.clear();
    for (const std::string& folder : folders_) {
        const int32_t kind = ClassifyFolder(folder);
        if (kind == FoundGame::kRegistered || kind == FoundGame::kMarked) {
            found_.push_back({kind, candidate_, ""});
            NewCandidate();
        } else if ((kind == FoundGame::kUnmarked || kind == FoundGame::kBadMarker) && record.valid) {
            record.ResetScan();
            record.folder = folder;
            if (record.ScanFolder() == 0) {
                record.regionHint = region;
                record.ChooseLocale();
                record.ApplyToProduct(*candidate_);
                found_.push_back({kind, candidate_, ""});
                NewCandidate();
            }
        }
    }
    // Lower kinds go first, which settles who wins: RegisterGameList needs the kRegistered entries
    // before those they rule out, and WriteResult reports the first registered game. Entries of
    // equal kind may come in any order.
    std::sort(found_.begin(), found_.end(), [](const FoundGame& a, const FoundGame& b) { return a.kind < b.kind; });
    if (!IsGameList()) {
        for (FoundGame& game : found_) {
            if (RegisterEntry(game)) {
                // Copied after RegisterEntry, which fills in the uri and may exchange the product.
                registered_.push_back(game);
            }
        }
    } else {
        RegisterGameList(region);
    }
}

// Adds the product to the tree under "/game" and sets game.uri, so the uid "pro" becomes
// "/game/pro". On false, game.uri is unchanged; a conflicting install task leaves its URI in
// conflictUri_ for Run to turn into 2410.
bool RegisterGameHandler::RegisterNewGame(FoundGame& game) {
    ResourceDatabase* database = ResourceDatabase::Instance();
    ResourcePtr root = database != nullptr ? database->FindResource(UriKey("/game", false)) : ResourcePtr();
    if (!root) {
        return false;
    }
    const std::string uid = game.product->GetUid();
    const std::string folder = game.product->fields.installDir;
    const std::string conflict = FindInstallTaskUri(uid, folder);
    if (!conflict.empty()) {
        conflictUri_ = conflict;
        return false;
    }
    // A uid that is no name of its own in the tree is never made a game.
    if (uid.empty() || uid.find('/') != std::string::npos || uid == "." || uid == "..") {
        LogPrintf(kAgentErrorsLog, 0, "Register - Not registering \"%s\": the uid names no resource.\n", uid.c_str());
        return false;
    }
    GameResourcePtr resource(new GameResource(UriKey(uid, true)));
    resource->SetProduct(game.product);
    if (!root->AddChild(ResourcePtr(resource.Get()))) {
        return false;
    }
    LogPrintf(kDuvazLog, 0, "New game %s is registered at %s.\n", uid.c_str(), folder.c_str());
    game.uri = "/game/" + uid;
    database->RequestFlush();
    return true;
}

// A uid not yet known becomes a new game. A known one in the same folder succeeds without a
// change, and one in a different folder is moved there, unless the move operation is not admitted.
bool RegisterGameHandler::RegisterEntry(FoundGame& game) {
    const std::string uid = game.product->GetUid();
    ProductPtr known = GameResource::Find(uid);
    if (!known) {
        return RegisterNewGame(game);
    }
    const std::string folder = game.product->fields.installDir;
    if (SameFolder(known->fields.installDir, folder)) {
        game.uri = "/game/" + uid;
        return true;
    }
    UsageTracker::Instance().ReportError(6, 1);
    OperationPtr operation = Product::BeginOperation(known, kOperationMove);
    if (operation->GetConflictState() != Operation::kAdmitted) {
        conflictUri_ = operation->GetConflictUri();
        return false;
    }
    // The folder is changed while the admitted move operation is still held; it is released below
    // once the change is done.
    known->SetInstallDir(folder);
    // The result and the later refresh must use the registered product, not the candidate that was
    // built for matching.
    game.product = known;
    LogPrintf(kDuvazLog, 0, "%s is moved to %s during register", uid.c_str(), folder.c_str());
    operation.Reset();
    game.uri = "/game/" + uid;
    return true;
}

// Known games are noted, not registered again, and so do not appear in registered_. A marked game
// is taken unless its uid is present. Other folders must also match the wanted region, be neither
// ptr nor beta, and find that region unused: of two unmarked "us" folders, the second is refused
// once the first is registered.
void RegisterGameHandler::RegisterGameList(const std::string& region) {
    std::set<std::string> regions;
    std::set<std::string> uids;
    for (FoundGame& game : found_) {
        const std::string uid = game.product->GetUid();
        const std::string gameRegion = game.product->fields.region;
        bool take = false;
        if (game.kind == FoundGame::kRegistered) {
            regions.insert(gameRegion);
            uids.insert(uid);
        } else if (game.kind == FoundGame::kMarked) {
            take = uids.count(uid) == 0;
        } else if (game.kind == FoundGame::kUnmarked || game.kind == FoundGame::kBadMarker) {
            take = !game.product->fields.ptr && !game.product->fields.beta && gameRegion == region &&
                   regions.count(gameRegion) == 0 && uids.count(uid) == 0;
        }
        // The sets grow after a successful registration, so a failed attempt does not block a
        // later folder with the same uid or region.
        if (take && RegisterNewGame(game)) {
            regions.insert(gameRegion);
            uids.insert(uid);
            registered_.push_back(game);
        }
    }
}

// A game list writes a "games" array, or leaves out untouched when nothing was registered. A
// single product writes the members of its first registered game directly into out.
void RegisterGameHandler::WriteResult(json::Object& out) {
    auto describe = [](const FoundGame& game, json::Object& into) {
        Json::SetString(into, "result_uri", game.uri);
        Json::SetString(into, "region", game.product->fields.region);
        Json::SetString(into, "product_code", game.product->fields.productCode);
        Json::SetString(into, "install_dir", game.product->fields.installDir);
    };
    if (IsGameList()) {
        if (registered_.empty()) {
            return;
        }
        json::Array games;
        for (const FoundGame& game : registered_) {
            json::Object entry;
            describe(game, entry);
            games.Insert(entry);
        }
        out["games"] = games;
        return;
    }
    if (registered_.empty()) {
        LogPrintf(kAgentErrorsLog, 0, "Non-failure RegisterGame with no Build to Report.\n");
        return;
    }
    describe(registered_.front(), out);
}

// Covers the games in registered_, so it does nothing before Run or when no game was registered.
void RegisterGameHandler::RefreshProducts() {
    for (const FoundGame& game : registered_) {
        game.product->RefreshVersionInfo(kRefreshFlags);
    }
}

}  // namespace Duvaz
