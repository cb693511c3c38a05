/*
 * Checks the phase runner with operations that do no real work: each notes its steps in a Record
 * and answers with a status its OperationSpec prescribes, and may start a job or leave an archive
 * open. A table of cases runs one phase each and compares verdict, event order, listed statuses,
 * log text and back-out state; two further tests cover the weight and space sums and the closing
 * of open items. The runner works on process-wide singletons, so the fixture puts them back before
 * and after each test, and the table does so before each case.
 */
#include "Duvaz/AgentInstaller/Source/Script/FileOperationList.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "System/Streaming/FileLayer.h"

namespace {

// What operations and their jobs did, in order; jobs append from worker threads.
class Record {
public:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
    }
    // Hands out a copy made under the lock, so the caller can compare it while a worker is still
    // able to append.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// Stands in for real installer work: it notes that it ran and passes on a status chosen by the
// case. It holds a plain pointer to the Record, which therefore has to outlive the job.
class RecordingJob : public InstallerJob {
public:
    RecordingJob(Record* record, std::string name, InstallerStatus status)
        : InstallerJob(0, 0), record_(record), name_(std::move(name)), status_(std::move(status)) {}

    bool Run() override {
        record_->Add(name_ + ".job");
        // A SUCCESS is not reported, so a job without trouble adds nothing to the job results.
        if (status_.code != kInstallerSuccess) {
            ReportStatus(status_);
        }
        // A WARNING still counts as a successful run; ERROR and CANCEL do not.
        return status_.code < kInstallerError;
    }
    uint32_t GetKey() override { return InstallerJobTags::kPatch; }

private:
    Record* record_;
    std::string name_;
    InstallerStatus status_;
};

// The cases fill this by position, so {"a", {}, 0, 0.3f} means name, results, wait flags and
// weight. Moving a field or inserting one changes what those rows say.
struct OperationSpec {
    std::string name;
    // Results per step name ("validate", "execute", ...); SUCCESS when absent.
    std::map<std::string, InstallerStatus> results = {};
    // Same default as the base class. Cases that need a job to stay queued past the next Execute
    // pass 0 instead.
    uint32_t waitFlags = FileOperation::kWaitBeforeExecute;
    float weight = 0.0f;
    // Execute starts a job with this status.
    bool startsJob = false;
    InstallerStatus jobStatus = {};
    // Execute opens an archive entry that the phase must close.
    bool pushesArchive = false;
};

// Keeps the base AdvanceProgress, so the weight given in the spec is exactly what each advancing
// step adds to the progress.
class RecordingOperation : public FileOperation {
public:
    RecordingOperation(Record* record, OperationSpec spec) : record_(record), spec_(std::move(spec)) {
        durationWeight = spec_.weight;
    }
    InstallerStatus Validate() override { return Step("validate"); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Step("space"); }
    InstallerStatus ConflictCheck() override { return Step("conflicts"); }
    InstallerStatus Preflight() override { return Step("preflight"); }
    InstallerStatus Execute() override {
        // The job is submitted before "execute" is recorded, yet "b.execute" comes ahead of
        // "b.job" in the expected events, since submitting alone does not run it.
        if (spec_.startsJob) {
            SubmitInstallerJob(Zentrova::Jobs::RefPtr<InstallerJob>(new RecordingJob(record_, spec_.name, spec_.jobStatus)));
        }
        if (spec_.pushesArchive) {
            // Left open on purpose, with no matching close here, so that only the end of the phase
            // can close it.
            InstallerState::Instance().PushArchive(0, 0);
        }
        return Step("execute");
    }
    InstallerStatus Postflight() override { return Step("postflight"); }
    uint32_t GetJobWaitFlags() override { return spec_.waitFlags; }
    // A fixed amount, so the expected total is 1000 times the number of operations.
    int64_t GetRequiredDiskSpace() override { return 1000; }

private:
    // The step name serves both as the event suffix and as the key into results: a misspelt key in
    // a case would silently give SUCCESS.
    InstallerStatus Step(const std::string& step) {
        record_->Add(spec_.name + "." + step);
        auto found = spec_.results.find(step);
        return found == spec_.results.end() ? InstallerStatus() : found->second;
    }

