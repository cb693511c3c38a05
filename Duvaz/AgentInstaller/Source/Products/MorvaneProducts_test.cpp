#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"
#include "Duvaz/AgentInstaller/Source/Products/MorvaneProducts.h"
#include "Duvaz/AgentInstaller/Source/Products/GamePatcherTestSupport.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace {

namespace fs = std::filesystem;
using namespace PatchPlanTesting;

std::vector<std::string> Patterns(const BaseProductSpecific& product) {
    std::vector<std::string> out;
    for (const BootstrapArchive& archive : product.bootstrapArchives) {
        EXPECT_EQ(archive.openFlags, 0u) << archive.pattern;
        out.push_back(archive.pattern);
    }
    return out;
}

TEST(GameProductFactoryTest, TheThirdGameAndTheSimplePatcherRows) {
    RegisterGameProducts();
    RegisterGameProducts();  // twice changes nothing
    struct Case {
        const char* type;
        bool patchMode;
        const char* made;  // "M3Patcher", "M3Product", "Simple", "" for none
    };
    const Case cases[] = {
        {"m3_patch", true, "M3Patcher"}, {"M3", false, "M3Product"},   {"simple_patch", true, "Simple"},
        {"simple_patch", false, "Simple"}, {"m3_patchx", true, ""},     {"cdh_patch", true, ""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<BaseProductSpecific> made(CreateProductSpecific(c.type, c.patchMode));
        std::string kind;
        if (dynamic_cast<SimplePatcherSpecific*>(made.get()) != nullptr) {
            kind = "Simple";
        } else if (dynamic_cast<M3PatcherSpecific*>(made.get()) != nullptr) {
            kind = "M3Patcher";
        } else if (dynamic_cast<M3ProductSpecific*>(made.get()) != nullptr) {
            kind = "M3Product";
        }
        EXPECT_EQ(kind, c.made) << c.type << " patch mode " << c.patchMode;
    }
    EXPECT_FALSE(RegisterProductMakers("wow_patch", nullptr, nullptr));
}

TEST(MorvaneProductsTest, WhatTheConstructorsSet) {
    M3ProductSpecific product;
    M3PatcherSpecific patcher;
    SimplePatcherSpecific simple;
    EXPECT_EQ(product.applicationName, "Morvane III.app");
    EXPECT_EQ(patcher.applicationName, "Morvane III.app");
    EXPECT_EQ(simple.applicationName, "");
    EXPECT_EQ(Patterns(product),
              (std::vector<std::string>{"{BootstrapEXE}", "{Bundle}Internal.kvr", "{BootstrapPath}Internal.kvr",
                                        "{BootstrapPath}Installer UI.kvr", "{BootstrapPath}Installer UI 1.kvr",
                                        "{BootstrapPath}Installer Tome.kvr", "{BootstrapPath}Installer Tome.kvre",
                                        "{BootstrapPath}Installer Tome 1.kvr",
                                        "{BootstrapPath}Installer Tome 1.kvre"}));
    const std::vector<std::string> patcherArchives = {"{BootstrapEXE}", "{Bundle}standalone.KVR",
                                                      "{BootstrapPath}m3-patch.KVR", "{BootstrapPath}m3-final.KVR"};
    EXPECT_EQ(Patterns(patcher), patcherArchives);
    EXPECT_EQ(Patterns(simple), patcherArchives);

    for (const PatcherSpecific* p : {static_cast<PatcherSpecific*>(&patcher), static_cast<PatcherSpecific*>(&simple)}) {
        std::vector<std::string> codes;
        size_t at = 0;
        for (; at < PatcherSpecific::kMaxLanguageCodes && p->languageCodes[at] != nullptr; ++at) {
            codes.push_back(p->languageCodes[at]);
        }
        EXPECT_EQ(codes, (std::vector<std::string>{"base", "vtor", "enUS", "enGB", "deDE", "esES", "esMX", "frFR",
                                                   "itIT", "koKR", "plPL", "ptBR", "ruRU", "zhCN", "enCN", "zhTW",
                                                   "enTW"}));
        EXPECT_TRUE(p->ignoreBackupKvr);
    }
    EXPECT_EQ(product.GetComponentBlueprintSet(), 4);
    EXPECT_EQ(patcher.GetComponentBlueprintSet(), 4);
    EXPECT_EQ(simple.GetComponentBlueprintSet(), 5);
}

TEST(MorvaneProductsTest, TheProductSetsACleanInstall) {
    Conditions::ClearAll();
    M3ProductSpecific product;
    product.SetInstallConditions();
    EXPECT_TRUE(Conditions::IsTrue("CleanInstall"));
    Conditions::ClearAll();
    M3PatcherSpecific patcher;
    patcher.SetInstallConditions();
    EXPECT_FALSE(Conditions::IsTrue("CleanInstall"));
}

TEST(MorvaneProductsTest, TheArchiveNames) {
    SimplePatcherSpecific simple;
    for (M3PatcherSpecific* p : {new M3PatcherSpecific, static_cast<M3PatcherSpecific*>(&simple)}) {
        struct NameCase {
            bool isBase;
            int32_t index;
            const char* language;
            const char* name;
        };
        const NameCase names[] = {
            {true, 0, "base", "Data_M3\\PC\\KVRs\\patch.KVR"},
            {true, 1, "base", "Data_M3\\PC\\KVRs\\patch-2.KVR"},
            {true, 8, "base", "Data_M3\\PC\\KVRs\\patch-9.KVR"},
            {false, 0, "deDE", "Data_M3\\PC\\KVRs\\patch-deDE.KVR"},
            {false, 2, "deDE", "Data_M3\\PC\\KVRs\\patch-deDE-3.KVR"},
        };
        for (const NameCase& c : names) {
            const char* name = p->GetPatchArchiveName(c.isBase, c.index, c.language, "1234", 0);
            EXPECT_STREQ(name, c.name);
            // Interned: the same text gives the same pooled copy.
            EXPECT_EQ(name, p->GetPatchArchiveName(c.isBase, c.index, c.language, "99", 2));
        }
        struct ExpandCase {
            const char* pattern;
            const char* code;
            const char* expanded;
        };
        const ExpandCase expansions[] = {
            {"Data_M3\\PC\\KVRs\\*_Text.KVR", "frFR", "Data_M3\\PC\\KVRs\\frFR_Text.KVR"},
            {"*-*", "enUS", "enUS-enUS"},
            {"no star $ here", "enUS", "no star $ here"},
            {"*", "base", "base"},
            {"*", "enUSX", "enUS"},  // four characters, never more
            {"", "enUS", ""},
        };
        for (const ExpandCase& c : expansions) {
            EXPECT_EQ(p->ExpandArchiveName(c.pattern, c.code, "777"), c.expanded) << c.pattern;
        }
        // Only the first 513 characters of a pattern are read, and the name is cut at 512.
        EXPECT_EQ(p->ExpandArchiveName(std::string(600, 'a').c_str(), "enUS", ""), std::string(512, 'a'));
        EXPECT_EQ(p->ExpandArchiveName((std::string(510, 'a') + "*").c_str(), "enUS", ""),
                  std::string(510, 'a') + "en");

        EXPECT_EQ(p->GetPatchNotesFileName("koKR"), "patch-koKR.txt");
        EXPECT_EQ(p->GetOSXBaseArchive("enUS"), "Data_M3\\PC\\KVRs\\\\base-OSX.kvr");
        EXPECT_EQ(p->GetOSXBaseArchive("base"), "Data_M3\\PC\\KVRs\\\\base-OSX.kvr");
        EXPECT_EQ(p->GetBackupArchiveName("enUS", "1", 0), "");
        EXPECT_EQ(p->GetNewBackupArchiveName("base", "1", 1), "");
        EXPECT_EQ(p->GetPartialArchiveName(1, 5, 6), "m3-partial-1.KVR");
        EXPECT_EQ(p->GetPartialArchiveName(12, 0, 0), "m3-partial-12.KVR");
        int32_t first = 7;
        int32_t second = 8;
        p->ParsePatchArchiveName("patch-1-2.KVR", &first, &second);
        EXPECT_EQ(first, 7);
        EXPECT_EQ(second, 8);
        EXPECT_EQ(p->GetExpansionOnlyListName(0), "");
        EXPECT_EQ(p->GetInstalledExpansionLevel("/anything\\"), 0);
        EXPECT_EQ(p->GetMaxPatchIndex(), 0);
        EXPECT_EQ(p->GetExpansionLevelCount(), 1);
        EXPECT_TRUE(p->GetLanguageArchives("", "0", 0).empty());
        EXPECT_EQ(&p->GetLanguageArchives("a", "1", 1), &p->GetLanguageArchives("b", "2", 2));
        EXPECT_EQ(p->GetPatchSetArchives(0), nullptr);
        EXPECT_EQ(p->GetPatchSetArchiveCount(1), 0);
        for (const char* code : {"base", "enUS", "xxXX"}) {
            EXPECT_TRUE(p->HasBackupArchive(code));
            EXPECT_TRUE(p->IsLanguageInstalled("/nowhere\\", code));
            EXPECT_TRUE(p->UseBaseArchive(code, false));
            EXPECT_TRUE(p->UseBaseArchive(code, true));
            EXPECT_TRUE(p->IsPatchEntryDone(false, code));
        }
        std::string locale = "frFR";
        EXPECT_TRUE(p->AdjustProductLocale("enUS", locale));
        EXPECT_EQ(locale, "frFR");
        EXPECT_EQ(p->CheckProductCode("/x\\", "ABCDE").code, kInstallerSuccess);
        if (p != &simple) {
            delete p;
        }
    }
}

class MorvaneLanguageTest : public Zentrova::File::Testing::ScratchTest {
protected:
    std::string Folder(const std::string& name) const { return ConvertToInstallerPath(Path(name)) + "\\"; }
    void Archive(const std::string& folder, const std::string& file) {
        Touch(Path(folder) + "/Data_M3/PC/KVRs/" + file);
    }
};

TEST_F(MorvaneLanguageTest, APairOfArchivesMakesALanguage) {
    Archive("one", "enUS_Text.KVR");  // text without its audio twin
    Archive("one", "frFR_Text.KVR");
    Archive("one", "frFR_Audio.KVR");
    Archive("one", "vtor_Text.KVR");
    Archive("one", "vtor_Audio.KVR");
    Archive("one", "xxXX_Text.KVR");  // not a code of the game
    Archive("one", "xxXX_Audio.KVR");
    fs::create_directories(Path("one/Data_M3/PC/KVRs/deDE_Text.KVR"));  // a folder is no file
    Archive("one", "deDE_Audio.KVR");
    Archive("textonly", "enUS_Text.KVR");
    fs::create_directories(Path("empty"));

    struct Case {
        const char* folder;
        std::vector<std::string> languages;
    };
    const Case cases[] = {
        {"one", {"base", "vtor", "frFR"}},
        {"textonly", {"base"}},
        {"empty", {"base"}},
        {"missing", {"base"}},
    };
    M3PatcherSpecific patcher;
    for (const Case& c : cases) {
        PatchLanguageList list;
        list.fill(MakeLanguageCode("zzzz"));
        const InstallerStatus status = patcher.SetLanguage(Folder(c.folder), list);
        EXPECT_EQ(status.code, kInstallerSuccess);
        EXPECT_EQ(status.message, "");
        EXPECT_EQ(status.errorId, 100);
        EXPECT_EQ(Codes(list), c.languages) << c.folder;
        // The whole block is written: nothing of what the caller had stays behind the list.
        EXPECT_EQ(list[c.languages.size()][0], '\0');
    }
}

// The agent lives long: a second patch of another folder, in the same process, sees that folder's
// languages; a folder asked again keeps its first answer for the object's life.
TEST_F(MorvaneLanguageTest, EachFolderHasItsOwnAnswer) {
    Archive("first", "enUS_Text.KVR");
    Archive("first", "enUS_Audio.KVR");
    Archive("second", "koKR_Text.KVR");
    Archive("second", "koKR_Audio.KVR");
    M3PatcherSpecific patcher;
    PatchLanguageList list{};
    patcher.SetLanguage(Folder("first"), list);
    EXPECT_EQ(Codes(list), (std::vector<std::string>{"base", "enUS"}));
    patcher.SetLanguage(Folder("second"), list);
    EXPECT_EQ(Codes(list), (std::vector<std::string>{"base", "koKR"}));
    Archive("first", "koKR_Text.KVR");
    Archive("first", "koKR_Audio.KVR");
    patcher.SetLanguage(Folder("first"), list);
    EXPECT_EQ(Codes(list), (std::vector<std::string>{"base", "enUS"}));
    // The next run's object asks again.
    SimplePatcherSpecific next;
    next.SetLanguage(Folder("first"), list);
    EXPECT_EQ(Codes(list), (std::vector<std::string>{"base", "enUS", "koKR"}));
}

// More codes than the list holds: "base" and the first 39 found.
TEST_F(MorvaneLanguageTest, TheListHoldsFortyAtMost) {
    M3PatcherSpecific patcher;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("L" + std::to_string(100 + i).substr(0, 3));
    }
    for (size_t i = 0; i < names.size(); ++i) {
        patcher.languageCodes[i] = names[i].c_str();
        Archive("many", names[i] + "_Text.KVR");
        Archive("many", names[i] + "_Audio.KVR");
    }
    PatchLanguageList list{};
    patcher.SetLanguage(Folder("many"), list);
    const std::vector<std::string> codes = Codes(list);
    ASSERT_EQ(codes.size(), 40u);
    EXPECT_EQ(codes.front(), "base");
    EXPECT_EQ(codes[1], names[0]);
    EXPECT_EQ(codes.back(), names[38]);
}

