// The installer's platform layer on a scratch tree: location folders, languages from the
// environment, the volume wait, shortcuts, refused install folders and the deletions at shutdown.
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

// Only the game tree and the shared folder are made here; the tests also count on desk, data and
// config standing in the scratch tree. Several tests change process-wide state (finder, back-out,
// impediment, deletions), so whatever a new test sets must be undone in TearDown.
class InstallerPlatformTest : public OperationsTest {
protected:
    // The base set-up runs first, as the folders and paths below are placed in its tree.
    void SetUp() override {
        OperationsTest::SetUp();
        fs::create_directories(Path("game/bin"));
        fs::create_directories(Path("shared"));
        WriteWhole(Path("game/bin/Game"), "program");
        // Both paths carry the trailing backslash because the location table is compared as exact
        // text. The uninstall folder is never created, yet location 3 must still name it, so that
        // location is not subject to an existence test.
        InstallerState::Instance().userPath = Installer("game") + "\\";
        InstallerState::Instance().uninstallPath = Installer("game/Uninstall") + "\\";
    }
    // A back-out request left standing would end the next test's wait early, and a finder left set
    // would replace the real volume walk. The base is torn down last, the reverse of SetUp.
    void TearDown() override {
        InstallerPlatform::SetVolumeFinderForTesting(nullptr);
        InstallerEngine::ResetBackout();
        InstallerProgressStatus::ClearImpedimentMessage();
        // Taking the list is what empties it; the returned paths are dropped and nothing is
        // deleted.
        InstallerPlatform::TakeScheduledDeletions();
        OperationsTest::TearDown();
    }
    std::string Folder(const std::string& relative) const { return Installer(relative) + "\\"; }
};

// The loop runs from 0 to 13, one step past each end of the valid range 1 to 12, so both bounds
// are checked.
TEST_F(InstallerPlatformTest, TheLocationTable) {
    const std::string game = Folder("game");
    // Locations 5 to 8 and 10 give the install folder just as 2 does, since they have no folder of
    // their own here. Location 1 is valid although its folder is empty, so callers must go by the
    // returned bool and not by an empty string.
    const std::map<int32_t, std::string> expected = {
        {1, ""},         {2, game}, {3, Folder("game/Uninstall")}, {4, Folder("desk")}, {5, game},
        {6, game},       {7, game}, {8, game},                     {9, Folder("data")}, {10, game},
        {11, Folder("shared")},     {12, Folder("config")}};
    for (int32_t location = 0; location <= 13; ++location) {
        // This marker tells an output that was left alone from one that was set to empty, which is
        // the right answer for location 1.
        std::string folder = "untouched";
        const bool known = InstallerPlatform::GetLocationFolder(location, &folder);
        if (expected.count(location) == 0) {
            EXPECT_FALSE(known) << location;
            EXPECT_EQ(folder, "untouched") << location;
            continue;
        }
        EXPECT_TRUE(known) << location;
        EXPECT_EQ(folder, expected.at(location)) << location;
    }
    EXPECT_EQ(InstallerPlatform::GetSystemFolder(), "\\usr\\");
    EXPECT_EQ(InstallerPlatform::GetShortcutFolder(), Folder("desk"));
    EXPECT_EQ(InstallerPlatform::MakeShortcutFileName("Play"), "Play");
}

// Two kinds of fallback are kept apart: the desktop and preferences folders become empty when
// missing, while the data and shared folders become the install folder. Code that joins a file
// name to the first two must handle the empty case.
TEST_F(InstallerPlatformTest, MissingFoldersFallBackAsTheTableSays) {
    fs::remove_all(Path("desk"));
    fs::remove_all(Path("data"));
    fs::remove_all(Path("shared"));
    const std::string game = Folder("game");
    EXPECT_EQ(InstallerPlatform::GetDesktopFolder(), "");
    EXPECT_EQ(InstallerPlatform::GetUserApplicationSupportFolder(), game);
    EXPECT_EQ(InstallerPlatform::GetMyDocumentsFolder(), game);
    EXPECT_EQ(InstallerPlatform::GetSharedDataFolder(), game);
    EXPECT_EQ(InstallerPlatform::GetCommonAppDataFolder(), game);
    fs::remove_all(Path("config"));
    EXPECT_EQ(InstallerPlatform::GetUserPreferencesFolder(), "");
}

