/*
 * Checks the product against fake installs in a scratch tree: its archive and disc lists, its
 * refusals, and the conditions it publishes. AshvaleProductTest holds the product and wraps
 * Prepare, AshvaleConditionsTest adds a runner for tables of cases, and AshvaleFileListTest hands
 * the product to the engine and runs a file list with it. The tables compare the true conditions
 * among a watched list with an exact set, so an extra condition fails a case just as a missing one
 * does. Conditions, symbols, product data and the registry outlive a single case, so cases must
 * clear or overwrite them.
 */
#include "Duvaz/AgentInstaller/Source/Products/AshvaleProduct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/KVRFile.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvaleBoxLevels.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvalePatcher.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvaleProductTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"

namespace {

namespace fs = std::filesystem;
using namespace AshvaleTesting;

TEST(AshvaleProductMakingTest, WhatTheConstructorSetsAndTheFactoryMakes) {
    RegisterGameProducts();
    // The spelling of the type may differ in case. The second argument picks between the two
    // classes: with false "roa_patch" makes the install product, with true the patcher.
    for (const char* type : {"roa_patch", "ROA_PATCH", "roa"}) {
        std::unique_ptr<BaseProductSpecific> made(CreateProductSpecific(type, false));
        EXPECT_NE(dynamic_cast<RoAProductSpecific*>(made.get()), nullptr) << type;
    }
    std::unique_ptr<BaseProductSpecific> patcher(CreateProductSpecific("roa_patch", true));
    // The null here says that the patcher is not a kind of install product; the next line shows
    // that an object was made at all.
    EXPECT_EQ(dynamic_cast<RoAProductSpecific*>(patcher.get()), nullptr);
    EXPECT_NE(dynamic_cast<RoAPatcherSpecific*>(patcher.get()), nullptr);

    RoAProductSpecific product;
    EXPECT_EQ(product.GetApplicationName(), "Ashvale Realms.app");
    EXPECT_EQ(product.GetComponentBlueprintSet(), 1);
    std::vector<std::string> archives;
    for (const BootstrapArchive& archive : product.bootstrapArchives) {
        EXPECT_EQ(archive.openFlags, 0u);
        archives.push_back(archive.pattern);
    }
    // The expected list is written out with its own loops and the literal 15, not with the
    // product's constants, so a changed count shows up as a failure.
    std::vector<std::string> expected = {"{BootstrapEXE}", "{Bundle}standalone.KVR", "{BootstrapPath}Installer UI.kvr",
                                         "{BootstrapPath}Installer Tome.kvr", "{BootstrapPath}Installer Tome.kvre"};
    for (int n = 1; n <= 15; ++n) {
        expected.push_back("{BootstrapPath}Installer Tome " + std::to_string(n) + ".kvr");
    }
    expected.push_back("{BootstrapPath}Installer Tome 1.kvre");
    expected.push_back("{CD0}Installer UI.kvr");
    expected.push_back("{CD0}Installer Tome.kvr");
    expected.push_back("{CD0}Installer Tome 1.kvr");
    for (int n = 2; n <= 15; ++n) {
        expected.push_back("{CD" + std::to_string(n - 1) + "}Installer Tome " + std::to_string(n) + ".kvr");
    }
    // 5 leading patterns, 15 numbered tomes, 3 single ones and 15 on the discs. The size is
    // asserted so that the fixed indexes below stay within the list.
    ASSERT_EQ(archives.size(), 38u);
    EXPECT_EQ(archives, expected);
    // The disc patterns begin at index 23 with tome 1, so tome n stands at index 22 + n: 24 for
    // tome 2 and 37 for tome 15.
    EXPECT_EQ(archives[24], "{CD1}Installer Tome 2.kvr");
    EXPECT_EQ(archives[37], "{CD14}Installer Tome 15.kvr");
    ASSERT_EQ(product.discNames.size(), 15u);
    EXPECT_EQ(product.discNames[0], "Ashvale Realms Disc 1");
    EXPECT_EQ(product.discNames[14], "Ashvale Realms Disc 15");
}

class AshvaleProductTest : public AshvaleInstallTest {
protected:
    // Passes an archive that was not opened, which is enough because the product's preparation
    // does not look at it.
    InstallerStatus Prepare() {
        KVRArchive tome;
        return product.Prepare(tome);
    }
    // New for each test, as the fixture is; the conditions and symbols it writes to are not part
    // of it.
    RoAProductSpecific product;
};

TEST_F(AshvaleProductTest, TheFolderAndTheLauncherAreRemembered) {
    // This folder was not created, so storing it has to fail.
    EXPECT_FALSE(product.StoreInstallPath(Installer("missing") + "\\"));
    fs::create_directories(Path("game/Ashvale Realms Launcher.app"));
    ASSERT_TRUE(product.StoreInstallPath(Installer("game") + "\\"));
    char stored[1024] = {};
    // Asserted rather than expected, so that an unread buffer is not compared as a path.
    ASSERT_TRUE(SRegCompat::ReadPathFromAlias("Ashvale Realms", "GamePath", stored, sizeof stored,
                                              SRegCompat::kLocalMachine));
    // Both sides are brought to normal form, so a difference in spelling, such as a doubled
    // separator, does not count as a different place.
    EXPECT_EQ(fs::path(stored).lexically_normal(),
              fs::path(Path("game/Ashvale Realms Launcher.app")).lexically_normal());
}

// ---- The preparation ----

TEST_F(AshvaleProductTest, TargetVersionAgainstTheInstalledGame) {
    // One installed version with the message it leads to and the migration condition expected when
    // it is accepted.
    struct Case {
        const char* installed;
        const char* refusal;  // "" : no refusal
        bool migrate;
    };
    // The rows sit on both sides of the limits: build 3455 against 3456, major 4 against 3, and
    // minor 2 against 3 for the migration. Major 2 lies below the migration's major and the last
    // row has no version to read.
    const Case cases[] = {
        {"3.3.0.3300", "", true},
        {"3.2.2.3200", "", false},
        {"3.4.1.3456", "<Ashvale Realms.appExpectedVersion3.4.1.3456OrOlderButYouHave3.4.1.3456>", false},
        {"4.0.0.3000", "<Ashvale Realms.appExpectedVersion3.4.1.3456OrOlderButYouHave4.0.0.3000>", false},
        {"3.9.9.3455", "", true},
        {"2.9.0.100", "", false},
        {"", "", false},  // unreadable: the parts are 0
    };
    Data("TargetVersion", "3.4.1.3456");
    Data("3xxTo33xSoundMigration", "1");
    int n = 0;
    for (const Case& c : cases) {
        // Each row gets its own folder, so an Info.plist from the row before cannot supply a
        // version. That matters for the last row, which writes none.
        const std::string game = "g" + std::to_string(n++);
        PutGame(game, c.installed);
        StoreInRegistry(game);
        // A refusal leaves the migration condition as it was; mark it to see that.
        Conditions::SetCondition("MigrateSoundData", c.refusal[0] != '\0');
        const InstallerStatus status = Prepare();
        // The expected text is the key in angle brackets, so the comparison covers both version
        // numbers and which of the two refusals answered.
        EXPECT_EQ(status.message, c.refusal) << c.installed;
        EXPECT_EQ(status.code, c.refusal[0] == '\0' ? kInstallerSuccess : kInstallerError) << c.installed;
        EXPECT_EQ(status.errorId, kInstallerNoErrorId);
        // Accepted rows start from false, so a true found here was written by the preparation.
        EXPECT_EQ(Conditions::IsTrue("MigrateSoundData"), c.migrate || c.refusal[0] != '\0') << c.installed;
    }
}

TEST_F(AshvaleProductTest, TargetPartsInTheirBases) {
    // The last part is octal and means 8, which equals the installed build and is refused. Read as
    // decimal 10 it would let build 8 pass.
    Data("TargetVersion", "0x3.4.1.010");
    PutGame("game", "3.0.0.8");
    StoreInRegistry("game");
    EXPECT_EQ(Prepare().message, "<Ashvale Realms.appExpectedVersion3.4.1.8OrOlderButYouHave3.0.0.8>");
    // Missing parts count as 0, so any readable build is refused by a target of "3.4".
    Data("TargetVersion", "3.4");
    // The build of the target is 0 here, and the installed 8 is not below it.
    EXPECT_EQ(Prepare().message, "<Ashvale Realms.appExpectedVersion3.4.0.0OrOlderButYouHave3.0.0.8>");
}

TEST_F(AshvaleProductTest, TooNewNamesTheHighestAcceptedVersion) {
    // Set by hand, as the install conditions are not decided in this test.
    Conditions::SetCondition("RoATooNew", true);
    Data("TargetVersion", "3.4.1.3456");
    PutGame("game", "7.0.1.9000");
    StoreInRegistry("game");
    InstallerStatus status = Prepare();
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, kInstallerNoErrorId);
    EXPECT_EQ(status.message, "<Ashvale Realms.appExpectedVersion5.0.0.0OrOlderButYouHave7.0.1.9000>");

