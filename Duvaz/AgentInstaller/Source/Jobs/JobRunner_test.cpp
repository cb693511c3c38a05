// The job runner over the controller's three pools: nothing queued, the worst status with the job
// error text reported once, equal codes, back-out with jobs waiting, throttle mode returning at the
// low mark, pools taking work again after a stop; the run flags and run conditions beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Jobs/JobTestSupport.h"
#include "System/Platform/Folders.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

using Zentrova::Jobs::RefPtr;
namespace Testing = Zentrova::Streaming::Testing;

// Queues small jobs on the controller's pools, drains them with RunInstallerJobs and checks the
// returned status, the number of jobs run and the text in the message log. The counter is atomic
// because the jobs run on pool threads. Controller, back-out flag, arguments and counter are
// shared by the whole process, so the fixture resets them and creates the pools before a test
// queues anything. FinishJobs stops the pools until CreatePools is called again.
std::atomic<int> g_ran{0};

// A job without inputs on the pool of its tag; it may report a status or ask for a back-out.
class CountedJob : public InstallerJob {
public:
    // No inputs, so the job can start as soon as its pool takes it. With the default status and no
    // back-out it only counts and succeeds.
    CountedJob(uint32_t tag, InstallerStatus status = {}, bool backout = false)
        : InstallerJob(0, 12), tag_(tag), status_(std::move(status)), backout_(backout) {}
    bool Run() override {
        // Counted first, so jobs that fail or ask for a back-out are in the total too.
        ++g_ran;
        // The job itself still succeeds. The cancel that the runner returns comes from the flag
        // alone.
        if (backout_) {
            InstallerEngine::RequestBackout();
        }
        // A warning already makes the job return false. Lower codes are not reported at all.
        if (status_.code >= kInstallerWarning) {
            ReportStatus(status_);
            return false;
        }
        return true;
    }
    uint32_t GetKey() override { return tag_; }

private:
    uint32_t tag_;
    InstallerStatus status_;
    bool backout_;
};

// ASSERT_TRUE leaves only this helper, not the calling test. It demands that the job is accepted,
// so it does not suit a stopped controller.
void Queue(uint32_t tag, int count, const InstallerStatus& status = {}) {
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(InstallerTesting::JobController().Submit(RefPtr<Zentrova::Jobs::Job>(new CountedJob(tag, status))));
    }
}

