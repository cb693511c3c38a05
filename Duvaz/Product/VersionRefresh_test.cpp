// The version refresh against an in-process patch service, with the versioners' clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/Elevated/PermissionWalk.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Product/OnDemandServices.h"
#include "Duvaz/Product/Product.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Product/StreamingState.h"
#include "Duvaz/Versioning/OnDemandVersioner.h"
#include "Duvaz/Versioning/ToolVersioner.h"
#include "Duvaz/Versioning/VersioningTestSupport.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"
#include "System/Streaming/PartialFile.h"

namespace Duvaz {
namespace {

using Testing::AnswerRecord;
using Testing::FakePatchService;
using Testing::Md5Hex;
using Testing::Reply;

// The test clock counts in nanoseconds, so whole seconds are multiples of this.
constexpr int64_t kSecond = 1000000000;
// Stands still unless a test moves it, so a versioner's answer stays recent however long a test
// runs. It is not put back between tests, which therefore may rely on differences but not on its
// absolute value.
std::atomic<int64_t> g_now{1000 * kSecond};
int64_t TestNow() { return g_now.load(); }

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Document(const std::string& records) { return "<version program=\"x\">" + records + "</version>"; }

// The common ground of the refresh tests: a patch service inside the process, a clock under the
// test's control, and games in folders of their own. The clock, the permission hooks and the
// archive opener are process-wide, so what a test sets there would reach the next one unless
// TearDown undid it.
class RefreshTest : public ProductTesting::FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        Testing::UseQuickDownloads();
        RemoteVersioner::SetClock(&TestNow);
    }
    // Resets the hooks and the opener even for tests that never set them. A test that stops early
    // at a failed ASSERT needs no cleanup of its own this way.
    void TearDown() override {
        RemoteVersioner::SetClock(nullptr);
        SetPermissionWalkHooks(nullptr);
        SetProductArchiveOpener(ProductArchiveOpener());
        FolderTest::TearDown();
    }

    // A game whose version binary reports build (none: no version to read).
    ProductPtr Game(const std::string& method, int32_t build = -1) {
        // The counter gives each game its own folder, so one test can hold several games with
        // different builds.
        const std::string install = MakeInstall("game-" + std::to_string(++games_));
        if (build >= 0) {
            // MakeInstall returns a full path while WriteFile wants one below folder_, so the
            // folder's name and the slash after it are cut off. The build is the last of the four
            // version parts: 20 is written as 1.0.0.20.
            WriteFile(install.substr(folder_.size() + 1) + "/Game.app/Contents/Info.plist",
                      "<plist><dict><key>ZentrovaFileVersion</key><string>1.0.0." + std::to_string(build) +
                          "</string></dict></plist>");
        }
        // The permission check wants every file readable, writable and runnable.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(install)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
        }
        // Every game gets the uid "g", which is why the log checks below look for 'g'.
        ProductPtr product = MakeProduct("g", install, method);
        product->SetInstallDir(install);
        product->fields.patchUrl = service_.PatchUrl();
        product->fields.selectedLocale = "enUS";
        product->fields.installedLocales = {"enUS"};
        return product;
    }

    // The tool versioner's answer: content servers, patch information, blob instructions.
    std::string ToolDocument(const std::string& patch, const std::string& blob = "") {
        // The patch record holds the build as the third of its fields, so "inc;full;20;1;1"
        // announces build 20. With the default blob the answer names no game blob, and no download
        // follows.
        return Document(AnswerRecord("Rero", "cdn", service_.Host()) + AnswerRecord("Rero", "cfg", "") +
                        AnswerRecord("m3", "Mac", patch) + AnswerRecord("m3", "blob", blob));
    }
    // A game blob served under the digest of served (the text itself unless told otherwise); the blob
    // record's value naming it.
    std::string ServeGameBlob(const std::string& text, const std::string& served = std::string()) {
        // The digest and the path come from text even when other bytes are served. Passing served
        // therefore makes a download that arrives but does not match its digest.
        const std::string digest = Md5Hex(text);
        service_.Serve("/blobs/m3_game_" + digest + ".blob", served.empty() ? text : served);
        // Three fields: the folder's URL, a digest left at zero so that nothing is fetched for it,
        // and the digest of the game blob.
        return service_.Url("/blobs") + ";" + std::string(32, '0') + ";" + digest;
    }
    // The service under another name: another source for the versioners.
    std::string OtherPatchUrl() const {
        // Takes just the port from the service's host and puts another host name before it.
        // Requests still reach the same service, but the text of the URL differs, and that makes
        // it another source.
        return "http://localhost:" + service_.Host().substr(service_.Host().find(':') + 1) + "/patch";
    }
    // The version queries go out as POST and the documents are fetched with GET, so the two counts
    // tell asking from downloading. Both run over the whole test, so a later step compares against
    // an earlier count or the running total.
    int Posts() { return static_cast<int>(service_.PostBodies().size()); }
    int Gets() {
        int count = 0;
        for (const auto& request : service_.Requests()) {
            count += request.method == "GET" ? 1 : 0;
        }
        return count;
    }

    FakePatchService service_;
    int games_ = 0;
};

// ---- The tool versioner's answer -------------------------------------------------------------------

