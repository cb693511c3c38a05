#include "Duvaz/Agent/Agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/Agent/AgentEvents.h"
#include "Duvaz/Async/AsyncOperationQueue.h"
#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Persistence/Persistence.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Util/Util.h"
#include "System/Process/Process.h"
#include "System/Thread/Thread.h"

namespace Duvaz {
namespace {

using namespace AsyncTesting;

Recorder g_recorder;
std::vector<TestHandlerPtr> g_made;

// Stands for the update operations: the stored "update" tasks become test handlers.
AsyncHandlerPtr MakeUpdate(const std::string& uid, const json::Object& /*config*/) {
    TestHandlerPtr handler(new TestHandler("Update " + uid, true, &g_recorder));
    g_made.push_back(handler);
    return AsyncHandlerPtr(handler.Get());
}

OperationPtr Admit(const std::string& uid, int32_t type) { return OperationPtr(new Operation(type, uid)); }

class AgentRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFolder();
        char pattern[] = "/tmp/duvaz-restart-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        options_.dbPath = folder_ + "/agent.db";
        // The queue outlives both runs' databases, so that the restored task can run.
        ResourceDatabase::SetQueueShutdownFunction(nullptr);
        RegisterHandlerFactory("update", &MakeUpdate);
        SetBeginOperation(&Admit);
        char name[1024] = {};
        ASSERT_TRUE(Zentrova::Process::GetName(getpid(), name, sizeof(name)));
        processName_ = name;
    }

    void TearDown() override {
        if (ResourceDatabase* database = ResourceDatabase::Instance()) {
            database->SetSaveFlag(false);
            ResourceDatabase::Shutdown();
        }
        RegisterHandlerFactory("update", nullptr);
        SetBeginOperation(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    AgentOptions options_;
    std::string folder_;
    std::string processName_;
};

TEST_F(AgentRestartTest, SavedTaskThatAClientWantsIsMadeAgainAndQueued) {
    // First run: this process is a client that wants the update of g1; nobody wants g2's.
    ResourceDatabase* database = OpenAgentResources(options_);
    ASSERT_NE(database, nullptr);
    ResourcePtr updates = database->FindResource(UriKey("/update", false));
    ASSERT_TRUE(updates);
    std::vector<TestHandlerPtr> first;
    for (const char* uid : {"g1", "g2"}) {
        first.push_back(MakeHandler(std::string("Update ") + uid, true, &g_recorder, false, 700));
        ASSERT_TRUE(
            updates->AddChild(ResourcePtr(AsyncTaskResource::Create(uid, AsyncHandlerPtr(first.back().Get())).Get())));
    }
    updates.Reset();
    ClientToken token{};
    ASSERT_TRUE(IssueClientToken(processName_.c_str(), &token, getpid()));
    AddUriInterest(token, "/update/g1");
    ResourceDatabase::Shutdown();  // writes agent.db a last time
    first.clear();

    // The restart: both tasks come back from agent.db and wait for the pass after start-up.
    g_made.clear();
    database = OpenAgentResources(options_);
    ASSERT_NE(database, nullptr);
    // Start-up registered the agent's own maker of "update" tasks: this test's stands in for it.
    RegisterHandlerFactory("update", &MakeUpdate);
    EXPECT_EQ(database->PendingTasks().size(), 2u);
    Persistence::RestorePending(*database);

    ASSERT_EQ(g_made.size(), 1u);
    EXPECT_EQ(g_made[0]->GetName(), "Update g1");
    EXPECT_TRUE(WaitFor([] { return g_made[0]->finished_.load() == 1; })) << "the restored task was not queued";
    EXPECT_TRUE(database->FindResource(UriKey("/update/g1", false)));
    EXPECT_FALSE(database->FindResource(UriKey("/update/g2", false))) << "no client wanted it";

    // The client's interest came back with a token of its own.
    ProcessRegistry* registry = GetProcessRegistry();
    ASSERT_NE(registry, nullptr);
    Zentrova::Lock::ScopedLock lock(registry->GetMutex());
    auto entry = registry->Clients().find(getpid());
    ASSERT_NE(entry, registry->Clients().end());
    EXPECT_EQ(entry->second.uris, std::vector<std::string>{"/update/g1"});
    EXPECT_NE(entry->second.token, token) << "a new token";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

TEST(AgentRestart, ArgumentsKeepTheSessionOnceAndHaveNoEmptyLine) {
    std::vector<std::string> own;
    ASSERT_TRUE(Zentrova::Process::GetArguments(&own));
    own.erase(own.begin());  // the program name is not passed on
    const std::string session = GetAgentOptions().session;
    GetAgentOptions().session = "4242";
    const struct {
        const char* stored;
        const char* first;    // the first line
        const char* session;  // the one "--session=" line
    } cases[] = {
        {"--turnstileall", "--turnstileall", "--session=4242"},
        {"", nullptr, "--session=4242"},
        {"--session=17", "--session=17", "--session=17"},  // no second one
    };
    for (const auto& c : cases) {
        const std::vector<std::string> lines = Lines(BuildRestartArguments(RestartRequest{"/agent", c.stored}));
        if (c.first != nullptr) {
            EXPECT_EQ(lines.front(), c.first) << c.stored;
        }
        std::vector<std::string> sessions;
        for (const std::string& line : lines) {
            EXPECT_FALSE(line.empty()) << "an empty argument after \"" << c.stored << "\"";
            if (line.rfind("--session=", 0) == 0) {
                sessions.push_back(line);
            }
        }
        EXPECT_EQ(sessions, std::vector<std::string>{c.session}) << c.stored;
        for (const std::string& argument : own) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), argument), lines.end()) << argument;
        }
    }
    GetAgentOptions().session = session;
}

