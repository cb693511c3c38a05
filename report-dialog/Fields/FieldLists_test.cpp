/*
 * Runs the list reader, the custom title reader, the entry search and the normalising of a report,
 * mostly on XML strings built in memory. Parse feeds such a string to the reader, and Names
 * flattens the list it filled, so one comparison covers ids, names, default marks and order.
 * Several tests pass one list through successive Parse calls to check merging, so the order of
 * those calls matters. The folder tests write real files below a temporary folder that their
 * fixture creates and removes around each test.
 */
#include "report-dialog/Fields/FieldLists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

uint32_t Parse(const std::string& xml, SVeridexField* list) { return ParseFieldList(xml.data(), xml.size(), list); }

// Gives one string per entry, with a star for a default one: id 7, name "Beta", default set
// becomes "7:Beta*".
std::vector<std::string> Names(const SVeridexField& list) {
    std::vector<std::string> names;
    for (const SVeridexFieldValue& entry : list.entries) {
        names.push_back(std::to_string(entry.id) + ":" + entry.name + (entry.isDefault ? "*" : ""));
    }
    return names;
}

// The declaration names iso-8859-1 on purpose: names here are UTF-8 bytes, and a reader that
// honoured it would turn the two bytes of "é" into two characters. The sort order comes after the
// values, so it is met when the entries have already been read; null leaves the element out.
std::string FieldValues(const std::string& values, const char* sortOrder = nullptr) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<FieldOfDefaultFieldInfo>\n" + values;
    if (sortOrder != nullptr) {
        xml += std::string("<SortOrder>") + sortOrder + "</SortOrder>\n";
    }
    return xml + "</FieldOfDefaultFieldInfo>\n";
}

class FieldFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "field-lists-XXXXXX").string();
        // mkdtemp replaces the X's inside the string's own buffer, so pattern holds the real
        // folder name afterwards. A failed assertion here makes the framework skip the test body.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw for a failed removal, so cleaning up
        // cannot fail a test.
        fs::remove_all(root, ignored);
    }
    void Write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before a loader opens it.
        std::ofstream(path, std::ios::binary) << text;
    }
    fs::path root;
};

TEST(FieldListFile, DefaultFieldInfoDropsDeletedAndUnselectableAndSortsByName) {
    SVeridexField list(16);
    const std::string xml = FieldValues(
        "<FieldValue id=\"7\" name=\"Beta\" default=\"true\"/>\n"
        "<FieldValue id=\"9\" name=\"Alpha\" selectable=\"false\"/>\n",
        "name");
    EXPECT_EQ(Parse(xml, &list), 1u);
    EXPECT_TRUE(list.sorted);
    EXPECT_EQ(Names(list), std::vector<std::string>{"7:Beta*"});

    // A later file merges into the list and the merged list is sorted again; duplicates of an id, and
    // entries without an id or a name, are not added.
    const std::string more = FieldValues(
        "<FieldValue id=\"3\" name=\"gamma\" deleted=\"false\" selectable=\"true\"/>\n"
        "<FieldValue id=\"7\" name=\"Beta again\"/>\n"
        "<FieldValue id=\"5\" name=\"alpha\" deleted=\"true\"/>\n"
        "<FieldValue name=\"No id\"/>\n"
        "<FieldValue id=\"8\" name=\"\"/>\n"
        "<FieldValue id=\"4\" name=\"ALPHA\" default=\"TRUE\" other=\"x\"/>\n");
    // Of the six elements only ids 3 and 4 get in, which with the entry already there makes 3.
    EXPECT_EQ(Parse(more, &list), 3u);
    // The second file has no SortOrder; the list stays sorted because the first file set its flag.
    // Id 4 carries no star since "TRUE" is not "true", and id 7 keeps its first name and its
    // default mark.
    EXPECT_EQ(Names(list), (std::vector<std::string>{"4:ALPHA", "7:Beta*", "3:gamma"}));
}

