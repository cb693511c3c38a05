#include "Duvaz/Agent/Agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/Async/AsyncOperationQueue.h"
#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Persistence/Persistence.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "System/Process/Process.h"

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

}  // namespace
}  // namespace Duvaz
