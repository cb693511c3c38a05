#include "Duvaz/Install/InstallRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Json/JsonTestSupport.h"
#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Registration/RegistrationServices.h"

namespace Duvaz {
namespace {

using ProductTesting::Answer;

double NumberOf(const json::Object& object, const char* name) {
    auto found = object.Find(name);
    const auto* number = found == object.end() ? nullptr : found->element.As<json::Number>();
    return number ? number->Value() : -1.0;
}

std::string TextOf(const json::Object& object, const char* name) {
    auto found = object.Find(name);
    const auto* text = found == object.end() ? nullptr : found->element.As<json::String>();
    return text ? text->Value() : std::string();
}

class InstallRootTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        root_->AddChild(MakeInstallRoot(UriKey("install", true)));
        RegisterInstallServices();
    }
    void TearDown() override {
        SetInstallTaskFinder(nullptr);
        ResourceTreeTest::TearDown();
    }

    // An install folder at relative whose ".agent.db" names uid, as another agent left it.
    std::string MakePreinstalled(const std::string& relative, const std::string& uid) {
        const std::string folder = MakeInstall(relative);
        ProductPtr product = MakeProduct(uid, folder);
        EXPECT_TRUE(product->ExportPreinstalledState(uid));
        return folder;
    }
    OnDemandUpdater* UpdaterAt(const std::string& uri) {
        auto* task = dynamic_cast<AsyncTaskResource*>(Find(uri).Get());
        return task == nullptr ? nullptr : dynamic_cast<OnDemandUpdater*>(task->GetHandler().Get());
    }
    // The children a composite holds (a removed child leaves its slot empty).
    size_t ChildCount(const char* uri) {
        auto* composite = dynamic_cast<CompositeResource*>(Find(uri).Get());
        size_t count = 0;
        if (composite) {
            for (const auto& entry : composite->GetChildren()) {
                count += entry.second ? 1 : 0;
            }
        }
        return count;
    }
    size_t GameCount() { return ChildCount("/game"); }
    size_t TaskCount() { return ChildCount("/install"); }
    // An inline configuration of a new game's install: the form's sections and the method.
    static std::string InlineInstall(const std::string& uid, const std::string& extra = std::string()) {
        return "{\"uid\":\"" + uid + "\"" + extra +
               ",\"config\":{\"update_method\":\"patch on demand\",\"product\":\"m3\",\"form\":{\"eula\":{\"url\":\"http://e\"},"
               "\"language\":{\"list\":[\"enUS\"]}}}}";
    }
};

struct BadBody {
    const char* name;
    std::string body;
    int32_t error;
    std::vector<std::string> members;  // further members of the answer
};

TEST_F(InstallRootTest, BadBodiesRegisterQueueAndWriteNothing) {
    AddGame("known", "known");
    const std::string foreign = MakePreinstalled("foreign", "someone-else");
    const std::string bare = MakeInstall("bare");
    const std::vector<BadBody> cases = {
        {"no uid", "{}", 2312, {}},
        {"an empty uid", "{\"uid\":\"\",\"install_dir\":\"/x\"}", 2312, {}},
        {"a uid that names no resource", "{\"uid\":\"../x\"}", 2312, {}},
        {"'<' in install_dir", "{\"UID\":\"n1\",\"Install_Dir\":\"/a<b\"}", 800, {"install_dir"}},
        {"a missing folder", "{\"uid\":\"n1\",\"install_dir\":\"" + Path("gone") + "\"}", 2424, {}},
        {"a folder without a state file", "{\"uid\":\"n1\",\"install_dir\":\"" + bare + "\"}", 2424, {"file"}},
        {"another game's state file", "{\"uid\":\"n1\",\"install_dir\":\"" + foreign + "/\"}", 2424, {"file"}},
        {"a move to a folder without a state file", "{\"uid\":\"known\",\"install_dir\":\"" + bare + "\"}", 2424,
         {"file"}},
        {"a move to another game's state file", "{\"uid\":\"known\",\"install_dir\":\"" + foreign + "\"}", 2424,
         {"file"}},
        {"a known game without force", InlineInstall("known"), 2410, {"conflict_uri"}},
        {"a blob on a host not trusted", "{\"uid\":\"n1\",\"blob_url\":\"http://127.0.0.1:9/x.blob\"}", 2311,
         {"error_details"}},
        {"a patch URL not trusted", "{\"uid\":\"n1\",\"instructions_patch_url\":\"http://127.0.0.1:9/patch\"}", 2311,
         {"error_details"}},
    };
    for (const BadBody& c : cases) {
        const Answer answer = Request(kVerbPost, "/install", c.body);
        EXPECT_EQ(answer.status, 200) << c.name;
        EXPECT_EQ(NumberOf(answer.body, "error"), c.error) << c.name << ": " << answer.text;
        EXPECT_EQ(answer.body.Size(), 1 + c.members.size()) << c.name << ": " << answer.text;
        for (const std::string& member : c.members) {
            EXPECT_NE(answer.body.Find(member), answer.body.end()) << c.name << ": " << member;
        }
        EXPECT_EQ(GameCount(), 1u) << c.name;
        EXPECT_EQ(TaskCount(), 0u) << c.name;
    }
    EXPECT_EQ(GameResource::Find("known")->fields.installDir, Path("known")) << "a failed move keeps the folder";
    const Answer refused = Request(kVerbPost, "/install", "{\"uid\":\"n1\",\"install_dir\":\"" + bare + "\"}");
    EXPECT_EQ(TextOf(refused.body, "file"), bare + "/.agent.db");
    const Answer untrusted = Request(kVerbPost, "/install", "{\"uid\":\"n1\",\"blob_url\":\"http://127.0.0.1:9/x.blob\"}");
    EXPECT_EQ(JsonTesting::CompactText(untrusted.body),
              "{\"error\":2311.000000,\"error_details\":{\"url\":\"http://127.0.0.1:9/x.blob\"}}");
}

