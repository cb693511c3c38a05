/*
 * Covers the path from arguments to a started program: reading options into the report record,
 * splitting a command text into words, and launching the result. The files and programs the tests
 * need are written to a temporary folder that is removed afterwards. The launch tests use a script
 * that records its arguments, so what reached the program can be compared exactly.
 */
#include "report-dialog/App/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "report-dialog/App/Launch.h"

namespace {

namespace fs = std::filesystem;

// Shared by the command line and launch tests through aliases, which give each group its own suite
// name.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "report-app-XXXXXX").string();
        // The pattern is rewritten in place with the unique name, so it becomes the root only
        // after this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // Answers the full path for use as an argument. With program set the owner may execute the
    // file, which the launch tests need for their script.
    std::string Write(const std::string& name, const std::string& text, bool program = false) {
        const fs::path path = root / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        if (program) {
            fs::permissions(path, fs::perms::owner_all);
        }
        return path.string();
    }
    fs::path root;
};

using CommandLine = TempFolder;

TEST_F(CommandLine, TheAgentsArgumentsAndEveryOption) {
    const std::string report = Write("Errors/Crash.txt", "<A> b\n");
    const std::string first = Write("a/log.txt", "x");
    const std::string second = Write("b/more.txt", "y");
    const std::string third = Write("c/third.txt", "z");
    CReport record;
    CommandLineExtras extras;
    // The upper-case letters in "-AUTO" and "-Attachment" check matching without regard to case.
    // The first file is the value of "-Attachment", which leaves nothing pending for the third one
    // right after it.
    ReadCommandLine({"Zentrova Error", report, "-simple", "-AUTO", "-psn_0_12345", "-Attachment", first, third,
                     "-attachment", second, "-from", "ann", "-httpurl", "http://r/x", "-iconid", "12abc", "-iconpath",
                     "/i.png", "-locale", "frFR", "-message", "Hello", "-nocancel", "-pid", "4242", "-platform",
                     "xbox360", "-product", "Duvaz", "-reopen", "'/a b/c' d", "-repair", "/r", "-unknown", "-veridexfields",
                     std::string(300, 'v')},
                    &record, &extras);
    // Neither "-psn_0_12345" nor "-unknown" adds a bit.
    EXPECT_EQ(record.flags, kReportSimple | kReportAutomatic | kReportNoCancel);
    ASSERT_EQ(record.FileCount(), 4u);
    EXPECT_STREQ(record.ReportPath(), report.c_str());
    EXPECT_STREQ(record.FileAt(1), first.c_str());
    EXPECT_STREQ(record.FileAt(2), third.c_str());  // no option pending: a file
    EXPECT_STREQ(record.FileAt(3), second.c_str());
    EXPECT_STREQ(record.FieldText(kFieldEnteredBy), "ann");
    EXPECT_STREQ(record.uploadUrl.c_str(), "http://r/x");
    EXPECT_EQ(record.iconId, 12);
    EXPECT_STREQ(record.iconPath.c_str(), "/i.png");
    EXPECT_EQ(extras.locale, "frFR");
    EXPECT_STREQ(record.message.c_str(), "Hello");
    EXPECT_EQ(record.processId, 4242u);
    EXPECT_STREQ(record.FieldText(kFieldPlatform), "Xbox360");
    EXPECT_STREQ(record.FindKey("OS.Platform")->FirstText(), "Xbox360");
    EXPECT_STREQ(record.product.c_str(), "Duvaz");
    EXPECT_STREQ(record.reopenCommand.c_str(), "'/a b/c' d");
    EXPECT_STREQ(record.repairCommand.c_str(), "/r");
    // The 300 characters given are cut to the 259 that the folder may have.
    EXPECT_EQ(extras.fieldsFolder, std::string(259, 'v'));
}

