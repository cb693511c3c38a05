/*
 * Tests the product record on its own and the "/agent" resource in a small tree, with GET and POST
 * going through the dispatcher. The fixture builds root, agent and a "download" leaf in the test's
 * database, while most loads go into a second agent outside that tree, so that loaded values can
 * be told from saved ones. Settings and client registry are shared by the process, so the round
 * trip empties both between saving and loading. The test process itself plays the client, because
 * a load keeps only clients that run under their saved name.
 */
#include "Duvaz/Service/AgentResource.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "Duvaz/Json/Json.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/Resource/TestSupport.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Settings/Settings.h"
#include "Duvaz/Util/Util.h"
#include "System/Log/Log.h"
#include "System/Process/Process.h"

namespace Duvaz {
namespace {

TEST(AgentProductTest, RegionFromPatchUrl) {
    // The 1119 in the URLs below is the default port, which this call leaves alone.
    AgentProduct::SetServiceHosts("patch.example.net", "version.example.net");
    const struct {
        const char* url;
        const char* region;
    } cases[] = {
        {"http://zhTW.patch.example.net:1119/patch", "kr"}, {"http://enGB.patch.example.net:1119/patch", "eu"},
        {"http://ptBR.patch.example.net:1119/patch", "us"}, {"http://enUS.patch.example.net:1119/patch", "us"},
        {"http://koKR.patch.example.net:1119/patch", "kr"}, {"http://EU.patch.example.net:1119/patch", "eu"},
        {"http://abc.patch.example.net:1119/patch", ""},    {"http://public-test.patch.example.net:1119/patch", "xx"},
        {"http://deDE.version.example.net/wow", "eu"},
    };
    for (const auto& c : cases) {
        AgentProduct product;
        // A value to start from shows that the "abc" row really empties the region and does not
        // merely leave it.
        product.region = "unchanged";
        product.patchUrl = c.url;
        product.UpdatePatchUrls();
        EXPECT_EQ(product.region, c.region) << c.url;
        // The same for each row, as none of them is on the "cn." host.
        EXPECT_EQ(product.patchUrlBeta, "http://public-test.patch.example.net:1119/patch");
    }
    AgentProduct other;
    other.region = "kept";
    // Neither the patch host nor the version host, so the pattern fails and the region has to
    // stay.
    other.patchUrl = "http://enUS.elsewhere.org:1119/patch";
    other.UpdatePatchUrls();
    EXPECT_EQ(other.region, "kept");
}

TEST(AgentProductTest, BuildTypeAndOptInListeners) {
    BuildType type;
    // One record passes through all the rows, so "retailx" right after "Retail" also shows that
    // the old number 1 is reset to 0.
    for (auto [text, number] : {std::pair{"BETA", 3}, {"ptr", 2}, {"Retail", 1}, {"retailx", 0}, {"debug", 0}}) {
        AgentProduct::ParseBuildType(&type, text);
        EXPECT_EQ(type.number, number) << text;
        EXPECT_EQ(type.name, text);
    }
    struct Counter : AgentSettingsListener {
        int calls = 0;
        void OnOptInFeedbackChanged(bool) override { ++calls; }
    } counter;
    AgentProduct product;
    product.AddListener(&counter);
    product.SetOptInFeedback(true);
    // Repeats the value, so the listener must not hear of it and the count stays at 1.
    product.SetOptInFeedback(true);
    EXPECT_EQ(counter.calls, 1);
    product.RemoveListener(&counter);
}

// "/agent" under "/", with its "download" child, in a database of the test's own.
class AgentResourceTest : public Testing::ResourceTest {
protected:
    void SetUp() override {
        // The base goes first because database_ is used right after. The tree then grows from the
        // top: root into the database, agent below the root, leaf below the agent.
        Testing::ResourceTest::SetUp();
        root_ = new RootResource();
        ASSERT_TRUE(database_->Insert(UriKey("/", true), NodePtr(root_.Get())));
        product_ = new AgentProduct;
        product_->version = "1.0.0.1";
        product_->buildType.name = "retail";
        agent_ = new AgentRootResource(UriKey("/agent", true), product_);
        ASSERT_TRUE(root_->AddChild(agent_));
        ASSERT_TRUE(agent_->AddChild(ResourcePtr(new Testing::LeafResource("download"))));
    }

