/*
 * Writes small installer lists to a scratch file, reads them through FileListParser::LoadFromPath
 * and compares the returned status with the operations recorded in the list. What a test needs
 * beyond the document (conditions, symbols, product definitions, the product that decides on
 * datasets) is global state, set before the load and reset around every test. Expected operations
 * are compared in list order, so a test pins the sequence of start and end operations as well as
 * their classes and attributes. Statuses are checked by code, and by message text where the
 * wording matters.
 */
#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Operations/FileListOperations.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The list lives as long as one test and is refilled by each load, so anything a test needs from
// an earlier load has to be checked before the next one.
class FileListParserTest : public Zentrova::Streaming::Testing::ScratchTest {
protected:
    void SetUp() override {
        // The base is set up first here and torn down last below, so the fixture's own resetting
        // runs while the scratch base is in place.
        ScratchTest::SetUp();
        // These stores outlive a test. A condition or symbol left behind by another test in the
        // same process would change which parts are skipped and how values expand.
        Conditions::ClearAll();
        Symbols::Instance().Clear();
        InstallerProductDefs::Instance().Clear();
    }
    void TearDown() override {
        list.Clear();
        Conditions::ClearAll();
        Symbols::Instance().Clear();
        InstallerProductDefs::Instance().Clear();
        // Tests register a product that is a local of the test body, and it is already destroyed
        // when this runs. The pointer has to be dropped before another load could ask it about a
        // dataset.
        SetProductSpecific(nullptr);
        ScratchTest::TearDown();
    }

    // A fragment is read inside a "then", which adds nothing; a whole document as it is.
    InstallerStatus Load(const std::string& document) {
        // A load appends to the list it is given and never empties it, so without this a second
        // load in one test would be compared together with the operations of the first.
        list.Clear();
        // XML allows one root element, and fragments such as two "log" elements side by side have
        // two, hence the wrapper. A declaration or DOCTYPE can't stand inside an element, and the
        // empty document must stay empty to be tested as such, so those three go unwrapped. The
        // wrapper adds no line feed, which keeps the line numbers in messages equal to those of
        // the fragment.
        const bool whole = document.empty() || document.rfind("<?xml", 0) == 0 || document.rfind("<!", 0) == 0;
        Zentrova::Streaming::Testing::WriteWhole(Path("InstallerFileList.xml"),
                                                 whole ? document : "<then>" + document + "</then>");
        // The load reverts the symbols to their base values first, so a test can influence it only
        // through SetBaseValue, not through values an earlier "replace" left.
        return FileListParser::LoadFromPath(Path("InstallerFileList.xml"), list);
    }
    // The class names of the operations, in list order.
    std::vector<std::string> Classes() {
        std::vector<std::string> names;
        for (size_t i = 0; i < list.Size(); ++i) {
            names.emplace_back(Recorded(i).ClassName());
        }
        return names;
    }
    // The "message" attribute of each operation.
    std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        for (size_t i = 0; i < list.Size(); ++i) {
            messages.push_back(Recorded(i).Attribute("message"));
        }
        return messages;
    }
    // The cast is to a reference, so an operation of another type throws std::bad_cast instead of
    // giving null. The index has to be within the list, which is why tests assert the size or the
    // class names before reading single entries.
    RecordedOperation& Recorded(size_t index) { return dynamic_cast<RecordedOperation&>(list.At(index)); }

    FileOperationList list;
};

using Names = std::vector<std::string>;

// "install" adds BeginInstall and OpenPass at its start tag and FinishInstall at its end tag. The
// second OpenPass comes from the "pass" element, which adds nothing when it closes, so the delete
// is entry 3.
TEST_F(FileListParserTest, InstallWithPassAndDelete) {
    const InstallerStatus status = Load(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<install>\n  <pass/>\n  <delete path=\"a\\b\" type=\"file\"/>\n"
        "</install>\n");
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_EQ(Classes(), (Names{"BeginInstall", "OpenPass", "OpenPass", "DeleteFile", "FinishInstall"}));
    EXPECT_EQ(Recorded(3).Attributes(), (Attributes{{"path", "a\\b"}, {"type", "file"}}));
}

