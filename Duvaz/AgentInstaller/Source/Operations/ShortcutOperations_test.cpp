// "create_shortcut" through the script engine on a scratch install.
#include "Duvaz/AgentInstaller/Source/Operations/ShortcutOperations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

using InstallerTesting::OperationsTest;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::WriteWhole;

// Sets the target path in every phase, as a "target" element does.
class SetTargetPath : public FileOperation {
public:
    explicit SetTargetPath(std::string path) : path_(std::move(path)) {}
    InstallerStatus Validate() override { return Set(); }
    InstallerStatus ConflictCheck() override { return Set(); }
    InstallerStatus Execute() override { return Set(); }
    InstallerStatus Postflight() override { return Set(); }

private:
    // Needed in each phase because CreateShortcut reads the target path from the state every time
    // it builds a path.
    InstallerStatus Set() {
        InstallerState::Instance().targetPath = path_;
        return InstallerStatus();
    }
    std::string path_;
};

class ShortcutOperationsTest : public OperationsTest {
protected:
    // The scratch install holds one program file for the shortcuts to point to. The log is a
    // singleton, so it is emptied to keep the entries of earlier tests out of Texts.
    void SetUp() override {
        OperationsTest::SetUp();
        std::filesystem::create_directories(Path("game/bin"));
        WriteWhole(Path("game/bin/Game"), "program");
        InstallLog::Instance().Clear();
    }
    // Sets both the source and the target to the user location, so that origins "source" and
    // "user" alike lead into the game folder.
    InstallerStatus LoadInGame(const std::string& body) {
        return Load("<source location=\"user\"><target location=\"user\">" + body + "</target></source>");
    }
    // The install log's entries (every step's message), unescaped.
    std::string Texts() const {
        std::string text = InstallLog::Instance().EntryText();
        // "&amp;" comes last: "&amp;lt;" must become the text "&lt;", and would end as "<" if the
        // ampersand were restored first.
        for (const auto& [escaped, plain] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"},
                                             {"&quot;", "\""}, {"&amp;", "&"}}) {
            // Each replacement is one character long, so the search resumes right behind it and
            // never unescapes its own result.
            for (size_t at = text.find(escaped); at != std::string::npos; at = text.find(escaped, at + 1)) {
                text.replace(at, escaped.size(), plain);
            }
        }
        return text;
    }
    FileOperation& FirstShortcut() {
        // The loop has no end of its own: call this only after loading a script that contains a
        // create_shortcut element.
        for (size_t i = 0;; ++i) {
            if (dynamic_cast<CreateShortcut*>(&list.At(i)) != nullptr) {
                return list.At(i);
            }
        }
    }
};