TEST(AgentRestart, SelfUpdateAsksForARestartWithTheProductsProgram) {
    AgentProductPtr product(new AgentProduct);
    product->executablePath = "/opt/Duvaz.1/Duvaz.app/Contents/MacOS/Duvaz";
    product->optInFeedback = true;
    RequestRestart(product);
    const RestartRequest restart = GetShutdownState().GetRestart();
    EXPECT_EQ(restart.path, product->executablePath);
    EXPECT_EQ(restart.arguments, "--turnstileall");
    EXPECT_TRUE(GetShutdownState().shutdownRequested);

    product->optInFeedback = false;
    RequestRestart(product);
    EXPECT_EQ(GetShutdownState().GetRestart().arguments, "");
    GetShutdownState().ClearRestartPath();
    EXPECT_EQ(GetShutdownState().GetRestart().path, "");
    GetShutdownState().shutdownRequested = false;
}

TEST(AgentRights, OnlyAnElevatedAgentWithoutTheSuperuserFails) {
    const struct {
        bool root;
        bool elevated;
        bool passes;
        const char* logged;  // in the log named, or null for nothing
        const char* log;
    } cases[] = {
        {true, true, true, "Duvaz is running as Administrator.\n", "Duvaz"},
        {true, false, true, "Duvaz is running as Administrator.\n", "Duvaz"},
        {false, false, true, nullptr, nullptr},
        {false, true, false, "AgentAsAdmin launched without Administrator privileges.\n", "AgentErrors"},
    };
    for (const auto& c : cases) {
        const size_t duvazBefore = CountOf(ReadLogs("Duvaz"), "Duvaz is running as Administrator.\n");
        const std::string refused = "AgentAsAdmin launched without Administrator privileges.\n";
        const size_t errorsBefore = CountOf(ReadLogs("AgentErrors"), refused);
        EXPECT_EQ(CheckAdministratorRights(c.root, c.elevated), c.passes) << c.root << c.elevated;
        const size_t duvazAdded = CountOf(ReadLogs("Duvaz"), "Duvaz is running as Administrator.\n") - duvazBefore;
        const size_t errorsAdded = CountOf(ReadLogs("AgentErrors"), refused) - errorsBefore;
        const bool inDuvaz = c.log != nullptr && std::string(c.log) == "Duvaz";
        const bool inErrors = c.log != nullptr && std::string(c.log) == "AgentErrors";
        EXPECT_EQ(duvazAdded, inDuvaz ? 1u : 0u) << c.root << c.elevated;
        EXPECT_EQ(errorsAdded, inErrors ? 1u : 0u) << c.root << c.elevated;
    }
    EXPECT_EQ(IsRunningAsAdmin(), geteuid() == 0);
}

uint32_t g_now = 1000;
uint32_t TestClock() { return g_now; }