    // The fixture holds the agent as a general resource, as the tree does; the cast reaches the
    // methods that belong to AgentRootResource. SetUp must have run.
    AgentRootResource& Agent() { return *dynamic_cast<AgentRootResource*>(agent_.Get()); }

    // Asks the same function as LoadObject does, so a record saved under this name passes the
    // check there.
    static std::string OwnName() {
        char name[1024] = {};
        EXPECT_TRUE(Zentrova::Process::GetName(getpid(), name, sizeof(name)));
        return name;
    }

    // A restored agent resource of its own, outside the tree, over a fresh product.
    struct Restored {
        // Must stay ahead of resource, whose initialiser uses it: members are initialised in the
        // order they are declared.
        AgentProductPtr product{new AgentProduct};
        ResourcePtr resource{new AgentRootResource(UriKey("/agent", true), product)};
        AgentRootResource& Agent() { return *dynamic_cast<AgentRootResource*>(resource.Get()); }
        bool Load(const std::string& text) {
            JsonDocument document(text);
            // Text that is not JSON is a mistake in the test, so it is reported apart from
            // LoadState's own answer.
            EXPECT_TRUE(document.IsValid()) << text;
            return Agent().LoadState(json::UnknownElement(document.GetObject()));
        }
    };

    // Tells an opt-in that was announced from one that was only stored.
    struct OptInCounter : AgentSettingsListener {
        int calls = 0;
        void OnOptInFeedbackChanged(bool) override { ++calls; }
    };

