/*
 * Runs the repair task on scripted steps in place of the real download, patcher and loose-file
 * check, and its resource through POST requests. A test starts the task, waits until the
 * environment holds a started step of some source, then reports on that step as the engine would,
 * and the report reaches the repair as the step's listener. Steps are made on the repair's thread
 * and looked up from the test's, so their map is kept under a mutex. Switches of the environment
 * have to be set before the task starts, and final results are read once its thread has ended.
 */
#include "Duvaz/Update/Repair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "Duvaz/Async/AsyncTaskResource.h"
#include "Duvaz/OnDemand/Updater/UpdaterTestSupport.h"
#include "Duvaz/Product/ProductTestSupport.h"

namespace Duvaz {
namespace {

using AsyncTesting::WaitFor;
using UpdaterTesting::Number;
using UpdaterTesting::ScriptedStep;
using UpdaterTesting::ScriptedStepPtr;

// A checking patcher that, once cancelled, takes a while to end, as the real one closes its archives
// then: it ends when endNow holds, or after a second at the latest.
class SlowToEndStep : public ScriptedStep {
public:
    explicit SlowToEndStep(std::function<bool()> endNow) : ScriptedStep("Scripted"), endNow_(std::move(endNow)) {}
    // The base body comes first and returns once the step is cancelled; only then does the
    // lingering begin.
    int32_t Run() override {
        ScriptedStep::Run();
        // Taken after the base body returns, so the second counts from the cancel and not from the
        // start of the step.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // The condition is asked on this step's own thread every 5 ms, so it has to do its own
        // locking.
        while (!endNow_() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }

private:
    // Whatever it captures has to outlive the step's thread; the environment below captures
    // itself.
    std::function<bool()> endNow_;
};

// Hears nothing: the listener of a step that stands in for one that never started.
class DeafListener : public UpdateListener {
public:
    void OnError(int32_t, int32_t) override {}
    void OnImpediment(int32_t, int32_t) override {}
    void OnProgress(int32_t, ReportingStages, int64_t) override {}
    void OnInitialized(int32_t, const std::vector<int64_t>&, double) override {}
    void OnSectionComplete(int32_t, int32_t) override {}
    void OnComplete(int32_t) override {}
};

// The repair's steps are scripted steps; the test reports for them.
class ScriptedRepairEnvironment : public RepairEnvironment {
public:
    // A result other than 0 ends the repair with that number as its error before any step is made.
    int32_t RefreshVersionInfo(Product&, uint32_t flags) override {
        refreshFlags = flags;
        return refreshResult;
    }
    // False ends the repair with error 2231, again before any step is made.
    bool InitializeStreaming(Product&) override { return streamingWorks; }
    // Counted rather than flagged, so that a test can tell one shutdown from two.
    void ShutdownStreaming() override { ++shutdowns; }
    int64_t GetSpeedTestSpeed() override { return 0; }
    bool IgnoresSpeedTest() override { return false; }
    // The environment keeps its own reference, because repair mode is set on the object after this
    // returns and a test can read it only here.
    TorrentConfigurationPtr CreateRepairConfiguration() override {
        configuration = TorrentConfigurationPtr(new Downloader::TorrentConfiguration());
        return configuration;
    }
    MadeStep MakeRepairPatcher(const ProductPtr&, const std::vector<int32_t>&) override {
        if (!slowPatcher) {
            return Made(kRepairSourcePatcher);
        }
        // Lingers until the loose-file check is made (or a second has gone).
        ScriptedStepPtr step(new SlowToEndStep([this] { return static_cast<bool>(Step(kRepairSourceLooseFiles)); }));
        // The lock covers the map entry alone. The lambda above takes the same mutex through Step,
        // but only later, when the step's thread asks it.
        std::lock_guard<std::mutex> lock(mutex_);
        steps_[kRepairSourcePatcher] = step;
        return MadeStep{UpdateComponentPtr(step.Get()), step.Get()};
    }
    MadeStep MakeRepairDownload(const std::string&, const std::string&, const TorrentConfigurationPtr&,
                                const std::vector<int32_t>&, const ValidationStatusInfoPtr& handler) override {
        // The handler and the step are stored under one lock, so a test that has found the
        // download step can read the handler too.
        std::lock_guard<std::mutex> lock(mutex_);
        statusHandler = handler;
        return MadeLocked(kRepairSourceDownload);
    }
    MadeStep MakeLooseFileCheck(const ProductPtr&, std::function<void()> notPlayable) override {
        markNotPlayable = std::move(notPlayable);
        // Step locks and unlocks by itself, and Made locks again below; holding the mutex over
        // both would lock it twice on one thread.
        const ScriptedStepPtr checker = Step(kRepairSourcePatcher);
        // Sampled before the loose-file step enters the map. The slow patcher ends as soon as it
        // sees that step, so sampling afterwards could miss a patcher that was in fact still
        // running.
        checkerRunningAtLooseFiles = checker && checker->IsRunning();
        return Made(kRepairSourceLooseFiles);
    }