TEST_F(RefreshTest, AToolAnswerSetsTheCurrentVersionAndThePlayableState) {
    // Each row gives the two builds and the playable state before, then the state and the current
    // version expected after. For 30 against 20 the state is left alone, hence two rows with
    // opposite starts, while the current version still becomes 20, the remote build.
    const struct {
        int32_t local;
        int32_t remote;
        bool playableBefore;
        bool playableAfter;
        int32_t current;
    } cases[] = {
        {20, 20, false, true, 20},   // up to date
        {10, 20, true, false, 20},   // behind
        {30, 20, false, false, 20},  // ahead of a real remote build: nothing changes
        {30, 20, true, true, 20},
        {30, 0, false, true, 30},    // no remote build: the local one stands
        {30, -1, false, true, 30},
        {-1, 0, false, true, 1},     // no local version: the variant stands in
    };
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.local) + " against " + std::to_string(c.remote);
        service_.AnswerPosts(ToolDocument("inc;full;" + std::to_string(c.remote) + ";1;1"));
        // A new product for each row has no versioner yet, so each row asks the service although
        // the clock never moves.
        ProductPtr product = Game(kSimpleUpdate, c.local);
        product->fields.playable = c.playableBefore;
        EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery), 0) << label;
        EXPECT_EQ(product->fields.playable, c.playableAfter) << label;
        EXPECT_EQ(product->fields.currentVersion, c.current) << label;
    }
    // The reported build is the local one.
    EXPECT_NE(service_.PostBodies().front().find("component=\"Mac\" version=\"20\""), std::string::npos);
}

TEST_F(RefreshTest, AToolAnswerFetchesTheGameBlobOnlyWhenItsDigestIsNew) {
    // Both members differ from what the product starts with, so finding them in the fields proves
    // that the blob was applied and not just stored.
    const std::string blob = R"({"config": {"update_identifier": "from-blob", "use_old_updater": false}})";
    const std::string record = ServeGameBlob(blob);
    service_.AnswerPosts(ToolDocument("inc;full;20;1;1", record));
    ProductPtr product = Game(kSimpleUpdate, 20);
    product->fields.playable = true;
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_EQ(Gets(), 1) << "the game blob alone";
    EXPECT_EQ(product->config.gameData, blob);
    char hex[33];
    Util::DigestToHex(product->config.gameDataHash.data(), hex, sizeof(hex));
    EXPECT_EQ(std::string(hex), Md5Hex(blob));
    EXPECT_EQ(product->fields.updateIdentifier, "from-blob");
    EXPECT_FALSE(product->fields.useOldUpdater);
    // The builds are equal, which alone would make the game playable. The new digest is handled
    // after that comparison and so has the last word.
    EXPECT_FALSE(product->fields.playable) << "a new blob makes the game unplayable";

    // The same digest again: nothing fetched, nothing reset.
    product->fields.playable = true;
    // The stale flag forces a second query on a clock that stands still. The answer carries the
    // digest already stored, so the count of GETs stays at one.
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshStale), 0);
    EXPECT_EQ(Posts(), 2);
    EXPECT_EQ(Gets(), 1);
    EXPECT_TRUE(product->fields.playable);

    // A blob whose bytes are not what its digest says: 2211, the product keeps its blob.
    service_.AnswerPosts(ToolDocument("inc;full;20;1;1", ServeGameBlob("{\"config\": {}}", "{\"other\": 1}")));
    // The other bytes are served under the digest of the first text, so the download fails. The
    // playable state was cleared before it, while the stored blob and its digest are replaced only
    // after a success.
    EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshStale), kRefreshApplyFailed);
    EXPECT_EQ(product->config.gameData, blob);
    EXPECT_FALSE(product->fields.playable);
    // An all-zero digest fetches nothing.
    service_.AnswerPosts(ToolDocument("inc;full;20;1;1", service_.Url("/blobs") + ";;"));
    // Earlier steps have already made GETs, so the count is taken here and compared after the
    // refresh instead of being written as a fixed number.
    const int gets = Gets();
    EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshStale), 0);
    EXPECT_EQ(Gets(), gets);
}

TEST_F(RefreshTest, AnAnswerIsReusedForSixtySeconds) {
    service_.AnswerPosts(ToolDocument("inc;full;20;1;1"));
    ProductPtr product = Game(kSimpleUpdate, 20);
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery), 0);
    // Holding a reference keeps this versioner alive to the end of the test. Otherwise its memory
    // could be reused for the later one, and the comparison of addresses at the end would mean
    // nothing.
    const RemoteVersionerPtr cached = product->versioner;
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_EQ(Posts(), 1);
    // The answer is 59 seconds old here and still used. The next step of two seconds makes it 61,
    // past the limit, and the query is sent again.
    g_now += 59 * kSecond;
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_EQ(Posts(), 1);
    g_now += 2 * kSecond;
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_EQ(Posts(), 2);
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshStale), 0);
    EXPECT_EQ(Posts(), 3) << "a stale answer is asked again at once";
    EXPECT_EQ(product->versioner.Get(), cached.Get()) << "the same source keeps its versioner";

    // Another patch URL is another source: a new versioner, which has to ask.
    product->fields.patchUrl = OtherPatchUrl();
    // No time has passed and no stale flag is given, so the fourth POST can come only from the new
    // versioner having no answer yet.
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_EQ(Posts(), 4);
    EXPECT_NE(product->versioner.Get(), cached.Get());
}

