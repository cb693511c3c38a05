#include "Duvaz/Agent/Spawned.h"

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Agent/AgentTestChild.h"
#include "Duvaz/Agent/ElevatedOperations.h"
#include "Duvaz/Agent/SpawnedTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Duvaz/Async/AsyncTestSupport.h"
#include "Duvaz/Resource/ResourceDatabase.h"
#include "Duvaz/Service/ClientRegistry.h"
#include "Duvaz/Util/Util.h"

namespace Duvaz {
namespace {

// A process that runs until it is killed, to stand for a child agent that dies.
class StandInChild {
public:
    void Kill() { child_.Kill(); }
    int32_t Pid() const { return child_.Pid(); }

private:
    AgentTesting::TestChild child_{std::vector<std::string>{"wait"}};
};

using SpawnedTest = SpawnedTreeTest;

TEST_F(SpawnedTest, NamesOneToNineteenAreReusedOnceFree) {
    StandInChild dying;
    EXPECT_EQ(Register(dying.Pid()), "/spawned/1");
    EXPECT_EQ(Register(getpid()), "/spawned/2");
    dying.Kill();
    EXPECT_EQ(Register(getpid()), "/spawned/1") << "the dead child's name is free again";
    for (int n = 3; n <= 19; ++n) {
        EXPECT_EQ(Register(getpid()), "/spawned/" + std::to_string(n));
    }
    EXPECT_EQ(Register(getpid()), "status 500") << "a twentieth child";
    EXPECT_EQ(spawned_->GetChildren().size(), 19u);

    json::Object answer;
    ASSERT_EQ(Send(kVerbGet, "/spawned", TokenOf(getpid()), "", &answer), 200);
    std::string text;
    json::Writer::Write(answer, text);
    EXPECT_EQ(text.find("authorization"), std::string::npos) << text;
    EXPECT_NE(text.find("\"server_url\""), std::string::npos) << text;
}

int32_t g_stubElevatedResult = 0;
int32_t StubElevatedAgent() { return g_stubElevatedResult; }

TEST_F(SpawnedTest, ElevateAnswersWhatTheFinderFound) {
    const struct {
        bool installed;
        int32_t found;
        int32_t error;  // 0: no error member
    } cases[] = {
        {true, Admin::kResultSucceeded, 0},
        {true, Admin::kResultUnavailable, Util::kErrorSpawned},
        {true, Admin::kResultNotDelivered, Util::kErrorProcess},
        {true, Admin::kResultDeclined, Util::kErrorProcess},
        {true, 7, Util::kErrorProcess},
        {false, 0, Util::kErrorProcess},
    };
    for (const auto& c : cases) {
        g_stubElevatedResult = c.found;
        SetElevatedAgentFunction(c.installed ? StubElevatedAgent : nullptr);
        json::Object answer;
        EXPECT_EQ(Send(kVerbPost, "/spawned", TokenOf(getpid()), "{\"elevate\": true}", &answer), 200) << c.found;
        int32_t error = 0;
        if (auto it = answer.Find("error"); it != answer.end()) {
            error = static_cast<int32_t>(it->element.As<json::Number>()->Value());
        }
        EXPECT_EQ(error, c.error) << "finder installed " << c.installed << ", found " << c.found;
        EXPECT_TRUE(spawned_->GetChildren().empty()) << "elevate registers nothing";
    }
    SetElevatedAgentFunction(nullptr);
}

TEST_F(SpawnedTest, OnlyTheNamedProcessRegistersAndAdminNeedsRoot) {
    // The token must be the named process's own.
    StandInChild other;
    const std::string body = "{\"pid\": " + std::to_string(other.Pid()) + ", \"port\": 7001}";
    EXPECT_EQ(Send(kVerbPost, "/spawned", TokenOf(getpid()), body), 403);
    EXPECT_TRUE(spawned_->GetChildren().empty());

    ASSERT_EQ(Register(getpid(), 7001, true), "/spawned/1");
    EXPECT_EQ(AgentOf("1")->admin, geteuid() == 0) << "admin is believed only of a process of the superuser";
    EXPECT_EQ(AgentOf("1")->serverUrl, "http://127.0.0.1:7001");
    EXPECT_EQ(AgentOf("1")->pid.load(), getpid());
}

TEST_F(SpawnedTest, ProcessOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs the superuser to start a process of another user";
    }
    AgentTesting::TestChild child({"nobody"}, true);
    ASSERT_EQ(child.ReadLine(), "ready");
    EXPECT_EQ(Register(child.Pid()), "status 403");
}

TEST_F(SpawnedTest, ASecondChildsLinkReplacesTheFirst) {
    ASSERT_EQ(Register(getpid(), 7001), "/spawned/1");
    ASSERT_EQ(Register(getpid(), 7002), "/spawned/2");
    const ClientToken token = TokenOf(getpid());
    const std::string links = R"({"forward_links": ["/fwd/status", "/fwd/other"]})";
    EXPECT_EQ(Send(kVerbPost, "/spawned/1", token, links), 200);
    auto targetOf = [&](const char* uri) {
        auto* node = dynamic_cast<ForwardingNode*>(database_->Find(UriKey(uri, false)).Get());
        return node != nullptr ? node->Target().Get() : nullptr;
    };
    EXPECT_EQ(targetOf("/fwd/status"), AgentOf("1").Get());

    EXPECT_EQ(Send(kVerbPost, "/spawned/2", token, R"({"forward_links": ["/fwd/status"]})"), 200);
    EXPECT_EQ(targetOf("/fwd/status"), AgentOf("2").Get());
    EXPECT_EQ(targetOf("/fwd/other"), AgentOf("1").Get());

    // An element that is no text stops the list; the links before it stay.
    EXPECT_EQ(Send(kVerbPost, "/spawned/2", token, R"({"forward_links": ["/fwd/third", 7, "/fwd/fourth"]})"),
              Util::kErrorBadJson);
    EXPECT_EQ(targetOf("/fwd/third"), AgentOf("2").Get());
    EXPECT_EQ(targetOf("/fwd/fourth"), nullptr);
}

TEST_F(SpawnedTest, ForwardedGetWithoutAnyAnswerIs502) {
    ASSERT_EQ(Register(getpid(), 1), "/spawned/1");  // nobody answers on port 1
    const ClientToken token = TokenOf(getpid());
    ASSERT_EQ(Send(kVerbPost, "/spawned/1", token, R"({"forward_links": ["/fwd/status"]})"), 200);
    EXPECT_EQ(Send(kVerbGet, "/fwd/status", token), 502);
    EXPECT_EQ(Send(kVerbPost, "/fwd/status", token, "{}"), 400) << "a forwarded POST that did not run";
}

}  // namespace
}  // namespace Duvaz