// The four variables of the user's language, each set or unset for one case; the old values come
// back at the end.
class LanguageEnvironment {
public:
    // An empty optional means the variable is unset, which differs from being set to empty text.
    // The case tables fill these by position, so the member order must stay LANGUAGE, LC_ALL,
    // LC_MESSAGES, LANG.
    struct Values {
        std::optional<std::string> language, all, messages, lang;
    };
    // Each old value is copied into a string before the variable is changed, because the pointer
    // from getenv may no longer be valid after setenv or unsetenv.
    explicit LanguageEnvironment(const Values& values) {
        // The pointers into values are used only inside this constructor, so a temporary argument
        // is fine.
        const std::pair<const char*, const std::optional<std::string>*> settings[] = {
            {"LANGUAGE", &values.language}, {"LC_ALL", &values.all}, {"LC_MESSAGES", &values.messages},
            {"LANG", &values.lang}};
        for (const auto& [name, value] : settings) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            if (value->has_value()) {
                setenv(name, (*value)->c_str(), 1);
            } else {
                // Variables a case does not mention are removed, not skipped; otherwise the
                // language of the machine running the tests would leak into the result.
                unsetenv(name);
            }
        }
    }
    // A variable that was unset before is unset again, not left as empty text.
    ~LanguageEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value.has_value()) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }
    }

private:
    // The names are string literals, so keeping bare pointers to them until the destructor runs is
    // fine.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The locale code and the language name are chosen separately and can disagree. With "pt_BR.UTF-8"
// no localisation matches the territory, so "Portugese" is picked, which has no code and ends as
// "enUS". With "ja:fr_CA:de", ja matches nothing, fr_CA matches French by language alone, and
// neither de nor LANG is reached.
TEST(InstallerLanguageTest, TheUsersLanguageFromTheEnvironment) {
    struct Case {
        LanguageEnvironment::Values environment;
        const char* locale;    // GetPreferredBundleLocale
        const char* language;  // GetBundleLanguage
    };
    const Case cases[] = {
        {{{}, {}, {}, "de_DE.UTF-8"}, "deDE", "German"},
        {{{}, {}, {}, "pt_PT"}, "ptPT", "Portugese"},  // the territory's own localisation wins
        {{{}, {}, {}, "pt_BR.UTF-8"}, "enUS", "Portugese"},  // "Portugese" maps to no code
        {{{}, {}, {}, "en_GB.UTF-8"}, "enGB", "English"},
        {{{}, {}, {}, "en_US.UTF-8"}, "enUS", "English"},
        {{{}, {}, {}, "zh_TW.UTF-8"}, "zhTW", "English"},
        {{{}, {}, {}, "ru_RU.UTF-8"}, "enUS", "Russian"},  // a candidate without a code
        {{{}, {}, {}, "fr_FR@euro"}, "frFR", "French"},
        {{"ja:fr_CA:de", {}, {}, "de_DE.UTF-8"}, "frFR", "French"},  // LANGUAGE first, in its order
        {{{}, "ko_KR.UTF-8", "de_DE", "fr_FR"}, "koKR", "Korean"},    // LC_ALL before LC_MESSAGES
        {{{}, {}, "es_ES", "fr_FR"}, "esES", "Spanish"},              // LC_MESSAGES before LANG
        {{{}, "C", {}, "it_IT.UTF-8"}, "enUS", "Italian"},            // "C" is no language
        {{{}, {}, {}, "ja_JP.UTF-8"}, "enUS", "English"},             // none of ours
        {{{}, {}, {}, {}}, "enUS", "English"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, so the old variables are back before the next case saves and
        // sets its own.
        const LanguageEnvironment environment(c.environment);
        const std::string shown = c.environment.lang.value_or("-") + " " + c.environment.language.value_or("-");
        EXPECT_EQ(InstallerPlatform::GetPreferredBundleLocale(), c.locale) << shown;
        EXPECT_EQ(InstallerPlatform::GetBundleLanguage(), c.language) << shown;
    }
}

// Codes are accepted with or without the underscore and in either letter case. Russian, Italian,
// Polish and Portugese are known by code only: "ruRU" gives "ruRU", but "Russian" falls back to
// "enUS".
TEST(InstallerLanguageTest, LocaleCodesOfLanguageNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"English", "enUS"}, {"ENGLISH", "enUS"}, {"en_us", "enUS"}, {"Korean", "koKR"}, {"frFR", "frFR"},
        {"de_DE", "deDE"},   {"Spanish", "esES"}, {"enTW", "zhTW"},  {"zh_CN", "zhCN"},  {"enGB", "enGB"},
        {"es_MX", "esMX"},   {"ruRU", "ruRU"},    {"it_IT", "itIT"}, {"plPL", "plPL"},   {"pt_BR", "ptBR"},
        {"pt_pt", "ptPT"},   {"Russian", "enUS"}, {"Italian", "enUS"}, {"Polish", "enUS"}, {"Portugese", "enUS"},
        {"", "enUS"},        {"Klingon", "enUS"}};
    for (const auto& [name, code] : cases) {
        EXPECT_EQ(InstallerPlatform::GetLocaleFromLanguageName(name), code) << name;
    }
    EXPECT_EQ(InstallerPlatform::GetLocaleFromLanguageName(nullptr), "enUS");
}