// Checks that the attribute names listed are accepted and which classes each element makes; the
// attribute values are placeholders and aren't compared. Elements with a start and an end
// operation are written empty, so the two end up next to each other.
TEST_F(FileListParserTest, EveryOperationElementMakesItsClasses) {
    struct Case {
        const char* element;
        Names classes;
    };
    const Case cases[] = {
        {"<multipass_install/>", {"BeginInstall", "FinishInstall"}},
        {"<nonfatal/>", {"BeginNonfatal", "EndNonfatal"}},
        {"<disc name=\"d\" with_title=\"t\" with_file=\"f\"/>", {"RequestCD", "CloseCD"}},
        {"<base path=\"p\"/>", {"OpenBasePath", "CloseBasePath"}},
        {"<source location=\"root\"/>", {"OpenSourcePath", "CloseSourcePath"}},
        {"<target destination=\"user\"/>", {"OpenTargetPath", "CloseTargetPath"}},
        {"<archive origin=\"disc\" path=\"p\" channel=\"1\" signature=\"s\" view=\"v\" optional=\"1\" input=\"i\"/>",
         {"OpenArchive", "CloseArchive"}},
        {"<repack_into type=\"kvr\" container=\"c\" conflict=\"replace\" uninstall=\"skip\" options=\"o\" "
         "kvrcopy=\"1\" "
         "size=\"1\" kvrversion=\"2\" streamingoptional=\"1\"/>",
         {"OpenRepackTarget", "CloseRepackTarget"}},
        {"<repack type=\"raw\" from=\"f\" input7_channel7=\"x\" md5_input7=\"m\" md5=\"m\" to=\"t\" size=\"1\" "
         "options=\"o\"/>",
         {"Repack"}},
        {"<must_exist path=\"p\" type=\"file\" warning=\"w\" error=\"e\"/>", {"MustExist"}},
        {"<create_folder path=\"p\" grant_everyone=\"1\" option_message=\"m\"/>", {"CreateFolder"}},
        {"<create_shortcut origin=\"user\" shortcut_name=\"n\" app_id=\"a\" is_desktop_shortcut=\"1\"/>",
         {"CreateShortcut"}},
        {"<create_streaming_manifest path=\"p\" optional=\"1\" conflict=\"warn\"/>", {"CreateStreamingManifest"}},
        {"<registry_key key_name=\"k\" value_name=\"v\" where=\"user\" dword=\"1\" target_alias=\"a\"/>",
         {"CreateRegistryKey"}},
        {"<remove_registry_key key=\"k\" value=\"v\" flags=\"1\" optional=\"1\"/>", {"RemoveRegistryKey"}},
        {"<add_remove_programs product=\"p\" helplink=\"h\" support=\"s\"/>", {"CreateAddRemoveProgramsEntry"}},
        {"<rename_add_remove_programs_entry bad_product=\"b\" product=\"p\"/>", {"RenameAddRemoveProgramsEntry"}},
        {"<flunk message=\"m\"/>", {"Flunk"}},
        {"<warn message=\"m\"/>", {"Warn"}},
        {"<log message=\"m\"/>", {"Installer::Log"}},
        {"<progress message=\"m\"/>", {"ProgressMessage"}},
        {"<launch_on_shutdown path=\"p\"/>", {"LaunchOnShutdown"}},
        {"<pad_install_size megabytes=\"5\"/>", {"PadInstallSize"}},
        {"<register_games_explorer guid=\"g\" executable=\"e\"/>", {"RegisterInGamesExplorer"}},
        {"<play_task name=\"n\" file=\"f\" args=\"a\" working_dir=\"w\" all_users=\"1\"/>", {"GamesExplorerPlayTask"}},
        {"<support_task name=\"n\" file=\"f\" all_users=\"1\"/>", {"GamesExplorerSupportTask"}},
        {"<windows_firewall_add_app display_name=\"d\" executable=\"e\"/>", {"WindowsFirewallAddApp"}},
        {"<register_file_association extension=\"e\" file_type=\"t\" executable=\"x\" icon_index=\"0\"/>",
         {"RegisterFileAssociation"}},
        {"<then/>", {}},
        {"<create_uninstall_data a=\"1\"/><update_uninstall_data b=\"2\"/>"
         "<update_add_remove_programs_version c=\"3\"/><preallocate size=\"9\" anything=\"x\"/>",
         {}},
    };
    // The last rows expect no operation of their own: "then" makes none, and the uninstall data,
    // version and preallocate elements succeed with made-up attribute names while adding nothing
    // to the list.
    for (const Case& test : cases) {
        const InstallerStatus status = Load(std::string("<multipass_install>") + test.element + "</multipass_install>");
        EXPECT_EQ(status.code, kInstallerSuccess) << test.element << ": " << status.message;
        // The surrounding "multipass_install" adds BeginInstall and FinishInstall but no OpenPass.
        // For "disc" the list is therefore BeginInstall, RequestCD, CloseCD, FinishInstall, and
        // for the row that is itself a "multipass_install" both names appear twice.
        Names expected = {"BeginInstall"};
        expected.insert(expected.end(), test.classes.begin(), test.classes.end());
        expected.push_back("FinishInstall");
        EXPECT_EQ(Classes(), expected) << test.element;
    }
}