class JobRunnerTest : public Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        g_ran = 0;
        InstallerEngine::ResetBackout();
        InstallerArgs::Clear();
        // Argument 6 names the file that the runner's messages go to, and MessageLog reads the
        // same file. Clear must come before, or it would remove the path again.
        InstallerArgs::Set(Path("messages.log").c_str(), 6);
        InstallerTesting::JobController().CreatePools();
        // Low mark 25, high mark 100. The throttle test depends on both numbers.
        ASSERT_TRUE(InstallerTesting::JobController().SetThrottleMarks(25, 100));
        InstallerTesting::TakeJobStatuses();
    }
    void TearDown() override {
        InstallerEngine::ResetBackout();
        // The pools are stopped before the arguments and the scratch folder go, so no job is left
        // running over them.
        FinishJobs();
        InstallerArgs::Clear();
        ScratchTest::TearDown();
    }
    // Gives an empty string when the file was never written, which is how a test sees that nothing
    // was reported.
    std::string MessageLog() {
        std::ifstream in(Path("messages.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }
};

// A back-out request does not turn an empty run into a cancel: the second round expects the same
// plain success, with id 100 and no message.
TEST_F(JobRunnerTest, NothingQueuedIsSuccessAtOnceAlsoWhileBackingOut) {
    for (bool backout : {false, true}) {
        if (backout) {
            InstallerEngine::RequestBackout();
        }
        const InstallerStatus status = RunInstallerJobs(false);
        EXPECT_EQ(status.code, kInstallerSuccess);
        EXPECT_EQ(status.errorId, 100);
        EXPECT_TRUE(status.message.empty());
    }
    EXPECT_TRUE(MessageLog().empty());
}

TEST_F(JobRunnerTest, AFailureIsReturnedWithItsOwnMessageAndReportedOnceAsTheJobErrorText) {
    Queue(InstallerJobTags::kWrite, 1, InstallerStatus(kInstallerError, "disk full", {105, "extra"}));
    const InstallerStatus status = RunInstallerJobs(false);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 105);
    EXPECT_EQ(status.message, "disk full");
    EXPECT_EQ(status.extraText, "extra");
    const std::string log = MessageLog();
    // The key is made of the status code and the error id, here 3 and 105, and the message follows
    // on its own line. Exactly one match shows that the failure is not reported again when the run
    // ends.
    EXPECT_EQ(Count(log, "agent_installer_job_3_105\ndisk full\n1"), 1u) << log;
}

TEST_F(JobRunnerTest, EqualCodesTakeTheLaterMessageAndTheFirstSpecificId) {
    // With equal codes the message comes from the later status, but id and extra text stay with
    // the first that has its own: "second" with 104 and "one". With different codes the worse
    // status wins whole, whichever came first.
    const struct {
        const char* name;
        std::vector<InstallerStatus> statuses;
        InstallerStatus expected;
    } cases[] = {
        {"two errors", {{kInstallerError, "first", {104, "one"}}, {kInstallerError, "second", {105, "two"}}},
         {kInstallerError, "second", {104, "one"}}},
        {"a warning, then an error", {{kInstallerWarning, "careful", {}}, {kInstallerError, "broken", {108, ""}}},
         {kInstallerError, "broken", {108, ""}}},
        {"an error, then a warning", {{kInstallerError, "broken", {108, ""}}, {kInstallerWarning, "careful", {}}},
         {kInstallerError, "broken", {108, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both reported before the runner looks (as by two jobs that ended between two passes).
        for (const InstallerStatus& status : c.statuses) {
            // Pushed straight into the results without a job, so the order is fixed and does not
            // depend on pool threads. The runner must collect them although nothing is queued.
            InstallerTesting::JobController().Results().Push(status);
        }
        const InstallerStatus status = RunInstallerJobs(false);
        EXPECT_EQ(status.code, c.expected.code);
        EXPECT_EQ(status.message, c.expected.message);
        EXPECT_EQ(status.errorId, c.expected.errorId);
        EXPECT_EQ(status.extraText, c.expected.extraText);
    }
}

TEST_F(JobRunnerTest, BackOutWithManyJobsWaitingIsCancelAndTheRestNeverRun) {
    ASSERT_TRUE(InstallerTesting::JobController().Submit(
        RefPtr<Zentrova::Jobs::Job>(new CountedJob(InstallerJobTags::kWrite, {}, true))));
    // These go to the same pool as the job that asks for the back-out, 200 in all. Jobs must still
    // be accepted when that job has already run.
    Queue(InstallerJobTags::kWrite, 199);
    const InstallerStatus status = RunInstallerJobs(false);
    EXPECT_EQ(status.code, kInstallerCancel);
    EXPECT_TRUE(status.message.empty());
    EXPECT_EQ(status.errorId, 100);
    // Only an upper limit, as the number of jobs that start before the back-out takes hold depends
    // on timing. The dropped ones must also leave the pending count, or a later run would wait for
    // them.
    EXPECT_LT(g_ran.load(), 200) << "the queued jobs were dropped";
    EXPECT_EQ(InstallerTesting::JobController().GetPendingTotal(), 0);
    EXPECT_EQ(Count(MessageLog(), "agent_installer_job_4_100\n\n1"), 1u) << MessageLog();
}

TEST_F(JobRunnerTest, ThrottleModeReturnsOnceTheReadPoolHoldsTheLowMark) {
    InstallerJobController& controller = InstallerTesting::JobController();
    // One more than the high mark of 100. The throttled run returns with 25 still pending, so 76
    // are done with, and the plain run after it clears the rest. Only then is the total of 101
    // certain.
    Queue(InstallerJobTags::kRead, 101);
    EXPECT_TRUE(controller.IsAboveHighMark());
    EXPECT_EQ(RunInstallerJobs(true).code, kInstallerSuccess);
    EXPECT_EQ(controller.GetPendingCount(InstallerJobController::kReadPool), 25);
    EXPECT_TRUE(controller.IsAtOrBelowLowMark());
    EXPECT_EQ(RunInstallerJobs(false).code, kInstallerSuccess);
    EXPECT_EQ(g_ran.load(), 101);
}

TEST_F(JobRunnerTest, PoolsTakeWorkAgainAfterAStop) {
    Queue(InstallerJobTags::kWrite, 1, InstallerStatus(kInstallerError, "broken", {108, ""}));
    Queue(InstallerJobTags::kDecompress, 5);
    EXPECT_EQ(RunInstallerJobs(false).code, kInstallerError);
    FinishJobs();
    // Stopped until the next run: a job queued now never starts, and the drain says so at once.
    InstallerJobController& controller = InstallerState::Instance().jobController;
    EXPECT_TRUE(controller.IsStopped());
    g_ran = 0;
    for (int i = 0; i < 2; ++i) {
        // Submitted directly and not through Queue, which would insist that a stopped controller
        // accepts the job.
        controller.Submit(RefPtr<Zentrova::Jobs::Job>(new CountedJob(InstallerJobTags::kRead)));
    }
    const InstallerStatus late = RunInstallerJobs(false);
    // The run must return with an error naming itself, since no pool would ever start these jobs.
    // It also discards them, and it does not lift the stop.
    EXPECT_EQ(late.code, kInstallerError);
    EXPECT_NE(late.message.find("(RunInstallerJobs)"), std::string::npos) << late.message;
    EXPECT_EQ(g_ran.load(), 0);
    EXPECT_EQ(controller.GetPendingTotal(), 0);
    EXPECT_TRUE(controller.IsStopped());
    // The next run resumes the pools; every pool runs its jobs.
    InstallerTesting::JobController().CreatePools();
    g_ran = 0;
    Queue(InstallerJobTags::kRead, 3);
    Queue(InstallerJobTags::kDecompress, 3);
    Queue(InstallerJobTags::kWrite, 3);
    EXPECT_FALSE(controller.IsStopped());
    EXPECT_EQ(RunInstallerJobs(false).code, kInstallerSuccess);
    // Three jobs on each of three pools. The exact 9 also shows that the two late jobs are really
    // gone: had they come back with the pools, the count would be 11.
    EXPECT_EQ(g_ran.load(), 9);
}

TEST(InstallerRunFlags, BackOutAndCancelUnlessBlocked) {
    // A cancel also backs out, but a back-out alone is no cancel. While blocked, a request of
    // either kind leaves both flags unset.
    const struct {
        bool blocked;
        bool cancel;
        bool backingOut;
        bool canceled;
    } cases[] = {{false, false, true, false}, {false, true, true, true}, {true, false, false, false},
                 {true, true, false, false}};
    for (const auto& c : cases) {
        InstallerEngine::ResetBackout();
        InstallerEngine::SetBackoutBlocked(c.blocked);
        c.cancel ? InstallerEngine::RequestCancel() : InstallerEngine::RequestBackout();
        EXPECT_EQ(InstallerEngine::IsBackingOut(), c.backingOut);
        EXPECT_EQ(InstallerEngine::WasCanceled(), c.canceled);
    }
    InstallerEngine::ResetBackout();
    EXPECT_FALSE(InstallerEngine::WasCanceled());
}

TEST(InstallerRunConditions, AListSetsItsNamesUpToTheFirstEmptyField) {
    Conditions::ClearRunConditions();
    // The empty field between the two commas ends the list, so Gamma is never reached. In the
    // second list the first field is already empty, so nothing is set.
    SetRunConditionsFromList("Alpha,Beta,,Gamma");
    EXPECT_TRUE(Conditions::IsTrue("Alpha"));
    EXPECT_TRUE(Conditions::IsTrue("Beta"));
    EXPECT_FALSE(Conditions::IsTrue("Gamma"));
    SetRunConditionsFromList(",Delta");
    EXPECT_FALSE(Conditions::IsTrue("Delta"));
    Conditions::ClearRunConditions();
}

// Points the shared folder (and so the installer error log) at a scratch folder for a test.
class ScratchErrorsLog {
public:
    // The folder is set first and the remembered path dropped after it, so the next request builds
    // the path under the new folder.
    explicit ScratchErrorsLog(const std::string& folder) {
        Zentrova::Platform::SetSharedFolderSetting(folder);
        ForgetInstallerErrorsLogPath();
    }
    ~ScratchErrorsLog() {
        Zentrova::Platform::SetSharedFolderSetting("");
        // Without this, later tests would go on getting the path inside the scratch folder.
        ForgetInstallerErrorsLogPath();
    }
};

TEST_F(JobRunnerTest, TheErrorsLogLiesInTheSharedFolderAndIsBuiltOnce) {
    ScratchErrorsLog scratch(Path("shared"));
    const std::string path = GetInstallerErrorsLogPath();
    EXPECT_EQ(path, Path("shared/Zentrova/InstallerErrors/InstallerErrors.log"));
    // The setting changes here without forgetting the path, so the path built first must be
    // returned again. The destructor of scratch then replaces this second setting as well.
    Zentrova::Platform::SetSharedFolderSetting(Path("elsewhere"));
    EXPECT_EQ(GetInstallerErrorsLogPath(), path) << "never rebuilt";
}

}  // namespace
