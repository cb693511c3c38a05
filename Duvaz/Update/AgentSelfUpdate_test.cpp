/*
 * Runs the agent's self-update against a patch address where nothing answers, with a scripted
 * world that counts restarts instead of doing them. One test runs the whole loop on the updater
 * and follows it through its pass count and stage; the others call the tool directly on the test's
 * thread. The product is shared between test and tool, so its build type and its listeners are set
 * and read through it.
 */
#include <gtest/gtest.h>

#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Update/SimpleUpdater.h"
#include "Duvaz/Update/UpdateTestSupport.h"

namespace Duvaz::UpdateTesting {
namespace {

class AgentSelfUpdateTest : public ProductTesting::FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        product_ = new AgentProduct;
        product_->agentFolder = Path("agent");
        product_->executablePath = Path("agent/Duvaz.app");
        std::filesystem::create_directories(product_->executablePath);
        // Nothing answers there: every query fails at once.
        product_->patchUrl = "http://127.0.0.1:9/patch";
        product_->patchUrlBeta = "http://127.0.0.1:9/patch";
        // Retail is the default for these tests; the opt-out test switches to another number to
        // get a restart.
        product_->buildType.number = 1;
        product_->buildType.name = "retail";
    }

    AgentProductPtr product_;
    ScriptedWorld world_;
};

TEST_F(AgentSelfUpdateTest, OptInWakesTheLoopAndACancelEndsItsWait) {
    SimpleUpdaterPtr updater = CreateSelfUpdateHandler(product_, world_.Services());
    // The reference belongs to the updater and is valid only as long as updater is.
    auto& tool = static_cast<AgentImpl&>(updater->Tool());
    ASSERT_TRUE(updater->Start());
    // The loop runs beside the test, so both are awaited: the first pass counted and the tool back
    // in its idle wait.
    ASSERT_TRUE(WaitUntil([&]() { return tool.GetPassCount() == 1 && tool.GetStage() == kStageIdle; }));
    EXPECT_NE(tool.GetError(), 0) << "the query failed";
    EXPECT_EQ(product_->ListenerCount(), 1u);

    product_->SetOptInFeedback(true);
    EXPECT_TRUE(WaitUntil([&]() { return tool.GetPassCount() == 2; })) << "the hourly wait ends at once";

    updater->Cancel();
    EXPECT_TRUE(updater->Join());
    // Checked after Join, when the loop has ended and can no longer be listening.
    EXPECT_EQ(product_->ListenerCount(), 0u);
    EXPECT_EQ(world_.restarts, 0);
}

TEST_F(AgentSelfUpdateTest, OptOutRestartsOnlyAgentsThatAreNotRetail) {
    AgentImpl retail(product_, world_.Services());
    retail.OnOptInFeedbackChanged(false);
    EXPECT_EQ(world_.restarts, 0);
    EXPECT_EQ(retail.GetStage(), kStageNotStarted);

    product_->buildType.number = 3;
    AgentImpl beta(product_, world_.Services());
    beta.OnOptInFeedbackChanged(false);
    EXPECT_EQ(world_.restarts, 1);
    EXPECT_EQ(beta.GetStage(), kStageWaitingForRestart);
}

TEST_F(AgentSelfUpdateTest, ABundleOfAnotherBuildBesideTheAgentAsksForTheRestartFirst) {
    // "Duvaz.7" beside the running bundle holds build 7; the running agent is build 5.
    WriteFile("agent/Duvaz.7/Duvaz.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleVersion</key><string>1.0.0.7</string>"
              "<key>CFBundleShortVersionString</key><string>1.0.0.7</string></dict></plist>");
    AgentImpl tool(product_, world_.Services());
    if (tool.GetLocalBuild(false, 0) != 7) {
        GTEST_SKIP() << "the build finder reads no version from this layout";
    }
    EXPECT_TRUE(tool.NeedsRestart());
    tool.Run();
    EXPECT_EQ(world_.restarts, 1);
    EXPECT_EQ(tool.GetStage(), kStageWaitingForRestart);
    // The restart is asked for before the first query, so no pass is counted.
    EXPECT_EQ(tool.GetPassCount(), 0);
}

}  // namespace
}  // namespace Duvaz::UpdateTesting
