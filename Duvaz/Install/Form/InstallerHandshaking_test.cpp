/*
 * Feeds JSON bodies to an installer form the way successive POSTs would, then compares the written
 * answer, the error codes and the finalized state. The fixture replaces the user's home, the
 * machine's measures and the running version, so that most results follow from the bodies alone. A
 * form remembers what earlier bodies gave it, so the order of Parse calls inside a test matters,
 * and table tests build a new form for each case. The last tests leave the form's own memory aside
 * and check the stored configuration that MergeAnswers builds and that a new form reads back.
 */
#include "Duvaz/Install/Form/InstallerHandshaking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Elevated/PlatformHelpers.h"
#include "Duvaz/Json/Json.h"
#include "Duvaz/Json/JsonTestSupport.h"
#include "Duvaz/Product/ProductTestSupport.h"
#include "System/Platform/Folders.h"
#include "System/Platform/UserFolders.h"

namespace Duvaz {
namespace {

// Comparing whole texts also pins the order of members and the way numbers are printed: an error
// code of 701 appears as 701.000000.
std::string Text(const json::Object& object) { return JsonTesting::CompactText(object); }

// The reader throws json::Exception on text it can't read, so a mistyped literal fails its test
// instead of passing as an empty body.
json::Object Body(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

MachineMeasures Machine(uint64_t memoryMb, uint64_t cpuMhz, uint32_t processors) {
    return {memoryMb, cpuMhz, processors};
}

// Gives each test its own folder tree holding a tome file and an empty home, plus a "/game" root
// below which known games can be found.
class HandshakeTest : public ProductTesting::ResourceTreeTest {
protected:
    // The base comes first, since the lines after it use root_ and the test's folder.
    void SetUp() override {
        ResourceTreeTest::SetUp();
        root_->AddChild(ResourcePtr(new GameRootResource(UriKey("game", true))));
        std::filesystem::create_directories(Path("tome"));
        WriteFile("tome/Installer Tome.kvr");
        // The user's folders lie in the test's own: the default folder is made there.
        std::filesystem::create_directories(Path("home"));
        // The XDG folders follow that home, whatever the test run set them to.
        for (const char* name : kUserFolderVariables) {
            // The value is copied into a std::string before unsetenv, because the pointer from
            // getenv may not outlive a change of the environment. An unset variable is kept as
            // nullopt, which differs from one set to an empty text.
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        // This has to follow the loop, which unsets HOME along with the XDG variables.
        setenv("HOME", Path("home").c_str(), 1);
    }
    // Puts the environment back before the base cleans up, using exactly the names SetUp saved.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                // A variable that was not set before must be removed again; HOME would otherwise
                // go on naming this test's folder.
                unsetenv(name);
            }
        }
        ResourceTreeTest::TearDown();
    }
    // Ends in a slash because the form reports its default folder that way, while Path() results
    // are compared without one.
    std::string GamesFolder() const { return Path("home") + "/Games/"; }

    static constexpr const char* kUserFolderVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"};
    // Holds the bare name pointers, which stay valid because they point at the literals of
    // kUserFolderVariables.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;

    // The form believes it runs on version 10.6.8, the value against which the "min_spec" cases
    // are judged. The probe captures the measures by value, so it can be called after this method
    // has returned.
    InstallerHandshakingPtr MakeForm(MachineMeasures machine = Machine(4096, 2400, 2)) {
        InstallerHandshakingPtr form = InstallerHandshaking::Create();
        form->SetMachineProbe([machine]() { return machine; });
        Shared::VersionRecord running;
        running.major = 10;
        running.minor = 6;
        running.build = 8;
        form->SetRunningVersion(running);
        return form;
    }