TEST(FieldListFile, IssuePropertiesTakeTheirChildElements) {
    SVeridexField list(16);
    const std::string xml =
        "<ArrayOfIssueProperty xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
        " <IssueProperty><Id>12</Id><Name>Critical</Name><Default>false</Default></IssueProperty>\n"
        " <IssueProperty><Name>No id</Name><Default>true</Default></IssueProperty>\n"
        " <IssueProperty><Id>13</Id><Name></Name></IssueProperty>\n"
        " <IssueProperty><Default>true</Default><Name>Normal</Name><Id>14</Id></IssueProperty>\n"
        " <Other><Id>15</Id><Name>Outside</Name></Other>\n"
        "</ArrayOfIssueProperty>\n";
    // Only 12 and 14 remain: the others lack an id, have an empty name, or are no IssueProperty.
    // Entry 14 has its Id as the last child, so the reader may not count on an order of the
    // children.
    EXPECT_EQ(Parse(xml, &list), 2u);
    EXPECT_FALSE(list.sorted);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"12:Critical", "14:Normal*"}));

    // The same id from a second file is added once, with the first file's values.
    EXPECT_EQ(Parse(FieldValues("<FieldValue id=\"12\" name=\"Blocker\" default=\"true\"/>"), &list), 2u);
    EXPECT_EQ(Names(list)[0], "12:Critical");
}

TEST(FieldListFile, FailuresFullListsAndLongNames) {
    SVeridexField list(2);
    // Asserted rather than expected, as the calls below rely on this one entry being in the list.
    ASSERT_EQ(Parse(FieldValues("<FieldValue id=\"1\" name=\"One\"/>"), &list), 1u);
    // A file that fails part-way adds nothing and keeps what was merged before; so does an unknown root.
    EXPECT_EQ(Parse("<FieldOfDefaultFieldInfo><FieldValue id=\"2\" name=\"Two\"/><Broken>", &list), 0u);
    EXPECT_EQ(Parse("", &list), 0u);
    // An unknown root still parses, so the answer is the unchanged count of 1, whereas the two
    // failures above answer 0 although the list holds an entry.
    EXPECT_EQ(Parse("<Unknown><FieldValue id=\"2\" name=\"Two\"/></Unknown>", &list), 1u);
    EXPECT_EQ(Names(list), std::vector<std::string>{"1:One"});
    // A full list discards the rest silently.
    EXPECT_EQ(Parse(FieldValues("<FieldValue id=\"2\" name=\"Two\"/><FieldValue id=\"3\" name=\"Three\"/>"), &list),
              2u);
    // "Two" takes the second and last place of this list of capacity 2, so "Three" is dropped and
    // the count stays at 2.
    EXPECT_EQ(Names(list), (std::vector<std::string>{"1:One", "2:Two"}));

    // Names keep 79 bytes, never a piece of a character: "é" is two bytes, so 78 of them fit.
    SVeridexField names(4);
    std::string accented;
    for (int i = 0; i < 50; ++i) {
        accented += "\xC3\xA9";
    }
    Parse(FieldValues("<FieldValue id=\"1\" name=\"" + std::string(100, 'x') + "\"/><FieldValue id=\"2\" name=\"" +
                      accented + "\"/>"),
          &names);
    // The entries are indexed below, so a wrong count has to stop the test here.
    ASSERT_EQ(names.Count(), 2u);
    EXPECT_EQ(names.entries[0].name, std::string(79, 'x'));
    // The input is 50 characters in 100 bytes. Byte 79 is the first half of the 40th character, so
    // the cut moves back to 39 whole characters, 78 bytes.
    EXPECT_EQ(names.entries[1].name, accented.substr(0, 78));
}

TEST(CustomFieldNames, AnyDepthAndALaterElementOverwritesWhatItCarries) {
    CustomFieldDescription names[4];
    const std::string xml =
        "<Root><Group><Field1 Name=\"Store\" Bug=\"true\" Task=\"true\"/></Group>"
        "<Field4 Name=\"Region\"/><Field1 Bug=\"false\"/><Field5 Name=\"No\"/><field2 Name=\"No\"/></Root>";
    ASSERT_TRUE(ParseCustomFieldNames(xml.data(), xml.size(), names));
    EXPECT_EQ(names[0].title, "Store");
    // The second Field1 carries only Bug, so it clears that flag and leaves the title and the task
    // flag of the first.
    EXPECT_FALSE(names[0].bug);
    EXPECT_TRUE(names[0].task);
    // The element "field2" differs in case and must not reach the second place; Field5 lies beyond
    // the four.
    EXPECT_EQ(names[1].title, "");
    EXPECT_EQ(names[3].title, "Region");
    const std::string broken = "<Root><Field2 Name=\"Late\"/>";
    EXPECT_FALSE(ParseCustomFieldNames(broken.data(), broken.size(), names));
    // Field2 was read completely before the missing end tag made the parse fail, yet its title
    // must not show: values reach the array only when the whole file parses.
    EXPECT_EQ(names[1].title, "");
}

