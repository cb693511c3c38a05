/*
 * These tests pin down what the report dialog decides without a window: which layout and title a
 * report gets, what each button results in, and how a DialogModel moves values between a CReport
 * and the dialog's keys. The model works directly on the report whose address it is given, so many
 * checks look at the report after calling the model. Awake brings the report's values in, SetValue
 * stands in for the user's typing, and StoreIntoReport writes the outcome back. Within a test the
 * steps build on each other, so moving one changes what the later checks expect.
 */
#include "report-dialog/Dialogs/DialogModel.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "report-dialog/App/ReportDialogs.h"

namespace {

// Ids count up from firstId in the order of the names, so a test can name the id it expects: with
// the default start, "Audio engine" as second of the modules has id 2.
SVeridexField List(uint32_t capacity, std::initializer_list<std::pair<const char*, bool>> names, uint32_t firstId = 1) {
    SVeridexField list(capacity);
    uint32_t id = firstId;
    for (const auto& [name, isDefault] : names) {
        SVeridexFieldValue entry;
        entry.id = id++;
        entry.name = name;
        entry.isDefault = isDefault;
        list.entries.push_back(entry);
    }
    return list;
}

class DialogModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string ending in them, and folder_ can take it only after the call.
        std::string pattern = ::testing::TempDir() + "dialog-model-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Only modules has an entry marked default. Accounts and the first custom list have none,
        // and the lists not set here stay empty; the tests use all three cases.
        fields_.modules = List(256, {{"Graphics", false}, {"Audio engine", false}, {"Network", true}});
        fields_.accounts = List(4096, {{"ann", false}, {"bob", false}}, 10);
        fields_.custom[0] = List(512, {{"S1", false}, {"S2", false}}, 20);
        fields_.customNames[0].title = "Severity";
    }
    void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

    std::string File(const std::string& name) {
        const std::string path = folder_ + "/" + name;
        // The file holds its own name as content. The temporary stream is closed at the end of the
        // statement, so the file is complete on disk before its path is returned.
        std::ofstream(path) << name;
        return path;
    }

    std::string folder_;
    VeridexFields fields_;
    // The models in the fixture's tests are given this record's address, so what a model changes
    // shows up here at once.
    CReport report_;
};

TEST(DialogChoices, LayoutsTitlesResultsAndTheBugTag) {
    const struct {
        uint32_t flags;
        const char* issueType;
        const char* layout;
    } layouts[] = {
        {kReportMessageOnly | kReportSimple, "Bug", kMessageLayout}, {kReportSimple, "Task", kExternalLayout},
        {0, "Suggestion", kSuggestionLayout},  {0, "Task", kTaskLayout},
        {0, "Bug", kBugLayout},                {0, "Exception", kBugLayout},
    };
    // A new report for each row keeps the issue type and flags of one case from reaching the next.
    // The first row carries both flags and expects the message layout, so message-only wins over
    // simple.
    for (const auto& expected : layouts) {
        CReport report;
        report.flags = expected.flags;
        report.AddKey("Veridex.IssueType", expected.issueType, -1, false);
        EXPECT_STREQ(LayoutForReport(report), expected.layout) << expected.issueType;
    }

    CReport report;
    report.AddKey("Veridex.IssueType", "Task", -1, false);
    // The issue type joins the title only when the second argument is true, and a product name,
    // once set, takes the place of the given application title.
    EXPECT_EQ(DialogWindowTitle(report, false, "Zentrova Error"), "Zentrova Error");
    EXPECT_EQ(DialogWindowTitle(report, true, "Zentrova Error"), "Zentrova Error - Task");
    report.product.Assign("Game X");
    EXPECT_EQ(DialogWindowTitle(report, true, "Zentrova Error"), "Game X - Task");

    // The second argument says whether the report is to be sent. It turns each button's plain
    // result into its sending counterpart, so Close with true means send, not close.
    EXPECT_EQ(ResultForButton(DialogButton::kClose, false), kDialogClosed);
    EXPECT_EQ(ResultForButton(DialogButton::kClose, true), kDialogSend);
    EXPECT_EQ(ResultForButton(DialogButton::kReopen, true), kDialogSendAndReopen);
    EXPECT_EQ(ResultForButton(DialogButton::kRepair, true), kDialogSendAndRepair);
    EXPECT_EQ(ResultForButton(DialogButton::kReopen, false), kDialogReopen);
    EXPECT_EQ(ResultForButton(DialogButton::kRepair, false), kDialogRepair);

    // The tag goes in front unless the summary already starts with one, in round or square
    // brackets and in any of the letter cases tried here. An empty summary gets the tag as well.
    EXPECT_EQ(TaggedBugSummary("Crash on start"), "[Mac] Crash on start");
    EXPECT_EQ(TaggedBugSummary("[MAC] Crash"), "[MAC] Crash");
    EXPECT_EQ(TaggedBugSummary("(mac) Crash"), "(mac) Crash");
    EXPECT_EQ(TaggedBugSummary(""), "[Mac] ");
}

