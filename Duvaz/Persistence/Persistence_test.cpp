#include "Duvaz/Persistence/Persistence.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sys/wait.h>

#include "Duvaz/Async/AsyncOperationQueue.h"
#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Resource/CompositeResource.h"
#include "System/File/File.h"
#include "System/File/Stack.h"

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
    // Opens the database, registers a composite under uri, saves and answers the file's text.
    std::string SaveWithComposite(const std::string& uri) {
        AddComposite(Open(), uri);
        ResourceDatabase::Instance()->Save();
        return ReadText(path_);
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

// A text loads as the file holding it would, without any file.
TEST_F(PersistenceTest, ATextLoadsAsItsFileWould) {
    ResourceDatabase* database = ResourceDatabase::Open(path_.c_str(), false, false, false);
    EXPECT_TRUE(Persistence::LoadText(*database, "{\"/ok\" : {\"resource\" : {\"composite\" : []}, "
                                                 "\"links\" : [\"/ok\", \"/also\"]}, \"/bad\" : []}"));
    EXPECT_TRUE(database->FindResource(UriKey("/also", false)));
    EXPECT_FALSE(database->FindResource(UriKey("/bad", false)));
    for (const char* text : {"[{\"/x\" : {}}]", "{\"/x\" : {\"resource\" : {\"composite\" : []}, \"links\" : [\"/x\"]}",
                             ""}) {
        EXPECT_FALSE(Persistence::LoadText(*database, text)) << text;
    }
    EXPECT_FALSE(database->FindResource(UriKey("/x", false)));
    EXPECT_FALSE(fs::exists(path_));
}

// Where the files stand after an interrupted save, and what the load makes of them.
TEST_F(PersistenceTest, LoadFallsBackThroughNewThePathAndOld) {
    const std::string first = SaveWithComposite("/first");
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
        ResourceDatabase* database = Open();
        EXPECT_TRUE(database->FindResource(UriKey(c.found, false)));
        EXPECT_EQ(c.newStays, fs::exists(path_ + ".new"));
        // What was loaded is now the database file itself.
        std::string expected = std::string(c.found) == "/second" ? second : first;
        EXPECT_EQ(expected, ReadText(path_));
        Close(false);
    }

    // A first start finds no file: that is said as such, not as a file that does not parse.
    fs::remove(path_);
    fs::remove(path_ + ".new");
    fs::remove(path_ + ".old");
    size_t before = ReadLogs("Duvaz").size();
    Open();
    std::string log = ReadLogs("Duvaz").substr(before);
    EXPECT_NE(std::string::npos, log.find("There is no database at " + path_ + " yet: a new one starts.\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("Unable to parse agent.db file")) << log;
    EXPECT_EQ(std::string::npos, ReadLogs("AgentErrors").find("Bad JSON in Database\n"));
    Close(false);

    // A file that does not parse is.
    WriteText(path_, "not json");
    before = ReadLogs("Duvaz").size();
    Open();
    EXPECT_NE(std::string::npos, ReadLogs("Duvaz").substr(before).find(
                                     "Unable to parse agent.db file, generating default database.\n"));
    Close(false);
    fs::remove(path_);

    // A database in a folder that does not exist names the folder.
    const std::string missingFolder = folder_ + "/missing/";
    before = ReadLogs("AgentErrors").size();
    ResourceDatabase::Open((missingFolder + "agent.db").c_str(), true, true, true);
    log = ReadLogs("AgentErrors").substr(before);
    EXPECT_NE(std::string::npos, log.find("The folder " + missingFolder + " of the database does not exist")) << log;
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

// Ends the program when the work of a test stops moving: a deadlock would hang it. Work that ticks
// (Progress) may take longer in all, as it does on a loaded machine or under a sanitizer.
class Watchdog {
public:
    explicit Watchdog(const char* what) : thread_([this, what] {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t seen = ticks_;
        while (!condition_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) {
            if (ticks_ == seen) {
                fprintf(stderr, "%s: still blocked after 30 s (deadlock)\n", what);
                std::abort();
            }
            seen = ticks_;
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        condition_.notify_all();
        thread_.join();
    }
    void Progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ticks_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool done_ = false;
    uint64_t ticks_ = 0;
    std::thread thread_;
};

// A composite that, the first time it loses its last key, stays a while in DetachChildren: its
// parent's DetachChildren holds the parent's child-map mutex meanwhile.
class StallingComposite : public CompositeResource {
public:
    explicit StallingComposite(const UriKey& key) : CompositeResource(key) {}
    void DetachChildren() override {
        if (!entered.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        CompositeResource::DetachChildren();
    }
    std::atomic<bool> entered{false};
};

ResourceRequest Delete(const std::string& uri) {
    ResourceRequest request;
    request.verb = kVerbDelete;
    request.uri = uri;
    return request;
}

// A DELETE of a composite holds its child-map mutex while it unregisters the children; a save that
// meets it must not hold the database mutex while it waits for that child map.
TEST_F(PersistenceTest, SaveDuringTheDeleteOfACompositeGoesThrough) {
    ResourceDatabase* database = Open();
    Zentrova::Lock::RefPtr<CompositeResource> parent = AddComposite(database, "/p");
    std::string first = "a";
    std::string second = "b";
    if (UriKey::Hash(first) > UriKey::Hash(second)) {
        std::swap(first, second);
    }
    Zentrova::Lock::RefPtr<StallingComposite> stalling(new StallingComposite(UriKey(first, true)));
    parent->AddChild(ResourcePtr(stalling.Get()));
    parent->AddChild(ResourcePtr(new CompositeResource(UriKey(second, true))));
    database->Save();

    Watchdog watchdog("a save during the DELETE of a composite");
    std::thread deleter([&] {
        OwnedReply reply;
        database->Dispatch(Delete("/p"), reply.Get());
    });
    ASSERT_TRUE(WaitFor([&] { return stalling->entered.load(); }));
    database->Save();
    deleter.join();
    database->Save();
    EXPECT_EQ(std::string::npos, ReadText(path_).find("\"/p\""));
    EXPECT_FALSE(database->Find(UriKey("/p/" + second, false)));
}

// Task resources and composites deleted (through their parents) and added again on one thread while
// the database is saved over and over on another.
TEST_F(PersistenceTest, SavesWhileResourcesAreDeletedAndAddedAgain) {
    ResourceDatabase* database = Open();
    BuildTree(database);
    ResourcePtr root = database->FindResource(UriKey("/", false));
    std::atomic<bool> done{false};
    Watchdog watchdog("saves against deletions");
    std::thread changer([&] {
        for (int round = 0; round < 150; ++round) {
            Zentrova::Lock::RefPtr<CompositeResource> p(new CompositeResource(UriKey("p", true)));
            root->AddChild(ResourcePtr(p.Get()));
            Zentrova::Lock::RefPtr<CompositeResource> x(new CompositeResource(UriKey("x", true)));
            p->AddChild(ResourcePtr(x.Get()));
            x->AddChild(ResourcePtr(new CompositeResource(UriKey("y", true))));
            p->AddChild(ResourcePtr(AsyncTaskResource::Create("t", AsyncHandlerPtr()).Get()));
            OwnedReply taskReply;
            database->Dispatch(Delete("/p/t"), taskReply.Get());
            OwnedReply reply;
            database->Dispatch(Delete("/p"), reply.Get());
            watchdog.Progress();
        }
        done = true;
    });
    int saves = 0;
    while (!done) {
        database->Save();
        ++saves;
    }
    changer.join();
    EXPECT_GT(saves, 0);
    database->Save();
    json::Object top;
    json::Reader::Read(top, ReadText(path_));
    EXPECT_TRUE(top.Find("/x/a") != top.end());
    EXPECT_TRUE(top.Find("/p") == top.end());
    EXPECT_FALSE(database->Find(UriKey("/p/x/y", false)));
}

// A layer on the file stack that records the requests of the save: its slot and the file's name
// without the folder ("from>to" for a move).
std::mutex g_stepsMutex;
std::vector<std::string> g_steps;

std::string BaseName(const char* path) {
    return path != nullptr ? fs::path(path).filename().string() : std::string();
}

template <uint32_t Slot>
bool RecordStep(Zentrova::File::StackRef& self, Zentrova::File::Request* request) {
    namespace File = Zentrova::File;
    const char* verb = Slot == File::kSlotOpen      ? "open"
                       : Slot == File::kSlotWriteAt ? "write"
                       : Slot == File::kSlotFlush   ? "flush"
                       : Slot == File::kSlotClose   ? "close"
                       : Slot == File::kSlotMove    ? "move"
                       : Slot == File::kSlotDelete  ? "delete"
                                                    : nullptr;
    if (verb != nullptr) {
        std::string name = request->path != nullptr || request->file == nullptr ? BaseName(request->path)
                                                                                 : BaseName(request->file->name);
        if (request->path2 != nullptr) {
            name += ">" + BaseName(request->path2);
        }
        std::lock_guard<std::mutex> lock(g_stepsMutex);
        g_steps.push_back(std::string(verb) + " " + name);
    }
    return File::PassDown(self, request);
}

template <uint32_t... Slots>
constexpr Zentrova::File::StackOps MakeStepRecorder(std::integer_sequence<uint32_t, Slots...>) {
    return Zentrova::File::StackOps{{&RecordStep<Slots>...}};
}

const Zentrova::File::StackOps kStepRecorder =
    MakeStepRecorder(std::make_integer_sequence<uint32_t, Zentrova::File::kSlotCount>{});

TEST_F(PersistenceTest, SaveFlushesTheNewFileBeforeItReplacesTheDatabase) {
    ResourceDatabase* database = Open();
    AddComposite(database, "/first");
    database->Save();
    Zentrova::File::GetPathKind("/");  // the stack is built below the recorder
    Zentrova::File::PushLayer(Zentrova::File::GetCurrentStack(), &kStepRecorder);
    g_steps.clear();
    database->Save();
    ASSERT_TRUE(Zentrova::File::PopLayer(Zentrova::File::GetCurrentStack(), &kStepRecorder));
    const std::vector<std::string> expected = {
        "open agent.db.new",  "write agent.db.new",          "flush agent.db.new",
        "close agent.db.new", "move agent.db>agent.db.old",  "move agent.db.new>agent.db",
        "delete agent.db.old",
    };
    std::lock_guard<std::mutex> lock(g_stepsMutex);
    EXPECT_EQ(expected, g_steps);
}

// The ".new" file cannot be written: the save stops and the database file stays as it was; the next
// save after the obstacle is gone writes again.
TEST_F(PersistenceTest, FailedWriteOfTheNewFileKeepsTheDatabase) {
    const std::string first = SaveWithComposite("/first");
    ResourceDatabase* database = ResourceDatabase::Instance();
    fs::create_directory(path_ + ".new");
    AddComposite(database, "/second");
    database->Save();
    EXPECT_EQ(first, ReadText(path_));
    EXPECT_FALSE(fs::exists(path_ + ".old"));
    EXPECT_TRUE(fs::is_directory(path_ + ".new"));

    fs::remove(path_ + ".new");
    database->Save();
    EXPECT_NE(std::string::npos, ReadText(path_).find("\"/second\""));
    EXPECT_FALSE(fs::exists(path_ + ".new"));
}

// A save that fails says so, with the file, the step and the system's reason, and leaves no torn
// ".new" for the next load to try first.
TEST_F(PersistenceTest, AFailedSaveIsReportedWithItsReason) {
    const std::string first = SaveWithComposite("/first");
    ResourceDatabase* database = ResourceDatabase::Instance();
    fs::create_directory(path_ + ".new");
    AddComposite(database, "/second");
    const size_t before = ReadLogs("AgentErrors").size();
    EXPECT_FALSE(Persistence::Save(*database));
    const std::string log = ReadLogs("AgentErrors").substr(before);
    EXPECT_NE(log.find("Could not save the database: the write of " + path_ + ".new failed: Is a directory."),
              std::string::npos)
        << log;
    EXPECT_EQ(first, ReadText(path_));
    fs::remove(path_ + ".new");
    EXPECT_TRUE(Persistence::Save(*database));
}

// A ".new" or ".old" that loads but cannot be moved over a path that a folder blocks: the data is
// used and the failure logged.
TEST_F(PersistenceTest, LoadedBackupThatCannotReplaceTheDatabaseIsUsedAndLogged) {
    const std::string saved = SaveWithComposite("/saved");
    Close(false);
    for (const char* suffix : {".new", ".old"}) {
        SCOPED_TRACE(suffix);
        fs::remove_all(path_);
        fs::create_directory(path_);
        WriteText(path_ + "/keep", "x");
        WriteText(path_ + suffix, saved);
        size_t before = ReadLogs("AgentErrors").size();
        ResourceDatabase* database = Open();
        EXPECT_TRUE(database->FindResource(UriKey("/saved", false)));
        const std::string expected = "Loaded from " + path_ + suffix + ", but was unable to replace " + path_;
        EXPECT_NE(std::string::npos, ReadLogs("AgentErrors").substr(before).find(expected));
        EXPECT_TRUE(fs::is_directory(path_));
        Close(false);
        fs::remove(path_ + suffix);
    }
    fs::remove_all(path_);
}

// A handler whose body, once told to stop, takes a while before it records that it finished.
class FinishingHandler : public TestHandler {
public:
    FinishingHandler() : TestHandler("Update g1", true, &g_recorder, true) {}
    int32_t Run() override {
        int32_t result = TestHandler::Run();
        config_["finished"] = json::Boolean(true);
        return result;
    }
};

// Shutdown stops the queue (the running head is paused), waits until its body has returned, and only
// then writes the file, so that the file holds what the body did last.
TEST_F(PersistenceTest, ShutdownStopsTheQueueWaitsForTheRunningBodyThenSaves) {
    ResourceDatabase::SetQueueShutdownFunction(&AsyncOperationQueue::ShutdownInstance);
    ResourceDatabase* database = Open();
    BuildTree(database);
    Zentrova::Lock::RefPtr<CompositeResource> updateRoot(new CompositeResource(UriKey("update", true)));
    database->FindResource(UriKey("/", false))->AddChild(ResourcePtr(updateRoot.Get()));
    Zentrova::Lock::RefPtr<FinishingHandler> handler(new FinishingHandler());
    handler->lingerMs_ = 200;
    handler->SetOperation(OperationPtr(new Operation(kOperationUpdate, "g1")));
    updateRoot->AddChild(ResourcePtr(AsyncTaskResource::Create("g1", AsyncHandlerPtr(handler.Get())).Get()));
    updateRoot.Reset();
    handler->Enqueue();
    ASSERT_TRUE(handler->WaitInBody());
    size_t before = ReadLogs("Queue").size();

    Close(true);
    EXPECT_EQ(1, handler->finished_.load());
    EXPECT_EQ(0u, AsyncOperationQueue::Instance().Size());
    EXPECT_NE(std::string::npos, ReadLogs("Queue").substr(before).find("Pause Task Update g1\n"));
    json::Object top;
    json::Reader::Read(top, ReadText(path_));
    const json::Object& task = static_cast<const json::Object&>(
        static_cast<const json::Object&>(top["/update/g1"])["resource"])["async_task"];
    const json::Object& config = task["config"];
    EXPECT_TRUE(config.Find("finished") != config.end()) << "saved before the body returned";

    // The queue of the other tests.
    AsyncOperationQueue::ResetInstanceForTesting();
}

// Without "/agent" no saved task stays: none is made again, all leave the database.
TEST_F(PersistenceTest, WithoutTheAgentResourceNoTaskIsRestored) {
    ResourceDatabase* database = Open();
    BuildTree(database);
    Zentrova::Lock::RefPtr<CompositeResource> updateRoot(new CompositeResource(UriKey("update", true)));
    database->FindResource(UriKey("/", false))->AddChild(ResourcePtr(updateRoot.Get()));
    TestHandlerPtr handler = MakeHandler("Update g1", true, &g_recorder, false, 700);
    updateRoot->AddChild(ResourcePtr(AsyncTaskResource::Create("g1", AsyncHandlerPtr(handler.Get())).Get()));
    updateRoot.Reset();
    database->Save();
    Close(false);

    g_interest = {"/update/g1"};
    database = Open();
    ASSERT_EQ(1u, database->PendingTasks().size());
    database->Remove(UriKey("/agent", false));
    Persistence::RestorePending(*database);
    EXPECT_TRUE(g_restored.empty());
    EXPECT_FALSE(database->Find(UriKey("/update/g1", false)));
    EXPECT_FALSE(database->FindResource(UriKey("/update", false))->FindChild(UriKey("g1", true)));
}

}  // namespace
}  // namespace Duvaz
