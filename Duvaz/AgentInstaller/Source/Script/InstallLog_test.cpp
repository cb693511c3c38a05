/*
 * Drives the HTML install log against real files in a scratch folder and compares the pages byte
 * for byte, then checks where a reported status goes: the message log, the progress status and the
 * usage events. A log run collects an entry with Append or AddStatus, then calls Open and Write
 * with the same path. The log, the product data, the arguments and the back-out flags are shared
 * by the whole process, so the fixtures reset them around each test. Later tests send statuses
 * through InstallerMessageLog and ReportFailedStatuses and read the results back from the file,
 * the progress text and the analytics sink.
 */
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerJobs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/Usage/AnalyticsSink.h"
#include "Duvaz/Usage/UsageTracker.h"
#include "System/File/FileTestSupport.h"

namespace {

using Zentrova::File::Testing::ReadWhole;
using Zentrova::File::Testing::WriteWhole;

// The built-in head of the page. An old page is continued only if it starts with exactly these
// bytes, CRLF line ends included.
const std::string kHeader =
    "<html>\r\n"
    "<head>\r\n"
    "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
    "  <title>Game Install Log</title>\r\n"
    "  <style type=\"text/css\">\r\n"
    "     pre { font-family: serif }\r\n"
    "  </style>\r\n"
    "</head>\r\n"
    "<body>\r\n";
const std::string kFooter = "</body>\r\n</html>\r\n";
// The display name set in SetUp after HTML escaping.
const std::string kTitle = "Game &lt;&amp;&gt; Deluxe";

// Inserts the text as it is, so callers pass it already escaped and with its closing CRLF.
std::string Entry(const std::string& text) { return "<h2>" + kTitle + "</h2>\r\n<pre>\r\n" + text + "</pre>\r\n"; }

// Keeps the page, the templates and the message log of a test below its scratch folder, and puts
// the shared state back afterwards.
class InstallLogTest : public Zentrova::File::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        InstallerProductData::Instance().Clear();
        // The backslash makes Logs a folder below the user path. The ".html" ending isn't part of
        // the value; the log path adds it.
        InstallerProductData::Instance().SetBaseValue("LogFileName", "Logs\\Game Install Log");
        InstallerProductData::Instance().SetBaseValue("DisplayProductName", "Game <&> Deluxe");
        InstallerLocalization::Instance().SetBaseValue("Warning", "Warning");
        InstallerLocalization::Instance().SetBaseValue("Error", "Error");
        InstallerState::Instance().userPath = Path("product");
        SetInstallerAppFolder(Path("app"));
        InstallerEngine::ResetBackout();
        log().Clear();
        // The log's templates come out of the installer data into a run's folder of the cache:
        // the scratch folder's, not the user's.
        const char* cache = ::getenv("XDG_CACHE_HOME");
        // The optional keeps an unset variable apart from an empty one, so that TearDown can unset
        // it again.
        savedCache_ = cache != nullptr ? std::optional<std::string>(cache) : std::nullopt;
        ::setenv("XDG_CACHE_HOME", Path("cache").c_str(), 1);
        // Forgets a temporary folder remembered from before the variable changed, so the next one
        // is made below the scratch cache.
        ResetInstallerTempDataFolder();
    }
    void TearDown() override {
        // Without this a later call would go on using the folder below this test's cache.
        ResetInstallerTempDataFolder();
        if (savedCache_) {
            ::setenv("XDG_CACHE_HOME", savedCache_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CACHE_HOME");
        }
        // The hook is static and would otherwise still be called by the next test's Write.
        InstallLog::SetPieceWrittenHook(nullptr);
        InstallerProductData::Instance().Clear();
        InstallerState::Instance().userPath.clear();
        // Some tests store the message log's path in argument 6, and SetUp doesn't clear the
        // arguments.
        InstallerArgs::Clear();
        SetInstallerAppFolder("");
        InstallerEngine::ResetBackout();
        log().Clear();
        ScratchTest::TearDown();
    }
    static InstallLog& log() { return InstallLog::Instance(); }

    // One run: the entry's texts, then Open and Write.
    InstallerStatus Run(const std::vector<std::string>& texts) {
        // Starts from an empty entry, so a second run in the same test doesn't repeat the first
        // run's texts.
        log().Clear();
        for (const std::string& text : texts) {
            log().Append(text);
        }
        const std::string path = InstallLog::GetLogFilePath();
        // An ASSERT can't stand here: it returns without a value, and this function has to return
        // a status.
        EXPECT_EQ(log().Open(path).code, kInstallerSuccess);
        return log().Write(path);
    }
    std::string LogPath() const { return Path("product/Logs/Game Install Log.html"); }

private:
    // Holds no value when XDG_CACHE_HOME was unset before the test.
    std::optional<std::string> savedCache_;
};

