#include "Duvaz/Persistence/Persistence.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sys/wait.h>

#include "Duvaz/Async/AsyncOperationQueue.h"
#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Resource/CompositeResource.h"

namespace Duvaz {
namespace {

using namespace AsyncTesting;
namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A composite whose saved state is a number (and some padding, so that a write takes a while).
std::atomic<int64_t> g_counter{0};
std::string g_padding;

class CounterResource : public CompositeResource {
public:
    explicit CounterResource(const UriKey& key) : CompositeResource(key) {}
    std::string GetTypeName() const override { return "counter"; }
    void SaveState(json::Object& out) override {
        json::Object state;
        state["n"] = json::Number(static_cast<double>(g_counter.load()));
        state["pad"] = json::String(g_padding);
        out["counter"] = state;
    }
    bool LoadState(const json::UnknownElement& saved) override {
        const json::Object* state = saved.As<json::Object>();
        int32_t n = 0;
        if (state == nullptr || !Json::GetInt(*state, "n", n)) {
            return false;
        }
        loaded = n;
        return true;
    }
    int64_t loaded = -1;
};

ResourcePtr MakeCounter(const UriKey& key) {
    return ResourcePtr(new CounterResource(key));
}

// The handlers the stored "update" tasks were made into.
std::vector<TestHandlerPtr> g_restored;
std::set<std::string> g_interest;
Recorder g_recorder;

AsyncHandlerPtr MakeUpdateHandler(const std::string& uid, const json::Object& config) {
    TestHandlerPtr handler(new TestHandler("Update " + uid, true, &g_recorder));
    handler->config_ = config;
    g_restored.push_back(handler);
    return AsyncHandlerPtr(handler.Get());
}

OperationPtr Admit(const std::string& uid, int32_t type) {
    if (uid == "missing") {
        return OperationPtr();
    }
    return OperationPtr(new Operation(type, uid, uid == "busy" ? 1 : 0));
}

bool HasInterest(const ResourcePtr&, const std::string& uri) {
    return g_interest.count(uri) != 0;
}

class PersistenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFolder();
        char pattern[] = "/tmp/duvaz-db-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/agent.db";
        Persistence::Install();
        Persistence::RegisterResourceType("counter", &MakeCounter);
        // The queue outlives every database of this program.
        ResourceDatabase::SetQueueShutdownFunction(nullptr);
        RegisterHandlerFactory("update", &MakeUpdateHandler);
        SetBeginOperation(&Admit);
        Persistence::SetTaskInterestCheck(&HasInterest);
        g_restored.clear();
        g_interest.clear();
        g_padding.clear();
    }
    void TearDown() override {
        Close(false);
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    ResourceDatabase* Open() { return ResourceDatabase::Open(path_.c_str(), true, true, true); }
    // Ends the database; save false keeps the files as they are.
    void Close(bool save) {
        if (ResourceDatabase* database = ResourceDatabase::Instance()) {
            database->SetSaveFlag(save);
            ResourceDatabase::Shutdown();
        }
    }
    static Zentrova::Lock::RefPtr<CompositeResource> AddComposite(ResourceDatabase* database, const std::string& uri) {
        Zentrova::Lock::RefPtr<CompositeResource> node(new CompositeResource(UriKey(uri, true)));
        database->Insert(UriKey(uri, true), NodePtr(node.Get()));
        return node;
    }
    // Builds "/" with "x" (children "a" and "b") and "agent".
    void BuildTree(ResourceDatabase* database) {
        Zentrova::Lock::RefPtr<RootResource> root(new RootResource());
        database->Insert(UriKey("/", true), NodePtr(root.Get()));
        Zentrova::Lock::RefPtr<CompositeResource> x(new CompositeResource(UriKey("x", true)));
        root->AddChild(ResourcePtr(x.Get()));
        x->AddChild(ResourcePtr(new CompositeResource(UriKey("a", true))));
        x->AddChild(ResourcePtr(new CompositeResource(UriKey("b", true))));
        root->AddChild(ResourcePtr(new CompositeResource(UriKey("agent", true))));
    }

    std::string folder_;
    std::string path_;
};

TEST_F(PersistenceTest, SavesTheJsonLayoutAndReadsItBack) {
    ResourceDatabase* database = Open();
    BuildTree(database);
    // A resource under a second URI is written once, with both links.
    database->Link(UriKey("/x/a", true), UriKey("/alias", true));
    database->Save();
    const std::string text = ReadText(path_);
    EXPECT_FALSE(fs::exists(path_ + ".new"));
    EXPECT_FALSE(fs::exists(path_ + ".old"));

    json::Object top;
    json::Reader::Read(top, text);
    std::string rewritten;
    json::Writer::Write(top, rewritten);
    EXPECT_EQ(rewritten, text);
    EXPECT_EQ(0u, text.rfind("{\n\t\"", 0));
    const json::Object& x = top["/x"];
    std::vector<std::string> xLinks;
    for (const json::UnknownElement& link : static_cast<const json::Array&>(x["links"])) {
        xLinks.push_back(static_cast<const json::String&>(link));
    }
    EXPECT_EQ(std::vector<std::string>{"/x"}, xLinks);
    const json::Array& children = static_cast<const json::Object&>(x["resource"])["composite"];
    std::vector<std::string> names;
    for (const json::UnknownElement& name : children) {
        names.push_back(static_cast<const json::String&>(name));
    }
    std::vector<std::string> byHash = {"a", "b"};
    std::sort(byHash.begin(), byHash.end(),
              [](const std::string& l, const std::string& r) { return UriKey::Hash(l) < UriKey::Hash(r); });
    EXPECT_EQ(byHash, names);
    // Written once: under whichever of its two URIs comes first in hash order.
    const bool aliasFirst = UriKey::Hash("/alias") < UriKey::Hash("/x/a");
    EXPECT_EQ(aliasFirst, top.Find("/alias") != top.end());
    EXPECT_EQ(!aliasFirst, top.Find("/x/a") != top.end());
    // Members follow the registry's hash order.
    int64_t last = INT64_MIN;
    for (const json::Object::Member& member : top) {
        EXPECT_LT(last, UriKey::Hash(member.name)) << member.name;
        last = UriKey::Hash(member.name);
    }

    Close(false);
    database = Open();
    ResourcePtr loadedX = database->FindResource(UriKey("/x", false));
    ResourcePtr loadedA = database->FindResource(UriKey("/x/a", false));
    ASSERT_TRUE(loadedX);
    ASSERT_TRUE(loadedA);
    EXPECT_EQ(loadedA.Get(), loadedX->FindChild(UriKey("a", true)).Get());
    EXPECT_EQ(loadedA.Get(), database->FindResource(UriKey("/alias", false)).Get());
    EXPECT_TRUE(database->FindResource(UriKey("/x/b", false)));
    EXPECT_TRUE(database->FindResource(UriKey("/agent", false)));
}

TEST_F(PersistenceTest, MalformedEntriesAreSkippedAndTheRestLoads) {
    WriteText(path_, "{\n"
                     "\t\"/nolinks\" : {\"resource\" : {\"composite\" : []}},\n"
                     "\t\"/two\" : {\"resource\" : {\"composite\" : [], \"root\" : []}, \"links\" : [\"/two\"]},\n"
                     "\t\"/register\" : {\"resource\" : {\"register\" : []}, \"links\" : [\"/register\"]},\n"
                     "\t\"/caps\" : {\"resource\" : {\"COMPOSITE\" : []}, \"links\" : [\"/caps\"]},\n"
                     "\t\"/TASK\" : {\"resource\" : {\"ASYNC_TASK\" : {}}, \"links\" : [\"/TASK\"]},\n"
                     "\t\"/ok\" : {\"resource\" : {\"composite\" : []}, \"links\" : [\"/ok\"]}\n"
                     "}");
    size_t errors = ReadLogs("AgentErrors").size();
    ResourceDatabase* database = Open();
    EXPECT_FALSE(database->FindResource(UriKey("/nolinks", false)));
    EXPECT_FALSE(database->FindResource(UriKey("/two", false)));
    EXPECT_FALSE(database->FindResource(UriKey("/register", false)));
    EXPECT_FALSE(database->FindResource(UriKey("/task", false)));
    EXPECT_TRUE(database->FindResource(UriKey("/caps", false)));
    EXPECT_TRUE(database->FindResource(UriKey("/ok", false)));
    EXPECT_EQ(1u, CountOf(ReadLogs("AgentErrors").substr(errors), "Database parse failure\n"));
}

// Where the files stand after an interrupted save, and what the load makes of them.
TEST_F(PersistenceTest, LoadFallsBackThroughNewThePathAndOld) {
    ResourceDatabase* database = Open();
    AddComposite(database, "/first");
    database->Save();
    const std::string first = ReadText(path_);
    Close(false);

    struct Case {
        const char* name;
        const char* newText;   // null: no ".new"
        const char* pathText;  // null: no file at the path
        const char* oldText;   // null: no ".old"
        const char* found;     // the resource the load must find
        bool newStays;
    };
    const std::string second =
        "{\n\t\"/second\" : {\n\t\t\"resource\" : {\n\t\t\t\"composite\" : []\n\t\t},\n\t\t\"links\" : [\n\t\t\t"
        "\"/second\"\n\t\t]\n\t}\n}";
    const Case cases[] = {
        {"valid new", second.c_str(), first.c_str(), nullptr, "/second", false},
        {"valid new, no path", second.c_str(), nullptr, first.c_str(), "/second", false},
        {"broken new", "{\n\t\"/second\" : {", first.c_str(), nullptr, "/first", true},
        {"empty new", "", first.c_str(), nullptr, "/first", true},
        {"only old", nullptr, nullptr, first.c_str(), "/first", false},
        {"broken path, old", nullptr, "not json", first.c_str(), "/first", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path_);
        fs::remove(path_ + ".new");
        fs::remove(path_ + ".old");
        if (c.newText != nullptr) WriteText(path_ + ".new", c.newText);
        if (c.pathText != nullptr) WriteText(path_, c.pathText);
        if (c.oldText != nullptr) WriteText(path_ + ".old", c.oldText);
        database = Open();
        EXPECT_TRUE(database->FindResource(UriKey(c.found, false)));
        EXPECT_EQ(c.newStays, fs::exists(path_ + ".new"));
        // What was loaded is now the database file itself.
        std::string expected = std::string(c.found) == "/second" ? second : first;
        EXPECT_EQ(expected, ReadText(path_));
        Close(false);
    }

    fs::remove(path_);
    fs::remove(path_ + ".new");
    fs::remove(path_ + ".old");
    size_t before = ReadLogs("Duvaz").size();
    database = Open();
    EXPECT_NE(std::string::npos, ReadLogs("Duvaz").substr(before).find(
                                     "Unable to parse agent.db file, generating default database.\n"));
    EXPECT_EQ(std::string::npos, ReadLogs("AgentErrors").find("Bad JSON in Database\n"));
}

TEST_F(PersistenceTest, BadJsonIsLoggedWithItsPlace) {
    WriteText(path_, "{\n\t\"/a\" : x\n}");
    size_t before = ReadLogs("AgentErrors").size();
    Open();
    std::string log = ReadLogs("AgentErrors").substr(before);
    EXPECT_NE(std::string::npos, log.find("Bad JSON in Database. Details: \" "));
    EXPECT_NE(std::string::npos, log.find(" at line 2, offset 9\n")) << log;
}

TEST_F(PersistenceTest, WithoutTheFileFlagSaveOnlyLogsAndLoadReadsNothing) {
    WriteText(path_, "{\n\t\"/ok\" : {\"resource\" : {\"composite\" : []}, \"links\" : [\"/ok\"]}\n}");
    ResourceDatabase* database = ResourceDatabase::Open(path_.c_str(), true, false, false);
    EXPECT_FALSE(database->FindResource(UriKey("/ok", false)));
    AddComposite(database, "/elevated");
    size_t before = ReadLogs("Duvaz").size();
    database->Save();
    std::string log = ReadLogs("Duvaz").substr(before);
    EXPECT_NE(std::string::npos, log.find("Serialized Database:\n-------------------------------------------\n\n{"));
    EXPECT_NE(std::string::npos, log.find("\"/elevated\""));
    EXPECT_EQ(std::string::npos, ReadText(path_).find("elevated"));
}

// Tasks are saved with their type, uid and configuration, and after a restart the ones with saved
// client interest are made again and queued; the others leave the database and their parent.
TEST_F(PersistenceTest, TasksAreSavedAndQueuedAgainAfterARestart) {
    ResourceDatabase* database = Open();
    BuildTree(database);
    Zentrova::Lock::RefPtr<CompositeResource> updateRoot(new CompositeResource(UriKey("update", true)));
    ResourcePtr(database->FindResource(UriKey("/", false)))->AddChild(ResourcePtr(updateRoot.Get()));
    const char* uids[] = {"g1", "g2", "missing", "busy", "noparse"};
    std::vector<TestHandlerPtr> handlers;
    for (const char* uid : uids) {
        // Held at its gate so that it is saved while queued.
        TestHandlerPtr handler = MakeHandler(std::string("Update ") + uid, true, &g_recorder, true, 700);
        handler->config_["background_download"] = json::Boolean(true);
        handlers.push_back(handler);
        updateRoot->AddChild(ResourcePtr(AsyncTaskResource::Create(uid, AsyncHandlerPtr(handler.Get())).Get()));
    }
    database->Save();
    const std::string text = ReadText(path_);
    json::Object top;
    json::Reader::Read(top, text);
    const json::Object& task = static_cast<const json::Object&>(
        static_cast<const json::Object&>(top["/update/g1"])["resource"])["async_task"];
    EXPECT_EQ("update", static_cast<const json::String&>(task["type"]).Value());
    EXPECT_EQ("g1", static_cast<const json::String&>(task["uid"]).Value());
    EXPECT_TRUE(static_cast<const json::Boolean&>(
        static_cast<const json::Object&>(task["config"])["background_download"]).Value());
    Close(false);

    // Without a uid the stored task cannot be read.
    std::string broken = text;
    size_t at = broken.find("\"uid\" : \"noparse\"");
    ASSERT_NE(std::string::npos, at);
    broken.replace(at, 5, "\"xid\"");
    WriteText(path_, broken);

    g_interest = {"/update/g1", "/update/missing", "/update/busy", "/update/noparse"};
    database = Open();
    EXPECT_EQ(5u, database->PendingTasks().size());
    size_t errors = ReadLogs("AgentErrors").size();
    Persistence::RestorePending(*database);
    EXPECT_TRUE(database->PendingTasks().empty());
    EXPECT_EQ(1u, CountOf(ReadLogs("AgentErrors").substr(errors), "Database parse failure\n"));

    // g1 was made again, admitted, and queued: it runs.
    ASSERT_EQ(1u, g_restored.size());
    EXPECT_TRUE(g_restored[0]->config_.Find("background_download") != g_restored[0]->config_.end());
    EXPECT_TRUE(WaitFor([] { return g_restored[0]->finished_.load() == 1; }));
    EXPECT_EQ("Update g1", g_restored[0]->GetName());
    ResourcePtr restored = database->FindResource(UriKey("/update/g1", false));
    ASSERT_TRUE(restored);
    ResourcePtr loadedRoot = database->FindResource(UriKey("/update", false));
    EXPECT_EQ(restored.Get(), loadedRoot->FindChild(UriKey("g1", true)).Get());
    // No interest (g2), no game, a busy game, an unreadable record: gone from the database and the root.
    for (const char* uid : {"g2", "missing", "busy", "noparse"}) {
        EXPECT_FALSE(database->FindResource(UriKey(std::string("/update/") + uid, false))) << uid;
        EXPECT_FALSE(loadedRoot->FindChild(UriKey(uid, true))) << uid;
    }
    ASSERT_TRUE(WaitFor([] { return AsyncOperationQueue::Instance().Size() == 0; }));
    for (TestHandlerPtr& handler : handlers) {
        handler->Dequeue();
    }
}

// A saver killed at random points of repeated saves never loses the last save it completed.
TEST_F(PersistenceTest, KilledSaverNeverLosesTheLastCompletedSave) {
    g_padding.assign(16 * 1024, 'p');
    std::mt19937 random(20240611);
    int64_t lastCompleted = 0;
    for (int round = 0; round < 60; ++round) {
        ResourceDatabase* database = Open();
        Zentrova::Lock::RefPtr<CounterResource> counter(
            dynamic_cast<CounterResource*>(database->FindResource(UriKey("/counter", false)).Get()));
        if (lastCompleted > 0) {
            ASSERT_TRUE(counter) << "round " << round;
            // The save in progress at the kill may have landed too.
            EXPECT_GE(counter->loaded, lastCompleted) << "round " << round;
            EXPECT_LE(counter->loaded, lastCompleted + 1) << "round " << round;
            lastCompleted = counter->loaded;
        } else if (!counter) {
            counter = new CounterResource(UriKey("/counter", true));
            database->Insert(UriKey("/counter", true), NodePtr(counter.Get()));
        }
        int pipeEnds[2];
        ASSERT_EQ(0, pipe(pipeEnds));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeEnds[0]);
            for (int64_t n = lastCompleted + 1;; ++n) {
                g_counter = n;
                Persistence::Save(*database);
                if (write(pipeEnds[1], &n, sizeof(n)) != sizeof(n)) {
                    _exit(1);
                }
            }
        }
        close(pipeEnds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 24000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        int64_t n = 0;
        while (read(pipeEnds[0], &n, sizeof(n)) == sizeof(n)) {
            lastCompleted = std::max(lastCompleted, n);
        }
        close(pipeEnds[0]);
        counter.Reset();
        Close(false);
    }
    // Most rounds complete a few saves before the kill.
    EXPECT_GT(lastCompleted, 30);
}

}  // namespace
}  // namespace Duvaz
