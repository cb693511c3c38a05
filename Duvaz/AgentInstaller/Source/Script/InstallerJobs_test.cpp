// The installer's job base and controller: tags to pools, the compute pool's size, the throttle
// marks, what a reported status becomes, and a failing or abandoning job stopping its chain.
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InstallerJobData.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"
#include "System/System/System.h"

namespace {

using Zentrova::Jobs::RefPtr;

using InstallerTesting::TakeJobStatuses;

// The tests read this controller's counts after going through SubmitInstallerJob and
// RunInstallerJobs, so it has to be the one those functions use.
InstallerJobController& Controller() { return InstallerTesting::JobController(); }

// A job of any tag that counts its runs and may fail, reporting or abandoning.
class ProbeJob : public InstallerJob {
public:
    enum class Outcome { kSucceed, kReport, kAbandon };

    // The job keeps only a pointer to the counter, so a test must drain its jobs before the
    // counter goes out of scope. The line number is fixed at 7.
    ProbeJob(uint32_t tag, int32_t inputs, std::atomic<int>* runs, Outcome outcome = Outcome::kSucceed)
        : InstallerJob(inputs, 7), tag_(tag), runs_(runs), outcome_(outcome) {}

    bool Run() override {
        // Counted before the outcome is chosen, so a failing job also shows as one run. The
        // counter is atomic because jobs of different pools add to it at the same time.
        ++*runs_;
        switch (outcome_) {
        case Outcome::kSucceed:
            // A successful body has to set a result, which the next job of a chain receives as its
            // input.
            SetResult(new ManagedBuffer(4));
            return true;
        case Outcome::kReport:
            ReportStatus(InstallerStatus(kInstallerError, "probe failed", {104, "extra"}));
            return false;
        case Outcome::kAbandon:
            AbandonChain("WARNING: probe gave up");
            return false;
        }
        return false;
    }
    // The tag comes from the constructor, so one class can be sent to each of the pools.
    uint32_t GetKey() override { return tag_; }

private:
    uint32_t tag_;
    std::atomic<int>* runs_;
    Outcome outcome_;
};

TEST(InstallerJobTags, AreBigEndianAndChooseTheirPool) {
    // The characters r, e, a, d are 0x72, 0x65, 0x61, 0x64, with the first one in the top byte.
    EXPECT_EQ(InstallerJobTags::kRead, 0x72656164u);
    EXPECT_EQ(InstallerJobTag("writ"), 0x77726974u);
    // Copy-patch, red-mip and the made-up tag "zzzz" have no entry in the controller's table,
    // which is why they are expected in pool 0.
    const struct {
        uint32_t tag;
        int32_t pool;
    } cases[] = {{InstallerJobTags::kRead, 0},       {InstallerJobTags::kCopyPatch, 0},  {InstallerJobTags::kRedMip, 0},
                 {InstallerJobTag("zzzz"), 0},       {InstallerJobTags::kDecompress, 1}, {InstallerJobTags::kCompress, 1},
                 {InstallerJobTags::kPatchSetup, 1}, {InstallerJobTags::kPatch, 1},      {InstallerJobTags::kOggToWav, 1},
                 {InstallerJobTags::kBlockEntry, 1}, {InstallerJobTags::kMigrationRead, 2}, {InstallerJobTags::kWrite, 2},
                 {InstallerJobTags::kZeroWrite, 2}};
    InstallerJobController& controller = Controller();
    std::atomic<int> runs{0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        int32_t before[3];
        for (int32_t pool = 0; pool < 3; ++pool) {
            // Jobs pile up from case to case, so each case compares with the counts just before
            // its own submit. This relies on submitted jobs staying pending until the drain below.
            before[pool] = controller.GetPendingCount(pool);
        }
        ASSERT_TRUE(SubmitInstallerJob(RefPtr<InstallerJob>(new ProbeJob(c.tag, 0, &runs))));
        for (int32_t pool = 0; pool < 3; ++pool) {
            EXPECT_EQ(controller.GetPendingCount(pool), before[pool] + (pool == c.pool ? 1 : 0)) << pool;
        }
    }
    // The 13 cases split into four for pool 0, six for pool 1 and three for pool 2, so the largest
    // count is 6, provided nothing was pending at the start.
    EXPECT_EQ(controller.GetMaxPendingCount(), 6) << "six compute tags";
    // The 0 converts to throttle = false, so the call returns only when no job is left and the run
    // count below is final.
    EXPECT_EQ(RunInstallerJobs(0).code, kInstallerSuccess);
    EXPECT_EQ(runs.load(), static_cast<int>(std::size(cases)));
    EXPECT_EQ(controller.GetPoolCount(), 3);
    EXPECT_EQ(controller.GetPool(0)->GetThreadCount(), 1);
    EXPECT_EQ(controller.GetPool(2)->GetThreadCount(), 1);
    EXPECT_EQ(controller.GetPool(1)->GetThreadCount(),
              InstallerJobController::ComputePoolThreads(Zentrova::System::GetProcessorCount()));
}

TEST(InstallerJobController, TheComputePoolLeavesTwoProcessorsButHasOneThread) {
    // 0 to 2 processors would give no thread or a negative number and are raised to 1; 3 is the
    // first count where the subtraction alone gives 1.
    const std::pair<uint32_t, int32_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {8, 6}, {16, 14}};
    for (const auto& [processors, threads] : cases) {
        EXPECT_EQ(InstallerJobController::ComputePoolThreads(processors), threads) << processors;
    }
}