TEST(InstallerLanguageTest, AChoiceAmongNamesAsWritten) {
    // With pt_BR before de, the first call finds the exact territory. The second has no Portuguese
    // name at all and moves on to de, giving "German". The third matches neither and returns the
    // first name, "Korean", not English.
    const LanguageEnvironment environment({"pt_BR:de", {}, {}, {}});
    EXPECT_EQ(InstallerPlatform::ChooseLanguageName({"English", "German", "pt_BR"}), "pt_BR");
    EXPECT_EQ(InstallerPlatform::ChooseLanguageName({"English", "German"}), "German");
    EXPECT_EQ(InstallerPlatform::ChooseLanguageName({"Korean", "French"}), "Korean");
    EXPECT_EQ(InstallerPlatform::ChooseLanguageName({}), "");
}

// ---- The volume wait ----

int g_looks = 0;
// The volume root that FoundOnThirdLook hands out, in installer form; a test sets it before it
// waits.
std::string g_root;
// VolumeFinder is a plain function pointer and cannot carry captured state, hence the globals.
// Looks 1 and 2 find nothing, and look 3 onwards gives g_root, so a test must reset g_looks to 0
// first.
std::string FoundOnThirdLook(const std::string&, const std::string&) {
    return ++g_looks >= 3 ? g_root : std::string();
}
// The back-out is requested during the second look, which still finds nothing, so the wait can end
// only through the back-out and not through a found volume.
std::string NeverFound(const std::string&, const std::string&) {
    if (++g_looks >= 2) {
        InstallerEngine::RequestBackout();
    }
    return std::string();
}

TEST_F(InstallerPlatformTest, AWebInstallWaitsForNoDisc) {
    g_looks = 0;
    InstallerPlatform::SetVolumeFinderForTesting(&FoundOnThirdLook);
    InstallerProductData::Instance().SetBaseValue("Web_Install", "0");  // present is enough
    EXPECT_EQ(InstallerPlatform::WaitForInstallVolume("Disc 1", "Installer Tome.KVR", "Insert disc 1"), "");
    // Zero looks shows that the web install check comes before the first search, not merely that
    // the result is empty.
    EXPECT_EQ(g_looks, 0);
    EXPECT_EQ(InstallerProgressStatus::GetImpedimentCode(), 0);
}