TEST_F(InstallLogTest, TheLogPathNeedsALogFileName) {
    EXPECT_EQ(InstallLog::GetLogFilePath(), LogPath());
    // The name is removed both as a base value and as a value, so that neither can still supply
    // it.
    InstallerProductData::Instance().RemoveBaseValue("LogFileName");
    InstallerProductData::Instance().RemoveValue("LogFileName");
    EXPECT_EQ(InstallLog::GetLogFilePath(), "");
}

// Pins the exact bytes of a page: texts are escaped, a warning and an error get their localized
// label, a plain message gets none, and the second run's entry goes ahead of the first one's.
TEST_F(InstallLogTest, AFirstAndASecondRunByteForByte) {
    log().Clear();
    log().Append("copied <a> & \"b\"");
    log().AddStatus(InstallerStatus(kInstallerWarning, "low space"));
    log().AddStatus(InstallerStatus(kInstallerMessage, "plain"));
    log().AddStatus(InstallerStatus(kInstallerError, "failed"));
    // An error without a text adds no line, not even its label: the expected entry ends after
    // "Error: failed".
    log().AddStatus(InstallerStatus(kInstallerError, ""));
    EXPECT_FALSE(log().IsEmpty());
    const std::string path = InstallLog::GetLogFilePath();
    ASSERT_EQ(log().Open(path).code, kInstallerSuccess);
    ASSERT_EQ(log().Write(path).code, kInstallerSuccess);
    const std::string first = Entry("copied &lt;a&gt; &amp; &quot;b&quot;\r\nWarning: low space\r\nplain\r\nError: failed\r\n");
    EXPECT_EQ(ReadWhole(LogPath()), kHeader + first + kFooter);
    struct stat info {};
    ASSERT_EQ(::stat(LogPath().c_str(), &info), 0);
    // The mask leaves just the permission bits, without the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    ASSERT_EQ(Run({"second run"}).code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(LogPath()), kHeader + Entry("second run\r\n") + first + kFooter);
    // Nothing is left beside the page.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Path("product/Logs"))) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// An old page is carried on only when it is smaller than 262144 bytes, starts with the header,
// ends with the footer and holds something between them. In the other cases the new entry stands
// alone on a fresh page.
TEST_F(InstallLogTest, PagesThatAreNotOursOrTooLargeStartAnew) {
    const std::string old = Entry("old\r\n");
    // Fills the room between the old entry and the footer with "x" so that the page has exactly
    // the given size. The size must cover the header, the entry and the footer, or the unsigned
    // subtraction wraps around.
    auto padded = [&](size_t size) {
        std::string page = kHeader + old;
        page += std::string(size - page.size() - kFooter.size(), 'x');
        return page + kFooter;
    };
    struct Case {
        const char* what;
        std::string page;
        bool kept;
    };
    const Case cases[] = {
        {"one byte under the limit", padded(262143), true},
        {"at the limit", padded(262144), false},
        {"no footer", kHeader + old, false},
        {"a foreign head", "<html><body>" + old + kFooter, false},
        {"no larger than the pieces", kHeader + kFooter, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(Path("product/Logs"));
        WriteWhole(LogPath(), c.page);
        ASSERT_EQ(Run({"new"}).code, kInstallerSuccess);
        // The new entry goes in right after the header. The rest of a kept page already ends with
        // the footer, so none is added for it.
        const std::string expected =
            c.kept ? kHeader + Entry("new\r\n") + c.page.substr(kHeader.size()) : kHeader + Entry("new\r\n") + kFooter;
        EXPECT_EQ(ReadWhole(LogPath()), expected);
    }
}

TEST_F(InstallLogTest, TemplatesFromFilesElseTheBuiltInPieces) {
    const char* names[] = {"BaseHeader.html", "EntryStartToTitle.html", "EntryTitleToContent.html",
                           "EntryContentToEnd.html", "BaseFooter.html"};
    // Index i names the same piece in both arrays, in page order. The title goes between pieces 1
    // and 2, and the entry's text between pieces 2 and 3.
    const char* texts[] = {"<html><body>\n", "<div><b>", "</b><p>", "</p></div>\n", "</body></html>\n"};
    std::filesystem::create_directories(Path("app/InstallLogTemplate"));
    for (int i = 0; i < 5; ++i) {
        WriteWhole(Path("app/InstallLogTemplate/") + names[i], texts[i]);
    }
    ASSERT_EQ(Run({"one"}).code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(LogPath()), "<html><body>\n<div><b>" + kTitle + "</b><p>one\r\n</p></div>\n</body></html>\n");

    // With one piece missing all five are the built-in ones, and the page is not theirs any more.
    std::filesystem::remove(Path("app/InstallLogTemplate/EntryContentToEnd.html"));
    ASSERT_EQ(Run({"two"}).code, kInstallerSuccess);
    EXPECT_EQ(ReadWhole(LogPath()), kHeader + Entry("two\r\n") + kFooter);
}

// A back-out is no error for the log: Open and Write both return success, and only the missing
// page shows that nothing was done.
TEST_F(InstallLogTest, NothingIsWrittenWhileBackingOut) {
    InstallerEngine::RequestBackout();
    ASSERT_EQ(Run({"halted"}).code, kInstallerSuccess);
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

// A process can't catch SIGKILL, so no destructor or cleanup code runs after it and the write
// stops exactly where it was.
void KillSelf(int piece) {
    if (piece == 4) {
        ::kill(::getpid(), SIGKILL);
    }
}

// The page is compared with its bytes from before the fork, so a Write that had begun to change it
// in place would be noticed.
TEST_F(InstallLogTest, AWriterKilledPartWayLeavesTheOldPageWhole) {
    ASSERT_EQ(Run({"kept entry"}).code, kInstallerSuccess);
    const std::string before = ReadWhole(LogPath());
    log().Clear();
    log().Append(std::string(100000, 'n'));
    const std::string path = InstallLog::GetLogFilePath();
    // Opened before the fork, so that the child inherits the opened log and only has to write.
    ASSERT_EQ(log().Open(path).code, kInstallerSuccess);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set in the child alone. The parent has its own copy of the hook, so the test process
        // can't kill itself.
        InstallLog::SetPieceWrittenHook(&KillSelf);
        // Should the hook not fire, _exit ends the child with 0 without running the test
        // framework's exit code, and the WIFSIGNALED check in the parent fails.
        log().Write(path);
        ::_exit(0);
    }
    int wait = 0;
    ASSERT_EQ(::waitpid(child, &wait, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait));
    EXPECT_EQ(WTERMSIG(wait), SIGKILL);
    EXPECT_EQ(ReadWhole(LogPath()), before);
}

TEST_F(InstallLogTest, AFailedWriteOnAFullDiskKeepsTheOldPage) {
    // The file system holds 64 KiB: the first short entry fits, while the 300000 characters of the
    // second can't.
    if (!MountTmpfs("full", "size=64k")) {
        GTEST_SKIP() << "needs to mount a small file system";
    }
    // The log path follows the user path, so this moves the page onto the small file system.
    InstallerState::Instance().userPath = Path("full");
    const std::string page = Path("full/Logs/Game Install Log.html");
    ASSERT_EQ(Run({"kept entry"}).code, kInstallerSuccess);
    const std::string before = ReadWhole(page);
    ASSERT_FALSE(before.empty());

    const InstallerStatus status = Run({std::string(300000, 'n')});
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(ReadWhole(page), before);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Path("full/Logs"))) {
        ++files;
    }
    EXPECT_EQ(files, 1u) << "the unfinished page is removed";
}

