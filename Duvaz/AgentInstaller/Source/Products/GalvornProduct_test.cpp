// The second game's install-mode product over fake installs laid out with archives of our library:
// the conditions of clean installs and upgrades, campaigns by product type code, where the earlier
// install is found, the dataset blocks of its file lists, and the folders it merges.
#include "Duvaz/AgentInstaller/Source/Products/GalvornProduct.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/AttributeParser.h"
#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Products/GalvornPatcher.h"
#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/Version/ComponentCatalog.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::WriteWhole;
using Names = std::vector<std::string>;

// The archives an install of each campaign holds, and the core mod's.
const char* const kCoreMod = "Mods/Core.GV2Mod/Base.GV2Data";
const char* const kTesselMod = "Mods/Tessel.GV2Mod/Base.GV2Data";
const char* const kTesselCampaign = "Campaigns/Tessel.GV2Campaign/Base.GV2Data";
const char* const kBrindleMod = "Mods/Brindle.GV2Mod/Base.GV2Data";
const char* const kBrindleCampaign = "Campaigns/Brindle.GV2Campaign/Base.GV2Data";
const char* const kQuillMod = "Mods/Quill.GV2Mod/Base.GV2Data";
const char* const kQuillCampaign = "Campaigns/Quill.GV2Campaign/Base.GV2Data";

// Every condition the product writes, in a fixed order, as "name=0/1".
const char* const kWritten[] = {"Installed",      "Multi-Installed", "Install-Tessel", "Install-Brindle",
                                "Install-Quill",  "SlimInstall",     "UpgradeInstall", "CleanInstall",
                                "Install-enGB",   "Install-deDE",    "Install-frFR",   "Install-enUS"};

Names Written() {
    Names out;
    for (const char* name : kWritten) {
        out.push_back(std::string(name) + "=" + (Conditions::IsTrue(name) ? "1" : "0"));
    }
    return out;
}

// The written conditions of a run: which of "Installed", "UpgradeInstall" hold, with the fixed ones
// and the locales given.
Names Expected(bool installed, bool upgrade, const Names& locales) {
    Names out;
    for (const char* name : kWritten) {
        const std::string text = name;
        bool value = false;
        if (text == "Installed") {
            value = installed;
        } else if (text == "UpgradeInstall") {
            value = upgrade;
        } else if (text == "CleanInstall") {
            value = !upgrade;
        } else if (text == "SlimInstall") {
            value = false;
        } else if (text == "Multi-Installed" || text == "Install-Tessel" || text == "Install-Brindle" ||
                   text == "Install-Quill") {
            value = true;
        } else {
            for (const std::string& locale : locales) {
                value = value || text == "Install-" + locale;
            }
        }
        out.push_back(text + "=" + (value ? "1" : "0"));
    }
    return out;
}

class GalvornProductTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        InstallerProductDefs::Instance().Clear();
        InstallerState::Instance().optionList.clear();
    }
    void TearDown() override {
        SetProductSpecific(nullptr);
        InstallerProductDefs::Instance().Clear();
        InstallerState::Instance().optionList.clear();
        OperationsTest::TearDown();
    }

    // An install below the scratch folder holding each named data file as an archive of our library.
    void LayInstall(const std::string& folder, const Names& archives) {
        fs::create_directories(Path(folder));
        for (const std::string& name : archives) {
            fs::create_directories(fs::path(Path(folder + "/" + name)).parent_path());
            InstallerTesting::WriteArchive(Path(folder + "/" + name), {{"Data\\" + name, "data of " + name}});
        }
    }
    // The folder remembered as alias data under the key and value, machine-wide.
    void Remember(const std::string& key, const std::string& value, const std::string& folder) {
        ASSERT_TRUE(
            SRegCompat::WritePathAsAlias(key.c_str(), value.c_str(), Path(folder).c_str(), SRegCompat::kLocalMachine));
    }
};

