// The game resource through the resource tree's own dispatch, on a live database and collector.
#include "Duvaz/Product/GameResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Persistence/Persistence.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Resource/GarbageCollector.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/AgentOptions.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {
namespace {

// A feature root of a given type name that takes no POST.
class TestRoot : public BaseRootResource {
public:
    // Name and type are given apart, so one class can stand for several roots: the name is the
    // path segment, the type is what GetTypeName reports.
    TestRoot(const std::string& name, std::string type) : BaseRootResource(UriKey(name, true)), type_(std::move(type)) {}
    std::string GetTypeName() const override { return type_; }
    void OnPost(const RequestContext& /*context*/, ResourceResponse& response) override { response.status = 405; }

private:
    std::string type_;
};

// A task resource stand-in: a leaf that saves nothing.
class Leaf : public Resource {
public:
    explicit Leaf(const std::string& name) : Resource(UriKey(name, true)) {}
    void SaveState(json::Object& /*out*/) override {}
};

using ProductTesting::Answer;

class GameResourceTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        // The base class comes first: root_ is its member, and the lines below hang children on
        // it.
        ResourceTreeTest::SetUp();
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        for (const char* name : {"update", "repair", "gamesession", "uninstall"}) {
            // The type is the name with "root" added: "update" is hung at "/update" and reports
            // "updateroot".
            root_->AddChild(ResourcePtr(new TestRoot(name, std::string(name) + "root")));
        }
        // A plain composite and not a TestRoot, so that a child with a game's uid can also exist
        // outside the feature roots.
        agent_ = new CompositeResource(UriKey("agent", true));
        root_->AddChild(agent_);
        agent_->AddChild(ResourcePtr(new Leaf("download")));
        GetAgentOptions().allowGamePost = false;
    }
    void TearDown() override {
        // The options are reached through a free function and outlive the fixture. The value goes
        // back here so that a test which turned it on does not change the next one.
        GetAgentOptions().allowGamePost = false;
        // The fixture's own reference is dropped before the base class takes the tree down.
        agent_.Reset();
        ResourceTreeTest::TearDown();
    }

    // Children named uid under the update, repair and uninstall roots.
    void AddTasks(const std::string& uid) {
        // "/gamesession" is left out; the test that needs a child there adds it itself.
        for (const char* root : {"/update", "/repair", "/uninstall"}) {
            Find(root)->AddChild(ResourcePtr(new Leaf(uid)));
        }
    }

    ResourcePtr agent_;
};

// Lists the member names in the object's own order, so that tests can compare order as well as
// content and ask for the first or last member.
std::vector<std::string> Keys(const json::Object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) {
        keys.push_back(member.name);
    }
    return keys;
}

TEST_F(GameResourceTest, GetAnswersTheClientFormAndTheRootListsLinks) {
    AddGame("m3", "games/m3");
    const Answer answer = Request(kVerbGet, "/game/m3");
    ASSERT_EQ(answer.status, 200) << answer.text;
    json::Object serialized;
    // SerializeDefault writes the product under its uid, while the GET answers the inner object
    // alone. The comparison below therefore looks inside "m3".
    Find("/game/m3")->SerializeDefault(serialized);
    // Read through a const reference, so that operator[] is the const one.
    const json::Object& expected = serialized;
    EXPECT_EQ(Keys(answer.body), Keys(static_cast<const json::Object&>(expected["m3"])));
    EXPECT_EQ(Keys(answer.body).front(), "uid_override");
    EXPECT_EQ(Keys(answer.body).back(), "baseline");

    const Answer listing = Request(kVerbGet, "/game");
    ASSERT_EQ(listing.status, 200);
    // The whole text is compared, so tabs, line breaks and the spaces around the colon are part of
    // what is checked.
    EXPECT_EQ(listing.text, "{\n\t\"m3\" : {\n\t\t\"link\" : \"/game/m3\"\n\t}\n}");
    // The three refusals answer 405: the root takes neither POST nor DELETE, and a game takes no
    // PUT.
    EXPECT_EQ(Request(kVerbPost, "/game", "{}").status, 405);
    EXPECT_EQ(Request(kVerbDelete, "/game").status, 405);
    EXPECT_EQ(Request(kVerbPut, "/game/m3", "{}").status, 405);
}