    ResourcePtr root_;
    AgentProductPtr product_;
    ResourcePtr agent_;
};

TEST_F(AgentResourceTest, GetShowsTheDownloadChildFirst) {
    // OnGet looks the child up by this full URI, so the test makes sure first that the database
    // knows it.
    ASSERT_TRUE(database_->Find(UriKey("/agent/download", false)));
    OwnedReply reply;
    ASSERT_EQ(Dispatch(reply, 1, "/agent"), 0);
    EXPECT_EQ(reply.Status(), 200);
    const std::string body = reply.Body();
    // rfind from position 0 can match only at the very start, which makes this a prefix check:
    // "download" comes first and "pid" follows at once, as the other roots are not in this tree.
    EXPECT_EQ(body.rfind("{\n\t\"download\" : {\n\t\t\"link\" : \"/agent/download\"\n\t},\n\t\"pid\" : ", 0), 0u)
        << body;
    EXPECT_NE(body.find("\"version\" : \"1.0.0.1\""), std::string::npos) << body;
}

TEST_F(AgentResourceTest, GetShowsTheFeatureRootsInTheirOrder) {
    // Added in a different order than the one expected below, so the order in the reply has to
    // come from OnGet's list and not from the tree.
    for (const char* uri : {"/config", "/backfill", "/update", "/install"}) {
        ASSERT_TRUE(root_->AddChild(ResourcePtr(new Testing::LeafResource(uri))));
    }
    OwnedReply reply;
    ASSERT_EQ(Dispatch(reply, 1, "/agent"), 0);
    const std::string body = reply.Body();
    size_t last = 0;
    for (const char* member : {"\"update\"", "\"install\"", "\"backfill\"", "\"download\"", "\"config\"",
                               "\"pid\"", "\"state\" : 1004"}) {
        const size_t at = body.find(member);
        ASSERT_NE(at, std::string::npos) << member << "\n" << body;
        // Each member must stand behind the one before it. The first passes against 0 because the
        // body opens with a brace.
        EXPECT_GT(at, last) << member;
        last = at;
    }
    EXPECT_EQ(body.find("\"authorization\""), std::string::npos) << "no token, no member";
}

TEST_F(AgentResourceTest, PostChangesTheOptInOnceAndIgnoresOtherTypes) {
    OptInCounter counter;
    product_->AddListener(&counter);
    const struct {
        const char* body;
        bool optIn;
        int calls;
    } steps[] = {
        {"{\"opt_in_feedback\" : true}", true, 1},
        {"{\"opt_in_feedback\" : true}", true, 1},
        {"{\"opt_in_feedback\" : \"false\"}", true, 1},
        {"{\"opt_in_feedback\" : 0}", true, 1},
        {"{\"other\" : false}", true, 1},
        {"{\"opt_in_feedback\" : false}", false, 2},
    };
    // The steps share one product, so calls is a running total: 1 after the first step, still 1
    // through the repeat, the text, the number and the missing member, and 2 when a real false
    // arrives.
    for (const auto& step : steps) {
        OwnedReply reply;
        Dispatch(reply, 2, "/agent", step.body);
        EXPECT_EQ(reply.Status(), 200) << step.body;
        EXPECT_EQ(product_->optInFeedback, step.optIn) << step.body;
        EXPECT_EQ(counter.calls, step.calls) << step.body;
    }
    product_->RemoveListener(&counter);
}

TEST_F(AgentResourceTest, LogFlushClosesTheLogFilesOnlyWhenTrue) {
    char name[1024];
    FormatLogFileName(kDuvazLog, name, sizeof(name));
    char path[1024];
    // Makes the logger open the file. Without an open file the checks after its removal would
    // prove nothing.
    LogPrintf(kDuvazLog, 0, "line before\n");
    ASSERT_TRUE(Zentrova::Log::ResolvePath(0, name, path, sizeof(path), false));
    // While the file stays open, lines go to the removed file; once closed, a line makes it anew.
    ASSERT_TRUE(std::filesystem::remove(path));
    // Neither the text "true" nor a real false may close the files.
    for (const char* body : {"{\"log_flush\" : \"true\"}", "{\"log_flush\" : false}"}) {
        OwnedReply reply;
        Dispatch(reply, 2, "/agent", body);
        EXPECT_EQ(reply.Status(), 200);
        LogPrintf(kDuvazLog, 0, "line after %s\n", body);
        EXPECT_FALSE(std::filesystem::exists(path)) << body << " closed the log files";
    }
    OwnedReply reply;
    Dispatch(reply, 2, "/agent", "{\"log_flush\" : true}");
    EXPECT_EQ(reply.Status(), 200);
    LogPrintf(kDuvazLog, 0, "line after the flush\n");
    // The file can be read again only because the flush closed the removed one and the next line
    // created it anew.
    EXPECT_NE(Testing::ReadRunLog(kDuvazLog).find("line after the flush\n"), std::string::npos);
}

TEST_F(AgentResourceTest, SavedStateRoundTripsAndRestoresClientInterests) {
    product_->patchUrl = "http://enUS.patch.example.net:1119/patch";
    product_->patchUrlBeta = "http://public-test.patch.example.net:1119/patch";
    product_->uninstallVersion = 7;
    product_->optInFeedback = true;
    const std::string xml = "<settings><setting name=\"agent_round_trip\" value=\"1\"/></settings>";
    ASSERT_TRUE(Settings::Instance().SetConfigXml(xml));
    ClientToken token{};
    // Uses this process's pid and name, since LoadObject drops a client that does not run under
    // its saved name.
    ASSERT_TRUE(IssueClientToken(OwnName().c_str(), &token, getpid()));
    AddUriInterest(token, "/task/1");
    AddUriInterest(token, "/task/2");

    json::Object saved;
    agent_->SaveState(saved);
    json::Object state;
    ASSERT_TRUE(Json::GetObject(saved, "agentroot", state));
    std::vector<std::string> names;
    for (const auto& member : state) {
        names.push_back(member.name);
    }
    // The order counts too: "patch_url_default" stands behind the clients because SaveState adds
    // it last.
    EXPECT_EQ(names, (std::vector<std::string>{"patch_url", "patch_url_beta", "uninstall_version", "opt_in_feedback",
                                               "config_xml", "active_processes", "patch_url_default"}));
    std::string text;
    json::Writer::Write(state, text);

    // Settings and registry are emptied here, so whatever is found after the load can only come
    // from the saved text.
    ASSERT_TRUE(Settings::Instance().SetConfigXml("<settings/>"));
    RevokeToken(token);
    Restored restored;
    OptInCounter counter;
    restored.product->AddListener(&counter);
    ASSERT_TRUE(restored.Load(text));
    // The fixture's agent has no default URL, so the flag was saved as false and the saved URL is
    // taken over.
    EXPECT_EQ(restored.product->patchUrl, product_->patchUrl);
    EXPECT_EQ(restored.product->patchUrlBeta, product_->patchUrlBeta);
    EXPECT_EQ(restored.product->uninstallVersion, 7u);
    EXPECT_TRUE(restored.product->optInFeedback);
    EXPECT_EQ(counter.calls, 0) << "a restored opt-in is stored, not told";
    restored.product->RemoveListener(&counter);
    EXPECT_EQ(Settings::Instance().GetConfigXml(), xml);

    const auto processes = restored.Agent().RestoredProcesses();
    ASSERT_EQ(processes.size(), 2u) << "filed once under each of its URIs";
    EXPECT_EQ(processes.count("/task/1"), 1u);
    EXPECT_EQ(processes.find("/task/2")->second.pid, getpid());

    // The link pass restores the client of each stored URI with a new token.
    EXPECT_FALSE(restored.Agent().RestoreClientInterests("/task/3"));
    // Loading registers nobody, and a URI without saved clients issues no token.
    EXPECT_TRUE(GetProcessRegistry()->Clients().empty());
    EXPECT_TRUE(restored.Agent().RestoreClientInterests("/task/1"));
    auto clients = GetProcessRegistry()->Clients();
    ASSERT_EQ(clients.count(getpid()), 1u);
    const ProcessRegistry::ClientEntry& entry = clients.at(getpid());
    EXPECT_EQ(entry.processName, OwnName());
    // Only the URI asked for is recorded, although the saved client also holds "/task/2".
    EXPECT_EQ(entry.uris, std::vector<std::string>{"/task/1"});
    EXPECT_FALSE(TokensEqual(entry.token, token));
    EXPECT_TRUE(IsTokenRegistered(entry.token));
}

TEST_F(AgentResourceTest, OnlyClientsStillRunningUnderTheirNameAreRestored) {
    const std::string pid = std::to_string(getpid());
    Restored restored;
    // Three records in one load: the right pid and name are kept; the same pid under another name,
    // and a pid under which this program is not found, are skipped. The load still succeeds.
    ASSERT_TRUE(restored.Load("{\"active_processes\" : [\n"
                              "{\"pid\" : " + pid + ", \"process_name\" : \"" + OwnName() +
                              "\", \"uris\" : [\"/kept\"]},\n"
                              "{\"pid\" : " + pid + ", \"process_name\" : \"another-program\", \"uris\" : [\"/renamed\"]},\n"
                              "{\"pid\" : 2147483000, \"process_name\" : \"" + OwnName() +
                              "\", \"uris\" : [\"/ended\"]}]}"));
    const auto processes = restored.Agent().RestoredProcesses();
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes.begin()->first, "/kept");
}

TEST_F(AgentResourceTest, AParseFailureKeepsWhatWasReadBefore) {
    // A valid record that stands first in the failing lists, so a count of 1 shows that entries
    // read before the bad one remain.
    const std::string own = "{\"pid\" : " + std::to_string(getpid()) + ", \"process_name\" : \"" + OwnName() +
                            "\", \"uris\" : [\"/read-before\"]}";
    // patchUrl is what the product must hold afterwards. In the "config_xml" and
    // "active_processes" rows the new URL stays although the load fails, as it was applied before
    // the bad member was reached.
    const struct {
        const char* name;
        std::string text;
        bool loaded;
        const char* patchUrl;
        size_t restored;
    } cases[] = {
        {"empty object", "{}", true, "untouched", 0},
        {"wrong-typed text reads as missing", "{\"patch_url\" : 5}", true, "untouched", 0},
        {"config_xml not a text", "{\"patch_url\" : \"http://a/\", \"config_xml\" : 5}", false, "http://a/", 0},
        {"active_processes not a list", "{\"patch_url\" : \"http://b/\", \"active_processes\" : {}}", false,
         "http://b/", 0},
        {"pid not a number", "{\"active_processes\" : [" + own +
             ", {\"pid\" : \"1\", \"process_name\" : \"x\", \"uris\" : [\"/z\"]}]}", false, "untouched", 1},
        {"name not a text", "{\"active_processes\" : [" + own + ", {\"pid\" : 1, \"process_name\" : 2, \"uris\" : []}]}",
         false, "untouched", 1},
        {"no uris", "{\"active_processes\" : [" + own + ", {\"pid\" : 1, \"process_name\" : \"x\"}]}", false,
         "untouched", 1},
        {"element not an object", "{\"active_processes\" : [" + own + ", 3]}", false, "untouched", 1},
    };
    int failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restored restored;
        // A marker that tells a URL left alone from one that was read.
        restored.product->patchUrl = "untouched";
        EXPECT_EQ(restored.Load(c.text), c.loaded);
        EXPECT_EQ(restored.product->patchUrl, c.patchUrl);
        EXPECT_EQ(restored.Agent().RestoredProcesses().size(), c.restored);
        // 6 of the 8 rows fail, and the log must hold exactly that many failure lines.
        failures += c.loaded ? 0 : 1;
    }
    const std::string log = Testing::ReadRunLog(kAgentErrorsLog);
    int logged = 0;
    for (size_t at = log.find("Database parse failure\n"); at != std::string::npos;
         at = log.find("Database parse failure\n", at + 1)) {
        ++logged;
    }
    EXPECT_EQ(logged, failures);
}

