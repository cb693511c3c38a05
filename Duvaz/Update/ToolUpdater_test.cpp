#include "Duvaz/Update/ToolUpdater.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/UpdateTestSupport.h"

namespace Duvaz::UpdateTesting {

ToolUpdaterServices ScriptedWorld::Services() {
    ToolUpdaterServices services;
    services.fetchTorrent = [this](const std::string&, const std::string& url, const std::string&,
                                   const std::atomic<bool>*) {
        std::lock_guard<std::mutex> lock(mutex);
        fetched.push_back(url);
        for (const std::string& failing : failingUrls) {
            if (failing == url) {
                return false;
            }
        }
        return true;
    };
    services.makeDownload = [this](const std::string&, const std::string&, const std::string&,
                                   const StatusInfoPtr& status) {
        return ToolDownloadPtr(new ScriptedDownload(downloadScript, status));
    };
    services.runSimplePatch = [this]() {
        std::lock_guard<std::mutex> lock(mutex);
        const char* path = InstallerArgs::Get(1);
        applied.push_back(path != nullptr ? path : "");
        return installerResult;
    };
    services.isSignedArchive = [this](const std::string&) { return signedArchive; };
    services.isLowOnDiskSpace = [this](const std::string&) { return lowDisk; };
    services.requestRestart = [this](const AgentProductPtr&) { ++restarts; };
    services.runningBuild = [this]() { return runningBuild; };
    services.pollMs = 1;
    return services;
}

namespace {

constexpr const char kMd5[] = "0123456789abcdef0123456789abcdef";

TEST(DeriveApplyPathTest, TheArchiveBehindTheTorrentName) {
    const struct {
        const char* download;
        bool derived;
        const char* apply;
    } cases[] = {
        {"/tmp/u/Agent-5-6-0123456789abcdef0123456789abcdef.kvr.torrent", true,
         "/tmp/u/Agent-5-6-0123456789abcdef0123456789abcdef.kvr"},
        // with a digest, only the last ".kvr" counts
        {"/tmp/u/a.kvr.b-0123456789abcdef0123456789abcdef.kvr.x.torrent", true,
         "/tmp/u/a.kvr.b-0123456789abcdef0123456789abcdef.kvr"},
        {"/tmp/u/0123456789abcdef0123456789abcdef.torrent", false, ""},
        {"/tmp/u/Agent-5-6.kvr.torrent", true, "/tmp/u/Agent-5-6.kvr"},
        {"/tmp/u/a.torrent.b.torrent", true, "/tmp/u/a.torrent.b"},
        {"/tmp/u/Agent-5-6.kvr", false, ""},
        // 31 digits are no digest
        {"/tmp/u/0123456789abcdef0123456789abcde.kvr.torrent", true, "/tmp/u/0123456789abcdef0123456789abcde.kvr"},
    };
    for (const auto& c : cases) {
        std::string apply = "unchanged";
        EXPECT_EQ(DeriveApplyPath(c.download, &apply), c.derived) << c.download;
        if (c.derived) {
            EXPECT_EQ(apply, c.apply) << c.download;
        }
    }
}

class ToolUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = std::make_unique<TestTool>(world_.Services());
        tool_->Begin();
    }
    void TearDown() override { InstallerProgressStatus::Reset(nullptr); }

    static ToolRemoteVersioner::PatchInfo Patch(const std::string& incrementalName, int32_t base,
                                                const std::string& fullName) {
        ToolRemoteVersioner::PatchInfo info;
        if (!incrementalName.empty()) {
            info.incrementalUrl = "http://127.0.0.1:1/patch/" + incrementalName;
            info.incrementalName = incrementalName;
        }
        info.incrementalBaseBuild = base;
        info.fullUrl = "http://127.0.0.1:1/patch/" + fullName;
        info.fullName = fullName;
        info.latestBuild = 6;
        return info;
    }

    ScriptedWorld world_;
    std::unique_ptr<TestTool> tool_;
};

