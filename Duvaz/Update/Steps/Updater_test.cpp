#include "Duvaz/Update/Steps/Updater.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerEntry.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/Steps/StepsTestSupport.h"

namespace Duvaz {
namespace {

using StepsTesting::GameFolder;
using StepsTesting::RecordingListener;
using StepsTesting::ScriptedEngine;
using StepsTesting::WaitFor;

constexpr int32_t kSource = 2;

class UpdaterStepTest : public ::testing::Test {
protected:
    void SetUp() override { game.SetBuild(100); }
    void TearDown() override { SetInstallerRun(nullptr); }

    Zentrova::Lock::RefPtr<Updater> MakeUpdater(int32_t target) {
        Zentrova::Lock::RefPtr<Updater> updater(new Updater(game.MakeProduct(target)));
        updater->SetSource(kSource);
        updater->AddUpdateListener(&listener);
        return updater;
    }
    // Runs the step to its end, saying Proceed as soon as it reported its archive.
    void RunToEnd(Updater& updater) {
        ASSERT_TRUE(updater.Start());
        ASSERT_TRUE(WaitFor([&] { return !listener.Calls().empty(); }));
        updater.Proceed();
        ASSERT_TRUE(updater.Join());
    }
    void PutArchive(const std::string& name, size_t size) {
        game.Write("Updates/" + name, std::string(size, 'x'));
    }

    GameFolder game;
    RecordingListener listener;
    ScriptedEngine& engine = ScriptedEngine::Instance();
};

TEST_F(UpdaterStepTest, NoArchiveReportsNothingToApplyThenChecksTheBuild) {
    struct Case {
        int32_t target;
        std::vector<std::string> calls;
    } cases[] = {
        {100, {"initialized 2 [0] 0", "complete 2"}},
        {110, {"initialized 2 [0] 0", "error 2 2110"}},
        {90, {"initialized 2 [0] 0", "complete 2"}},  // above the target: a usage error only
    };
    for (const Case& c : cases) {
        engine.Install(0);
        RecordingListener fresh;
        Zentrova::Lock::RefPtr<Updater> updater(new Updater(game.MakeProduct(c.target)));
        updater->SetSource(kSource);
        updater->AddUpdateListener(&fresh);
        ASSERT_TRUE(updater->Start());
        ASSERT_TRUE(updater->Join());
        EXPECT_EQ(fresh.Calls(), c.calls) << "target " << c.target;
        EXPECT_TRUE(engine.Runs().empty()) << "target " << c.target;
    }
}

TEST_F(UpdaterStepTest, AppliesTheArchiveWithTheGamesArgumentsAndReachesTheTarget) {
    PutArchive("m3-0-110-OSX-final.KVR", 1000000);
    PutArchive("m3-0-105-OSX-final.KVR", 10);
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(110);
    engine.Install(0, [&] {
        InstallerProgressStatus::SetProgress(0.25f);
        game.SetBuild(110);
    });
    RunToEnd(*updater);

    EXPECT_EQ(listener.Calls(),
              (std::vector<std::string>{"initialized 2 [1000000] 1e+07", "progress 2 0 250000", "complete 2"}));
    const std::vector<ScriptedEngine::Run> runs = engine.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].patchMode);
    EXPECT_FALSE(runs[0].hadOptions);
    EXPECT_EQ(runs[0].args[30], game.Root());
    EXPECT_EQ(runs[0].args[1], game.Root() + "/Updates/m3-0-110-OSX-final.KVR");
    EXPECT_EQ(runs[0].args[14], "");  // no installed locale
}

TEST_F(UpdaterStepTest, HandsTheProductsInstallerSettingsToTheEngine) {
    PutArchive("m3-100-110-OSX-patch.KVR", 64);
    ProductPtr product = game.MakeProduct(110);
    product->fields.uninstallPath = "/opt/games/Uninstall";
    product->fields.installedLocales = {"enUS", "deDE"};
    product->fields.updaterProduct = "game_updater";
    product->fields.bgdlMediakeyUrls = {"http://127.0.0.1:1/key"};
    Zentrova::Lock::RefPtr<Updater> updater(new Updater(product));
    updater->SetSource(kSource);
    updater->AddUpdateListener(&listener);
    engine.Install(0, [&] { game.SetBuild(110); });
    RunToEnd(*updater);

    const std::vector<ScriptedEngine::Run> runs = engine.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].productType, "game_updater");
    EXPECT_EQ(runs[0].keyUrls, (std::vector<std::string>{"http://127.0.0.1:1/key"}));
    EXPECT_EQ(runs[0].args[37], "/opt/games/Uninstall");
    EXPECT_EQ(runs[0].args[14], "enUS");
    EXPECT_EQ(runs[0].args[1], game.Root() + "/Updates/m3-100-110-OSX-patch.KVR");
    EXPECT_EQ(listener.Calls().back(), "complete 2");
}