    // Gives an empty pointer while no step of the source has been made. The copy is taken under
    // the lock and holds a reference, so the step stays valid for the caller.
    ScriptedStepPtr Step(int32_t source) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = steps_.find(source);
        return found == steps_.end() ? ScriptedStepPtr() : found->second;
    }

    std::atomic<uint32_t> refreshFlags{0};
    std::atomic<int32_t> refreshResult{0};
    std::atomic<bool> streamingWorks{true};
    std::atomic<int> shutdowns{0};
    std::atomic<bool> slowPatcher{false};
    std::atomic<bool> checkerRunningAtLooseFiles{false};
    TorrentConfigurationPtr configuration;
    ValidationStatusInfoPtr statusHandler;
    std::function<void()> markNotPlayable;

private:
    MadeStep Made(int32_t source) {
        std::lock_guard<std::mutex> lock(mutex_);
        return MadeLocked(source);
    }
    // Expects mutex_ to be held: MakeRepairDownload already has it for the handler, and std::mutex
    // cannot be locked again by the same thread.
    MadeStep MadeLocked(int32_t source) {
        ScriptedStepPtr step(new ScriptedStep("Scripted"));
        // One step is kept for each source, and it stays after the run. A second repair on the
        // same environment would find the first one's steps, so tests that need steps twice make a
        // new environment.
        steps_[source] = step;
        return MadeStep{UpdateComponentPtr(step.Get()), step.Get()};
    }

    std::mutex mutex_;
    std::map<int32_t, ScriptedStepPtr> steps_;
};

// A torrent's status in the library state with its progress.
Shared::BitTorrent::TorrentStatus TorrentAt(lt::torrent_status::state_t state, float progress) {
    // Only state and progress are set; the other members keep the library's defaults.
    lt::torrent_status library;
    library.state = state;
    library.progress = progress;
    Shared::BitTorrent::TorrentStatus status;
    status.SetLibraryStatus(library);
    return status;
}

class RepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Named after the running test, so that tests do not share a folder; removing it first
        // clears what an aborted run left behind.
        folder_ = UpdaterTesting::ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        product_ = UpdaterTesting::MakeGame(folder_);
        // The game starts with all three flags set, so a flag found false later was lowered by the
        // repair.
        product_->SetPlayable(true);
        product_->fields.downloadComplete = true;
        product_->fields.patchApplicationComplete = true;
        env_ = std::make_shared<ScriptedRepairEnvironment>();
        repair_ = HDFileRepairOnDemandPtr(new HDFileRepairOnDemand(product_, env_));
    }
    void TearDown() override {
        // The thread has to be gone before the repair is released and its folder deleted. For a
        // repair that has already ended, this changes nothing.
        repair_->Cancel();
        repair_->Join();
        repair_.Reset();
        std::filesystem::remove_all(folder_);
    }

    // The started step of the source. When none starts, the test fails and gets a step of its own
    // that nothing listens to, so that what it does with it fails no harder than an assertion.
    ScriptedStepPtr WaitForStep(int32_t source) {
        ScriptedStepPtr step;
        // A step is in the map as soon as it is made, before the repair has started it, so the
        // wait asks for the start as well. The assignment inside the condition leaves the last
        // step found in the outer variable.
        if (!WaitFor([&] { return (step = env_->Step(source)) && step->HasStarted(); })) {
            ADD_FAILURE() << "no started step of source " << source;
            // Static because the step keeps a plain pointer to it and the test goes on using the
            // step after this function has returned.
            static DeafListener deaf;
            step = ScriptedStepPtr(new ScriptedStep("Missing"));
            step->AddUpdateListener(&deaf);
        }
        return step;
    }
    // False when the thread is still running at the end of the wait. Join is then not called, as
    // it would block on a stuck thread.
    bool WaitForEnd() {
        // A stopped body never counts as completed: wait for its thread instead.
        return WaitFor([&] { return !repair_->IsRunning(); }) && repair_->Join();
    }
    // The answer is 200 for a failed repair too; its failure shows only in the members of the
    // object.
    json::Object Status() {
        json::Object status;
        EXPECT_EQ(repair_->WriteStatus(status), 200);
        return status;
    }
    // Both checking steps initialize with these counts of missing bytes.
    void CheckWith(const std::vector<int64_t>& download, const std::vector<int64_t>& patcher) {
        // A count stands for one section and 0 means nothing is missing there. Each call waits for
        // its own step, so the order in which the repair makes the two does not matter.
        WaitForStep(kRepairSourceDownload)->Init(download, 0.0);
        WaitForStep(kRepairSourcePatcher)->Init(patcher, 0.0);
    }

