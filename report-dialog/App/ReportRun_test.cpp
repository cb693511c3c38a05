#include "report-dialog/App/ReportRun.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "report-dialog/App/Network.h"
#include "report-dialog/App/Settings.h"

namespace {

namespace fs = std::filesystem;

// The preference files of this program go to a folder of its own (the registry finds it once).
class PreferencesFolder {
public:
    PreferencesFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather
        // than a literal.
        std::string pattern = (fs::temp_directory_path() / "report-run-prefs-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        // The last argument overwrites a value already in the environment, which keeps the tests
        // away from the preferences of the person running them.
        setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    }
    ~PreferencesFolder() {
        // The overload with an error code does not throw on a file system error, which would end
        // the program from inside a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};
// A namespace-scope object, so that the folder is set up before the tests run and removed at
// program exit.
const PreferencesFolder g_preferences;

// Dialogs that answer from a script and remember what they were asked.
class ScriptedDialogs : public ReportDialogs {
public:
    void PrepareApplication(const CReport&) override {}
    int32_t RunReportDialog(CReport* report, bool) override {
        ++dialogs;
        flagsSeen.push_back(report->flags);
        // Plays a person typing an account into the dialog; left empty, the record's own account
        // stays.
        if (!enteredBy.empty()) {
            report->SetField(kFieldEnteredBy, enteredBy.c_str(), -1);
        }
        // An exhausted script answers as a closed window, so a run that loops once too often ends
        // instead of hanging.
        const int32_t result = results.empty() ? kDialogClosed : results.front();
        if (!results.empty()) {
            results.pop_front();
        }
        return result;
    }
    bool ChooseReportFile(std::string* path) override {
        ++choices;
        if (chosen.empty()) {
            return false;
        }
        *path = chosen;
        return true;
    }
    bool OfferRetryAfterFailedSend() override {
        ++retryOffers;
        // With no answer queued the retry is declined, which also ends the loop.
        const bool retry = !retries.empty() && retries.front();
        if (!retries.empty()) {
            retries.pop_front();
        }
        return retry;
    }
    void ShowReportSent(const ReportSentAlert& alert) override { sentAlerts.push_back(alert); }

    // Answers used from the front, one for each dialog shown.
    std::deque<int32_t> results;
    std::deque<bool> retries;
    // The file the open panel hands back; empty means the panel is cancelled.
    std::string chosen;
    std::string enteredBy;
    int dialogs = 0;
    int choices = 0;
    int retryOffers = 0;
    // The record's flags as they stood when each dialog opened, which shows changes made between
    // two passes.
    std::vector<uint32_t> flagsSeen;
    std::vector<ReportSentAlert> sentAlerts;
};

// Gives each test a new folder, report file and set of recorders. The lambdas capture the fixture,
// so a test can change members such as inside or sendResults after SetUp and the next run sees it.
class ReportRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "report-run-XXXXXX").string();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
        // folder.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // By now the pattern holds the real folder name.
        root = pattern;
        reportPath = (root / "Crash.txt").string();
        // A well-formed report: project 127 and an executable, each between an opening and a
        // closing marker, with CRLF line ends that binary mode keeps as written.
        std::ofstream(reportPath, std::ios::binary)
            << "<Veridex.ProjectId:>\r\n127\r\n<:Veridex.ProjectId>\r\n\r\n<Executable:>\r\nDuvaz\r\n<:Executable>\r\n";
        // The remembered account lives in the shared preferences, so one stored by an earlier test
        // has to go first.
        defaults.Remove(kEnteredByDefault, 0);
        services.insideNetwork = [this] { return inside; };
        services.dialogs = &dialogs;
        services.defaults = &defaults;
        // Only the product name is filled in; the other facts keep their defaults.
        services.systemFacts = [] {
            SystemFacts facts;
            facts.productName = "Debian GNU/Linux";
            return facts;
        };
        services.addAutoAttachments = [this](CReport*) { ++attachmentRuns; };
        services.fieldLists = [this]() -> const VeridexFields& { return lists; };
        services.send = [this](const CReport& report) {
            // Notes how many values the key has at the moment of sending, 0 without the key, so
            // that a mark added twice would show as 2.
            sentReports.push_back(report.FindKey("ZentrovaError.CorruptLog") != nullptr
                                      ? report.FindKey("ZentrovaError.CorruptLog")->Values().size()
                                      : 0);
            UploadOutcome outcome;
            // With no result queued the send fails.
            outcome.sent = !sendResults.empty() && sendResults.front();
            if (!sendResults.empty()) {
                sendResults.pop_front();
            }
            outcome.error = outcome.sent ? "" : "the server answered HTTP 500";
            return outcome;
        };
        services.launch = [this](const std::string& command) {
            launched.push_back(command);
            return true;
        };
        services.systemLog = [this](const std::string& line) { logLines.push_back(line); };
        services.localAddress = [] { return std::string("10.1.2.3"); };
        services.trackerHost = "tracker.example";
        services.out = &output;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // The assertion leaves this helper only, not the test that called it; a failure is still
    // recorded.
    void WithReport(CReport* report) { ASSERT_GE(report->AddFile(reportPath.c_str(), true), 0); }