    // An unreadable bundle: the parts stay unset.
    PutGame("unreadable", "");
    StoreInRegistry("unreadable");
    EXPECT_EQ(Prepare().message, "<Ashvale Realms.appExpectedVersion5.0.0.0OrOlderButYouHave-1.-1.-1.-1>");

    // Without the registry key the target step decides.
    DropData("BaseInstallRegistryKey");
    // "RoATooNew" is still true, but its step needs the key. The target step then has an empty
    // folder, reads no version and leaves the answer to the gate.
    status = Prepare();
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
}

TEST_F(AshvaleProductTest, NoBundleIsReadWithoutAnEarlierFolder) {
    // A game in the working folder that the target would refuse, and no folder in the registry.
    PutGame("cwd", "3.3.0.9999");
    // From inside this folder, a bundle path built from an empty folder name would lead to the
    // game just made.
    ScopedWorkingFolder inside(Path("cwd"));
    // The key is named but nothing is stored under it, so the folder read from the registry is
    // empty.
    InstallerProductData::Instance().SetBaseValue("BaseInstallRegistryKey", "Ashvale Realms/InstallPath");
    Data("TargetVersion", "3.4.1.3456");
    Data("3xxTo33xSoundMigration", "1");
    // Starts as true, so that the false checked below must come from the failed read and not from
    // a condition nobody wrote.
    Conditions::SetCondition("MigrateSoundData", true);
    const InstallerStatus status = Prepare();
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_FALSE(Conditions::IsTrue("MigrateSoundData"));

    // The same without any registry key.
    DropData("BaseInstallRegistryKey");
    // Neither this condition nor the target may refuse when there is no folder to read a version
    // from.
    Conditions::SetCondition("RoATooNew", true);
    EXPECT_EQ(Prepare().code, kInstallerSuccess);
}

