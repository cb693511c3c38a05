#include "Duvaz/Agent/Spawned.h"

#include "Duvaz/Agent/Agent.h"
#include "Duvaz/Agent/AgentTestChild.h"
#include "Duvaz/Agent/ElevatedOperations.h"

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

class SpawnedTest : public ::testing::Test {
protected:
    void SetUp() override {
        AsyncTesting::LogFolder();
        ResourceDatabase::SetQueueShutdownFunction(nullptr);
        database_ = ResourceDatabase::Open("", false, false, false);
        root_ = new RootResource();
        database_->Insert(UriKey("/", true), NodePtr(root_.Get()));
        spawned_ = new SpawnedRootResource();
        root_->AddChild(ResourcePtr(spawned_.Get()));
    }
    void TearDown() override {
        spawned_.Reset();
        root_.Reset();
        ResourceDatabase::Shutdown();
    }

    // A token of the client registry for the process.
    static ClientToken TokenOf(int32_t pid) {
        ClientToken token{};
        EXPECT_TRUE(IssueClientToken("duvaz_agent_test", &token, pid));
        return token;
    }

    // The status; the parsed answer into *answer when given.
    int32_t Send(int32_t verb, const std::string& uri, const ClientToken& token, const std::string& body = "",
                 json::Object* answer = nullptr) {
        ResourceRequest request;
        request.verb = verb;
        request.uri = uri;
        request.body = body;
        request.token = token;
        OwnedReply reply;
        database_->Dispatch(request, reply.Get());
        if (answer != nullptr) {
            answer->Clear();
            const std::string text = reply.Body();
            if (!text.empty()) {
                json::Reader::Read(*answer, text);
            }
        }
        return reply.Status();
    }

    // Registers a child of the process; its "response_uri", or the status when it failed.
    std::string Register(int32_t pid, int32_t port = 7001, bool admin = false) {
        const std::string body = "{\"pid\": " + std::to_string(pid) + ", \"version\": \"1.0.0.1\", \"admin\": " +
                                 (admin ? "true" : "false") + ", \"port\": " + std::to_string(port) +
                                 ", \"authorization\": \"0123456789ABCDEF0123456789ABCDEF\", \"type\": \"retail\"}";
        json::Object answer;
        const int32_t status = Send(kVerbPost, "/spawned", TokenOf(pid), body, &answer);
        std::string uri;
        if (status != 200 || !Json::GetString(answer, "response_uri", uri)) {
            return "status " + std::to_string(status);
        }
        return uri;
    }

    SpawnedAgentPtr AgentOf(const std::string& name) {
        ResourcePtr child = spawned_->FindChild(UriKey(name, false));
        auto* resource = dynamic_cast<SpawnedResource*>(child.Get());
        return resource != nullptr ? resource->Agent() : SpawnedAgentPtr();
    }

    ResourceDatabase* database_ = nullptr;
    Zentrova::Lock::RefPtr<RootResource> root_;
    Zentrova::Lock::RefPtr<SpawnedRootResource> spawned_;
};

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
