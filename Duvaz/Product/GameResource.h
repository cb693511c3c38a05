// "/game/<uid>": every product the agent knows, published under the root "/game". Clients read a
// game with GET (its client form), change a few of its settings with POST and remove it with DELETE;
// the other feature roots find the product of a uid with GameResource::Find. A game whose install
// folder has gone, or whose folder another game claims while it is a migration, is no longer valid:
// it is removed with everything the agent keeps for its uid. While the folder's volume is away
// (IsInstallVolumeAway) the game is hidden instead: nothing is removed and nothing stored changes.
//
// Locks, in order: the save lock, the form lock (a game's GET, POST, save and load one at a time),
// the game lock, the resource database's lock and the composites' child-map locks. The process-wide
// game lock serialises lookups and removals; the product reference has a lock of its own that is
// held for nothing else, so a lookup under the game lock never waits for a form being written (a
// form's pruned sessions may remove resources, and so games). Work on the product is separated by
// operation admission.
//
// Start-up calls RegisterProductServices before "agent.db" is opened: the stored type "game", the
// admission that restored tasks ask for, and the publication of restored sessions.
#pragma once

#include <string>
#include <vector>

#include "Duvaz/Product/Product.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {

class GameResource;
using GameResourcePtr = Zentrova::Lock::RefPtr<GameResource>;

class GameResource : public CompositeResource {
public:
    enum class Validity { kValid, kInvalid, kHidden };

    // Named by the uid (a load from "agent.db" passes the whole URI); no product yet.
    explicit GameResource(const UriKey& key);
    ~GameResource() override;

    // ---- Lookup and validity (static, under the game lock where they remove) -------------------
    // The product of uid while its install folder exists; a game whose folder has gone is removed
    // (unless its volume is away) and none is answered.
    static ProductPtr Find(const std::string& uid);
    // The product a feature root's POST names by its "uid" member, with that uid in *uid. None, and
    // the error written to the response for rootType, when the member is missing (400) or names no
    // product (error 2421).
    static ProductPtr FindPosted(const RequestContext& context, ResourceResponse& response, const char* rootType,
                                 std::string* uid);
    // The install folder exists, the game is no duplicate migration and it has a launch target; a
    // game with no folder is hidden rather than invalid while its volume is away.
    static Validity CheckValidity(GameResource& game);
    static bool IsValid(GameResource& game) { return CheckValidity(game) == Validity::kValid; }
    // "migrate update" (exactly) while another game claims the same install folder.
    static bool IsDuplicateMigration(GameResource& game);
    // The first valid game whose install folder equals folder without regard to case; invalid
    // matches met on the way are removed.
    static GameResourcePtr FindByInstallDir(const std::string& folder);
    // A valid game other than uid has folder as its install folder.
    static bool IsInstallDirTakenByOther(const std::string& folder, const std::string& uid);
    bool IsInstallDirTaken();
    // Appends the install folder of every game under "/game", in the root's child order.
    static void ListInstallDirs(std::vector<std::string>& out);
    // Removes "/game/<uid>" and the child named uid of every feature root but "/uninstall".
    static void Remove(const std::string& uid);
    static void RemoveUri(const std::string& uid, const std::string& uri);

    // ---- The product -------------------------------------------------------------------------------
    void SetProduct(const ProductPtr& product);
    ProductPtr GetProduct();
    void PublishSessions(const ResourcePtr& sessionRoot);

    // ---- Resource slots ----------------------------------------------------------------------------
    // {"game": <stored form>} ({} without a product).
    void SaveState(json::Object& out) override;
    std::string GetTypeName() const override { return "game"; }
    void OnGet(const RequestContext& context, ResourceResponse& response) override;
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
    bool OnDelete(const RequestContext& context, ResourceResponse* response) override;
    // With links the client form under name; without, {"link": URI}.
    void Serialize(json::Object& out, int32_t depth, const std::string& name) override;
    // Makes the product (uid: the resource's name) when there is none and loads the stored form.
    bool LoadState(const json::UnknownElement& saved) override;

    // A client's POST body without "--allowgamepost": the members of the settings a client may change,
    // in order; the first bad member ends the walk with 400 and error 2311.
    void ApplyClientChanges(const json::Object& body, ResourceResponse& response);

private:
    // The product's uid, or the resource's name without a product.
    std::string Uid();

    ProductPtr product_;
    // Guards product_ alone and is held for nothing else, so a lookup under the game lock never waits
    // for a form being written.
    Zentrova::Lock::Mutex referenceLock_;
    // Serialises this game's readers and writers of the product's forms (GET, POST, save, load).
    Zentrova::Lock::Mutex formLock_;
    Zentrova::Lock::Mutex saveLock_;
};

// "/game": lists the games as links; POST and DELETE answer 405.
class GameRootResource : public BaseRootResource {
public:
    explicit GameRootResource(const UriKey& key) : BaseRootResource(key) {}
    std::string GetTypeName() const override { return "gameroot"; }
    void OnPost(const RequestContext& context, ResourceResponse& response) override;
};

// The admission a restored task asks for: the product of uid (GameResource::Find) admits kind; null
// when there is no such game.
OperationPtr BeginOperationForGame(const std::string& uid, int32_t kind);

// The stored type "game", BeginOperationForGame as the task layer's admission (unless one is installed
// already) and the publication of restored sessions after a load. At start-up, before the database is
// opened.
void RegisterProductServices();

}  // namespace Duvaz