TEST_F(AshvaleProductTest, ThePreparationEndsWithTheGate) {
    // Neither step applies: the gate's answer, and no condition changed.
    Conditions::SetCondition("MigrateSoundData", true);
    EXPECT_EQ(Prepare().code, kInstallerSuccess);
    EXPECT_TRUE(Conditions::IsTrue("MigrateSoundData"));
    // Gives the gate a lowest version to ask for. No install is known at this point, so its answer
    // is that the game is not installed.
    Data("VersionGreaterThanOrEqual", "2.1.0.500");
    const InstallerStatus status = Prepare();
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "<AshvaleRealmsNotInstalled>");

    // A target step that passes still goes on to the gate.
    Data("TargetVersion", "3.4.1.3456");
    // Major 2 and build 400 are both below the target 3.4.1.3456, so the target step passes, but
    // the build is under the 500 that the gate asks for.
    PutGame("game", "2.1.0.400");
    StoreInRegistry("game");
    KnowEarlierInstall("game");
    EXPECT_EQ(Prepare().message, "<Ashvale Realms.appExpectedVersion2.1.0.500OrNewerButYouHave2.1.0.400>");
}

TEST_F(AshvaleProductTest, DatasetsFollowTheInstallConditions) {
    Symbols::Instance().SetBaseValue("ProductCode", "XPC");
    Data("ProductLocaleCode", "deDE");
    // Nothing is installed, so this is a clean install for XPC in German: the levels up to the
    // second expansion, deDE and "CleanInstall" are on.
    product.SetInstallConditions();
    EXPECT_TRUE(product.IsDatasetIncluded({"Expansion2", "deDE"}));
    EXPECT_TRUE(product.IsDatasetIncluded({"Classic", "common"}));
    EXPECT_FALSE(product.IsDatasetIncluded({"Expansion3"}));
    // Expansion2 passes in the first check above, so it is frFR that shuts this set out: one tag
    // that does not match is enough.
    EXPECT_FALSE(product.IsDatasetIncluded({"Expansion2", "frFR"}));
    EXPECT_TRUE(product.IsDatasetIncluded({"CleanInstall", "Expansion1"}));
    EXPECT_FALSE(product.IsDatasetIncluded({"UpgradeInstall"}));
}

// ---- The install conditions ----

// Every condition the decision may write, for the tables below.
const std::vector<std::string> kWatched = {
    "CleanInstall", "UpgradeInstall", "SlimInstall", "Find-Install", "RoATooNew", "Classic-Installed",
    "Expansion1-Installed", "Expansion2-Installed", "Expansion3-Installed", "Expansion4-Installed",
    "Alternate-Installed", "HigherOrEqualBoxLevel-Installed", "5x-Installed", "Install-Classic",
    "Install-Expansion1", "Install-Expansion2", "Install-Expansion3", "Install-Expansion4",
    "Has-Expansion1-Sound", "Has-Expansion2-Sound", "has-enUS", "has-enGB", "has-deDE", "Install-enUS",
    "Install-enGB", "Install-deDE", "Primary-Install-enUS", "Primary-Install-", "XPA", "XPB", "XPC", "XPD",
    "ROA", "Streaming", "UpdateUninstall", "IsTrial", "CreateDesktopShortcut", "ClassicMoviesInstalled",
    "LowResClassicMoviesInstalled", "HighResClassicMoviesInstalled", "Expansion2MoviesInstalled",
    "LowResExpansion2MoviesInstalled", "CleanUpExistingInstall", "RoAWrongLocale", "Install-Extra"};

// Named ahead because ConditionCase takes the fixture by reference, while the fixture's Check
// takes a ConditionCase.
class AshvaleConditionsTest;

// One row of a condition table. It states just what differs from the state that Check prepares,
// which is product code XPC, locale enUS and nothing installed.
struct ConditionCase {
    const char* name;
    // Runs after the clearing and right before the decision, so it may override the product code
    // and the locale.
    std::function<void(AshvaleConditionsTest&)> arrange;
    std::vector<std::string> set;  // of kWatched, exactly these are true afterwards
};