TEST_F(CommandLine, AnOptionIsAlwaysAnOptionAndAnEmptyArgumentEndsTheReading) {
    const std::string report = Write("Crash.txt", "x");
    CReport record;
    CommandLineExtras extras;
    // "-nobug" stands where the message was awaited, so the message stays empty and the path after
    // it is a report file. The empty argument stops the reading before "-auto", whose flag must
    // therefore be absent.
    ReadCommandLine({"app", "-message", "-nobug", report, "-platform", "Amiga", "", "-auto"}, &record, &extras);
    EXPECT_STREQ(record.message.c_str(), "");
    EXPECT_EQ(record.flags, kReportMessageOnly);
    EXPECT_STREQ(record.ReportPath(), report.c_str());
    // A platform outside the known list keeps its own spelling.
    EXPECT_STREQ(record.FieldText(kFieldPlatform), "Amiga");
    EXPECT_EQ(PlatformName("mac"), "Mac");
    EXPECT_EQ(PlatformName("PS4"), "PS4");
    EXPECT_EQ(PlatformName("xone"), "XOne");
    EXPECT_EQ(PlatformName("linux"), "Linux");
}

TEST(SplitCommandLineTest, QuotesAndBackslashes) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    // Quotes may open inside a word, so ab"c d"e is one word, and an empty pair of quotes still
    // makes a word. A backslash escapes a quote inside either kind of quotes, unlike in a POSIX
    // shell's single quotes, but stays as text before the n. One at the very end is dropped, and
    // an unclosed quote runs to the end of the text.
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"/bin/prog a  b\tc", {"/bin/prog", "a", "b", "c"}},
        {"\"/Applications/My Game.app\" -x 'two words'", {"/Applications/My Game.app", "-x", "two words"}},
        {"'it\"s' \"it's\"", {"it\"s", "it's"}},
        {"a\\ b \\\"c", {"a b", "\"c"}},
        {"\"in \\\"quotes\\\" \\n\"", {"in \"quotes\" \\n"}},
        {"'single \\' closes' x", {"single ' closes", "x"}},
        {"ab\"c d\"e", {"abc de"}},
        {"\"\" x", {"", "x"}},
        {"end\\", {"end"}},
        {"\"open run", {"open run"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.text), c.words) << c.text;
    }
}

using LaunchTest = TempFolder;

// Polls up to 2000 times with 5 ms between, about ten seconds in all. If the file never appears
// the result is an empty string, so the caller's comparison fails instead of hanging.
std::string WaitForFile(const fs::path& path) {
    // The program writes its file and renames it into place: its presence means it is whole.
    for (int i = 0; i < 2000 && !fs::exists(path); ++i) {
        usleep(5000);
    }
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(LaunchTest, AProgramOrABundleWithItsArgumentsAndNoShell) {
    // The script writes one argument per line to "$OUT.part" and then renames it. Waiting on the
    // final name thus can't pick up a half-written file.
    const std::string recorder =
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT.part\"\nmv \"$OUT.part\" \"$OUT\"\n";
    const std::string program = Write("folder with blanks/record", recorder, true);
    // Set before the launch, because the script learns its output path from the environment it
    // inherits.
    setenv("OUT", (root / "first.txt").c_str(), 1);
    // The program's path contains blanks and has to stay one word. The "$(touch ...)" word must
    // arrive as plain text, and the file "ran" must not come into being.
    ASSERT_TRUE(LaunchCommandLine("'" + program + "' one \"two three\" '$(touch " + (root / "ran").string() + ")'"));
    EXPECT_EQ(WaitForFile(root / "first.txt"), "one\ntwo three\n$(touch " + (root / "ran").string() + ")\n");
    EXPECT_FALSE(fs::exists(root / "ran"));

    // For a folder named Game.app the program started is Contents/MacOS/Game inside it, and
    // "--repair" is passed on to it.
    Write("Game.app/Contents/MacOS/Game", recorder, true);
    setenv("OUT", (root / "second.txt").c_str(), 1);
    ASSERT_TRUE(LaunchCommandLine((root / "Game.app").string() + " --repair"));
    EXPECT_EQ(WaitForFile(root / "second.txt"), "--repair\n");
    unsetenv("OUT");

    // Each of these must answer false: a text without words, then paths that were never created,
    // "missing" and "Empty.app".
    EXPECT_FALSE(LaunchCommandLine(""));
    EXPECT_FALSE(LaunchCommandLine("   "));
    EXPECT_FALSE(LaunchCommandLine((root / "missing").string()));
    EXPECT_FALSE(LaunchCommandLine((root / "Empty.app").string() + " x"));
    EXPECT_FALSE(LaunchCommandLine("record"));  // no search of the command path
}

}  // namespace