// Each answer's game blob moves the patch URL to the other of two texts for the service, so each one
// makes a new versioner that has to ask again.
TEST_F(RefreshTest, TheRoundsEndAfterFiveQueriesOnlyWhenTheSourceKeepsSwitching) {
    const std::string urls[] = {service_.PatchUrl(), OtherPatchUrl()};
    // An odd n names the other URL and an even n the original one. The number in update_regex
    // gives each blob its own text, and with it its own digest and path on the service.
    auto switchTo = [&](int n) {
        return ToolDocument("inc;full;20;1;1", ServeGameBlob("{\"config\": {\"patch_url\": \"" + urls[n % 2] +
                                                             "\", \"update_regex\": \"" + std::to_string(n) + "\"}}"));
    };
    // Four switches use four queries, and the fifth repeats the last blob, so its versioner stays
    // recent and the refresh succeeds. With five switches the fifth answer still brings a new
    // versioner, and the limit ends the refresh before a sixth POST.
    const struct {
        const char* what;
        int switches;
        int32_t result;
        int posts;
    } cases[] = {
        {"settles after one switch", 1, 0, 2},
        {"the fifth query settles", 4, 0, 5},
        {"keeps switching", 5, kRefreshNoVersioner, 5},
        {"switches on and on", 9, kRefreshNoVersioner, 5},
    };
    for (const auto& c : cases) {
        std::vector<Reply> replies;
        // Starts at 1 because the game begins with the first URL; an answer for 0 would name the
        // URL in use and switch nothing.
        for (int n = 1; n <= c.switches; ++n) {
            replies.push_back(Reply::Ok(switchTo(n)));
        }
        replies.push_back(replies.back());  // the same blob again: no switch
        // The service counts across the rows, so each row is measured from its own starting count.
        const int before = Posts();
        service_.AnswerPosts(replies);
        ProductPtr product = Game(kSimpleUpdate, 20);
        EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery), c.result) << c.what;
        EXPECT_EQ(Posts() - before, c.posts) << c.what;
    }
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("PatchService Query looping exceeded limit for 'g'."),
              std::string::npos);
}

TEST_F(RefreshTest, FailuresOfTheQueryRounds) {
    // Both attempts of a query fail.
    service_.AnswerPosts({Reply::Status(500)});
    ProductPtr product = Game(kSimpleUpdate, 20);
    // Callers get one code for a failed query, whatever went wrong; the query's own result goes to
    // the usage report alone.
    EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery), kRefreshQueryFailed);
    EXPECT_EQ(Posts(), 2);
    // An answer that is no document.
    service_.AnswerPosts("not a version document");
    // No stale flag is needed for this second try. A failed query leaves no recent answer behind,
    // so the same versioner asks again.
    EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery), kRefreshQueryFailed);
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog)
                  .find("PatchService communication - Failed to get remote version info for 'g'."),
              std::string::npos);

    // A locale that cannot go into a request: no versioner, nothing sent.
    const int posts = Posts();
    ProductPtr onDemand = Game(kPatchOnDemand);
    // GetOnDemandQuery refuses this locale, GetVersioner then returns null, and the refresh ends
    // before the first round.
    onDemand->fields.selectedLocale = "en;US";
    EXPECT_EQ(onDemand->RefreshVersionInfo(kRefreshQuery), kRefreshNoVersioner);
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("Failed to initialize versioner for 'g'."), std::string::npos);
    EXPECT_EQ(Posts(), posts);

    // Methods the agent does not version ask nothing and succeed.
    for (const char* method : {kManualUpdate, "custom"}) {
        // These methods get the unsupported versioner. Even with the stale flag set, the refresh
        // has to come to an end with success and without sending anything.
        ProductPtr other = Game(method);
        EXPECT_EQ(other->RefreshVersionInfo(kRefreshQuery | kRefreshStale), 0) << method;
        EXPECT_NE(dynamic_cast<UnsupportedVersioner*>(other->versioner.Get()), nullptr) << method;
    }
    EXPECT_EQ(Posts(), posts);
}

// With no flags the permissions are still checked and the local build is still compared with the
// current version. Build 5 against 5 keeps the game playable, and 5 against 6 does not.
TEST_F(RefreshTest, WithoutStepsOnlyThePlayableChecksRun) {
    ProductPtr product = Game(kPatchOnDemand, 5);
    product->fields.playable = true;
    product->fields.currentVersion = 5;
    EXPECT_EQ(product->RefreshVersionInfo(0), 0);
    EXPECT_TRUE(product->fields.playable);
    product->fields.currentVersion = 6;
    EXPECT_EQ(product->RefreshVersionInfo(0), 0);
    EXPECT_FALSE(product->fields.playable) << "the local build is below the current version";
    // The versioner is made only on the query path, so a refresh without that flag must leave it
    // null.
    EXPECT_FALSE(product->versioner);
    EXPECT_EQ(Posts(), 0);
}

// ---- The install folder's permissions ---------------------------------------------------------------

TEST_F(RefreshTest, TheFilesARefreshWritesNeverFailTheChecksOfTheNext) {
    service_.AnswerPosts(ToolDocument("inc;full;20;1;1"));
    ProductPtr product = Game(kSimpleUpdate, 20);
    product->fields.manifestFilePath = "Data/m3.mfil";
    std::filesystem::create_directories(product->MakeFullPath("Data"));
    // Game set the permission bits before this folder existed, so it needs them separately.
    // Without them the folder itself could fail the check and hide what the test is about.
    std::filesystem::permissions(product->MakeFullPath("Data"), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    // Builds 20 and 20 make the game playable, then the manifest file is written and the streaming
    // check runs on it. The game has to come out of all three steps still playable.
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshMfil), 0);
    ASSERT_TRUE(std::filesystem::exists(product->GetManifestFilePath()));
    ASSERT_TRUE(product->fields.playable);
    EXPECT_TRUE(CheckPermissionsIfExists(product->fields.installDir.c_str(), 10));
    // The next refresh only checks the folder, its own ".mfil" in it: the game stays playable.
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshMfil), 0);
    // The clock has not moved, so the second refresh used the cached answer. The state stayed
    // playable because its checks passed, not because a new answer restored it.
    EXPECT_EQ(Posts(), 1);
    EXPECT_TRUE(product->fields.playable);
}


struct PermissionScript {
    static bool NoAccess(const char*, uint32_t) { return false; }
    static int32_t RepairFails(const std::string&, const std::string&) { return 4; }  // the elevated run failed
    static int32_t AttributesFail(const std::string&, uint32_t) { return 4; }
};
// One function serves both repair entries, so whichever kind of repair the walk picks, it fails.
const PermissionWalkHooks kFailingRepairs = {&PermissionScript::NoAccess, &PermissionScript::RepairFails,
                                             &PermissionScript::RepairFails, &PermissionScript::AttributesFail};