// The using lines make protected helpers public. The arrange steps are written inside classes
// derived from this one and reach the helpers through a reference to this class, which protected
// access does not allow.
class AshvaleConditionsTest : public AshvaleProductTest {
public:
    using AshvaleInstallTest::Folder;
    using AshvaleInstallTest::KnowEarlierInstall;
    using AshvaleInstallTest::Path;
    using AshvaleInstallTest::Put;
    using AshvaleInstallTest::PutGame;
    using AshvaleInstallTest::StoreInRegistry;
    // Forwards under the same name as the protected helper, which lets the arrange steps set
    // product data.
    static void Data(const std::string& name, const std::string& value) { AshvaleInstallTest::Data(name, value); }
    static void DropData(const std::string& name) { AshvaleInstallTest::DropData(name); }

    // An earlier install the engine knows, of that version, with these files below it.
    void Earlier(const std::string& version, const std::vector<std::string>& files = {}) {
        // Uses the folder "old", one of those that Check removes before each case.
        PutGame("old", version);
        for (const std::string& file : files) {
            Put("old/" + file);
        }
        KnowEarlierInstall("old");
    }

protected:
    // Runs one case in a fixed order: clear, set the defaults, arrange, decide, compare. Clearing
    // after the arrange step would wipe out the case's own set-up.
    void Check(const ConditionCase& c) {
        Conditions::ClearAll();
        Symbols::Instance().Clear();
        InstallerProductData::Instance().Clear();
        InstallerProductDefs::Instance().Clear();
        InstallerState::Instance().optionList.clear();
        InstallerState::Instance().localeCodes.clear();
        SetInstallerFindInstallPath("");
        // The folders the cases build their installs in. A data file left by the row before would
        // count as an installed level in this one, so a case that uses a new folder name needs it
        // added here.
        for (const char* folder : {"old", "found", "stored", "empty"}) {
            fs::remove_all(Path(folder));
        }
        // The stored folder is kept in the registry and not in the symbols or product data, so
        // clearing those does not remove it.
        SRegCompat::DeleteKey("Ashvale Realms", SRegCompat::kLocalMachine);
        SRegCompat::Flush();
        Symbols::Instance().SetBaseValue("ProductCode", "XPC");
        Data("ProductLocaleCode", "enUS");
        c.arrange(*this);
        product.SetInstallConditions();
        // A case may have switched streaming on, and none of the clearing above switches it off.
        // Done right after the decision, it does not reach the next case.
        Zentrova::Streaming::SetStreamingEnabled(false);
        std::vector<std::string> expected = c.set;
        // Sorting makes the order of names in a case irrelevant, but not their number: a name
        // listed twice in the expected set fails the comparison.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> found = TrueAmong(kWatched);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << c.name;
    }
};

// The outcome for XPC and enUS with nothing installed. The box cuts the two highest levels, so
// "Install-Expansion3" and "Install-Expansion4" are absent; the rows below are written as
// differences from this set.
const std::vector<std::string> kCleanXPC = {"CleanInstall", "Find-Install", "Install-Classic", "Install-Expansion1",
                                            "Install-Expansion2", "Install-enUS", "Primary-Install-enUS", "XPC",
                                            "CreateDesktopShortcut"};

// An upgrade of an install of the base game alone, for the box of the second expansion.
const std::vector<std::string> kUpgradeXPC = {"UpgradeInstall", "Classic-Installed", "Install-Classic",
                                              "Install-Expansion1", "Install-Expansion2", "Install-enUS",
                                              "Primary-Install-enUS", "XPC", "CreateDesktopShortcut"};

// Takes the base by value, so the shared constant is not changed. It does not look for duplicates,
// so a name that is already in the base must not be added.
std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}
// A name that is not in the base is passed over silently, so a misspelt one shows up only when the
// result is compared.
std::vector<std::string> Without(std::vector<std::string> base, const std::vector<std::string>& less) {
    for (const std::string& name : less) {
        base.erase(std::remove(base.begin(), base.end(), name), base.end());
    }
    return base;
}

