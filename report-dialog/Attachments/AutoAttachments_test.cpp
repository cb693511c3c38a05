/*
 * Checks the log window and the attachments against small log files, with the journal turned off,
 * the clock fixed and process starts faked. The fixture points TMPDIR at a folder of its own, so
 * what AutoAttachments makes lands there and TearDown clears it. The expected extracts are built
 * with the same Line helper that wrote the logs, so they compare byte for byte.
 */
#include "report-dialog/Attachments/AutoAttachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const time_t kNow = 1718452800;  // a fixed clock for the logs

// "Jun 15 11:55:00 host <process>: <message>" for a line secondsAgo before kNow.
std::string Line(int secondsAgo, const std::string& process, const std::string& message) {
    // Local time, because the log parser turns the stamp back with mktime; %2d pads a one-digit
    // day with a blank, which keeps the stamp 15 characters long.
    const time_t when = kNow - secondsAgo;
    struct tm parts = {};
    localtime_r(&when, &parts);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%s %2d %02d:%02d:%02d", kMonths[parts.tm_mon], parts.tm_mday, parts.tm_hour,
             parts.tm_min, parts.tm_sec);
    return std::string(stamp) + " host " + process + ": " + message + "\n";
}

std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The permission bits alone; a path that stat cannot reach gives 0, since status starts zeroed.
uint32_t Mode(const std::string& path) {
    struct stat status = {};
    stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

class Attachments : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so root is taken from pattern only after the
        // call.
        std::string pattern = (fs::temp_directory_path() / "attachments-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        setenv("TMPDIR", root.c_str(), 1);
        // For pid 42, started 300 seconds before kNow, the line of 1700 seconds ago falls outside
        // the window although its pid matches; cron[7] is recent but has neither the pid nor a
        // known name.
        std::ofstream(root / "syslog") << Line(1700, "Duvaz[42]", "an old line of the process")
                                       << Line(250, "Duvaz[42]", "the process speaks")
                                       << Line(200, "cron[7]", "someone else") << Line(100, "zentrova-error[9]", "named");
        std::ofstream(root / "kern.log") << Line(240, "kernel", "Duvaz[42]: segfault at 0 error 4")
                                         << Line(230, "kernel", "usb 1-1: new device");
        // An empty program name makes GetSystemLogData skip the journal and read the file.
        sources.systemLog.journalProgram = "";
        sources.systemLog.filePath = (root / "syslog").string();
        sources.kernelLog.journalProgram = "";
        sources.kernelLog.filePath = (root / "kern.log").string();
        // This folder is never made: the profile must still be written, with its Hardware heading,
        // from a root that has nothing in it.
        sources.profileRoot = (root / "machine").string();
        sources.now = [] { return kNow; };
        sources.processStart = [](uint32_t pid) -> int64_t { return pid == 42 ? kNow - 300 : 0; };
    }
    void TearDown() override {
        unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    fs::path root;
    AttachmentSources sources;
};

TEST(LogWindow, TheProcessAgeWhenItIsShortElseHalfAnHour) {
    // Pid 1 is 300 seconds old, pid 2 has age 0, and any other gets the 0 that stands for a
    // process that is gone.
    auto start = [](uint32_t pid) -> int64_t { return pid == 1 ? kNow - 300 : pid == 2 ? kNow : 0; };
    EXPECT_EQ(LogWindowForProcess(0, kNow, start), 1800);
    EXPECT_EQ(LogWindowForProcess(1, kNow, start), 300);
    EXPECT_EQ(LogWindowForProcess(2, kNow, start), 1800);  // started this second
    EXPECT_EQ(LogWindowForProcess(3, kNow, start), 1800);  // gone
}

TEST_F(Attachments, ThreeFilesInAPrivateFolderAddedOnceAndRemovedAtTheEnd) {
    CReport report;
    report.processId = 42;
    std::string folder;
    {
        // The inner scope ends the object's life, so the check after it sees what the destructor
        // left behind.
        AutoAttachments attachments(sources);
        attachments.AddAutoAttachments(&report);
        ASSERT_EQ(report.FileCount(), 3u);
        EXPECT_EQ(report.FileAt(0), attachments.SystemLogPath());
        EXPECT_EQ(report.FileAt(1), attachments.KernelLogPath());
        EXPECT_EQ(report.FileAt(2), attachments.SystemProfilePath());
        folder = fs::path(attachments.SystemLogPath()).parent_path().string();
        EXPECT_EQ(fs::path(folder).parent_path(), root);
        EXPECT_EQ(Mode(folder), 0700u);
        EXPECT_EQ(fs::path(attachments.SystemLogPath()).filename(), "SystemLog.txt");
        EXPECT_EQ(fs::path(attachments.KernelLogPath()).filename(), "KernelLog.txt");
        EXPECT_EQ(fs::path(attachments.SystemProfilePath()).filename().string().rfind("SystemProfile_", 0), 0u);
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(Mode(report.FileAt(i)), 0600u) << report.FileAt(i);
        }
        // The process started five minutes ago: lines of those minutes, its own and those of this system.
        EXPECT_EQ(Read(attachments.SystemLogPath()),
                  Line(250, "Duvaz[42]", "the process speaks") + Line(100, "zentrova-error[9]", "named"));
        // The kernel's lines only where they name the process or this system.
        EXPECT_EQ(Read(attachments.KernelLogPath()), Line(240, "kernel", "Duvaz[42]: segfault at 0 error 4"));
        EXPECT_EQ(Read(attachments.SystemProfilePath()).rfind("Hardware:\n", 0), 0u);

        // A second run makes nothing again.
        const std::string profile = attachments.SystemProfilePath();
        // The logs are skipped by their stored paths, but the profile path is handed to AddFile
        // again, so a count of 3 also shows that the report does not list it twice.
        attachments.AddAutoAttachments(&report);
        EXPECT_EQ(report.FileCount(), 3u);
        EXPECT_EQ(attachments.GetSystemProfile(), profile);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Attachments, AnUnreadableLogIsAttachedAsItsErrorAndATakenNameGetsAUniqueOne) {
    sources.systemLog.filePath = (root / "missing").string();
    AutoAttachments attachments(sources);
    CReport report;
    LogFilter filter;
    const std::string first = attachments.GetLogFile(sources.systemLog, "SystemLog.txt", filter, 1000);
    // The kernel log is 111 bytes long, in lines of 62 and 49. The last 60 bytes start at 51,
    // inside the first line, so the cut moves on to 62 and leaves the second line whole.
    const std::string second = attachments.GetLogFile(sources.kernelLog, "SystemLog.txt", filter, 60);
    EXPECT_EQ(Read(first).rfind("Error With " + sources.systemLog.filePath + ": Failed to open", 0), 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::path(second).parent_path(), fs::path(first).parent_path());
    EXPECT_EQ(fs::path(second).filename().string().rfind("SystemLog_", 0), 0u);
    EXPECT_EQ(fs::path(second).extension(), ".txt");
    // The extract keeps its last characters from a whole line on.
    EXPECT_EQ(Read(second), Line(230, "kernel", "usb 1-1: new device"));
    attachments.RemoveFiles();
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

}  // namespace