// A body that is wrong says what: a member of the wrong type is a malformed request (2311), a
// configuration without a method a missing member (2312), a uid longer than any a missing uid.
TEST_F(InstallRootTest, AMalformedBodyAnswersTheCodeOfWhatIsWrong) {
    const struct {
        std::string body;
        int32_t status;
        int32_t error;
    } cases[] = {
        {"{\"uid\":\"n1\",\"install_dir\":7}", 400, 2311},
        {"{\"uid\":\"n1\",\"config\":5}", 400, 2311},
        {"{\"uid\":\"n1\",\"config\":[]}", 400, 2311},
        {"{\"uid\":\"n1\",\"Blob_Url\":{}}", 400, 2311},
        {InlineInstall("n1", ",\"force_install\":\"yes\""), 400, 2311},
        {InlineInstall("n1", ",\"instructions_dataset\":[\"a\",1]"), 400, 2311},
        {"{\"uid\":\"n1\",\"config\":{\"product\":\"m3\"}}", 400, 2312},
        {"{\"uid\":\"n1\",\"install_dir\":null}", 400, 2312},
        {"{\"uid\":\"n1\"}", 400, 2312},
        {"{\"uid\":\"" + std::string(1024, 'u') + "\"}", 200, 2312},
        {"{\"uid\":\"" + std::string(1 << 20, 'u') + "\",\"config\":5}", 200, 2312},
    };
    for (const auto& c : cases) {
        const std::string shown = c.body.substr(0, 80);
        const Answer answer = Request(kVerbPost, "/install", c.body);
        EXPECT_EQ(answer.status, c.status) << shown << ": " << answer.text;
        EXPECT_EQ(JsonTesting::CompactText(answer.body), "{\"error\":" + std::to_string(c.error) + ".000000}")
            << shown;
        EXPECT_EQ(TaskCount(), 0u) << shown;
    }
    // A uid as long as a uid may be is taken.
    const Answer longest = Request(kVerbPost, "/install", InlineInstall(std::string(1023, 'u')));
    EXPECT_EQ(longest.status, 201) << longest.text.substr(0, 200);
}

TEST_F(InstallRootTest, ABodyWhoseFormIsRefusedOrNamesNoMethodLeavesNoTask) {
    const std::vector<std::string> bodies = {
        "{\"uid\":\"n1\",\"config\":{\"product\":\"m3\"}}",
        "{\"uid\":\"n1\",\"config\":{\"update_method\":\"patch on demand\",\"form\":{\"eula\":{\"eula\":1}}}}",
    };
    for (const std::string& body : bodies) {
        const Answer answer = Request(kVerbPost, "/install", body);
        EXPECT_EQ(answer.body.Find("response_uri"), answer.body.end()) << body << ": " << answer.text;
        EXPECT_EQ(TaskCount(), 0u) << body;
    }
}

