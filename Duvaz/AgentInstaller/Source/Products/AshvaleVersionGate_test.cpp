/*
 * Tests the version text split by itself, then the whole gate over fake installs. A gate test
 * first fills the shared tables that CheckVersionGate reads, and where it needs an earlier install
 * it writes a bundle with PutGame and names its folder with KnowEarlierInstall; the gate is asked
 * last. Where a test stores no text for a message, the expected message is the text's key in angle
 * brackets.
 */
#include "Duvaz/AgentInstaller/Source/Products/AshvaleVersionGate.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Products/AshvaleProductTestSupport.h"

namespace {

using namespace AshvaleRealms;
using namespace AshvaleTesting;

TEST(AshvaleVersionTextTest, PartsInTheBaseTheirPrefixNames) {
    struct Case {
        const char* text;
        std::array<int32_t, 4> parts;
        int given;
    };
    const Case cases[] = {
        {"2.1.0.500", {2, 1, 0, 500}, 4},
        {"0x3.4.1.010", {3, 4, 1, 8}, 4},
        {"0x10.0X1f.07.0", {16, 31, 7, 0}, 4},
        // Missing parts count as 0.
        {"3.4", {3, 4, 0, 0}, 2},
        {"7", {7, 0, 0, 0}, 1},
        {"", {0, 0, 0, 0}, 0},
        {".1.2.3", {0, 0, 0, 0}, 0},
        {"1..2.3", {1, 0, 0, 0}, 1},
        // The last part runs to the first blank; what follows a number is ignored.
        {"1.2.3.4.5", {1, 2, 3, 4}, 4},
        {"1.2.3.4 rc", {1, 2, 3, 4}, 4},
        {"1x.2.3.4", {1, 2, 3, 4}, 4},
        {"v1.2.3.4", {0, 2, 3, 4}, 4},
        // Kept to 32 bits, read back signed.
        {"-1.4294967295.4294967296.2147483648", {-1, -1, 0, INT32_MIN}, 4},
        {"99999999999999999999999.0.0.0", {-1, 0, 0, 0}, 4},
    };
    for (const Case& c : cases) {
        // Starting from 9 shows that the parts the text does not reach are written as 0, not left
        // alone.
        int32_t parts[4] = {9, 9, 9, 9};
        EXPECT_EQ(SplitVersionText(c.text, parts), c.given) << c.text;
        EXPECT_EQ((std::array<int32_t, 4>{parts[0], parts[1], parts[2], parts[3]}), c.parts) << c.text;
    }
    // A null text reads like an empty one: no parts given, all four set to 0.
    int32_t parts[4] = {9, 9, 9, 9};
    EXPECT_EQ(SplitVersionText(nullptr, parts), 0);
    EXPECT_EQ((std::array<int32_t, 4>{parts[0], parts[1], parts[2], parts[3]}), (std::array<int32_t, 4>{}));
    // A field longer than 31 characters stops the split there.
    const std::string longField = std::string(40, '1') + ".2.3.4";
    // The overlong field still counts as the one part given; ".2.3.4" after it is not reached.
    EXPECT_EQ(SplitVersionText(longField.c_str(), parts), 1);
}

class AshvaleVersionGateTest : public AshvaleInstallTest {};

TEST_F(AshvaleVersionGateTest, RequiredVersionAgainstTheInstalledOne) {
    struct Case {
        const char* installed;  // "" : a bundle without a version; null: no bundle
        const char* message;    // "" : SUCCESS
    };
    const Case cases[] = {
        {"2.1.3.612", ""},
        {"2.0.9.480", "<Ashvale Realms.appExpectedVersion2.1.0.500OrNewerButYouHave2.0.9.480>"},
        {"1.0.0.501", ""},  // only the build and the major part are compared
        {"3.0.0.700", "<Ashvale Realms.appExpectedVersion2.1.0.500OrOlderButYouHave3.0.0.700>"},
        {"2.1.0.500", ""},
        {"3.0.0.499", "<Ashvale Realms.appExpectedVersion2.1.0.500OrNewerButYouHave3.0.0.499>"},  // build first
        {"", "<Ashvale Realms.appExpectedVersion2.1.0.500OrNewer>"},
        {nullptr, "<Ashvale Realms.appExpectedVersion2.1.0.500OrNewer>"},
    };
    Data("VersionGreaterThanOrEqual", "2.1.0.500");
    int n = 0;
    for (const Case& c : cases) {
        // A folder of its own for each case (g0, g1, ...) keeps the bundle of one case from being
        // read in the next.
        const std::string game = "g" + std::to_string(n++);
        std::filesystem::create_directories(Path(game));
        if (c.installed != nullptr) {
            PutGame(game, c.installed);
        }
        // Done for the case without a bundle too: the install is known but its version cannot be
        // read, which gives another message than no known install at all.
        KnowEarlierInstall(game);
        const InstallerStatus status = CheckVersionGate();
        EXPECT_EQ(status.code, c.message[0] == '\0' ? kInstallerSuccess : kInstallerError) << c.installed;
        EXPECT_EQ(status.message, c.message);
        // A refusal carries no error id of its own; only the code and the message tell it apart.
        EXPECT_EQ(status.errorId, kInstallerNoErrorId);
    }
}

// A box level, a locale list and the wrong-locale condition are all set and no earlier install is
// known, so success here shows that the missing version text ends the gate first.
TEST_F(AshvaleVersionGateTest, WithoutARequiredVersionNothingIsChecked) {
    Data("RequiredProductCode", "XPD");
    InstallerProductDefs::Instance().SetBaseValue("LocCodeList", "enUS/enGB");
    Data("ProductLocaleCode", "enUS");
    Conditions::SetCondition("RoAWrongLocale", true);
    EXPECT_EQ(CheckVersionGate().code, kInstallerSuccess);
}

TEST_F(AshvaleVersionGateTest, NoEarlierInstallIsToldFromThePageTexts) {
    Data("VersionGreaterThanOrEqual", "1.0.0.0");
    PageLocalization::Instance().SetBaseValue("AshvaleRealmsNotInstalled", "Install Ashvale Realms first.");
    // The same key with another text in the installer's table proves which of the two tables the
    // message is taken from.
    InstallerLocalization::Instance().SetBaseValue("AshvaleRealmsNotInstalled", "not this one");
    const InstallerStatus status = CheckVersionGate();
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "Install Ashvale Realms first.");
}