TEST_F(AshvaleConditionsTest, CleanInstalls) {
    const ConditionCase cases[] = {
        {"nothing installed anywhere: the levels cut to the box, earlier marks cleared",
         [](AshvaleConditionsTest&) {
             // Each of these has to be gone afterwards, since the expected set does not hold them.
             // They stand for the install types, the installed levels, the locales and the films,
             // which are cleared in different places.
             for (const char* stale : {"UpgradeInstall", "SlimInstall", "Expansion2-Installed", "has-deDE",
                                       "ClassicMoviesInstalled", "RoAWrongLocale", "5x-Installed"}) {
                 Conditions::SetCondition(stale, true);
             }
         },
         kCleanXPC},
        {"levels matched to what is installed: nothing counts, nothing is cut",
         [](AshvaleConditionsTest&) { AshvaleConditionsTest::Data("MatchInstalledBoxLevelToUsersBoxLevel", "1"); },
         With(kCleanXPC, {"Install-Expansion3", "Install-Expansion4"})},
        {"the fourth expansion's box cuts nothing",
         [](AshvaleConditionsTest&) { Symbols::Instance().SetBaseValue("ProductCode", "XPE"); },
         With(Without(kCleanXPC, {"XPC"}), {"Install-Expansion3", "Install-Expansion4"})},
        {"the second box of the first expansion is also the first",
         [](AshvaleConditionsTest&) { Symbols::Instance().SetBaseValue("ProductCode", "XPB"); },
         With(Without(kCleanXPC, {"XPC", "Install-Expansion2"}), {"XPB", "XPA"})},
        {"the base game",
         [](AshvaleConditionsTest&) { Symbols::Instance().SetBaseValue("ProductCode", "ROA"); },
         With(Without(kCleanXPC, {"XPC", "Install-Expansion2"}), {"ROA"})},
        {"install again over an earlier install",
         [](AshvaleConditionsTest& t) {
             // A readable install with the first expansion, which without the button would give
             // "UpgradeInstall" and "Expansion1-Installed".
             t.Earlier("4.3.0.100", {"Data/expansion1.KVR"});
             Conditions::SetCondition("InstallAgainButtonClicked", true);
             // Starts as true because the install-again path has to write false, and a condition
             // left alone would otherwise look the same.
             Conditions::SetCondition("UpdateUninstall", true);
         },
         Without(kCleanXPC, {"Find-Install"})},
        {"an earlier folder without the game in it",
         [](AshvaleConditionsTest& t) {
             // The folder exists and is known, but holds no application bundle, so it does not
             // count as an install.
             fs::create_directories(t.Path("empty"));
             t.KnowEarlierInstall("empty");
         },
         kCleanXPC},
        {"a trial, streaming, the user's shortcut choice and the run's options",
         [](AshvaleConditionsTest&) {
             InstallerProductDefs::Instance().SetBaseValue("TrialCode", "T1");
             Zentrova::Streaming::SetStreamingEnabled(true);
             Conditions::SetCondition("CreateDesktopShortcut", false);
             // The mark is what makes the false hold; without it the decision would set the
             // shortcut to true.
             Conditions::SetChanged("CreateDesktopShortcut");
             // Options are put behind "Install-" as they are, without a look at the locale list,
             // so a locale code given as an option turns its locale on.
             InstallerState::Instance().optionList = {"Extra", "deDE"};
         },
         With(Without(kCleanXPC, {"CreateDesktopShortcut"}), {"IsTrial", "Streaming", "Install-Extra",
                                                               "Install-deDE"})},
        {"a trial code of 0 is the full game; the locale list limits the primary locale",
         [](AshvaleConditionsTest&) {
             InstallerProductDefs::Instance().SetBaseValue("TrialCode", "0");
             // enUS is not in the list and loses "Install-enUS", while "Primary-Install-enUS" does
             // not depend on the list and stays.
             InstallerState::Instance().localeCodes = {"deDE"};
         },
         Without(kCleanXPC, {"Install-enUS"})},
        {"no locale in the product data",
         [](AshvaleConditionsTest&) { AshvaleConditionsTest::DropData("ProductLocaleCode"); },
         With(Without(kCleanXPC, {"Install-enUS", "Primary-Install-enUS"}), {"Primary-Install-"})},
    };
    for (const ConditionCase& c : cases) {
        Check(c);
    }
}

TEST_F(AshvaleConditionsTest, TheDecisionOnTheInstalledMajor) {
    // The upgrade set without its install type, so that each row below names the type it expects.
    const std::vector<std::string> existing = Without(kUpgradeXPC, {"UpgradeInstall"});
    // Makes an arrange step from a version and a list of files. The version is captured as a bare
    // pointer, which holds because the rows pass string literals; the files are copied.
    const auto earlier = [](const char* version, std::vector<std::string> files = {}) {
        return [version, files](AshvaleConditionsTest& t) {
            t.Earlier(version, files);
        };
    };
    const ConditionCase cases[] = {
        {"an older version", earlier("4.3.0.100"), With(existing, {"UpgradeInstall"})},
        {"major 9", earlier("9.0.0.1"), With(existing, {"UpgradeInstall"})},
        {"an unreadable version", earlier(""), With(existing, {"UpgradeInstall"})},
        {"5.x below the box level", earlier("5.0.2.700", {"Data/expansion.KVR"}),
         With(existing, {"SlimInstall", "5x-Installed", "Expansion1-Installed"})},
        // The box level is there: no install type, and nothing after the level tests.
        {"5.x at the box level", earlier("5.1.0.800", {"Data/expansion1.KVR", "Data/frostspire.KVR"}),
         {"Classic-Installed", "Expansion1-Installed", "Expansion2-Installed", "HigherOrEqualBoxLevel-Installed",
          "5x-Installed", "CreateDesktopShortcut"}},
        {"major 6", earlier("6.0.0.1"), {"Classic-Installed", "RoATooNew", "CreateDesktopShortcut"}},
        {"major 7", earlier("7.2.0.1", {"Data/expansion3.KVR"}),
         {"Classic-Installed", "Expansion3-Installed", "RoATooNew", "CreateDesktopShortcut"}},
        {"major 8", earlier("8.9.9.9"), {"Classic-Installed", "RoATooNew", "CreateDesktopShortcut"}},
    };
    for (const ConditionCase& c : cases) {
        Check(c);
    }
}

