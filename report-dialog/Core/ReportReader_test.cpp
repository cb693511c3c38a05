/*
 * Checks the reader against a report made by the real crash writer and against short literal
 * inputs. The round trip writes a report into a temporary folder, reads it into a record and
 * compares the keys with the blocks that WrittenBlocks cuts out of the same file by its own,
 * simpler search. The other tests feed bytes to ParseCrashReport, or files to ReadCrashReport, and
 * look at the values, flags and error texts. Each input gets a fresh CReport, because the reader
 * appends to the keys that a record already has.
 */
#include "report-dialog/Core/ReportReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "System/Debug/Assert.h"
#include "System/Diagnostics/CrashReport.h"
#include "System/Platform/Crash.h"

namespace {

// U+FFFD in UTF-8, the character that the repair puts in place of bytes it rejects.
const std::string kReplacement = "\xEF\xBF\xBD";

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A folder that exists as long as the object: the destructor deletes it with its content, so a
// path from Write is good only within the object's scope.
class TempFolder {
public:
    TempFolder() {
        // An array and not a pointer to a literal, because mkdtemp writes the generated name over
        // the X characters.
        char pattern[] = "/tmp/duvaz-reader-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& Path() const { return path_; }
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = path_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    std::string path_;
};

std::string Value(const CReport& report, const char* name, size_t index = 0) {
    const CKey* key = report.FindKey(name);
    if (key == nullptr || index >= key->Values().size()) {
        return "<none>";
    }
    return key->Values()[index].text.c_str();
}

// The callback given to WriteCrashReport; the number and the names set here are what the round
// trip expects back in the project, module and "Executable" values.
void AgentIdentity(Zentrova::Diagnostics::CrashReportInfo* info, Zentrova::Diagnostics::CrashReportWriter*, int32_t*) {
    info->projectId = 127;
    strcpy(info->executable, "Duvaz");
    strcpy(info->buildNumber, "Development Build");
    strcpy(info->module, "Duvaz");
}

// The body of each block as the writer put it: between "<Name:>" CR LF and CR LF "<:Name>".
std::vector<std::pair<std::string, std::string>> WrittenBlocks(const std::string& file) {
    std::vector<std::pair<std::string, std::string>> blocks;
    size_t at = 0;
    // at stands on the ':' of an opening tag and the name is what lies between it and the '<'
    // before it. In "<A:>\r\nx\r\n<:A>" at is 2, the body runs from 6 to 7, and the search resumes
    // at 7 + 6 = 13.
    while ((at = file.find(":>\r\n", at)) != std::string::npos) {
        const size_t open = file.rfind('<', at);
        const std::string name = file.substr(open + 1, at - open - 1);
        const std::string close = "\r\n<:" + name + ">";
        const size_t begin = at + 4;
        const size_t end = file.find(close, begin);
        blocks.emplace_back(name, file.substr(begin, end - begin));
        at = end + close.size();
    }
    return blocks;
}

TEST(ReadCrashReport, AReportOfTheCrashWriterReadsBackWithEveryBlock) {
    TempFolder folder;
    Zentrova::Debug::SetErrorsFolder((folder.Path() + "/Errors").c_str());
    Zentrova::Diagnostics::CrashInfo crash;
    crash.name = "EXC_BAD_ACCESS";
    crash.reason = "KERN_INVALID_ADDRESS at 0x00000004";
    crash.thread = Zentrova::Platform::CurrentThreadKernelId();
    Zentrova::Diagnostics::CrashReportInfo written;
    ASSERT_TRUE(Zentrova::Diagnostics::WriteCrashReport(&AgentIdentity, &crash, &written));
    Zentrova::Debug::SetErrorsFolder(nullptr);

    CReport report;
    // Index 0 also shows that the written file exists, since AddFile refuses a missing one; true
    // makes it the report path that ReadCrashReport opens.
    ASSERT_EQ(report.AddFile(written.reportPath, true), 0);
    std::string error;
    ASSERT_TRUE(ReadCrashReport(&report, &error)) << error;

    const auto blocks = WrittenBlocks(ReadFile(written.reportPath));
    // In the order the writer puts them; the loop below compares by index, so the order of Keys()
    // is tested too.
    const std::vector<std::string> names = {"Veridex.ProjectId", "Executable",       "Veridex.Module",
                                            "Veridex.BuildNumber", "Veridex.Platform", "Veridex.IssueType",
                                            "Veridex.Priority",  "Veridex.HashBlock", "Veridex.Summary",
                                            "Veridex.Assertion", "Veridex.DebugModules"};
    ASSERT_EQ(blocks.size(), names.size());
    ASSERT_EQ(report.Keys().size(), names.size());  // the raw sections between them add nothing
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(blocks[i].first, names[i]);
        EXPECT_STREQ(report.Keys()[i]->Name(), names[i].c_str());
        // Each value without its surrounding line ends.
        std::string expected = blocks[i].second;
        // WrittenBlocks has already left out the CR LF next to both markers; what remains to drop
        // are line ends of the body itself, which TrimBlockValue removes from the stored value.
        while (!expected.empty() && expected.back() == '\n') {
            expected.pop_back();
        }
        EXPECT_EQ(report.Keys()[i]->FirstText(), expected) << names[i];
        EXPECT_FALSE(report.Keys()[i]->Values()[0].repaired) << names[i];
    }
    EXPECT_STREQ(report.FieldText(kFieldProjectId), "127");
    EXPECT_STREQ(report.FieldText(kFieldModule), "Duvaz");
    EXPECT_STREQ(report.FieldText(kFieldPlatform), "All Mac");
    EXPECT_STREQ(report.FieldText(kFieldPriority), "None");
    EXPECT_STREQ(report.FieldText(kFieldSummary), "KERN_INVALID_ADDRESS at 0x00000004");
    // kIssueException is also the value a new record starts with, so this holds as well when the
    // report's text is none of the four known names.
    EXPECT_EQ(report.IssueType(), kIssueException);
    EXPECT_EQ(Value(report, "Executable"), "Duvaz");
    // Searching backwards from position 0 can match only there, which makes this a test of the
    // prefix.
    EXPECT_EQ(Value(report, "Veridex.HashBlock").rfind("Mac\nEXC_BAD_ACCESS\nKERN_INVALID_ADDRESS at 0x00000004\n===", 0),
              0u);
    EXPECT_NE(Value(report, "Veridex.DebugModules").find("\""), std::string::npos);
}

TEST(ParseCrashReport, BlocksTheirTrimsAndLineTags) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* name;
        std::string value;
    } cases[] = {
        {"a summary keeps its inner blanks", "<Veridex.Summary:>\r\n  crash in main  \r\n\r\n<:Veridex.Summary>\r\n",
         "Veridex.Summary", "  crash in main  "},
        {"a line tag is trimmed", "  <Executable>  Duvaz  \r\n", "Executable", "Duvaz"},
        {"a tag behind a word is none", "word <Executable> Duvaz\r\n", "Executable", "<none>"},
        {"a tag may follow a closing marker", "<A:>x<:A>  <B>y z \r\n", "B", "y z"},
        {"blank lines go at both ends", "<A:> \t\r\n \n\rline one\r\n  line two \r\n \t \r\n<:A>", "A",
         "line one\r\n  line two "},
        {"a control character stops the trim", "<A:>\r\n \x07 \r\n<:A>", "A", " " + kReplacement + " "},
        {"a lone LF and CR are line ends", "<A:>\n\rvalue\r\r<:A>", "A", "value"},
        {"an empty block", "<A:><:A>", "A", ""},
        {"a block of blanks keeps them", "<A:>   <:A>", "A", "   "},
        {"names hold letters, digits, _ . -", "<Mem.Physical_2-b>8\n", "Mem.Physical_2-b", "8"},
        {"other characters make no tag", "<Bad Name:>x<:Bad Name>\n<Good>1\n", "Good", "1"},
        {"text between blocks is passed over", "Thread 0x1\n  0 0x1 \"x\"\n<A:>v<:A>\n  junk <B>\n", "A", "v"},
        {"bad UTF-8 is repaired", "<Veridex.Summary:>\r\n\xC3\x28\r\n<:Veridex.Summary>", "Veridex.Summary",
         kReplacement + "("},
    };
    // In the row with blank lines at both ends, the end loses "\r\n" and then " \t \r\n" but stops
    // at "line two ", whose blank stays; the start loses " \t\r\n", " \n" and "\r". In the row of
    // blanks alone neither loop meets a line end, so all three stay.
    for (const Case& c : cases) {
        CReport report;
        std::string error;
        ASSERT_TRUE(ParseCrashReport(c.bytes.data(), c.bytes.size(), &report, &error)) << c.what << ": " << error;
        EXPECT_EQ(Value(report, c.name), c.value) << c.what;
    }
    CReport report;
    const std::string broken = "<Veridex.Summary:>\r\n\xC3\x28\r\n<:Veridex.Summary>";
    ASSERT_TRUE(ParseCrashReport(broken.data(), broken.size(), &report));
    // The table compares texts only, so the flag is checked here: C3 announces a second byte that
    // '(' cannot be, and C3 alone is replaced.
    EXPECT_TRUE(report.Field(kFieldSummary)->Values()[0].repaired);
}