TEST_F(InstallerPlatformTest, TheWaitReadsTheProductDataOfTheVolumeItFinds) {
    fs::create_directories(Path("volume"));
    // The archive has the same name as the checkFile passed below, and its ProductData.xml is what
    // the wait reads once the volume turns up.
    InstallerTesting::WriteArchive(
        Path("volume/Installer Tome 1.KVR"),
        {{"ProductData.xml", "<product_data>DisplayProductName Disc Game\nProductName Disc</product_data>"}});
    // This value stands for data read earlier. It expands to nothing at the end, which shows that
    // reading from the volume replaces the old product data and does not merge into it.
    InstallerProductData::Instance().SetBaseValue("Left", "from the first disc");
    g_looks = 0;
    g_root = Folder("volume");
    InstallerPlatform::SetVolumeFinderForTesting(&FoundOnThirdLook);
    EXPECT_EQ(InstallerPlatform::WaitForInstallVolume("Disc 2", "Installer Tome 1.KVR", "Insert disc 2"), g_root);
    EXPECT_EQ(g_looks, 3);
    EXPECT_EQ(InstallerProgressStatus::GetImpedimentCode(), 0);  // shown while it waited, cleared now
    InstallerProductData& data = InstallerProductData::Instance();
    EXPECT_EQ(data.Expand("{DisplayProductName}|{ProductName}|{Left}"), "Disc Game|Disc|");
}

// Unlike a found volume, a back-out leaves code 802 and the prompt in place; TearDown clears them
// for the next test.
TEST_F(InstallerPlatformTest, ABackOutEndsTheWaitWithItsImpedimentShown) {
    g_looks = 0;
    InstallerPlatform::SetVolumeFinderForTesting(&NeverFound);
    EXPECT_EQ(InstallerPlatform::WaitForInstallVolume("Disc 2", "x", "Insert disc 2"), "");
    EXPECT_EQ(g_looks, 2);
    EXPECT_EQ(InstallerProgressStatus::GetImpedimentCode(), 802);
    EXPECT_EQ(InstallerProgressStatus::GetImpedimentMessage(), "Insert disc 2");
}

// ---- Shortcuts ----

TEST_F(InstallerPlatformTest, AShortcutIsALinkRelativeInsideTheInstall) {
    const InstallerStatus made = InstallerCreateShortcut(Installer("game/bin/Game"), Installer("game/Play"));
    EXPECT_EQ(made.code, kInstallerMessage);
    // The message names the shortcut by its native path although the call was given installer
    // form.
    EXPECT_EQ(made.message, "<CreatedShortcut" + Path("game/Play") + ">");
    // The target is relative to the link's own folder: from game/Play, game/bin/Game is
    // "bin/Game". Such a link still works after the whole install folder is moved.
    EXPECT_EQ(fs::read_symlink(Path("game/Play")), "bin/Game");
    // Outside the install the link holds the whole path; a link standing there is replaced.
    fs::create_directories(Path("elsewhere"));
    // The old link points at nothing, so a check that follows links would report the path as free;
    // the link itself has to be looked at.
    fs::create_symlink("old target", Path("elsewhere/Play"));
    EXPECT_EQ(InstallerCreateShortcut(Installer("game/bin/Game"), Installer("elsewhere/Play"), "tip", "id").code,
              kInstallerMessage);
    EXPECT_EQ(fs::read_symlink(Path("elsewhere/Play")), Path("game/bin/Game"));
}

TEST_F(InstallerPlatformTest, WhatAShortcutMayReplace) {
    fs::create_directories(Path("game/Folder/inner"));
    WriteWhole(Path("game/Saved"), "the user's file");
    WriteWhole(Path("game/Empty"), "");
    // Taken after the obstacles are made, so the comparison at the end also catches a working
    // entry left beside a path by a refused shortcut.
    const std::vector<std::string> before = TreeOf(Path("game"));

    const InstallerStatus folder = InstallerCreateShortcut(Installer("game/bin/Game"), Installer("game/Folder"));
    EXPECT_EQ(folder.code, kInstallerWarning);
    // The first part names the target's file, Game, and not the shortcut; the second gives the
    // folder that is in the way.
    EXPECT_EQ(folder.message, "<CouldntCreateShortcutGame> <Folder" + Path("game/Folder") + "AlreadyExists>");
    // A file, even an empty one, that this run's conflict manager did not make stays.
    for (const char* name : {"game/Saved", "game/Empty"}) {
        const InstallerStatus kept = InstallerCreateShortcut(Installer("game/bin/Game"), Installer(name));
        EXPECT_EQ(kept.code, kInstallerWarning) << name;
        EXPECT_EQ(kept.message, "<CouldntCreateShortcutGame> (InstallerCreateShortcut)") << name;
    }
    EXPECT_EQ(TreeOf(Path("game")), before);
}