TEST_F(UpdaterStepTest, ABuildStillBelowTheTargetAfterTheRunIsAnError) {
    PutArchive("m3-0-110-OSX-final.KVR", 64);
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(120);
    engine.Install(0, [&] { game.SetBuild(110); });
    RunToEnd(*updater);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"initialized 2 [64] 1e+07", "error 2 2110"}));
}

TEST_F(UpdaterStepTest, AFailedRunIsOneErrorAndNeverComplete) {
    PutArchive("m3-0-110-OSX-final.KVR", 64);
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(100);
    engine.Install(1);
    RunToEnd(*updater);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"initialized 2 [64] 1e+07", "error 2 2600"}));
}

TEST_F(UpdaterStepTest, WithoutAnEngineTheRunFailsWith2600) {
    PutArchive("m3-0-110-OSX-final.KVR", 64);
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(110);
    SetInstallerRun(nullptr);
    RunToEnd(*updater);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"initialized 2 [64] 1e+07", "error 2 2600"}));
}

TEST_F(UpdaterStepTest, ACancelledRunIsSilent) {
    PutArchive("m3-0-110-OSX-final.KVR", 64);
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(110);
    engine.Install(2);
    RunToEnd(*updater);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"initialized 2 [64] 1e+07"}));
}

TEST_F(UpdaterStepTest, CancelWhileWaitingForProceedEndsTheStepWithNoFurtherCall) {
    PutArchive("m3-0-110-OSX-final.KVR", 64);
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(110);
    engine.Install(0);
    ASSERT_TRUE(updater->Start());
    ASSERT_TRUE(WaitFor([&] { return !listener.Calls().empty(); }));
    updater->Cancel();
    ASSERT_TRUE(updater->Join());
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"initialized 2 [64] 1e+07"}));
    EXPECT_TRUE(engine.Runs().empty());
}

TEST_F(UpdaterStepTest, CancelDuringTheRunReachesTheEngineThroughTheProgressRecord) {
    PutArchive("m3-0-110-OSX-final.KVR", 64);
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(110);
    bool cancelledSeen = false;
    engine.Install(2, [&] {
        updater->Cancel();
        cancelledSeen = InstallerProgressStatus::IsCancelled();
    });
    RunToEnd(*updater);
    EXPECT_TRUE(cancelledSeen);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"initialized 2 [64] 1e+07"}));
}

std::atomic<bool> g_stepWaiting{false};

TEST_F(UpdaterStepTest, AStepWaitsBehindAnotherRunAndLeavesItsArgumentsAndRecordAlone) {
    PutArchive("m3-0-110-OSX-final.KVR", 64);
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(110);
    engine.Install(0, [&] { game.SetBuild(110); });
    g_stepWaiting = false;
    SetRunWaitObserverForTesting([] { g_stepWaiting = true; });
    {
        // Another run (as the self-update does) holds the engine with arguments of its own.
        const int selfUpdate = 0;
        const auto reserved = ReserveInstallerEngine();
        InstallerArgs::Clear();
        InstallerProgressStatus::Reset(&selfUpdate);
        InstallerArgs::Set("/self/update", 30);
        ASSERT_TRUE(updater->Start());
        ASSERT_TRUE(WaitFor([&] { return !listener.Calls().empty(); }));
        updater->Proceed();
        ASSERT_TRUE(WaitFor([] { return g_stepWaiting.load(); }));
        EXPECT_STREQ(InstallerArgs::Get(30), "/self/update");
        EXPECT_STREQ(InstallerArgs::Get(1), "");
        InstallerProgressStatus::CancelIfOwner(updater.Get());
        EXPECT_FALSE(InstallerProgressStatus::IsCancelled());  // the record is still the other run's
        EXPECT_TRUE(engine.Runs().empty());
        InstallerProgressStatus::ReleaseOwner(&selfUpdate);
    }
    ASSERT_TRUE(updater->Join());
    SetRunWaitObserverForTesting(nullptr);
    const std::vector<ScriptedEngine::Run> runs = engine.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args[30], game.Root());
    EXPECT_EQ(listener.Calls().back(), "complete 2");
}

TEST_F(UpdaterStepTest, TheTargetIsTheCurrentVersionWhenBuilt) {
    ProductPtr product = game.MakeProduct(130);
    Zentrova::Lock::RefPtr<Updater> updater(new Updater(product));
    product->fields.currentVersion = 140;
    EXPECT_EQ(updater->GetTargetBuild(), 130);
    EXPECT_EQ(updater->GetName(), "AgentUpdater");
}

}  // namespace
}  // namespace Duvaz