class MorvaneInstallPathTest : public InstallerTesting::OperationsTest {};

TEST_F(MorvaneInstallPathTest, TheGameRemembersItsFolderAndTheToolsNothing) {
    const std::string folder = Installer("game") + "\\";
    SimplePatcherSpecific simple;
    EXPECT_FALSE(simple.StoreInstallPath(folder));
    EXPECT_FALSE(fs::exists(Path("shared"))) << "the simple patcher touched the preference files";
    char stored[1024] = {};
    EXPECT_FALSE(SRegCompat::ReadPathFromAlias(kMorvaneRegistryKey, "InstallPath", stored, sizeof stored,
                                               SRegCompat::kLocalMachine));

    for (BaseProductSpecific* product : {static_cast<BaseProductSpecific*>(new M3ProductSpecific),
                                         static_cast<BaseProductSpecific*>(new M3PatcherSpecific)}) {
        EXPECT_TRUE(product->StoreInstallPath(folder));
        ASSERT_TRUE(SRegCompat::ReadPathFromAlias(kMorvaneRegistryKey, "InstallPath", stored, sizeof stored,
                                                  SRegCompat::kLocalMachine));
        EXPECT_EQ(fs::path(stored).lexically_normal(), fs::path(Path("game") + "/").lexically_normal());
        SRegCompat::DeleteKey(kMorvaneRegistryKey, SRegCompat::kLocalMachine);
        SRegCompat::Flush();
        delete product;
    }
}