    std::string folder_;
    ProductPtr product_;
    std::shared_ptr<ScriptedRepairEnvironment> env_;
    HDFileRepairOnDemandPtr repair_;
};

TEST(RepairProgress, EachStateMapsItsFraction) {
    const struct {
        int32_t state;
        double fraction;
        bool end;
        double progress;
    } cases[] = {
        {kRepairPrepared, 0.5, false, 0.0},  {kRepairRefreshing, 0.5, false, 0.01},
        {kRepairRefreshing, 1.0, true, 0.01}, {kRepairChecking, 0.0, false, 0.01},
        {kRepairChecking, 0.5, false, 0.455}, {kRepairChecking, 0.3, true, 0.9},
        {kRepairLooseFiles, 0.5, false, 0.95}, {kRepairLooseFiles, 0.2, true, 1.0},
        {1002, 0.5, false, 0.0},              {kRepairFinished, 0.5, false, 0.0},
        {kRepairFailed, 1.0, true, 0.0},      {kRepairPaused, 0.5, false, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(HDFileRepairOnDemand::MapProgress(c.state, c.fraction, c.end), c.progress)
            << c.state << " at " << c.fraction << (c.end ? " (end)" : "");
    }
}

TEST_F(RepairTest, APreparedRepairIsQueuedUnderItsNames) {
    EXPECT_EQ(repair_->GetName(), "AgentRepair");
    EXPECT_TRUE(repair_->IsQueueable());
    EXPECT_EQ(repair_->GetTypeName(), "hdfile_repairondemand");
    json::Object saved;
    // Nothing needs saving, since the factory rebuilds a repair from the game's uid alone.
    repair_->SaveConfig("config", saved);
    EXPECT_TRUE(saved.Empty());
    const json::Object status = Status();
    EXPECT_EQ(Number(status, "state"), 1000);
    EXPECT_EQ(Number(status, "progress"), 0.0);
    // Before a run the error and the game's flags are absent from the status, not zero or false,
    // and a reader has to allow for that.
    EXPECT_EQ(status.Find("error"), status.end());
    EXPECT_EQ(status.Find("playable"), status.end());
}

TEST_F(RepairTest, AnIntactGameEndsFinishedAndPlayable) {
    ASSERT_TRUE(repair_->Start());
    CheckWith({0, 0, 0}, {0, 0, 0});
    ScriptedStepPtr loose = WaitForStep(kRepairSourceLooseFiles);
    EXPECT_EQ(repair_->GetState(), kRepairLooseFiles);
    // The first count is the total of the loose files, against which the progress is measured: 100
    // of 200 is half of the last tenth, hence 0.95.
    loose->Init({200}, 0.0);
    loose->Progress(0, 100);
    EXPECT_DOUBLE_EQ(repair_->GetProgress(), 0.95);
    loose->Complete();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(env_->refreshFlags.load(), 0x7fffffffu);
    EXPECT_EQ(env_->shutdowns.load(), 1);
    ASSERT_TRUE(env_->configuration);
    EXPECT_TRUE(env_->configuration->GetRepairMode());
    const json::Object status = Status();
    std::vector<std::string> names;
    for (const auto& member : status) {
        names.push_back(member.name);
    }
    // Compares the order of the members as well as their names, and shows that a repair without an
    // error writes no error member.
    EXPECT_EQ(names, (std::vector<std::string>{"progress", "state", "playable", "patch_application_complete",
                                                "download_complete", "background_download_available",
                                                "background_download_complete"}));
    EXPECT_EQ(Number(status, "state"), 1004);
    EXPECT_EQ(Number(status, "progress"), 1.0);
    EXPECT_TRUE(product_->fields.playable);
    EXPECT_TRUE(product_->fields.downloadComplete);
    EXPECT_TRUE(product_->fields.patchApplicationComplete);

    // A late report of the engine no longer reaches the finished repair.
    env_->statusHandler->OnProgress(TorrentAt(lt::torrent_status::checking_files, 0.3f));
    EXPECT_EQ(repair_->GetProgress(), 1.0);
}

TEST_F(RepairTest, TheTorrentsCheckShowsAsCheckingProgress) {
    ASSERT_TRUE(repair_->Start());
    WaitForStep(kRepairSourceDownload);
    ASSERT_EQ(repair_->GetState(), kRepairChecking);
    ASSERT_TRUE(env_->statusHandler);
    env_->statusHandler->OnProgress(TorrentAt(lt::torrent_status::checking_files, 0.5f));
    // The fraction passes through a float, so the comparison allows a small difference.
    EXPECT_NEAR(repair_->GetProgress(), 0.455, 1e-6);
    // Were this state counted, 0.9 would move the progress to 0.01 + 0.89 * 0.9 = 0.811.
    env_->statusHandler->OnProgress(TorrentAt(lt::torrent_status::downloading, 0.9f));
    EXPECT_NEAR(repair_->GetProgress(), 0.455, 1e-6) << "only a check moves the progress";
}

TEST_F(RepairTest, EachPieceTheCheckFindsMovesTheProgressWithoutAStatusSnapshot) {
    ASSERT_TRUE(repair_->Start());
    WaitForStep(kRepairSourceDownload);
    ASSERT_EQ(repair_->GetState(), kRepairChecking);
    ASSERT_TRUE(env_->statusHandler);
    // Ten pieces in two files; the engine names each piece the check finds, in any order.
    Shared::BitTorrent::FileInfo first;
    first.firstPiece = 0;
    // The end piece belongs to the file: the ranges 0 to 4 and 4 to 9 share piece 4 and make ten
    // pieces, not nine. The tenths expected below rest on this.
    first.endPiece = 4;
    Shared::BitTorrent::FileInfo second;
    second.firstPiece = 4;
    second.endPiece = 9;
    env_->statusHandler->SetPieceRanges({first, second}, 32768);
    std::vector<double> seen;
    // Piece 3 makes 1 of 10 and piece 0 makes 2; the second 0 adds nothing; 7 and 1 bring it to 4;
    // 42 and -1 lie outside and must not reach the table of found pieces.
    for (int32_t piece : {3, 0, 0, 7, 1, 42, -1}) {
        env_->statusHandler->OnPieceDone(piece);
        seen.push_back(repair_->GetProgress());
    }
    EXPECT_NEAR(seen[0], 0.01 + 0.89 * 0.1, 1e-6);
    EXPECT_NEAR(seen[1], 0.01 + 0.89 * 0.2, 1e-6);
    EXPECT_NEAR(seen[2], seen[1], 1e-9) << "a piece named twice counts once";
    EXPECT_NEAR(seen[4], 0.01 + 0.89 * 0.4, 1e-6);
    EXPECT_NEAR(seen[6], seen[4], 1e-9) << "pieces out of the torrent count for nothing";
    // A snapshot behind what the pieces told leaves the progress where it is; one ahead moves it.
    env_->statusHandler->OnProgress(TorrentAt(lt::torrent_status::checking_files, 0.2f));
    EXPECT_NEAR(repair_->GetProgress(), seen[4], 1e-9);
    // The pieces stand at 0.4, so the snapshot of 0.2 before was dropped and this one of 0.6 is
    // taken.
    env_->statusHandler->OnProgress(TorrentAt(lt::torrent_status::checking_files, 0.6f));
    EXPECT_NEAR(repair_->GetProgress(), 0.01 + 0.89 * 0.6, 1e-6);
}

TEST_F(RepairTest, TheCancelledPatcherEndsBeforeTheLooseFilesAreChecked) {
    // Left running, it would still close its archives as the repair shuts streaming down.
    env_->slowPatcher = true;
    // The switch above is read on the repair's thread when it makes the patcher, so it has to be
    // set before the start.
    ASSERT_TRUE(repair_->Start());
    CheckWith({0, 0, 0}, {0, 0, 0});
    WaitForStep(kRepairSourceLooseFiles)->Complete();
    ASSERT_TRUE(WaitForEnd());
    // A repair that waits for the patcher leaves it no loose-file step to see, so the patcher
    // lingers its full second and the flag stays false. One that did not wait would make the check
    // meanwhile and set the flag.
    EXPECT_FALSE(env_->checkerRunningAtLooseFiles.load());
    EXPECT_EQ(repair_->GetState(), kRepairFinished);
    EXPECT_EQ(env_->shutdowns.load(), 1);
}

TEST_F(RepairTest, AGameNoLongerPlayableSkipsTheLooseFiles) {
    ASSERT_TRUE(repair_->Start());
    // What the patcher has still to apply waits for the next update.
    CheckWith({0, 0, 0}, {5, 0, 0});
    // No step is completed here: with nothing to fetch and no playable game, the repair has to end
    // by itself once both checks are in.
    ASSERT_TRUE(WaitForEnd());
    EXPECT_FALSE(env_->Step(kRepairSourceLooseFiles));
    const json::Object status = Status();
    // A game left unplayable is a finding and not an error, so the state is still finished.
    EXPECT_EQ(Number(status, "state"), 1004);
    EXPECT_FALSE(product_->fields.playable);
    // The download misses nothing, yet its flag is down too: a count in the patcher's first
    // section lowers all three flags.
    EXPECT_FALSE(product_->fields.downloadComplete);
}

// Damaged or missing data that the check finds is fetched again by the same download: the game is
// whole and playable when the repair ends, and its data needs no further check.
TEST_F(RepairTest, WhatTheCheckFindsIsFetchedAgain) {
    // Missing bytes in either section tried start a fetch, even in the third, which leaves the
    // game playable. In the last case the fetch mends the download's part, while the patcher's 3
    // keeps the game unplayable.
    const struct {
        const char* why;
        std::vector<int64_t> download;
        std::vector<int64_t> patcher;
        bool playable;
        bool patchComplete;
    } kCases[] = {
        {"a file the game needs", {5, 0, 0}, {0, 0, 0}, true, true},
        {"a file of a later section", {0, 0, 9}, {0, 0, 0}, true, true},
        {"and an archive still to apply", {5, 0, 0}, {3, 0, 0}, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.why);
        product_->SetPlayable(true);
        product_->fields.downloadComplete = true;
        product_->fields.patchApplicationComplete = true;
        // The last case's steps are still in the old environment's map and would be taken for this
        // case's, so each case gets a new one.
        env_ = std::make_shared<ScriptedRepairEnvironment>();
        repair_ = HDFileRepairOnDemandPtr(new HDFileRepairOnDemand(product_, env_));
        ASSERT_TRUE(repair_->Start());
        ScriptedStepPtr download = WaitForStep(kRepairSourceDownload);
        CheckWith(c.download, c.patcher);
        // The patcher's cancel is the sign that the repair has acted on the counts; without this
        // wait the checks below could look too early.
        EXPECT_TRUE(WaitFor([&] { return env_->Step(kRepairSourcePatcher)->cancelled.load(); }));
        // Still fetching: the download goes on, the data is marked to be checked.
        EXPECT_FALSE(download->cancelled);
        EXPECT_TRUE(product_->fields.dataNeedsCheck);
        EXPECT_TRUE(repair_->IsRunning());
        download->Complete();
        // The loose-file step exists only for a playable game, so waiting for it in the last case
        // would fail the test.
        if (c.playable) {
            WaitForStep(kRepairSourceLooseFiles)->Complete();
        }
        ASSERT_TRUE(WaitForEnd());
        EXPECT_TRUE(download->cancelled) << "stopped once it has fetched";
        const json::Object status = Status();
        EXPECT_EQ(Number(status, "state"), 1004);
        EXPECT_EQ(product_->fields.playable, c.playable);
        EXPECT_TRUE(product_->fields.downloadComplete);
        EXPECT_EQ(product_->fields.patchApplicationComplete, c.patchComplete);
        // Holds for the last case as well: the mark is about the downloaded data, which is whole
        // again, and not about archives still to apply.
        EXPECT_FALSE(product_->fields.dataNeedsCheck);
        EXPECT_EQ(static_cast<bool>(env_->Step(kRepairSourceLooseFiles)), c.playable);
    }
}

// The fetch moves the progress on from where the check left it to the check step's end, never back.
TEST_F(RepairTest, TheFetchMovesTheProgressOn) {
    ASSERT_TRUE(repair_->Start());
    ScriptedStepPtr download = WaitForStep(kRepairSourceDownload);
    ASSERT_TRUE(env_->statusHandler);
    // Puts the progress at 0.455 before the fetch, so that the fetch has a starting point other
    // than the step's beginning.
    env_->statusHandler->OnProgress(TorrentAt(lt::torrent_status::checking_files, 0.5f));
    const double checked = repair_->GetProgress();
    EXPECT_NEAR(checked, 0.455, 1e-6);
    CheckWith({100, 0, 300}, {0, 0, 0});
    std::vector<double> seen;
    // Each report gives the bytes of its section so far, not an increase. Of 100 + 300 = 400
    // bytes, the first two make 100 and then 200; 50 for the third section would fall back to 150;
    // 300 completes the 400.
    const std::vector<std::pair<int32_t, int64_t>> reports = {{0, 100}, {2, 100}, {2, 50}, {2, 300}, {7, 5}};
    for (const auto& [section, bytes] : reports) {
        // The report reaches the repair within the call, so the progress can be read right after
        // it.
        download->Progress(section, bytes);
        seen.push_back(repair_->GetProgress());
    }
    // A quarter of the way from 0.455 to 0.9 is 0.56625, and half of it below is 0.6775.
    EXPECT_NEAR(seen[0], checked + (0.9 - checked) * 0.25, 1e-6);
    EXPECT_NEAR(seen[1], checked + (0.9 - checked) * 0.5, 1e-6);
    EXPECT_NEAR(seen[2], seen[1], 1e-9) << "never back";
    EXPECT_NEAR(seen[3], 0.9, 1e-6);
    EXPECT_NEAR(seen[4], seen[3], 1e-9) << "a section past the three counts for nothing";
    download->Complete();
    WaitForStep(kRepairSourceLooseFiles)->Complete();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(repair_->GetProgress(), 1.0);
}

// A fetch that fails leaves what the check found: the repair ends as the check alone would, the game
// not playable and its data still marked to be checked. An error of the check itself still ends it.
TEST_F(RepairTest, AFailedFetchLeavesTheChecksFindings) {
    ASSERT_TRUE(repair_->Start());
    ScriptedStepPtr download = WaitForStep(kRepairSourceDownload);
    CheckWith({5, 0, 0}, {0, 0, 0});
    // The counts are in, so this error belongs to the fetch. It is kept apart from the repair's
    // own error, which is why the status shows none and the state is finished.
    download->Error(2212);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(download->cancelled);
    const json::Object status = Status();
    EXPECT_TRUE(status.Find("error") == status.end());
    EXPECT_EQ(Number(status, "state"), 1004);
    EXPECT_FALSE(product_->fields.playable);
    EXPECT_FALSE(product_->fields.downloadComplete);
    EXPECT_TRUE(product_->fields.dataNeedsCheck);
    EXPECT_FALSE(env_->Step(kRepairSourceLooseFiles));

    env_ = std::make_shared<ScriptedRepairEnvironment>();
    repair_ = HDFileRepairOnDemandPtr(new HDFileRepairOnDemand(product_, env_));
    ASSERT_TRUE(repair_->Start());
    // Here the error comes before any counts, while the check is still going on, so it becomes the
    // repair's error and the state is failed.
    WaitForStep(kRepairSourceDownload)->Error(2105);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Number(Status(), "error"), 2105);
    EXPECT_EQ(Number(Status(), "state"), 1200);
}

