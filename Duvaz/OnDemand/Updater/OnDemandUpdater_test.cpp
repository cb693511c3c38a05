#include "Duvaz/OnDemand/Updater/OnDemandUpdater.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

#include "Duvaz/Log/Log.h"
#include "Duvaz/Log/LogTestSupport.h"
#include "Duvaz/OnDemand/Updater/UpdaterTestSupport.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"

namespace Duvaz {
namespace {

using AsyncTesting::WaitFor;
using UpdaterTesting::Number;
using UpdaterTesting::ScriptedEnvironment;
using UpdaterTesting::ScriptedStepPtr;

struct Totals {
    // A constructor, not an aggregate: GCC 12 at -O2 takes nested braces of aggregates in a table
    // for uninitialised vectors.
    Totals() = default;
    Totals(std::vector<int64_t> stageTotals, double stageSpeed) : totals(std::move(stageTotals)), speed(stageSpeed) {}
    std::vector<int64_t> totals;
    double speed = 0.0;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = UpdaterTesting::ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        product_ = UpdaterTesting::MakeGame(folder_);
        env_ = std::make_shared<ScriptedEnvironment>();
    }
    void TearDown() override {
        if (updater_) {
            updater_->Cancel();
            updater_->Join();
            updater_.Reset();
        }
        std::filesystem::remove_all(folder_);
    }

    void StartUpdate() {
        updater_ = OnDemandUpdaterPtr(new OnDemandUpdater(product_, env_));
        ASSERT_TRUE(updater_->Start());
    }
    ScriptedStepPtr WaitForStep(int32_t source, int made = 1) {
        EXPECT_TRUE(WaitFor([&] { return env_->Made(source) >= made; })) << "no step of source " << source;
        return env_->Step(source);
    }
    bool WaitForState(int32_t state) {
        return WaitFor([&] { return updater_->GetState() == state; });
    }
    bool WaitForEnd() { return WaitFor([&] { return updater_->HasCompleted() || !updater_->IsRunning(); }) && updater_->Join(); }
    json::Object Status() {
        json::Object object;
        EXPECT_EQ(updater_->WriteStatus(object), 200);
        return object;
    }
    // Starts the update, lets the three steps report their totals and waits for the monitoring.
    void StartMonitoring(const Totals& loose, const Totals& download, const Totals& patch) {
        StartUpdate();
        steps_[kSourcePatching] = WaitForStep(kSourcePatching);
        steps_[kSourceLooseFiles] = WaitForStep(kSourceLooseFiles);
        steps_[kSourceDownload] = WaitForStep(kSourceDownload);
        ASSERT_TRUE(WaitForState(kStateInitializing));
        steps_[kSourceLooseFiles]->Init(loose.totals, loose.speed);
        steps_[kSourceDownload]->Init(download.totals, download.speed);
        steps_[kSourcePatching]->Init(patch.totals, patch.speed);
        ASSERT_TRUE(WaitForState(kStateMonitoring));
    }

