// The core library's error reports: a program with the set-up done fails in a child process, from
// inside a bundle beside the stub small reporter that the set-up finds by default.
#include "System/Diagnostics/CoreErrorReport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
// g++ 12 warns inside <regex> itself at this optimisation level.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "System/Diagnostics/testdata/ReportFiles.h"

namespace Zentrova::Debug {
namespace {

using ReportFiles::Lines;
using ReportFiles::MatchGolden;
using ReportFiles::ReadFile;

// Goes through the shell so that mkdir -p makes missing parent folders too and accepts ones that
// exist. The path stands in single quotes, so it may hold spaces, as "Ashvale Realms.app" does,
// but not a single quote.
void MakeFolders(const std::string& path) {
    std::system(("mkdir -p '" + path + "'").c_str());
}

// "<root>/CoreProgram.app" holding a copy of the program, and the stub small reporter in
// "<root>/Ashvale Realms.app/Contents/Resources/Faultpost.app", which records its arguments.
class CoreReportFolder {
public:
    // Builds the whole tree before Run is called. Inside the copied bundle the program finds this
    // folder as its base, so the report and the reporter it picks belong to this object alone, and
    // tests don't see each other's files.
    explicit CoreReportFolder(bool withReporter = true, mode_t reporterMode = 0755) {
        char pattern[] = "/tmp/duvaz-core-XXXXXX";
        // mkdtemp writes the chosen name into pattern itself and returns a pointer to it, so
        // pattern must be a writable array and root_ takes a copy.
        root_ = mkdtemp(pattern);
        const std::string macos = root_ + "/CoreProgram.app/Contents/MacOS";
        MakeFolders(macos);
        std::system(("cp '" CORE_REPORT_PROGRAM "' '" + macos + "/CoreProgram'").c_str());
        if (withReporter) {
            const std::string reporter = root_ + "/Ashvale Realms.app/Contents/Resources/Faultpost.app/Contents/MacOS";
            MakeFolders(reporter);
            const std::string program = reporter + "/Faultpost";
            // The stub writes one argument a line to a ".part" file and then renames it. The
            // rename makes args.txt appear complete, so a test polling for it can't read half a
            // list. The temporary stream closes at the end of this statement, before anything runs
            // the script.
            std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << ArgsPath()
                                   << ".part\" && mv \"" << ArgsPath() << ".part\" \"" << ArgsPath() << "\"\n";
            // chmod sets the mode exactly, whatever the umask is, which the 0777 case depends on.
            chmod(program.c_str(), reporterMode);
        }
    }
    ~CoreReportFolder() { std::system(("rm -rf '" + root_ + "'").c_str()); }

    const std::string& Root() const { return root_; }
    std::string Errors() const { return root_ + "/Errors"; }
    std::string ArgsPath() const { return root_ + "/args.txt"; }

