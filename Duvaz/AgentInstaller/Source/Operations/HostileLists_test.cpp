// File lists written to do harm: each fails with a clear error and changes nothing outside the
// install; the fixture compares the sentinel tree beside the install byte for byte at its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::WriteWhole;

// Starts each test with three entries in the install folder: a plain file, a link to the outside
// folder and a link to a file in it. The tests that expect nothing to change count on those three.
class HostileListsTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        WriteWhole(Path("game/own.txt"), "own");
        fs::create_symlink(Path("outside"), Path("game/out"));
        fs::create_symlink(Path("outside/precious.txt"), Path("game/precious-link"));
    }
    // The refusal of the path (native form) by the class.
    static std::string Refusal(const std::string& path, const char* className) {
        // Repeats the text that CheckInstallPath builds, with the class name filled in, so a
        // change of wording there has to be made here too. The path appears as it was asked for,
        // in native form but not resolved.
        return "Refused path \"" + path + "\": it lies outside the folders this install may change. "
               "<ContactTechSupport> (" + className + "::ConflictCheck)";
    }
};

TEST_F(HostileListsTest, BadAttributesAreClearErrorsOfTheLoad) {
    struct Case {
        std::string body;
        std::string message;
    };
    // The words differ from accepted ones in letter case alone, as "User" does from "user", or are
    // written as a symbol in braces. Each message quotes the word or attribute as it stood in the
    // list, or names the class that refused it.
    const Case cases[] = {
        {"<delete path=\"own.txt\" colour=\"red\"/>", "Unrecognized attribute \"colour\". (AttributeParser::Parse)"},
        {"<delete type=\"FILE\" path=\"own.txt\"/>", "Unrecognized delete type \"FILE\". (DeleteFile::SetType)"},
        {"<delete type=\"{Type}\" path=\"own.txt\"/>", "Unrecognized delete type \"{Type}\". (DeleteFile::SetType)"},
        {"<target location=\"User\"/>", "Unrecognized location \"User\". (OpenSourceOrTargetPath::SetLocation)"},
        {"<target location=\"{user}\"/>", "Unrecognized location \"{user}\". (OpenSourceOrTargetPath::SetLocation)"},
        {"<archive origin=\"Root\" path=\"a\"/>",
         "Unrecognized origin \"Root\". <ContactTechSupport> (OpenArchive::SetOrigin)"},
        {"<must_exist path=\"a\" type=\"File\"/>",
         "Unrecognized item type \"File\". <ContactTechSupport> (MustExist::SetItemType)"},
        {"<pass x=\"1\"/>", "Unrecognized attribute. <ContactTechSupport> (OpenPass::Create)"},
        {"<nonfatal message=\"m\"/>", "Unrecognized attribute. <ContactTechSupport> (BeginNonfatal::Create)"},
    };
    // With these two symbols set, "{Type}" and "{user}" would turn into "file" and "user" if they
    // were expanded. The expected messages still show the braces, which proves that these
    // attributes are read literally.
    Symbols::Instance().SetBaseValue("Type", "file");
    Symbols::Instance().SetBaseValue("user", "user");
    for (const Case& c : cases) {
        const InstallerStatus status = Load("<target location=\"user\">" + c.body + "</target>");
        EXPECT_EQ(status.code, kInstallerError) << c.body;
        // A search rather than a comparison, so the status may carry more text around the expected
        // message.
        EXPECT_NE(status.message.find(c.message), std::string::npos) << c.body << ": " << status.message;
    }
    // A repeated attribute is not XML: the reader refuses the document.
    const InstallerStatus repeated = Load("<target location=\"user\"><delete path=\"own.txt\" path=\"../x\"/></target>");
    EXPECT_EQ(repeated.code, kInstallerError);
    // The wording comes from the XML reader, so the test asks only that there is some.
    EXPECT_FALSE(repeated.message.empty());
    // Loading alone must leave the install folder with its three starting entries; no install has
    // been run here.
    EXPECT_EQ(TreeOf(Path("game")).size(), 3u);
}