TEST_F(InstallRootTest, ImportsAFolderAnotherAgentInstalledAndMovesItOnlyToAGoodState) {
    const std::string folder = MakePreinstalled("installed", "g1");
    const Answer imported = Request(kVerbPost, "/install", "{\"uid\":\"g1\",\"install_dir\":\"" + folder + "\\\\\"}");
    EXPECT_EQ(imported.status, 200);
    EXPECT_EQ(imported.text.find("error"), std::string::npos) << imported.text;
    ProductPtr product = GameResource::Find("g1");
    ASSERT_TRUE(product);
    EXPECT_EQ(product->fields.installDir, folder);

    const Answer again = Request(kVerbPost, "/install", "{\"uid\":\"g1\",\"install_dir\":\"" + folder + "\"}");
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body.Empty()) << again.text;

    const std::string moved = MakePreinstalled("moved", "G1");
    const Answer move = Request(kVerbPost, "/install", "{\"uid\":\"g1\",\"install_dir\":\"" + moved + "\"}");
    EXPECT_TRUE(move.body.Empty()) << move.text;
    EXPECT_EQ(GameResource::Find("g1")->fields.installDir, moved);
    EXPECT_EQ(GameCount(), 1u);
}

TEST_F(InstallRootTest, WithoutTheGameRootAnImportAnswers404) {
    dynamic_cast<CompositeResource*>(root_.Get())->RemoveChild(UriKey("game", true));
    const std::string folder = MakePreinstalled("installed", "g1");
    EXPECT_EQ(Request(kVerbPost, "/install", "{\"uid\":\"g1\",\"install_dir\":\"" + folder + "\"}").status, 404);
}

TEST_F(InstallRootTest, AnInlineConfigurationStartsTheFormOfANewTask) {
    const Answer answer = Request(kVerbPost, "/install", InlineInstall("n1"));
    EXPECT_EQ(answer.status, 201) << answer.text;
    EXPECT_EQ(TextOf(answer.body, "response_uri"), "/install/n1");
    ASSERT_NE(answer.body.Find("form"), answer.body.end());
    EXPECT_EQ(answer.body.Find("result_uri"), answer.body.end());
    OnDemandUpdater* updater = UpdaterAt("/install/n1");
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater->GetMode(), kModeOnDemandInstall);
    EXPECT_FALSE(updater->IsQueued()) << "the form is not finalized";
    json::Object saved;
    updater->SaveConfig("config", saved);
    const std::string config = JsonTesting::CompactText(saved);
    EXPECT_NE(config.find("\"update_method\":\"patch on demand\""), std::string::npos) << config;
    EXPECT_NE(config.find("\"priority\":{\"value\":700.000000,\"insert_at_head\":false}"), std::string::npos) << config;
    EXPECT_NE(config.find("\"force_install\":false"), std::string::npos) << config;

    // An answer on the task: the folder it works on is now known to registration.
    const Answer answered = Request(kVerbPost, "/install/n1", "{\"game_dir\":\"" + Path("Games/New") + "\"}");
    EXPECT_EQ(answered.status, 201) << answered.text;
    EXPECT_EQ(FindInstallTaskUri("other", Path("games/new")), "/install/n1");
    EXPECT_EQ(FindInstallTaskUri("n1", ""), "/install/n1");
    EXPECT_EQ(FindInstallTaskUri("other", Path("elsewhere")), "");

    // Another POST on the root goes to the task, even once the game is known.
    AddGame("n1", "n1-installed");
    const Answer again = Request(kVerbPost, "/install", InlineInstall("n1", ",\"priority\":{\"value\":900}"));
    EXPECT_EQ(TextOf(again.body, "response_uri"), "/install/n1") << again.text;
    EXPECT_EQ(TextOf(again.body, "conflict_uri"), "/game/n1") << again.text;
    const Answer status = Request(kVerbGet, "/install/n1");
    EXPECT_NE(status.text.find("\"value\" : 900"), std::string::npos) << status.text;
}

TEST_F(InstallRootTest, TheBodyIsReducedToTheSectionsOfTheDataset) {
    const Answer answer = Request(kVerbPost, "/install",
                                  "{\"uid\":\"n1\",\"instructions_dataset\":[\"Beta\"],"
                                  "\"all\":{\"config\":{\"update_method\":\"simple update\",\"form\":{\"eula\":{\"url\":\"a\"}}}},"
                                  "\"beta\":{\"config\":{\"form\":{\"eula\":{\"url\":\"b\"}}}},"
                                  "\"other\":{\"config\":{\"form\":{\"eula\":{\"url\":\"c\"}}}}}");
    EXPECT_EQ(answer.status, 201) << answer.text;
    OnDemandUpdater* updater = UpdaterAt("/install/n1");
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater->GetMode(), kModeInstall);
    json::Object form;
    ASSERT_TRUE(Json::GetObject(answer.body, "form", form));
    const std::string text = JsonTesting::CompactText(form);
    EXPECT_NE(text.find("\"url\":\"b\""), std::string::npos) << text;
    EXPECT_EQ(text.find("\"url\":\"c\""), std::string::npos) << text;
}

}  // namespace
}  // namespace Duvaz