TEST_F(GalvornProductTest, WhatTheConstructorSetsAndTheFactoryMakes) {
    GV2ProductSpecific product;
    EXPECT_EQ(product.GetApplicationName(), "Galvorn II.app");
    Names patterns;
    for (const BootstrapArchive& archive : product.bootstrapArchives) {
        EXPECT_EQ(archive.openFlags, 0u) << archive.pattern;
        patterns.push_back(archive.pattern);
    }
    EXPECT_EQ(patterns, (Names{"{BootstrapEXE}", "{Bundle}Internal.kvr", "{BootstrapPath}Internal.kvr",
                               "{BootstrapPath}Installer UI.kvr", "{BootstrapPath}Installer UI 1.kvr",
                               "{BootstrapPath}Installer Tome.kvr", "{BootstrapPath}Installer Tome 1.kvr"}));
    EXPECT_EQ(product.GetComponentBlueprintSet(), Version::kProductRtsGame);

    RegisterGameProducts();
    for (const char* type : {"gl2_patch", "GL2_PATCH", "gl2"}) {
        std::unique_ptr<BaseProductSpecific> installMode(CreateProductSpecific(type, false));
        EXPECT_NE(dynamic_cast<GV2ProductSpecific*>(installMode.get()), nullptr) << type;
        std::unique_ptr<BaseProductSpecific> patchMode(CreateProductSpecific(type, true));
        EXPECT_NE(dynamic_cast<GV2PatcherSpecific*>(patchMode.get()), nullptr) << type;
    }
    std::unique_ptr<BaseProductSpecific> longer(CreateProductSpecific("gl2_patchx", false));
    EXPECT_EQ(longer, nullptr);
}