    // Runs the program with the mode; its exit status (128 + a signal when one ended it) and output.
    int Run(const std::string& mode, std::string* output = nullptr) const {
        const std::string command = "'" + root_ + "/CoreProgram.app/Contents/MacOS/CoreProgram' " + mode;
        std::string out;
        // Stays -1 when popen fails. WIFEXITED is then false and WTERMSIG gives 127, so Run
        // answers 255, which no test here expects as a status.
        int status = -1;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[256];
            // Reads up to the end of the output before pclose, so the program can't block on a
            // full pipe while this side waits for it to end.
            while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
                out += buffer;
            }
            status = pclose(pipe);
        }
        if (output != nullptr) {
            *output = out;
        }
        // popen runs the command through a shell. Whether the shell is replaced by the program or
        // reports the program's death itself as 128 + signal, the result is the same: an unhandled
        // SIGSEGV (11) gives 139 either way.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::vector<std::string> Reports() const { return ReportFiles::FolderNames(Errors()); }
    // The stub's arguments once it has run; empty when it did not run within waitMs.
    std::vector<std::string> Arguments(int waitMs = 5000) const {
        return ReportFiles::WaitForLines(ArgsPath(), waitMs);
    }

private:
    std::string root_;
};

// Stamp, folders, names, thread ids, addresses, register values and dump lines masked.
std::string Normalize(std::string text, const CoreReportFolder& folder, const std::string& stamp) {
    // Only LF has been taken off the line, so the CR of a CR LF ending is still there. It becomes
    // visible text, "abc\r" turning into "abc<CR>", so that the golden file also checks the line
    // endings.
    if (!text.empty() && text.back() == '\r') {
        text.back() = '<';
        text += "CR>";
    }
    // Searches from the start again after each replacement. This ends because "<ROOT>" doesn't
    // contain the folder's path; an empty search text would be found for ever, so root and stamp
    // must not be empty.
    for (size_t at; (at = text.find(folder.Root())) != std::string::npos;) {
        text.replace(at, folder.Root().size(), "<ROOT>");
    }
    for (size_t at; (at = text.find(stamp)) != std::string::npos;) {
        text.replace(at, stamp.size(), "<STAMP>");
    }
    // Matches on the "<CR>" put in above, so it has to come after that step.
    text = std::regex_replace(text, std::regex("^(User|Computer): +.*<CR>$"), "$1: <NAME><CR>");
    text = std::regex_replace(text, std::regex("Thread:\t0x[0-9a-f]{8}"), "Thread:\t0xTID");
    text = std::regex_replace(text, std::regex("Thread Id: [0-9]+"), "Thread Id: TID");
    text = std::regex_replace(text, std::regex("DBG-ADDR<0x[0-9a-f]+>"), "DBG-ADDR<ADDR>");
    // Addresses first: one made of digits alone would also pass for a register value.
    text = std::regex_replace(text, std::regex("= [0-9A-F]{16}\\)"), "= ADDR)");
    text = std::regex_replace(text, std::regex(" = [0-9a-f]{16}"), " = V");
    // Replaces the whole line, bytes and characters included, since the dumped memory differs from
    // run to run. The line for an unreadable address starts the same way and is masked too.
    text = std::regex_replace(text, std::regex("^[0-9A-F]{16}: .*"), "<DUMP>");
    return text;
}

class CoreReports : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running. The CoreReportTexts tests don't use this
    // fixture, as they call the functions in the test process and start no failing program.
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the thread sanitizer holds signals back from the report's thread stops";
#endif
    }
};

TEST_F(CoreReports, AnAssertionReportMatchesTheGoldenFileAndStartsTheSmallReporter) {
    CoreReportFolder folder;
    EXPECT_EQ(folder.Run("assert"), 1);
    const std::vector<std::string> names = folder.Reports();
    ASSERT_EQ(names.size(), 1u);
    // The stamp has the form "YYYY-MM-DD HH.MM.SS": 10 characters of date, a space and 8 of time
    // make 19.
    const std::string stamp = names[0].substr(0, 19);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2} Error\\.txt")))
        << names[0];
    struct stat info {};
    ASSERT_EQ(stat((folder.Errors() + "/" + names[0]).c_str(), &info), 0);
    // The report may be read and written by its owner only, and the folder below opened by its
    // owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.Errors().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    std::vector<std::string> lines;
    std::string shown;
    for (const std::string& line : Lines(ReadFile(folder.Errors() + "/" + names[0]))) {
        lines.push_back(Normalize(line, folder, stamp));
        shown += lines.back() + "\n";
    }
    const std::vector<std::string> golden = Lines(ReadFile(std::string(CRASH_GOLDEN_FOLDER) + "/core_assert.golden"));
    // Stops here when the golden file is missing or empty, as the comparison would then have
    // nothing to check.
    ASSERT_FALSE(golden.empty());
    EXPECT_TRUE(MatchGolden(golden, 0, lines, 0)) << shown;

    const std::vector<std::string> expected = {folder.Errors() + "/" + names[0]};
    EXPECT_EQ(folder.Arguments(), expected);
}

TEST_F(CoreReports, AFaultIsACrashReportNamedAfterItsException) {
    CoreReportFolder folder;
    // The status is the error record's exit status, 1, and not 139: the fault signal is handled
    // and the process ends by itself after the report.
    EXPECT_EQ(folder.Run("fault"), 1);
    const std::vector<std::string> names = folder.Reports();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find(" Crash.txt"), std::string::npos) << names[0];
    const std::string report = ReadFile(folder.Errors() + "/" + names[0]);
    EXPECT_NE(report.find("EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 0000000000000004\r\n"
                          "Program:\t" + folder.Root() + "/CoreProgram.app\r\n"
                          "Exception:\tEXC_BAD_ACCESS (00000001)\r\n\r\n\r\n\r\nCrashed Thread:\t0x"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("<Veridex.Summary:>\r\nEXC_BAD_ACCESS (00000001) : error 1: EXC_BAD_ACCESS "
                          "KERN_INVALID_ADDRESS 00000001 0000000000000004\r\n<:Veridex.Summary>"),
              std::string::npos);
    EXPECT_NE(report.find("Showing 2 threads...\r\n"), std::string::npos);
    // The registers are those of the faulting instruction, whose bytes the code dump shows.
    EXPECT_NE(report.find("Code: 16 bytes starting at (RIP = "), std::string::npos);
    EXPECT_EQ(folder.Arguments().size(), 1u);
}