// The count is 8 names written out, 8 times 8 input and channel pairs, and 8 md5_input names: 8 +
// 64 + 8 = 80. All of them are put on one element, so the recorded attribute count shows that none
// was dropped or merged.
TEST_F(FileListParserTest, RepackAcceptsItsEightyNames) {
    std::string element =
        "<repack type=\"raw\" from=\"f\" input0=\"a\" input1=\"b\" md5=\"m\" to=\"t\" size=\"1\" options=\"o\"";
    for (int input = 0; input < 8; ++input) {
        for (int channel = 0; channel < 8; ++channel) {
            element += " input" + std::to_string(input) + "_channel" + std::to_string(channel) + "=\"x\"";
        }
        element += " md5_input" + std::to_string(input) + "=\"m\"";
    }
    element += "/>";
    EXPECT_EQ(Load(element).code, kInstallerSuccess);
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(Recorded(0).Attributes().size(), 80u);

    // Inputs are numbered 0 to 7, so 8 is the first number out of range. The expected message is
    // about md5_input8, the later of the two attributes.
    const InstallerStatus status = Load("<repack input8_channel0=\"x\" md5_input8=\"y\"/>");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "Unrecognized attribute \"md5_input8\". (AttributeParser::Parse)");
    EXPECT_EQ(list.Size(), 1u);  // handed out with the error
}

// An unknown element is reported with the same words as an unknown attribute. Names are
// case-sensitive, so "Install" is refused, and an "if" without attributes is false, so "bogus" is
// refused although its surroundings are skipped.
TEST_F(FileListParserTest, UnknownNamesFailEvenWhereSkipped) {
    struct Case {
        const char* document;
        const char* message;
        Names classes;
    };
    // What remains in the list depends on the class. A "delete" with an unknown attribute is still
    // appended, while classes that take no attribute append nothing. End operations come from the
    // end tag regardless, so "nonfatal" leaves a lone EndNonfatal, and "install" loses both start
    // operations, reports the one of OpenPass and still adds FinishInstall.
    const Case cases[] = {
        {"<install_directx/>", "Unrecognized attribute \"install_directx\". (AttributeParser::Parse)", {}},
        {"<uninstall_entire_folder/>",
         "Unrecognized attribute \"uninstall_entire_folder\". (AttributeParser::Parse)",
         {}},
        {"<if><bogus/></if>", "Unrecognized attribute \"bogus\". (AttributeParser::Parse)", {}},
        {"<if><else><if weird=\"1\"/></else></if>", "Unrecognized attribute \"weird\". (AttributeParser::Parse)", {}},
        {"<Install/>", "Unrecognized attribute \"Install\". (AttributeParser::Parse)", {}},
        {"<delete path=\"p\" colour=\"red\"/>",
         "Unrecognized attribute \"colour\". (AttributeParser::Parse)",
         {"DeleteFile"}},
        // The classes that take no attribute name none in their refusal; "install" makes two.
        {"<pass x=\"1\"/>", "Unrecognized attribute. <ContactTechSupport> (OpenPass::Create)", {}},
        {"<nonfatal x=\"1\"/>", "Unrecognized attribute. <ContactTechSupport> (BeginNonfatal::Create)", {"EndNonfatal"}},
        {"<install x=\"1\"/>", "Unrecognized attribute. <ContactTechSupport> (OpenPass::Create)", {"FinishInstall"}},
        {"<multipass_install x=\"1\"><pass/></multipass_install>",
         "Unrecognized attribute. <ContactTechSupport> (BeginInstall::Create)",
         {"OpenPass", "FinishInstall"}},
    };
    for (const Case& test : cases) {
        const InstallerStatus status = Load(test.document);
        EXPECT_EQ(status.code, kInstallerError) << test.document;
        EXPECT_EQ(status.message, test.message) << test.document;
        EXPECT_EQ(Classes(), test.classes) << test.document;
    }
}

