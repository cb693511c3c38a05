/*
 * Checks the parsing, filtering, reading and cutting of log text declared in SystemLog.h. The
 * tests of pure text build their lines at offsets from a fixed noon in local time, so the results
 * do not depend on the clock of the machine. The tests that need files write logs and small shell
 * scripts into a temporary directory, where a script plays the part of the journal program.
 * Expected texts come mostly from the same line builder as the input, so a kept line has to come
 * back byte for byte.
 */
#include "report-dialog/Attachments/SystemLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A local time as a stamp.
time_t Local(int year, int month, int day, int hour, int minute, int second) {
    struct tm parts = {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time holds on that date; 0 would move the
    // June stamps by an hour in zones that have it.
    parts.tm_isdst = -1;
    return mktime(&parts);
}

const time_t kNow = Local(2024, 6, 15, 12, 0, 0);

// "Jun 15 11:55:00 host <process>: <message>" for a line secondsAgo before kNow.
std::string Line(int secondsAgo, const std::string& process, const std::string& message, time_t now = kNow) {
    // A negative secondsAgo gives a line ahead of now.
    const time_t when = now - secondsAgo;
    struct tm parts = {};
    localtime_r(&when, &parts);
    // A table of its own, because strftime's %b follows the locale while the log's month names are
    // English.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%s %2d %02d:%02d:%02d", kMonths[parts.tm_mon], parts.tm_mday, parts.tm_hour,
             parts.tm_min, parts.tm_sec);
    // An empty process leaves out the whole field, colon included, so the message stands directly
    // behind the host, as in "host --- last message repeated 3 times ---".
    return std::string(stamp) + " host " + (process.empty() ? "" : process + ": ") + message + "\n";
}

// The names have to be given in lower case, as LogFilter holds them; the default age is
// LogFilter's own 1800 seconds.
LogFilter Filter(uint32_t pid, std::vector<std::string> names, bool matchMessage = false, int64_t maxAge = 1800) {
    LogFilter filter;
    filter.pid = pid;
    filter.names = std::move(names);
    filter.matchMessage = matchMessage;
    filter.maxAgeSeconds = maxAge;
    return filter;
}

TEST(LogLine, TheProcessFieldAndItsPid) {
    LogLine line;
    // The process name holds a space and follows two of them, and a second bracketed number stands
    // in the message: only the one before the colon is the pid.
    ASSERT_TRUE(ParseLogLine("Jun 15 11:59:00 myhost  Duvaz Agent[123]: started [7]", kNow, &line));
    EXPECT_EQ(line.stamp, kNow - 60);
    EXPECT_EQ(line.processName, "Duvaz Agent");
    EXPECT_EQ(line.pid, 123u);
    EXPECT_EQ(line.message, " started [7]");
    // A day padded with a space, and a process field without a pid; the kernel's own "[ 1.5]"
    // comes behind the colon and stays in the message.
    ASSERT_TRUE(ParseLogLine("Jun  5 01:02:03 myhost kernel: [ 1.5] usb 1-1: new device", kNow, &line));
    EXPECT_EQ(line.processName, "kernel");
    EXPECT_EQ(line.pid, 0u);
    EXPECT_EQ(line.message, " [ 1.5] usb 1-1: new device");
    ASSERT_TRUE(ParseLogLine("jun 05 01:02:03: no process field", kNow, &line));
    EXPECT_EQ(line.processName, "");
    EXPECT_EQ(line.message, " no process field");
    // In turn: nothing, no stamp, an unknown month, hour 25, missing seconds, and day 0.
    for (const char* bad : {"", "not a stamp at all", "Jux 15 11:59:00 h p: m", "Jun 15 25:00:00 h p: m",
                            "Jun 15 11:59", "Jun 0 11:59:00 h p: m"}) {
        EXPECT_FALSE(ParseLogLine(bad, kNow, &line)) << bad;
    }
}

TEST(LogLine, DecemberLinesReadInJanuaryBelongToLastYear) {
    const time_t newYear = Local(2025, 1, 1, 0, 5, 0);
    LogLine line;
    ASSERT_TRUE(ParseLogLine("Dec 31 23:58:00 host Duvaz[42]: late", newYear, &line));
    // Read as 2025 the stamp would lie almost a year ahead, far more than a day, so it becomes
    // 2024. The line is then 420 seconds old and passes the 1800 second window below.
    EXPECT_EQ(line.stamp, Local(2024, 12, 31, 23, 58, 0));
    EXPECT_EQ(FilterLogLines("Dec 31 23:58:00 host Duvaz[42]: late\n", Filter(42, {}), newYear),
              "Dec 31 23:58:00 host Duvaz[42]: late\n");
    // A line a little ahead of the clock stays in this year (and is too young to keep).
    ASSERT_TRUE(ParseLogLine("Jan  1 00:06:00 host Duvaz[42]: ahead", newYear, &line));
    // One minute ahead is within the day allowed, so the year is not moved back.
    EXPECT_EQ(line.stamp, Local(2025, 1, 1, 0, 6, 0));
}