    // Answers that pass every check, in the body's top level.
    std::string GoodAnswers(const std::string& gameDir = "games/New Game") const {
        // A fragment without braces, to be joined with other members. The language is "enus" while
        // Configuration() offers "enUS", so each use also relies on matching without case, and the
        // game folder need not exist yet.
        return "\"eula\":true,\"game_dir\":\"" + Path(gameDir) +
               "\",\"language\":[\"enus\"],\"tome_torrent\":\"t.torrent\"";
    }
    // The form of a configuration: languages offered, the space the game needs.
    static std::string Configuration() {
        // Also a fragment without braces. "Applications" is the word the form turns into the
        // user's games folder, and a required space of 1 makes the check of free space run with an
        // amount that a working volume has.
        return "\"form\":{\"eula\":{\"url\":\"http://eula\"},\"game_dir\":{\"default\":\"Applications\","
               "\"required_space\":1},\"language\":{\"list\":[\"enUS\",\"deDE\"]}}";
    }
};

// An empty body is accepted by Parse; what is missing shows up only in the answer, one error for
// each failing section. The minimum specification carries no error, because nothing was required,
// and names the running system 10.6.8.
TEST_F(HandshakeTest, AnEmptyFormAnswersEveryFailingSection) {
    InstallerHandshakingPtr form = MakeForm();
    EXPECT_TRUE(form->Parse(Body("{}"), "g1"));
    json::Object answer;
    form->Write(answer, "g1");
    EXPECT_EQ(Text(answer),
              "{\"response_uri\":\"/install/g1\",\"form\":{\"eula\":{\"eula\":false,\"error\":701.000000},"
              "\"tome_path\":{\"error\":702.000000},\"game_dir\":{\"error\":703.000000},"
              "\"language\":{\"error\":704.000000},\"min_spec\":{\"required_os\":\"Mac OS X 10.6.8\","
              "\"required_ram\":0.000000},\"finalized\":false}}");
    EXPECT_FALSE(form->IsFinalized());
    const InstallerHandshaking::InstallInfo info = form->GetInstallInfo();
    EXPECT_EQ(info.installProgressSpeed, 1.0);
    // -1 stands for no space asked, which is different from 0.
    EXPECT_EQ(form->GetUserChoices().requiredSpace, -1);
}

// Configuration and answers come in separate bodies, so the second passes only because the form
// kept the offered languages of the first. Once finalized, the answer drops "form" and names the
// game in "result_uri".
TEST_F(HandshakeTest, AFinalizedValidFormPointsAtTheGameUntilABodyDoesNotFinalizeIt) {
    InstallerHandshakingPtr form = MakeForm();
    ASSERT_TRUE(form->Parse(Body("{" + Configuration() + "}"), "g1"));
    ASSERT_TRUE(form->Parse(Body("{" + GoodAnswers() + ",\"finalized\":true}"), "g1"));
    EXPECT_TRUE(form->IsFinalized());
    json::Object answer;
    form->Write(answer, "g1");
    EXPECT_EQ(Text(answer), "{\"response_uri\":\"/install/g1\",\"result_uri\":\"/game/g1\"}");

    // Each POST starts unfinalized.
    ASSERT_TRUE(form->Parse(Body("{\"language\":[\"deDE\"]}"), "g1"));
    // The body has no "finalized" member, and that alone reopens a form that was ready before.
    EXPECT_FALSE(form->IsFinalized());
    json::Object again;
    form->Write(again, "g1");
    // The chosen languages are replaced, not added to: "enus" from the second body is gone, while
    // the offered list of the first body stays.
    EXPECT_EQ(Text(again["form"]["language"]),
              "{\"list\":[\"enUS\",\"deDE\"],\"language\":[\"deDE\"]}");
    EXPECT_TRUE(again["form"].As<json::Object>()->Find("finalized") != again["form"].As<json::Object>()->end());
    // The folder from the second body is still there, next to the default already resolved to a
    // real path.
    EXPECT_EQ(Text(again["form"]["game_dir"]),
              "{\"default\":\"" + GamesFolder() + "\",\"game_dir\":\"" + Path("games/New Game") + "\",\"required_space\":1.000000}");
}

// "preinstalled" makes the form ready although the body gives no agreement, folder, tome or
// language, and no "finalized" either.
TEST_F(HandshakeTest, APreinstalledFormIsReadyWithoutAnyCheck) {
    InstallerHandshakingPtr form = MakeForm();
    ASSERT_TRUE(form->Parse(Body("{\"preinstalled\":true}"), "g1"));
    EXPECT_TRUE(form->IsFinalized());
    json::Object answer;
    form->Write(answer, "g1");
    EXPECT_EQ(Text(answer), "{\"response_uri\":\"/install/g1\",\"result_uri\":\"/game/g1\"}");
}

// Every answer is good and "finalized" is true, so the registered game g1 is the one thing that
// holds the form open. The answer then names that game as the conflict.
TEST_F(HandshakeTest, AKnownGameKeepsTheFormOpenUnlessForced) {
    AddGame("g1", "installed");
    InstallerHandshakingPtr form = MakeForm();
    ASSERT_TRUE(form->Parse(Body("{" + Configuration() + "," + GoodAnswers() + ",\"finalized\":true}"), "g1"));
    EXPECT_FALSE(form->IsFinalized());
    json::Object answer;
    form->Write(answer, "g1");
    ASSERT_NE(answer.Find("conflict_uri"), answer.end());
    EXPECT_EQ(answer["conflict_uri"].As<json::String>()->Value(), "/game/g1");

    // No answer is repeated here; the form still has those of the first body, so lifting the
    // conflict and asking again to finalize is enough.
    ASSERT_TRUE(form->Parse(Body("{\"force_install\":true,\"finalized\":true}"), "g1"));
    EXPECT_TRUE(form->IsFinalized());
    json::Object forced;
    form->Write(forced, "g1");
    EXPECT_EQ(forced.Find("conflict_uri"), forced.end());
}

// The expected value is what Parse returns; the name only labels a failure.
struct ReadCase {
    const char* name;
    const char* body;
    bool parses;
};

// A section refuses a value whose type none of its members has. "game_dir" takes texts and
// numbers, so the number 5 under the name "game_dir" passes as no member, while an array refuses
// the whole body. Unknown sections and wrong types at the top level are passed over.
TEST_F(HandshakeTest, ASectionMemberOfAWrongTypeRefusesTheBody) {
    const std::vector<ReadCase> cases = {
        {"eula number", "{\"form\":{\"eula\":{\"eula\":1}}}", false},
        {"eula string under the Boolean's name is taken as no member", "{\"form\":{\"eula\":{\"eula\":\"yes\"}}}", true},
        {"tome Boolean", "{\"form\":{\"tome_path\":{\"tome_torrent\":true}}}", false},
        {"game_dir array", "{\"form\":{\"game_dir\":{\"x\":[]}}}", false},
        {"game_dir number under a text's name", "{\"form\":{\"game_dir\":{\"game_dir\":5}}}", true},
        {"language object", "{\"form\":{\"language\":{\"list\":{}}}}", false},
        {"language number", "{\"form\":{\"LANGUAGE\":{\"selected_locale\":3}}}", false},
        {"an unknown section", "{\"form\":{\"other\":{\"x\":1}}}", true},
        {"a top-level member of a wrong type", "{\"game_dir\":5,\"eula\":\"x\",\"min_spec\":{\"10.6\":5}}", true},
        {"a later good section keeps the refusal", "{\"form\":{\"eula\":{\"eula\":[]},\"language\":{}}}", false},
    };
    for (const ReadCase& c : cases) {
        InstallerHandshakingPtr form = MakeForm();
        EXPECT_EQ(form->Parse(Body(c.body), "g1"), c.parses) << c.name;
    }
}

// "GAME_DIR" and "Selected_Locale" are found at the top level in any case, but
// "Selected_Asset_Locale" is not; the same spelling inside the "language" section is.
TEST_F(HandshakeTest, NamesMatchWithoutCaseButTheTopLevelAssetLocale) {
    InstallerHandshakingPtr form = MakeForm();
    ASSERT_TRUE(form->Parse(Body("{\"GAME_DIR\":\"/a\",\"Selected_Asset_Locale\":\"deDE\",\"Selected_Locale\":\"enUS\"}"), "g1"));
    InstallerHandshaking::UserChoices choices = form->GetUserChoices();
    EXPECT_EQ(choices.gameDir, "/a");
    EXPECT_EQ(choices.selectedAssetLocale, "");
    EXPECT_EQ(choices.selectedLocale, "enUS");
    // "/A" equals the stored "/a" without case, so the earlier spelling is kept. "elsewhere" is
    // not the word the form knows, so no default folder comes of it.
    ASSERT_TRUE(form->Parse(Body("{\"form\":{\"Language\":{\"Selected_Asset_Locale\":\"deDE\"},"
                                 "\"game_dir\":{\"GAME_DIR\":\"/A\",\"default\":\"elsewhere\"}}}"),
                            "g1"));
    choices = form->GetUserChoices();
    EXPECT_EQ(choices.selectedAssetLocale, "deDE");
    EXPECT_EQ(choices.gameDir, "/a") << "a change of case alone keeps the folder";
    EXPECT_EQ(choices.defaultGameFolder, "");
    // "applications" in lower case is recognised too, and "/b" differs by more than case, so it
    // replaces the folder.
    ASSERT_TRUE(form->Parse(Body("{\"form\":{\"game_dir\":{\"default\":\"applications\",\"game_dir\":\"/b\"}}}"), "g1"));
    EXPECT_EQ(form->GetUserChoices().defaultGameFolder, GamesFolder());
    EXPECT_EQ(form->GetUserChoices().gameDir, "/b");
}

// The default folder is the user's games folder, made when missing: ~/Games, or the setting.
TEST_F(HandshakeTest, TheDefaultFolderIsTheUsersGamesFolder) {
    const json::Object body = Body("{\"form\":{\"game_dir\":{\"default\":\"Applications\"}}}");
    InstallerHandshakingPtr form = MakeForm();
    ASSERT_TRUE(form->Parse(body, "g1"));
    EXPECT_EQ(form->GetUserChoices().defaultGameFolder, GamesFolder());
    struct stat made {};
    ASSERT_EQ(stat(GamesFolder().c_str(), &made), 0);
    // The mask drops the file type and keeps the permission bits, which must be exactly 0755.
    EXPECT_EQ(made.st_mode & 07777, 0755u);

    // The same form reads the same body again and gets another folder, which shows that the
    // default is worked out at each Parse and not remembered from the first.
    Zentrova::Platform::SetGamesFolderSetting(Path("shelf"));
    ASSERT_TRUE(form->Parse(body, "g1"));
    EXPECT_EQ(form->GetUserChoices().defaultGameFolder, Path("shelf") + "/");
    EXPECT_TRUE(std::filesystem::is_directory(Path("shelf")));
    Zentrova::Platform::SetGamesFolderSetting("");
}

// The superuser's is below its own home too, and the form takes a folder there.
TEST_F(HandshakeTest, TheSuperusersDefaultFolderIsBelowItsOwnHome) {
    InstallerHandshakingPtr form = MakeForm();
    Zentrova::Platform::UserAccount root;
    // Only a process running as the superuser can make this folder, and its home is taken from the
    // account database, since HOME names the test's folder.
    if (geteuid() != 0 || !Zentrova::Platform::FindUserAccount(0, &root)) {
        GTEST_SKIP() << "the superuser's folder is made only by the superuser";
    }
    const std::string rootGames = root.home + "/Games";
    // The folder the form makes goes again, unless it was there before.
    struct Restore {
        std::string made;
        // Runs on every way out, a failed ASSERT included. The remove call deletes the folder only
        // if it is empty, and its error is collected and dropped, so nothing is thrown from the
        // destructor.
        ~Restore() {
            Admin::ResetActingUser();
            if (!made.empty()) {
                std::error_code ignored;
                std::filesystem::remove(made, ignored);
            }
        }
    } restore{std::filesystem::exists(rootGames) ? std::string() : rootGames};
    // Set only after the Restore object exists, so that the reset is certain to follow.
    Admin::SetActingUser(0);
    ASSERT_TRUE(form->Parse(Body("{\"form\":{\"game_dir\":{\"default\":\"Applications\",\"game_dir\":\"" +
                                 rootGames + "/New Game\"}}}"),
                            "g1"));
    EXPECT_EQ(form->GetUserChoices().defaultGameFolder, rootGames + "/");
    EXPECT_EQ(form->GetUserChoices().gameDirError, 0);
}

// The folder is pasted into JSON text as it stands, so "\\n" in a case becomes a real newline only
// when the reader decodes it. An error of 0 means that the folder passes.
struct GameDirCase {
    const char* name;
    std::string gameDir;
    int64_t requiredSpace;
    int32_t error;
};

// The cases also fix the order of the checks. A required space of -1 leaves out the test for free
// space but not those for form, control characters or another game's folder.
TEST_F(HandshakeTest, GameDirChecks) {
    // Registers a game in "others", so that the case asking for "OTHERS" collides with it although
    // the spelling differs.
    AddGame("other", "others");
    // 5 + 1100 characters, both too long and below /usr: the expected kFormLongFolder shows that
    // the length is judged first. The case of 1 + 1023 characters shows that 1024 is already too
    // many.
    const std::string longSystem = "/usr/" + std::string(1100, 'a');
    std::string temporary;
    Zentrova::Platform::TemporaryFolder(&temporary);
    // Only the preferences folder is made; "autostart" below it is missing, and is refused all the
    // same.
    std::filesystem::create_directories(Path("home/.config"));
    const std::vector<GameDirCase> cases = {
        {"empty", "", 1, kFormNoGameDir},
        {"empty without space", "", -1, kFormNoGameDir},
        {"no space asked: a new folder passes", Path("new/game"), -1, 0},
        {"under /etc in any case", "/eTc/Game", 1, kFormSystemFolder},
        {"a folder the elevated commands refuse", "/usr/games/x", 1, kFormSystemFolder},
        {"the root folder", "/", 1, kFormSystemFolder},
        {"under /var", "/var/games/x", 1, kFormSystemFolder},
        {"the system's temporary folder", "/tmp/", 1, kFormSystemFolder},
        {"this process's temporary folder", temporary, 1, kFormSystemFolder},
        {"the home folder", Path("home"), 1, kFormSystemFolder},
        {"the preferences folder", Path("home/.config"), 1, kFormSystemFolder},
        {"a folder whose files start programs", Path("home/.config/autostart"), 1, kFormSystemFolder},
        {"a newline", Path("new\\ngame"), 1, kFormInvalidFolder},
        {"a tab", Path("new\\tgame"), -1, kFormInvalidFolder},
        {"an escape", Path("new\\u001bgame"), -1, kFormInvalidFolder},
        {"the games folder's game", Path("home/Games/New Game"), 1, 0},
        {"relative even without space", "games/x", -1, kFormInvalidFolder},
        {"a character paths may not hold", Path("a<b"), 1, kFormInvalidFolder},
        {"another game's folder in another case", Path("OTHERS"), -1, kFormInvalidFolder},
        {"1024 characters", "/" + std::string(1023, 'g'), 1, kFormLongFolder},
        {"long and a system folder", longSystem, 1, kFormLongFolder},
        {"a new folder probed at its parent", Path("deep/new/folder"), 1, 0},
        {"more space than the volume has", Path("deep/new/folder"), int64_t(1) << 62, kFormNoSpace},
        {"an existing folder", Path("tome"), 1, 0},
    };
    for (const GameDirCase& c : cases) {
        InstallerHandshakingPtr form = MakeForm();
        // Built as text rather than through json::Object, so that the escapes in the cases pass
        // through the reader.
        const std::string body = "{\"form\":{\"game_dir\":{\"game_dir\":" +
                                 std::string("\"") + c.gameDir + "\",\"required_space\":" + std::to_string(c.requiredSpace) + "}}}";
        ASSERT_TRUE(form->Parse(Body(body), "g1")) << c.name;
        EXPECT_EQ(form->GetUserChoices().gameDirError, c.error) << c.name;
        // Warnings are kept apart from errors, and none of these cases may raise one.
        EXPECT_EQ(form->GetUserChoices().gameDirWarning, 0) << c.name;
    }
}

// Missing write access is reported as a warning, so the form still becomes ready.
TEST_F(HandshakeTest, AFolderWithoutWriteAccessOnlyWarns) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "the superuser may write everywhere";
    }
    std::filesystem::create_directories(Path("locked"));
    // "locked/game" does not exist, so access is judged at "locked", its nearest existing parent.
    chmod(Path("locked").c_str(), 0555);
    InstallerHandshakingPtr form = MakeForm();
    ASSERT_TRUE(form->Parse(Body("{" + Configuration() + "," + GoodAnswers("locked/game") + ",\"finalized\":true}"),
                            "g1"));
    // Parse has stored its findings by now, so access can be given back before the checks below,
    // and the folder can be removed at the end.
    chmod(Path("locked").c_str(), 0755);
    EXPECT_EQ(form->GetUserChoices().gameDirWarning, kFormNoAccess);
    EXPECT_EQ(form->GetUserChoices().gameDirError, 0);
    EXPECT_TRUE(form->IsFinalized());
}