// Where the earlier install is looked for, and what it holds, decide "Installed" and the kind of
// install; the fixed conditions and the product's locale are the same in every case.
TEST_F(GalvornProductTest, TheConditionsOfEachKindOfEarlierInstall) {
    LayInstall("full", {kCoreMod, kTesselMod, kTesselCampaign, kBrindleMod, kBrindleCampaign});
    LayInstall("brindle-mod-only", {kCoreMod, kBrindleMod});
    LayInstall("campaigns-no-core", {kQuillMod, kQuillCampaign});
    LayInstall("other", {kCoreMod, kQuillMod, kQuillCampaign});
    fs::create_directories(Path("bundled/Galvorn II.app/Contents"));
    LayInstall("bundled", {kCoreMod, kTesselMod, kTesselCampaign});
    fs::create_directories(Path("folder-campaign/" + std::string(kTesselCampaign)));  // a folder is no file
    LayInstall("folder-campaign", {kTesselMod});

    enum Where { kNowhere, kDefaultKey, kDefsKey, kDataKey, kBothKeys, kSymbol, kDefaultKeyAndSymbol, kBundleValue };
    struct Case {
        const char* name;
        Where where;
        const char* folder;
        const char* typeCode;  // "ProductTypeCode" of the definitions
        bool installed;
        bool upgrade;
    };
    const Case cases[] = {
        {"no earlier install", kNowhere, "", "GL2", false, false},
        {"Tessel upgrade", kDefaultKey, "full", "GL2", true, true},
        {"Brindle upgrade", kDefaultKey, "full", "BRX", true, true},
        {"Quill not in it", kDefaultKey, "full", "QLX", false, true},
        {"a code of no campaign", kDefaultKey, "full", "WOW", false, true},
        {"codes compare exactly", kDefaultKey, "full", "gl2", false, true},
        {"mod without campaign", kDefaultKey, "brindle-mod-only", "BRX", false, true},
        {"campaign folder, not file", kDefaultKey, "folder-campaign", "GL2", false, false},
        {"campaigns without core", kDefaultKey, "campaigns-no-core", "QLX", true, false},
        {"key of the definitions", kDefsKey, "other", "QLX", true, true},
        {"key of the product data", kDataKey, "other", "QLX", true, true},
        {"the definitions' key first", kBothKeys, "other", "QLX", true, true},
        {"the engine's earlier folder", kSymbol, "full", "BRX", true, true},
        {"the registry before the engine", kDefaultKeyAndSymbol, "other", "QLX", true, true},
        {"a value naming the bundle", kBundleValue, "bundled", "GL2", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conditions::ClearAll();
        InstallerProductDefs::Instance().Clear();
        InstallerProductData::Instance().Clear();
        Symbols::Instance().Clear();
        SRegCompat::DeleteKey("Galvorn II Retail", SRegCompat::kLocalMachine);
        SRegCompat::DeleteKey("Galvorn Moved", SRegCompat::kLocalMachine);
        SRegCompat::DeleteKey("Galvorn Data", SRegCompat::kLocalMachine);
        InstallerProductDefs::Instance().SetBaseValue("ProductTypeCode", c.typeCode);
        InstallerProductData::Instance().SetBaseValue("ProductLocaleCode", "enGB");
        const std::string folder = c.folder;
        switch (c.where) {
            case kNowhere:
                break;
            case kDefaultKey:
                Remember("Galvorn II Retail", "InstallPath", folder);
                break;
            case kDefsKey:
                // The default key names a clean folder that must not be used.
                Remember("Galvorn II Retail", "InstallPath", "brindle-mod-only");
                Remember("Galvorn Moved", "Folder", folder);
                InstallerProductDefs::Instance().SetBaseValue("OriginalInstallPathRegistryKey", "Galvorn Moved/Folder");
                break;
            case kDataKey:
                Remember("Galvorn Data", "Folder", folder);
                InstallerProductData::Instance().SetBaseValue("OriginalInstallPathRegistryKey", "Galvorn Data/Folder");
                break;
            case kBothKeys:
                Remember("Galvorn Moved", "Folder", folder);
                Remember("Galvorn Data", "Folder", "brindle-mod-only");
                InstallerProductDefs::Instance().SetBaseValue("OriginalInstallPathRegistryKey", "Galvorn Moved/Folder");
                InstallerProductData::Instance().SetBaseValue("OriginalInstallPathRegistryKey", "Galvorn Data/Folder");
                break;
            case kSymbol:
                Symbols::Instance().SetBaseValue("OriginalInstallPath", Installer(folder));
                break;
            case kDefaultKeyAndSymbol:
                Remember("Galvorn II Retail", "InstallPath", folder);
                Symbols::Instance().SetBaseValue("OriginalInstallPath", Installer("full"));
                break;
            case kBundleValue:
                Remember("Galvorn II Retail", "InstallPath", folder + "/Galvorn II.app");
                break;
        }
        GV2ProductSpecific product;
        product.SetInstallConditions();
        EXPECT_EQ(Written(), Expected(c.installed, c.upgrade, {"enGB"}));
    }
}

// The product type code comes from the definitions, else from the product code the engine set.
TEST_F(GalvornProductTest, TheProductTypeCodeFallsBackToTheProductCode) {
    LayInstall("game", {kCoreMod, kBrindleMod, kBrindleCampaign});
    Remember("Galvorn II Retail", "InstallPath", "game");
    InstallerProductDefs::Instance().SetBaseValue("ProductTypeCode", "");
    InstallerProductDefs::Instance().SetBaseValue("ProductCode", "GL2");
    Symbols::Instance().SetBaseValue("ProductCode", "BRX");
    GV2ProductSpecific product;
    product.SetInstallConditions();
    EXPECT_TRUE(Conditions::IsTrue("Installed"));
}

TEST_F(GalvornProductTest, TheLocalesToInstall) {
    struct Case {
        Names options;
        const char* productLocale;
        Names locales;
    };
    const Case cases[] = {
        {{}, "enGB", {"enGB"}},
        {{"deDE", "frFR"}, "enGB", {"deDE", "frFR"}},
        {{"enUS"}, "", {"enUS"}},
    };
    for (const Case& c : cases) {
        Conditions::ClearAll();
        InstallerState::Instance().optionList = c.options;
        InstallerProductData::Instance().SetBaseValue("ProductLocaleCode", c.productLocale);
        GV2ProductSpecific product;
        product.SetInstallConditions();
        EXPECT_EQ(Written(), Expected(false, false, c.locales)) << c.productLocale;
    }
}

// The engine asks again after the find-install step and on a restart: the install's own conditions
// follow the folder, and a locale of an earlier call stays.
TEST_F(GalvornProductTest, ARefreshKeepsEarlierLocalesAndFollowsTheInstall) {
    LayInstall("game", {kCoreMod, kTesselMod, kTesselCampaign});
    Remember("Galvorn II Retail", "InstallPath", "game");
    InstallerProductDefs::Instance().SetBaseValue("ProductTypeCode", "GL2");
    GV2ProductSpecific product;
    InstallerState::Instance().optionList = {"deDE"};
    product.SetInstallConditions();
    EXPECT_EQ(Written(), Expected(true, true, {"deDE"}));

    fs::remove_all(Path("game/Mods"));
    InstallerState::Instance().optionList = {"frFR"};
    product.SetInstallConditions();
    EXPECT_EQ(Written(), Expected(false, false, {"deDE", "frFR"}));
}

// No earlier folder, or one that is not an absolute path, is no install: nothing is looked for in
// the working folder (which here holds a whole install) nor at the volume's root.
TEST_F(GalvornProductTest, NoProbeRelativeToTheWorkingFolder) {
    LayInstall("cwd", {kCoreMod, kTesselMod, kTesselCampaign});
    const fs::path before = fs::current_path();
    fs::current_path(Path("cwd"));
    InstallerProductDefs::Instance().SetBaseValue("ProductTypeCode", "GL2");
    for (const char* earlier : {"", ".", "cwd-relative\\", "Mods\\..\\"}) {
        Conditions::ClearAll();
        Symbols::Instance().Clear();
        if (*earlier != '\0') {
            Symbols::Instance().SetBaseValue("OriginalInstallPath", earlier);
        }
        GV2ProductSpecific product;
        product.SetInstallConditions();
        EXPECT_FALSE(Conditions::IsTrue("Installed")) << earlier;
        EXPECT_FALSE(Conditions::IsTrue("UpgradeInstall")) << earlier;
        EXPECT_TRUE(Conditions::IsTrue("CleanInstall")) << earlier;
    }
    EXPECT_FALSE(IsGalvornUpgrade(""));
    EXPECT_FALSE(IsGalvornUpgrade("."));
    EXPECT_FALSE(IsGalvornCampaignInstalled("GL2", ""));
    EXPECT_TRUE(IsGalvornUpgrade(Installer("cwd")));  // the same install by its absolute path
    EXPECT_TRUE(IsGalvornCampaignInstalled("GL2", Installer("cwd") + "\\"));
    fs::current_path(before);
}

// The stored folder is the one the next run's conditions find.
TEST_F(GalvornProductTest, TheStoredFolderIsTheEarlierInstallOfTheNextRun) {
    LayInstall("game", {kCoreMod, kQuillMod, kQuillCampaign});
    GV2ProductSpecific product;
    ASSERT_TRUE(product.StoreInstallPath(Installer("game") + "\\"));
    char stored[1024] = {};
    ASSERT_TRUE(SRegCompat::ReadPathFromAlias("Galvorn II Retail", "InstallPath", stored, sizeof stored,
                                              SRegCompat::kLocalMachine));
    EXPECT_EQ(fs::path(stored).lexically_normal(), fs::path(Path("game") + "/").lexically_normal());

    InstallerProductDefs::Instance().SetBaseValue("ProductTypeCode", "QLX");
    GV2ProductSpecific next;
    next.SetInstallConditions();
    EXPECT_TRUE(Conditions::IsTrue("Installed"));
    EXPECT_TRUE(Conditions::IsTrue("UpgradeInstall"));
}

// The dataset blocks, from the tags of the open blocks, outermost first, after the product's own
// conditions with the locales "deDE" and "frFR".
TEST_F(GalvornProductTest, TheDatasetBlocksThatApply) {
    GV2ProductSpecific product;
    InstallerState::Instance().optionList = {"deDE", "frFR"};
    product.SetInstallConditions();
    Conditions::SetCondition("common", false);
    Conditions::SetCondition("ptPT", true);
    Conditions::SetCondition("UpgradeInstall", false);

    struct Case {
        Names tags;
        bool included;
    };
    const Case cases[] = {
        {{}, true},
        {{"Brindle", "deDE"}, true},
        {{"Brindle", "koKR"}, false},  // a locale not installed
        {{"deDE", "Brindle"}, true},   // the order of the kinds does not matter
        {{"Tessel", "Quill"}, false},  // two campaigns
        {{"Tessel", "Tessel"}, true},
        {{"deDE", "frFR"}, false},  // two locales
        {{"deDE", "deDE"}, true},
        {{"Common"}, true},
        {{"Common", "enUS"}, false},  // "Common" held first, then another locale
        {{"enUS"}, false},
        {{"common"}, false},  // a condition name, false here
        {{"None", "Quill"}, true},
        {{"Quill", "None"}, false},
        {{"None"}, true},
        {{"AllBoxLevels"}, false},  // its condition is never set by the product
        {{"ptPT"}, true},           // no locale of the game: a condition, true here
        {{"CleanInstall", "Tessel", "frFR"}, true},
        {{"UpgradeInstall", "Tessel"}, false},
        {{"Tessel", "Common", "MissingCondition"}, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& tag : c.tags) {
            shown += tag + " ";
        }
        EXPECT_EQ(product.IsDatasetIncluded(c.tags), c.included) << shown;
    }
    // "AllBoxLevels" applies once something else sets its condition, as "common" does as a condition.
    Conditions::SetCondition("Install-AllBoxLevels", true);
    Conditions::SetCondition("common", true);
    EXPECT_TRUE(product.IsDatasetIncluded({"AllBoxLevels", "deDE"}));
    EXPECT_TRUE(product.IsDatasetIncluded({"common"}));
    // A campaign the install leaves out.
    Conditions::SetCondition("Install-Quill", false);
    EXPECT_FALSE(product.IsDatasetIncluded({"Quill", "Common"}));
}

// A file list of the game steered by its datasets: only the blocks of the installed campaign and
// locales make their folders.
TEST_F(GalvornProductTest, AFileListSteeredByItsDatasets) {
    GV2ProductSpecific product;
    SetProductSpecific(&product);
    InstallerState::Instance().optionList = {"deDE"};
    product.SetInstallConditions();
    Conditions::SetCondition("Install-Quill", false);
    ASSERT_EQ(Load("<target location=\"user\">"
                   "<create_folder path=\"Mods\"/>"
                   "<dataset name=\"Common\"><create_folder path=\"Mods\\Shared\"/></dataset>"
                   "<dataset name=\"Tessel\"><create_folder path=\"Mods\\Tessel\"/>"
                   "<dataset name=\"deDE\"><create_folder path=\"Mods\\Tessel-deDE\"/></dataset>"
                   "<dataset name=\"enUS\"><create_folder path=\"Mods\\Tessel-enUS\"/></dataset></dataset>"
                   "<dataset name=\"Quill\"><create_folder path=\"Mods\\Quill\"/></dataset>"
                   "<dataset name=\"UpgradeInstall\"><create_folder path=\"Mods\\Upgraded\"/></dataset>"
                   "<dataset name=\"CleanInstall\"><create_folder path=\"Mods\\Clean\"/></dataset>"
                   "</target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_EQ(TreeOf(Path("game")),
              (Names{"Mods/", "Mods/Clean/", "Mods/Shared/", "Mods/Tessel-deDE/", "Mods/Tessel/"}));
}

// The game's data archive of a version: the core mod, two campaigns and two locales, and a note for
// each kind of install.
InstallerTesting::ArchiveFiles GameData(const std::string& version) {
    InstallerTesting::ArchiveFiles files;
    for (const char* name : {"Mods\\Core.GV2Mod\\Base.GV2Data", "Mods\\Tessel.GV2Mod\\Base.GV2Data",
                             "Campaigns\\Tessel.GV2Campaign\\Base.GV2Data", "Mods\\Quill.GV2Mod\\Base.GV2Data",
                             "Mods\\Core.GV2Mod\\deDE.GV2Data", "Mods\\Core.GV2Mod\\enUS.GV2Data",
                             "Support\\Clean.txt", "Support\\Upgrade.txt"}) {
        files.push_back({name, version + " of " + name});
    }
    return files;
}

// The game's file list over its data archive: the core mod for every install, each campaign's and
// locale's data in its dataset, and the note of the kind of install.
std::string GameFileList(const std::string& archive, const std::string& game) {
    std::string body = "<target location=\"root\"><archive origin=\"target\" path=\"" + archive +
                       "\"><repack_into type=\"file\">";
    const auto repack = [&](const char* name, const std::string& bytes) {
        return "<repack input0=\"" + std::string(name) + "\" to=\"" + game + "\\" + name + "\" size=\"" +
               std::to_string(bytes.size()) + "\"/>";
    };
    const InstallerTesting::ArchiveFiles files = GameData("v1");
    const auto sized = [&](size_t i) { return repack(files[i].first.c_str(), files[i].second); };
    body += "<dataset name=\"Common\">" + sized(0) + "</dataset>";
    body += "<dataset name=\"Tessel\">" + sized(1) + sized(2) + "</dataset>";
    body += "<dataset name=\"Quill\">" + sized(3) + "</dataset>";
    body += "<dataset name=\"deDE\">" + sized(4) + "</dataset>";
    body += "<dataset name=\"enUS\">" + sized(5) + "</dataset>";
    body += "<dataset name=\"CleanInstall\">" + sized(6) + "</dataset>";
    body += "<dataset name=\"UpgradeInstall\">" + sized(7) + "</dataset>";
    return body + "</repack_into></archive></target>";
}

// A clean install of the Tessel campaign in German, remembered, then the next version installed over
// it: the second run finds the first as an upgrade of an installed campaign, and its data replaces
// the first's byte for byte.
TEST_F(GalvornProductTest, ACleanInstallThenAnUpgradeOverIt) {
    InstallerProductDefs::Instance().SetBaseValue("ProductTypeCode", "GL2");
    InstallerState::Instance().optionList = {"deDE"};
    const std::string game = Installer("game");
    const auto run = [&](const std::string& version) {
        fs::remove(Path("GV2 Data.kvr"));
        InstallerTesting::WriteArchive(Path("GV2 Data.kvr"), GameData(version));
        GV2ProductSpecific product;
        SetProductSpecific(&product);
        Conditions::ClearAll();
        Conditions::Initialize();
        Conditions::SetCondition("Install-Quill", false);  // the buyer has no Quill
        InstallerTesting::BeginConflictManagerRun(game + "\\", Path("journals"));
        EXPECT_EQ(Load(GameFileList(Installer("GV2 Data.kvr"), game)).code, kInstallerSuccess);
        const bool done = RunInstall();
        InstallerState::Instance().ReleaseRepackTarget();
        EXPECT_TRUE(product.StoreInstallPath(game + "\\"));
        SetProductSpecific(nullptr);
        return done;
    };
    ASSERT_TRUE(run("v1")) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_FALSE(Conditions::IsTrue("Installed"));
    EXPECT_TRUE(Conditions::IsTrue("CleanInstall"));
    const Names first = {"Campaigns/",
                         "Campaigns/Tessel.GV2Campaign/",
                         "Campaigns/Tessel.GV2Campaign/Base.GV2Data=v1 of Campaigns\\Tessel.GV2Campaign\\Base.GV2Data",
                         "Mods/",
                         "Mods/Core.GV2Mod/",
                         "Mods/Core.GV2Mod/Base.GV2Data=v1 of Mods\\Core.GV2Mod\\Base.GV2Data",
                         "Mods/Core.GV2Mod/deDE.GV2Data=v1 of Mods\\Core.GV2Mod\\deDE.GV2Data",
                         "Mods/Tessel.GV2Mod/",
                         "Mods/Tessel.GV2Mod/Base.GV2Data=v1 of Mods\\Tessel.GV2Mod\\Base.GV2Data",
                         "Support/",
                         "Support/Clean.txt=v1 of Support\\Clean.txt"};
    EXPECT_EQ(TreeOf(Path("game")), first);

    ASSERT_TRUE(run("v2")) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_TRUE(Conditions::IsTrue("Installed"));
    EXPECT_TRUE(Conditions::IsTrue("UpgradeInstall"));
    EXPECT_FALSE(Conditions::IsTrue("CleanInstall"));
    Names second = {"Campaigns/",
                    "Campaigns/Tessel.GV2Campaign/",
                    "Campaigns/Tessel.GV2Campaign/Base.GV2Data=v2 of Campaigns\\Tessel.GV2Campaign\\Base.GV2Data",
                    "Mods/",
                    "Mods/Core.GV2Mod/",
                    "Mods/Core.GV2Mod/Base.GV2Data=v2 of Mods\\Core.GV2Mod\\Base.GV2Data",
                    "Mods/Core.GV2Mod/deDE.GV2Data=v2 of Mods\\Core.GV2Mod\\deDE.GV2Data",
                    "Mods/Tessel.GV2Mod/",
                    "Mods/Tessel.GV2Mod/Base.GV2Data=v2 of Mods\\Tessel.GV2Mod\\Base.GV2Data",
                    "Support/",
                    "Support/Clean.txt=v1 of Support\\Clean.txt",
                    "Support/Upgrade.txt=v2 of Support\\Upgrade.txt"};
    EXPECT_EQ(TreeOf(Path("game")), second);
}

TEST_F(GalvornProductTest, TheConflictAdjustment) {
    // The install lies below a folder named with "Support": only the part below the install folder
    // is looked at.
    const std::string install = Installer("Library/Application Support/Games/Galvorn II");
    InstallerState::Instance().userPath = install + "\\";
    struct Case {
        std::string path;
        bool kept;  // "replace" stays as it is
    };
    const Case cases[] = {
        {install + "\\Mods\\Core.GV2Mod\\Base.GV2Data", false},
        {install + "\\Mods", false},
        {install, false},          // the install folder itself
        {install + "\\", false},
        {install + "\\Galvorn II.app\\Contents", true},
        {install + "\\Galvorn II.APP", true},
        {install + "\\Support\\Manual.url", true},
        {install + "\\Mods\\SUPPORT files", true},
        {install + "\\Maps.apparel", true},  // ".app" anywhere, as written
        {install + "X\\Mods", true},  // a sibling folder is outside: the whole path
        {Installer("elsewhere/Mods"), false},
        {Installer("elsewhere/Galvorn II.app"), true},
    };
    GV2ProductSpecific product;
    ConflictResolution resolution;
    for (const Case& c : cases) {
        resolution.kind = ConflictResolution::kReplace;
        EXPECT_EQ(product.AdjustConflictResolution(resolution, c.path),
                  c.kept ? ConflictResolution::kReplace : ConflictResolution::kOverlayFolders)
            << c.path;
        for (int32_t kind : {ConflictResolution::kWarn, ConflictResolution::kAlreadyInstalled,
                             ConflictResolution::kOverlayFolders}) {
            resolution.kind = kind;
            EXPECT_EQ(product.AdjustConflictResolution(resolution, c.path), kind) << c.path;
        }
    }
    // Letter case of the install folder aside.
    resolution.kind = ConflictResolution::kReplace;
    std::string upper = install;
    ToUpperCase(upper);
    EXPECT_EQ(product.AdjustConflictResolution(resolution, upper + "\\Mods"), ConflictResolution::kOverlayFolders);
}

// An install below "Application Support": a replaced folder of the game is merged, so the user's
// files in it stay; its support folder is still replaced as the file list asks.
TEST_F(GalvornProductTest, AnInstallBelowASupportFolderKeepsTheUsersFiles) {
    const std::string install = "Library/Application Support/Galvorn II";
    fs::create_directories(Path(install + "/Mods/Core.GV2Mod"));
    fs::create_directories(Path(install + "/Support"));
    WriteWhole(Path(install + "/Mods/MyMap.GV2Map"), "the user's map");
    WriteWhole(Path(install + "/Support/old-manual.url"), "old");
    InstallerState::Instance().userPath = Installer(install) + "\\";
    GV2ProductSpecific product;
    SetProductSpecific(&product);
    ASSERT_EQ(Load("<target location=\"user\">"
                   "<create_folder path=\"Mods\" conflict=\"replace\"/>"
                   "<create_folder path=\"Support\" conflict=\"replace\"/>"
                   "</target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_EQ(TreeOf(Path(install)), (Names{"Mods/", "Mods/Core.GV2Mod/", "Mods/MyMap.GV2Map=the user's map",
                                            "Support/"}));
}

}  // namespace