TEST_F(RepairTest, AGameOfTheOldUpdaterHasNoLooseFilePhase) {
    product_->fields.useOldUpdater = true;
    ASSERT_TRUE(repair_->Start());
    CheckWith({0, 0, 0}, {0, 0, 0});
    // Waits for either outcome, so a loose-file step made by mistake ends the wait at once and is
    // named by the next check.
    ASSERT_TRUE(WaitFor([&] { return !repair_->IsRunning() || env_->Step(kRepairSourceLooseFiles); }));
    EXPECT_FALSE(env_->Step(kRepairSourceLooseFiles)) << "its loose files are none of the repair's business";
    ASSERT_TRUE(WaitForEnd());
    const json::Object status = Status();
    EXPECT_EQ(Number(status, "state"), 1004);
    // The progress still has to reach 1.0 although the step that covers its last tenth is left
    // out.
    EXPECT_EQ(Number(status, "progress"), 1.0);
    EXPECT_TRUE(product_->fields.playable);
}

TEST_F(RepairTest, TheCountsOfEachSourceLeaveTheirFlags) {
    // The first section decides whether the game is playable and lowers all three flags. The
    // download's third section lowers only its own flag, and so does the patcher's second. An
    // empty list lowers nothing, and source 1 is ignored. The phase flag tells that a source has
    // reported, not that its data is whole.
    const struct {
        int32_t source;
        std::vector<int64_t> counts;
        bool playable;
        bool downloadComplete;
        bool patchComplete;
        uint8_t phase;
    } cases[] = {
        {kRepairSourceDownload, {0, 0, 0}, true, true, true, HDFileRepairOnDemand::kDownloadInitialized},
        {kRepairSourceDownload, {7, 0, 0}, false, false, false, HDFileRepairOnDemand::kDownloadInitialized},
        {kRepairSourceDownload, {0, 0, 7}, true, false, true, HDFileRepairOnDemand::kDownloadInitialized},
        {kRepairSourceDownload, {}, true, true, true, HDFileRepairOnDemand::kDownloadInitialized},
        {kRepairSourcePatcher, {0, 0, 0}, true, true, true, HDFileRepairOnDemand::kPatcherInitialized},
        {kRepairSourcePatcher, {3, 0, 0}, false, false, false, HDFileRepairOnDemand::kPatcherInitialized},
        {kRepairSourcePatcher, {0, 3, -1}, true, true, false, HDFileRepairOnDemand::kPatcherInitialized},
        {kRepairSourceLooseFiles, {42, 9}, true, true, true, 0},
        {1, {5, 5}, true, true, true, 0},
    };
    for (const auto& c : cases) {
        // Phase flags and the loose-file total stay with a repair, so each case needs a new one.
        // It is not started: the reports are called directly and need no thread.
        HDFileRepairOnDemandPtr repair(new HDFileRepairOnDemand(product_, env_));
        product_->SetPlayable(true);
        product_->fields.downloadComplete = true;
        product_->fields.patchApplicationComplete = true;
        repair->OnInitialized(c.source, c.counts, 0.0);
        EXPECT_EQ(product_->fields.playable, c.playable) << c.source << " " << ::testing::PrintToString(c.counts);
        EXPECT_EQ(product_->fields.downloadComplete, c.downloadComplete) << c.source;
        EXPECT_EQ(product_->fields.patchApplicationComplete, c.patchComplete) << c.source;
        EXPECT_EQ(repair->GetPhaseFlags(), c.phase) << c.source;
        // The total is the first count alone, 42, and not the sum of 51.
        EXPECT_EQ(repair->GetLooseFileTotal(), c.source == kRepairSourceLooseFiles ? 42 : 0) << c.source;
    }
}