TEST(DialogChoices, DroppedItems) {
    // The URI form loses its scheme, has %20 decoded to a space and drops the line end that ends
    // each line of a URI list. An empty result stands for an item that is no local absolute path.
    EXPECT_EQ(DroppedItemPath("file:///tmp/a%20b.txt\r\n"), "/tmp/a b.txt");
    EXPECT_EQ(DroppedItemPath("/var/log/x.log"), "/var/log/x.log");
    EXPECT_EQ(DroppedItemPath("http://example.com/x"), "");
    EXPECT_EQ(DroppedItemPath("relative/x"), "");
    EXPECT_EQ(DroppedItemPath(""), "");
}

TEST_F(DialogModelTest, PopUpListsChooseTheirEntries) {
    DialogModel model(&report_, fields_, "default");
    std::vector<std::string> arranged;
    // "audio ENGINE" finds "Audio engine" whatever the letter case, yet the key keeps the text as
    // it was passed in, not the list's spelling.
    model.AddFieldsToController(&arranged, fields_.modules, "audio ENGINE", "m");
    EXPECT_EQ(arranged, (std::vector<std::string>{"Graphics", "Audio engine", "Network"}));
    EXPECT_EQ(model.Value("m"), "audio ENGINE") << "a match keeps the default text";

    arranged.clear();
    // A text that matches nothing selects the first entry, "Graphics", although "Network" is
    // marked default. The default entry counts only when no text is given, as the next case shows.
    model.AddFieldsToController(&arranged, fields_.modules, "Sound", "n");
    EXPECT_EQ(model.Value("n"), "Graphics") << "no match: the first entry";

    arranged.clear();
    model.AddFieldsToController(&arranged, fields_.modules, nullptr, "d");
    EXPECT_EQ(model.Value("d"), "Network") << "no default text: the list's default entry";

    arranged.clear();
    // Accounts has no default entry, so with no text either the pop-up opens on a blank row of one
    // space, which is put ahead of the names.
    model.AddFieldsToController(&arranged, fields_.accounts, nullptr, "u");
    EXPECT_EQ(arranged, (std::vector<std::string>{" ", "ann", "bob"}));
    EXPECT_EQ(model.Value("u"), " ");

    arranged.clear();
    model.AddFieldsToController(&arranged, fields_.features, "x", "f");
    EXPECT_TRUE(arranged.empty());
    EXPECT_FALSE(model.HasValue("f")) << "an empty list leaves its key unset";
    EXPECT_EQ(model.Value("f"), "");
}

TEST_F(DialogModelTest, AwakeTakesTheRecordsValues) {
    report_.AddKey("Veridex.IssueType", "Bug", -1, false);
    report_.SetField(kFieldSummary, "Crash", -1);
    report_.SetField(kFieldSteps, "Start", -1);
    report_.SetField(kFieldComments, "Often", -1);
    // No primary is set here, so Awake has to choose one: the first name, "bob", although "ann"
    // sorts before it.
    report_.SetField(kFieldAssignments, "bob,ann", -1);
    report_.SetField(kFieldModule, "Network", 3);
    report_.AddKey("Report.UUID", "1234", -1, true);
    const std::string crash = File("crash.txt");
    report_.AddFile(crash.c_str(), true);
    DialogModel model(&report_, fields_, "default");
    model.Awake();
    EXPECT_STREQ(report_.FieldText(kFieldPrimaryAssignment), "bob");
    EXPECT_EQ(model.Value("summaryText"), "[Mac] Crash");
    EXPECT_EQ(model.Value("stepsText"), "Start");
    EXPECT_EQ(model.Value("additionalInfoText"), "Often");
    EXPECT_EQ(model.Value("message"), "default");
    EXPECT_EQ(model.Value("reportUUID"), "1234");
    EXPECT_EQ(model.Value("modulesSelection"), "Network");
    // The first custom field has a title and entries and is therefore enabled. The second has
    // neither and is hidden.
    EXPECT_EQ(model.Value("customField1Title"), "Severity");
    EXPECT_EQ(model.Value("customField1Enabled"), "1");
    EXPECT_EQ(model.Value("customField2Hidden"), "1");
    EXPECT_EQ(model.Value("customField1Selection"), "S1");
    EXPECT_EQ(model.Attachments(), std::vector<std::string>{crash});

    // A simple report offers neither lists nor attachments: the module key stays unset, and the
    // file added to the report does not appear in the model. Its own message replaces the default
    // text.
    CReport simple;
    simple.flags = kReportSimple;
    simple.message.Assign("Hello");
    simple.AddFile(crash.c_str(), true);
    DialogModel reduced(&simple, fields_, "default");
    reduced.Awake();
    EXPECT_EQ(reduced.Value("message"), "Hello");
    EXPECT_FALSE(reduced.HasValue("modulesSelection"));
    EXPECT_TRUE(reduced.Attachments().empty());
    EXPECT_EQ(reduced.Value("summaryText"), "") << "an Exception's summary takes no tag";
}