TEST(AgentStartupEvents, AuthValidationUnlessNoHttpAuth) {
    const struct {
        bool noHttpAuth;
        size_t registered;
    } cases[] = {{false, 1}, {true, 0}};
    for (const auto& c : cases) {
        EventManager events;
        AgentOptions options;
        options.noHttpAuth = c.noHttpAuth;
        RegisterAuthValidationEvent(events, options);
        EXPECT_EQ(events.PeriodicCount(), c.registered) << c.noHttpAuth;
        EXPECT_EQ(events.PeriodicResolution(AuthValidationEventKey()), c.registered != 0 ? 10000 : -1);
    }
}

TEST(AgentStartupEvents, CrashDelayInSecondsWithTheLowestBitSet) {
    const struct {
        int32_t seconds;
        int64_t resolution;  // -1: not registered
    } cases[] = {{0, -1}, {-3, -1}, {1, 1001}, {5, 5001}};
    for (const auto& c : cases) {
        EventManager events;
        AgentOptions options;
        options.crashDelay = c.seconds;
        RegisterCrashDelayEvent(events, options);
        EXPECT_EQ(events.PeriodicResolution(MakeCrashEventKey()), c.resolution) << c.seconds;
    }
}

TEST(AgentStartupEventsDeathTest, CrashEventFiresAfterItsStartDelay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EventManager events;
    events.SetClock(TestClock);
    g_now = 1000;
    AgentOptions options;
    options.crashDelay = 5;
    RegisterCrashDelayEvent(events, options);
    g_now = 1000 + 4999;
    EXPECT_FALSE(events.Pump()) << "not due before 5000 ms";
    EXPECT_DEATH(
        {
            g_now = 1000 + 5000;
            events.Pump();
        },
        "");
}

// A program that writes its argument count and arguments, one a line, into the file it is given.
class ElevatedSpawnTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFolder();
        char pattern[] = "/tmp/duvaz-spawn-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        program_ = folder_ + "/record";
        std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << folder_ << "/out.tmp'\n"
                                << "mv '" << folder_ << "/out.tmp' '" << folder_ << "/out'\n";
        ::chmod(program_.c_str(), 0755);
        Zentrova::Process::SetSuperuserQuery([] { return true; });
    }
    void TearDown() override {
        Zentrova::Process::SetSuperuserQuery(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // The lines the program wrote; empty when it did not run within 10 s.
    std::vector<std::string> Recorded() {
        const std::string out = folder_ + "/out";
        for (int i = 0; i < 1000 && !std::filesystem::exists(out); ++i) {
            Zentrova::Thread::SleepMs(10);
        }
        std::ifstream file(out);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    std::string folder_;
    std::string program_;
};

TEST_F(ElevatedSpawnTest, ArgumentsAreLoggedAndPassedAsGiven) {
    const char* const two[] = {"--adminport=1120", "a b"};
    const struct {
        int32_t count;
        const char* const* arguments;
        std::vector<std::string> recorded;
    } cases[] = {
        {0, nullptr, {"0"}},
        {2, two, {"2", "--adminport=1120", "a b"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(folder_ + "/out");
        const size_t before = ReadLogs("Duvaz").size();
        ASSERT_TRUE(SpawnElevatedProcess(program_.c_str(), c.count, c.arguments)) << c.count;
        EXPECT_EQ(Recorded(), c.recorded) << c.count;
        const std::string logged = ReadLogs("Duvaz").substr(before);
        EXPECT_EQ(CountOf(logged, "Spawning Elevated Process: " + program_ + "\n"), 1u) << c.count;
        EXPECT_EQ(CountOf(logged, "for spawned process: "), static_cast<size_t>(c.count)) << logged;
    }
    EXPECT_FALSE(SpawnElevatedProcess((folder_ + "/missing").c_str(), 0, nullptr));
}

TEST(AgentCrashReport, ProductRecordValues) {
    CrashReportInfo info;
    int32_t build = -7;
    FillCrashReportInfo(&info, &build);
    EXPECT_EQ(info.productNumber, 127);
    EXPECT_EQ(info.name, "Duvaz");
    EXPECT_EQ(info.secondName, "Duvaz");
    EXPECT_EQ(info.thirdName, "Duvaz");
    EXPECT_EQ(info.fieldA, -1);
    EXPECT_EQ(info.fieldB, 2);
    EXPECT_EQ(info.versionCode, 19130011u);
    EXPECT_GE(build, 0);
    EXPECT_EQ(info.build, build == 0 ? std::string("Development Build") : "Duvaz " + Util::GetBundleVersionText());
}

}  // namespace
}  // namespace Duvaz