TEST_F(AshvaleConditionsTest, WhichFolderIsTheInstall) {
    const std::vector<std::string> upgrade = kUpgradeXPC;
    const ConditionCase cases[] = {
        {"a find-install path without the game is passed over for the symbols' folder",
         [](AshvaleConditionsTest& t) {
             // The first expansion's data marks this folder, so "Expansion1-Installed" in the
             // result shows that it was the one probed.
             t.Earlier("4.0.0.1", {"Data/expansion.KVR"});
             fs::create_directories(t.Path("found/Data"));
             // Data of the fourth expansion without a game beside it. "Expansion4-Installed" in
             // the result would show that the wrong folder had been taken.
             t.Put("found/Data/expansion4.KVR");
             SetInstallerFindInstallPath(t.Folder("found"));
         },
         With(upgrade, {"Expansion1-Installed"})},
        {"a find-install path holding the game, cut before the application",
         [](AshvaleConditionsTest& t) {
             t.Earlier("4.0.0.1", {"Data/expansion.KVR"});
             t.PutGame("found", "4.1.0.1");
             // The two folders hold different expansions, so the result tells which of them was
             // probed: the second expansion here, the first in "old".
             t.Put("found/Data/frostspire.KVR");
             // Points two levels below the install folder, which is found only after the cut
             // before the application.
             SetInstallerFindInstallPath(t.Path("found/Ashvale Realms.app/Contents"));
         },
         With(upgrade, {"Expansion2-Installed"})},
        {"a registry folder with the game becomes the install",
         [](AshvaleConditionsTest& t) {
             t.Earlier("4.0.0.1", {"Data/expansion.KVR"});
             // Version 5 here against 4 in the known folder: "SlimInstall" in place of
             // "UpgradeInstall" shows whose version was read.
             t.PutGame("stored", "5.0.0.1");
             t.Put("stored/Data/expansion1.KVR");
             t.Put("stored/Data/expansion2.KVR");
             t.StoreInRegistry("stored");
         },
         // The box level is the earlier install's folder's: no second expansion there.
         Without(With(upgrade, {"SlimInstall", "5x-Installed", "Expansion1-Installed", "Expansion2-Installed"}),
                 {"UpgradeInstall"})},
        {"a registry folder without the game is passed over",
         [](AshvaleConditionsTest& t) {
             t.Earlier("4.0.0.1");
             fs::create_directories(t.Path("stored/Data"));
             // Would show as "Expansion1-Installed" if this folder were taken in spite of the
             // missing bundle.
             t.Put("stored/Data/expansion1.KVR");
             t.StoreInRegistry("stored");
         },
         upgrade},
        {"only a registry folder, without the game: an upgrade of nothing readable",
         [](AshvaleConditionsTest& t) {
             // Data without a bundle. The stored path alone leads into the existing branch, but
             // the install folder stays empty there, so no version is read and the first expansion
             // does not show up.
             t.Put("stored/Data/expansion1.KVR");
             t.StoreInRegistry("stored");
         },
         upgrade},
    };
    for (const ConditionCase& c : cases) {
        Check(c);
    }
}