// Which patches a pass fetches and applies, by the installed build and the outcome of each step.
TEST_F(ToolUpdaterTest, IncrementalOnlyFromItsBaseElseOrAfterAFailureFull) {
    const std::string incremental = std::string("Tool-5-6-") + kMd5 + ".kvr.torrent";
    const std::string full = std::string("Tool-6-") + kMd5 + ".kvr.torrent";
    const std::string incrementalUrl = "http://127.0.0.1:1/patch/" + incremental;
    const std::string fullUrl = "http://127.0.0.1:1/patch/" + full;
    const struct {
        const char* name;
        int32_t localBuild;
        std::vector<std::string> failing;
        int32_t installerResult;
        bool result;
        std::vector<std::string> fetched;
        size_t applied;
        int32_t error;
    } cases[] = {
        {"from its base", 5, {}, 0, true, {incrementalUrl}, 1, 0},
        {"from another build", 4, {}, 0, true, {fullUrl}, 1, 0},
        {"incremental download fails", 5, {incrementalUrl}, 0, true, {incrementalUrl, fullUrl}, 1, 0},
        {"both downloads fail", 5, {incrementalUrl, fullUrl}, 0, false, {incrementalUrl, fullUrl}, 0, 2212},
        {"the installer fails", 4, {}, 1, false, {fullUrl}, 1, 2600},
        {"the installer fails twice", 5, {}, 1, false, {incrementalUrl, fullUrl}, 2, 2600},
    };
    for (const auto& c : cases) {
        ScriptedWorld world;
        world.failingUrls = c.failing;
        world.installerResult = c.installerResult;
        TestTool tool(world.Services());
        tool.Begin();
        tool.SetLocalBuild(c.localBuild);
        EXPECT_EQ(tool.Apply(Patch(incremental, 5, full)), c.result) << c.name;
        EXPECT_EQ(world.fetched, c.fetched) << c.name;
        EXPECT_EQ(world.applied.size(), c.applied) << c.name;
        EXPECT_EQ(tool.GetError(), c.error) << c.name;
        EXPECT_EQ(tool.IsApplied(), c.result) << c.name;
        for (const std::string& path : world.applied) {
            EXPECT_EQ(path.substr(path.size() - 4), ".kvr") << c.name << ": the archive, not its torrent";
        }
    }
}

TEST_F(ToolUpdaterTest, APatchNameThatGivesNoArchiveFailsBeforeAnyDownload) {
    tool_->SetLocalBuild(4);
    EXPECT_FALSE(tool_->Apply(Patch("", -1, "Tool-6.zip")));
    EXPECT_TRUE(world_.fetched.empty());
    EXPECT_EQ(tool_->GetError(), 2112);

    world_.lowDisk = true;
    EXPECT_FALSE(tool_->Apply(Patch("", -1, "Tool-6.zip")));
    EXPECT_EQ(tool_->GetError(), 2101) << "a full disk says so";
}

// A torrent fetched from a URL without a digest was not checked: its archive must carry our signature.
TEST_F(ToolUpdaterTest, APatchWithoutADigestIsAppliedOnlyWhenSigned) {
    tool_->SetLocalBuild(4);
    const ToolRemoteVersioner::PatchInfo unsigned_ = Patch("", -1, "Tool-6.kvr.torrent");
    EXPECT_FALSE(tool_->Apply(unsigned_));
    EXPECT_EQ(tool_->GetError(), 2212);
    EXPECT_TRUE(world_.applied.empty());

    world_.signedArchive = true;
    EXPECT_TRUE(tool_->Apply(unsigned_));
    ASSERT_EQ(world_.applied.size(), 1u);
    EXPECT_EQ(world_.applied[0].substr(world_.applied[0].rfind('/')), "/Tool-6.kvr");
}

TEST(ToolUpdaterServicesTest, OnlyAnArchiveWithAValidSignatureCountsAsSigned) {
    const ToolUpdaterServices services = ToolUpdaterServices::Defaults();
    const std::string path = testing::TempDir() + "tool-updater-not-an-archive.kvr";
    { std::ofstream(path) << "not an archive"; }
    EXPECT_FALSE(services.isSignedArchive(path));
    std::remove(path.c_str());
    EXPECT_FALSE(services.isSignedArchive(path)) << "a missing file";
}