TEST_F(InstallerPlatformTest, OnTheDesktopAShortcutIsALauncher) {
    // An existing launcher is one of the things a shortcut may replace, so this one must not cause
    // a warning.
    WriteWhole(Path("desk/Play.desktop"), "[Desktop Entry]\nName=old\n");
    const InstallerStatus made = InstallerCreateShortcut(Installer("game/bin/Game"), Installer("desk/Play"));
    EXPECT_EQ(made.code, kInstallerMessage) << made.message;
    // symlink_status does not follow links, so even a dangling link at the bare name would be
    // noticed. Only the ".desktop" file may appear.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("desk/Play"))));
    const std::string text = ReadWhole(Path("desk/Play.desktop"));
    // The launcher's name comes from the shortcut, Play, and not from the program, Game.
    EXPECT_NE(text.find("Name=Play\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Duvaz-Target=" + Path("game/bin/Game") + "\n"), std::string::npos) << text;
    // The mode must be 0755: the owner may do everything, the others may read and run but not
    // write. Masking with perms::all leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::status(Path("desk/Play.desktop")).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    // A folder where the launcher would go stays.
    fs::create_directories(Path("desk/Dir.desktop/inner"));
    EXPECT_EQ(InstallerCreateShortcut(Installer("game/bin/Game"), Installer("desk/Dir")).code, kInstallerWarning);
    EXPECT_TRUE(fs::is_directory(Path("desk/Dir.desktop/inner")));
}

// ---- Install folders ----

TEST_F(InstallerPlatformTest, FoldersAnInstallMustStayOutOf) {
    const std::pair<std::string, int32_t> cases[] = {
        {"", kInstallerSuccess},
        {Installer("game"), kInstallerSuccess},
        {Installer("not/yet/made"), kInstallerSuccess},  // its nearest existing folder is looked at
        {Installer("data/Game"), kInstallerSuccess},
        {"\\var\\games\\Game\\", kInstallerError},
        {"\\Lib64\\Game", kInstallerError},
        {"\\tmp\\", kInstallerError},
        {"\\usr\\games\\Game\\", kInstallerError},
        {"\\etc\\", kInstallerError},
        {"\\", kInstallerError},
        {Installer("data"), kInstallerError},  // a folder of the user's own
        {Installer("data") + "\\..\\data\\", kInstallerError},
    };
    for (const auto& [path, code] : cases) {
        const InstallerStatus status = InstallerCanInstallToPath(path);
        EXPECT_EQ(status.code, code) << path << ": " << status.message;
        if (code == kInstallerError) {
            // Checking the text as well as the code tells this refusal from the other ERROR, the
            // one for a folder that cannot be looked at.
            EXPECT_EQ(status.message, "<CannotInstallInSystemDirectory>") << path;
            EXPECT_EQ(status.errorId, kInstallerNoErrorId) << path;
        }
    }
}

// Paths come back as they were given, trailing slash included. Order matters to whoever deletes
// them: here the file comes before the folder that holds it. The second take is empty, so no path
// is handed out twice.
TEST_F(InstallerPlatformTest, DeletionsAreKeptInOrderUntilTaken) {
    EXPECT_EQ(InstallerPlatform::ScheduleDeletionAtShutdown("/a/file").code, kInstallerSuccess);
    InstallerPlatform::ScheduleDeletionAtShutdown("/a/");
    EXPECT_EQ(InstallerPlatform::TakeScheduledDeletions(), (std::vector<std::string>{"/a/file", "/a/"}));
    EXPECT_TRUE(InstallerPlatform::TakeScheduledDeletions().empty());
}

// These calls need no scratch tree, so the test does without the fixture. Callers still get
// SUCCESS and true, and so need no special case for this platform.
TEST(InstallerPlatformStubsTest, EntriesOfOtherPlatformsDoNothing) {
    EXPECT_EQ(InstallerPlatform::CreateAddRemoveProgramsEntry("p", "i", "u", "f", "a", "c", "n", "h", "s").code,
              kInstallerSuccess);
    EXPECT_EQ(InstallerPlatform::RenameAddRemoveProgramsEntry("old", "new").code, kInstallerSuccess);
    EXPECT_TRUE(InstallerPlatform::IsUserAdministrator());
}

}  // namespace
