#include "Duvaz/Elevated/AdminResource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "Duvaz/Elevated/ElevatedTestSupport.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Service/AgentOptions.h"
#include "Duvaz/Service/ShutdownState.h"
#include "System/Process/Process.h"

namespace Duvaz {
namespace {

using ElevatedTesting::AdminRequest;
using ElevatedTesting::ScratchFolder;

std::atomic<int> g_resets{0};
void CountReset() { ++g_resets; }

// "/admin" with this test process as the registered parent.
class AdminResourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ElevatedTesting::LogFolder();
        parent_.pid = Zentrova::Process::GetCurrentId();
        parent_.uid = ::getuid();
        parent_.startTime = Zentrova::Process::GetStartTime(parent_.pid);
        SetParentAgentIdentity(parent_);
        SetAdminIdleReset(&CountReset);
        g_resets = 0;
        GetShutdownState().shutdownRequested = false;
    }
    void TearDown() override {
        ClearParentAgentIdentity();
        SetAdminIdleReset(nullptr);
        GetAgentOptions().testAgentAdmin = false;
        GetShutdownState().shutdownRequested = false;
    }

    RequestSender Parent() const { return RequestSender{parent_.pid, parent_.uid}; }

    // The status and the answer's text.
    std::pair<int32_t, std::string> Post(const std::string& body, std::optional<RequestSender> sender) {
        OwnedReply reply;
        resource_->Post(AdminRequest(kVerbPost, body, sender), reply.Get());
        return {reply.Status(), reply.Body()};
    }

    static json::Object Answer(const std::string& text) { return JsonDocument(text).GetObject(); }

    ParentAgentIdentity parent_;
    ResourcePtr resource_{new AdminRootResource()};
    ScratchFolder scratch_;
};

TEST_F(AdminResourceTest, RunsTheFirstCommandOfTheBody) {
    const std::string made = scratch_ / "made";
    const std::string kept = scratch_ / "kept";
    ElevatedTesting::MakeTree(scratch_.Path(), {"kept"});
    const auto [status, text] = Post(R"({"create_folder": {"folder_path": ")" + made +
                                         R"("}, "delete_file": {"file_name": ")" + kept + R"("}})",
                                     Parent());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Answer(text), json::Object());
    EXPECT_TRUE(std::filesystem::is_directory(made));
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(g_resets, 1);
}

TEST_F(AdminResourceTest, AnswersUnbuildableAndFailedCommands) {
    const struct {
        std::string body;
        int32_t status;
        double error;  // 0: no "error" member
        int resets;
    } cases[] = {
        {R"({"Create_Folder": {"folder_path": "/x"}})", 400, 2311, 0},
        {R"({})", 400, 2311, 0},
        {R"(not json)", 400, 2311, 0},
        {R"({"ping_task": {}})", 200, 0, 1},
        {R"({"create_folder": {"folder_path": "/proc/duvaz-never"}})", 200, 2115, 1},
        {R"({"create_folder": {"FOLDER_PATH": ")" + scratch_ / "upper" + R"("}})", 200, 0, 1},
    };
    for (const auto& c : cases) {
        g_resets = 0;
        const auto [status, text] = Post(c.body, Parent());
        EXPECT_EQ(status, c.status) << c.body;
        json::Object answer = Answer(text);
        double error = 0;
        if (auto found = answer.Find("error"); found != answer.end()) {
            error = json::json_cast<json::Number>(found->element).Value();
        }
        EXPECT_EQ(error, c.error) << c.body;
        EXPECT_EQ(g_resets, c.resets) << c.body;
    }
    EXPECT_FALSE(std::filesystem::exists("/proc/duvaz-never"));
    EXPECT_TRUE(std::filesystem::is_directory(scratch_ / "upper"));
}

TEST_F(AdminResourceTest, TakesRequestsOnlyFromTheParent) {
    const std::string path = scratch_ / "never";
    const std::string body = R"({"create_folder": {"folder_path": ")" + path + R"("}})";
    const std::optional<RequestSender> strangers[] = {
        std::nullopt,                                 // the transport could not tell
        RequestSender{parent_.pid + 1, parent_.uid},  // another process
        RequestSender{parent_.pid, parent_.uid + 1},  // the parent's pid under another user
    };
    for (const auto& sender : strangers) {
        EXPECT_EQ(Post(body, sender).first, 403);
        OwnedReply reply;
        resource_->Get(AdminRequest(kVerbGet, "", sender), reply.Get());
        EXPECT_EQ(reply.Status(), 403);
    }
    // A parent that is known by pid but was started later is another process.
    ParentAgentIdentity older = parent_;
    older.startTime -= 1;
    SetParentAgentIdentity(older);
    EXPECT_EQ(Post(body, Parent()).first, 403);
    ClearParentAgentIdentity();
    EXPECT_EQ(Post(body, Parent()).first, 403);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(g_resets, 0);

    SetParentAgentIdentity(parent_);
    EXPECT_EQ(Post(body, Parent()).first, 200);
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(AdminResourceTest, TestModeEndsTheAgentAfterTheFirstSuccess) {
    GetAgentOptions().testAgentAdmin = true;
    EXPECT_EQ(Post(R"({"create_folder": {"folder_path": "/proc/duvaz"}})", Parent()).first, 200);
    EXPECT_FALSE(GetShutdownState().shutdownRequested);
    EXPECT_EQ(Post(R"({"ping_task": {}})", Parent()).first, 200);
    EXPECT_TRUE(GetShutdownState().shutdownRequested);

    GetShutdownState().shutdownRequested = false;
    GetAgentOptions().testAgentAdmin = false;
    EXPECT_EQ(Post(R"({"ping_task": {}})", Parent()).first, 200);
    EXPECT_FALSE(GetShutdownState().shutdownRequested);
}

TEST_F(AdminResourceTest, KnowsWhetherTheParentStillRuns) {
    EXPECT_TRUE(IsParentAgentAlive());
    ParentAgentIdentity gone;
    gone.pid = 0x3FFFFFF0;  // above the kernel's largest pid
    SetParentAgentIdentity(gone);
    EXPECT_FALSE(IsParentAgentAlive());
    ClearParentAgentIdentity();
    EXPECT_FALSE(IsParentAgentAlive());
}

}  // namespace
}  // namespace Duvaz