// The section is the value of "language" inside "form"; an error of 0 means it passes.
struct LanguageCase {
    const char* name;
    const char* section;
    int32_t error;
};

// At least one language must be chosen, each chosen one must be offered, and either locale, if
// given, must be among the chosen. With enUS and deDE offered but only enUS chosen, a locale of
// deDE is refused. Case never matters.
TEST_F(HandshakeTest, LanguageChecks) {
    const std::vector<LanguageCase> cases = {
        {"none chosen", "{\"list\":[\"enUS\"]}", kFormBadLanguage},
        {"chosen in lower case", "{\"list\":[\"ENUS\",\"DEDE\"],\"language\":[\"enus\",\"dede\"]}", 0},
        {"one not offered", "{\"list\":[\"enUS\"],\"language\":[\"enUS\",\"frFR\"]}", kFormBadLanguage},
        {"a locale not chosen", "{\"list\":[\"enUS\",\"deDE\"],\"language\":[\"enUS\"],\"selected_locale\":\"deDE\"}",
         kFormBadLanguage},
        {"an asset locale not chosen",
         "{\"list\":[\"enUS\",\"deDE\"],\"language\":[\"enUS\"],\"selected_asset_locale\":\"deDE\"}", kFormBadLanguage},
        {"locales among the chosen", "{\"list\":[\"enUS\"],\"language\":[\"enUS\"],\"selected_locale\":\"ENUS\"}", 0},
    };
    for (const LanguageCase& c : cases) {
        InstallerHandshakingPtr form = MakeForm();
        ASSERT_TRUE(form->Parse(Body(std::string("{\"form\":{\"language\":") + c.section + "}}"), "g1")) << c.name;
        EXPECT_EQ(form->GetUserChoices().languageError, c.error) << c.name;
    }
}