    std::string folder_;
    ProductPtr product_;
    std::shared_ptr<ScriptedEnvironment> env_;
    OnDemandUpdaterPtr updater_;
    std::map<int32_t, ScriptedStepPtr> steps_;
};

// ---- Thresholds and progress -----------------------------------------------------------------------

struct ProgressCase {
    const char* name;
    double startProgress;
    double startPlayable;
    Totals loose, download, patch;
    std::vector<std::pair<int32_t, std::pair<int32_t, int64_t>>> reports;  // source, stage, value
    std::vector<double> thresholds;                                         // without the last
    double progress;
    double playableProgress;
};

TEST_F(UpdaterTest, ThresholdsAndProgressFollowTotalsSpeedsAndReports) {
    const std::vector<ProgressCase> cases = {
        // Weights 1/100 and 1/10: stage sums 2, 2, 4 of 8.
        {"weighted stages", 0.0, 0.0, {{0, 0, 0}, 1.0}, {{100, 100, 200}, 100.0}, {{10, 10, 20}, 10.0},
         {{kSourceDownload, {0, 50}}}, {0.25, 0.5}, 0.0625, 0.25},
        // A speed of 0 weighs nothing: only the download counts.
        {"speed 0", 0.0, 0.0, {{0, 0, 0}, 1.0}, {{100, 0, 300}, 100.0}, {{10, 10, 10}, 0.0},
         {{kSourcePatching, {0, 10}}, {kSourceDownload, {0, 100}}}, {0.25, 0.25}, 0.25, 1.0},
        // The update starts from progress already made: the thresholds split what is left.
        {"from earlier progress", 0.5, 0.2, {{0, 0, 0}, 1.0}, {{100, 100, 0}, 100.0}, {{0, 0, 0}, 10.0},
         {{kSourceDownload, {0, 50}}}, {0.75, 1.0}, 0.625, 0.6},
        // Stage 0 weighs 0 (its only total has speed 0): 0/0 keeps the last values.
        {"a 0 total", 0.4, 0.3, {{0, 0, 0}, 1.0}, {{0, 100, 0}, 100.0}, {{10, 0, 0}, 0.0},
         {{kSourcePatching, {0, 5}}}, {0.4, 1.0}, 0.4, 0.3},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        product_->fields.updateProgress = c.startProgress;
        product_->fields.updatePlayableProgress = c.startPlayable;
        StartMonitoring(c.loose, c.download, c.patch);
        std::vector<double> thresholds = updater_->GetThresholds();
        ASSERT_EQ(thresholds.size(), 3u);
        EXPECT_DOUBLE_EQ(thresholds[2], 1.0);
        for (size_t i = 0; i < c.thresholds.size(); ++i) {
            EXPECT_NEAR(thresholds[i], c.thresholds[i], 1e-9) << "threshold " << i;
        }
        for (const auto& [source, report] : c.reports) {
            steps_[source]->Progress(report.first, report.second);
        }
        json::Object status = Status();
        EXPECT_NEAR(Number(status, "progress"), c.progress, 1e-9);
        EXPECT_NEAR(Number(status, "playable_progress"), c.playableProgress, 1e-9);
        EXPECT_NEAR(product_->fields.updateProgress, c.progress, 1e-9);
        EXPECT_NEAR(product_->fields.updatePlayableProgress, c.playableProgress, 1e-9);
        const json::Array& shown = status["thresholds"];
        ASSERT_EQ(shown.Size(), 2u);
    }
}

TEST_F(UpdaterTest, CompletionEndsAtFullProgressWithEveryFlag) {
    StartMonitoring({{0, 0, 0}, 1.0}, {{100, 100, 100}, 100.0}, {{10, 10, 10}, 10.0});
    steps_[kSourceDownload]->Section(0);
    steps_[kSourcePatching]->Section(0);
    EXPECT_TRUE(product_->fields.playable);
    EXPECT_NEAR(Number(Status(), "playable_progress"), 1.0, 1e-9);
    double last = Number(Status(), "progress");
    for (int32_t source : {kSourceLooseFiles, kSourceDownload, kSourcePatching}) {
        steps_[source]->Complete();
        const double now = Number(Status(), "progress");
        EXPECT_GE(now, last);
        last = now;
    }
    ASSERT_TRUE(WaitForEnd());
    json::Object status = Status();
    EXPECT_EQ(Number(status, "state"), static_cast<double>(kPhaseFinished));
    EXPECT_DOUBLE_EQ(Number(status, "progress"), 1.0);
    EXPECT_TRUE(status.Find("download_complete") != status.end());
    EXPECT_TRUE(status.Find("patch_application_complete") != status.end());
    EXPECT_DOUBLE_EQ(product_->fields.updateProgress, 1.0);
    EXPECT_TRUE(product_->fields.downloadComplete && product_->fields.patchApplicationComplete && product_->dataCurrent);
    EXPECT_GE(env_->shutdowns.load(), 1);
}

// ---- Errors and impediments --------------------------------------------------------------------------

struct ImpedimentCase {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> impediments;  // source, code (0 clears)
    int32_t error;                                         // an error after the first impediment, or 0
    std::vector<std::pair<int32_t, int32_t>> after;
    int32_t state;
    double shownError;
};

TEST_F(UpdaterTest, ImpedimentsShowOverErrorsAndClearOnlyThemselves) {
    const std::vector<ImpedimentCase> cases = {
        {"impeded", {{kSourceDownload, 801}}, 0, {}, kPhaseImpeded, 801},
        {"cleared", {{kSourceDownload, 801}}, 0, {{kSourceDownload, 0}}, kPhasePreparing, -1},
        {"another source still impeded", {{kSourceDownload, 801}, {kSourcePatching, 803}}, 0,
         {{kSourceDownload, 0}}, kPhaseImpeded, 803},
        {"an error over the impediment", {{kSourceDownload, 801}}, 2210, {}, kPhaseImpeded, 2210},
        {"the error kept after the clearing", {{kSourceDownload, 801}}, 2210, {{kSourceDownload, 0}}, kPhaseFailed,
         2210},
    };
    for (const ImpedimentCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        StartMonitoring({{0, 0, 0}, 1.0}, {{100, 0, 0}, 100.0}, {{10, 0, 0}, 10.0});
        for (const auto& [source, code] : c.impediments) {
            steps_[source]->Impediment(code);
        }
        if (c.error != 0) {
            steps_[kSourceDownload]->Error(c.error);
            ASSERT_TRUE(WaitForEnd());
        }
        for (const auto& [source, code] : c.after) {
            steps_[source]->Impediment(code);
        }
        json::Object status = Status();
        EXPECT_EQ(Number(status, "state"), static_cast<double>(c.state));
        EXPECT_EQ(Number(status, "error"), c.shownError) << "-1: no error member";
    }
}

TEST_F(UpdaterTest, AStepErrorCancelsEveryStepAndFails) {
    StartMonitoring({{0, 0, 0}, 1.0}, {{100, 0, 0}, 100.0}, {{10, 0, 0}, 10.0});
    steps_[kSourceLooseFiles]->Error(2112);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(updater_->GetState(), kStateFailed);
    for (const auto& [source, step] : steps_) {
        EXPECT_TRUE(step->cancelled) << "source " << source;
    }
    json::Object status = Status();
    EXPECT_EQ(Number(status, "state"), static_cast<double>(kPhaseFailed));
    EXPECT_EQ(Number(status, "error"), 2112);
    EXPECT_EQ(static_cast<const json::String&>(status["error_message"]).Value(), "installer error");
    EXPECT_NE(Testing::ReadRunLog(kAgentErrorsLog).find("Updating Error: 2112"), std::string::npos);
}

TEST_F(UpdaterTest, FailuresOfTheSetUpEndTheUpdateWithTheirCodes) {
    for (int which = 0; which < 3; ++which) {
        TearDown();
        SetUp();
        double expected = 0;
        if (which == 0) {
            SCOPED_TRACE("no torrent");
            std::filesystem::remove(folder_ + "/game.torrent");
            expected = kUpdaterStepsFailed;
        } else if (which == 1) {
            SCOPED_TRACE("streaming fails");
            env_->streamingWorks = false;
            expected = kUpdaterStreamingFailed;
        } else {
            SCOPED_TRACE("the refresh fails");
            env_->refreshResult = 2220;
            expected = 2220;
        }
        StartUpdate();
        ASSERT_TRUE(WaitForEnd());
        json::Object status = Status();
        EXPECT_EQ(Number(status, "state"), static_cast<double>(kPhaseFailed)) << which;
        EXPECT_EQ(Number(status, "error"), expected) << which;
        EXPECT_EQ(env_->Made(kSourceDownload), 0) << which;
    }
}

TEST_F(UpdaterTest, OfflineGameThatIsPlayableAndDownloadedEndsDone) {
    env_->refreshResult = 2205;
    product_->fields.supportsOffline = true;
    product_->fields.playable = true;
    product_->fields.downloadComplete = true;
    StartUpdate();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(updater_->GetState(), kStateDone);
    json::Object status = Status();
    EXPECT_EQ(Number(status, "state"), static_cast<double>(kPhaseFinished));
    EXPECT_TRUE(status.Find("error") == status.end());
    EXPECT_EQ(env_->refreshFlags.front(), static_cast<uint32_t>(kRefreshEverything));
}

TEST_F(UpdaterTest, LowDiskSpaceTurnsEveryErrorInto2101) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    ASSERT_EQ(mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder_};
    product_ = UpdaterTesting::MakeGame(folder_);
    StartMonitoring({{0, 0, 0}, 1.0}, {{100, 0, 0}, 100.0}, {{10, 0, 0}, 10.0});
    steps_[kSourceDownload]->Error(2210);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Number(Status(), "error"), static_cast<double>(kUpdaterLowDiskSpace));
    updater_.Reset();
    steps_.clear();
}