TEST(FindFieldValue, AContainedTextThenTheLastDefault) {
    SVeridexField list(8);
    Parse(FieldValues("<FieldValue id=\"1\" name=\"Alpha\" default=\"true\"/>"
                      "<FieldValue id=\"2\" name=\"Release Beta\"/>"
                      "<FieldValue id=\"3\" name=\"Beta 2\" default=\"true\"/>"),
          &list);
    // 99 is no place in a list of three, so the checks below prove that the search wrote the
    // index.
    uint32_t index = 99;
    EXPECT_EQ(FindFieldMatch(list, "beta", &index), FieldMatch::kContains);
    // Both "Release Beta" and "Beta 2" contain the text and the earlier one wins. The result is
    // its place, 1, not its id, 2.
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(FindFieldMatch(list, "", &index), FieldMatch::kDefault);
    // Places 0 and 2 are both defaults; the last one counts.
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(FindFieldMatch(list, nullptr, &index), FieldMatch::kDefault);
    EXPECT_EQ(FindFieldMatch(list, "gamma", &index), FieldMatch::kDefault);
    EXPECT_EQ(IdForFieldValue(list, "Beta 2"), 3);
    // Unlike the search above, the id lookup compares the whole name with regard to case.
    EXPECT_EQ(IdForFieldValue(list, "beta 2"), -1);

    SVeridexField noDefault(8);
    Parse(FieldValues("<FieldValue id=\"1\" name=\"Alpha\"/>"), &noDefault);
    // With no default entry to fall back on, a text without a match and an empty text both find
    // nothing.
    EXPECT_FALSE(FindFieldValue(noDefault, "gamma", &index));
    EXPECT_FALSE(FindFieldValue(noDefault, "", &index));
}

TEST(NormaliseReportFields, EntriesForTextsTheDefaultOnlyForWhatIsMissing) {
    VeridexFields set;
    Parse(FieldValues("<FieldValue id=\"30\" name=\"Critical\"/><FieldValue id=\"31\" name=\"Normal\" default=\"true\"/>"),
          &set.priorities);
    Parse(FieldValues("<FieldValue id=\"40\" name=\"Agent\"/><FieldValue id=\"41\" name=\"Installer\" default=\"true\"/>"),
          &set.modules);
    Parse(FieldValues("<FieldValue id=\"50\" name=\"Mac\" default=\"true\"/>"), &set.platforms);
    Parse(FieldValues("<FieldValue id=\"60\" name=\"Store\" default=\"true\"/>"), &set.custom[2]);
    Parse(FieldValues("<FieldValue id=\"70\" name=\"1.0 Beta\"/>"), &set.milestones);

    CReport report;
    report.AddKey("Veridex.Priority", "High", -1, false);  // no entry holds it: kept, not the default
    report.AddKey("Veridex.Module", "inst", -1, false);    // part of an entry's name: that entry
    report.SetField(kFieldPlatform, "", -1);               // empty: the default
    report.AddKey("Veridex.Milestone", "Final", -1, false);  // no default either: kept
    NormaliseReportFields(&report, set);

    EXPECT_STREQ(report.FieldText(kFieldPriority), "High");
    // FindFieldMatch answers "High" with the default entry, id 31. The normaliser has to tell that
    // result from a contained text, or the reporter's own value would be lost.
    EXPECT_EQ(report.Field(kFieldPriority)->Values()[0].id, -1);
    EXPECT_STREQ(report.FieldText(kFieldModule), "Installer");
    // "inst" is part of the lower-cased "installer", so the field takes that entry's full name and
    // its id.
    EXPECT_EQ(report.Field(kFieldModule)->Values()[0].id, 41);
    EXPECT_STREQ(report.FieldText(kFieldPlatform), "Mac");
    EXPECT_EQ(report.Field(kFieldPlatform)->Values()[0].id, 50);
    EXPECT_STREQ(report.FieldText(kFieldMilestone), "Final");
    // Unset fields take their list's default; fields whose list has none stay unset.
    EXPECT_STREQ(report.FieldText(kFieldCustom3), "Store");
    // custom counts from 0, so custom[2] is the list of the third custom field.
    EXPECT_EQ(report.Field(kFieldCustom3)->Values()[0].id, 60);
    // The lists behind these two fields are empty, so the fields are not even created: the lookup
    // gives null, not an empty value.
    EXPECT_EQ(report.Field(kFieldCustom1), nullptr);
    EXPECT_EQ(report.Field(kFieldPrimaryAssignment), nullptr);
}