TEST(LogFilterTest, ProcessModeKeepsWhatTheRulesSay) {
    // Lines without a stamp and "last message repeated" lines share the fate of the line before
    // them, though the latter have a stamp and no pid. The last two lines lie just outside the
    // window, one second too old and five seconds ahead, and no case keeps them.
    const std::string text = Line(100, "Duvaz[123]", "mine") + "  a continuation of it\n" +
                             Line(90, "other[7]", "someone else's") + "  not kept: its line was not\n" +
                             Line(80, "kernel", "no pid: always") +
                             Line(70, "cron[8]", "another") + Line(69, "", "--- last message repeated 3 times ---") +
                             Line(60, "zentrova-error[9]", "by name") +
                             Line(50, "", "--- LAST MESSAGE REPEATED 2 times ---") + "\n\n" +
                             Line(1801, "Duvaz[123]", "too old") + Line(-5, "Duvaz[123]", "ahead of now");
    struct Case {
        const char* name;
        LogFilter filter;
        std::string kept;
    };
    // In the last case pid 7 matches other[7], but that line is 90 seconds old and the window is
    // 85. The kernel line stays for want of a pid, and both repeat lines go with the dropped lines
    // before them, which shows that the upper-case one is recognised too.
    const Case cases[] = {
        {"pid and name", Filter(123, {"zentrova"}),
         Line(100, "Duvaz[123]", "mine") + "  a continuation of it\n" + Line(80, "kernel", "no pid: always") +
             Line(60, "zentrova-error[9]", "by name") + Line(50, "", "--- LAST MESSAGE REPEATED 2 times ---")},
        {"no pid and no name: every line of the window", Filter(0, {}),
         Line(100, "Duvaz[123]", "mine") + "  a continuation of it\n" + Line(90, "other[7]", "someone else's") +
             "  not kept: its line was not\n" + Line(80, "kernel", "no pid: always") + Line(70, "cron[8]", "another") +
             Line(69, "", "--- last message repeated 3 times ---") + Line(60, "zentrova-error[9]", "by name") +
             Line(50, "", "--- LAST MESSAGE REPEATED 2 times ---")},
        {"a shorter window", Filter(7, {}, false, 85), Line(80, "kernel", "no pid: always")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FilterLogLines(text, c.filter, kNow), c.kept) << c.name;
    }
}

TEST(LogFilterTest, MessageModeKeepsLinesThatNameTheProcessOrTheSystem) {
    // 142420 contains the digits 4242 but is another number, so that line goes. The "Code:" line
    // has no stamp and stays with the segfault line before it.
    const std::string text = Line(100, "kernel", "usb 1-1: new high-speed USB device number 4") +
                             Line(90, "kernel", "Duvaz[4242]: segfault at 0 ip 0000 sp 0000 error 4") +
                             "  Code: 48 8b 07\n" + Line(80, "kernel", "Out of memory: Killed process 4242 (x)") +
                             Line(75, "kernel", "pid 142420 ended") + Line(70, "kernel", "zentrova: module loaded") +
                             Line(60, "kernel", "--- last message repeated 2 times ---");
    EXPECT_EQ(FilterLogLines(text, Filter(4242, {"zentrova", "duvaz"}, true), kNow),
              Line(90, "kernel", "Duvaz[4242]: segfault at 0 ip 0000 sp 0000 error 4") + "  Code: 48 8b 07\n" +
                  Line(80, "kernel", "Out of memory: Killed process 4242 (x)") +
                  Line(70, "kernel", "zentrova: module loaded") +
                  Line(60, "kernel", "--- last message repeated 2 times ---"));
}

TEST(LogFilterTest, MessageModeWithoutAProcessKeepsTheSystemsNamesOnly) {
    const std::string text = Line(90, "kernel", "Duvaz[4242]: segfault") + Line(80, "kernel", "usb: new device");
    EXPECT_EQ(FilterLogLines(text, Filter(0, {"duvaz"}, true), kNow), Line(90, "kernel", "Duvaz[4242]: segfault"));
    // With neither pid nor names, message mode keeps nothing, whereas process mode keeps the whole
    // window.
    EXPECT_EQ(FilterLogLines(text, Filter(0, {}, true), kNow), "");
}

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable string,
        // which then holds the directory's path.
        std::string pattern = (fs::temp_directory_path() / "system-log-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string Write(const std::string& name, const std::string& text, bool program = false) {
        const fs::path path = root / name;
        // Binary, and a temporary stream: it is closed at the end of the statement, so the text is
        // written out before a script is run.
        std::ofstream(path, std::ios::binary) << text;
        if (program) {
            fs::permissions(path, fs::perms::owner_all);
        }
        return path.string();
    }
    // A journal program that records its arguments and prints text.
    std::string Journal(const std::string& text, int status = 0) {
        // Both file names are fixed, so a later call replaces the program and text of the earlier
        // one, and the path returned stays the same.
        Write("journal.txt", text);
        return Write("journalctl",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root / "arguments.txt").string() + "'\ncat '" +
                         (root / "journal.txt").string() + "'\nexit " + std::to_string(status) + "\n",
                     true);
    }
    std::string Read(const std::string& name) {
        std::ifstream in(root / name);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path root;
};