TEST_F(RepairTest, AnImpedimentThatEndsKeepsTheErrorBeforeIt) {
    ASSERT_TRUE(repair_->Start());
    ScriptedStepPtr download = WaitForStep(kRepairSourceDownload);
    download->Impediment(850);
    // Zero tells that the impediment is over. It must not replace the 850 already recorded, or the
    // failed repair would end as finished.
    download->Impediment(0);
    ASSERT_TRUE(WaitForEnd());
    const json::Object status = Status();
    EXPECT_EQ(Number(status, "error"), 850);
    EXPECT_EQ(Number(status, "state"), 1200);
    EXPECT_LT(Number(status, "progress"), 1.0) << "a failed repair never shows as done";
}

TEST_F(RepairTest, AnImpedimentOfZeroAloneDoesNotEndTheRepair) {
    ASSERT_TRUE(repair_->Start());
    WaitForStep(kRepairSourceDownload)->Impediment(0);
    // Can be asked at once, because the report has been handled when the call above returns.
    EXPECT_FALSE(repair_->IsStopRequested());
    EXPECT_EQ(repair_->GetError(), 0);
    CheckWith({0, 0, 0}, {0, 0, 0});
    WaitForStep(kRepairSourceLooseFiles)->Complete();
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(Number(Status(), "state"), 1004);
}