    Record* record_;
    OperationSpec spec_;
};

enum class Phase { kValidate, kExecute, kPostflight };

// One row of the table, also filled by position. Trailing fields left out keep their defaults,
// which describe a phase that succeeds with nothing listed, logged or backed out.
struct Case {
    const char* what;
    std::vector<OperationSpec> operations;
    Phase phase = Phase::kValidate;
    bool nonfatal = false;
    bool backoutBefore = false;
    bool streaming = false;
    const char* stopAtPercent = "";
    bool verdict = true;
    std::vector<std::string> events;
    std::vector<std::string> statuses;  // "<code>:<message>"
    std::string logText;
    // Needed only where the phase itself causes the back-out; the check also accepts one requested
    // beforehand.
    bool backoutAfter = false;
};

const InstallerStatus kError(kInstallerError, "broken", {111, ""});
const InstallerStatus kWarning(kInstallerWarning, "careful");
// Its text differs from both localized cancel messages, so the log shows whether the runner kept
// this status or put its own in place.
const InstallerStatus kCancel(kInstallerCancel, "user said no");

class FileOperationListTest : public ::testing::Test {
protected:
    // Fixed texts for the keys the runner and the log look up, so that the expected log strings
    // can be written out in full.
    void SetUp() override {
        InstallerLocalization::Instance().SetBaseValue("Error", "Error");
        InstallerLocalization::Instance().SetBaseValue("Warning", "Warning");
        InstallerLocalization::Instance().SetBaseValue("InstallationHalted", "Installation halted.");
        InstallerLocalization::Instance().SetBaseValue("InstallCanceled", "Install canceled.");
        Reset();
    }
    // Leaves no back-out, argument or open state behind for tests that run later in the same
    // process.
    void TearDown() override { Reset(); }
    // Each case is a run of its own: its start resumes the job pools a failed case stopped.
    static void Reset() {
        InstallerEngine::ResetBackout();
        InstallerProgress::SetValue(0.0f);
        InstallerArgs::Clear();
        InstallerState::Instance().Reset();
        if (InstallerState::Instance().jobController.PoolsCreated()) {
            InstallerState::Instance().jobController.CreatePools();
        }
        Zentrova::Streaming::SetStreamingEnabled(false);
        InstallLog::Instance().Clear();
    }
};

TEST_F(FileOperationListTest, PhasesAsTheirStepsResultsDecide) {
    // After the operations each row gives phase, nonfatal, earlier back-out, streaming, stop
    // percentage, verdict, events, listed statuses, log text and back-out caused. In the halted
    // row the step returns a WARNING, but the pending back-out turns it into CANCEL before the
    // listing, so the list stays empty and only the halted text is logged.
    const Case cases[] = {
        {"nonfatal ERROR: a plain message, the phase goes on",
         {{"a", {{"validate", kError}}}, {"b"}}, Phase::kValidate, true, false, false, "", true,
         {"a.validate", "b.validate"}, {}, "broken\r\n"},
        {"WARNING: listed and logged, the phase goes on",
         {{"a", {{"validate", kWarning}}}, {"b"}}, Phase::kValidate, false, false, false, "", true,
         {"a.validate", "b.validate"}, {"2:careful"}, "Warning: careful\r\n"},
        {"ERROR: listed, the phase stops and backs out",
         {{"a", {{"validate", kError}}}, {"b"}}, Phase::kValidate, false, false, false, "", false,
         {"a.validate"}, {"3:broken"}, "Error: broken\r\n", true},
        {"CANCEL: the phase stops, nothing listed",
         {{"a", {{"postflight", kCancel}}}, {"b"}}, Phase::kPostflight, false, false, false, "", false,
         {"a.postflight"}, {}, "user said no\r\n", true},
        {"back-out, streaming off: the next step is cancelled",
         {{"a"}, {"b"}}, Phase::kValidate, false, true, false, "", false,
         {"a.validate"}, {}, "Install canceled.\r\n", true},
        {"back-out, streaming on: halted",
         {{"a", {{"validate", kWarning}}}, {"b"}}, Phase::kValidate, false, true, true, "", false,
         {"a.validate"}, {}, "Installation halted.\r\n", true},
        {"back-out: a step's own CANCEL keeps its text",
         {{"a", {{"validate", kCancel}}}, {"b"}}, Phase::kValidate, false, true, false, "", false,
         {"a.validate"}, {}, "user said no\r\n", true},
        {"argument 29 \"50\": executing stops once the progress reaches one half",
         {{"a", {}, 0, 0.3f}, {"b", {}, 0, 0.3f}, {"c", {}, 0, 0.3f}}, Phase::kExecute, false, false, false, "50",
         false, {"a.execute", "b.execute"}, {}, "", true},
        {"argument 29 applies to executing only",
         {{"a", {}, 0, 0.3f}, {"b", {}, 0, 0.3f}}, Phase::kPostflight, false, false, false, "50", true,
         {"a.postflight", "b.postflight"}, {}, ""},
        {"bit 4 waits for the jobs after Execute",
         {{"a", {}, 0}, {"b", {}, FileOperation::kWaitAfterExecute, 0.0f, true}, {"c", {}, 0}},
         Phase::kExecute, false, false, false, "", true,
         {"a.execute", "b.execute", "b.job", "c.execute"}, {}, ""},
        {"bit 2: a failed job stops the next Execute before it runs",
         {{"a", {}, 0, 0.0f, true, kError}, {"b", {}, FileOperation::kWaitBeforeExecute}}, Phase::kExecute, false,
         false, false, "", false, {"a.execute", "a.job"}, {"3:broken"}, "Error: broken\r\n", true},
        {"no waits: the phase's end collects the jobs",
         {{"a", {}, 0, 0.0f, true, kWarning}, {"b", {}, 0}}, Phase::kExecute, false, false, false, "", true,
         {"a.execute", "b.execute", "a.job"}, {"2:careful"}, "Warning: careful\r\n"},
        {"an empty list", {}, Phase::kExecute, false, false, false, "50", true, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs once for the whole table, so without this a back-out requested by one row
        // would cancel the rows after it.
        Reset();
        Record record;
        FileOperationList list;
        for (const OperationSpec& spec : c.operations) {
            list.Add(std::make_unique<RecordingOperation>(&record, spec));
        }
        Zentrova::Streaming::SetStreamingEnabled(c.streaming);
        // Most rows set an empty string, which the runner treats like an argument that was not
        // given.
        InstallerArgs::Set(c.stopAtPercent, 29);
        if (c.nonfatal) {
            InstallerState::Instance().BeginNonfatal();
        }
        if (c.backoutBefore) {
            // Requested before the phase starts, yet the first step still runs: RunStep looks at
            // the back-out only once a status has come back. That is why these rows expect
            // "a.validate" and nothing from "b".
            InstallerEngine::RequestBackout();
        }
        std::vector<InstallerStatus> statuses;
        bool verdict = false;
        switch (c.phase) {
        case Phase::kValidate: verdict = list.Validate(statuses); break;
        case Phase::kExecute: verdict = list.Execute(statuses); break;
        case Phase::kPostflight: verdict = list.Postflight(statuses); break;
        }
        EXPECT_EQ(verdict, c.verdict);
        // Queued jobs start only when the runner collects them, so the order is fixed.
        EXPECT_EQ(record.Events(), c.events);
        std::vector<std::string> listed;
        for (const InstallerStatus& status : statuses) {
            listed.push_back(std::to_string(status.code) + ":" + status.message);
        }
        EXPECT_EQ(listed, c.statuses);
        EXPECT_EQ(InstallLog::Instance().EntryText(), c.logText);
        EXPECT_EQ(InstallerEngine::IsBackingOut(), c.backoutAfter || c.backoutBefore);
        // Holds for stopped phases too, where the final collecting of jobs is skipped and
        // FinishJobs has to leave no results.
        EXPECT_EQ(InstallerState::Instance().jobController.Results().Size(), 0u) << "job statuses are collected or dropped";
        if (c.nonfatal) {
            InstallerState::Instance().EndNonfatal();
        }
    }
}

// Weights 1 and 3 sum to 4 and give 0.25 and 0.75, both exact in binary, so plain equality works
// on the floats. Two operations of 1000 bytes make 2000.
TEST_F(FileOperationListTest, TheDiskSpacePhaseSumsSpaceAndTurnsWeightsIntoShares) {
    Record record;
    FileOperationList list;
    list.Add(std::make_unique<RecordingOperation>(&record, OperationSpec{"a", {}, 2, 1.0f}));
    list.Add(std::make_unique<RecordingOperation>(&record, OperationSpec{"b", {}, 2, 3.0f}));
    // Put there beforehand so that the check for an empty set proves the phase clears it.
    InstallerState::Instance().countedTargetPaths = {"old target"};
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(list.CalculateDiskSpaceAndInstallDuration(statuses));
    EXPECT_EQ(list.At(0).durationWeight, 0.25f);
    EXPECT_EQ(list.At(1).durationWeight, 0.75f);
    EXPECT_EQ(list.GetTotalDiskSpace(), 2000);
    EXPECT_TRUE(InstallerState::Instance().countedTargetPaths.empty());

    // With no operations the weight sum is 0, so the division is skipped and the phase still
    // succeeds.
    FileOperationList empty;
    EXPECT_TRUE(empty.CalculateDiskSpaceAndInstallDuration(statuses));
    EXPECT_EQ(empty.GetTotalDiskSpace(), 0);
    EXPECT_TRUE(statuses.empty());
}

// The operation opens an archive in Execute and never closes it, so the state checked afterwards
// shows the clean-up at the end of RunPhase.
TEST_F(FileOperationListTest, EveryPhaseClosesWhatItsOperationsOpened) {
    Record record;
    FileOperationList list;
    OperationSpec opener{"a"};
    opener.pushesArchive = true;
    list.Add(std::make_unique<RecordingOperation>(&record, opener));
    // Start values that differ from the expected 6000 and 0, so that a phase which left them alone
    // would fail the checks below.
    InstallerState::Instance().archiveSequence = 6005;
    InstallerState::Instance().passCounter = 2;
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(list.Execute(statuses));
    // The answer expected once the pushed archive entry is gone.
    EXPECT_EQ(InstallerState::Instance().GetNewestArchiveChannel(), -1);
    EXPECT_EQ(InstallerState::Instance().archiveSequence, 6000);
    EXPECT_EQ(InstallerState::Instance().passCounter, 0);
    EXPECT_TRUE(statuses.empty());
}

}  // namespace