// Each case: the "if" attributes, the conditions set, and whether the content is active.
TEST_F(FileListParserTest, ConditionsApplyLeftToRight) {
    struct Case {
        const char* attributes;
        Names set;
        bool active;
    };
    // The value starts false and each attribute changes it in the order written; the digit at the
    // end of a name makes no difference. In the pair of rows with A, B and C, the second is the
    // telling one: with only A set, (A or B) and C is false, whereas A or (B and C) would be true.
    // A name in braces is expanded first, and an unknown symbol stays as text with its braces, so
    // only a condition literally called "{Missing}" matches.
    const Case cases[] = {
        {"", {}, false},
        {"true_condition=\"A\"", {"A"}, true},
        {"true_condition=\"A\"", {}, false},
        {"false_condition=\"A\"", {}, true},
        {"false_condition=\"A\"", {"A"}, false},
        {"and_true_condition=\"A\"", {"A"}, false},  // starts false
        {"true_condition=\"A\" and_true_condition=\"B\"", {"A", "B"}, true},
        {"true_condition=\"A\" and_true_condition=\"B\"", {"A"}, false},
        {"true_condition=\"A\" or_true_condition1=\"B\"", {"B"}, true},
        {"or_true_condition9=\"B\"", {"B"}, true},
        {"or_false_condition4=\"B\"", {"B"}, false},
        {"true_condition=\"A\" and_false_condition7=\"B\"", {"A"}, true},
        {"true_condition=\"A\" and_false_condition=\"B\"", {"A", "B"}, false},
        // (A or B) and C: no precedence, left to right.
        {"true_condition=\"A\" or_true_condition=\"B\" and_true_condition3=\"C\"", {"B", "C"}, true},
        {"true_condition=\"A\" or_true_condition=\"B\" and_true_condition3=\"C\"", {"A"}, false},
        // A or (false) ... and-false then or: or keeps true.
        {"true_condition=\"A\" and_true_condition=\"B\" or_true_condition2=\"C\"", {"C"}, true},
        {"true_condition=\"{Flag}\"", {"Chosen"}, true},
        {"true_condition=\"{Missing}\"", {"{Missing}"}, true},
        {"true_condition=\"{Missing}\"", {"Missing"}, false},
    };
    // It has to be a base value, since every load in the loop reverts the symbols; the loop itself
    // clears only the conditions.
    Symbols::Instance().SetBaseValue("Flag", "Chosen");
    for (const Case& test : cases) {
        Conditions::ClearAll();
        for (const std::string& name : test.set) {
            Conditions::SetCondition(name.c_str(), true);
        }
        // "after" stands behind the "else" to show that its end tag inverts the level back. When
        // the condition is true it is read again, and when false it is skipped like "in".
        // "outside" must appear in both cases, which shows that the end of the "if" closed the
        // level.
        const std::string document = std::string("<if ") + test.attributes +
                                     "><then><log message=\"in\"/></then><else><log message=\"out\"/></else>"
                                     "<log message=\"after\"/></if><log message=\"outside\"/>";
        const InstallerStatus status = Load(document);
        EXPECT_EQ(status.code, kInstallerSuccess) << test.attributes << ": " << status.message;
        std::vector<std::string> messages;
        for (size_t i = 0; i < list.Size(); ++i) {
            messages.push_back(Recorded(i).Attribute("message"));
        }
        const Names expected = test.active ? Names{"in", "after", "outside"} : Names{"out", "outside"};
        EXPECT_EQ(messages, expected) << test.attributes;
    }
}