TEST_F(RepairTest, FailuresBeforeTheCheckEndWithTheirError) {
    const struct {
        int32_t refresh;
        bool streaming;
        int32_t error;
    } cases[] = {{2301, true, 2301}, {0, false, 2231}};
    // One repair is started twice, so the second start has to drop the first error: 2231 is
    // expected, not the 2301 left from before.
    for (const auto& c : cases) {
        env_->refreshResult = c.refresh;
        env_->streamingWorks = c.streaming;
        ASSERT_TRUE(repair_->Start());
        ASSERT_TRUE(WaitForEnd());
        const json::Object status = Status();
        EXPECT_EQ(Number(status, "error"), c.error);
        EXPECT_EQ(Number(status, "state"), 1200);
        // The game's flags are in the status of a failed repair too, unlike that of one not yet
        // run.
        EXPECT_TRUE(status.Find("playable") != status.end());
        EXPECT_FALSE(env_->Step(kRepairSourceDownload));
    }
}

TEST_F(RepairTest, AReportedErrorCancelsTheSteps) {
    ASSERT_TRUE(repair_->Start());
    // Both steps have to be running before the error is reported, or there would be no second step
    // on which to see the cancel.
    ScriptedStepPtr patcher = WaitForStep(kRepairSourcePatcher);
    ScriptedStepPtr download = WaitForStep(kRepairSourceDownload);
    patcher->Error(2401);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(download->cancelled);
    EXPECT_TRUE(patcher->cancelled);
    EXPECT_EQ(Number(Status(), "error"), 2401);
    EXPECT_EQ(Number(Status(), "state"), 1200);
    EXPECT_LT(Number(Status(), "progress"), 1.0);
}

