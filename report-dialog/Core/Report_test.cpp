/*
 * Checks the record together with what it is built on: the CStrT text buffer, the UTF-8 repair and
 * classification, and the small text helpers. The record tests run as sequences on one object,
 * where a later check often depends on the state that earlier calls left, so inserting or moving a
 * call can change the expected indexes and texts further down. Only the file test touches the
 * disk, through TempFolder.
 */
#include "report-dialog/Core/Report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "report-dialog/Core/ReportText.h"
#include "report-dialog/Core/Utf8.h"

namespace {

// U+FFFD in UTF-8; the repair tests expect it once or several times in place of rejected bytes.
const std::string kReplacement = "\xEF\xBF\xBD";

// Owns a temporary folder and deletes it with its content when it goes out of scope. The record
// accepts only files that exist, so the tests create them here through File, which writes one byte
// and closes the file before it returns the path.
class TempFolder {
public:
    TempFolder() {
        // Must be a writable array, since mkdtemp replaces the X characters in it.
        char pattern[] = "/tmp/duvaz-record-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string File(const std::string& name) const {
        const std::string path = path_ + "/" + name;
        std::ofstream(path) << "x";
        return path;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Capacities count the NUL, lengths do not; HeapCapacity is 0 while the text lives in the object
// itself.
TEST(CStr, StaysInlineWhileItFitsThenTakesExactlyWhatItNeedsThenGrowsByHalf) {
    CStrT<8> text("abc");
    EXPECT_EQ(text.HeapCapacity(), 0u);
    text.Append("defg");  // 7 bytes and the NUL still fit
    EXPECT_EQ(text.HeapCapacity(), 0u);
    text.Append("h");
    // Eight characters and the NUL are one byte more than the 8 inline ones.
    EXPECT_EQ(text.HeapCapacity(), 9u);  // exactly the size needed
    EXPECT_STREQ(text.c_str(), "abcdefgh");
    text.Append("i");
    // 9 times 1.5 is 13.5, rounded down.
    EXPECT_EQ(text.HeapCapacity(), 13u);  // 1.5 times 9, more than the 10 needed
    text.Append(std::string(40, 'j').c_str());
    // 9 + 40 characters and the NUL make 50, while growing by half would give only 19.
    EXPECT_EQ(text.HeapCapacity(), 50u);  // the size needed, more than 1.5 times 13
    EXPECT_EQ(text.Length(), 49u);
    // Assigning keeps the block; copies and moves keep the text.
    text.Assign("short");
    EXPECT_EQ(text.HeapCapacity(), 50u);
    CStrT<8> copy(text);
    EXPECT_STREQ(copy.c_str(), "short");
    CStrT<8> moved(std::move(copy));
    EXPECT_STREQ(moved.c_str(), "short");
    // A text appended from itself.
    moved.Append(moved.c_str(), moved.Length());
    EXPECT_STREQ(moved.c_str(), "shortshort");
    // The source is the second half of the buffer being assigned to, so Assign must cope with
    // overlap; the Append above likewise reads from its own text.
    moved.Assign(moved.c_str() + 5);
    EXPECT_STREQ(moved.c_str(), "short");
    // A null source counts as an empty text.
    moved.Assign(nullptr);
    EXPECT_TRUE(moved.Empty());
}

TEST(Utf8, RepairsFollowTheRules) {
    // In out, each 'R' stands for one replacement character, so no expected text may hold a real
    // R. Ill-formed sequences, surrogates, overlong forms and noncharacters cost one replacement
    // per byte, whereas the well-formed control C2 9F becomes a single one. Some literals are
    // split, as in "a\x07" "b", because a hex escape would otherwise take the following b or A as
    // a further digit.
    struct Case {
        std::string in;
        std::string out;
        bool repaired;
    } cases[] = {
        {"plain text\tand\r\nlines", "plain text\tand\r\nlines", false},
        {"\xC3\x28", kReplacement + "(", true},
        {"\xE2\x82\xA1", "\xE2\x82\xA1", false},  // U+20A1
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement, true},  // a surrogate
        {"a\x07" "b", "a" + kReplacement + "b", true},
        {"\xA0\xA1", kReplacement + kReplacement, true},
        {"\xF8\x41", kReplacement + "A", true},
        {"\xC0\xAF", kReplacement + kReplacement, true},              // overlong
        {"\xF4\x90\x80\x80", std::string(4, 'R'), true},              // above U+10FFFF
        {"\xEF\xBF\xBE", std::string(3, 'R'), true},                  // U+FFFE
        {"\xEF\xB7\x90", std::string(3, 'R'), true},                  // U+FDD0
        {"\xC2\x85", "\xC2\x85", false},                              // NEL stays
        {"\xC2\x9F", kReplacement, true},                             // C1 control
        {"\x7F", kReplacement, true},
        {"\xF0\x90\x8C", std::string(3, 'R'), true},                  // cut short at the end
        {"\xE2\x82" "A", std::string(2, 'R') + "A", true},
        {"\xF0\x90\x8C\xBC", "\xF0\x90\x8C\xBC", false},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (char ch : c.out) {
            expected += ch == 'R' ? kReplacement : std::string(1, ch);
        }
        CKeyValue value;
        SanitizeUtf8(&value, c.in.data(), static_cast<int64_t>(c.in.size()));
        EXPECT_EQ(std::string(value.text.c_str()), expected) << c.in;
        EXPECT_EQ(value.repaired, c.repaired) << c.in;
    }
    // A NUL inside a counted text is repaired; length -1 stops at it.
    CKeyValue value;
    // The count 3 covers the NUL in the middle, which is then a control character like others and
    // gets replaced.
    SanitizeUtf8(&value, "a\0b", 3);
    EXPECT_EQ(std::string(value.text.c_str()), "a" + kReplacement + "b");
    // Reuses the value whose flag the call before has set, so the check below shows that a text
    // without repairs clears it.
    SanitizeUtf8(&value, "a\0b", -1);
    EXPECT_STREQ(value.text.c_str(), "a");
    EXPECT_FALSE(value.repaired);
}

TEST(Utf8, ClassesAndTheSelfTest) {
    EXPECT_EQ(ClassifyUtf8("a", -1), uint32_t{e_codePointCharacter});
    // The classes of the whole text are combined: C3 lacks its continuation byte, and the '('
    // after it is a valid character of its own.
    EXPECT_EQ(ClassifyUtf8("\xC3\x28", -1), uint32_t{e_invalidContinuationByte | e_codePointCharacter});
    EXPECT_EQ(ClassifyUtf8("\xF0\x90\x8C", -1), uint32_t{e_truncatedSequence});
    EXPECT_EQ(ClassifyUtf8("\xED\xA0\x80", -1), uint32_t{e_codePointSurrogatePair});
    EXPECT_EQ(ClassifyUtf8("\xC0\xAF", -1), uint32_t{e_codePointOverlong});
    EXPECT_EQ(ClassifyUtf8("\xF4\x90\x80\x80", -1), uint32_t{e_codePointOutOfRange});
    EXPECT_EQ(ClassifyUtf8("\xFE", -1), uint32_t{e_invalidLeadingByte});
    EXPECT_EQ(ClassifyUtf8("\x80", -1), uint32_t{e_unexpectedContinuationByte});
    EXPECT_EQ(ClassifyUtf8("\xEF\xBF\xBF", -1), uint32_t{e_codePointNonCharacter});
    // A count is needed here, since with -1 the text would end before its NUL and nothing would be
    // classified.
    EXPECT_EQ(ClassifyUtf8("\0", 1), uint32_t{e_codePointNull});

    std::string out;
    // The self-test hands its output over in pieces; the lambda captures nothing and reaches the
    // string through the context pointer.
    RunUtf8SelfTest([](const char* text, void* context) { *static_cast<std::string*>(context) += text; }, &out);
    EXPECT_EQ(out.rfind("--------------------\nValid ASCII \"a\" (61)\nValid: e_codePointCharacter\n"
                        "--------------------\nValid 2 Octet Sequence \"\xC3\xB1\" (C3 B1)\nValid: e_codePointCharacter\n",
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("Invalid 2 Octet Sequence \"\xC3\x28\" (C3 28)\n"
                       "Invalid: e_codePointCharacter | e_invalidContinuationByte\n"),
              std::string::npos);
    EXPECT_NE(out.find("\nInvalid Min Out of Range 4-byte sequence U+110000 \"\xF4\x90\x80\x80\" (F4 90 80 80)\n"
                       "Invalid: e_codePointOutOfRange\n--------------------\n"),
              std::string::npos);
    // 21 bytes are the 20 dashes and the LF of the closing rule.
    EXPECT_EQ(out.compare(out.size() - 21, 21, "--------------------\n"), 0);
}

// Follows one record through AddKey, SetField and the lookups. The key pointers kept along the way
// are compared after further keys were added, which works because the record holds each key in its
// own allocation.
TEST(Record, KeysTheirKindsAndTheNamedFields) {
    CReport report;
    EXPECT_EQ(report.iconId, 2147483647);
    EXPECT_EQ(report.IssueType(), kIssueException);
    report.AddKey("Veridex.IssueType", "Task", -1, false);
    EXPECT_EQ(report.IssueType(), kIssueTask);
    report.AddKey("Veridex.IssueType", "Bug", -1, false);
    // Neither the appended value before nor the overwritten first value here changes the type, as
    // the key exists already.
    report.AddKey("Veridex.IssueType", "Bug", -1, true);
    EXPECT_EQ(report.IssueType(), kIssueTask);  // only a new key sets it

    const CKey* summary = report.AddKey("Veridex.Summary", "crash", -1, false);
    EXPECT_EQ(report.Field(kFieldSummary), summary);
    EXPECT_EQ(summary->Kind(), kKeyTracker);
    EXPECT_STREQ(summary->ShortName(), "Summary");
    // The prefix matches, so the key is a tracker key, but "summary" is no field name and the slot
    // stays with the first key.
    const CKey* lower = report.AddKey("Veridex.summary", "other", -1, false);
    EXPECT_EQ(lower->Kind(), kKeyTracker);
    EXPECT_EQ(report.Field(kFieldSummary), summary);  // field names compare with regard to case
    const CKey* set = report.AddKey("Set.Items", "one", -1, false);
    EXPECT_EQ(set->Kind(), kKeySet);
    EXPECT_STREQ(set->ShortName(), "Items");
    // Differs from "Set.Items" in case alone, which is enough for a key of its own, and its prefix
    // is not recognised.
    const CKey* plain = report.AddKey("set.items", "two", 4, false);
    EXPECT_EQ(plain->Kind(), kKeyPlain);
    EXPECT_EQ(plain->ShortName(), nullptr);

    report.AddKey("Set.Items", "second", 7, false);
    ASSERT_EQ(set->Values().size(), 2u);
    EXPECT_STREQ(set->Values()[1].text.c_str(), "second");
    EXPECT_EQ(set->Values()[1].id, 7);
    // Replacing overwrites the text and id of the first value; the second one, "second" with id 7,
    // is left alone.
    report.AddKey("Set.Items", "first again", 3, true);
    EXPECT_STREQ(set->Values()[0].text.c_str(), "first again");
    EXPECT_EQ(set->Values()[0].id, 3);
    EXPECT_EQ(set->Values().size(), 2u);

    EXPECT_EQ(report.FindKey("Set.Items"), set);
    EXPECT_EQ(report.FindKey("Set.items"), nullptr);
    // Two issue type, summary and set names apart in case or not: "Veridex.IssueType",
    // "Veridex.Summary", "Veridex.summary", "Set.Items" and "set.items" make five keys, as the
    // repeated adds went to existing ones.
    ASSERT_EQ(report.Keys().size(), 5u);
    EXPECT_EQ(report.Keys()[1].get(), summary);  // insertion order

    // 18 is kFieldCount, the first index out of range.
    EXPECT_FALSE(report.SetField(18, "x", -1));
    EXPECT_STREQ(report.FieldText(kFieldSteps), "");
    EXPECT_TRUE(report.SetField(kFieldSteps, "1. start", 12));
    EXPECT_STREQ(report.FieldText(kFieldSteps), "1. start");
    // SetField has made the key under its full name, so it can be found like one added by AddKey.
    EXPECT_EQ(report.FindKey("Veridex.Steps")->Values()[0].id, 12);
    // The field is set already: its key is kept and only the first value changes.
    EXPECT_TRUE(report.SetField(kFieldSummary, "new summary", -1));
    EXPECT_EQ(report.FindKey("Veridex.Summary"), summary);
    EXPECT_STREQ(summary->FirstText(), "new summary");

    EXPECT_FALSE(report.AnyValueRepaired());
    report.AddKey("Broken", "\xC3\x28", -1, false);
    EXPECT_TRUE(report.AnyValueRepaired());
}

TEST(Record, AssigneesMatchWholeNames) {
    CReport report;
    EXPECT_EQ(report.AssigneeCount(), 0u);
    EXPECT_EQ(report.FindAssignee("Ann"), -1);
    report.SetField(kFieldAssignments, "Ann,Bob", -1);
    EXPECT_EQ(report.AssigneeCount(), 2u);
    EXPECT_EQ(report.FindAssignee("bob"), 1);
    EXPECT_EQ(report.FindAssignee("bobby"), -1);  // Bob is not bobby
    EXPECT_EQ(report.FindAssignee("An"), -1);
    EXPECT_EQ(report.FindAssignee(nullptr), -1);
    EXPECT_FALSE(report.IsAssignee("Annie"));
    char name[8];
    report.GetAssignee(1, name, sizeof(name));
    EXPECT_STREQ(name, "Bob");
    report.GetAssignee(2, name, sizeof(name));
    EXPECT_STREQ(name, "");
    // Size 3 leaves two bytes of "Ann" and one for the NUL.
    report.GetAssignee(0, name, 3);
    EXPECT_STREQ(name, "An");

    EXPECT_EQ(report.AddAssignee("bobby"), 2);
    // "Bob" is listed already, as letter case does not count; the list keeps its spelling.
    EXPECT_EQ(report.AddAssignee("BOB"), -1);
    EXPECT_EQ(report.AddAssignee(""), -1);
    EXPECT_STREQ(report.FieldText(kFieldAssignments), "Ann,Bob,bobby");

    // The last item takes the comma before it along, so "Ann,Bob,bobby" ends up without a trailing
    // comma.
    report.RemoveAssignee(2);
    EXPECT_STREQ(report.FieldText(kFieldAssignments), "Ann,Bob");
    report.RemoveAssignee(5);
    EXPECT_STREQ(report.FieldText(kFieldAssignments), "Ann,Bob");
    report.RemoveAssignee(1);
    EXPECT_STREQ(report.FieldText(kFieldAssignments), "Ann");
    report.SetField(kFieldAssignments, "Ann,Bob", -1);
    // The first item takes the comma behind it along, so "Bob" does not start with one.
    report.RemoveAssignee(0);
    EXPECT_STREQ(report.FieldText(kFieldAssignments), "Bob");

    // Empty items are passed over, their places counted.
    report.SetField(kFieldAssignments, "Ann,,Cid", -1);
    EXPECT_EQ(report.FindAssignee("cid"), 2);

    CReport team;
    team.AddTeamMember("", true);
    // An empty name returns before anything is stored, even with makePrimary set: the field's key
    // is not created.
    EXPECT_EQ(team.Field(kFieldAssignments), nullptr);
    team.AddTeamMember("Dee", false);
    EXPECT_STREQ(team.FieldText(kFieldAssignments), "Dee");
    // The list already has "Dee" and stays as it is, but the primary field takes the name in the
    // spelling given here.
    team.AddTeamMember("dee", true);
    EXPECT_STREQ(team.FieldText(kFieldAssignments), "Dee");
    EXPECT_STREQ(team.FieldText(kFieldPrimaryAssignment), "dee");
    team.AddTeamMember("Eve", false);
    EXPECT_STREQ(team.FieldText(kFieldAssignments), "Dee,Eve");
    team.ClearAssignments();
    EXPECT_STREQ(team.FieldText(kFieldAssignments), "");
    // After clearing, the new name goes in without a comma before it, just as in a list never set.
    team.AddTeamMember("Fay", false);
    EXPECT_STREQ(team.FieldText(kFieldAssignments), "Fay");
    team.ClearAssignments(true);
    EXPECT_STREQ(team.FieldText(kFieldPrimaryAssignment), "");
}

TEST(Record, FilesMustExistOnceAndTheFirstReportStays) {
    TempFolder folder;
    const std::string first = folder.File("Crash.txt");
    const std::string second = folder.File("log.txt");
    CReport report;
    EXPECT_EQ(report.ReportPath(), nullptr);
    EXPECT_EQ(report.AddFile(folder.Path().c_str(), false), -1);  // a folder
    EXPECT_EQ(report.AddFile((folder.Path() + "/missing").c_str(), true), -1);
    EXPECT_EQ(report.AddFile(nullptr, true), -1);
    EXPECT_EQ(report.AddFile(second.c_str(), false), 0);
    // No file has been added as a report yet, so ReportPath falls back to the first file in the
    // list.
    EXPECT_STREQ(report.ReportPath(), second.c_str());  // the first file while no report is set
    EXPECT_EQ(report.AddFile(first.c_str(), true), 1);
    EXPECT_STREQ(report.ReportPath(), first.c_str());
    std::string upper = first;
    for (char& c : upper) {
        // toupper is undefined for negative values, which a plain char above 7F can be; hence the
        // cast.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(report.AddFile(upper.c_str(), false), -1);  // the same path in other letter case
    const std::string third = folder.File("Other.txt");
    EXPECT_EQ(report.AddFile(third.c_str(), true), 2);
    EXPECT_STREQ(report.ReportPath(), first.c_str());  // later ones only join the list
    // Takes out the log, and the files behind it move up one place, so the crash report is now at
    // index 0.
    EXPECT_TRUE(report.RemoveFile(0));
    EXPECT_FALSE(report.RemoveFile(5));
    EXPECT_STREQ(report.FileAt(0), first.c_str());
    report.ClearFiles();
    EXPECT_EQ(report.FileCount(), 0u);
    // The path is kept apart from the list, so it survives both the removal and the clearing.
    EXPECT_STREQ(report.ReportPath(), first.c_str());
    // Backslashes are folder separators of the path given.
    std::string backslashed = third;
    // The byte at the folder path's length is the '/' before the file name. The list was emptied
    // above, so the file can be added again and gets index 0.
    backslashed[folder.Path().size()] = '\\';
    EXPECT_EQ(report.AddFile(backslashed.c_str(), false), 0);
    EXPECT_STREQ(report.FileAt(0), third.c_str());
}

TEST(RecordText, SmallHelpers) {
    char text[] = " \t\r\nvalue here \n";
    TrimText(text);
    EXPECT_STREQ(text, "value here");
    char out[16];
    // Only the first LF gains a CR; the CR LF already there stays as it is, which makes 7 bytes.
    EXPECT_EQ(CopyWithCrLf(out, sizeof(out), "a\nb\r\nc"), 7u);
    EXPECT_STREQ(out, "a\r\nb\r\nc");
    CopyWithCrLf(out, 4, "ab\ncd");
    EXPECT_STREQ(out, "ab");  // a line end is not cut in half
    EXPECT_TRUE(IsPlausibleEmail("a@b.c"));
    EXPECT_FALSE(IsPlausibleEmail("@b.c"));
    // The search for the full stop starts two bytes behind the at sign, at "c", and finds none.
    EXPECT_FALSE(IsPlausibleEmail("a@.c"));
    EXPECT_FALSE(IsPlausibleEmail("a@b."));
    EXPECT_FALSE(IsPlausibleEmail("a@b"));
    // Ten characters exceed the 8 inline bytes, so the overload for CStrT is tested on a text held
    // on the heap.
    CStrT<8> upper("mixed Case");
    UpperCaseText(&upper);
    EXPECT_STREQ(upper.c_str(), "MIXED CASE");
    EXPECT_TRUE(IsAbsolutePath("/x"));
    EXPECT_FALSE(IsAbsolutePath("x/y"));
}

}  // namespace