TEST_F(RefreshTest, AnInstallFolderWhosePermissionsCannotBeRepairedEndsTheRefresh) {
    SetPermissionWalkHooks(&kFailingRepairs);
    service_.AnswerPosts(ToolDocument("inc;full;20;1;1"));
    ProductPtr product = Game(kSimpleUpdate, 20);
    product->fields.playable = true;
    // The expected code comes from a direct call with the depth the refresh uses, so the test
    // depends on the refresh passing the code through and not on its value.
    const int32_t repair = FixPermissionsIfExists(product->fields.installDir.c_str(), 10);
    ASSERT_NE(repair, 0);
    EXPECT_EQ(product->RefreshVersionInfo(kRefreshEverything), repair);
    EXPECT_FALSE(product->fields.playable);
    // The failed repair returned before the query, so nothing was sent even though every step had
    // been asked for.
    EXPECT_EQ(Posts(), 0);

    // Only checked: the game becomes unplayable and the refresh goes on.
    product->fields.playable = true;
    // Without the permission flag a failed check only clears the playable state. The query then
    // brings build 20 for a local 20, which sets it again.
    EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_EQ(Posts(), 1);
    EXPECT_TRUE(product->fields.playable) << "the answer made it playable again";
    product->fields.playable = true;
    // The same failed check with no query after it, so nothing makes the game playable again.
    EXPECT_EQ(product->RefreshVersionInfo(0), 0);
    EXPECT_FALSE(product->fields.playable);
}

// ---- The on-demand versioner's answer ------------------------------------------------------------------

class OnDemandRefreshTest : public RefreshTest {
protected:
    // The configuration XML served under its MD5, and the on-demand answer naming it with the build and
    // the two digests; the game blob when given.
    void Answer(const std::string& xml, int32_t build, const std::string& blob = "{\"config\": {}}",
                const std::string& torrent = "torrent-1", const std::string& mfil = "mfil-1") {
        // ServeNamed puts the MD5 of the text into the file name, and the product takes the
        // configuration's digest from there. A changed text thus changes both the URL and the
        // digest.
        const std::string path = service_.ServeNamed("/config/", "m3-config-", ".xml", xml);
        AnswerWithUrl(service_.Url(path), build, blob, torrent, mfil);
    }
    // Takes the URL as it stands, so a test can name a configuration file without a digest in its
    // name.
    void AnswerWithUrl(const std::string& configUrl, int32_t build, const std::string& blob,
                       const std::string& torrent = "torrent-1", const std::string& mfil = "mfil-1") {
        // The record stands under the locale that Game selects. Its fields are the configuration
        // URL, the torrent digest, the mfil digest and the build, in that order.
        service_.AnswerPosts(Document(
            AnswerRecord("Rero", "cdn", service_.Host()) +
            AnswerRecord("m3", "enUS", configUrl + ";" + Md5Hex(torrent) + ";" + Md5Hex(mfil) + ";" +
                                           std::to_string(build)) +
            AnswerRecord("m3", "blob", ServeGameBlob(blob))));
    }
    // The marker changes nothing the tests look at, but it changes the text and so its MD5.
    // Another marker therefore stands for a new configuration file.
    std::string Xml(int32_t marker = 0) const {
        return "<config><version product=\"m3\"><server id=\"cdn\" url=\"" + service_.Url("/cdn") +
               "\"/><setting name=\"marker\" value=\"" + std::to_string(marker) + "\"/></version></config>";
    }
    // A game whose installed build is local (the build the answers name, unless told otherwise).
    ProductPtr OnDemandGame(int32_t local = 15) {
        // The product starts at build 1, below the builds the answers name, so an adopted record
        // shows at once. The install itself reports local, which by default matches the usual
        // answer of 15 and passes the closing comparison of builds.
        ProductPtr product = Game(kPatchOnDemand, local);
        product->config.build = 1;
        product->fields.currentVersion = 1;
        product->fields.manifestFilePath = "Data/m3.mfil";
        product->fields.torrentFilePath = "Data/m3.torrent";
        // The manifest and the torrent are both written below this folder.
        std::filesystem::create_directories(product->MakeFullPath("Data"));
        return product;
    }
    // Counts the GETs whose path begins with prefix; searching backwards from position 0 can match
    // nowhere but at the start.
    int Fetches(const std::string& prefix) {
        int count = 0;
        for (const auto& request : service_.Requests()) {
            count += request.method == "GET" && request.target.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }
};

TEST_F(OnDemandRefreshTest, ANewRecordIsFetchedAndAdopted) {
    const std::string blob = R"({"config": {"update_identifier": "od"}})";
    Answer(Xml(), 15, blob);
    ProductPtr product = OnDemandGame();
    product->fields.playable = true;
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_EQ(product->config.build, 15);
    EXPECT_EQ(product->fields.currentVersion, 15);
    EXPECT_FALSE(product->fields.playable) << "another build";
    ASSERT_EQ(product->config.servers.size(), 1u);
    // The XML names the server without a slash at its end, and the parsed configuration adds one.
    EXPECT_EQ(product->config.servers[0].url, service_.Url("/cdn/"));
    EXPECT_NE(product->config.configUrl.find("/config/m3-config-"), std::string::npos);
    EXPECT_EQ(product->config.gameData, blob);
    EXPECT_EQ(product->fields.updateIdentifier, "od");
    EXPECT_EQ(Fetches("/config/"), 1);
    EXPECT_EQ(Fetches("/blobs/m3_game_"), 1);
    // The middle field of the blob record is a zero digest, so the install blob must not be asked
    // for.
    EXPECT_EQ(Fetches("/blobs/m3_install_"), 0);

    // The same answer again: nothing is fetched.
    product->fields.playable = true;
    // All digests and the build equal the adopted ones, so both documents are skipped and the
    // playable state set just above survives.
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshStale), 0);
    EXPECT_EQ(Posts(), 2);
    EXPECT_EQ(Fetches("/config/"), 1);
    EXPECT_EQ(Fetches("/blobs/"), 1);
    EXPECT_TRUE(product->fields.playable);

    // Only the blob changed: only the blob is fetched.
    Answer(Xml(), 15, R"({"config": {"update_identifier": "od2"}})");
    // The build and the configuration digest are unchanged, so the second blob alone makes the
    // game unplayable here.
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshStale), 0);
    EXPECT_EQ(Fetches("/config/"), 1);
    EXPECT_EQ(Fetches("/blobs/"), 2);
    EXPECT_EQ(product->fields.updateIdentifier, "od2");
    EXPECT_FALSE(product->fields.playable);
}