TEST_F(RepairTest, APauseDuringTheCheckShowsPausedWithoutProgress) {
    ASSERT_TRUE(repair_->Start());
    WaitForStep(kRepairSourcePatcher);
    repair_->Pause();
    ASSERT_TRUE(WaitForEnd());
    // The end hook has replaced the paused state by then.
    EXPECT_EQ(repair_->GetState(), kRepairFinished);
    EXPECT_EQ(repair_->GetError(), 0);
    EXPECT_LT(repair_->GetProgress(), 1.0);
}

class RepairRootTest : public ProductTesting::ResourceTreeTest {
protected:
    void SetUp() override {
        ResourceTreeTest::SetUp();
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        root_->AddChild(MakeRepairRoot(UriKey("repair", true)));
        RegisterRepairServices();
    }
    void TearDown() override {
        // Only this game gets a repair in these tests. Its task may still be running, so its
        // thread is ended before the resource tree is taken down.
        if (AsyncHandlerPtr handler = HandlerAt("/repair/r1")) {
            handler->Cancel();
            handler->Join();
        }
        // The factory table is shared by the whole process, so the entry is withdrawn for the
        // tests that follow.
        RegisterHandlerFactory("hdfile_repairondemand", nullptr);
        ResourceTreeTest::TearDown();
    }
    AsyncHandlerPtr HandlerAt(const std::string& uri) {
        // The cast gives null both for a missing resource and for one of another type, so either
        // answers with an empty handler.
        auto* task = dynamic_cast<AsyncTaskResource*>(Find(uri).Get());
        return task == nullptr ? AsyncHandlerPtr() : task->GetHandler();
    }
    static std::string TextOf(const json::Object& object, const char* name) {
        std::string text;
        Json::GetString(object, name, text);
        return text;
    }
};