TEST_F(FieldFolder, FilesOfBothNamesInTheirOrderAndThePathLimit) {
    Write(root / "lists/priority.xml", FieldValues("<FieldValue id=\"1\" name=\"Zeta\"/>"));
    Write(root / "lists/Priorities.xml",
          "<ArrayOfIssueProperty><IssueProperty><Id>2</Id><Name>Eta</Name></IssueProperty></ArrayOfIssueProperty>");
    Write(root / "lists/Field3.xml", FieldValues("<FieldValue id=\"9\" name=\"Store\"/>"));
    Write(root / "lists/CustomFieldNames.xml", "<Names><Field3 Name=\"Shop\" Bug=\"true\"/></Names>");
    fs::create_directories(root / "lists/qateam.xml");  // a folder, passed over
    VeridexFields set;
    LoadVeridexFieldsFrom((root / "lists").string(), &set);
    // Both files feed one list, each in its own format. "Zeta" stays ahead of "Eta" because
    // priority.xml is read before Priorities.xml and neither file asks for sorting.
    EXPECT_EQ(Names(set.priorities), (std::vector<std::string>{"1:Zeta", "2:Eta"}));
    EXPECT_EQ(Names(set.custom[2]), std::vector<std::string>{"9:Store"});
    EXPECT_EQ(set.customNames[2].title, "Shop");
    EXPECT_TRUE(set.customNames[2].bug);
    EXPECT_EQ(set.qaTeams.Count(), 0u);

    // A folder of 245 characters: "module.xml" makes a path of 255 and is read, "reproducibility.xml"
    // one of 264 and is not.
    std::string folder = (root / "d").string();
    // Pads the folder's last name until the path has 245 characters, which needs a temporary path
    // shorter than that. The padded name itself also stays below the 255 bytes common file systems
    // allow.
    folder += std::string(245 - folder.size(), 'd');
    ASSERT_EQ(folder.size(), 245u);
    Write(fs::path(folder) / "module.xml", FieldValues("<FieldValue id=\"1\" name=\"Agent\"/>"));
    Write(fs::path(folder) / "reproducibility.xml", FieldValues("<FieldValue id=\"1\" name=\"Always\"/>"));
    VeridexFields limited;
    LoadVeridexFieldsFrom(folder, &limited);
    // With the added slash, 245 + 1 + 10 = 256 characters are within the limit of 258, and 245 + 1
    // + 19 = 265 are beyond it.
    EXPECT_EQ(limited.modules.Count(), 1u);
    EXPECT_EQ(limited.reproducibilities.Count(), 0u);

    // A missing folder leaves every list empty.
    VeridexFields none;
    LoadVeridexFieldsFrom((root / "missing").string(), &none);
    EXPECT_EQ(none.accounts.Count() + none.priorities.Count(), 0u);
}

TEST_F(FieldFolder, TheProcessSetIsLoadedOnce) {
    Write(root / "a/platform.xml", FieldValues("<FieldValue id=\"1\" name=\"Linux\"/>"));
    Write(root / "b/platform.xml", FieldValues("<FieldValue id=\"2\" name=\"Mac\"/>"));
    // The first call settles the set for the rest of the process, so this must stay the first use
    // of LoadVeridexFields in the test program; the other tests here fill sets of their own
    // through LoadVeridexFieldsFrom.
    const VeridexFields& first = LoadVeridexFields((root / "a").string());
    const VeridexFields& second = LoadVeridexFields((root / "b").string());
    EXPECT_EQ(&first, &second);
    // Folder b holds a different entry, so its absence shows that the second call read nothing.
    EXPECT_EQ(Names(second.platforms), std::vector<std::string>{"1:Linux"});
}

}  // namespace