TEST_F(CoreReports, AMessageTakesThePlaceOfTheGeneratedOneAndAutoPassesItsOptions) {
    CoreReportFolder folder;
    EXPECT_EQ(folder.Run("message"), 1);
    std::vector<std::string> names = folder.Reports();
    ASSERT_EQ(names.size(), 1u);
    const std::string report = ReadFile(folder.Errors() + "/" + names[0]);
    EXPECT_NE(report.find("critical error:\r\n\r\nno items left\r\nProgram:"), std::string::npos) << report;
    EXPECT_NE(report.find("<Veridex.Summary:>\r\nItems.cpp(17) : error 2: no items left\r\n"), std::string::npos);

    // A second folder keeps this run's report and args.txt apart from those of the first, so the
    // count of one report still holds.
    CoreReportFolder second;
    EXPECT_EQ(second.Run("auto"), 1);
    names = second.Reports();
    ASSERT_EQ(names.size(), 1u);
    const std::vector<std::string> expected = {second.Errors() + "/" + names[0], "-attachment",
                                               "/tmp/core-attachment.log", "-auto"};
    EXPECT_EQ(second.Arguments(), expected);
}

TEST_F(CoreReports, HooksRunInOrderAndASeventeenthIsRefused) {
    CoreReportFolder folder;
    std::string output;
    EXPECT_EQ(folder.Run("hooks", &output), 1);
    // The set-up's three standard hooks take places among the 16, so 13 more fit and the next is
    // refused. A hook taken runs only if its predicate answers true, so the count run can be lower
    // than the count taken.
    EXPECT_EQ(output, "hooks taken 13, seventeenth refused\nhooks ran 12\n");
    EXPECT_EQ(folder.Reports().size(), 1u);
}

TEST_F(CoreReports, NoReporterOrOneOthersMayChangeIsNotStarted) {
    for (const bool unsafe : {false, true}) {
        // The flag also decides whether there is a reporter: false leaves it out, true puts one in
        // that everybody may write to. Neither may be started.
        CoreReportFolder folder(unsafe, 0777);
        EXPECT_EQ(folder.Run("assert"), 1);
        EXPECT_EQ(folder.Reports().size(), 1u);  // the report is written all the same
        // Nothing is expected to arrive, so the wait runs its full length; 300 ms keeps that
        // short.
        EXPECT_TRUE(folder.Arguments(300).empty()) << unsafe;
    }
}