TEST_F(AshvaleConditionsTest, LocalesSpeechAndFilms) {
    const std::vector<std::string> upgrade = kUpgradeXPC;
    // Gives the full list of a set's film files for one locale, as paths relative to the install
    // folder.
    const auto films = [](AshvaleRealms::CinematicSet set, const char* locale) {
        std::vector<std::string> files;
        for (const std::string& name : AshvaleRealms::CinematicFileNames(set)) {
            files.push_back(std::string("Data/") + locale + "/Interface/Cinematics/" + name);
        }
        return files;
    };
    const std::vector<std::string> classic = films(AshvaleRealms::CinematicSet::kClassic, "enUS");
    const ConditionCase cases[] = {
        {"installed locales: their own conditions, speech of each installed expansion required",
         [](AshvaleConditionsTest& t) {
             // deDE has its base archive but lacks the first expansion's speech, so "has-deDE" is
             // taken back while "Install-deDE" stays. enUS has both files.
             t.Earlier(
                 "4.0.0.1", {"Data/expansion1.KVR", "Data/enUS/locale-enUS.KVR", "Data/enUS/expansion1-speech-enUS.KVR",
                             "Data/deDE/locale-deDE.KVR"});
         },
         With(upgrade, {"Expansion1-Installed", "has-enUS", "Install-deDE"})},
        {"a locale list keeps the other locales out",
         [](AshvaleConditionsTest& t) {
             t.Earlier("4.0.0.1",
                                                           {"Data/enUS/locale-enUS.KVR", "Data/deDE/locale-deDE.KVR"});
             // deDE is installed but not listed, so it keeps "has-deDE" and gets no
             // "Install-deDE". enGB is listed, but it is neither installed nor the primary locale
             // and gets nothing.
             InstallerState::Instance().localeCodes = {"enUS", "enGB"};
         },
         With(upgrade, {"has-enUS", "has-deDE"})},
        {"levels matched to the installed second expansion, with its sound",
         [](AshvaleConditionsTest& t) {
             // The box and the installed level both give a cut of 2 here, so the install levels
             // alone could not tell the two ways apart; the sound condition, set only when levels
             // are matched, does.
             t.Earlier("4.0.0.1", {"Data/expansion2.KVR"});
             AshvaleConditionsTest::Data("MatchInstalledBoxLevelToUsersBoxLevel", "1");
         },
         With(upgrade, {"Expansion2-Installed", "HigherOrEqualBoxLevel-Installed", "Has-Expansion2-Sound"})},
        {"levels matched to the base game and the first expansion",
         [](AshvaleConditionsTest& t) {
             // The first expansion as the highest level gives a cut of 3, so "Install-Expansion2"
             // goes although the XPC box would keep it.
             t.Earlier("4.0.0.1", {"Data/expansion.KVR"});
             AshvaleConditionsTest::Data("MatchInstalledBoxLevelToUsersBoxLevel", "1");
         },
         Without(With(upgrade, {"Expansion1-Installed", "Has-Expansion1-Sound"}), {"Install-Expansion2"})},
        {"the base game's films of the primary locale",
         [classic](AshvaleConditionsTest& t) { t.Earlier("4.0.0.1", classic); },
         With(upgrade, {"ClassicMoviesInstalled", "LowResClassicMoviesInstalled", "HighResClassicMoviesInstalled"})},
        {"films of another locale do not count",
         [classic, films](AshvaleConditionsTest& t) {
             // The films are complete but belong to deDE, while the film tests ask for the primary
             // locale, enUS.
             t.Earlier("4.0.0.1",
                                                           films(AshvaleRealms::CinematicSet::kClassic, "deDE"));
         },
         upgrade},
        {"the second expansion's films at 800 only",
         [](AshvaleConditionsTest& t) {
             std::vector<std::string> files;
             for (const std::string& name :
                  AshvaleRealms::CinematicFileNames(AshvaleRealms::CinematicSet::kExpansion2)) {
                 // Takes just the files of one resolution, so the low resolution test passes while
                 // the one for the whole set does not.
                 if (name.find("_800.avi") != std::string::npos) {
                     files.push_back("Data/enUS/Interface/Cinematics/" + name);
                 }
             }
             t.Earlier("4.0.0.1", files);
         },
         With(upgrade, {"LowResExpansion2MoviesInstalled"})},
    };
    for (const ConditionCase& c : cases) {
        Check(c);
    }
}

TEST_F(AshvaleConditionsTest, TheLocaleProbe) {
    // The files below the install, and the locale that the symbol must hold after the probe of
    // "enUS/enGB".
    struct Case {
        std::vector<std::string> files;
        const char* chosen;
    };
    const Case cases[] = {
        {{"Data/enGB/locale-enGB.KVR"}, "enGB"},
        {{}, "enGB"},  // none installed: the last listed stays
        {{"Data/enUS/locale-enUS.KVR", "Data/enGB/locale-enGB.KVR"}, "enUS"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // This test does not go through Check, so it clears for itself. The symbols must go
        // because the probe writes its choice there, and the choice of the row before would
        // otherwise still be standing.
        Conditions::ClearAll();
        Symbols::Instance().Clear();
        Symbols::Instance().SetBaseValue("ProductCode", "XPC");
        Data("ProductLocaleCode", "enUS/enGB");
        // A folder of its own for each row, so that the second row really has no locale data.
        const std::string game = "p" + std::to_string(n++);
        PutGame(game, "4.0.0.1");
        for (const std::string& file : c.files) {
            Put(game + "/" + file);
        }
        KnowEarlierInstall(game);
        product.SetInstallConditions();
        EXPECT_EQ(Symbols::Instance().Expand("{ProductLocaleCode}"), c.chosen);
        // The base value survives a revert; the primary locale is still the product data's first.
        Symbols::Instance().RevertToBaseValues();
        EXPECT_EQ(Symbols::Instance().Expand("{ProductLocaleCode}"), c.chosen);
        EXPECT_TRUE(Conditions::IsTrue("Primary-Install-enUS"));
        EXPECT_FALSE(Conditions::IsTrue("Primary-Install-enGB"));
    }
    // Without an earlier-install folder there is no probe.
    Symbols::Instance().Clear();
    Symbols::Instance().SetBaseValue("ProductCode", "XPC");
    PutGame("stored", "4.0.0.1");
    StoreInRegistry("stored");
    product.SetInstallConditions();
    // Shows that the stored game was found, so the absent symbol below is not simply the result of
    // a clean install.
    EXPECT_TRUE(Conditions::IsTrue("UpgradeInstall"));
    EXPECT_FALSE(Symbols::Instance().Has("ProductLocaleCode"));
}

TEST_F(AshvaleConditionsTest, NoUninstallDataIsLookedForInTheWorkingFolder) {
    // The file that a path made of an empty installed path and "Uninstall.xml" would find from
    // inside this folder.
    Put("cwd/Uninstall.xml");
    ScopedWorkingFolder inside(Path("cwd"));
    Earlier("4.0.0.1", {});
    // Both this and the stale path below start with values other than the expected ones, so the
    // checks pass only if the decision writes them.
    Conditions::SetCondition("UpdateUninstall", true);
    InstallerState::Instance().uninstallPath = "stale";
    product.SetInstallConditions();
    EXPECT_FALSE(Conditions::IsTrue("UpdateUninstall"));
    EXPECT_EQ(InstallerState::Instance().uninstallPath, "");
    EXPECT_EQ(InstallerState::Instance().uninstallLocation, 0u);
}

TEST_F(AshvaleConditionsTest, RunningAgainKeepsOnlyTheLatestInstallType) {
    // Version 5 without expansion data, which makes the first run a slim install.
    Earlier("5.0.0.1", {});
    product.SetInstallConditions();
    EXPECT_TRUE(Conditions::IsTrue("SlimInstall"));
    // The earlier install is gone by the refresh: a clean install, the marks of the old one cleared.
    Symbols::Instance().Clear();
    Symbols::Instance().SetBaseValue("ProductCode", "XPC");
    // The files of the first install are still on the disk. Losing the symbol is enough, as no
    // find-install path and no registry folder is set in this test.
    product.SetInstallConditions();
    EXPECT_TRUE(Conditions::IsTrue("CleanInstall"));
    // The type is cleared at the start of the decision, the two marks below by the reset of the
    // levels in the clean branch.
    EXPECT_FALSE(Conditions::IsTrue("SlimInstall"));
    EXPECT_FALSE(Conditions::IsTrue("5x-Installed"));
    EXPECT_FALSE(Conditions::IsTrue("Classic-Installed"));
}

}  // namespace