// The save and "/game" read the product on other threads while the version task writes it.
TEST_F(OnDemandRefreshTest, ARefreshBesideTheSaveAndTheClientForm) {
    // One product for each kind of versioner, because the two store a new blob in different
    // places: one in ApplyToolAnswer, the other through the adopted record.
    ProductPtr tool = Game(kSimpleUpdate, 20);
    ProductPtr onDemand = OnDemandGame();
    std::atomic<bool> done{false};
    std::atomic<int> saves{0};
    // Copies both products again and again until told to stop. The checks inside use EXPECT, as an
    // ASSERT would leave the loop early and the wait for a first save could then hang.
    std::thread reader([&] {
        while (!done.load()) {
            for (Product* product : {tool.Get(), onDemand.Get()}) {
                json::Object stored;
                product->WriteStoredJson(stored);
                json::Object client;
                product->WriteClientJson(client);
                // Whatever moment the copy falls on, the blob has to be there as a string; its
                // value is not compared, since either the old or the new text is right.
                const auto blob = stored.Find("game_data");
                EXPECT_TRUE(blob != stored.end() && blob->element.As<json::String>() != nullptr);
            }
            // Counted after both products were copied, so one save stands for a full pass over the
            // two.
            saves.fetch_add(1);
        }
    });
    // Each round brings a new game blob (and for the on-demand game a new record), so every refresh
    // writes the strings the readers copy.
    for (int round = 1; round <= 6; ++round) {
        const std::string blob = "{\"config\": {\"update_identifier\": \"round-" + std::to_string(round) + "\"}}";
        service_.AnswerPosts(ToolDocument("inc;full;20;1;1", ServeGameBlob(blob)));
        ASSERT_EQ(tool->RefreshVersionInfo(kRefreshQuery | kRefreshStale), 0) << round;
        EXPECT_EQ(tool->config.gameData, blob);
        // The marker and the build both change with the round, so each one fetches a new XML and
        // adopts a record with build 16, then 17, up to 21.
        Answer(Xml(round), 15 + round, blob);
        ASSERT_EQ(onDemand->RefreshVersionInfo(kRefreshQuery | kRefreshStale), 0) << round;
        EXPECT_EQ(onDemand->config.build, 15 + round);
    }
    // At least one save ran beside the refreshes.
    while (saves.load() == 0) {
        std::this_thread::yield();
    }
    // Has to come before the join, since the reader leaves its loop only when it sees this flag.
    done.store(true);
    reader.join();
    json::Object stored;
    onDemand->WriteStoredJson(stored);
    const auto build = stored.Find("build");
    ASSERT_NE(build, stored.end());
    // Six rounds from 15 end at build 21, and the stored form must show the last one.
    EXPECT_EQ(build->element.As<json::Number>()->Value(), 21);
}

TEST_F(OnDemandRefreshTest, ARecordIsNotAdoptedWhenADocumentFails) {
    // Each row breaks one document of an otherwise good answer. A null in logged means that the
    // row checks no message.
    const struct {
        const char* what;
        std::string xml;
        std::string servedBlob;  // empty: the blob as named
        const char* logged;
    } cases[] = {
        {"malformed XML", "<config><version product=\"m3\"><server", "", "Failed to parse Config xml file ("},
        {"no element of the product", "<config><version product=\"x\"/></config>", "",
         "Failed to parse Config xml file ("},
        {"a blob whose bytes miss their MD5", Xml(), "{\"tampered\": true}", nullptr},
    };
    for (const auto& c : cases) {
        const std::string path = service_.ServeNamed("/config/", "m3-config-", ".xml", c.xml);
        const std::string blob = "{\"config\": {\"update_identifier\": \"new\"}}";
        const std::string digest = Md5Hex(blob);
        // The path always carries the digest of the good blob, so the row with other bytes fails
        // on the MD5 and the XML rows fail before the blob matters.
        service_.Serve("/blobs/m3_game_" + digest + ".blob", c.servedBlob.empty() ? blob : c.servedBlob);
        service_.AnswerPosts(Document(
            AnswerRecord("Rero", "cdn", service_.Host()) +
            AnswerRecord("m3", "enUS", service_.Url(path) + ";" + Md5Hex("t") + ";" + Md5Hex("m") + ";15") +
            AnswerRecord("m3", "blob", service_.Url("/blobs") + ";;" + digest)));
        ProductPtr product = OnDemandGame();
        EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery), kRefreshApplyFailed) << c.what;
        // None of the new record may reach the product: build, current version, configuration URL
        // and servers stay as they were. The blob's identifier stays out too, because a blob is
        // applied only after its own download has succeeded.
        EXPECT_EQ(product->config.build, 1) << c.what;
        EXPECT_EQ(product->fields.currentVersion, 1) << c.what;
        EXPECT_TRUE(product->config.configUrl.empty()) << c.what;
        EXPECT_TRUE(product->config.servers.empty()) << c.what;
        EXPECT_NE(product->fields.updateIdentifier, "new") << c.what;
        if (c.logged != nullptr) {
            const std::string log = Testing::ReadRunLog(kAgentErrorsLog);
            // The message has to carry the URL and the start of the text that failed to parse, not
            // just the fact that it did.
            EXPECT_NE(log.find(c.logged + service_.Url(path) + "). Contents:\n*********\n" + c.xml), std::string::npos)
                << c.what;
        }
    }
}