TEST(ParseCrashReport, RepeatedBlocksGiveTwoValues) {
    const std::string bytes =
        "<Veridex.Platform:>\r\nAll Mac\r\n<:Veridex.Platform>\r\n\r\n<Veridex.Platform:>\r\nAll PC\r\n<:Veridex.Platform>\r\n";
    CReport report;
    ASSERT_TRUE(ParseCrashReport(bytes.data(), bytes.size(), &report));
    // The reader adds without replacing, so the second block becomes a second value of the same
    // key, while FieldText goes on answering the first.
    ASSERT_EQ(report.Field(kFieldPlatform)->Values().size(), 2u);
    EXPECT_STREQ(report.FieldText(kFieldPlatform), "All Mac");
    EXPECT_EQ(Value(report, "Veridex.Platform", 1), "All PC");
    EXPECT_EQ(report.Field(kFieldPlatform)->Values()[1].id, -1);
}

TEST(ParseCrashReport, AClosingMarkerInOtherLetterCaseOrNoneFailsTheRead) {
    for (const std::string& bytes : {std::string("<First>kept\r\n<Veridex.Summary:>\r\ncrash\r\n<:veridex.summary>\r\n"),
                                     std::string("<First>kept\r\n<Veridex.Summary:>\r\ncrash\r\n")}) {
        CReport report;
        std::string error;
        EXPECT_FALSE(ParseCrashReport(bytes.data(), bytes.size(), &report, &error));
        EXPECT_NE(error.find("\"Veridex.Summary\""), std::string::npos) << error;
        EXPECT_EQ(Value(report, "First"), "kept");  // what came before stays
        // The marker is looked for before AddKey is called, so a block that fails leaves no key
        // behind, not even an empty one.
        EXPECT_EQ(report.FindKey("Veridex.Summary"), nullptr);
    }
}

TEST(ReadCrashReport, NoPathAMissingOrAnEmptyFileFail) {
    TempFolder folder;
    CReport none;
    std::string error;
    EXPECT_FALSE(ReadCrashReport(&none, &error));
    EXPECT_EQ(error, "there is no report file");

    CReport empty;
    ASSERT_EQ(empty.AddFile(folder.Write("empty.txt", "").c_str(), true), 0);
    EXPECT_FALSE(ReadCrashReport(&empty, &error));
    EXPECT_NE(error.find("is empty"), std::string::npos) << error;

    CReport gone;
    const std::string path = folder.Write("gone.txt", "<A>1\n");
    ASSERT_EQ(gone.AddFile(path.c_str(), true), 0);
    // Removed only after AddFile has accepted it; a file missing earlier would not get into the
    // record, and the read would fail for want of a path instead.
    unlink(path.c_str());
    EXPECT_FALSE(ReadCrashReport(&gone, &error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
}

}  // namespace