TEST_F(HostileListsTest, PathsOutsideTheInstallAreRefusedAndNothingIsRecorded) {
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/root";
    struct Case {
        std::string body;
        std::string refused;
        const char* className;
    };
    // The cases leave the install in different ways: by a parent step, by an absolute path under
    // "root", by an empty path, and through the link "out", whose text lies inside the install but
    // which resolves outside it. Two carry optional="1", which must not turn a refusal into a
    // skipped step. The last is refused with the bare text "own.txt", since a path that is not
    // absolute is not allowed.
    const Case cases[] = {
        {"<target location=\"user\"><delete path=\"..\\outside\\precious.txt\"/></target>",
         Path("game") + "/../outside/precious.txt", "DeleteFile"},
        {"<target location=\"user\"><create_folder path=\"..\\outside\\new\"/></target>",
         Path("game") + "/../outside/new", "CreateFolder"},
        {"<target location=\"root\"><delete path=\"" + Installer("outside\\precious.txt") + "\"/></target>",
         Path("outside/precious.txt"), "DeleteFile"},
        {"<target location=\"root\"><delete type=\"recursive_folder\" path=\"" + Installer("outside") + "\"/></target>",
         Path("outside"), "DeleteFile"},
        {"<target location=\"root\"><create_folder path=\"/etc/duvaz-hostile\"/></target>", "/etc/duvaz-hostile",
         "CreateFolder"},
        {"<target location=\"root\"><delete type=\"recursive_folder\" path=\"" + home + "\"/></target>", home,
         "DeleteFile"},
        {"<target location=\"root\"><delete type=\"recursive_folder\" path=\"\"/></target>", "", "DeleteFile"},
        {"<target location=\"root\"><delete type=\"folder\" path=\"\"/></target>", "", "DeleteFile"},
        {"<target location=\"user\"><delete type=\"recursive_folder\" path=\"out\\inner\"/></target>",
         Path("game") + "/out/inner", "DeleteFile"},
        {"<target location=\"user\"><delete path=\"out\\precious.txt\"/></target>", Path("game") + "/out/precious.txt",
         "DeleteFile"},
        {"<target location=\"user\"><create_folder path=\"out\\made\" optional=\"1\"/></target>",
         Path("game") + "/out/made", "CreateFolder"},
        {"<target location=\"user\"><delete path=\"own.txt\" optional=\"1\" __use_source_path__=\"1\"/></target>",
         "own.txt", "DeleteFile"},
    };
    for (const Case& c : cases) {
        // Begins a new run for each case, so that the record count checked below belongs to this
        // case and not to an earlier one.
        InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
        // The list itself is valid and loads; the refusal comes when the install runs.
        ASSERT_EQ(Load(c.body).code, kInstallerSuccess) << c.body;
        EXPECT_FALSE(RunInstall()) << c.body;
        const InstallerStatus error = FirstWithCode(kInstallerError);
        EXPECT_EQ(error.message, Refusal(c.refused, c.className)) << c.body;
        EXPECT_EQ(error.errorId, kInstallerTextErrorId);
        // A refused path must be stopped before it is recorded; a record would mean that the
        // conflict manager had already taken it on.
        EXPECT_EQ(ConflictManager::Instance().RecordCount(), 0u) << "nothing recorded: " << c.body;
    }
    // Looks for the folders that two of the cases would have created; harm to the outside tree
    // shows in the fixture's own comparison.
    EXPECT_FALSE(fs::exists(Path("outside/new")));
    EXPECT_FALSE(fs::exists("/etc/duvaz-hostile"));
    EXPECT_EQ(TreeOf(Path("game")).size(), 3u);
}

