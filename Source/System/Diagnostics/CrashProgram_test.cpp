// The crash path end to end: a program that crashes on demand runs in a child process with the
// crash reporter armed and a stub report application that records its argument vector.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

namespace {

using ReportFiles::Lines;
using ReportFiles::MatchGolden;
using ReportFiles::ReadFile;

// A temporary folder with the stub report application "Zentrova Error.app" beside an errors folder.
class CrashFolder {
public:
    // Builds the bundle the program will look for. The errors folder is only named here and left
    // for the child to create, so its mode can be tested.
    CrashFolder() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/duvaz-crash-XXXXXX";
        root_ = mkdtemp(pattern);
        base_ = root_ + "/base";
        errors_ = root_ + "/errors";
        mkdir(base_.c_str(), 0755);
        const std::string bundle = base_ + "/Zentrova Error.app";
        mkdir(bundle.c_str(), 0755);
        mkdir((bundle + "/Contents").c_str(), 0755);
        mkdir((bundle + "/Contents/MacOS").c_str(), 0755);
        const std::string program = bundle + "/Contents/MacOS/Zentrova Error";
        // The stub prints its own path and each argument on a line of its own. It writes to a
        // ".part" file and renames it, so a waiting reader never finds half a list. The temporary
        // stream is closed at the end of the statement, before the script can be run.
        std::ofstream(program) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << ArgsPath()
                               << ".part\" && mv \"" << ArgsPath() << ".part\" \"" << ArgsPath() << "\"\n";
        chmod(program.c_str(), 0755);
    }
    ~CrashFolder() { std::system(("rm -rf '" + root_ + "'").c_str()); }

    const std::string& Base() const { return base_; }
    const std::string& Errors() const { return errors_; }
    std::string ArgsPath() const { return root_ + "/args.txt"; }

    std::vector<std::string> Reports() const { return ReportFiles::FolderNames(errors_); }
    // Takes the first name in the folder; without a report the text is empty and the comparisons
    // on it fail.
    std::string Report() const {
        const auto names = Reports();
        return names.empty() ? std::string() : ReadFile(errors_ + "/" + names.front());
    }
    // The stub's argument vector, once it has run.
    std::vector<std::string> Arguments() const { return ReportFiles::WaitForLines(ArgsPath(), 5000); }

private:
    std::string root_;
    std::string base_;
    std::string errors_;
};

struct ChildRun {
    // A program killed by SIGSEGV (11) gives 139. It stays -1 when the pipe could not be made.
    int status = -1;  // the exit status, or 128 + a signal
    pid_t pid = 0;
};