// ---- Passes: the install, a new version, a recalibration ---------------------------------------------

TEST_F(UpdaterTest, AnInstallOfModeOneEndsWithItsInstallStep) {
    env_->uninstallPath = "/agent/Zentrova Uninstaller.exe";
    updater_ = OnDemandUpdaterPtr(new OnDemandUpdater(std::string("game2"), env_));
    json::Object reply;
    json::Object body;
    EXPECT_EQ(updater_->HandlePost(body, reply), 400);
    body["update_method"] = json::String("simple update");
    EXPECT_EQ(updater_->HandlePost(body, reply), 201) << "the form is not answered yet";
    // A preinstalled game's form is ready at once.
    body["preinstalled"] = json::Boolean(true);
    EXPECT_EQ(updater_->HandlePost(body, reply), 200);
    EXPECT_EQ(updater_->GetMode(), kModeInstall);
    EXPECT_EQ(updater_->GetTypeName(), "install");
    ASSERT_TRUE(updater_->Start());
    ScriptedStepPtr install = WaitForStep(kSourceInstall);
    ASSERT_TRUE(WaitFor([&] { return Number(Status(), "state") == static_cast<double>(kPhaseInstalling); }));
    EXPECT_EQ(updater_->GetState(), kStateInstalling);
    install->Init({1000}, 100.0);
    install->Complete();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Number(Status(), "state"), static_cast<double>(kPhaseFinished));
    ProductPtr product = updater_->GetProduct();
    EXPECT_TRUE(product->fields.playable && product->fields.downloadComplete &&
                product->fields.patchApplicationComplete && product->fields.backgroundDownloadComplete);
    EXPECT_EQ(product->fields.uninstallPath, "/agent/Zentrova Uninstaller.exe") << "the installer's own uninstaller";
    EXPECT_EQ(env_->Made(kSourceDownload), 0);
    EXPECT_EQ(env_->Made(kSourcePatching), 0);
    EXPECT_EQ(updater_->GetTypeName(), "update");
    EXPECT_EQ(env_->refreshFlags.front(), 6u);
}