TEST_F(GameResourceTest, AGameWhoseFolderWasDeletedGoesWithItsTasks) {
    ProductPtr product = AddGame("m3", "games/m3");
    AddGame("other", "games/other");  // the parent folder still holds something
    AddTasks("m3");
    std::filesystem::remove_all(Path("games/m3"));
    // The GET does the removal as a side effect, so it has to come before the lookups below.
    // AddTasks put "m3" under three roots; the update and repair children go, and the one under
    // "/uninstall" stays.
    EXPECT_EQ(Request(kVerbGet, "/game/m3").status, 404);
    EXPECT_FALSE(Find("/game/m3"));
    EXPECT_FALSE(Find("/update/m3"));
    EXPECT_FALSE(Find("/repair/m3"));
    EXPECT_TRUE(Find("/uninstall/m3"));
    // A neighbour in the same parent folder is not touched.
    EXPECT_TRUE(Find("/game/other"));
    EXPECT_FALSE(GameResource::Find("m3"));
}

TEST_F(GameResourceTest, FindAnswersAndRemovesGamesWithoutFolder) {
    ProductPtr product = AddGame("m3", "games/m3");
    AddGame("other", "games/other");
    // Pointers are compared: Find hands out the very product that was added, not an equal copy.
    EXPECT_EQ(GameResource::Find("m3").Get(), product.Get());
    EXPECT_EQ(GameResource::Find("M3").Get(), product.Get());  // URIs match in any letter case
    EXPECT_FALSE(GameResource::Find("nobody"));
    std::filesystem::remove_all(Path("games/m3"));
    // No request comes in between: the lookup itself notices the missing folder and takes the
    // resource out of the tree, as the next line shows.
    EXPECT_FALSE(GameResource::Find("m3"));
    EXPECT_FALSE(Find("/game/m3"));

    // The restored tasks' admission.
    OperationPtr update = BeginOperationForGame("other", kOperationUpdate);
    // The update handle stays alive while the repair is asked for below, and that is what makes
    // the repair collide.
    ASSERT_TRUE(update);
    EXPECT_EQ(update->GetConflictState(), Operation::kAdmitted);
    OperationPtr repair = BeginOperationForGame("other", kOperationRepair);
    // A refusal still comes back as an operation object whose state says so, whereas an unknown
    // game gives a null pointer. Callers have to tell the two apart. "m3" is unknown by now
    // because Find removed it above.
    EXPECT_EQ(repair->GetConflictState(), Operation::kRefused);
    EXPECT_FALSE(BeginOperationForGame("m3", kOperationUpdate));
}

// A game deleted from an otherwise empty folder on a mounted volume is gone, not hidden: the next
// GET removes it with everything the agent keeps for it.
TEST_F(GameResourceTest, AGameDeletedFromAnEmptyFolderIsRemovedAtTheNextGet) {
    ProductPtr product = AddGame("m3", "Games/m3");
    AddTasks("m3");
    // The game is seen once with its folder in place before the folder goes.
    ASSERT_EQ(Request(kVerbGet, "/game/m3").status, 200);
    std::filesystem::remove_all(Path("Games/m3"));
    // Confirms the precondition: with no second game beside it, the parent folder is left empty,
    // unlike in the tests above.
    ASSERT_TRUE(std::filesystem::is_empty(Path("Games")));
    EXPECT_EQ(Request(kVerbGet, "/game/m3").status, 404);
    EXPECT_FALSE(Find("/game/m3"));
    EXPECT_FALSE(Find("/update/m3"));
}

// The mount point a game's folder was seen on is kept in agent.db, so that a game whose volume was
// taken away while the agent was stopped stays hidden.
TEST_F(GameResourceTest, TheMountPointOfTheFolderIsStored) {
    ProductPtr product = AddGame("m3", "Games/m3");
    ASSERT_EQ(Request(kVerbGet, "/game/m3").status, 200);
    json::Object stored;
    product->WriteStoredJson(stored, StoredForm::kDatabase);
    ASSERT_NE(stored.Find("install_mount_point"), stored.end());
    // A fresh product that shares nothing with the first one, so its mount point can come only
    // from the stored JSON.
    ProductPtr loaded(new Product("m3", false));
    loaded->LoadStoredJson(stored);
    EXPECT_EQ(loaded->fields.installMountPoint, product->fields.installMountPoint);
    // Two empty strings would also be equal, so the comparison above proves something only
    // together with this check.
    EXPECT_FALSE(loaded->fields.installMountPoint.empty());
}