TEST_F(RepairRootTest, BadBodiesAndConflictsQueueNothing) {
    AddGame("r1", "r1");
    ProductPtr updating = AddGame("u1", "u1");
    // Held until the test ends: the operation occupies the game u1, which makes the repair
    // conflict with it.
    const OperationPtr update = Product::BeginOperation(updating, kOperationUpdate);
    ASSERT_TRUE(update && update->GetConflictState() == Operation::kAdmitted);
    // A body that cannot be used is answered with 400. A well-formed request that is refused gets
    // 200 with the reason in its error member, and a conflict also names the task in the way.
    const struct {
        const char* body;
        int32_t status;
        double error;
        const char* key;
        const char* value;
    } cases[] = {
        {"{}", 400, 2312, nullptr, nullptr},
        {"not json", 400, 2311, nullptr, nullptr},
        {R"({"uid": "nobody"})", 200, 2421, nullptr, nullptr},
        {R"({"uid": "u1"})", 200, 2410, "conflict_uri", "/update/u1"},
    };
    for (const auto& c : cases) {
        const ProductTesting::Answer answer = Request(kVerbPost, "/repair", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body << ": " << answer.text;
        EXPECT_EQ(Number(answer.body, "error"), c.error) << c.body << ": " << answer.text;
        if (c.key != nullptr) {
            EXPECT_EQ(TextOf(answer.body, c.key), c.value) << c.body;
        }
        EXPECT_EQ(answer.body.Find("response_uri"), answer.body.end()) << c.body;
    }
    EXPECT_FALSE(Find("/repair/u1"));
    EXPECT_FALSE(Find("/repair/nobody"));
    EXPECT_FALSE(Find("/repair/r1"));
}

TEST_F(RepairRootTest, ARepairIsQueuedOnceAndAnsweredAgain) {
    AddGame("r1", "r1");
    const ProductTesting::Answer first = Request(kVerbPost, "/repair", R"({"uid": "r1", "priority": 5})");
    EXPECT_EQ(TextOf(first.body, "response_uri"), "/repair/r1") << first.text;
    EXPECT_EQ(TextOf(first.body, "result_uri"), "/game/r1");
    AsyncHandlerPtr handler = HandlerAt("/repair/r1");
    ASSERT_TRUE(dynamic_cast<HDFileRepairOnDemand*>(handler.Get()));
    EXPECT_EQ(handler->GetValue(), 700u) << "a priority that is no object keeps the default";
    EXPECT_FALSE(handler->IsHeadMarked());
    // Running or finished meanwhile, the second answer names the same task.
    const ProductTesting::Answer second = Request(kVerbPost, "/repair", R"({"uid": "r1"})");
    EXPECT_EQ(TextOf(second.body, "response_uri"), "/repair/r1") << second.text;
    EXPECT_EQ(second.body.Find("error"), second.body.end()) << second.text;
    // The same object and not merely the same address: the second request neither replaces nor
    // restarts the task.
    EXPECT_EQ(HandlerAt("/repair/r1").Get(), handler.Get());
}

TEST_F(RepairRootTest, ASavedRepairComesBackForItsGame) {
    AddGame("r1", "r1");
    HandlerFactory factory = FindHandlerFactory("hdfile_repairondemand");
    ASSERT_TRUE(factory);
    EXPECT_TRUE(dynamic_cast<HDFileRepairOnDemand*>(factory("r1", json::Object()).Get()));
    // Without its game there is nothing to repair, so the factory gives an empty handler and the
    // caller has to check for that.
    EXPECT_FALSE(factory("nobody", json::Object()));
}

}  // namespace
}  // namespace Duvaz