// The section is placed under "tome_path", whichever of its members it fills.
struct TomeCase {
    const char* name;
    std::string section;
    int32_t error;
};

// A torrent needs no file on disk, but a path given beside it is still tested. When "tome_dir" is
// present it is tested in place of "tome_path", so a missing directory fails although both the
// path and the torrent are good. "t|x" does not exist either, yet its character is reported first.
TEST_F(HandshakeTest, TomeChecks) {
    const std::string tome = Path("tome/Installer Tome.kvr");
    const std::vector<TomeCase> cases = {
        {"nothing", "{}", kFormNoTome},
        {"the torrent alone", "{\"tome_torrent\":\"t\"}", 0},
        {"an existing path", "{\"tome_path\":\"" + tome + "\"}", 0},
        {"a missing path", "{\"tome_path\":\"" + Path("tome/gone.kvr") + "\"}", kFormMissingPath},
        {"a path with a character paths may not hold", "{\"tome_path\":\"" + Path("t|x") + "\"}", kFormInvalidFolder},
        {"tome_dir is the one tested", "{\"tome_dir\":\"" + Path("gone") + "\",\"tome_path\":\"" + tome +
                                          "\",\"tome_torrent\":\"t\"}",
         kFormMissingPath},
        {"tome_dir existing", "{\"tome_dir\":\"" + Path("tome") + "\"}", 0},
    };
    for (const TomeCase& c : cases) {
        InstallerHandshakingPtr form = MakeForm();
        ASSERT_TRUE(form->Parse(Body("{\"form\":{\"tome_path\":" + c.section + "}}"), "g1")) << c.name;
        EXPECT_EQ(form->GetUserChoices().tomeError, c.error) << c.name;
    }
}