// Damage a repair found and left outlives a restart: the next download hashes the data again.
TEST_F(GameResourceTest, DataARepairFoundDamagedStaysToBeCheckedAfterARestart) {
    ProductPtr product = AddGame("m3", "Games/m3");
    // Both values make the round trip. A flag that was not stored would leave the loaded product
    // at its default, which could match one of the two but not both.
    for (bool needsCheck : {true, false}) {
        product->fields.dataNeedsCheck = needsCheck;
        json::Object stored;
        product->WriteStoredJson(stored, StoredForm::kDatabase);
        ProductPtr loaded(new Product("m3", false));
        loaded->LoadStoredJson(stored);
        EXPECT_EQ(loaded->fields.dataNeedsCheck, needsCheck);
    }
}

TEST_F(GameResourceTest, AnUnmountedVolumeHidesItsGameAndAMountedOneBringsItBack) {
    // MountTmpfs answers an empty text on success and otherwise the reason, which becomes the skip
    // message where mounting is not possible.
    const std::string refused = MountTmpfs("volume");
    if (!refused.empty()) {
        GTEST_SKIP() << refused;
    }
    ProductPtr product = AddGame("m3", "volume/m3");
    AddTasks("m3");
    // The game has to be seen on the mounted volume before the volume is taken away.
    ASSERT_EQ(Request(kVerbGet, "/game/m3").status, 200);
    ASSERT_TRUE(Unmount("volume"));
    // While the volume is away, Find and GET answer as if there were no game, yet the resource and
    // its repair task stay in the tree. A deleted folder would have removed both.
    EXPECT_FALSE(GameResource::Find("m3"));
    EXPECT_EQ(Request(kVerbGet, "/game/m3").status, 404);
    EXPECT_TRUE(Find("/game/m3"));
    EXPECT_TRUE(Find("/repair/m3"));
    ASSERT_EQ(MountTmpfs("volume"), "");
    // A new tmpfs starts empty. Without the install made again, the game would count as deleted
    // from a mounted volume, which is the last case of this test.
    MakeInstall("volume/m3");
    // The same product object as before the unmount, so the game was hidden and not removed and
    // loaded again.
    EXPECT_EQ(GameResource::Find("m3").Get(), product.Get());
    EXPECT_EQ(Request(kVerbGet, "/game/m3").status, 200);
    // Mounted, but without the game's folder: it was deleted from the volume, and the game goes.
    std::filesystem::remove_all(Path("volume/m3"));
    EXPECT_EQ(Request(kVerbGet, "/game/m3").status, 404);
    EXPECT_FALSE(Find("/game/m3"));
}