TEST_F(OnDemandRefreshTest, DigestsAndBuildsOfTheAnswer) {
    // A configuration URL without a digest, while the product has none either.
    AnswerWithUrl(service_.Url("/config/m3.xml"), 15, "{\"config\": {}}");
    // Both digests are zero, so they are equal, but the answer does name a URL. The refresh must
    // fail without trying the download.
    ProductPtr product = OnDemandGame();
    EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery), kRefreshApplyFailed);
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("Config xml file is missing MD5 in filename (" +
                                                        service_.Url("/config/m3.xml") + ")."),
              std::string::npos);
    EXPECT_EQ(Fetches("/config/"), 0);

    // An older build while the old updater is in use changes nothing.
    Answer(Xml(), 15);
    // The installed build is 20 as well, so the closing comparison of builds cannot clear the
    // playable state and hide the result.
    ProductPtr old = OnDemandGame(20);
    old->config.build = 20;
    old->fields.currentVersion = 20;
    old->fields.playable = true;
    ASSERT_TRUE(old->fields.useOldUpdater);
    // The answer's 15 is below 20, so the record is dropped before any of its digests is compared.
    // The refresh still counts as a success.
    EXPECT_EQ(old->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_EQ(old->config.build, 20);
    EXPECT_TRUE(old->fields.playable);
    EXPECT_EQ(Fetches("/config/"), 0);

    // A new torrent after one the product had: the background download becomes available again.
    ProductPtr product2 = OnDemandGame();
    // Any hash other than zero will do: it says that the product had a torrent before, and it
    // differs from the one in the answer.
    product2->config.torrentHash.fill(7);
    product2->fields.backgroundDownloadComplete = true;
    ASSERT_EQ(product2->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_TRUE(product2->fields.backgroundDownloadAvailable);
    EXPECT_FALSE(product2->fields.backgroundDownloadComplete);
    // Without one before, it does not.
    ProductPtr product3 = OnDemandGame();
    // The hash is still zero here. The same answer as before is adopted, but the background
    // download is not offered.
    ASSERT_EQ(product3->RefreshVersionInfo(kRefreshQuery), 0);
    EXPECT_FALSE(product3->fields.backgroundDownloadAvailable);
}

TEST_F(OnDemandRefreshTest, TheMfilFileAndTheTorrentOfTheRecord) {
    Answer(Xml(), 15, "{\"config\": {}}", "the torrent");
    ProductPtr product = OnDemandGame();
    // The torrent lies on the configuration's server under "<product>-<build>-<MD5>.torrent".
    service_.Serve("/cdn/m3-15-" + Md5Hex("the torrent") + ".torrent", "the torrent");
    // The query runs first within the refresh, so the manifest file and the torrent are both taken
    // from the record just adopted.
    ASSERT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshMfil | kRefreshTorrent), 0);
    EXPECT_EQ(ReadWhole(product->GetManifestFilePath()), product->config.MakeMfilText("m3"));
    EXPECT_EQ(ReadWhole(product->GetTorrentFilePath()), "the torrent");
    EXPECT_NE(ReadWhole(product->GetManifestFilePath()).find("manifest_partial=m3-15-" + Md5Hex("mfil-1") + ".mfil"),
              std::string::npos);

    // A torrent the servers do not have.
    Answer(Xml(1), 16, "{\"config\": {}}", "another torrent");
    // The new build and digest make a new torrent name, which the service was never given. The
    // query succeeds, so the failure is the torrent's alone.
    EXPECT_EQ(product->RefreshVersionInfo(kRefreshQuery | kRefreshStale | kRefreshTorrent), kRefreshTorrentFailed);
    // A ".mfil" path that cannot be written (its folder is a file).
    ProductPtr blocked = OnDemandGame();
    std::filesystem::remove_all(blocked->MakeFullPath("Data"));
    // A plain file now has the folder's name, so nothing can be created below it.
    std::ofstream(blocked->MakeFullPath("Data")) << "a file";
    // No query is asked for, so the write of the manifest file is the first step that can fail.
    EXPECT_EQ(blocked->RefreshVersionInfo(kRefreshMfil), kRefreshMfilFailed);
}

// ---- The streaming checks -------------------------------------------------------------------------------