TEST_F(DialogModelTest, Assignees) {
    report_.SetField(kFieldAssignments, "ann,bob,cy", -1);
    report_.SetField(kFieldPrimaryAssignment, "BOB", -1);
    DialogModel model(&report_, fields_, "");
    EXPECT_FALSE(model.IsPrimaryRow(0));
    EXPECT_TRUE(model.IsPrimaryRow(1)) << "letter case aside";
    // Rows are the names in the comma-separated assignments field, counted from 0. Deleting row 1
    // of "ann,bob,cy" removes the primary "bob", so the primary has to move to a name that is
    // still there.
    EXPECT_TRUE(model.DeleteRow(1));
    EXPECT_STREQ(report_.FieldText(kFieldAssignments), "ann,cy");
    EXPECT_STREQ(report_.FieldText(kFieldPrimaryAssignment), "ann") << "the first remaining row becomes primary";
    model.SetPrimaryRow(1);
    EXPECT_STREQ(report_.FieldText(kFieldPrimaryAssignment), "cy");
    EXPECT_TRUE(model.DeleteRow(0));
    EXPECT_FALSE(model.DeleteRow(0)) << "a table of one row keeps it";
    EXPECT_STREQ(report_.FieldText(kFieldAssignments), "cy");

    // The blank row of the user pop-up is no person, so selecting it adds nobody.
    model.SetValue("userSelection", " ");
    model.AssignmentSelected();
    EXPECT_EQ(model.AssigneeRows(), 1u);
    model.SetValue("userSelection", "dee");
    model.AssignmentSelected();
    EXPECT_STREQ(report_.FieldText(kFieldAssignments), "cy,dee");

    // The team joins only for one of its members, then all of them.
    model.AddTeamAssignments(nullptr);
    // Neither "cy" nor "dee" is in the team, so the call adds no row.
    EXPECT_EQ(model.AssigneeRows(), 2u);
    model.SetValue("userSelection", DialogTeam()[2]);
    model.AssignmentSelected();
    std::string expected = "cy,dee";
    // The members are expected in the team's own order, so the one selected, at index 2, does not
    // come ahead of the others.
    for (size_t i = 0; i < kDialogTeamSize; ++i) {
        expected += std::string(",") + DialogTeam()[i];
    }
    EXPECT_STREQ(report_.FieldText(kFieldAssignments), expected.c_str());
    EXPECT_STREQ(report_.FieldText(kFieldPrimaryAssignment), "cy");

    // Without a primary among the assignees, the first team member to join takes it.
    CReport other;
    other.SetField(kFieldAssignments, DialogTeam()[3], -1);
    other.SetField(kFieldPrimaryAssignment, "zed", -1);
    DialogModel team(&other, fields_, "");
    team.Awake();
    EXPECT_STREQ(other.FieldText(kFieldPrimaryAssignment), DialogTeam()[0]);
    // The member assigned from the start is not added a second time, so the rows come to exactly
    // the team's size.
    EXPECT_EQ(team.AssigneeRows(), kDialogTeamSize);
}

TEST_F(DialogModelTest, AttachmentsAreKeptOnceInTheirOrder) {
    DialogModel model(&report_, fields_, "");
    EXPECT_TRUE(model.AddAttachment("/a/One.txt"));
    // Paths are compared without regard to letter case, so this one counts as the first again and
    // is refused.
    EXPECT_FALSE(model.AddAttachment("/A/one.TXT"));
    EXPECT_TRUE(model.AddAttachment("/a/two.txt"));
    EXPECT_TRUE(model.AddAttachment("/a/three.txt"));
    EXPECT_TRUE(model.AttachmentExists("/a/TWO.txt"));
    // The indices refer to the list as it stood before the call. Out of order, with 2 given twice
    // and 7 beyond the end, they still remove just the first and third paths; removing one by one
    // without care for the shift would hit the wrong rows.
    model.RemoveAttachments({2, 0, 7, 2});
    EXPECT_EQ(model.Attachments(), std::vector<std::string>{"/a/two.txt"});

    // Drops: files not attached yet join; an attached one, a folder, a missing file or a web address
    // is refused.
    const std::string log = File("drop me.log");
    gchar* uri = g_filename_to_uri(log.c_str(), nullptr, nullptr);
    // One accepted item is enough for true, even though the web address beside it is refused.
    EXPECT_TRUE(model.AddDroppedItems({uri, "http://example.com/x"}));
    EXPECT_FALSE(model.AddDroppedItems({uri})) << "attached already";
    EXPECT_FALSE(model.AddDroppedItems({folder_, folder_ + "/missing.txt", "http://example.com/x"}));
    g_free(uri);
    const std::string text = File("notes.txt");
    EXPECT_TRUE(model.AddDroppedItems({text + "\r\n"})) << "a dropped file name";
    EXPECT_EQ(model.Attachments(), (std::vector<std::string>{"/a/two.txt", log, text}));
}