TEST_F(UpdaterTest, AnInstallWithoutTheGameRootFailsWith2420) {
    env_->gameRoot = false;
    updater_ = OnDemandUpdaterPtr(new OnDemandUpdater(std::string("game4"), env_));
    json::Object body;
    json::Object reply;
    body["update_method"] = json::String("simple update");
    body["preinstalled"] = json::Boolean(true);
    ASSERT_EQ(updater_->HandlePost(body, reply), 200);
    ASSERT_TRUE(updater_->Start());
    ScriptedStepPtr install = WaitForStep(kSourceInstall);
    ASSERT_TRUE(WaitForState(kStateInstalling));
    install->Complete();
    ASSERT_TRUE(WaitForEnd());
    json::Object status = Status();
    EXPECT_EQ(Number(status, "error"), static_cast<double>(kUpdaterFinishInstallFailed));
    EXPECT_EQ(Number(status, "state"), static_cast<double>(kPhaseFailed));
    EXPECT_EQ(env_->preinstalledWrites.load(), 0) << "an install that failed leaves no installed-state file";
}

TEST_F(UpdaterTest, ANewVersionStartsTheUpdateAgainAtStateZero) {
    product_->fields.currentVersion = 4321;
    StartMonitoring({{0, 0, 0}, 1.0}, {{100, 100, 0}, 100.0}, {{10, 10, 0}, 10.0});
    steps_[kSourceDownload]->Section(0);
    steps_[kSourcePatching]->Section(0);
    ASSERT_TRUE(product_->fields.playable);
    ScriptedStepPtr oldDownload = steps_[kSourceDownload];
    product_->SetPlayable(false);  // as a version refresh does when a newer build is out
    ASSERT_TRUE(WaitForStep(kSourceDownload, 2));
    EXPECT_TRUE(oldDownload->cancelled);
    EXPECT_NE(Testing::ReadRunLog(kAgentUpdateLog).find("New version released (4321), reinitializing update process"),
              std::string::npos);
    EXPECT_GE(env_->shutdowns.load(), 1);
}