// An error and a blocked form are separate outcomes: several cases expect an error code with
// blocks false.
struct MinSpecCase {
    const char* name;
    const char* minSpec;
    MachineMeasures machine;
    int32_t error;
    bool blocks;
};

// Only a system that is too old holds the form open; low memory and a slow processor are reported
// and let it finish. The speed list is indexed by processor count: with [0,0,2500], two processors
// need 2500, so 2000 is too slow, while three have no entry and pass. Version 10.6.8 fails a
// required subversion of 9 under "10.6".
TEST_F(HandshakeTest, MinimumSpecificationChecks) {
    const std::vector<MinSpecCase> cases = {
        {"nothing asked", "{}", Machine(1024, 1000, 1), 0, false},
        {"memory below the default warns", "{\"default_required_ram\":2048}", Machine(1024, 3000, 2), kFormLowMemory,
         false},
        {"speed list held to the processor count", "{\"default_required_cpu_speed\":[0,0,2500]}",
         Machine(4096, 2000, 2), kFormSlowProcessor, false},
        {"no entry for three processors", "{\"default_required_cpu_speed\":[0,0,2500]}", Machine(4096, 2000, 3), 0,
         false},
        {"a newer system required", "{\"10.7\":{}}", Machine(4096, 3000, 2), kFormSystemTooOld, true},
        {"an older system required", "{\"10.5.0.0\":{}}", Machine(4096, 3000, 2), 0, false},
        {"the own version with a higher subversion",
         "{\"10.5\":{},\"10.6\":{\"required_subversion\":\"9\"}}", Machine(4096, 3000, 2), kFormSystemTooOld, true},
        {"the own version asks more memory", "{\"10.6\":{\"required_ram\":8192}}", Machine(4096, 3000, 2),
         kFormLowMemory, false},
        {"the own version starts from the defaults", "{\"default_required_ram\":8192,\"10.6\":{}}",
         Machine(4096, 3000, 2), kFormLowMemory, false},
        {"names are exact", "{\"Default_Required_Ram\":8192}", Machine(4096, 3000, 2), 0, false},
    };
    for (const MinSpecCase& c : cases) {
        InstallerHandshakingPtr form = MakeForm(c.machine);
        // All other answers are good, so the minimum specification alone decides whether the form
        // is finalized.
        ASSERT_TRUE(form->Parse(Body("{" + Configuration() + "," + GoodAnswers() + ",\"min_spec\":" + c.minSpec +
                                     ",\"finalized\":true}"),
                                "g1"))
            << c.name;
        EXPECT_EQ(form->GetInstallInfo().minSpec.error, c.error) << c.name;
        EXPECT_EQ(form->IsFinalized(), !c.blocks) << c.name;
    }
}