// A client's POST: known keys apply in order; the first bad member ends the walk with 400 and 2311,
// naming the key by "invalid_key" or "invalid_type" as its JSON type decides.
TEST_F(GameResourceTest, ClientChanges) {
    struct Case {
        const char* body;
        int32_t status;
        const char* answer;  // the answer's text
    };
    // The rows pair a body with its exact answer. An unknown key with a string, boolean or array
    // is "invalid_key", with a number "invalid_type"; a known key given null or an object is
    // "invalid_type" too. A refused locale is echoed under its own key, and an array for
    // "active_data_sets" brings the error number alone.
    const Case cases[] = {
        {R"({})", 200, "{}"},
        {R"({"alternate": true})", 200, "{}"},
        {R"({"OPT_IN_FEEDBACK": true, "foo": 1})", 400, "{\n\t\"invalid_type\" : \"foo\",\n\t\"error\" : 2311.000000\n}"},
        {R"({"alternate": true, "foo": "x", "region": "deDE"})", 400,
         "{\n\t\"invalid_key\" : \"foo\",\n\t\"error\" : 2311.000000\n}"},
        {R"({"foo": false})", 400, "{\n\t\"invalid_key\" : \"foo\",\n\t\"error\" : 2311.000000\n}"},
        {R"({"bar": [1]})", 400, "{\n\t\"invalid_key\" : \"bar\",\n\t\"error\" : 2311.000000\n}"},
        {R"({"active_data_sets": []})", 400, "{\n\t\"error\" : 2311.000000\n}"},
        {R"({"alternate": null})", 400, "{\n\t\"invalid_type\" : \"alternate\",\n\t\"error\" : 2311.000000\n}"},
        {R"({"region": {}})", 400, "{\n\t\"invalid_type\" : \"region\",\n\t\"error\" : 2311.000000\n}"},
        {R"({"selected_locale": "frFR"})", 400, "{\n\t\"selected_locale\" : \"frFR\",\n\t\"error\" : 2311.000000\n}"},
        {R"({"selected_locale": "deDE", "selected_asset_locale": "enUS", "uid_override": "m2", "region": "koKR"})", 200,
         "{}"},
        // Locales become part of paths, tags and patch service requests: only [A-Za-z0-9_-]{1,16}.
        {R"({"selected_locale": "en/../US"})", 400,
         "{\n\t\"selected_locale\" : \"en/../US\",\n\t\"error\" : 2311.000000\n}"},
        {R"({"selected_asset_locale": ""})", 400,
         "{\n\t\"selected_asset_locale\" : \"\",\n\t\"error\" : 2311.000000\n}"},
        {R"({"selected_asset_locale": "enUS;x=1"})", 400,
         "{\n\t\"selected_asset_locale\" : \"enUS;x=1\",\n\t\"error\" : 2311.000000\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ProductPtr product = AddGame("m3", "games/m3");
        // The list decides the locale rows: "frFR" is not in it and is refused, "deDE" and "enUS"
        // are in it and pass.
        product->fields.supportedLocales = {"enUS", "deDE"};
        const Answer answer = Request(kVerbPost, "/game/m3", c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.text, c.answer);
        // The admission of the POST is over.
        EXPECT_EQ(product->GetRunningKinds(), std::vector<int32_t>({0}));
    }

    // Members before the bad one stay applied.
    ProductPtr product = AddGame("m3", "games/m3");
    // Traced: "alternate" and "opt_in_feedback" are applied, "foo" ends the walk, and "region"
    // behind it is never reached and stays empty.
    Request(kVerbPost, "/game/m3", R"({"alternate": true, "opt_in_feedback": true, "foo": 1, "region": "deDE"})");
    EXPECT_TRUE(product->fields.alternate);
    EXPECT_TRUE(product->fields.optInFeedback);
    EXPECT_EQ(product->fields.region, "");
    Request(kVerbPost, "/game/m3", R"({"selected_locale": "deDE", "selected_asset_locale": "enUS", "region": "koKR"})");
    EXPECT_EQ(product->fields.selectedLocale, "deDE");
    EXPECT_EQ(product->fields.selectedAssetLocale, "enUS");
    // The region is stored in a short form and not as sent: "koKR" becomes "kr".
    EXPECT_EQ(product->fields.region, "kr");
    // A body that does not parse is answered with 400 as well.
    EXPECT_EQ(Request(kVerbPost, "/game/m3", "not json").status, 400);
}

TEST_F(GameResourceTest, APostMeetsTheRunningOperations) {
    ProductPtr product = AddGame("m3", "games/m3");
    // The operation runs for as long as its handle is held, so the handle is kept in a variable
    // across the request.
    OperationPtr update = Product::BeginOperation(product, kOperationUpdate);
    Answer answer = Request(kVerbPost, "/game/m3", R"({"alternate": true})");
    // A conflict is no HTTP error: the status stays 200, and the body carries 2410 with the URI of
    // the task in the way. A client that looks at the status alone would take the change as
    // applied, though "alternate" is still false.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text, "{\n\t\"conflict_uri\" : \"/update/m3\",\n\t\"error\" : 2410.000000\n}");
    EXPECT_FALSE(product->fields.alternate);
    // Dropping the handle ends the update. Otherwise the next POST would meet it again.
    update.Reset();

    // A running game session does not stand in the way of a POST: the same body is now applied.
    OperationPtr session = Product::BeginOperation(product, kOperationGameSession);
    answer = Request(kVerbPost, "/game/m3", R"({"alternate": true})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.text, "{}");
    EXPECT_TRUE(product->fields.alternate);
}

TEST_F(GameResourceTest, AWholeRecordIsTakenOnlyByADebugBuildWithTheOption) {
    ProductPtr product = AddGame("m3", "games/m3");
    // "expansion_level" is refused in a client's POST but belongs to a whole record, so this one
    // body shows which of the two ways was taken.
    const std::string body = R"({"alternate": true, "expansion_level": 4})";
    EXPECT_EQ(Request(kVerbPost, "/game/m3", body).status, 400);  // without the option: a client's POST
    EXPECT_EQ(product->fields.expansionLevel, 0);
    // "alternate" stands before the refused member and so stays applied, even though the answer
    // was 400.
    EXPECT_TRUE(product->fields.alternate);
    GetAgentOptions().allowGamePost = true;
    const Answer answer = Request(kVerbPost, "/game/m3", body);
    // The option by itself is not enough. In a debug build the record is taken whole; in another
    // build the POST is still treated as a client's, and the log says that the option was ignored.
    if (Util::GetBuildType() == "debug") {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(product->fields.expansionLevel, 4);
    } else {
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(product->fields.expansionLevel, 0);
        EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("--allowgamepost is ignored"), std::string::npos);
    }
}

TEST_F(GameResourceTest, DeleteUninstallsTheGameAndRemovesItFromTheAgent) {
    ProductPtr product = AddGame("m3", "games/m3");
    AddTasks("m3");
    // AddTasks leaves this root out, and the test has to show that a game session's child goes as
    // well.
    Find("/gamesession")->AddChild(ResourcePtr(new Leaf("m3")));
    // A running repair blocks the deletion: the answer names it with 2410, and the game stays in
    // the tree.
    OperationPtr repair = Product::BeginOperation(product, kOperationRepair);
    Answer answer = Request(kVerbDelete, "/game/m3");
    EXPECT_EQ(answer.status, 200);
    // Here "error" comes before "conflict_uri", the reverse of the POST's answer. The text is
    // compared exactly, so the order counts.
    EXPECT_EQ(answer.text, "{\n\t\"error\" : 2410.000000,\n\t\"conflict_uri\" : \"/repair/m3\"\n}");
    EXPECT_TRUE(Find("/game/m3"));
    repair.Reset();

    // With the repair released the deletion goes through. It takes the game, its update and game
    // session children and the install folder; the child under "/uninstall" and the parent folder
    // "games" stay.
    answer = Request(kVerbDelete, "/game/m3");
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(Find("/game/m3"));
    EXPECT_FALSE(Find("/update/m3"));
    EXPECT_FALSE(Find("/gamesession/m3"));
    EXPECT_TRUE(Find("/uninstall/m3"));
    EXPECT_FALSE(std::filesystem::exists(Path("games/m3")));
    EXPECT_TRUE(std::filesystem::exists(Path("games")));
    EXPECT_EQ(Request(kVerbGet, "/game/m3").status, 404);
}

// Only feature roots lose their child of the uid: a game named like a child of "/agent" leaves it.
TEST_F(GameResourceTest, RemovalTouchesOnlyTheFeatureRoots) {
    AddGame("download", "games/download");
    // The uid is also the name of the leaf under "/agent", so a removal that searched the whole
    // tree for it would take the wrong one too.
    GameResource::Remove("download");
    EXPECT_FALSE(Find("/game/download"));
    EXPECT_TRUE(Find("/agent/download"));
}

TEST_F(GameResourceTest, InstallFoldersClaimedTwice) {
    // The third argument is the update method; "migrate update" is what marks this game as the one
    // to give way below.
    ProductPtr migrate = AddGame("old", "games/m3", "migrate update");
    ProductPtr current(new Product("new", false));
    // Built by hand rather than with AddGame's path, so that the same folder is claimed in another
    // spelling.
    current->SetInstallDir(Path("GAMES/M3"));
    current->fields.binaryLaunchPath = "Game.app";
    current->fields.updateMethod = "patch on demand";
    // The folder is spelled in another letter case: the file layer finds it all the same.
    AddGameOf(current);
    AddGame("elsewhere", "games/other");

    // The uid is the asker's own and does not count against it. "old" and "new" each find the
    // other in the shared folder, a trailing slash changes nothing, and "elsewhere" is alone in
    // its folder.
    EXPECT_TRUE(GameResource::IsInstallDirTakenByOther(Path("games/m3"), "old"));
    EXPECT_TRUE(GameResource::IsInstallDirTakenByOther(Path("games/m3/"), "new"));
    EXPECT_FALSE(GameResource::IsInstallDirTakenByOther(Path("games/other"), "elsewhere"));
    std::vector<std::string> folders;
    GameResource::ListInstallDirs(folders);
    // Three games give three entries: the shared folder is listed for both of its games and not
    // merged into one.
    EXPECT_EQ(folders.size(), 3u);

    // The migration is the duplicate: its next GET removes it, and the other game stays.
    EXPECT_EQ(Request(kVerbGet, "/game/old").status, 404);
    EXPECT_FALSE(Find("/game/old"));
    EXPECT_EQ(Request(kVerbGet, "/game/new").status, 200);
    // A third spelling of the folder. With "old" gone the lookup can only mean "new", which the
    // pointer comparison confirms.
    GameResourcePtr found = GameResource::FindByInstallDir(Path("Games/M3"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetProduct().Get(), current.Get());
    EXPECT_FALSE(GameResource::FindByInstallDir(Path("games/none")));
}

TEST_F(GameResourceTest, AGameWithoutLaunchTargetIsInvalid) {
    ProductPtr product = AddGame("m3", "games/m3", "simple update");
    // The install folder is there, but the launch target named here is not. That alone makes the
    // GET answer 404 and remove the game.
    product->fields.binaryLaunchPath = "Missing.app";
    EXPECT_EQ(Request(kVerbGet, "/game/m3").status, 404);
    EXPECT_FALSE(Find("/game/m3"));
}

TEST_F(GameResourceTest, SavedStateAndLoad) {
    ProductPtr product = AddGame("m3", "games/m3");
    json::Object savedState;
    Find("/game/m3")->SaveState(savedState);
    const json::Object& saved = savedState;
    // The product is wrapped in a single member "game", which is also the stored type name.
    // LoadState below is given what lies inside this member, not the whole object.
    ASSERT_EQ(Keys(saved), std::vector<std::string>({"game"}));
    const json::Object& stored = static_cast<const json::Object&>(saved["game"]);
    EXPECT_EQ(Keys(stored).front(), "uid_override");

    // The uid comes from the last part of the resource's URI and not from the stored data: the
    // state of "m3" loaded at "/game/m4" gives a product "m4" with the install folder of "m3".
    GameResourcePtr loaded(new GameResource(UriKey("/game/m4", false)));
    ASSERT_TRUE(loaded->LoadState(saved["game"]));
    ASSERT_TRUE(loaded->GetProduct());
    EXPECT_EQ(loaded->GetProduct()->GetUid(), "m4");
    EXPECT_EQ(loaded->GetProduct()->fields.installDir, product->fields.installDir);
    json::Object emptyState;
    // No product was set or loaded here. SaveState still writes "game", as an empty object.
    GameResourcePtr bare(new GameResource(UriKey("m5", true)));
    bare->SaveState(emptyState);
    const json::Object& empty = emptyState;
    EXPECT_EQ(Keys(static_cast<const json::Object&>(empty["game"])), std::vector<std::string>());
}

// Stands in for the factories that rebuild stored tasks. The returned pointer is made from the raw
// one, so both share the object's own count, and the handler survives the end of the local
// pointer.
AsyncHandlerPtr MakeStoredUpdate(const std::string& uid, const json::Object& /*config*/) {
    AsyncTesting::TestHandlerPtr handler(new AsyncTesting::TestHandler("Update " + uid, true, nullptr));
    handler->requeue_ = false;
    return AsyncHandlerPtr(handler.Get());
}

// Wants every task, so that a task missing after the restore was dropped by its admission and not
// for lack of interest.
bool EveryTaskIsWanted(const ResourcePtr& /*agent*/, const std::string& /*uri*/) { return true; }

// The product model installs itself for "agent.db": the stored type "game" and the admission that
// restored tasks ask for. A restored update is admitted by its game's product; tasks of an unknown
// game, or of a game busy with another operation, are dropped.
TEST_F(GameResourceTest, RestoredTasksAreAdmittedByTheirProducts) {
    // The fixture's database is closed first, because this test opens its own file. The admission
    // function is cleared so that the check below proves that RegisterProductServices set it.
    ResourceDatabase::Shutdown();
    SetBeginOperation(nullptr);
    RegisterProductServices();
    EXPECT_EQ(GetBeginOperation(), &BeginOperationForGame);
    // The type is asked for as "Game" although it is stored as "game": the lookup does not depend
    // on letter case.
    EXPECT_NE(dynamic_cast<GameResource*>(Persistence::CreateResource("Game", "/game/x").Get()), nullptr);
    Persistence::Install();
    Persistence::SetTaskInterestCheck(EveryTaskIsWanted);
    RegisterHandlerFactory("update", MakeStoredUpdate);
    RegisterHandlerFactory("hdfile_repairondemand", MakeStoredUpdate);

    // Made before the file is written, because the folder's path is spliced into the JSON between
    // two raw string pieces.
    const std::string install = MakeInstall("games/m3");
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when it is opened below.
    std::ofstream(Path("restore.db")) << R"({
        "/agent": {"resource": {"composite": []}, "links": ["/agent"]},
        "/game": {"resource": {"gameroot": ["m3"]}, "links": ["/game"]},
        "/game/m3": {"resource": {"game": {"install_dir": ")" + install + R"(", "binary_launch_path": "Game.app",
                     "update_method": "patch on demand", "product": "m3"}}, "links": ["/game/m3"]},
        "/update/m3": {"resource": {"async_task": {"type": "update", "uid": "m3"}}, "links": ["/update/m3"]},
        "/repair/m3": {"resource": {"async_task": {"type": "hdfile_repairondemand", "uid": "m3"}},
                       "links": ["/repair/m3"]},
        "/update/nobody": {"resource": {"async_task": {"type": "update", "uid": "nobody"}},
                           "links": ["/update/nobody"]}})";
    database_ = ResourceDatabase::Open(Path("restore.db").c_str(), false, true, true);
    ASSERT_NE(database_, nullptr);
    Persistence::RestorePending(*database_);

    ProductPtr product = GameResource::Find("m3");
    ASSERT_TRUE(product);
    // Kind 0 is the game itself and 2 the restored update. The repair found its game busy with
    // that update, and "nobody" has no game, so neither task is in the tree further down.
    EXPECT_EQ(product->GetRunningKinds(), std::vector<int32_t>({0, 2}));
    auto* update = dynamic_cast<AsyncTaskResource*>(Find("/update/m3").Get());
    ASSERT_NE(update, nullptr);
    ASSERT_TRUE(update->GetHandler());
    // The admission travels with the task: the handler holds the operation, which keeps the update
    // running for the product.
    OperationPtr held = update->GetHandler()->GetOperation();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->GetKind(), kOperationUpdate);
    held.Reset();
    EXPECT_FALSE(Find("/repair/m3"));
    EXPECT_FALSE(Find("/update/nobody"));

    // These registrations are not tied to the fixture and would otherwise still be in force in
    // later tests.
    RegisterHandlerFactory("update", nullptr);
    RegisterHandlerFactory("hdfile_repairondemand", nullptr);
    Persistence::SetTaskInterestCheck(nullptr);
    ResourceDatabase::SetLoadFunction(nullptr);
    ResourceDatabase::SetSaveFunction(nullptr);
}