TEST(InstallerJobController, ThrottleMarksRefuseNegativesAndLowAboveHigh) {
    InstallerJobController& controller = Controller();
    ASSERT_TRUE(controller.SetThrottleMarks(25, 100));
    // The pair -2 and -1 is in order, so it is refused for its sign alone; 30 and 20 are refused
    // for their order alone.
    const std::pair<int32_t, int32_t> refused[] = {{30, 20}, {-1, 5}, {5, -1}, {-2, -1}};
    for (const auto& [low, high] : refused) {
        EXPECT_FALSE(controller.SetThrottleMarks(low, high)) << low << " " << high;
        // A refused call must not leave one mark changed and the other not.
        EXPECT_EQ(controller.GetLowMark(), 25);
        EXPECT_EQ(controller.GetHighMark(), 100);
    }
    // Equal marks are the limit of what is accepted.
    EXPECT_TRUE(controller.SetThrottleMarks(10, 10));
    EXPECT_EQ(controller.GetLowMark(), 10);
    // Both checks need the pools nearly empty: with 0 pending, 0 is at or below 10 and not above
    // 10.
    EXPECT_TRUE(controller.IsAtOrBelowLowMark());
    EXPECT_FALSE(controller.IsAboveHighMark());
    // Puts the earlier marks back, since the controller outlives this test.
    EXPECT_TRUE(controller.SetThrottleMarks(25, 100));
}

TEST(InstallerJob, ReportStatusReplacesOnlyWhatIsBelowAWarning) {
    // Removes statuses left by earlier tests, so that the count of exactly one below holds.
    TakeJobStatuses();
    const std::string warningLine = "This warning occurred while executing line 12 of the file list.";
    const struct {
        InstallerStatus reported;
        InstallerStatus queued;
    } cases[] = {
        {InstallerStatus(), InstallerStatus(kInstallerMessage, warningLine)},
        {InstallerStatus(kInstallerMessage, "note"), InstallerStatus(kInstallerMessage, warningLine)},
        {InstallerStatus(kInstallerWarning, "careful", {105, "x"}), InstallerStatus(kInstallerWarning, "careful", {105, "x"})},
        {InstallerStatus(kInstallerError, "broken", {108, ""}), InstallerStatus(kInstallerError, "broken", {108, ""})},
        {InstallerStatus(kInstallerCancel, "stop"), InstallerStatus(kInstallerCancel, "stop")},
    };
    std::atomic<int> runs{0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported.message);
        // A job built for line 12.
        struct LineJob : InstallerJob {
            // This job is never submitted. ReportStatus is called on the test's own thread, so
            // neither the tag nor Run plays a part.
            LineJob() : InstallerJob(0, 12) {}
            bool Run() override { return true; }
            uint32_t GetKey() override { return 0; }
        };
        RefPtr<LineJob> line(new LineJob);
        EXPECT_EQ(line->GetLineNumber(), 12u);
        line->ReportStatus(c.reported);
        const std::vector<InstallerStatus> statuses = TakeJobStatuses();
        ASSERT_EQ(statuses.size(), 1u);
        // All four fields are compared, because a status of WARNING or worse has to keep its id
        // and extra text on the way through the queue.
        EXPECT_EQ(statuses[0].code, c.queued.code);
        EXPECT_EQ(statuses[0].message, c.queued.message);
        EXPECT_EQ(statuses[0].errorId, c.queued.errorId);
        EXPECT_EQ(statuses[0].extraText, c.queued.extraText);
    }
}

TEST(InstallerJob, AFailingJobStopsItsChain) {
    TakeJobStatuses();
    // Both outcomes make Run return false; they differ in whether a status reaches the queue or
    // only a line reaches the log.
    for (ProbeJob::Outcome outcome : {ProbeJob::Outcome::kReport, ProbeJob::Outcome::kAbandon}) {
        // The log is emptied for each outcome, so the text searched for below can only come from
        // this turn.
        InstallLog::Instance().Clear();
        std::atomic<int> firstRuns{0};
        std::atomic<int> laterRuns{0};
        Zentrova::Jobs::JobGraph* graph = Zentrova::Jobs::JobGraph::Create();
        // The three tags send the chain through pools 0, 1 and 2. The first job waits for no
        // input, the others for one each, filled by the Connect calls below.
        const int32_t first = graph->AddJob(new ProbeJob(InstallerJobTags::kRead, 0, &firstRuns, outcome));
        const int32_t second = graph->AddJob(new ProbeJob(InstallerJobTags::kCompress, 1, &laterRuns));
        const int32_t third = graph->AddJob(new ProbeJob(InstallerJobTags::kWrite, 1, &laterRuns));
        ASSERT_TRUE(graph->Connect(first, second, 0));
        ASSERT_TRUE(graph->Connect(second, third, 0));
        ASSERT_TRUE(graph->AssignWorkOrder(&Controller()));
        // The graph may go before the drain: AssignWorkOrder has handed its jobs to the
        // controller, which runs them afterwards.
        Zentrova::Jobs::JobGraph::Destroy(graph);
        const InstallerStatus status = RunInstallerJobs(0);
        EXPECT_EQ(firstRuns.load(), 1);
        EXPECT_EQ(laterRuns.load(), 0) << "the later jobs never run";
        if (outcome == ProbeJob::Outcome::kReport) {
            EXPECT_EQ(status.code, kInstallerError);
            EXPECT_EQ(status.message, "probe failed");
            EXPECT_EQ(status.errorId, 104);
        } else {
            EXPECT_EQ(status.code, kInstallerSuccess) << "an abandoned chain queues nothing";
            EXPECT_NE(InstallLog::Instance().EntryText().find("WARNING: probe gave up"), std::string::npos);
        }
    }
}

}  // namespace