// Of the entries, the one for the running 10.6 counts: its 2048 replaces the default of 512, the 1
// asked for 10.5 is not used, and its subversion 3 makes the shown name 10.6.3.
TEST_F(HandshakeTest, TheShownRequirementIsTheRunningSystemsOwn) {
    InstallerHandshakingPtr form = MakeForm(Machine(4096, 3000, 2));
    ASSERT_TRUE(form->Parse(Body("{\"min_spec\":{\"default_required_ram\":512,\"10.5\":{\"required_ram\":1},"
                                 "\"10.6.0.0\":{\"required_subversion\":\"3\",\"required_ram\":2048,"
                                 "\"required_cpu_speed\":[1000,2000]}}}"),
                            "g1"));
    json::Object answer;
    form->Write(answer, "g1");
    EXPECT_EQ(Text(answer["form"]["min_spec"]),
              "{\"required_cpu_speed\":[1000.000000,2000.000000],\"required_os\":\"Mac OS X 10.6.3\","
              "\"required_ram\":2048.000000}");
    // A later "min_spec" adds to the requirements read before.
    ASSERT_TRUE(form->Parse(Body("{\"min_spec\":{\"10.7\":{}}}"), "g1"));
    EXPECT_EQ(form->GetInstallInfo().minSpec.requirements.size(), 3u);
}