class StreamingStateTest : public RefreshTest {
protected:
    // Gives the product what the archive checks read: where the manifest and the data lie, the
    // identifier that begins patched archive names, and current version 10, above which an archive
    // counts as newer.
    void SetUp() override {
        RefreshTest::SetUp();
        product_ = Game(kPatchOnDemand);
        product_->fields.manifestFilePath = "Data/m3.mfil";
        product_->fields.dataDir = "Data";
        product_->fields.updateIdentifier = "upd";
        product_->fields.currentVersion = 10;
        product_->fields.useOldUpdater = false;
        Reset();
    }
    // The checks clear these flags and do not set them again, so each case needs them all true
    // beforehand.
    void Reset() {
        product_->SetPlayable(true);
        product_->fields.downloadComplete = true;
        product_->fields.patchApplicationComplete = true;
    }
    std::string Local(const std::string& relative) const { return product_->MakeFullPath(relative); }
    // Makes a file of the given size with meaningless contents, since the checks go by size. The
    // permissions match those Game gives to its own files.
    void Place(const std::string& relative, size_t bytes) const {
        std::filesystem::create_directories(std::filesystem::path(Local(relative)).parent_path());
        std::ofstream(Local(relative), std::ios::binary) << std::string(bytes, 'k');
        std::filesystem::permissions(Local(relative), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    }
    // A storage file being filled: the data, its bitfield and trailer; complete when every chunk came.
    void PlaceStorage(const std::string& relative, uint64_t size, bool complete) const {
        std::filesystem::create_directories(std::filesystem::path(Local(relative)).parent_path());
        Zentrova::Storage::PartialFile* store =
            Zentrova::Storage::OpenLocalPartialFile(Local(relative).c_str(), size, 0, nullptr);
        ASSERT_NE(store, nullptr);
        const std::string data(size, 'd');
        // Half of the range is left out for an incomplete file: 20000 of 40000 bytes, so some
        // chunks are still missing.
        const uint32_t written = complete ? static_cast<uint32_t>(size) : static_cast<uint32_t>(size / 2);
        EXPECT_TRUE(store->WriteRange(data.data(), 0, written));
        // The file has to be flushed and closed before the product looks at it, so that the check
        // finds the finished state on disk.
        store->Flush();
        store->Close();
        delete store;
    }
    // The defaults describe a file of 5 bytes with version 1, well below the current version of
    // 10.
    ManifestArchiveEntry Entry(const std::string& relative, uint32_t flags, uint64_t size = 5, int32_t version = 1) const {
        return ManifestArchiveEntry{Local(relative), flags, size, version};
    }

    ProductPtr product_;
};

TEST_F(StreamingStateTest, EachArchiveOfTheManifest) {
    Place("Data/plain.kvr", 5);
    Place("Data/short.kvr", 3);
    PlaceStorage("Data/filling.kvr", 40000, false);
    PlaceStorage("Data/filled.kvr", 40000, true);
    Place("Data/upd-enUS-12345.kvr", 5);
    // goesOn is what CheckManifestArchive returns, and the three flags are the product's state
    // after the call.
    struct Case {
        const char* what;
        ManifestArchiveEntry entry;
        bool goesOn;
        bool playable;
        bool downloadComplete;
        bool patchComplete;
    };
    // Flag 0x10 marks a streamed archive and 0x04 a patched one. A short file that is not streamed
    // clears just downloadComplete and lets the walk go on, while a short streamed one, like a
    // missing one, clears all three and stops it. Version 11 is above the current 10, so that
    // absent archive costs nothing.
    const Case cases[] = {
        {"complete", Entry("Data/plain.kvr", 0), true, true, true, true},
        {"streamed and complete", Entry("Data/plain.kvr", 0x10), true, true, true, true},
        {"a newer archive is only told", Entry("Data/absent.kvr", 0x10, 5, 11), true, true, true, true},
        {"missing", Entry("Data/absent.kvr", 0), false, false, false, false},
        {"short, not streamed", Entry("Data/short.kvr", 0), true, true, false, true},
        {"short and streamed", Entry("Data/short.kvr", 0x10), false, false, false, false},
        {"a storage file being filled", Entry("Data/filling.kvr", 0x10, 40000), false, false, false, false},
        {"a storage file filled", Entry("Data/filled.kvr", 0x10, 40000), true, true, true, true},
        {"a patched archive without its cache", Entry("Data/upd-enUS-12345.kvr", 0x04), true, true, true, false},
        {"patch bits that need no cache", Entry("Data/upd-enUS-12345.kvr", 0x14), true, true, true, true},
    };
    for (const Case& c : cases) {
        // Without this a flag cleared by one row would look like the result of the next.
        Reset();
        EXPECT_EQ(product_->CheckManifestArchive(c.entry), c.goesOn) << c.what;
        EXPECT_EQ(product_->fields.playable, c.playable) << c.what;
        EXPECT_EQ(product_->fields.downloadComplete, c.downloadComplete) << c.what;
        EXPECT_EQ(product_->fields.patchApplicationComplete, c.patchComplete) << c.what;
    }
    // With its patch cache in place the patched archive keeps the flag.
    Place("Data/Cache/enUS/patch-enUS-12345.kvr", 1);
    // The cache file shares the locale and the number 12345 with the archive, and the identifier
    // "upd" is replaced by "patch". Its size does not count here, one byte is enough.
    Reset();
    EXPECT_TRUE(product_->CheckManifestArchive(Entry("Data/upd-enUS-12345.kvr", 0x04)));
    EXPECT_TRUE(product_->fields.patchApplicationComplete);
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog)
                  .find("Archive in manifest found while versioning with version (11) greater than current version "
                        "(10): " +
                        Local("Data/absent.kvr")),
              std::string::npos);
}

TEST_F(StreamingStateTest, TheManifestOfTheProductAgainstTheInstall) {
    Place("Data/a.kvr", 5);
    Place("Data/b.kvr", 7);
    // What the selected locale's tags leave out, and what is newer than the install, are not asked for.
    const std::string manifest =
        "version=2\nfile=Data/a.kvr\n\tsize=5\n\tflags=16\n\tfileversion=1\n"
        "file=Data/b.kvr\n\tsize=7\n\tfileversion=2\n"
        "file=Data/german.kvr\n\tsize=5\n\ttag=deDE\n"
        "file=Data/next.kvr\n\tsize=5\n\tfileversion=11\n";
    // Creates the file with its folder and permissions; the next line then fills it with the
    // manifest text.
    Place("Data/m3.mfil", 0);
    std::ofstream(Local("Data/m3.mfil")) << manifest;
    product_->VerifyStreamingState();
    // Neither the German archive nor the one with version 11 is on disk, so the game can be
    // playable only if both were left out. The two others are there with their sizes of 5 and 7.
    EXPECT_TRUE(product_->fields.playable);
    EXPECT_TRUE(product_->fields.downloadComplete);
    EXPECT_EQ(Zentrova::Streaming::GetManifestInfo()->files.size(), 0u) << "the process-wide manifest is untouched";

    // Opening the stream empties the file first, so the manifest is written again with one more
    // entry. That entry has no tag and no version to excuse it, and its file is missing.
    std::ofstream(Local("Data/m3.mfil")) << manifest << "file=Data/gone.kvr\n\tsize=5\n";
    product_->VerifyStreamingState();
    EXPECT_FALSE(product_->fields.playable);

    // A manifest that does not load changes nothing.
    Reset();
    std::filesystem::remove(Local("Data/m3.mfil"));
    product_->VerifyStreamingState();
    EXPECT_TRUE(product_->fields.playable);
}

