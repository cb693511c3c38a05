/*
 * Checks the update task through tools whose passes are scripted, then the two factories and the
 * desktop application's tool on real product objects. The scripted tools set stage, error and
 * applied flag themselves, so a status can be compared with known input. Tests that start a task
 * join it before reading the result, since the pass runs on another thread.
 */
#include "Duvaz/Update/SimpleUpdater.h"

#include <gtest/gtest.h>

#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Update/UpdateTestSupport.h"

namespace Duvaz::UpdateTesting {
namespace {

// A tool whose pass ends in the given state.
class ScriptedPassTool : public TestTool {
public:
    // The end values are kept apart from the live ones until Run copies them. A task that was not
    // started therefore still shows the stage a new tool has, which ANewTaskWaitsToStart relies
    // on.
    ScriptedPassTool(ToolUpdaterServices services, int32_t stage, int32_t error, bool applied)
        : TestTool(std::move(services)), endStage_(stage), endError_(error), endApplied_(applied) {}
    void Run() override {
        stage_ = endStage_;
        error_ = endError_;
        applied_ = endApplied_;
    }

private:
    int32_t endStage_;
    int32_t endError_;
    bool endApplied_;
};

// Names are taken in the object's own iteration order, so comparing the result with a list checks
// the order of the members as well as their presence.
std::vector<std::string> Keys(const json::Object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) {
        keys.push_back(member.name);
    }
    return keys;
}

TEST(SimpleUpdaterTest, TheStatusMembersInTheirOrder) {
    const struct {
        const char* name;
        int32_t stage;
        int32_t error;
        bool applied;
        std::vector<std::string> keys;
    } cases[] = {
        {"up to date", 1004, 0, false, {"state", "playable", "patch_application_complete", "download_complete"}},
        {"updated", 1004, 0, true,
         {"state", "update_applied", "playable", "patch_application_complete", "download_complete"}},
        {"failed download", 1200, 2212, false, {"state", "error"}},
        {"agent idle after a failed query", 1004, 2220, false,
         {"state", "error", "playable", "patch_application_complete", "download_complete"}},
    };
    for (const auto& c : cases) {
        ScriptedWorld world;
        SimpleUpdaterPtr updater(new SimpleUpdater(
            std::make_unique<ScriptedPassTool>(world.Services(), c.stage, c.error, c.applied), "Update m3"));
        ASSERT_TRUE(updater->Start());
        // Without the join the status could be read before the pass has set its end state.
        ASSERT_TRUE(updater->Join());
        json::Object status;
        EXPECT_EQ(updater->WriteStatus(status), 200);
        EXPECT_EQ(Keys(status), c.keys) << c.name;
        // The value is checked apart from the names: 1200 with error 2212 must answer state 1200
        // and none of the completion members.
        EXPECT_EQ(static_cast<const json::Number&>(status["state"]).Value(), c.stage) << c.name;
    }
}

// A tool whose pass waits until it is cancelled.
class WaitingTool : public TestTool {
public:
    using TestTool::TestTool;
    // The stage is set before entered_, so a test that has seen entered_ also finds the stage at
    // downloading. The error is set only after the cancel, as a pass that fails while it is being
    // stopped would do.
    void Run() override {
        stage_ = kStageDownloading;
        entered_ = true;
        while (!cancelled_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        error_ = failWith_;
    }
    // Written by the task's thread and polled by the test's, hence atomic; failWith_ is set before
    // Start and needs no such care.
    std::atomic<bool> entered_{false};
    int32_t failWith_ = 0;
};

TEST(SimpleUpdaterTest, APauseWithoutAnErrorWaitsToStartAgain) {
    for (const int32_t error : {0, 2212}) {
        ScriptedWorld world;
        auto tool = std::make_unique<WaitingTool>(world.Services());
        // The task takes over the tool, so this plain pointer is good only as long as updater
        // lives.
        WaitingTool* waiting = tool.get();
        waiting->failWith_ = error;
        SimpleUpdaterPtr updater(new SimpleUpdater(std::move(tool), "Update m3"));
        ASSERT_TRUE(updater->Start());
        // The pause has to meet a running pass; without this wait it could come before Run has set
        // the stage.
        ASSERT_TRUE(WaitUntil([&]() { return waiting->entered_.load(); }));
        // The loop in WaitingTool ends only on cancelled_, so the join below returns only if the
        // pause reaches the tool.
        updater->Pause();
        ASSERT_TRUE(updater->Join());
        // With error 0 the task sets the stage back to not started; with 2212 it leaves the stage
        // the pass had reached.
        EXPECT_EQ(waiting->GetStage(), error == 0 ? kStageNotStarted : kStageDownloading) << error;
    }
}

TEST(SimpleUpdaterTest, ANewTaskWaitsToStart) {
    ScriptedWorld world;
    SimpleUpdaterPtr updater(
        new SimpleUpdater(std::make_unique<ScriptedPassTool>(world.Services(), 1004, 0, false), "Update m3"));
    // Nothing was started, so the scripted 1004 must not show: the state is 1008 and no other
    // member is written.
    json::Object status;
    updater->WriteStatus(status);
    EXPECT_EQ(Keys(status), std::vector<std::string>{"state"});
    EXPECT_EQ(static_cast<const json::Number&>(status["state"]).Value(), 1008);
    EXPECT_EQ(updater->GetTypeName(), "simple_update");
}

class ClientUpdateHandlerTest : public ProductTesting::FolderTest {};

TEST_F(ClientUpdateHandlerTest, MadeForClientUpdateProductsInAnyCase) {
    const struct {
        const char* method;
        bool made;
    } cases[] = {{"client update", true}, {"CLIENT UPDATE", true}, {"patch on demand", false},
                 {"simple update", false}, {"manual update", false}};
    for (const auto& c : cases) {
        ProductPtr product = MakeProduct("c1", MakeInstall("c1"), c.method);
        // Both flags are set beforehand, so that finding them false later proves that making the
        // handler cleared them.
        product->fields.downloadComplete = true;
        product->fields.patchApplicationComplete = true;
        SimpleUpdaterPtr updater = CreateClientUpdateHandler(product);
        EXPECT_EQ(static_cast<bool>(updater), c.made) << c.method;
        if (updater) {
            EXPECT_EQ(updater->GetName(), "Update m3");
            EXPECT_TRUE(updater->IsQueueable());
            EXPECT_FALSE(product->fields.downloadComplete) << "construction clears both flags";
            EXPECT_FALSE(product->fields.patchApplicationComplete);
        }
    }
}

TEST_F(ClientUpdateHandlerTest, TheDesktopApplicationSearchesEveryChannelOnlyForBetaOrPtr) {
    ProductPtr product = MakeProduct("c1", MakeInstall("c1"), "client update");
    CinderwingImpl tool(product);
    EXPECT_EQ(tool.GetSearchFlags(), 1);
    product->fields.beta = true;
    EXPECT_EQ(tool.GetSearchFlags(), 0);
    product->fields.beta = false;
    product->fields.ptr = true;
    EXPECT_EQ(tool.GetSearchFlags(), 0);
    // OnUpdated is called directly, without a pass; it has to turn playable back on and set both
    // completion flags.
    product->SetPlayable(false);
    tool.OnUpdated();
    EXPECT_TRUE(product->fields.playable);
    EXPECT_TRUE(product->fields.downloadComplete);
    EXPECT_TRUE(product->fields.patchApplicationComplete);
}

// A desktop application whose pass applied a patch.
class AppliedClientTool : public CinderwingImpl {
public:
    using CinderwingImpl::CinderwingImpl;
    // Sets the flag without a pass, so that OnUpdated can be tried with and without an applied
    // patch on the same tool.
    void MarkApplied() { applied_ = true; }
};

TEST_F(ClientUpdateHandlerTest, AnAppliedUpdateIsTheProductsLocalBuildAtOnce) {
    // Writes a folder named by the build with an application inside whose Info.plist names it: 15
    // gives Game.15 and version 1.0.0.15.
    const auto writeBuild = [this](int32_t build) {
        const std::string contents = "c1/Game." + std::to_string(build) + "/Game.app/Contents/";
        WriteFile(contents + "MacOS/Game");
        WriteFile(contents + "Info.plist", "<plist><dict><key>CFBundleVersion</key><string>1.0.0." +
                                               std::to_string(build) + "</string></dict></plist>");
    };
    writeBuild(15);
    ProductPtr product = MakeProduct("c1", Path("c1"), "client update");
    product->SetInstallDir(Path("c1"));  // the launch path is set now
    EXPECT_EQ(product->GetLocalVersionText(false), "1.0.0.15");
    // Build 16 now lies beside 15, but the product goes on answering 15 until an applied update
    // makes it look again.
    writeBuild(16);
    AppliedClientTool tool(product);
    tool.OnUpdated();
    EXPECT_EQ(product->GetLocalVersionText(false), "1.0.0.15") << "nothing applied, nothing read again";
    tool.MarkApplied();
    tool.OnUpdated();
    EXPECT_EQ(product->GetLocalVersionText(false), "1.0.0.16");
}

TEST(SelfUpdateHandlerTest, TheAgentsOwnUpdateIsNotQueued) {
    AgentProductPtr product(new AgentProduct);
    SimpleUpdaterPtr updater = CreateSelfUpdateHandler(product);
    EXPECT_EQ(updater->GetName(), "Duvaz Self Update");
    EXPECT_FALSE(updater->IsQueueable());
}

}  // namespace
}  // namespace Duvaz::UpdateTesting