TEST_F(AshvaleVersionGateTest, TheRequiredBoxLevel) {
    Data("VersionGreaterThanOrEqual", "2.1.0.500");
    Data("RequiredProductCode", "XPD");
    // Build 600 and major 2 satisfy the version rule, so the refusal can only come from the box
    // level.
    PutGame("game", "2.2.0.600");
    KnowEarlierInstall("game");
    InstallerStatus status = CheckVersionGate();
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "<XPDExpectedVersion2.1.0.500>");
    Put("game/Data/expansion3.KVR");
    // The same install passes once the expansion archive is there, so the gate looks at the folder
    // again on each call.
    EXPECT_EQ(CheckVersionGate().code, kInstallerSuccess);
}

TEST_F(AshvaleVersionGateTest, TheLocaleTest) {
    Data("VersionGreaterThanOrEqual", "2.1.0.500");
    Data("ProductLocaleCode", "enUS");
    InstallerProductDefs::Instance().SetBaseValue("LocCodeList", "enUS/enGB");
    InstallerLocalization::Instance().SetBaseValue("Pretty_enUS", "English (US)");
    InstallerLocalization::Instance().SetBaseValue("Pretty_enGB", "English (UK)");
    InstallerLocalization::Instance().SetBaseValue("Pretty_frFR", "French");
    // The key itself holds the "%s" marks; the stored text takes the installed locale first, then
    // the patch's.
    InstallerLocalization::Instance().SetBaseValue("InstallationIsLocale%sButPatchIsForLocale%s",
                                                   "Installed: %s. This is for: %s.");
    PutGame("game", "2.1.0.500");
    KnowEarlierInstall("game");
    // Without "RoAWrongLocale" the locale is not looked at.
    EXPECT_EQ(CheckVersionGate().code, kInstallerSuccess);

    Conditions::SetCondition("RoAWrongLocale", true);
    InstallerStatus status = CheckVersionGate();
    EXPECT_EQ(status.code, kInstallerError);
    // With the condition on and no locale archive in the install, there is no installed language
    // to name, so another message is given.
    EXPECT_EQ(status.message, "<NoLanguagesInstalled> <ContactTechSupport>");

    Put("game/Data/frFR/locale-frFR.KVR");
    status = CheckVersionGate();
    EXPECT_EQ(status.code, kInstallerError);
    // The "/" list "enUS/enGB" is shown as the pretty name of each code, joined by "/" again.
    EXPECT_EQ(status.message, "Installed: French. This is for: English (US)/English (UK).");

    // Each test needs its own input: no locale list, or no locale in the product data.
    InstallerProductDefs::Instance().Clear();
    // The French install and the condition are still in place, so only the missing locale list
    // lets this pass.
    EXPECT_EQ(CheckVersionGate().code, kInstallerSuccess);
    // The list is put back so that the next success rests on the missing product locale alone.
    InstallerProductDefs::Instance().SetBaseValue("LocCodeList", "enUS");
    DropData("ProductLocaleCode");
    EXPECT_EQ(CheckVersionGate().code, kInstallerSuccess);
}

}  // namespace
