/*
 * Checks the assertion path against a new temporary folder for each fixture test, then the log
 * writer and the small helpers with plain tests. The handler, continue flag, errors folder and
 * source roots are process-wide, so teardown puts them back for the tests that follow. Callbacks
 * here are plain function pointers that can carry no state, so what they receive goes into
 * globals. Stopping the program is tried in a forked child, because abort would end the whole test
 * run.
 */
#include "System/Debug/Assert.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Zentrova::Debug {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> g_reports;

// Asserts again while its own report is running. If the inner one were delivered, this handler
// would call itself without end.
void RecordingHandler(const char* expression, const char* message, const char*, int) {
    g_reports.push_back(std::string(expression) + "|" + message);
    DispatchAssertion("inner", "nested", __FILE__, __LINE__);  // dropped: a report is running
}

class Assertions : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, so this must be a writable array.
        char pattern[] = "/tmp/duvaz-assert-XXXXXX";
        folder_ = mkdtemp(pattern);
        // The Errors subfolder does not exist yet, so the default handler has to create it.
        SetErrorsFolder((folder_ + "/Errors").c_str());
        g_reports.clear();
    }
    void TearDown() override {
        SetAssertionHandler(&DefaultAssertionHandler);
        SetContinueAfterAssertion(false);
        SetErrorsFolder(nullptr);
        ClearSourceRoots();
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    std::string folder_;
};

TEST_F(Assertions, AnAssertionInsideTheHandlerIsNotReported) {
    SetAssertionHandler(&RecordingHandler);
    DispatchAssertion("x > 0", "first", "a.cpp", 1);
    ReportAssertion("y", "b.cpp", 2);
    // The second entry shows that the nesting count fell back to 0 after the first report; its
    // message part is empty because ReportAssertion passes "".
    EXPECT_EQ(g_reports, (std::vector<std::string>{"x > 0|first", "y|"}));
    SetAssertionHandler(nullptr);
    DispatchAssertion("z", "off", "c.cpp", 3);
    EXPECT_EQ(g_reports.size(), 2u);
}

TEST_F(Assertions, SourceRootsShortenFileNames) {
    // The suffix differs in case but still matches, and the part kept is "/home/dev/Duvaz/".
    EXPECT_TRUE(AddSourceRoot("/home/dev/Duvaz/Source/System/Debug/Assert.cpp", "source/system/debug/assert.cpp"));
    EXPECT_FALSE(AddSourceRoot("/home/dev/x.cpp", "y.cpp"));
    char buffer[256];
    ShortenSourcePath("/HOME/dev/Duvaz/Source/Other/File.cpp", buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "Source/Other/File.cpp");
    ShortenSourcePath("C:\\build\\Thing.cpp", buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "C:/build/Thing.cpp");  // under no root: the whole POSIX path
    // A root that does not fit the area is dropped.
    const std::string huge(1100, 'r');
    // The suffix matches here, so only size can refuse it: the root is 1100 characters plus the
    // slash, more than the 1024-byte area.
    EXPECT_FALSE(AddSourceRoot((huge + "/a.cpp").c_str(), "a.cpp"));
}

TEST_F(Assertions, TheDefaultHandlerAppendsToThePrivateLogAndStops) {
    // Without the flag the first call below would abort the test program.
    SetContinueAfterAssertion(true);
    const std::string log = folder_ + "/Errors/Assert.log";
    DefaultAssertionHandler("a == b", "first", "/src/One.cpp", 10);
    DefaultAssertionHandler("c", "second", "/src/Two.cpp", 20);
    const std::string text = ReadFile(log);
    const size_t first = text.find("  /src/One.cpp(10) : Assertion failed: a == b  \"first\"\n");
    const size_t second = text.find("  /src/Two.cpp(20) : Assertion failed: c  \"second\"\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_EQ(text[4], '/');  // "yyyy/mm/dd hh:mm:ss  "
    // "yyyy/mm/dd hh:mm:ss" is 19 characters long, so the two separating spaces start at index 19.
    EXPECT_EQ(text.substr(19, 2), "  ");
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((folder_ + "/Errors").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Without the continue flag the program stops (in a child).
    const pid_t child = fork();
    if (child == 0) {
        SetContinueAfterAssertion(false);
        // Puts back the default action, so that abort ends the child by SIGABRT whatever handler
        // the test program had installed.
        signal(SIGABRT, SIG_DFL);
        DefaultAssertionHandler("stop", "", "/src/Three.cpp", 30);
        // Reached only if the handler returns; the normal exit then fails the signal check below.
        // _exit skips the exit handlers and stream buffers inherited from the parent.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_NE(ReadFile(log).find(text), std::string::npos);  // earlier lines kept in front
    EXPECT_NE(ReadFile(log).find("/src/Three.cpp(30)"), std::string::npos);
}

TEST(FileLogWriter, CutsLongLinesAndEndsEachWithCrLf) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FileLogWriter writer(fds[1]);
    writer.Printf("%s", std::string(600, 'x').c_str());
    writer.Printf("n=%d", 5);
    writer.Printf(nullptr);
    // The writer does not own the descriptor. The write end has to be closed here, or the read
    // loop would wait for more data instead of seeing the end.
    close(fds[1]);
    std::string text;
    char buffer[2048];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    // The 600 characters are cut to 508, and the null format yields an empty line.
    EXPECT_EQ(text, std::string(508, 'x') + "\r\nn=5\r\n\r\n");
}

std::string g_called;
TEST(FormatAndCall, FormatsIntoItsBuffer) {
    FormatAndCall([](const char* text) { g_called = text; }, "%s-%d", "a", 7);
    EXPECT_EQ(g_called, "a-7");
    FormatAndCall([](const char* text) { g_called = text; }, "%s", std::string(5000, 'y').c_str());
    // 4096 bytes less the terminator.
    EXPECT_EQ(g_called.size(), 4095u);
}

TEST(CaptureCallStackInto, FillsTheRecordFromTheCaller) {
    CallStackRecord record;
    const size_t n = CaptureCallStackInto(&record, nullptr, 0);
    EXPECT_GT(n, 1u);
    EXPECT_EQ(record.count, n);
    EXPECT_NE(record.thread, 0u);
    // Two 8-byte fields stand in front of the frames.
    EXPECT_EQ(reinterpret_cast<char*>(&record.frames[0]) - reinterpret_cast<char*>(&record), 16);
}

TEST(BreakIntoDebugger, DoesNothingWithoutADebugger) {
    BreakIntoDebugger();  // a SIGTRAP here would end the test program
    SUCCEED();
}

}  // namespace
}  // namespace Zentrova::Debug