// The first half measures the real machine, so it checks only what holds anywhere: values above
// zero and memory in whole steps of 256 MB.
TEST_F(HandshakeTest, MeasuresRoundAsTheChecksCountThem) {
    const MachineMeasures machine = MeasureMachine();
    EXPECT_GT(machine.memoryMb, 0u);
    EXPECT_EQ(machine.memoryMb % 256, 0u);
    EXPECT_GT(machine.processorCount, 0u);
    EXPECT_TRUE(CheckProcessorTooSlow({0, 0, 2500}, 1999, 2));
    // Index 3 lies past the end of a list of three, so nothing is required; in the next line a
    // speed equal to the requirement is enough.
    EXPECT_FALSE(CheckProcessorTooSlow({0, 0, 2500}, 1999, 3));
    EXPECT_FALSE(CheckProcessorTooSlow({0, 0, 2500}, 2500, 2));
}

// A folder that exists is returned as it is. Otherwise parts are dropped from the end, doubled and
// trailing slashes with them, down to "/" for an absolute path; a relative path with no existing
// part gives an empty text.
TEST_F(HandshakeTest, FindExistingParentClimbsToAFolder) {
    EXPECT_EQ(FindExistingParent(Path("tome")), Path("tome"));
    EXPECT_EQ(FindExistingParent(Path("tome/a/b//c/")), Path("tome"));
    EXPECT_EQ(FindExistingParent("/no-such-folder-here/x"), "/");
    EXPECT_EQ(FindExistingParent("relative/none"), "");
}