TEST_F(ShortcutOperationsTest, LinksToItsSource) {
    // The first element also shows that optional="0" is accepted, the second that a folder can be
    // the source.
    ASSERT_EQ(LoadInGame("<create_shortcut origin=\"source\" path=\"bin\\Game\" shortcut_name=\"Play Game\" "
                         "tooltip=\"t\" app_id=\"a\" optional=\"0\"/>"
                         "<create_shortcut origin=\"user\" path=\"bin\" shortcut_name=\"Programs\"/>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Texts();
    // TreeOf lists a link as "name->target", a folder with a trailing slash and a file as
    // "name=content".
    EXPECT_EQ(TreeOf(Path("game")), (std::vector<std::string>{"Play Game->bin/Game", "Programs->bin", "bin/",
                                                              "bin/Game=program"}));
    EXPECT_NE(Texts().find("<CreatedShortcut" + Path("game") + "/Play Game>"), std::string::npos) << Texts();
    EXPECT_EQ(std::filesystem::read_symlink(Path("game/Play Game")), "bin/Game") << "relative inside the install";
    // Called directly so that the two estimates can be read from the operation afterwards; they
    // are fixed and do not depend on the source's size.
    ASSERT_EQ(FirstShortcut().CalculateDiskSpaceAndInstallDuration().code, kInstallerSuccess);
    EXPECT_EQ(FirstShortcut().durationWeight, 32768.0f);
    EXPECT_EQ(FirstShortcut().requiredDiskSpace, 2048);
}

TEST_F(ShortcutOperationsTest, DesktopShortcutIsHandedToTheEngine) {
    ASSERT_EQ(Load("<target location=\"desktop\"><create_shortcut origin=\"user\" path=\"bin\\Game\" "
                   "shortcut_name=\"Duvaz Game\" tooltip=\"Play it\" app_id=\"app.id\" is_desktop_shortcut=\"1\"/>"
                   "</target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Texts();
    EXPECT_STREQ(InstallerArgs::Get(39), "Duvaz Game");
    // The source is handed over in the installer's own form with backslashes, not converted to a
    // native path.
    EXPECT_EQ(std::string(InstallerArgs::Get(41)), Installer("game") + "\\bin\\Game");
    EXPECT_STREQ(InstallerArgs::Get(40), "Play it");
    EXPECT_STREQ(InstallerArgs::Get(42), "app.id");
    EXPECT_TRUE(TreeOf(Path("desk")).empty()) << "no link: the engine makes it";

    // The desktop folder in other letters is the desktop too.
    InstallerArgs::Clear();
    std::string upper = InstallerPlatform::GetDesktopFolder();
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Were the folder's name without lowercase letters, the rest would prove nothing about case,
    // so the test stops here.
    ASSERT_NE(upper, InstallerPlatform::GetDesktopFolder());
    ASSERT_EQ(Load("").code, kInstallerSuccess);
    // Has to be added before the shortcut: the target must already be set when the shortcut's turn
    // comes in a phase.
    list.Add(std::make_unique<SetTargetPath>(upper));
    std::unique_ptr<FileOperation> shortcut;
    // is_desktop_shortcut is left out on purpose. The shortcut is still handed over, since the
    // target path alone decides that.
    const char* attributes[] = {"origin", "user", "path", "bin\\Game", "shortcut_name", "Upper", nullptr};
    ASSERT_EQ(CreateShortcut::Create(attributes, &shortcut).code, kInstallerSuccess);
    list.Add(std::move(shortcut));
    ASSERT_TRUE(RunInstall()) << Texts();
    EXPECT_STREQ(InstallerArgs::Get(39), "Upper");
    EXPECT_TRUE(TreeOf(Path("desk")).empty());

    // The desktop switch off: a desktop shortcut does nothing at all.
    InstallerArgs::Clear();
    // desktop_ with the switch off makes IsActive false, so Validate returns before it reaches the
    // arguments.
    InstallerState::Instance().desktopShortcutsAllowed = false;
    ASSERT_EQ(Load("<target location=\"desktop\"><create_shortcut origin=\"user\" path=\"bin\\Game\" "
                   "shortcut_name=\"Duvaz Game\" is_desktop_shortcut=\"1\"/></target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Texts();
    // Building a std::string from a null pointer is undefined, so an argument that was never set
    // is read as empty.
    EXPECT_EQ(InstallerArgs::Get(39) == nullptr ? "" : std::string(InstallerArgs::Get(39)), "");
    // The state is a singleton that outlives this test, so the switch is put back for the ones
    // that follow.
    InstallerState::Instance().desktopShortcutsAllowed = true;
}

TEST_F(ShortcutOperationsTest, UninstallOriginAndUninstallSourceMakeNothing) {
    const auto before = TreeOf(Path("game"));
    // The closing backslash is needed because SourcePath simply appends the element's path.
    InstallerState::Instance().uninstallPath = Installer("game") + "\\";
    ASSERT_EQ(LoadInGame("<create_shortcut origin=\"uninstall\" path=\"bin\\Game\" shortcut_name=\"Uninstall\"/>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Texts();
    // Here the origin is "source", but the source location itself is the uninstall folder, which
    // is the second way for IsActive to say no.
    ASSERT_EQ(Load("<source location=\"uninstall\"><target location=\"user\"><create_shortcut origin=\"source\" "
                   "path=\"bin\\Game\" shortcut_name=\"From uninstall\"/></target></source>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Texts();
    EXPECT_EQ(TreeOf(Path("game")), before);
    // Not only is no link written: the path was never registered with the conflict manager either.
    EXPECT_EQ(ConflictManager::Instance().Find(Installer("game") + "\\Uninstall"), nullptr);
    // Validation still looks at the uninstall type; an unknown origin is refused at parsing.
    ASSERT_EQ(LoadInGame("<create_shortcut origin=\"uninstall\" path=\"p\" shortcut_name=\"n\" uninstall=\"recursive\"/>")
                  .code,
              kInstallerSuccess);
    // The element is inactive, yet its uninstall type "recursive" is refused for a file and the
    // checks fail.
    EXPECT_FALSE(RunChecks());
    // The capital letter is the point: origin words are matched with their case.
    const InstallerStatus origin = Load("<create_shortcut origin=\"Source\" path=\"p\" shortcut_name=\"n\"/>");
    EXPECT_EQ(origin.code, kInstallerError);
    EXPECT_NE(origin.message.find("Unrecognized shortcut origin \"Source\". <ContactTechSupport> "
                                  "(CreateShortcut::SetOrigin)"),
              std::string::npos)
        << origin.message;
}

TEST_F(ShortcutOperationsTest, FileIsReplacedFolderIsKept) {
    WriteWhole(Path("game/Play Game"), "old file");
    // The folder has content, so the test would show it if the shortcut had emptied or replaced
    // it.
    std::filesystem::create_directories(Path("game/Folder/inner"));
    ASSERT_EQ(LoadInGame("<create_shortcut origin=\"source\" path=\"bin\\Game\" shortcut_name=\"Play Game\"/>"
                         "<create_shortcut origin=\"source\" path=\"bin\\Game\" shortcut_name=\"Folder\"/>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Texts();
    EXPECT_EQ(TreeOf(Path("game")), (std::vector<std::string>{"Folder/", "Folder/inner/", "Play Game->bin/Game", "bin/",
                                                              "bin/Game=program"}));
    // The status of the conflict phase ends as SUCCESS, so the log is the place where the kept
    // folder can be seen.
    EXPECT_NE(Texts().find("<CouldntCreateFile" + Path("game") + "/Folder> <FolderFolderAlreadyExists>"),
              std::string::npos)
        << Texts();
    // The writer itself keeps a folder too.
    const InstallerStatus folder = InstallerCreateShortcut(Installer("game/bin/Game"), Installer("game/Folder"), "", "");
    // This call goes around the conflict manager, which shows that the writer refuses a folder by
    // itself.
    EXPECT_EQ(folder.code, kInstallerWarning);
    // The text names the target's file and the folder.
    EXPECT_EQ(folder.message, "<CouldntCreateShortcutGame> <Folder" + Path("game/Folder") + "AlreadyExists>");
    // symlink_status does not follow links, so a link to a folder put in its place would not pass
    // as a folder.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(Path("game/Folder"))));
    // Neither the replaced file nor the kept folder may produce an error, as that would stop an
    // install over a shortcut.
    for (const InstallerStatus& status : statuses) {
        EXPECT_LT(status.code, kInstallerError) << status.message;
    }
}

TEST_F(ShortcutOperationsTest, MissingSourceLeavesNothing) {
    // The trailing backslash checks that the message still names "Absent" and not an empty
    // component.
    ASSERT_EQ(LoadInGame("<create_shortcut origin=\"source\" path=\"bin\\Absent\\\" shortcut_name=\"Play\"/>").code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Texts();
    EXPECT_NE(Texts().find("<CouldntCreateShortcut" + Path("game") + "/Play> <FileAbsentNotFound>"),
              std::string::npos)
        << Texts();
    // symlink_status is used because exists on the path alone follows the link and would report a
    // dangling one as absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path("game/Play"))));
}

TEST_F(ShortcutOperationsTest, ShortcutPathsOutsideTheInstallAreRefused) {
    // With this link "out\y" lies inside the game folder by its name but leads outside on disk, so
    // a comparison of the text alone would not catch it.
    std::filesystem::create_directory_symlink(Path("outside"), Path("game/out"));
    const auto before = TreeOf(Path("game"));
    // The first name climbs out with parent folders, the second goes through the link made above.
    ASSERT_EQ(LoadInGame("<create_shortcut origin=\"source\" path=\"bin\\Game\" shortcut_name=\"..\\..\\outside\\x\"/>"
                         "<create_shortcut origin=\"source\" path=\"bin\\Game\" shortcut_name=\"out\\y\"/>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Texts();
    EXPECT_EQ(TreeOf(Path("game")), before);
    const std::string texts = Texts();
    // The message shows the path as it was put together, with its parent folders still in it.
    EXPECT_NE(texts.find("<CouldntCreateShortcut" + Path("game") + "/../../outside/x> Refused path"),
              std::string::npos)
        << texts;
    EXPECT_NE(texts.find("<CouldntCreateShortcut" + Path("game") + "/out/y> Refused path"), std::string::npos) << texts;

    // On the desktop too: nothing is handed over.
    ASSERT_EQ(Load("<target location=\"desktop\"><create_shortcut origin=\"user\" path=\"bin\\Game\" "
                   "shortcut_name=\"..\\..\\outside\\z\"/></target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << Texts();
    // The path check comes before the first argument is set, so the name argument must still be
    // unset or empty.
    EXPECT_EQ(InstallerArgs::Get(39) == nullptr ? "" : std::string(InstallerArgs::Get(39)), "");
    // rfind with position 0 can match at the start only, so this asks whether the message begins
    // with that text.
    EXPECT_EQ(FirstWithCode(kInstallerWarning).message.rfind("<CouldntCreateShortcut", 0), 0u) << Texts();
}

}  // namespace