// Entering the outer "else" makes that level skip, and it keeps skipping while the inner "if" and
// "else" open, invert and close a level of their own. If the inner end tags touched the outer
// level, "hidden2" would appear or "2" would be lost.
TEST_F(FileListParserTest, IfInsideASkippedElseStaysPaired) {
    Conditions::SetCondition("A", true);
    Conditions::SetCondition("B", true);
    const InstallerStatus status = Load(
        "<if true_condition=\"A\">"
        "  <log message=\"1\"/>"
        "  <else><if true_condition=\"B\"><log message=\"hidden\"/><else><log message=\"hidden2\"/></else></if></else>"
        "  <log message=\"2\"/>"
        "</if><log message=\"3\"/>");
    EXPECT_EQ(status.code, kInstallerSuccess);
    const std::vector<std::string> messages = Messages();
    EXPECT_EQ(messages, (Names{"1", "2", "3"}));
}

// The 33rd "if" is refused and skips its content although its condition is true, so "deepest" is
// missing. The first end tag closes only that refused level, which makes "level32" active again
// inside 32 accepted ones, and the remaining 32 end tags bring the document back to "top".
TEST_F(FileListParserTest, MoreThanThirtyTwoLevelsAreRefused) {
    std::string document;
    for (int i = 0; i < 33; ++i) {
        document += "<if true_condition=\"A\">";
    }
    document += "<log message=\"deepest\"/></if><log message=\"level32\"/>";
    for (int i = 0; i < 32; ++i) {
        document += "</if>";
    }
    document += "<log message=\"top\"/>";
    Conditions::SetCondition("A", true);
    const InstallerStatus status = Load(document);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "More than 32 nested conditions on line 1. (FileListParser)");
    const std::vector<std::string> messages = Messages();
    EXPECT_EQ(messages, (Names{"level32", "top"}));

    // Thirty-two levels are fine.
    document.clear();
    for (int i = 0; i < 32; ++i) {
        document += "<if true_condition=\"A\">";
    }
    document += "<log message=\"deepest\"/>";
    for (int i = 0; i < 32; ++i) {
        document += "</if>";
    }
    EXPECT_EQ(Load(document).code, kInstallerSuccess);
    // The count is 1, not 3, because Load emptied the list of the refused document first.
    EXPECT_EQ(list.Size(), 1u);
}

// The outer "if" is false because A is set, so its content would be skipped. Seeing the "log"
// recorded proves that the inner end tag took the outer level away.
TEST_F(FileListParserTest, FailedIfOpensNoLevel) {
    Conditions::SetCondition("A", true);
    // The inner "if" fails and opens nothing, so its end closes the outer one.
    const InstallerStatus status =
        Load("<if false_condition=\"A\"><if nope=\"1\"></if><log message=\"now active\"/></if>");
    EXPECT_EQ(status.code, kInstallerError);
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(Recorded(0).Attribute("message"), "now active");
}

// Stands in for a product that leaves out one dataset, and keeps a copy of every question so that
// tests can check when it is asked and with which names.
class ExcludingProduct : public BaseProductSpecific {
public:
    // Receives the names of all open datasets, not just the innermost, so an excluded outer
    // dataset also excludes whatever is nested in it.
    bool IsDatasetIncluded(const std::vector<std::string>& datasets) override {
        asked.push_back(datasets);
        for (const std::string& name : datasets) {
            if (name == "Excluded") {
                return false;
            }
        }
        return true;
    }
    std::vector<std::vector<std::string>> asked;
};

// The product is asked when a dataset opens and again when one closes with another still open:
// Base, then Base with Excluded, then Base alone. After the last one closes no name is left, so it
// isn't asked and "none" is read. The braces in the name reach the product unexpanded.
TEST_F(FileListParserTest, ProductDecidesOnDatasets) {
    ExcludingProduct product;
    SetProductSpecific(&product);
    const InstallerStatus status = Load(
        "<dataset name=\"Base{NotExpanded}\"><log message=\"base\"/>"
        "<dataset name=\"Excluded\"><log message=\"gone\"/><if true_condition=\"X\"><else/></if></dataset>"
        "<log message=\"base again\"/></dataset><log message=\"none\"/>");
    EXPECT_EQ(status.code, kInstallerSuccess);
    const std::vector<std::string> messages = Messages();
    EXPECT_EQ(messages, (Names{"base", "base again", "none"}));
    const std::vector<std::vector<std::string>> asked = {
        {"Base{NotExpanded}"}, {"Base{NotExpanded}", "Excluded"}, {"Base{NotExpanded}"}};
    EXPECT_EQ(product.asked, asked);
}

