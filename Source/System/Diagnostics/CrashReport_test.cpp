/*
 * Tests the report file together with the code around it: signal texts, the search for the report
 * application, its launch, and the installing of the crash handler. The report tests share a
 * fixture that points the errors folder into a temporary folder, write real reports through
 * WriteCrashReport and compare the bytes read back. The two info callbacks stand in for a host
 * program and drive the optional blocks both ways. The launch and install tests start child
 * processes and judge them by exit status, which keeps signal handlers and tracing out of the test
 * runner.
 */
#include "System/Diagnostics/CrashReport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "System/Debug/Assert.h"
#include "System/Diagnostics/CrashReporter.h"
#include "System/Diagnostics/testdata/ReportFiles.h"

namespace Zentrova::Diagnostics {
namespace {

using ReportFiles::ReadFile;

class TempFolder {
public:
    TempFolder() {
        // A writable array, because mkdtemp replaces the X characters in place and returns the
        // same buffer.
        char pattern[] = "/tmp/duvaz-report-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // The single quotes keep the shell from splitting the path; the folder goes with everything
    // the test left in it.
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A bundle "<folder>/<name>" whose program has the mode.
std::string MakeBundle(const std::string& folder, const std::string& name, mode_t mode) {
    const std::string bundle = folder + "/" + name;
    mkdir(bundle.c_str(), 0755);
    mkdir((bundle + "/Contents").c_str(), 0755);
    mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
    // Drops the four characters of ".app", so "Zentrova Error.app" holds a program called
    // "Zentrova Error".
    const std::string program = bundle + "/Contents/MacOS/" + name.substr(0, name.size() - 4);
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    // The stream creates the file without execute bits, and chmod, unlike a creation mode, is not
    // reduced by the umask.
    chmod(program.c_str(), mode);
    return bundle;
}

// Checks what a callback may rely on (open file, flag 0, path already set), then fills the fields
// whose blocks the first report is expected to hold.
void AgentLikeInfo(CrashReportInfo* info, CrashReportWriter* writer, int32_t* flag) {
    EXPECT_TRUE(writer->IsOpen());
    EXPECT_EQ(*flag, 0);
    EXPECT_STREQ(info->reportPath, writer->Path());
    info->projectId = 127;
    strcpy(info->executable, "Duvaz");
    strcpy(info->buildNumber, "Development Build");
    strcpy(info->module, "Duvaz");
    info->priority = -1;
    info->platform = 2;
}

// The counterpart: projectId and the executable, module and build texts keep their defaults, so
// their blocks must be absent. Issue type 1 drops that block, and platform 7 is outside the table
// and must read "None".
void LanguageNoIssueType(CrashReportInfo* info, CrashReportWriter*, int32_t*) {
    strcpy(info->language, "enUS");
    info->issueTypeWord = 1;
    info->priority = 1;
    info->platform = 7;
}

class CrashReportFile : public ::testing::Test {
protected:
    // "Errors" is not created here, so the writer has to make it and its mode can be tested.
    void SetUp() override { Debug::SetErrorsFolder((folder.Path() + "/Errors").c_str()); }
    // Runs before the folder member is destroyed, so the setting does not outlive the directory it
    // names.
    void TearDown() override { Debug::SetErrorsFolder(nullptr); }
    TempFolder folder;
};

TEST(CrashReportNames, TablesAndBuildCode) {
    EXPECT_EQ(MakeBuildCode(13, 0), 19130011);
    // Shows both remainders at work: 113 counts as 13 and 12 as 2, giving 1302, 13020, 1913020,
    // 1913021 and finally 19130211.
    EXPECT_EQ(MakeBuildCode(113, 12), 19130211);
    EXPECT_STREQ(PlatformName(0), "All");
    EXPECT_STREQ(PlatformName(1), "All PC");
    EXPECT_STREQ(PlatformName(2), "All Mac");
    EXPECT_STREQ(PlatformName(-1), "None");
    EXPECT_STREQ(PriorityName(0), "1 - Critical");
    EXPECT_STREQ(PriorityName(3), "4 - Reminder");
    EXPECT_STREQ(PriorityName(-1), "None");
    char path[128];
    ASSERT_TRUE(MakeStampedReportPath("/x/Errors/Crash.txt", path, sizeof(path)));
    // The two calls agree even if the second changes in between, because the stamp is kept after
    // it is first made.
    EXPECT_EQ(std::string(path), std::string("/x/Errors/") + GetCrashReportStamp() + " Crash.txt");
    EXPECT_EQ(strlen(GetCrashReportStamp()), 19u);
    // The full text is 10 + 19 + 1 + 9 = 39 characters, so 20 bytes cannot hold it.
    EXPECT_FALSE(MakeStampedReportPath("/x/Errors/Crash.txt", path, 20));
}

TEST(CrashReportNames, SignalTextsFollowTheExceptionNames) {
    // One row per signal and code. Addresses are padded to eight hex digits and grow when longer.
    // A SIGSEGV sent by another process (SI_USER) keeps its signal name and plain text, since no
    // memory access of this program failed.
    struct Case {
        int signal;
        int code;
        uint64_t address;
        int32_t sender;
        const char* name;
        const char* reason;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 4, 0, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000004"},
        {SIGSEGV, SEGV_ACCERR, 0x7F0012345678, 0, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE at 0x7F0012345678"},
        {SIGBUS, BUS_ADRERR, 16, 0, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS at 0x00000010"},
        {SIGILL, ILL_ILLOPN, 0, 0, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"},
        {SIGILL, ILL_PRVOPC, 0, 0, "EXC_BAD_INSTRUCTION", "0x0000000000000005"},
        {SIGFPE, FPE_INTDIV, 0, 0, "EXC_ARITHMETIC", "EXC_I386_DIV"},
        {SIGFPE, FPE_INTOVF, 0, 0, "EXC_ARITHMETIC", "EXC_I386_INTO"},
        {SIGSEGV, SI_USER, 0, 99, "SIGSEGV", "Segmentation fault"},
        {SIGTRAP, 1, 0, 0, "SIGTRAP", "Trace/breakpoint trap"},
        {SIGABRT, SI_TKILL, 0, 0, "SIGABRT", "Aborted"},
    };
    for (const Case& c : cases) {
        Platform::SignalEvent event;
        event.signal = c.signal;
        event.code = c.code;
        event.address = c.address;
        event.senderPid = c.sender;
        char name[32];
        char reason[256];
        DescribeSignal(name, sizeof(name), reason, sizeof(reason), event);
        EXPECT_STREQ(name, c.name) << c.signal << "/" << c.code;
        EXPECT_STREQ(reason, c.reason) << c.signal << "/" << c.code;
    }
    char name[32];
    // SIGUSR1 has no name in the table and comes out as its decimal number, 10 on Linux; an
    // unknown exception type below comes out as eight hex digits instead.
    SignalName(name, sizeof(name), SIGUSR1);
    EXPECT_STREQ(name, "10");
    SignalName(name, sizeof(name), SIGTERM);
    EXPECT_STREQ(name, "SIGTERM");
    ExceptionTypeName(name, sizeof(name), 11);
    EXPECT_STREQ(name, "0x0000000B");
}

TEST_F(CrashReportFile, BlocksInOrderAndPrivateFilesWithAnOwnNameForEachReport) {
    CrashInfo crash;
    crash.name = "SIGQUIT";
    crash.reason = "Quit from tester[42]";
    // No crashed thread, so the HashBlock and Assertion values hold no trace and can be compared
    // byte for byte.
    crash.thread = 0;
    CrashReportInfo first;
    ASSERT_TRUE(WriteCrashReport(&AgentLikeInfo, &crash, &first));
    const std::string text = ReadFile(first.reportPath);
    // Lines inside a value end in LF and the block adds CR LF, hence the "\n\r\n" before some
    // closing tags. The text stops at "Thread 0x" because the thread id differs from run to run.
    const std::string expected =
        "<Veridex.ProjectId:>\r\n127\r\n<:Veridex.ProjectId>\r\n\r\n"
        "<Executable:>\r\nDuvaz\r\n<:Executable>\r\n\r\n"
        "<Veridex.Module:>\r\nDuvaz\r\n<:Veridex.Module>\r\n\r\n"
        "<Veridex.BuildNumber:>\r\nDevelopment Build\r\n<:Veridex.BuildNumber>\r\n\r\n"
        "<Veridex.Platform:>\r\nAll Mac\r\n<:Veridex.Platform>\r\n\r\n"
        "<Veridex.IssueType:>\r\nException\r\n<:Veridex.IssueType>\r\n\r\n"
        "<Veridex.Priority:>\r\nNone\r\n<:Veridex.Priority>\r\n\r\n"
        "<Veridex.HashBlock:>\r\nMac\nSIGQUIT\nQuit from tester[42]\n" +
        std::string(80, '=') +
        "\n\r\n<:Veridex.HashBlock>\r\n\r\n"
        "<Veridex.Summary:>\r\nQuit from tester[42]\n\r\n<:Veridex.Summary>\r\n\r\n"
        "<Veridex.Assertion:>\r\nQuit from tester[42]\n\r\n<:Veridex.Assertion>\r\n\r\n"
        "Thread 0x";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    // The line break in front proves that the block starts on a line of its own after the raw
    // traces.
    EXPECT_NE(text.find("\n<Veridex.DebugModules:>\r\n0x"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(stat(first.reportPath, &info), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((folder.Path() + "/Errors").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The second report of the run keeps the stamp but has a name of its own; the first stays.
    CrashReportInfo second;
    ASSERT_TRUE(WriteCrashReport(&LanguageNoIssueType, &crash, &second));
    // The number is exactly 2 because the fixture's folder is new for this test and holds just the
    // first report.
    EXPECT_EQ(std::string(second.reportPath),
              folder.Path() + "/Errors/" + GetCrashReportStamp() + " Crash 2.txt");
    EXPECT_EQ(ReadFile(first.reportPath), text);
    const std::string other = ReadFile(second.reportPath);
    EXPECT_EQ(other.find("Veridex.ProjectId"), std::string::npos);
    EXPECT_EQ(other.find("<Executable:>"), std::string::npos);
    EXPECT_EQ(other.find("Veridex.IssueType"), std::string::npos);
    EXPECT_NE(other.find("<Veridex.Platform:>\r\nNone\r\n"), std::string::npos);
    EXPECT_NE(other.find("<Veridex.Priority:>\r\n2 - High\r\n"), std::string::npos);
    EXPECT_NE(other.find("<Veridex.Language:>\r\nenUS\r\n<:Veridex.Language>"), std::string::npos);
}

TEST_F(CrashReportFile, TheCallingThreadsTraceAndRegistersWhenItIsTheCrashedOne) {
    // Leftover snapshots could include this thread and would be used instead; without them the
    // report has to walk the running stack and read the running registers.
    ClearThreadSnapshots();
    CrashInfo crash;
    crash.name = "X";
    crash.reason = "Y";
    crash.thread = Platform::CurrentThreadKernelId();
    CrashReportInfo report;
    // Also covers a missing callback: the report is still written, with the default identity
    // fields.
    ASSERT_TRUE(WriteCrashReport(nullptr, &crash, &report));
    const std::string text = ReadFile(report.reportPath);
    // The frame of this very test must appear by name, which shows that the walk reached the
    // caller of WriteCrashReport.
    EXPECT_NE(text.find("CrashReportFile_TheCallingThreadsTraceAndRegistersWhenItIsTheCrashedOne_Test::TestBody()"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("       rax : 0x"), std::string::npos);
}

TEST_F(CrashReportFile, NoReportWhenTheFolderCannotBeMade) {
    // A plain file as the parent makes creating the folder fail for any user, whereas removed
    // permissions would not stop root.
    const std::string file = folder.Path() + "/plain";
    std::ofstream(file) << "x";
    Debug::SetErrorsFolder((file + "/Errors").c_str());
    CrashInfo crash;
    CrashReportInfo report;
    EXPECT_FALSE(WriteCrashReport(&AgentLikeInfo, &crash, &report));
    // A null crash is refused before the folder or the file is touched.
    EXPECT_FALSE(WriteCrashReport(&AgentLikeInfo, nullptr, &report));
}

TEST(CrashReporterSearch, OnlyTheFixedPlaceAndOnlyASafeProgram) {
    TempFolder folder;
    const std::string base = folder.Path() + "/base";
    mkdir(base.c_str(), 0755);
    mkdir((base + "/Contents").c_str(), 0755);
    mkdir((base + "/Contents/MacOS").c_str(), 0755);
    CrashReporter reporter;
    reporter.SetSearchFlags(true, true);
    // Under Contents/MacOS and in the parent folder: not looked at.
    MakeBundle(base + "/Contents/MacOS", "Zentrova Error.app", 0755);
    MakeBundle(folder.Path(), "Zentrova Error.app", 0755);
    // Both bundles made so far lie one level off the fixed place, one too deep and one too high,
    // so a search that wanders would find one of them.
    EXPECT_FALSE(reporter.FindReportApplication(base.c_str(), "Zentrova Error.app"));
    // A program others may change, or one that is not executable: refused.
    const std::string bundle = MakeBundle(base, "Zentrova Error.app", 0777);
    chmod((bundle + "/Contents/MacOS/Zentrova Error").c_str(), 0777);
    EXPECT_FALSE(reporter.FindReportApplication(base.c_str(), "Zentrova Error.app"));
    // Others can no longer write to the program, but nobody may execute it either.
    chmod((bundle + "/Contents/MacOS/Zentrova Error").c_str(), 0644);
    EXPECT_FALSE(reporter.FindReportApplication(base.c_str(), "Zentrova Error.app"));
    chmod((bundle + "/Contents/MacOS/Zentrova Error").c_str(), 0755);
    // The program itself is acceptable now; the bundle folder is open to others, who could put a
    // different program in its place.
    chmod(bundle.c_str(), 0777);
    EXPECT_FALSE(reporter.FindReportApplication(base.c_str(), "Zentrova Error.app"));
    chmod(bundle.c_str(), 0755);
    // The trailing '/' on the base must not show up as a double slash in the stored paths, which
    // are compared with the bundle path next.
    ASSERT_TRUE(reporter.FindReportApplication((base + "/").c_str(), "Zentrova Error.app"));
    EXPECT_EQ(reporter.State().reportApplicationPath, bundle);
    EXPECT_EQ(reporter.State().reportExecutable, bundle + "/Contents/MacOS/Zentrova Error");
    // A refused path leaves the one found before in place.
    EXPECT_FALSE(reporter.TrySetReportApplication((bundle + "/missing.app").c_str()));
    EXPECT_EQ(reporter.State().reportApplicationPath, bundle);
}

TEST(CrashReporterLaunch, ArgumentsAndRefusals) {
    CrashHandlerState state;
    const char* arguments[kMaxLaunchArguments];
    // The default state gives the shortest list: the report path first, then "-simple".
    size_t n = BuildReportArguments(state, "/e/r.txt", arguments, kMaxLaunchArguments);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(arguments[0], "/e/r.txt");
    EXPECT_STREQ(arguments[1], "-simple");
    state.autoSubmit = true;
    state.attachments = {"/a", "/b"};
    n = BuildReportArguments(state, "/e/r.txt", arguments, kMaxLaunchArguments);
    // Each attachment takes two entries, a flag and its path, so two of them and "-auto" bring the
    // count from 2 to 7.
    const std::vector<std::string> want = {"/e/r.txt", "-simple", "-auto", "-attachment", "/a", "-attachment", "/b"};
    ASSERT_EQ(n, want.size());
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(arguments[i], want[i]);
    }
    // Twenty attachments would need 3 + 40 = 43 entries; the count has to stop at the array's
    // size.
    state.attachments.assign(20, "/many");
    EXPECT_EQ(BuildReportArguments(state, "/e/r.txt", arguments, kMaxLaunchArguments), kMaxLaunchArguments);

    TempFolder folder;
    const std::string bundle = MakeBundle(folder.Path(), "Zentrova Error.app", 0755);
    CrashHandlerState launch;
    // The program passes the check, so the refusals that follow are due to the report info and not
    // to the program.
    ASSERT_TRUE(CheckReportProgram(bundle.c_str(), &launch.reportExecutable));
    CrashReportInfo info;
    strcpy(info.reportPath, (folder.Path() + "/report.txt").c_str());
    EXPECT_FALSE(LaunchReportApplication(launch, nullptr));
    EXPECT_FALSE(LaunchReportApplication(launch, &info));  // projectId -1
    info.projectId = 127;
    strcpy(info.reportPath, folder.Path().c_str());
    EXPECT_FALSE(LaunchReportApplication(launch, &info));  // the report is a folder
}

TEST(CrashReporterLaunch, AProgramThatCannotRunEndsItsChildWithOne) {
    TempFolder folder;
    const std::string file = folder.Path() + "/not-a-program";
    // Executable by its mode but in no format the kernel can run, so the child starts and the
    // failure shows up only in its exit status.
    std::ofstream(file) << "no shebang, no binary";
    chmod(file.c_str(), 0755);
    const char* arguments[] = {"x"};
    const int32_t pid = StartProgram(file.c_str(), arguments, 1);
    ASSERT_GT(pid, 0);
    int status = 0;
    // Also collects the child, so it does not stay behind as a zombie.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Only needed as a handler to install; no test here raises a crash signal to reach it.
int32_t Handled(const CrashInfo*) {
    return 0;
}

// In a child: whether the handler went in (0 installed, 1 not) under a tracer or when disabled.
int InstallInChild(bool traced, bool disabled) {
    // Signal handlers and tracing belong to a process, so each case gets its own child and the
    // runner keeps its state.
    const pid_t child = fork();
    if (child == 0) {
        if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            // A status of its own, so a system that forbids tracing is not mistaken for a handler
            // that was refused.
            _exit(3);
        }
        // _exit skips the exit handlers and output buffers the child inherited from the test
        // runner, which would otherwise run or print twice.
        _exit(InstallCrashHandler(&Handled, disabled) && IsCrashHandlerInstalled() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal, or one merely stopped under tracing, gives -1, which matches none
    // of the expected results.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CrashHandlerInstall, NothingUnderADebuggerOrWhenTheUserDisabledIt) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer keeps its own signal handling";
#endif
    // The plain case comes first as the control: without it, the two refusals could just mean that
    // installing fails everywhere.
    EXPECT_EQ(InstallInChild(false, false), 0);
    EXPECT_EQ(InstallInChild(true, false), 1);
    EXPECT_EQ(InstallInChild(false, true), 1);
}

}  // namespace
}  // namespace Zentrova::Diagnostics