// Appends 50 numbered lines to the shared log, so that several jobs at once compete for the same
// entry.
class AppendJob : public InstallerJob {
public:
    explicit AppendJob(int number) : InstallerJob(0, 0), number_(number) {}

    bool Run() override {
        for (int line = 0; line < 50; ++line) {
            InstallLog::Instance().Append("job " + std::to_string(number_) + " line " + std::to_string(line));
        }
        return true;
    }
    uint32_t GetKey() override { return InstallerJobTags::kCompress; }

private:
    int number_;
};

// Checks that no line is lost or cut when jobs append together. The order of the lines isn't
// checked, since it depends on how the threads are scheduled.
TEST_F(InstallLogTest, JobsAppendToTheEntryFromWorkerThreads) {
    log().Clear();
    for (int job = 0; job < 16; ++job) {
        ASSERT_TRUE(SubmitInstallerJob(Zentrova::Jobs::RefPtr<InstallerJob>(new AppendJob(job))));
    }
    log().Append("engine line");
    EXPECT_EQ(RunInstallerJobs(0).code, kInstallerSuccess);
    const std::string path = InstallLog::GetLogFilePath();
    ASSERT_EQ(log().Open(path).code, kInstallerSuccess);
    ASSERT_EQ(log().Write(path).code, kInstallerSuccess);
    const std::string page = ReadWhole(LogPath());
    for (int job = 0; job < 16; ++job) {
        // The CRLF in the search text shows that the line is complete and that nothing from
        // another job ran into it.
        EXPECT_NE(page.find("job " + std::to_string(job) + " line 49\r\n"), std::string::npos) << job;
    }
    size_t lines = 0;
    // The blank after "line" matters: "engine line" is followed by a CRLF and so isn't counted,
    // which leaves 16 times 50, or 800.
    for (size_t at = page.find("line "); at != std::string::npos; at = page.find("line ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 16u * 50u);
    EXPECT_NE(page.find("engine line\r\n"), std::string::npos);
}

// ---- Message log and reports -----------------------------------------------------------------------

TEST_F(InstallLogTest, JoinedStatusTexts) {
    const std::vector<InstallerStatus> list = {InstallerStatus(kInstallerWarning, "w"), InstallerStatus(kInstallerError, ""),
                                               InstallerStatus(kInstallerError, "e")};
    // The texts are joined by a CRLF with none at the end. The error without a text gets no label
    // but keeps its place, hence two CRLFs in a row. These labels are in capitals, unlike the
    // localized ones on the page.
    EXPECT_EQ(JoinStatusTexts(list), "WARNING: w\r\n\r\nERROR: e");
    EXPECT_EQ(JoinStatusTexts({}), "");
}

TEST_F(InstallLogTest, AReportGoesToTheMessageLogTheTrackerAndTheProgressStatus) {
    // Argument 6 is the path of the message log.
    InstallerArgs::Set(Path("messages.log").c_str(), 6);
    InstallerMessageLog::ReportStatus(InstallerStatus(kInstallerError, "disk s50report failed", {111, ""}));
    InstallerMessageLog::ReportStatus(InstallerStatus(kInstallerWarning, "second"));
    // Digits of the time stamps masked.
    std::string written = ReadWhole(Path("messages.log"));
    // Digits in the message are masked as well, so "s50report" is expected as "sDDreport".
    for (char& c : written) {
        c = (c >= '0' && c <= '9') ? 'D' : c;
    }
    EXPECT_EQ(written,
              "\r\n====  Message Log DDDD-DD-DD DD.DD.DD  ====\r\nERROR: disk sDDreport failed\r\n"
              "\r\n====  Message Log DDDD-DD-DD DD.DD.DD  ====\r\nWARNING: second\r\n");
    // The progress status keeps the latest report alone, while the message log keeps both.
    EXPECT_EQ(InstallerProgressStatus::GetErrorMessage(), "WARNING: second");
    // The event's name ends in the status's id, 111, and the text after the star is
    // percent-encoded, so each blank becomes "%20".
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({"agent_installer_3_111*disk%20s50report%20failed"}), "");

    // An empty list still counts as a report here: it empties the error message and adds a log
    // entry. ReportFailedStatuses does neither for an empty list.
    InstallerMessageLog::ReportStatusList({});
    EXPECT_EQ(InstallerProgressStatus::GetErrorMessage(), "");
    const std::string log = ReadWhole(Path("messages.log"));
    // The last 10 bytes are two blanks, four equals signs and two CRLFs.
    EXPECT_EQ(log.compare(log.size() - 10, 10, "  ====\r\n\r\n"), 0) << "an entry with an empty text";
}

TEST_F(InstallLogTest, OnlyTheFailuresOfARunAreReportedInTheirOrder) {
    InstallerArgs::Set(Path("messages.log").c_str(), 6);
    // Neither status is a failure, so there is no entry and the log file isn't even created.
    ReportFailedStatuses({InstallerStatus(kInstallerWarning, "w"), InstallerStatus(kInstallerMessage, "m")});
    EXPECT_FALSE(std::filesystem::exists(Path("messages.log")));

    ReportFailedStatuses({InstallerStatus(kInstallerError, "first"), InstallerStatus(kInstallerWarning, "second"),
                          InstallerStatus(kInstallerCancel, "third")});
    const std::string written = ReadWhole(Path("messages.log"));
    // Just the end is compared, because the heading before it contains the time.
    const std::string tail = "  ====\r\nERROR: first\r\nCANCEL: third\r\n";
    ASSERT_GE(written.size(), tail.size());
    EXPECT_EQ(written.compare(written.size() - tail.size(), tail.size(), tail), 0) << written;
}

// A text starting with two dashes is read as pieces divided by line feeds and becomes a usage
// event. The message log and the progress status are left as they were.
TEST_F(InstallLogTest, ADashedReportIsOneUsageEventAndWritesNothing) {
    auto& sink = Duvaz::Test::AnalyticsSink::Instance();
    InstallerArgs::Set(Path("messages.log").c_str(), 6);
    InstallerProgressStatus::SetErrorMessage(0, "before");
    InstallerMessageLog::ReportStatus(InstallerStatus(kInstallerError, "--InstallS50\nDownloadS50\n5"));
    // With two pieces instead of three no event is sent, and the empty text below has no effect
    // either.
    InstallerMessageLog::ReportStatus(InstallerStatus(kInstallerError, "--TwoPiecesS50\nOnly"));
    InstallerMessageLog::ReportStatus(InstallerStatus(kInstallerError, ""));
    // The marker is sent last. Once it has arrived, earlier events should be in the sink too, so
    // the checks for missing events don't simply look too early.
    Duvaz::UsageTracker::Instance().TrackEvent("Marker", "s50-dashed-marker", "");
    ASSERT_NE(sink.WaitFor({"s50-dashed-marker"}), "");
    const std::vector<std::string> events = sink.Matching("InstallS50");
    ASSERT_EQ(events.size(), 1u);
    // The three pieces are "InstallS50", "DownloadS50" and "5": the first two become the action
    // and label after the category, and the third the value in the second parentheses.
    EXPECT_NE(events[0].find("5(Duvaz%20Error*InstallS50*DownloadS50)(5)"), std::string::npos) << events[0];
    EXPECT_TRUE(sink.Matching("TwoPiecesS50").empty());
    EXPECT_FALSE(std::filesystem::exists(Path("messages.log")));
    EXPECT_EQ(InstallerProgressStatus::GetErrorMessage(), "before");
}

// The order matters: "{Installing%s}" first becomes "Installing %s..." and only then takes the
// path as its argument.
TEST_F(InstallLogTest, AProgressMessageFormatExpandsItsTokensThenTakesTheArgument) {
    InstallerLocalization::Instance().SetValue("Installing%s", "Installing %s...");
    struct Case {
        const char* format;
        const char* argument;
        const char* expected;
    };
    // A token without a localized text comes out as its name in angle brackets. A doubled percent
    // sign prints as one and doesn't count as a conversion, so the last format still takes its
    // argument.
    const Case cases[] = {
        {"{Installing%s}", "Data/base.kvr", "Installing Data/base.kvr..."},
        {"{PreparingToInstall}", "ignored", "<PreparingToInstall>"},
        {"plain %s text", "x", "plain x text"},
        // a conversion other than one "%s" is not given the argument
        {"%s and %s", "x", "%s and %s"},
        {"%d files", "x", "%d files"},
        {"100%% {Installing%s}", "y", "100% Installing y..."},
    };
    for (const Case& c : cases) {
        InstallerProgressStatus::SetProgressMessageArgs(c.argument, c.format);
        EXPECT_EQ(InstallerProgressStatus::GetProgressMessage(), c.expected) << c.format;
    }
    // A message is cut at 4095 characters, so 905 of these 5000 are dropped.
    const std::string longArgument(5000, 'a');
    EXPECT_EQ(InstallerProgressStatus::FormatMessage("%s", longArgument).size(), 4095u);
    // TearDown resets neither the localization nor the progress message, so the test does it
    // itself.
    InstallerLocalization::Instance().Clear();
    InstallerProgressStatus::SetProgressMessage("");
}

// Does without the install log's setup and clears only what its test changes: the arguments and
// the error message.
class ReportFailedStatusesTest : public Zentrova::File::Testing::ScratchTest {
protected:
    void TearDown() override {
        InstallerArgs::Clear();
        InstallerProgressStatus::SetErrorMessage(0, "");
        ScratchTest::TearDown();
    }
};

TEST_F(ReportFailedStatusesTest, OnlyFailuresAreReportedInListOrderAsOneReport) {
    struct Case {
        const char* name;
        std::vector<InstallerStatus> statuses;
        std::string reported;  // the one message-log entry; empty: nothing reported
    };
    const Case cases[] = {
        {"an empty list", {}, ""},
        {"successes, messages and warnings",
         {InstallerStatus(), InstallerStatus(kInstallerMessage, "m"), InstallerStatus(kInstallerWarning, "w")}, ""},
        {"error, warning, cancel",
         {InstallerStatus(kInstallerError, "first"), InstallerStatus(kInstallerWarning, "second"),
          InstallerStatus(kInstallerCancel, "third")},
         "ERROR: first\r\nCANCEL: third"},
        {"a cancel alone", {InstallerStatus(kInstallerCancel, "stopped")}, "CANCEL: stopped"},
        {"a late error behind warnings",
         {InstallerStatus(kInstallerWarning, "w1"), InstallerStatus(kInstallerMessage, "m"),
          InstallerStatus(kInstallerError, "late", {108, ""})},
         "ERROR: late"},
    };
    auto& sink = Duvaz::Test::AnalyticsSink::Instance();
    int index = 0;
    for (const Case& c : cases) {
        // The message log is appended to, so one file for all cases would mix their entries.
        const std::string log = Path("messages-" + std::to_string(index++) + ".log");
        InstallerArgs::Set(log.c_str(), 6);
        // A known text shows, for the cases without a failure, that the error message wasn't
        // touched.
        InstallerProgressStatus::SetErrorMessage(0, "before");
        ReportFailedStatuses(c.statuses);
        if (c.reported.empty()) {
            EXPECT_FALSE(std::filesystem::exists(log)) << c.name;
            EXPECT_EQ(InstallerProgressStatus::GetErrorMessage(), "before") << c.name;
            continue;
        }
        std::string written = Zentrova::File::Testing::ReadWhole(log);
        for (char& ch : written) {
            ch = (ch >= '0' && ch <= '9') ? 'D' : ch;
        }
        EXPECT_EQ(written, "\r\n====  Message Log DDDD-DD-DD DD.DD.DD  ====\r\n" + c.reported + "\r\n") << c.name;
        // The failures are joined by CRLF into one text, which serves as both the log entry and
        // the progress status's message.
        EXPECT_EQ(InstallerProgressStatus::GetErrorMessage(), c.reported) << c.name;
    }
    // Each reported failure is an error event of its own, with its id.
    EXPECT_NE(sink.WaitFor({"agent_installer_3_108", "late"}), "");
    // This cancel was built without an id and appears under 100. The 4 stands where an error's
    // event has a 3.
    EXPECT_NE(sink.WaitFor({"agent_installer_4_100", "third"}), "");
}

}  // namespace