TEST_F(ToolUpdaterTest, AFailedDownloadEndsTheStepWithItsCode) {
    tool_->SetLocalBuild(4);
    world_.downloadScript = [](IStatusInfo& status) {
        status.SetErrorCode(2212);
        return false;
    };
    EXPECT_FALSE(tool_->Apply(Patch("", -1, std::string("Tool-6-") + kMd5 + ".kvr.torrent")));
    EXPECT_EQ(tool_->GetStage(), kStageFailed);
    EXPECT_EQ(tool_->GetError(), 2212);
    EXPECT_TRUE(world_.applied.empty());
}

TEST_F(ToolUpdaterTest, TheStageNeverFallsDuringADownload) {
    tool_->SetLocalBuild(4);
    int32_t stageAfterClear = 0;
    world_.downloadScript = [&](IStatusInfo& status) {
        status.SetImpediment(850);
        EXPECT_TRUE(WaitUntil([&]() { return tool_->GetStage() == kStageHeldUp; }));
        status.SetImpediment(0);
        EXPECT_TRUE(WaitUntil([&]() { return tool_->GetError() == 0; }));
        stageAfterClear = tool_->GetStage();
        return true;
    };
    EXPECT_TRUE(tool_->Apply(Patch("", -1, std::string("Tool-6-") + kMd5 + ".kvr.torrent")));
    EXPECT_EQ(stageAfterClear, kStageHeldUp);
}

TEST_F(ToolUpdaterTest, PollingWithoutADownloadAnswersByTheStage) {
    EXPECT_FALSE(tool_->PollDownloadStatus());
    tool_->SetStage(kStageFailed);
    EXPECT_TRUE(tool_->PollDownloadStatus());
}

TEST_F(ToolUpdaterTest, TheInstallerRunGetsItsArgumentsAndTheRecordIsOwnedByTheTool) {
    bool ownedDuringRun = false;
    ToolUpdaterServices services = world_.Services();
    TestTool* self = nullptr;
    services.runSimplePatch = [&]() {
        EXPECT_STREQ(InstallerArgs::Get(30), "/nonexistent");
        EXPECT_STREQ(InstallerArgs::Get(1), "/tmp/x/Tool-6.kvr");
        // A cancel of the tool reaches this run.
        self->Cancel();
        ownedDuringRun = InstallerProgressStatus::IsCancelled();
        return 2;
    };
    TestTool tool(std::move(services));
    self = &tool;
    tool.Begin();
    EXPECT_FALSE(tool.ApplySimple("/tmp/x/Tool-6.kvr"));
    EXPECT_TRUE(ownedDuringRun);

    // Another component owns the record now: this tool's cancel leaves its run alone.
    int other = 0;
    InstallerProgressStatus::Reset(&other);
    tool.Cancel();
    EXPECT_FALSE(InstallerProgressStatus::IsCancelled());
}

TEST_F(ToolUpdaterTest, ACancelledToolRunsNoInstaller) {
    tool_->Cancel();
    EXPECT_FALSE(tool_->ApplySimple("/tmp/x/Tool-6.kvr"));
    EXPECT_TRUE(world_.applied.empty());
    tool_->SetLocalBuild(4);
    EXPECT_FALSE(tool_->Apply(Patch("", -1, std::string("Tool-6-") + kMd5 + ".kvr.torrent")));
    EXPECT_EQ(tool_->GetStage(), kStageCancelled);
    EXPECT_TRUE(world_.fetched.empty());
}

// A tool that goes while it owns the record leaves no callback behind for the engine to call.
TEST_F(ToolUpdaterTest, AGoneOwnerIsCalledNoMore) {
    int calls = 0;
    {
        TestTool tool(world_.Services());
        tool.Begin();
        InstallerProgressStatus::Reset(&tool);
        const InstallerProgressStatus::ProgressCallback callback = [&calls](double) { ++calls; };
        InstallerProgressStatus::SetProgressCallback(&callback);
        InstallerProgressStatus::SetProgress(0.5f);
    }
    InstallerProgressStatus::SetProgress(0.9f);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace Duvaz::UpdateTesting