// Archives of a listing given by the test.
class ListedArchive : public ProductArchive {
public:
    // Takes the listing as pairs of name and size, so a test can describe an archive without
    // building one.
    ListedArchive(std::string name, std::vector<std::pair<std::string, uint64_t>> files)
        : name_(std::move(name)), files_(std::move(files)) {}
    std::string GetName() const override { return name_; }
    // Offers one folder and then the files in order, and stops as soon as a callback returns
    // false, as the walk over an archive has to.
    void ForEachEntry(const std::function<bool(const std::string&, uint64_t)>& onFile,
                      const std::function<bool(const std::string&)>& onFolder) override {
        if (!onFolder("Interface")) {
            return;
        }
        for (const auto& [name, size] : files_) {
            if (!onFile(name, size)) {
                return;
            }
        }
    }

private:
    std::string name_;
    std::vector<std::pair<std::string, uint64_t>> files_;
};

TEST_F(StreamingStateTest, TheFilesExtractedFromTheArchives) {
    Place("Interface/a.txt", 3);
    Place("Interface/b.txt", 4);
    Place("Interface/e.txt", 2);
    // The first name is one already listed by the first archive, written in other case and
    // slashes. Its size of 99 would fail against the 3 bytes on disk if it were checked again.
    std::vector<std::pair<std::string, uint64_t>> second = {{"interface/A.TXT", 99}, {"Interface\\b.txt", 4}};
    // Reads second when it is called, so changing the list later changes the next check without
    // setting the opener again.
    auto open = [&](Product&, ProductArchives* out) {
        out->emplace_back(new ListedArchive(
            Local("Data/Base.KVR"),
            {{"Interface/a.txt", 3}, {"metadata.blob", 1}, {"base-md5.lst", 1}, {"Interface/b.txt", 4}}));
        out->emplace_back(new ListedArchive(Local("Data/patch.kvr"), second));
        return true;
    };
    SetProductArchiveOpener(open);
    EXPECT_TRUE(product_->CheckLooseFiles()) << "names seen before and the archives' own files are skipped";

    // One failing entry at a time: a file that is missing, one of 2 bytes listed with 5, a list
    // file named after another archive and so treated as a normal file, and a folder where a file
    // is expected.
    for (const auto& [name, size] : std::vector<std::pair<std::string, uint64_t>>{
             {"Interface/c.txt", 1}, {"Interface/e.txt", 5}, {"other-md5.lst", 1}, {"Interface", 0}}) {
        second = {{name, size}};
        EXPECT_FALSE(product_->CheckLooseFiles()) << name;
    }
    // Run by the manifest check: a game whose files are not all there is not playable.
    Place("Data/a.kvr", 5);
    std::ofstream(Local("Data/m3.mfil")) << "version=2\nfile=Data/a.kvr\n\tsize=5\n";
    // The one archive of the manifest is complete, so the game becomes unplayable through the
    // opener's last listing, which names the folder as a file.
    product_->VerifyStreamingState();
    EXPECT_FALSE(product_->fields.playable);
    // Archives that cannot be opened leave the answer to the archives' check.
    SetProductArchiveOpener(ProductArchiveOpener());
    // The empty opener brings back the built-in one, and the manifest's archive is only filler
    // bytes that do not open. The check must then pass, not blame the loose files.
    EXPECT_TRUE(product_->CheckLooseFiles());
}

// The built-in opener: the folder-mode archives of the manifest, opened as plain files.
TEST_F(StreamingStateTest, TheBuiltInOpenerListsTheFolderModeArchives) {
    SetProductArchiveOpener(ProductArchiveOpener());
    // Here a real archive is built, so the listing comes from its own contents and not from the
    // test.
    const std::string archive = Local("Data/loose.kvr");
    std::filesystem::create_directories(std::filesystem::path(archive).parent_path());
    Zentrova::Kevra::CreateParameters parameters;
    SFileInitCreateParams(&parameters);
    uint64_t handle = 0;
    ASSERT_TRUE(SFileCreateArchiveByPath(archive.c_str(), 0, 0, &handle, &parameters));
    SFileHandle* file = nullptr;
    // The size given up front must match what is written next: three bytes, the size the loose
    // file is later compared with.
    ASSERT_TRUE(SFileCreateFile(handle, "Interface/a.txt", 3, 0, &file));
    ASSERT_TRUE(SFileWriteFile(file, "abc", 3));
    ASSERT_TRUE(SFileCloseFile(file));
    ASSERT_TRUE(SFileCloseArchive(handle));
    // Taken only after the archive is closed, when its size is final. The manifest must name
    // exactly this size, or the archive's own check would fail before the loose files are reached.
    const uint64_t size = std::filesystem::file_size(archive);
    std::ofstream(Local("Data/m3.mfil")) << "version=2\nfile=Data/loose.kvr\n\tsize=" << size << "\n\tflags=16\n";
    Place("Interface/a.txt", 3);
    product_->VerifyStreamingState();
    EXPECT_TRUE(product_->fields.playable);
    // The archive is untouched and still complete. One extra byte in the extracted file, 4 against
    // the listed 3, is the only change since the check that passed.
    Place("Interface/a.txt", 4);
    product_->VerifyStreamingState();
    EXPECT_FALSE(product_->fields.playable) << "an extracted file of the wrong size";
}

}  // namespace
}  // namespace Duvaz