// The second question holds only "Kept", which shows that the skipped dataset's level was closed
// again. Had it stayed open, "Excluded" would still be among the names and "kept" would be
// missing.
TEST_F(FileListParserTest, DatasetsAreTrackedInsideSkippedParts) {
    ExcludingProduct product;
    SetProductSpecific(&product);
    // The skipped dataset still opens and closes its level, and the product is asked each time.
    EXPECT_EQ(Load("<if><dataset name=\"Excluded\"/></if><dataset name=\"Kept\"><log message=\"kept\"/></dataset>").code,
              kInstallerSuccess);
    EXPECT_EQ(Messages(), (Names{"kept"}));
    const std::vector<std::vector<std::string>> asked = {{"Excluded"}, {"Kept"}};
    EXPECT_EQ(product.asked, asked);
}

// Unlike a failed "if", a dataset without a name still takes a level. Otherwise its end tag would
// close "Excluded" and "b" would be read; as it is, only "c", after both end tags, gets through.
TEST_F(FileListParserTest, DatasetWithoutNameIsAnError) {
    ExcludingProduct product;
    SetProductSpecific(&product);
    const InstallerStatus status = Load(
        "<dataset name=\"Excluded\"><dataset><log message=\"a\"/></dataset><log message=\"b\"/></dataset>"
        "<log message=\"c\"/>");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_NE(status.message.find("A dataset tag is missing its name."), std::string::npos);
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(Recorded(0).Attribute("message"), "c");
}

// Each "copy" becomes three operations, with the Repack in the middle, so the two copies give six
// entries and their sources sit at 1 and 4. The first copy comes before the "replace" and sees
// "old"; the second sees "value-new", since the replacement text is expanded as well. The warning
// is the one for the deprecated "copy".
TEST_F(FileListParserTest, ReplaceIsSeenLaterAndRevertedAtTheNextLoad) {
    Symbols::Instance().SetBaseValue("Target", "old");
    Symbols::Instance().SetBaseValue("Suffix", "-new");
    // The copy expands its values as it reads them; the operations keep theirs as written.
    EXPECT_EQ(Load("<copy from=\"{Target}\"/><replace symbol=\"Target\" with=\"value{Suffix}\"/>"
                   "<copy from=\"{Target}\"/><replace symbol=\"Fresh\" with=\"made\"/>")
                  .code,
              kInstallerWarning);
    ASSERT_EQ(list.Size(), 6u);
    EXPECT_EQ(Recorded(1).Attribute("input0"), "old");
    EXPECT_EQ(Recorded(4).Attribute("input0"), "value-new");
    EXPECT_EQ(Symbols::Instance().Expand("{Target}{Fresh}"), "value-newmade");  // stays after the load

    // The new load has gone back to the base values: Target is "old" again, and Fresh, which only
    // a "replace" had made, is unknown and stays as text.
    EXPECT_EQ(Load("<copy from=\"{Target}{Fresh}\"/>").code, kInstallerWarning);
    ASSERT_EQ(list.Size(), 3u);
    EXPECT_EQ(Recorded(1).Attribute("input0"), "old{Fresh}");
}