// Requests of several workers on one game at once, beside lookups, admissions and saves: every one is
// answered, and afterwards only the game kind runs.
TEST_F(GameResourceTest, ConcurrentRequestsOnOneGame) {
    ProductPtr product = AddGame("m3", "games/m3");
    ResourcePtr game = Find("/game/m3");
    // The workers only count; the checks are made on the main thread after the join, where a
    // failure is reported once.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker) {
        workers.emplace_back([&, worker] {
            for (int i = 0; i < 100; ++i) {
                // The worker's number shifts the start: at i = 0 worker 0 sends a GET while worker
                // 3 asks for an admission. Over 100 rounds a worker runs each of the five cases 20
                // times, so different cases keep meeting.
                switch ((worker + i) % 5) {
                    case 0:
                        failures += Request(kVerbGet, "/game/m3").status != 200;
                        break;
                    case 1:
                        failures += Request(kVerbPost, "/game/m3",
                                            i % 2 != 0 ? R"({"alternate": true, "region": "deDE"})"
                                                       : R"({"alternate": false, "region": "enUS"})")
                                        .status != 200;
                        break;
                    case 2:
                        failures += !GameResource::Find("m3");
                        break;
                    case 3:
                        // The handle is a temporary and is released at the end of the statement,
                        // so no version operation is left running for the check after the join.
                        failures += !BeginOperationForGame("m3", kOperationVersion);
                        break;
                    default: {
                        json::Object saved;
                        game->SaveState(saved);
                        // A save made in the middle of a POST must still hold exactly the one
                        // member "game".
                        failures += saved.Size() != 1;
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(product->GetRunningKinds(), std::vector<int32_t>({0}));
    // Which POST came last is open, but the region must be one of the two whole values: "deDE" is
    // stored as "eu" and "enUS" as "us".
    EXPECT_TRUE(product->fields.region == "eu" || product->fields.region == "us");
}

}  // namespace
}  // namespace Duvaz