TEST_F(UpdaterTest, ARecalibrationAsksForFreshTotals) {
    product_->config.thresholds = {{10, 20, 1000}, {5, 8, 0}};
    env_->speedTest = 2000;
    StartMonitoring({{0, 0, 0}, 1.0}, {{100, 100, 200}, 100.0}, {{10, 10, 20}, 10.0});
    EXPECT_NEAR(updater_->GetThresholds()[0], 0.25, 1e-9);
    env_->speedTest = 500;
    ASSERT_TRUE(WaitForState(kStateInitializing));
    EXPECT_TRUE(WaitFor([&]() -> bool {
        return steps_[kSourceDownload]->piecesGiven == 1 && steps_[kSourcePatching]->piecesGiven == 1;
    }));
    EXPECT_EQ(steps_[kSourceDownload]->GetPieces(), (std::vector<int32_t>{5, 8}));
    EXPECT_EQ(steps_[kSourceLooseFiles]->piecesGiven, 0);
    EXPECT_NE(Testing::ReadRunLog(kAgentUpdateLog).find("Recalibration triggered: Speed - 500"), std::string::npos);
    steps_[kSourceDownload]->Init({300, 100, 0}, 100.0);
    steps_[kSourcePatching]->Init({0, 0, 0}, 10.0);
    ASSERT_TRUE(WaitForState(kStateMonitoring));
    // Stage sums 3 and 1 of 4.
    EXPECT_NEAR(updater_->GetThresholds()[0], 0.75, 1e-9);
    EXPECT_NEAR(updater_->GetThresholds()[1], 1.0, 1e-9);
}

TEST_F(UpdaterTest, TheRunningUpdateLeavesTheGameOpenAndCancelEndsIt) {
    StartMonitoring({{0, 0, 0}, 1.0}, {{100, 0, 0}, 100.0}, {{10, 0, 0}, 10.0});
    // A launch or another admission on the game goes on while the update runs.
    for (Zentrova::Lock::Mutex* lock : {product_->StateLock(), product_->OperationsLock()}) {
        ASSERT_NE(Zentrova::Lock::TryLockMutex(1000, lock), nullptr);
        Zentrova::Lock::UnlockMutex(lock);
    }
    updater_->Cancel();
    ASSERT_TRUE(updater_->Join());
    for (const auto& [source, step] : steps_) {
        EXPECT_TRUE(step->cancelled) << "source " << source;
    }
}

// The agent's environment reads the installer's record by kind, and the uninstaller apart from them.
TEST(UpdaterEnvironmentTest, InstallerMessagesAreReadByKindAndTheUninstallerApart) {
    InstallerProgressStatus::Reset(nullptr);
    InstallerProgressStatus::SetErrorMessage(2600, "the error");
    InstallerProgressStatus::SetImpedimentMessage(0, "the impediment");
    InstallerProgressStatus::SetProgressNotes("/tmp/notes/patch.html");
    InstallerProgressStatus::SetProgressMessage("{Installing%s}");
    InstallerProgressStatus::SetUninstallPath("/agent/Zentrova Uninstaller.exe");
    UpdaterEnvironment env;
    const struct {
        int32_t kind;
        const char* text;
    } kCases[] = {{0, "the error"}, {1, "the impediment"}, {2, "/tmp/notes/patch.html"}, {3, "{Installing%s}"}, {7, ""}};
    for (const auto& item : kCases) {
        EXPECT_EQ(env.GetInstallerMessage(item.kind), item.text) << item.kind;
    }
    EXPECT_EQ(env.GetUninstallPath(), "/agent/Zentrova Uninstaller.exe");
    InstallerProgressStatus::Reset(nullptr);
}

}  // namespace
}  // namespace Duvaz