TEST_F(DialogModelTest, ClosingStoresWhatTheResultSends) {
    report_.AddKey("Veridex.IssueType", "Task", -1, false);
    report_.SetField(kFieldSummary, "Old", -1);
    report_.SetField(kFieldFeature, "Menus", 5);  // no feature list: the dialog offers none
    const std::string crash = File("crash.txt");
    const std::string extra = File("extra.log");
    report_.AddFile(crash.c_str(), true);
    DialogModel model(&report_, fields_, "");
    model.Awake();
    model.SetValue("summaryText", "");
    model.SetValue("modulesSelection", "Audio engine");

    // A result that does not send leaves the report as it was: the emptied summary stays in the
    // model, and the report still says "Old".
    for (int32_t result : {kDialogClosed, kDialogReopen, kDialogRepair}) {
        EXPECT_TRUE(model.StoreIntoReport(result, nullptr)) << result;
        EXPECT_STREQ(report_.FieldText(kFieldSummary), "Old") << result;
    }
    const std::string account = "kim";
    // The refusal comes after the values are written: the report already holds the empty summary
    // and the account's name when false is returned. A caller must not take false to mean that
    // nothing changed.
    EXPECT_FALSE(model.StoreIntoReport(kDialogSend, &account)) << "an empty summary is refused";
    EXPECT_STREQ(report_.FieldText(kFieldSummary), "");
    EXPECT_STREQ(report_.FieldText(kFieldEnteredBy), "kim");

    model.SetValue("summaryText", "New");
    model.AddAttachment(extra);
    // Index 0 is the crash file that Awake brought in, so only the extra file is left to be
    // stored.
    model.RemoveAttachments({0});
    EXPECT_TRUE(model.StoreIntoReport(kDialogSendAndRepair, nullptr));
    EXPECT_STREQ(report_.FieldText(kFieldSummary), "New");
    EXPECT_STREQ(report_.FieldText(kFieldModule), "Audio engine");
    // The id comes from the list along with the name. The feature below has no list to choose
    // from, so it keeps both its text and its id 5.
    EXPECT_EQ(report_.Field(kFieldModule)->Values().front().id, 2);
    EXPECT_STREQ(report_.FieldText(kFieldFeature), "Menus");
    EXPECT_EQ(report_.Field(kFieldFeature)->Values().front().id, 5);
    EXPECT_STREQ(report_.FieldText(kFieldCustom1), "S1");
    ASSERT_EQ(report_.FileCount(), 1u);
    EXPECT_EQ(std::string(report_.FileAt(0)), extra);
    EXPECT_EQ(std::string(report_.ReportPath()), crash) << "the report path stays";

    // A blank custom choice is not stored; the blank of another list is.
    model.SetValue("customField1Selection", " ");
    model.SetValue("modulesSelection", " ");
    EXPECT_TRUE(model.StoreIntoReport(kDialogSend, nullptr));
    EXPECT_STREQ(report_.FieldText(kFieldCustom1), "S1");
    EXPECT_STREQ(report_.FieldText(kFieldModule), " ");
    // The blank is the name of no entry in the list, so it is stored with the id -1.
    EXPECT_EQ(report_.Field(kFieldModule)->Values().front().id, -1);

    // A simple record takes only its texts.
    CReport simple;
    simple.flags = kReportSimple;
    simple.AddFile(crash.c_str(), true);
    simple.SetField(kFieldModule, "Graphics", 1);
    DialogModel reduced(&simple, fields_, "");
    reduced.Awake();
    reduced.SetValue("summaryText", "S");
    reduced.SetValue("modulesSelection", "Network");
    EXPECT_TRUE(reduced.StoreIntoReport(kDialogSend, nullptr));
    // The module chosen in the model is ignored and the report's file stays, although the model of
    // a simple report lists no attachments.
    EXPECT_STREQ(simple.FieldText(kFieldModule), "Graphics");
    EXPECT_EQ(simple.FileCount(), 1u);
}

}  // namespace