// The stored text stands before the body here, the reverse of the order in which MergeAnswers
// takes them.
struct MergeCase {
    const char* name;
    const char* stored;
    const char* body;
    const char* merged;
};

// Needs no fixture, since the result depends on the two objects alone. Answers at the top level
// move into their sections, "EULA" under its usual spelling, and an unknown "other" is dropped. In
// the third case "required_space" survives from the stored section while the folder is replaced,
// and the top-level "finalized" falls back to false because the body has none there.
TEST(HandshakeMergeTest, MergeAnswersPlacesTheAnswersInTheForm) {
    const std::vector<MergeCase> cases = {
        {"nothing stored starts as the body", "{}", "{\"update_method\":\"patch on demand\",\"form\":{\"eula\":{\"url\":\"u\"}}}",
         "{\"update_method\":\"patch on demand\",\"form\":{\"eula\":{\"url\":\"u\"}},\"finalized\":false}"},
        {"answers placed in their sections", "{\"form\":{\"eula\":{\"url\":\"u\"}}}",
         "{\"EULA\":true,\"game_dir\":\"/g\",\"tome_torrent\":\"t\",\"language\":[\"enUS\"],\"selected_locale\":\"enUS\","
         "\"other\":1,\"finalized\":true,\"preinstalled\":false}",
         "{\"form\":{\"eula\":{\"url\":\"u\",\"eula\":true},\"game_dir\":{\"game_dir\":\"/g\"},"
         "\"tome_path\":{\"tome_torrent\":\"t\"},\"language\":{\"language\":[\"enUS\"],\"selected_locale\":\"enUS\"}},"
         "\"finalized\":true,\"preinstalled\":false}"},
        {"the body wins inside a section, the stored value directly under the form",
         "{\"form\":{\"game_dir\":{\"game_dir\":\"/old\",\"required_space\":5},\"finalized\":false},\"finalized\":true}",
         "{\"form\":{\"game_dir\":{\"game_dir\":\"/new\"},\"finalized\":true,\"extra\":1}}",
         "{\"form\":{\"game_dir\":{\"game_dir\":\"/new\",\"required_space\":5.000000},\"finalized\":false,"
         "\"extra\":1.000000},\"finalized\":false}"},
        {"a form that is no object is replaced", "{\"form\":3}", "{\"game_dir\":\"/g\"}",
         "{\"form\":{\"game_dir\":{\"game_dir\":\"/g\"}},\"finalized\":false}"},
    };
    for (const MergeCase& c : cases) {
        InstallerHandshaking form;
        EXPECT_EQ(Text(form.MergeAnswers(Body(c.body), Body(c.stored))), c.merged) << c.name;
    }
}

// Plays a restart: the merged configuration is the only thing the second form receives.
TEST_F(HandshakeTest, AFinalizedFormReadAgainFromItsConfigurationStaysFinalized) {
    InstallerHandshakingPtr form = MakeForm();
    json::Object config;
    for (const std::string& text : {"{\"update_method\":\"patch on demand\"," + Configuration() + "}",
                                    "{" + GoodAnswers() + ",\"finalized\":true}"}) {
        const json::Object body = Body(text);
        ASSERT_TRUE(form->Parse(body, "g1"));
        // Each result is the stored side of the next merge, as the form's section and its answers
        // come in different bodies.
        config = form->MergeAnswers(body, config);
    }
    ASSERT_TRUE(form->IsFinalized());
    InstallerHandshakingPtr restored = MakeForm();
    // One Parse of the merged object must do what two did before, which works only if the answers,
    // the offered languages and "finalized" all reached the configuration.
    ASSERT_TRUE(restored->Parse(config, "g1"));
    EXPECT_TRUE(restored->IsFinalized()) << Text(config);
    EXPECT_EQ(restored->GetUserChoices().gameDir, Path("games/New Game"));
}

}  // namespace
}  // namespace Duvaz