// A "replace" without a symbol is an error whose message ends in a line feed. Apart from failures,
// one case is passed over silently, which the second half pins from both sides.
TEST_F(FileListParserTest, ReplaceFailuresAndTheDiscTitleException) {
    InstallerStatus status = Load("<replace with=\"x\"/>");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message.back(), '\n');
    EXPECT_NE(status.message.find("A replace tag is missing its symbol."), std::string::npos);
    EXPECT_EQ(Load("<replace symbol=\"S\" also=\"x\"/>").code, kInstallerError);
    EXPECT_EQ(Load("<if><replace bogus=\"x\"/></if>").code, kInstallerSuccess);  // not read while skipped

    Symbols::Instance().SetBaseValue("DiscTitle1", "Original");
    // With this condition and this product type code, replacing DiscTitle1 succeeds but changes
    // nothing, while DiscTitle2 is still replaced. Changing only the code below makes the same
    // element take effect.
    Conditions::SetCondition("MacOS", true);
    InstallerProductDefs::Instance().SetBaseValue("ProductTypeCode", "BRX");
    EXPECT_EQ(
        Load("<replace symbol=\"DiscTitle1\" with=\"Changed\"/><replace symbol=\"DiscTitle2\" with=\"New\"/>").code,
        kInstallerSuccess);
    EXPECT_EQ(Symbols::Instance().Expand("{DiscTitle1}|{DiscTitle2}"), "Original|New");
    InstallerProductDefs::Instance().SetBaseValue("ProductTypeCode", "OTHER");
    EXPECT_EQ(Load("<replace symbol=\"DiscTitle1\" with=\"Changed\"/>").code, kInstallerSuccess);
    EXPECT_EQ(Symbols::Instance().Expand("{DiscTitle1}"), "Changed");
}

TEST_F(FileListParserTest, CopyAndExtractBecomeARepackInto) {
    Symbols::Instance().SetBaseValue("Src", "data\\file.bin");
    struct Case {
        const char* element;
        Attributes target;
        Attributes repack;
    };
    // Conflict and uninstall go to the target, from, to and size to the Repack, and
    // type_and_creator is folded into the target's options. In the second row both "input0" and
    // "from" fill input0 and the later "b" wins, and an empty "to" is left out instead of being
    // passed on empty. A bare "copy" still makes all three operations.
    const Case cases[] = {
        {"<copy from=\"{Src}\" to=\"out\\f\" size=\"12\" type_and_creator=\"APPLMAC\" conflict=\"replace\" "
         "uninstall=\"skip\"/>",
         {{"type", "file"}, {"conflict", "replace"}, {"uninstall", "skip"}, {"options", "type_and_creator/APPLMAC"}},
         {{"input0", "data\\file.bin"}, {"to", "out\\f"}, {"size", "12"}}},
        {"\n<extract input0=\"a\" from=\"b\" to=\"\" size=\"3\"/>",
         {{"type", "file"}},
         {{"input0", "b"}, {"size", "3"}}},
        {"<copy/>", {{"type", "file"}}, {}},
    };
    for (const Case& test : cases) {
        const InstallerStatus status = Load(test.element);
        EXPECT_EQ(status.code, kInstallerWarning) << test.element;
        // Asserted, not just expected, because the lines below read entries 0 to 2 and would go
        // past the end of a shorter list.
        ASSERT_EQ(Classes(), (Names{"OpenRepackTarget", "Repack", "CloseRepackTarget"})) << test.element;
        EXPECT_EQ(Recorded(0).Attributes(), test.target) << test.element;
        EXPECT_EQ(Recorded(1).Attributes(), test.repack) << test.element;
        EXPECT_TRUE(Recorded(2).Attributes().empty());
    }
    InstallerStatus status = Load("\n\n<copy from=\"x\"/>");
    EXPECT_EQ(status.message,
              "The <copy> and <extract> tags are deprecated. (Used on line 3 of the installer file list.) "
              "<ContactTechSupport> "
              "(FileListParser::SynthesizeCopyOp)");
    EXPECT_EQ(status.errorId, 100);

    // An unknown attribute turns the warning into an error, and none of the three operations is
    // made, in contrast to "delete", which stays in the list with its error.
    status = Load("<copy from=\"x\" md5=\"y\"/>");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message,
              "Unrecognized attribute \"md5\". <ContactTechSupport> (FileListParser::SynthesizeCopyOp)");
    EXPECT_TRUE(list.IsEmpty());

    // Inactive: still the warning, nothing made, attributes not read.
    status = Load("<if><copy bogus=\"1\"/><move bogus=\"2\"/></if>");
    EXPECT_EQ(status.code, kInstallerWarning);
    EXPECT_NE(status.message.find("The <move> tag is deprecated. (Used on line 1"), std::string::npos);
    EXPECT_TRUE(list.IsEmpty());
}