TEST_F(AgentResourceTest, SettingsXmlIsSavedAndRestored) {
    const std::string xml = "<settings><setting name=\"agent_resource_test\" value=\"7\"/></settings>";
    ASSERT_TRUE(Settings::Instance().SetConfigXml(xml));
    json::Object saved;
    agent_->SaveState(saved);
    json::Object state;
    ASSERT_TRUE(Json::GetObject(saved, "agentroot", state));
    std::string text;
    EXPECT_TRUE(Json::GetString(state, "config_xml", text));
    EXPECT_EQ(text, xml);

    ASSERT_TRUE(Settings::Instance().SetConfigXml("<settings/>"));
    json::Object restored;
    // 8 differs from the saved 7 and from the fallback 0, so the last check can pass only on the
    // loaded XML.
    Json::SetString(restored, "config_xml", "<settings><setting name=\"agent_resource_test\" value=\"8\"/></settings>");
    auto* agent = dynamic_cast<AgentRootResource*>(agent_.Get());
    ASSERT_NE(agent, nullptr);
    // One member is enough: the load skips those that are missing.
    EXPECT_TRUE(agent->LoadState(json::UnknownElement(restored)));
    EXPECT_EQ(Settings::Instance().GetInt("agent_resource_test", 0), 8);
}

// A self-update that only records what the agent resource asks of it.
struct ScriptedSelfUpdate : SelfUpdateTask {
    // The answer StartSelfUpdate gives; the counters beside it show how often the agent called
    // each method.
    bool startAnswer = true;
    int starts = 0;
    int cancels = 0;
    bool StartSelfUpdate() override {
        ++starts;
        return startAnswer;
    }
    void CancelSelfUpdate() override { ++cancels; }
    void WriteSelfUpdateStatus(json::Object& object) override {
        // A different state from the 1004 the agent writes without a task, so the reply shows
        // which of the two wrote it.
        Json::SetInt(object, "state", 1007);
        Json::SetInt(object, "error", 2220);
    }
};