    fs::path root;
    std::string reportPath;
    // Outside is the starting point; a test switches it before its run.
    bool inside = false;
    UserDefaults defaults;
    ScriptedDialogs dialogs;
    VeridexFields lists;
    ReportRunServices services;
    std::ostringstream output;
    int attachmentRuns = 0;
    std::deque<bool> sendResults;
    std::vector<size_t> sentReports;  // the CorruptLog values each send saw
    std::vector<std::string> launched;
    std::vector<std::string> logLines;
};

// The reopen command is set on purpose: an automatic run returns straight after its send, before
// the launches.
TEST_F(ReportRunTest, AnAutomaticRunSendsOnceWithoutADialogOrALaunch) {
    CReport report;
    WithReport(&report);
    report.flags = kReportAutomatic | kReportSimple;
    report.reopenCommand = "/bin/true";
    // One success is queued, so a second send would fail and show in the count.
    sendResults = {true};
    EXPECT_EQ(RunErrorReport(&report, services), 0);
    EXPECT_EQ(dialogs.dialogs, 0);
    EXPECT_EQ(sentReports.size(), 1u);
    EXPECT_EQ(attachmentRuns, 1);
    EXPECT_TRUE(launched.empty());
    EXPECT_STREQ(report.FieldText(kFieldProjectId), "127");
    // The version part reads 0.0 because the scripted facts leave it unset.
    EXPECT_STREQ(report.FindKey("OS.Family")->FirstText(), "Debian GNU/Linux 0.0");
    // The UUID differs from run to run, so the expected log line is built from the record itself.
    const std::string uuid = report.FindKey("Report.UUID")->FirstText();
    EXPECT_EQ(logLines, std::vector<std::string>{"Zentrova Error Report ID: " + uuid + "\n"});
    EXPECT_NE(output.str().find("the report was sent"), std::string::npos);

    // Inside the maker's network the line names this machine.
    CReport insideReport;
    // A second record, since the first one already carries the keys of its own run.
    WithReport(&insideReport);
    insideReport.flags = kReportAutomatic;
    inside = true;
    sendResults = {true};
    // Emptied so that the comparison below sees the second run's line alone.
    logLines.clear();
    EXPECT_EQ(RunErrorReport(&insideReport, services), 0);
    EXPECT_EQ(logLines, std::vector<std::string>{"[10.1.2.3]: Zentrova Error Report ID: " +
                                                 std::string(insideReport.FindKey("Report.UUID")->FirstText()) + "\n"});
}

// Runs inside the network, where a dialog run would offer a retry, to show that the automatic flag
// ends the run first.
TEST_F(ReportRunTest, AFailedAutomaticSendIsAnnouncedOnlyOnTheOutput) {
    CReport report;
    WithReport(&report);
    report.flags = kReportAutomatic;
    inside = true;
    sendResults = {false};
    EXPECT_EQ(RunErrorReport(&report, services), 0);
    EXPECT_EQ(dialogs.retryOffers, 0);
    // The system log gets a line for a sent report and none for a failed one.
    EXPECT_TRUE(logLines.empty());
    EXPECT_NE(output.str().find("could not be sent (the server answered HTTP 500); it stays in " + reportPath),
              std::string::npos);
    // A failed send must leave the report on disk, as the output line promises.
    EXPECT_TRUE(fs::exists(reportPath));
}

// Covers both kinds of message run: the automatic one returns 0 at once, the other shows its
// dialog and may still launch a command.
TEST_F(ReportRunTest, MessageOnlyRunsSendNothing) {
    CReport automatic;
    WithReport(&automatic);
    automatic.flags = kReportAutomatic | kReportMessageOnly;
    EXPECT_EQ(RunErrorReport(&automatic, services), 0);
    EXPECT_EQ(automatic.FindKey("Report.UUID"), nullptr);  // nothing was even read

    CReport message;
    // No file is added here, because a message run does not ask for one.
    message.flags = kReportMessageOnly | kReportNoCancel;
    dialogs.results = {kDialogSendAndReopen};
    message.reopenCommand = "/bin/game";
    EXPECT_EQ(RunErrorReport(&message, services), 0);
    // The dialog sees the simple flag added and the no-cancel flag taken away.
    EXPECT_EQ(dialogs.flagsSeen, std::vector<uint32_t>{kReportMessageOnly | kReportSimple});
    EXPECT_TRUE(sentReports.empty());
    EXPECT_EQ(attachmentRuns, 0);
    // The result asks for send and reopen; the send is skipped and the reopen still happens.
    EXPECT_EQ(launched, std::vector<std::string>{"/bin/game"});
}

// Four records without a file, then one that cannot be read. The choices counter runs on through
// the test, so it shows which record first opened the panel.
TEST_F(ReportRunTest, NoReportFile) {
    CReport outside;
    EXPECT_EQ(RunErrorReport(&outside, services), -1);
    EXPECT_EQ(dialogs.choices, 0);
    inside = true;
    CReport automatic;
    // Inside the network, but automatic: there is still nobody to ask, so the panel stays shut.
    automatic.flags = kReportAutomatic;
    EXPECT_EQ(RunErrorReport(&automatic, services), -1);
    EXPECT_EQ(dialogs.choices, 0);
    CReport cancelled;
    // The panel opens this time, and the empty script cancels it.
    EXPECT_EQ(RunErrorReport(&cancelled, services), -1);
    EXPECT_EQ(dialogs.choices, 1);
    CReport chosen;
    dialogs.chosen = reportPath;
    dialogs.results = {kDialogClosed};
    // Closing the dialog is a normal end, so the result is 0 and not -1, and the chosen file has
    // been read into the record.
    EXPECT_EQ(RunErrorReport(&chosen, services), 0);
    EXPECT_STREQ(chosen.ReportPath(), reportPath.c_str());
    EXPECT_STREQ(chosen.FieldText(kFieldProjectId), "127");
    // A report that cannot be read ends the run before any dialog.
    CReport broken;
    const std::string brokenPath = (root / "broken.txt").string();
    // The opening marker has no closing one, which makes the reader fail.
    std::ofstream(brokenPath) << "<Veridex.Summary:>\nno end\n";
    broken.AddFile(brokenPath.c_str(), true);
    // The chosen record above has already shown a dialog, so the count is compared with its value
    // here and not with 0.
    const int before = dialogs.dialogs;
    EXPECT_EQ(RunErrorReport(&broken, services), -1);
    EXPECT_EQ(dialogs.dialogs, before);
}

// One run for each dialog result, outside the network, with the sends and launches it should
// cause.
TEST_F(ReportRunTest, DialogResultsChooseSendingReopeningAndRepairing) {
    struct Case {
        int32_t result;
        size_t sends;
        std::vector<std::string> launches;
    };
    // The last two rows lie outside the results 1 to 5 and have to act like a closed dialog.
    const Case cases[] = {
        {kDialogClosed, 0, {}},
        {kDialogSend, 1, {}},
        {kDialogSendAndReopen, 1, {"reopen it"}},
        {kDialogSendAndRepair, 1, {"repair it"}},
        {kDialogReopen, 0, {"reopen it"}},
        {kDialogRepair, 0, {"repair it"}},
        {7, 0, {}},
        {-1, 0, {}},
    };
    for (const Case& c : cases) {
        CReport report;
        WithReport(&report);
        report.reopenCommand = "reopen it";
        report.repairCommand = "repair it";
        // Assigned afresh for each case, so an answer left unused by the case before cannot leak
        // into this one.
        dialogs.results = {c.result};
        sendResults = {false};  // outside the network a failure is not offered again
        sentReports.clear();
        launched.clear();
        EXPECT_EQ(RunErrorReport(&report, services), 0) << c.result;
        EXPECT_EQ(sentReports.size(), c.sends) << c.result;
        // The two send-and-launch rows expect their command although the send failed: a failure
        // does not cancel the launch.
        EXPECT_EQ(launched, c.launches) << c.result;
        EXPECT_EQ(dialogs.retryOffers, 0);
    }
}

// Two passes of the loop: the first send fails and the retry is accepted, the second succeeds and
// raises the alert with the link.
TEST_F(ReportRunTest, InsideAFailedSendIsOfferedAgainAndASentExceptionLinksToTheTracker) {
    inside = true;
    CReport report;
    WithReport(&report);
    // Neither simple nor message-only, and no account in the record: together with being inside,
    // this is what lets the typed account be remembered.
    report.flags = kReportNoCancel;
    report.AddKey("Broken", "\xFF\xFE", -1, false);  // a repaired value: the log is corrupt
    dialogs.results = {kDialogSend, kDialogSend};
    dialogs.retries = {true};
    dialogs.enteredBy = "ann";
    sendResults = {false, true};
    EXPECT_EQ(RunErrorReport(&report, services), 0);
    EXPECT_EQ(dialogs.dialogs, 2);
    EXPECT_EQ(dialogs.retryOffers, 1);
    // The accepted retry reopens the dialog with the no-cancel flag cleared, so the flags go from
    // that one bit to 0.
    EXPECT_EQ(dialogs.flagsSeen, (std::vector<uint32_t>{kReportNoCancel, 0}));
    EXPECT_EQ(sentReports, (std::vector<size_t>{1, 1}));  // marked once
    ASSERT_EQ(dialogs.sentAlerts.size(), 1u);
    const std::string uuid = report.FindKey("Report.UUID")->FirstText();
    EXPECT_EQ(dialogs.sentAlerts[0].uuid, uuid);
    EXPECT_EQ(dialogs.sentAlerts[0].link,
              "http://tracker.example/ExceptionSearch/OccurrenceSearch?projectid=127&reportuuid=" + uuid);
    // The account typed into the dialog is remembered for the next report.
    char remembered[64] = {};
    // Read back from the preferences and not from the record, since the next report starts from
    // there.
    EXPECT_TRUE(defaults.ReadString(kEnteredByDefault, 0, remembered, sizeof(remembered)));
    EXPECT_STREQ(remembered, "ann");
}

// The report names no priority, so the list's default entry has to supply both the name and the
// id.
TEST_F(ReportRunTest, TheFieldListsNormaliseTheReport) {
    // A list of one entry, marked as the default.
    const std::string xml =
        "<FieldOfDefaultFieldInfo><FieldValue id=\"5\" name=\"Normal\" default=\"true\"/></FieldOfDefaultFieldInfo>";
    ParseFieldList(xml.data(), xml.size(), &lists.priorities);
    CReport report;
    WithReport(&report);
    report.flags = kReportAutomatic;
    sendResults = {true};
    RunErrorReport(&report, services);
    EXPECT_STREQ(report.FieldText(kFieldPriority), "Normal");
    EXPECT_EQ(report.Field(kFieldPriority)->Values()[0].id, 5);
}

// Exact text matters here, since the output is all a person sees of a run without windows.
TEST(HeadlessDialogsTest, EveryWindowIsAnsweredAsClosedAndNamedOnTheOutput) {
    std::ostringstream out;
    HeadlessDialogs dialogs(out);
    CReport report;
    // The flags are clear, but the record has no report path, so the output is the same as for the
    // message below.
    EXPECT_EQ(dialogs.RunReportDialog(&report, true), kDialogClosed);
    report.flags = kReportMessageOnly;
    EXPECT_EQ(dialogs.RunReportDialog(&report, false), kDialogClosed);
    std::string path;
    EXPECT_FALSE(dialogs.ChooseReportFile(&path));
    EXPECT_FALSE(dialogs.OfferRetryAfterFailedSend());
    dialogs.ShowReportSent({"AB-CD", "http://t/x"});
    EXPECT_EQ(out.str(),
              "Zentrova Error: the message needs its dialog, and no window can be shown here.\n"
              "Zentrova Error: the message needs its dialog, and no window can be shown here.\n"
              "Zentrova Error: no report file was given, and no window can be shown here to choose one.\n"
              "Zentrova Error: the report could not be sent; no window can be shown here to try again.\n"
              "Zentrova Error: issue sent to Veridex with Report.UUID AB-CD: http://t/x\n");
}

// The three shapes of the link, reached by adding first a project and then a UUID to the same
// record.
TEST(ReportSentLinkTest, ProjectAndUuid) {
    CReport report;
    EXPECT_EQ(ReportSentLink(report, "t").link, "http://t/");
    report.SetField(kFieldProjectId, "3 4", -1);
    // The blank in "3 4" becomes %20, so the project appears as 3%204.
    EXPECT_EQ(ReportSentLink(report, "t").link, "http://t/ProjectStartPage.aspx?projectid=3%204");
    report.AddKey("Report.UUID", "AB-CD", -1, false);
    EXPECT_EQ(ReportSentLink(report, "t").link, "http://t/ExceptionSearch/OccurrenceSearch?projectid=3%204&reportuuid=AB-CD");
}

// Reads the settings without stored values, then with them, and then tries addresses against the
// stored server.
TEST(ReportSettingsTest, DefaultsAndTheUploadUrlRule) {
    const UserDefaults defaults;
    // Nothing may be stored at this point, or the comparison with the built-in defaults would
    // fail.
    defaults.Remove("ReportServerURL", 0);
    defaults.Remove("InternalProbeHost", 0);
    ReportSettings settings = ReadReportSettings(defaults);
    EXPECT_EQ(settings.reportServerUrl, kDefaultReportServerUrl);
    EXPECT_EQ(settings.internalProbeHost, kDefaultInternalProbeHost);
    ASSERT_TRUE(defaults.WriteString("ReportServerURL", 0, "https://Reports.Example:8443/submit"));
    ASSERT_TRUE(defaults.WriteString("InternalProbeHost", 0, ""));
    settings = ReadReportSettings(defaults);
    EXPECT_EQ(settings.reportServerUrl, "https://Reports.Example:8443/submit");
    EXPECT_EQ(settings.internalProbeHost, "");
    // The host is compared without regard to case, and the path may differ.
    EXPECT_TRUE(UploadUrlAllowed("https://REPORTS.EXAMPLE:8443/other", settings));
    // This scheme and the unparsable text below are refused in every build; the host rule further
    // down depends on the build.
    EXPECT_FALSE(UploadUrlAllowed("ftp://reports.example/x", settings));
    EXPECT_FALSE(UploadUrlAllowed("not a url", settings));
#ifdef NDEBUG
    EXPECT_FALSE(UploadUrlAllowed("http://elsewhere.example/x", settings));
    // The configured name is only the beginning of this host, so a comparison of prefixes would
    // wrongly let it through.
    EXPECT_FALSE(UploadUrlAllowed("http://reports.example.elsewhere.example/x", settings));
    // The configured server's scheme and port too: never plain http to an https server.
    EXPECT_FALSE(UploadUrlAllowed("http://reports.example:8443/x", settings));
    // No port is written, so the scheme's own port 443 applies, which is not the configured 8443.
    EXPECT_FALSE(UploadUrlAllowed("https://reports.example/x", settings));
    EXPECT_FALSE(UploadUrlAllowed("https://reports.example:1/x", settings));
    ASSERT_TRUE(defaults.WriteString("ReportServerURL", 0, "https://reports.example/submit"));
    // The settings are a snapshot, so a newly stored address counts only after they are read
    // again.
    settings = ReadReportSettings(defaults);
    EXPECT_TRUE(UploadUrlAllowed("https://reports.example:443/x", settings)) << "the scheme's own port";
    // Host and port agree with the configured server here; the scheme alone decides.
    EXPECT_FALSE(UploadUrlAllowed("http://reports.example:443/x", settings));
#else
    // Without NDEBUG another host is accepted, so that a test server can be used.
    EXPECT_TRUE(UploadUrlAllowed("http://elsewhere.example/x", settings));
#endif
    // The preferences folder is shared, so the stored values are removed for the tests that
    // follow.
    defaults.Remove("ReportServerURL", 0);
    defaults.Remove("InternalProbeHost", 0);
}

// Goes from no stored value to a stored 1, written through the registry layer under the key and
// value name the reader uses.
TEST(ReportSettingsTest, ConsentIsTheAgentsSetting) {
    EXPECT_FALSE(ReadAutomaticSendConsent());
    ASSERT_TRUE(SRegCompat::WriteInteger(kConsentKey, kConsentValue, 1));
    EXPECT_TRUE(ReadAutomaticSendConsent());
    // Without this removal a repeated run in the same process would fail at its first expectation.
    ASSERT_TRUE(SRegCompat::DeleteValue(kConsentKey, kConsentValue));
}

TEST(NetworkTest, InsideOnlyWhereTheProbeResolvesToLoopback) {
    EXPECT_TRUE(IsInsideMakerNetwork("localhost"));
    EXPECT_FALSE(IsInsideMakerNetwork(""));
    // The address depends on the machine, so the test asks just for some text; the loopback
    // fallback covers a machine without interfaces.
    EXPECT_FALSE(GetLocalIPv4Address().empty());
}

}  // namespace