// The source path serves twice, as the file to delete and as the input of the Repack, and the
// delete comes first in the list. "move" takes no size of its own, as the refusal at the end
// shows, so the Repack gets a fixed text there.
TEST_F(FileListParserTest, MoveBecomesDeleteAndRepack) {
    Symbols::Instance().SetBaseValue("One", "1");
    InstallerStatus status = Load("<move from=\"old\\f\" to=\"new\\f\" optional=\"{One}\"/>");
    EXPECT_EQ(status.code, kInstallerWarning);
    EXPECT_EQ(status.message,
              "The <move> tag is deprecated. (Used on line 1 of the installer file list.) <ContactTechSupport> "
              "(FileListParser::SynthesizeMoveOp)");
    ASSERT_EQ(Classes(),
              (Names{"DeleteFile", "OpenRepackTarget", "BeginNonfatal", "Repack", "EndNonfatal", "CloseRepackTarget"}));
    // The comparison includes the order: type first, then the path, the expanded optional value
    // and the extra marker attribute.
    EXPECT_EQ(Recorded(0).Attributes(),
              (Attributes{{"type", "file"}, {"path", "old\\f"}, {"optional", "1"}, {"__use_source_path__", "1"}}));
    EXPECT_EQ(Recorded(1).Attributes(), (Attributes{{"type", "file"}}));
    EXPECT_EQ(Recorded(3).Attributes(), (Attributes{{"input0", "old\\f"}, {"to", "new\\f"}, {"size", "1?"}}));

    // With "1" the Repack is enclosed in BeginNonfatal and EndNonfatal, giving six operations;
    // with "0" the pair is left out and four remain. The value is handed to the delete in both
    // cases.
    EXPECT_EQ(Load("<move from=\"a\" to=\"b\" optional=\"0\"/>").code, kInstallerWarning);
    EXPECT_EQ(Classes(), (Names{"DeleteFile", "OpenRepackTarget", "Repack", "CloseRepackTarget"}));
    EXPECT_EQ(Recorded(0).Attribute("optional"), "0");

    status = Load("<move from=\"a\" size=\"1\"/>");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message,
              "Unrecognized attribute \"size\". <ContactTechSupport> (FileListParser::SynthesizeMoveOp)");
    EXPECT_TRUE(list.IsEmpty());
}

// Three inputs that can't be read as a list: tags that don't match, no content at all, and an
// entity that points to a local file. Each must come back as an error status, and the last must
// also leave no operation behind.
TEST_F(FileListParserTest, HostileDocumentsGiveAClearStatus) {
    InstallerStatus status = Load("<install><pass></install>");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_NE(status.message.find("mismatched tag"), std::string::npos) << status.message;
    status = Load("");
    EXPECT_EQ(status.code, kInstallerError);
    status = Load("<!DOCTYPE install [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><log message=\"&x;\"/>");
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_TRUE(list.IsEmpty());
}

// Nesting of "then" is not bounded by the limit of 32, because it opens no conditional level. Each
// pair of tags takes 6 + 7 = 13 characters, so the 15 reserved per level also leave room for the
// innermost element.
TEST_F(FileListParserTest, HundredThousandNestedElements) {
    std::string deep;
    deep.reserve(100000 * 15);
    for (int i = 0; i < 100000; ++i) {
        deep += "<then>";
    }
    deep += "<log message=\"deep\"/>";
    for (int i = 0; i < 100000; ++i) {
        deep += "</then>";
    }
    const InstallerStatus status = Load(deep);
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_EQ(list.Size(), 1u);
}

TEST_F(FileListParserTest, AttributeOfSixtyFourMebibytes) {
    // 64 shifted left by 20 bits is 67,108,864 characters in a single value.
    const std::string huge(64u << 20, 'v');
    InstallerStatus status = Load("<log message=\"" + huge + "\"/>");
    // The message is cut to 200 characters and only sizes are compared below, so that a failure
    // doesn't print the whole value.
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message.substr(0, 200);
    ASSERT_EQ(list.Size(), 1u);
    EXPECT_EQ(Recorded(0).Attribute("message").size(), huge.size());
}

// Calls LoadFromPath directly, since the fixture's Load would write the file before reading it.
TEST_F(FileListParserTest, MissingFileIsAnError) {
    const InstallerStatus status = FileListParser::LoadFromPath(Path("absent.xml"), list);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