TEST(CoreReportTexts, KindsHeaderTextsRepeatsAndExceptionNames) {
    EXPECT_STREQ(CoreErrorKindText(kCoreAssertionFailure), "Assertion Failure");
    EXPECT_STREQ(CoreErrorKindText(kCoreFatalException), "Fatal Exception");
    EXPECT_STREQ(CoreErrorKindText(7), "Unknown Error");
    char header[128];
    WriteCoreReportHeaderText(header, sizeof(header));  // no set-up in this process
    EXPECT_STREQ(header, "Project: 0\nBuild: 0\nProject Name: \n\n");

    CoreErrorRecord record;
    strcpy(record.text, "A.cpp");
    record.line = 3;
    EXPECT_FALSE(IsRepeatedCoreError(&record));
    // Each call remembers its record, so the same text and line count as a repeat at once, and
    // changing the line from 3 to 4 ends it.
    EXPECT_TRUE(IsRepeatedCoreError(&record));
    record.line = 4;
    EXPECT_FALSE(IsRepeatedCoreError(&record));

    // The message holds the exception, the name of its code where there is one, the code and the
    // address. SIGABRT differs: no code name, and the last field is the signal number, 6, instead
    // of the address 0.
    struct Case {
        int signal;
        int code;
        uintptr_t address;
        const char* name;
        const char* message;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 4, "EXC_BAD_ACCESS (00000001)", "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 0000000000000004"},
        {SIGBUS, BUS_OBJERR, 0x10, "EXC_BAD_ACCESS (00000001)",
         "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 0000000000000010"},
        {SIGILL, ILL_ILLOPN, 0x20, "EXC_BAD_INSTRUCTION (00000002)", "EXC_BAD_INSTRUCTION EXC_I386_INVOP 00000001 0000000000000020"},
        {SIGFPE, FPE_INTDIV, 0x30, "EXC_ARITHMETIC (00000003)", "EXC_ARITHMETIC EXC_I386_DIV 00000001 0000000000000030"},
        {SIGFPE, FPE_FLTINV, 0x30, "EXC_ARITHMETIC (00000003)", "EXC_ARITHMETIC EXC_I386_SSEEXTERR 00000008 0000000000000030"},
        {SIGABRT, SI_TKILL, 0, "EXC_SOFTWARE (00000005)", "EXC_SOFTWARE 00010003 0000000000000006"},
    };
    for (const Case& c : cases) {
        siginfo_t info {};
        info.si_signo = c.signal;
        info.si_code = c.code;
        info.si_addr = reinterpret_cast<void*>(c.address);
        char name[64];
        char message[128];
        DescribeCoreException(c.signal, &info, name, sizeof(name), message, sizeof(message));
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(message, c.message);
    }
}

TEST(CoreReportTexts, TheDumpEndsAtTheFirstLineThatCannotBeRead) {
    const long page = sysconf(_SC_PAGESIZE);
    char* pages = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // Leaves a hole right after the first page, so that reading past its end fails at a known
    // address.
    ASSERT_EQ(munmap(pages + page, page), 0);
    // The text starts 32 bytes before the hole, giving two readable dump lines and an unreadable
    // third. The 14 bytes are 12 of text and two that don't print; the rest of the page is zero,
    // as anonymous mappings start out.
    memcpy(pages + page - 32, "Hello, dump!\x01\x7f", 14);
    char buffer[4096];
    Diagnostics::TextSink out(buffer, sizeof(buffer));
    const uint64_t start = reinterpret_cast<uint64_t>(pages) + page - 32;
    // 1024 bytes would make 64 lines, so a count of three shows that the dump stopped at the hole.
    AppendCoreMemoryDump(&out, start, 1024);
    munmap(pages, page);
    const std::vector<std::string> lines = Lines(out.Text());
    ASSERT_EQ(lines.size(), 3u) << out.Text();
    char address[32];
    snprintf(address, sizeof(address), "%016lX: ", static_cast<unsigned long>(start));
    // The last group, 01 7F 00 00, has no printable byte and shows as four dots.
    EXPECT_EQ(lines[0], std::string(address) + "48 65 6C 6C  6F 2C 20 64  75 6D 70 21  01 7F 00 00  Hello, dump!....\r");
    snprintf(address, sizeof(address), "%016lX: ", static_cast<unsigned long>(start + 32));
    EXPECT_EQ(lines[2], std::string(address) + "<can't read from this address>\r");
}

TEST(CoreReportTexts, TheFirstCandidateBundleWithAProgramWins) {
    char pattern[] = "/tmp/duvaz-bundles-XXXXXX";
    const std::string root = mkdtemp(pattern);
    MakeFolders(root + "/B.app/Contents/MacOS");
    MakeFolders(root + "/A.app/Contents/MacOS");
    // A.app has the folder but no program and Missing.app doesn't exist, so both must be passed
    // over. The program looked for has the bundle's name without ".app".
    std::ofstream(root + "/B.app/Contents/MacOS/B") << "#!/bin/sh\n";
    chmod((root + "/B.app/Contents/MacOS/B").c_str(), 0755);
    const char* candidates[] = {"A.app", "Missing.app", "B.app"};
    char found[1024];
    ASSERT_TRUE(FindFirstBundleExecutable(found, sizeof(found), candidates, 3, root.c_str()));
    EXPECT_EQ(std::string(found), root + "/B.app/Contents/MacOS/B");
    // With a count of 2 the search ends before B.app and finds nothing.
    EXPECT_FALSE(FindFirstBundleExecutable(found, sizeof(found), candidates, 2, root.c_str()));
    std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace Zentrova::Debug