// A location names a folder of data: nothing may land where a session or a shell starts what it
// finds (the location folders are config/ and data/ of the scratch folder here).
TEST_F(HostileListsTest, NothingLandsWhereItWouldStartAProgram) {
    // Each path lies below a folder that its location opens, so being inside is not enough:
    // IsInstallPathAllowed also turns down what StartsPrograms reports. "Systemd" with a capital
    // shows that another letter case does not get past it.
    const struct {
        const char* location;
        const char* to;
        std::string refused;
    } cases[] = {
        {"preferences_user", "autostart\\evil.desktop", Path("config/autostart/evil.desktop")},
        {"my_documents_user", "applications\\evil.desktop", Path("data/applications/evil.desktop")},
        {"preferences_user", "systemd\\user\\evil.service", Path("config/systemd/user/evil.service")},
        {"my_documents_user", "Systemd\\user\\evil.service", Path("data/Systemd/user/evil.service")},
    };
    for (const auto& c : cases) {
        const std::string body = std::string("<target location=\"") + c.location +
                                 "\"><repack_into type=\"file\"><repack type=\"emptyfile\" to=\"" + c.to +
                                 "\" size=\"0\"/></repack_into></target>";
        InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
        ASSERT_EQ(Load(body).code, kInstallerSuccess) << body;
        EXPECT_FALSE(RunInstall()) << body;
        const InstallerStatus error = FirstWithCode(kInstallerError);
        // rfind with position 0 finds the text only at the very start, so this is a prefix test;
        // the class name at the end of the message is left open.
        EXPECT_EQ(error.message.rfind("Refused path \"" + c.refused + "\": it lies outside the folders", 0), 0u)
            << body << ": " << error.message;
        EXPECT_FALSE(fs::exists(c.refused)) << body;
        // The parent folder must not appear either: for the first case neither evil.desktop nor
        // config/autostart may exist, so the refusal has to come before any folder is made.
        EXPECT_FALSE(fs::exists(fs::path(c.refused).parent_path())) << body;
    }
    // The same folders take the game's own data.
    InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
    // The counterpart to the cases above: without it, a check that refused the whole preferences
    // folder would pass this test as well.
    ASSERT_EQ(Load("<target location=\"preferences_user\"><repack_into type=\"file\"><repack type=\"emptyfile\" "
                   "to=\"Zentrova\\game.prefs\" size=\"0\"/></repack_into></target>")
                  .code,
              kInstallerSuccess);
    EXPECT_TRUE(RunInstall()) << FirstWithCode(kInstallerError).message;
    EXPECT_TRUE(fs::exists(Path("config/Zentrova/game.prefs")));
}

TEST_F(HostileListsTest, ALinkIsRemovedAsItselfNeverThroughIt) {
    // The path has no trailing slash, so the check keeps the last link unresolved and judges
    // game/precious-link, which is inside the install, rather than the outside file behind it.
    ASSERT_EQ(Load("<target location=\"user\"><delete path=\"precious-link\"/></target>").code, kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    // Just the link is gone. The file it pointed at belongs to the outside tree, which the fixture
    // compares at its end.
    EXPECT_EQ(TreeOf(Path("game")), (std::vector<std::string>{"out->" + Path("outside"), "own.txt=own"}));
    // A link to a folder is no file to delete: the conflict manager refuses it, and the folder stays.
    InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
    ASSERT_EQ(Load("<target location=\"user\"><delete path=\"out\"/></target>").code, kInstallerSuccess);
    EXPECT_FALSE(RunInstall());
    EXPECT_EQ(FirstWithCode(kInstallerError).code, kInstallerError);
}

TEST_F(HostileListsTest, SizesOutOfRangeFailValidation) {
    // The last two values are 2^32 and 2^32 + 1. Cut to 32 bits they would become 0 and 1, so a
    // size narrowed before its range is checked would slip through as a small one; the two
    // eleven-digit values do not fit in 32 bits either.
    for (const char* size : {"4001", "-5", "99999999999", "-99999999999", "4294967296", "4294967297"}) {
        // The size before this one ended in a failed run, so the backout is reset before the next
        // list is loaded.
        InstallerEngine::ResetBackout();
        // An amount out of range is no error of the load; it is found when the install runs and
        // validates it.
        ASSERT_EQ(Load(std::string("<pad_install_size megabytes=\"") + size + "\"/><pad_install_size/>").code,
                  kInstallerSuccess);
        EXPECT_FALSE(RunInstall()) << size;
        EXPECT_EQ(FirstWithCode(kInstallerError).message,
                  "Amount of padding is unspecified or too large. <ContactTechSupport> (PadInstallSize::Validate)")
            << size;
        // A refused amount must not count towards the disk space the list asks for, not even in
        // part.
        EXPECT_EQ(list.GetTotalDiskSpace(), 0) << size;
    }
}

}  // namespace