// A file list read and run with the product as the engine's: its datasets and "if" elements follow
// the conditions the product published.
class AshvaleFileListTest : public AshvaleProductTest {
protected:
    void SetUp() override {
        AshvaleProductTest::SetUp();
        // The engine is given the address of a member of this fixture, so it must not keep it for
        // longer than the fixture lives.
        SetProductSpecific(&product);
    }
    void TearDown() override {
        // Taken back in TearDown, which runs before the fixture and its product are destroyed.
        SetProductSpecific(nullptr);
        AshvaleProductTest::TearDown();
    }
    // The folders the list made in the install folder.
    std::vector<std::string> Install() {
        // Comes before the list is loaded and run, as both the dataset tags and the "if" elements
        // are answered from these conditions.
        product.SetInstallConditions();
        // The deDE dataset lies inside the one for the second expansion, so "FrostDE" needs both
        // to be on. The other folders each depend on a single tag or condition.
        EXPECT_EQ(Load("<target location=\"user\">"
                       "<dataset name=\"Classic\"><create_folder path=\"Base\"/></dataset>"
                       "<dataset name=\"Expansion2\"><create_folder path=\"Frost\"/>"
                       "<dataset name=\"deDE\"><create_folder path=\"FrostDE\"/></dataset></dataset>"
                       "<dataset name=\"Expansion3\"><create_folder path=\"Sunder\"/></dataset>"
                       "<dataset name=\"common\"><create_folder path=\"Common\"/></dataset>"
                       "<dataset name=\"enUS\"><create_folder path=\"US\"/></dataset>"
                       "<if true_condition=\"UpgradeInstall\"><create_folder path=\"Upgraded\"/></if>"
                       "<if true_condition=\"CleanInstall\"><create_folder path=\"Fresh\"/></if>"
                       "</target>")
                      .code,
                  kInstallerSuccess);
        // On failure the message shows the first step that ended with an error.
        EXPECT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
        // Lists the folder "game". The earlier install of the upgrade test lies in "old", so its
        // files do not mix with what the list made.
        return InstallerTesting::TreeOf(Path("game"));
    }
};

TEST_F(AshvaleFileListTest, AnUpgradeForTheSecondExpansionsBox) {
    Symbols::Instance().SetBaseValue("ProductCode", "XPC");
    Data("ProductLocaleCode", "enUS");
    PutGame("old", "4.0.0.1");
    KnowEarlierInstall("old");
    // "Sunder" is missing because XPC cuts the third expansion, "FrostDE" because the locale is
    // enUS, and "Fresh" because this is an upgrade.
    EXPECT_EQ(Install(), (std::vector<std::string>{"Base/", "Common/", "Frost/", "US/", "Upgraded/"}));
}

TEST_F(AshvaleFileListTest, ACleanInstallOfTheThirdExpansionsBoxInGerman) {
    Symbols::Instance().SetBaseValue("ProductCode", "XPD");
    Data("ProductLocaleCode", "deDE");
    // XPD cuts only the fourth expansion, so "Sunder" appears, and German brings "FrostDE" and
    // leaves out "US". No install is known, so "Fresh" stands in place of "Upgraded".
    EXPECT_EQ(Install(), (std::vector<std::string>{"Base/", "Common/", "Fresh/", "Frost/", "FrostDE/", "Sunder/"}));
}