TEST_F(AgentResourceTest, TheSelfUpdateStartsOnceAndGetShowsItsStatus) {
    OwnedReply before;
    ASSERT_EQ(Dispatch(before, 1, "/agent"), 0);
    EXPECT_NE(before.Body().find("\"state\" : 1004"), std::string::npos) << "none yet: " << before.Body();

    // The agent's program is looked for in the agent folder.
    product_->agentFolder = testing::TempDir() + "agent-self-update/";
    std::filesystem::create_directories(product_->agentFolder);
    // The test holds a reference of its own and can read the counters after the agent has taken
    // the task.
    Zentrova::Lock::RefPtr<ScriptedSelfUpdate> made(new ScriptedSelfUpdate);
    int factoryCalls = 0;
    const SelfUpdateFactory factory = [&](const AgentProductPtr& product) {
        // Counted apart from starts, to tell a factory that was not asked from a task that was not
        // started.
        ++factoryCalls;
        EXPECT_EQ(product.Get(), product_.Get());
        return SelfUpdateTaskPtr(made.Get());
    };
    EXPECT_FALSE(Agent().StartUpdateThread(factory)) << "no program in the agent folder";
    EXPECT_EQ(factoryCalls, 0);
    // The failed call above has already filled executablePath through UpdatePatchUrls; creating
    // that folder is what lets the next call succeed.
    std::filesystem::create_directories(product_->executablePath);
    // The folder's rights repair gives the owner what it lacks and nobody else anything; a link
    // out of the folder is not followed.
    namespace fs = std::filesystem;
    const std::string program = product_->executablePath + "/Program";
    const std::string outside = testing::TempDir() + "agent-self-update-outside";
    std::ofstream(program) << "x";
    std::ofstream(outside) << "x";
    fs::permissions(program, fs::perms::owner_read);
    // Lies outside the agent folder and is reachable only through the link made next, so changed
    // rights here would show that the link was followed.
    fs::permissions(outside, fs::perms::owner_read);
    fs::create_symlink(outside, product_->agentFolder + "link");
    EXPECT_TRUE(Agent().StartUpdateThread(factory));
    // Compared for equality: group and others gain nothing, and a plain file gets no execute
    // right.
    EXPECT_EQ(fs::status(program).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms::owner_read) << "the link was followed";
    fs::remove(outside);
    EXPECT_EQ(made->starts, 1);
    EXPECT_FALSE(Agent().StartUpdateThread(factory)) << "a second start fails";
    EXPECT_EQ(factoryCalls, 1) << "the running one stays";
    EXPECT_EQ(made->starts, 1);

    OwnedReply reply;
    ASSERT_EQ(Dispatch(reply, 1, "/agent"), 0);
    const std::string body = reply.Body();
    // Follows the JSON writer's number format, in which 1007 is written as 1007.000000.
    EXPECT_NE(body.find("\"state\" : 1007.000000,\n\t\"error\" : 2220"), std::string::npos) << body;
    EXPECT_EQ(body.find("1004"), std::string::npos) << body;
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("StartUpdateThread Failed to start self-update thread in AgentRootResource."),
              std::string::npos);

    Agent().CancelSelfUpdate();
    // Checked while the agent is still alive, as its destructor cancels the task once more.
    EXPECT_EQ(made->cancels, 1);
    std::filesystem::remove_all(product_->agentFolder);
}