// The patch plan of the third game over a fake install: the simple patcher's over a tool folder
// given as argument 30, and the game's over its install.
class MorvanePlanTest : public GamePlanTest {
protected:
    void SetUp() override {
        GamePlanTest::SetUp();
        Touch(game_ + "Data_M3/PC/KVRs/enUS_Text.KVR");
        Touch(game_ + "Data_M3/PC/KVRs/enUS_Audio.KVR");
        std::ofstream(game_ + "Tool.txt", std::ios::binary) << "old tool";
    }
    void PutPatch() {
        GamePlanTest::PutPatch(
            "tools-patch.KVR",
            {{"patch.cmd", "PatchVersion Tools 2\r\n"},
             {"patch.lst", "Tool.txt;new\\Tool.txt;base\r\nData_M3\\PC\\KVRs\\enUS_Text.KVR;new\\t.KVR;enUS\r\n"},
             {"new\\Tool.txt", "new tool"},
             {"new\\t.KVR", "text"}});
    }
};

TEST_F(MorvanePlanTest, TheSimplePatcherPlansOverTheToolFolder) {
    PutPatch();
    RegisterGameProducts();
    std::unique_ptr<BaseProductSpecific> product(CreateProductSpecific("simple_patch", true));
    ASSERT_NE(product, nullptr);
    KVRArchive tome;
    const InstallerStatus status = product->Prepare(tome);
    ASSERT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_EQ(GetInstallerFindInstallPath(), ConvertToInstallerPath(game_));
    const std::string plan = Normalized(Plan());
    EXPECT_NE(plan.find("Tool.txt"), std::string::npos) << plan;
    EXPECT_NE(plan.find("enUS_Text.KVR"), std::string::npos) << plan;
    EXPECT_FALSE(product->StoreInstallPath(game_));
}

TEST_F(MorvanePlanTest, TheGamesPatcherPlansOverItsInstall) {
    PutPatch();
    M3PatcherSpecific patcher;
    KVRArchive tome;
    const InstallerStatus status = patcher.Prepare(tome);
    ASSERT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_EQ(GetInstallerFindInstallPath(), ConvertToInstallerPath(game_));
    EXPECT_NE(Plan().find("enUS_Text.KVR"), std::string::npos);
}

TEST_F(MorvanePlanTest, AnIndexedPatchIsRefused) {
    GamePlanTest::PutPatch("tools-patch.KVR", {{"patch.cmd", "PatchIndex 2\r\n"}});
    M3PatcherSpecific patcher;
    KVRArchive tome;
    const InstallerStatus status = patcher.Prepare(tome);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_NE(status.message.find("Invalid PatchIndex \"2\""), std::string::npos) << status.message;
}

}  // namespace