// Starts the crash program; the optional signal goes to it once it is armed (after an optional wait).
ChildRun RunProgram(const CrashFolder& folder, const std::string& mode, bool autoSubmit,
               const std::vector<std::string>& attachments = {}, int signal = 0, int waitMs = 0) {
    // The child's standard output comes back through this pipe and tells when the program is
    // armed: the read below blocks until something is printed or the output is closed.
    int out[2];
    if (pipe(out) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Descriptor 1 now leads to the pipe, so both original ends can be closed.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> args = {CRASH_PROGRAM, folder.Errors(), folder.Base(), autoSubmit ? "1" : "0", mode};
        args.insert(args.end(), attachments.begin(), attachments.end());
        std::vector<char*> argv;
        for (std::string& a : args) {
            // The pointers lead into the strings of args, which must not change from here until
            // execv.
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(CRASH_PROGRAM, argv.data());
        // Reached only when execv failed. _exit leaves the exit handlers and buffered output
        // copied from the test process alone.
        _exit(127);
    }
    // Without this the parent would itself keep the pipe open, and the read would not end if the
    // child died before printing.
    close(out[1]);
    char ready[16] = {};
    const ssize_t got = read(out[0], ready, sizeof(ready) - 1);
    // A count of 0 means that the child closed its output without a word. It may be gone, so no
    // signal is sent.
    if (signal != 0 && got > 0) {
        // Gives the program time to reach the state the mode asks for, after it has reported
        // ready.
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        kill(pid, signal);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Closed only after the child has ended: a later write to a pipe without a reader would kill
    // it with SIGPIPE.
    close(out[0]);
    ChildRun run;
    run.pid = pid;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The text of one block.
std::string Block(const std::string& report, const std::string& name) {
    // The line end before the closing marker belongs to the marker, so the result holds only what
    // the block itself wrote. A missing block or marker gives a text that shows up in the failed
    // comparison.
    const std::string open = "<" + name + ":>\r\n";
    const std::string close = "\r\n<:" + name + ">\r\n\r\n";
    const size_t begin = report.find(open);
    if (begin == std::string::npos) {
        return "<missing>";
    }
    const size_t end = report.find(close, begin);
    return end == std::string::npos ? "<unclosed>" : report.substr(begin + open.size(), end - begin - open.size());
}

// The name the crash handler should show for the sender, since the test process sends the signals.
std::string SelfName() {
    char path[1024];
    // readlink adds no terminator, so one byte is kept free for it. On failure the result is -1
    // and the name becomes empty.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    path[n > 0 ? n : 0] = '\0';
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Addresses, thread ids, offsets, build ids and register values masked; CR shown as "<CR>".
std::string Normalize(const std::string& line, const CrashFolder& folder) {
    std::string text = line;
    // Makes the carriage return visible, so the golden file can tell lines that end with one from
    // those that do not.
    if (!text.empty() && text.back() == '\r') {
        text.back() = '<';
        text += "CR>";
    }
    size_t at;
    // Ends because the replacement does not contain the path again.
    while ((at = text.find(CRASH_PROGRAM)) != std::string::npos) {
        text.replace(at, strlen(CRASH_PROGRAM), "<PROGRAM>");
    }
    while ((at = text.find(folder.Errors())) != std::string::npos) {
        text.replace(at, folder.Errors().size(), "<ERRORS>");
    }
    // Thread ids have eight digits like register values. Masked first under a name of their own,
    // they are out of reach of the last rule.
    text = std::regex_replace(text, std::regex("Thread 0x[0-9A-F]{8}"), "Thread 0xTID");
    // Must come before the rule for eight digits, which would otherwise match the first half of a
    // full address.
    text = std::regex_replace(text, std::regex("0x[0-9A-F]{16}"), "0xADDR");
    text = std::regex_replace(text, std::regex(" \\+ [0-9]+"), " + N");
    text = std::regex_replace(text, std::regex("\\[\\+0x[0-9A-F]+\\]"), "[+0xN]");
    text = std::regex_replace(text, std::regex("<[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}>"),
                              "<UUID>");
    text = std::regex_replace(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}"), "<STAMP>");
    // Only lines shaped like a register dump lose their eight-digit values. Elsewhere such a
    // value, for example a fault address in the reason, stays and is compared.
    if (text.find(" : 0x") != std::string::npos) {
        text = std::regex_replace(text, std::regex("0x[0-9A-F]{8}"), "0xV");
    }
    return text;
}

// Frame lines of the program's own image: its offset for addr2line and the symbol we showed.
struct OwnFrame {
    // Hexadecimal digits without the leading 0x.
    std::string offset;
    std::string symbol;
};
std::vector<OwnFrame> OwnFrames(const std::string& text) {
    std::vector<OwnFrame> frames;
    // The symbol group is lazy, so a distance such as " + 12" falls into the second group and is
    // dropped: "Foo + 12 [+0x1A2B]" gives the symbol "Foo" and the offset "1A2B".
    const std::regex line("^ *[0-9]+ 0x[0-9A-F]{16} \"zentrova_crash_program\" +(.+?)( \\+ [0-9]+)? \\[\\+0x([0-9A-F]+)\\]$");
    for (const std::string& l : Lines(text)) {
        std::smatch match;
        if (std::regex_match(l, match, line)) {
            frames.push_back({match[3].str(), match[1].str()});
        }
    }
    return frames;
}

// addr2line's function for each offset, in one run (without inlining: two lines an address).
std::vector<std::string> Addr2Line(const std::vector<OwnFrame>& frames) {
    // -f prints the function's name ahead of the source position and -C demangles it, to match the
    // names in the report.
    std::string command = std::string("addr2line -f -C -e '") + CRASH_PROGRAM + "'";
    for (const OwnFrame& frame : frames) {
        command += " 0x" + frame.offset;
    }
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    std::vector<std::string> functions;
    const std::vector<std::string> lines = Lines(out);
    // Keeps the first line of each pair: 30 frames give 60 lines and 30 names. If the tool cannot
    // be run the result is empty, and the caller's size check fails.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
        functions.push_back(lines[i]);
    }
    return functions;
}

class CrashProgram : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // A skip in SetUp also keeps the test's body from running.
        GTEST_SKIP() << "the thread sanitizer holds signals back from the crash handler";
#endif
    }
    // New for each test, so one test's reports and arguments cannot show up in another.
    CrashFolder folder;
};

TEST_F(CrashProgram, BadAccessReportMatchesTheGoldenFileAndStartsTheApplication) {
    const ChildRun run = RunProgram(folder, "read4", true, {"/tmp/first.log", "/tmp/second.log"});
    // A plain exit status of 1: the process ended by exiting. Death by the fault signal itself
    // would show as 139.
    EXPECT_EQ(run.status, 1);
    const auto names = folder.Reports();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2} Crash\\.txt")))
        << names[0];
    struct stat info {};
    ASSERT_EQ(stat((folder.Errors() + "/" + names[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder.Errors().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    std::vector<std::string> lines;
    for (const std::string& line : Lines(folder.Report())) {
        lines.push_back(Normalize(line, folder));
    }
    const std::vector<std::string> golden = Lines(ReadFile(std::string(CRASH_GOLDEN_FOLDER) + "/read4.golden"));
    // A golden file that is missing or empty is reported as such, not as a mismatch.
    ASSERT_FALSE(golden.empty());
    // The masked lines are printed on failure in the form the golden file has, so the two can be
    // compared directly.
    std::string shown;
    for (const std::string& line : lines) {
        shown += line + "\n";
    }
    EXPECT_TRUE(MatchGolden(golden, 0, lines, 0)) << shown;

    // The stub's own path, then the report, the fixed option, the consent option and one
    // "-attachment" pair per file, in the order given.
    const std::vector<std::string> expected = {folder.Base() + "/Zentrova Error.app/Contents/MacOS/Zentrova Error",
                                               folder.Errors() + "/" + names[0], "-simple", "-auto", "-attachment",
                                               "/tmp/first.log", "-attachment", "/tmp/second.log"};
    EXPECT_EQ(folder.Arguments(), expected);
}

TEST_F(CrashProgram, WithoutConsentTheApplicationRunsWithoutAuto) {
    EXPECT_EQ(RunProgram(folder, "read4", false).status, 1);
    const auto names = folder.Reports();
    ASSERT_EQ(names.size(), 1u);
    const std::vector<std::string> expected = {folder.Base() + "/Zentrova Error.app/Contents/MacOS/Zentrova Error",
                                               folder.Errors() + "/" + names[0], "-simple"};
    EXPECT_EQ(folder.Arguments(), expected);
}

TEST_F(CrashProgram, DeepStackShowsTheSkippedFramesAndResolvesByAddr2line) {
    EXPECT_EQ(RunProgram(folder, "deep", true).status, 1);
    const std::string report = folder.Report();
    // In the block traces (100 places) and in the trace of all threads (50 places): the inner quarter,
    // one skip line, then the outer three quarters up to the outermost frame.
    for (const auto& [text, head, tail] : {std::tuple{Block(report, "Veridex.HashBlock"), 25u, 75u},
                                          std::tuple{report.substr(report.rfind("<:Veridex.Assertion>")), 13u, 37u}}) {
        std::vector<unsigned> indices;
        int skips = 0;
        unsigned skipped = 0;
        const std::regex frame("^ *([0-9]+) 0x.*");
        const std::regex skip("^\\.\\.\\.<skipped ([0-9]+) frames>\\.\\.\\.$");
        // The trace of all threads goes on with further threads; only the first is measured, so
        // the loop stops at the second header.
        bool inFirstThread = false;
        for (const std::string& line : Lines(text)) {
            std::smatch match;
            if (line.rfind("Thread 0x", 0) == 0) {
                if (inFirstThread) {
                    break;
                }
                inFirstThread = true;
            } else if (inFirstThread && std::regex_match(line, match, skip)) {
                ++skips;
                skipped = static_cast<unsigned>(std::stoul(match[1]));
            } else if (inFirstThread && std::regex_match(line, match, frame)) {
                indices.push_back(static_cast<unsigned>(std::stoul(match[1])));
            }
        }
        // Both cuts follow the same split: 25 + 75 fill the 100 places of a block trace, 13 + 37
        // the 50 of the trace of all threads.
        ASSERT_EQ(indices.size(), head + tail) << text;
        EXPECT_EQ(skips, 1) << text;
        // Frames keep their number in the whole stack across the gap: with 25 in the head and 30
        // skipped, entry 24 is frame 24 and entry 25 is frame 55.
        EXPECT_EQ(indices[head - 1], head - 1);
        EXPECT_EQ(indices[head], head + skipped);
        EXPECT_GE(indices.back() + 1, 120u);  // the whole stack counted
    }
    // Every frame of the program resolves offline to the function the report names.
    const auto frames = OwnFrames(report);
    // Without a lower bound an empty list would pass the loop below and prove nothing.
    ASSERT_GT(frames.size(), 20u);
    const std::vector<std::string> resolved = Addr2Line(frames);
    ASSERT_EQ(resolved.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(resolved[i], frames[i].symbol) << "offset 0x" << frames[i].offset;
    }
}

TEST_F(CrashProgram, AbortOnAWorkerNamesTheWorker) {
    const ChildRun run = RunProgram(folder, "abort-worker", true);
    EXPECT_EQ(run.status, 1);
    const std::string hash = Block(folder.Report(), "Veridex.HashBlock");
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(hash.rfind("Mac\nSIGABRT\n", 0), 0u) << hash;
    EXPECT_NE(hash.find(" abort + "), std::string::npos) << hash;
    EXPECT_NE(hash.find("CrashProgramAbortWorker"), std::string::npos) << hash;
    // The crashed thread is the worker, not the main thread (whose id is the process's).
    std::smatch match;
    // The crashed thread comes first in this block, so the first match is its id.
    ASSERT_TRUE(std::regex_search(hash, match, std::regex("Thread 0x([0-9A-F]{8})")));
    EXPECT_NE(std::stoul(match[1], nullptr, 16), static_cast<unsigned long>(run.pid));
}

TEST_F(CrashProgram, UncaughtExceptionGivesItsTypeAndText) {
    EXPECT_EQ(RunProgram(folder, "terminate", true).status, 1);
    const std::string report = folder.Report();
    // After a fixed first line the block holds the exception's demangled type and its what() text,
    // each on its own line.
    EXPECT_EQ(Block(report, "Veridex.HashBlock").rfind("Mac\nstd::runtime_error\nnobody catches this\n", 0), 0u)
        << report;
    // The throwing function is still on the stack: with no handler to go to, the runtime called
    // terminate before unwinding it.
    EXPECT_NE(Block(report, "Veridex.HashBlock").find("CrashProgramThrow"), std::string::npos);
    EXPECT_EQ(Block(report, "Veridex.Summary"), "nobody catches this\n");
}

TEST_F(CrashProgram, QuitWithTheMainThreadStuckIsAHang) {
    // The signal goes out 100 ms after the program is ready. The verdict then takes about a second
    // more, while the handler watches the main thread.
    const ChildRun run = RunProgram(folder, "stuck", true, {}, SIGQUIT, 100);
    EXPECT_EQ(run.status, 1);
    const std::string hash = Block(folder.Report(), "Veridex.HashBlock");
    const std::string sender = " from " + SelfName() + "[" + std::to_string(getpid()) + "]";
    EXPECT_EQ(hash.rfind("Mac\nSIGQUIT [HANG]\nQuit" + sender + "\n", 0), 0u) << hash;
    // The crashed thread is the main thread, waiting where it was stuck.
    EXPECT_NE(hash.find(std::string("Thread 0x") + [&] {
                  char id[16];
                  // The main thread's id is the process id, written with eight digits as in the
                  // report: 4660 becomes "00001234".
                  snprintf(id, sizeof(id), "%08X", static_cast<unsigned>(run.pid));
                  return std::string(id);
              }()),
              std::string::npos)
        << hash;
    EXPECT_NE(hash.find("CrashProgramStuck"), std::string::npos) << hash;
    // The application's path, the report, "-simple" and "-auto"; this run has no attachments.
    EXPECT_EQ(folder.Arguments().size(), 4u);
}

TEST_F(CrashProgram, TermWithTheMainThreadStuckIsAHang) {
    // The same signal that stops a running program cleanly must give a report here, as no main
    // thread is left to act on it.
    EXPECT_EQ(RunProgram(folder, "stuck", true, {}, SIGTERM, 100).status, 1);
    EXPECT_EQ(Block(folder.Report(), "Veridex.HashBlock").rfind("Mac\nSIGTERM [HANG]\nTerminated from ", 0), 0u)
        << folder.Report();
}

TEST_F(CrashProgram, StopSignalsToARunningProgramAreItsCleanShutdown) {
    for (int signal : {SIGTERM, SIGINT}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(RunProgram(folder, "running", true, {}, signal, 50).status, 0) << signal;
        // The limit lies below the one second a full hang test takes, so this passes only if the
        // test gave up early on seeing the main thread move. It includes the wait of 50 ms before
        // the signal.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
        EXPECT_TRUE(folder.Reports().empty()) << signal;
    }
}

TEST_F(CrashProgram, QuitToARunningProgramIsAReportWithoutACrashedThread) {
    EXPECT_EQ(RunProgram(folder, "running", true, {}, SIGQUIT, 50).status, 1);
    const std::string report = folder.Report();
    const std::string sender = " from " + SelfName() + "[" + std::to_string(getpid()) + "]";
    // Compared as a whole, not by its start: with no crashed thread, nothing but the separator
    // line of 80 signs may follow the reason.
    EXPECT_EQ(Block(report, "Veridex.HashBlock"), "Mac\nSIGQUIT\nQuit" + sender + "\n" + std::string(80, '=') + "\n");
    EXPECT_EQ(Block(report, "Veridex.Assertion"), "Quit" + sender + "\n");
    // No register dump follows the image list.
    EXPECT_EQ(report.substr(report.size() - std::string("<:Veridex.DebugModules>\r\n\r\n").size()),
              "<:Veridex.DebugModules>\r\n\r\n");
}

}  // namespace