// The layout the build trees make: the bundle in a bundle folder below the agent folder, nothing of
// its name in the agent folder itself. The update starts there and patches the bundle folder; a
// bundle in the agent folder is the one a restart starts, as before.
TEST_F(AgentResourceTest, TheSelfUpdateStartsFromTheBundleFolderBelowTheAgentFolder) {
    namespace fs = std::filesystem;
    product_->agentFolder = testing::TempDir() + "agent-bundle-folder/";
    product_->bundleFolder = product_->agentFolder + "run/";
    const std::string running = product_->bundleFolder + Util::GetBundleName();
    // Only the folder below holds a bundle at first, so UpdatePatchUrls has to choose
    // bundleFolder.
    fs::create_directories(running);
    Zentrova::Lock::RefPtr<ScriptedSelfUpdate> made(new ScriptedSelfUpdate);
    std::string startedFrom;
    const SelfUpdateFactory factory = [&](const AgentProductPtr& product) {
        // Noted inside the factory, which shows that the path is ready before the task is made.
        startedFrom = product->executablePath;
        return SelfUpdateTaskPtr(made.Get());
    };
    EXPECT_TRUE(Agent().StartUpdateThread(factory));
    EXPECT_EQ(startedFrom, running);
    EXPECT_EQ(product_->UpdateFolder(), product_->bundleFolder);
    EXPECT_FALSE(product_->RestartChangesBundle()) << "a restart would start the running bundle again";

    const std::string inAgentFolder = product_->agentFolder + Util::GetBundleName();
    fs::create_directories(inAgentFolder);
    // The disk is looked at only during this call, so it has to run again before the new bundle in
    // the agent folder counts.
    product_->UpdatePatchUrls();
    EXPECT_EQ(product_->executablePath, inAgentFolder);
    EXPECT_EQ(product_->UpdateFolder(), product_->agentFolder);
    // The update folder is now the agent folder while the running bundle lies in "run/", so a
    // restart would start the other one.
    EXPECT_TRUE(product_->RestartChangesBundle());
    Agent().CancelSelfUpdate();
    fs::remove_all(product_->agentFolder);
}

}  // namespace
}  // namespace Duvaz