TEST_F(LogFiles, AFileTailWithoutItsNulBytesOrTheReasonItCannotBeRead) {
    std::string text;
    // The length 14 is given because the text holds a NUL. The last 6 bytes are "89", the NUL and
    // "abc"; the NUL is dropped after the cut, which leaves 5.
    EXPECT_TRUE(ReadLogFileTail(Write("log", std::string("0123456789\0abc", 14)), 6, &text));
    EXPECT_EQ(text, "89abc");
    const std::string missing = (root / "missing.log").string();
    EXPECT_FALSE(ReadLogFileTail(missing, 100, &text));
    EXPECT_EQ(text, "Error With " + missing + ": Failed to open \"" + missing + "\" (2 : " + strerror(2) + ")\n");
}

TEST_F(LogFiles, TheJournalFirstThenTheFile) {
    const std::string lines = Line(60, "Duvaz[5]", "from the journal") + Line(50, "other[6]", "not this");
    LogSource source;
    source.label = "System Log";
    source.journalProgram = Journal(lines);
    source.journalArguments = {"--output=short"};
    source.filePath = Write("syslog", Line(40, "Duvaz[5]", "from the file"));
    const LogFilter filter = Filter(5, {});
    EXPECT_EQ(GetSystemLogData(source, filter, 1000, kNow), Line(60, "Duvaz[5]", "from the journal"));
    // The start is now less the filter's maximum age, added behind the source's own arguments.
    EXPECT_EQ(Read("arguments.txt"), "--output=short\n--since=@" + std::to_string(kNow - 1800) + "\n");

    // A journal that fails, or gives nothing, leaves the file to speak.
    source.journalProgram = Journal(lines, 1);
    // This journal prints a matching line and then exits with 1, so its output must not be used.
    EXPECT_EQ(GetSystemLogData(source, filter, 1000, kNow), Line(40, "Duvaz[5]", "from the file"));
    source.journalProgram = Journal("");
    EXPECT_EQ(GetSystemLogData(source, filter, 1000, kNow), Line(40, "Duvaz[5]", "from the file"));
    // Nothing kept: the source that was read says so.
    EXPECT_EQ(GetSystemLogData(source, Filter(99, {}, true), 1000, kNow), source.filePath + ": No recent entries.\n");
    // Neither readable: the file's error; an empty journal with no file is "no entries".
    source.filePath = (root / "missing").string();
    // The journal ran and exited with 0, so it counts as read although it gave nothing, and the
    // answer names it instead of the file's error.
    EXPECT_EQ(GetSystemLogData(source, filter, 1000, kNow), source.journalProgram + ": No recent entries.\n");
    source.journalProgram = (root / "no-journal").string();
    // rfind from position 0 finds the text only at the very start, so the rest of the error
    // message is left open.
    EXPECT_EQ(GetSystemLogData(source, filter, 1000, kNow).rfind("Error With " + source.filePath + ": Failed to open", 0),
              0u);
}

TEST_F(LogFiles, AJournalThatDoesNotEndIsStopped) {
    // exec puts sleep in the place of the shell, so the process that is killed is the one that
    // would have gone on for 30 seconds.
    const std::string program = Write("stuck", "#!/bin/sh\necho one line\nexec sleep 30\n", true);
    std::string text = "untouched";
    EXPECT_FALSE(ReadJournal(program, {}, 1000, 200, &text));
    // The line printed before the time ran out is not handed over.
    EXPECT_EQ(text, "untouched");
    // The journal's output keeps its last bytes.
    const std::string chatty = Write("chatty", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' a\necho end\n", true);
    ASSERT_TRUE(ReadJournal(chatty, {}, 10, 10000, &text));
    // Ten bytes: the last six of 300000 letters and the four of "end" with its LF.
    EXPECT_EQ(text, "aaaaaaend\n");
}

TEST(LastCharactersTest, AnExtractStartsWithAWholeLine) {
    // The last 12 bytes are "econd", LF, "third", LF; moving behind the first LF drops the broken
    // line.
    EXPECT_EQ(LastCharacters("first line\nsecond\nthird\n", 12), "third\n");
    EXPECT_EQ(LastCharacters("short", 12), "short");
    EXPECT_EQ(LastCharacters("no line ends here", 0), "no line ends here");
    EXPECT_EQ(LastCharacters("no line ends here", 4), "here");
    EXPECT_EQ(LastCharacters("one long line\n", 5), "line\n");
    // The last 3 bytes start with the second half of a character, so the cut moves on by one byte
    // and 2 are left.
    EXPECT_EQ(LastCharacters("\xC3\xA9\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");  // never half a character
}

}  // namespace
