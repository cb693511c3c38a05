/*
 * Checks the Ashvale Realms patcher from single answers up to a whole plan. The first tests need
 * no disk: they compare constructor values, generated names and parsed build numbers with tables
 * of expected results. The folder tests lay out small fake installs in a scratch folder and ask
 * for languages, expansion levels and the product code check. The last ones write the clean-up
 * section, store the install path, and run Prepare over a patch archive to see the same answers
 * arrive in the finished plan.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Products/AshvalePatcher.h"
#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"
#include "Duvaz/AgentInstaller/Source/Products/GamePatcherTestSupport.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace {

namespace fs = std::filesystem;
using namespace PatchPlanTesting;

// The factory picks by name and mode: "RoA" with true gives the patcher, "roa_patch" with false
// gives another product.
TEST(AshvalePatcherTest, WhatTheConstructorSetsAndTheFactoryMakes) {
    // The products are registered before the factory is asked for one.
    RegisterGameProducts();
    std::unique_ptr<BaseProductSpecific> made(CreateProductSpecific("RoA", true));
    auto* patcher = dynamic_cast<RoAPatcherSpecific*>(made.get());
    // The lines below use the pointer, so a null one has to end the test here.
    ASSERT_NE(patcher, nullptr);
    EXPECT_EQ(patcher->applicationName, "Ashvale Realms.app");
    std::vector<std::string> archives;
    // The patterns are compared unexpanded, tokens included, and in the order the constructor
    // lists them.
    for (const BootstrapArchive& archive : patcher->bootstrapArchives) {
        EXPECT_EQ(archive.openFlags, 0u);
        archives.push_back(archive.pattern);
    }
    EXPECT_EQ(archives, (std::vector<std::string>{"{BootstrapEXE}", "{Bundle}standalone.KVR",
                                                  "{BootstrapPath}roa-patch.KVR", "{BootstrapPath}roa-final.KVR"}));
    EXPECT_TRUE(patcher->discNames.empty());
    std::vector<std::string> codes;
    // The table is a fixed array that ends at its limit or at the first null entry, whichever
    // comes first.
    for (size_t i = 0; i < PatcherSpecific::kMaxLanguageCodes && patcher->languageCodes[i] != nullptr; ++i) {
        codes.push_back(patcher->languageCodes[i]);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"base", "enUS", "koKR", "enGB", "frFR", "deDE", "esES", "zhCN", "zhTW",
                                               "enCN", "enTW", "ruRU", "esMX", "ptBR", "ptPT", "itIT"}));
    EXPECT_FALSE(patcher->ignoreBackupKvr);
    EXPECT_EQ(patcher->GetComponentBlueprintSet(), 1);
    // Install mode makes the game's product, not its patcher.
    std::unique_ptr<BaseProductSpecific> product(CreateProductSpecific("roa_patch", false));
    EXPECT_EQ(dynamic_cast<RoAPatcherSpecific*>(product.get()), nullptr);
    // A null product would pass the cast check above as well, so this line is what shows that
    // something was made.
    EXPECT_NE(product, nullptr);
}

// Covers the answers that depend only on the arguments or on the constructor, so no folder is
// needed.
TEST(AshvalePatcherTest, TheNames) {
    RoAPatcherSpecific p;
    // The index is the one passed in, not the number in the name: index 2 must give "patch-3".
    struct NameCase {
        bool isBase;
        int32_t index;
        const char* language;
        const char* name;
    };
    const NameCase names[] = {
        {true, 0, "base", "Data\\patch.KVR"},
        {true, 2, "base", "Data\\patch-3.KVR"},
        {false, 0, "frFR", "Data\\frFR\\patch-frFR.KVR"},
        {false, 1, "frFR", "Data\\frFR\\patch-frFR-2.KVR"},
    };
    for (const NameCase& c : names) {
        EXPECT_STREQ(p.GetPatchArchiveName(c.isBase, c.index, c.language, "1", 0), c.name);
    }
    // Here n does appear in the name as it is, unlike the index of the patch archives.
    struct PartialCase {
        int32_t n, first, second;
        const char* name;
    };
    // The last three rows lack a usable pair: a first build of 0 or below, or a second below 0,
    // drops both builds from the name, even when the other one is good.
    const PartialCase partials[] = {
        {1, 3456, 3480, "roa-3456-3480-partial-1.KVR"},
        {2, 3456, 0, "roa-3456-partial-2.KVR"},
        {3, 0, 3480, "roa-partial-3.KVR"},
        {1, 3456, -1, "roa-partial-1.KVR"},
        {4, -2, 5, "roa-partial-4.KVR"},
    };
    for (const PartialCase& c : partials) {
        EXPECT_EQ(p.GetPartialArchiveName(c.n, c.first, c.second), c.name);
    }
    struct ExpandCase {
        const char* pattern;
        const char* code;
        const char* expanded;
    };
    // Only full runs of four stars are replaced. Five stars leave one over, and eight make the
    // code appear twice.
    const ExpandCase expansions[] = {
        {"Data\\****\\patch-****.KVR", "enGB", "Data\\enGB\\patch-enGB.KVR"},
        {"Data\\*\\a**.KVR", "enGB", "Data\\*\\a**.KVR"},  // shorter runs stay
        {"*****", "enGB", "enGB*"},
        {"********", "deDE", "deDEdeDE"},
        {"plain $ name", "deDE", "plain $ name"},
    };
    for (const ExpandCase& c : expansions) {
        EXPECT_EQ(p.ExpandArchiveName(c.pattern, c.code, "99"), c.expanded) << c.pattern;
    }
    // The pattern holds no stars, so this shows the length limit alone: 600 characters in, 511
    // out.
    EXPECT_EQ(p.ExpandArchiveName(std::string(600, 'b').c_str(), "enUS", ""), std::string(511, 'b'));
    EXPECT_EQ(p.GetPatchNotesFileName("deDE"), "Data\\deDE\\patch-deDE.txt");
    // The base archive is the same for a language as for "base", since the constructor gives a
    // single name.
    EXPECT_EQ(p.GetOSXBaseArchive("enUS"), "Data\\base-OSX.KVR");
    EXPECT_EQ(p.GetBackupArchiveName("enUS", "1", 0), "");
    EXPECT_EQ(p.GetNewBackupArchiveName("enUS", "1", 0), "");
    // The position in the list is the level. 0, 4 and 5 lie outside the three named lists and must
    // give an empty string.
    const std::vector<std::string> lists = {"", "expansiononly.lst", "expansion2only.lst", "expansion3only.lst", "", ""};
    for (size_t level = 0; level < lists.size(); ++level) {
        EXPECT_EQ(p.GetExpansionOnlyListName(static_cast<int32_t>(level)), lists[level]) << level;
    }
    // These two numbers are the ones the constructor passes to its base class.
    EXPECT_EQ(p.GetMaxPatchIndex(), 9);
    EXPECT_EQ(p.GetExpansionLevelCount(), 4);
    EXPECT_TRUE(p.GetLanguageArchives("", "0", 0).empty());
    EXPECT_EQ(p.GetPatchSetArchives(0), nullptr);
    EXPECT_EQ(p.GetPatchSetArchiveCount(0), 0);
    // The answers are the same for "base" and for a language: no backup archive, and
    // UseBaseArchive gives the opposite of its flag.
    for (const char* code : {"base", "enUS"}) {
        EXPECT_FALSE(p.HasBackupArchive(code));
        EXPECT_TRUE(p.UseBaseArchive(code, false));
        EXPECT_FALSE(p.UseBaseArchive(code, true));
    }
    // "base" before the last language is the one combination that is not done.
    EXPECT_FALSE(p.IsPatchEntryDone(false, "base"));
    EXPECT_TRUE(p.IsPatchEntryDone(false, "enUS"));
    EXPECT_TRUE(p.IsPatchEntryDone(true, "base"));
    // The whole code is compared, so a name that merely starts with "base" counts as another
    // language.
    EXPECT_TRUE(p.IsPatchEntryDone(false, "baseX"));
    std::string locale = "koKR";
    // The patch locale differs from the installed one on purpose: the call agrees and still leaves
    // the installed one alone.
    EXPECT_TRUE(p.AdjustProductLocale("enUS", locale));
    EXPECT_EQ(locale, "koKR");
}

// Runs each name through the free function and through the patcher's override, which must read the
// same first build.
TEST(AshvalePatcherTest, ThePatchArchiveNamesCarryTheirBuilds) {
    struct Case {
        const char* name;
        bool matches;
        int32_t first, second;
    };
    // Numbers that are not read keep their starting values of -5 and -7. In the m3 and gl2 rows
    // the digit belongs to the prefix, so the first build is 5 and 1. Letter case does not matter,
    // but the whole name has to fit: a trailing ".part" or a missing build is no match.
    const Case cases[] = {
        {"roa-3456-3480-OSX-patch.KVR", true, 3456, 3480},
        {"roa-3456-OSX-final.KVR", true, 3456, -7},  // no second group: untouched
        {"ROA-12-13-osx-ptr-PATCH.kvr", true, 12, 13},
        {"m3-5-OSX-Ptr-final.KVR", true, 5, -7},
        {"gl2-1-2-OSX-patch.KVR", true, 1, 2},
        {"roa-1-2-{OS}-patch.KVR", false, -5, -7},  // the token itself is no platform word
        {"roa-1-2-Win-patch.KVR", false, -5, -7},
        {"wow-1-2-OSX-patch.KVR", false, -5, -7},
        {"roa-1-2-OSX-patch.KVR.part", false, -5, -7},
        {"roa--OSX-patch.KVR", false, -5, -7},
        {"", false, -5, -7},
    };
    RoAPatcherSpecific p;
    for (const Case& c : cases) {
        // Two different negative numbers can't be mistaken for builds, and they show which of the
        // two outputs was written.
        int32_t first = -5;
        int32_t second = -7;
        EXPECT_EQ(MatchPatchArchiveName(c.name, &first, &second), c.matches) << c.name;
        EXPECT_EQ(first, c.first) << c.name;
        EXPECT_EQ(second, c.second) << c.name;
        // Both numbers are reset, or the values from the first call would hide an override that
        // reads nothing.
        first = -5;
        second = -7;
        p.ParsePatchArchiveName(c.name, &first, &second);
        EXPECT_EQ(first, c.first) << c.name;
    }
}

class AshvaleFolderTest : public Zentrova::File::Testing::ScratchTest {
protected:
    // The trailing backslash is needed because the patcher appends "Data\..." directly to the
    // folder.
    std::string Folder(const std::string& name) const { return ConvertToInstallerPath(Path(name)) + "\\"; }
};

// Each scratch folder stands for one install, with folders under Data as its languages.
TEST_F(AshvaleFolderTest, TheLanguagesOfAFolder) {
    fs::create_directories(Path("two/Data/deDE"));
    fs::create_directories(Path("two/Data/enUS"));
    // xxXX is not among the game's codes, so its folder must not show up in the list.
    fs::create_directories(Path("two/Data/xxXX"));
    Touch(Path("two/Data/frFR"));  // a file is no language folder
    fs::create_directories(Path("withbase/Data/base"));
    fs::create_directories(Path("withbase/Data/koKR"));
    // A Data folder without any language folder in it is an error, just like a missing Data
    // folder.
    fs::create_directories(Path("none/Data/Interface"));
    fs::create_directories(Path("nodata"));
    struct Case {
        const char* folder;
        std::vector<std::string> languages;
        int32_t code;
    };
    // In "two" the order comes from the game's table and not from the disk, so enUS precedes deDE.
    // "withbase" has "base" twice: the fixed first entry and the folder of that name.
    const Case cases[] = {
        {"two", {"base", "enUS", "deDE"}, kInstallerSuccess},
        {"withbase", {"base", "base", "koKR"}, kInstallerSuccess},
        {"none", {"base"}, kInstallerError},
        {"nodata", {"base"}, kInstallerError},
        {"missing", {"base"}, kInstallerError},
    };
    // One patcher serves all the cases, so an answer kept for one folder must not leak into the
    // next.
    RoAPatcherSpecific p;
    for (const Case& c : cases) {
        PatchLanguageList list;
        // The list starts out full of another code, so a slot that SetLanguage fails to overwrite
        // would be seen.
        list.fill(MakeLanguageCode("zzzz"));
        const InstallerStatus status = p.SetLanguage(Folder(c.folder), list);
        EXPECT_EQ(Codes(list), c.languages) << c.folder;
        // The slot behind the last expected code must be empty, as that is what ends the list for
        // its readers.
        EXPECT_EQ(list[c.languages.size()][0], '\0');
        EXPECT_EQ(status.code, c.code) << c.folder;
        if (c.code == kInstallerError) {
            // The error has its own id and names the step it came from, while success carries id
            // 100.
            EXPECT_EQ(status.errorId, 108);
            EXPECT_NE(status.message.find("(SetLanguage)"), std::string::npos) << status.message;
        } else {
            EXPECT_EQ(status.errorId, 100);
        }
    }
    // "base" needs no folder at all.
    EXPECT_TRUE(p.IsLanguageInstalled(Folder("nodata").c_str(), "base"));
    // Only the exact "base" skips the disk. "Base" is looked up as a folder, and there is none
    // here.
    EXPECT_FALSE(p.IsLanguageInstalled(Folder("nodata").c_str(), "Base"));
    EXPECT_TRUE(p.IsLanguageInstalled(Folder("withbase").c_str(), "Base"));  // letter case aside, a folder
    EXPECT_TRUE(p.IsLanguageInstalled(Folder("two").c_str(), "deDE"));
    // In this install frFR is a file, so it is no installed language.
    EXPECT_FALSE(p.IsLanguageInstalled(Folder("two").c_str(), "frFR"));
}

// One agent process, two installs: the second sees its own languages and level, and the first
// one's error does not stick to it.
TEST_F(AshvaleFolderTest, ASecondFolderHasItsOwnAnswers) {
    // The folder without languages is asked first, so its error is already kept when the full one
    // is asked.
    fs::create_directories(Path("empty/Data"));
    fs::create_directories(Path("full/Data/enUS"));
    Touch(Path("full/Data/expansion.KVR"));
    Touch(Path("full/Data/frostspire.KVR"));
    RoAPatcherSpecific p;
    PatchLanguageList list{};
    EXPECT_EQ(p.SetLanguage(Folder("empty"), list).code, kInstallerError);
    EXPECT_EQ(p.GetInstalledExpansionLevel(Folder("empty")), 0);
    EXPECT_EQ(p.SetLanguage(Folder("full"), list).code, kInstallerSuccess);
    EXPECT_EQ(Codes(list), (std::vector<std::string>{"base", "enUS"}));
    // expansion.KVR gives level 1 and frostspire.KVR level 2; with no archive for level 3 the
    // count ends there.
    EXPECT_EQ(p.GetInstalledExpansionLevel(Folder("full")), 2);
    // Asked again, a folder keeps its answer for the object's life.
    fs::create_directories(Path("empty/Data/frFR"));
    // The frFR folder exists by now, but this object still gives the error it kept.
    EXPECT_EQ(p.SetLanguage(Folder("empty"), list).code, kInstallerError);
    // A new object has no kept answers and so finds frFR on the disk.
    RoAPatcherSpecific next;
    EXPECT_EQ(next.SetLanguage(Folder("empty"), list).code, kInstallerSuccess);
}

// A level counts only on top of the ones below it, whichever of its two names is present.
TEST_F(AshvaleFolderTest, ExpansionLevelsStopAtAGap) {
    struct Case {
        std::vector<const char*> files;
        int32_t level;
    };
    // Some rows leave a level out: levels 1 and 3 give 1, levels 2 to 4 without level 1 give 0,
    // and levels 1, 2 and 4 give 2.
    const Case cases[] = {
        {{}, 0},
        {{"expansion.KVR"}, 1},
        {{"expansion1.KVR", "expansion3.KVR"}, 1},
        {{"expansion1.KVR", "expansion2.KVR"}, 2},
        {{"expansion.KVR", "frostspire.KVR", "expansion3.KVR"}, 3},
        {{"expansion.KVR", "expansion2.KVR", "expansion3.KVR", "expansion4.KVR"}, 4},
        {{"expansion2.KVR", "expansion3.KVR", "expansion4.KVR"}, 0},
        {{"expansion.KVR", "expansion2.KVR", "expansion4.KVR"}, 2},
    };
    RoAPatcherSpecific p;
    int n = 0;
    for (const Case& c : cases) {
        // Each case needs a folder name of its own: the patcher keeps its answer per folder, so a
        // reused name would return the level of the first case.
        const std::string name = "levels" + std::to_string(n++);
        fs::create_directories(Path(name + "/Data"));
        for (const char* file : c.files) {
            Touch(Path(name + "/Data/" + file));
        }
        EXPECT_EQ(p.GetInstalledExpansionLevel(Folder(name)), c.level) << name;
    }
    // A folder in place of the archive does not count.
    fs::create_directories(Path("folderlevel/Data/expansion.KVR"));
    EXPECT_EQ(p.GetInstalledExpansionLevel(Folder("folderlevel")), 0);
}

// The folder doesn't exist, so no component records can be read and the length of the code alone
// decides.
TEST_F(AshvaleFolderTest, TheProductCodeCheck) {
    RoAPatcherSpecific p;
    struct Case {
        const char* code;
        int32_t result;
    };
    // Four characters are the longest code that passes: "RoA1" does, "RoA12" does not. An empty
    // code passes too.
    const Case cases[] = {{"", kInstallerSuccess},      {"WoW", kInstallerSuccess},   {"RoA1", kInstallerSuccess},
                          {"RoA12", kInstallerError}, {"abcdefgh", kInstallerError}};
    for (const Case& c : cases) {
        const InstallerStatus status = p.CheckProductCode(Folder("missing"), c.code);
        EXPECT_EQ(status.code, c.result) << c.code;
        if (c.result == kInstallerError) {
            // The id and the key in the message show that the length check refused the code, not
            // the comparison with the records.
            EXPECT_EQ(status.errorId, 111);
            EXPECT_NE(status.message.find("InvalidProductCode"), std::string::npos) << status.message;
        }
    }
}

class AshvaleCleanupTest : public PlanTest {};

// Checks that the Records part directly follows the closing tag of the base class's section.
TEST_F(AshvaleCleanupTest, TheRecordsLinesAfterTheTemporaryFiles) {
    // The left-over file gives the base class something to delete, so its section is written at
    // all.
    Touch(game_ + "Cache/old.Temporary");
    RoAPatcherSpecific p;
    Begin();
    const InstallerStatus status =
        p.WriteTemporaryFileCleanup(plan_, ConvertToInstallerPath(game_).c_str(),
                                    Languages({"base", "enUS", "vtor", "deDE"}));
    EXPECT_EQ(status.code, kInstallerSuccess);
    const std::string text = Finish(0);
    // The start and the Records part are compared in full. The lines between them, which list the
    // left-over files, are checked only for the file's name.
    const std::string expected =
        "<install>\r\n"
        "  <!-- deleting left-over temporary files -->\r\n"
        "  <target location=\"root\">\r\n";
    ASSERT_EQ(text.compare(0, expected.size(), expected), 0) << text;
    // Four codes went in, but "base" and "vtor" leave no lines. The shared Cache\Records folder is
    // deleted before the folder of each language is created.
    const std::string records =
        "  </target>\r\n"
        "  <!-- cleaning up WDBs -->\r\n"
        "  <target location=\"user\">\r\n"
        "    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />\r\n"
        "    <delete type=\"recursive_folder\" path=\"Cache\\Records\" optional=\"1\" />\r\n"
        "    <create_folder path=\"Cache\\Records\\enUS\" uninstall=\"recursive\" />\r\n"
        "    <delete type=\"recursive_folder\" path=\"Data\\enUS\\Records\" optional=\"1\" />\r\n"
        "    <create_folder path=\"Cache\\Records\\deDE\" uninstall=\"recursive\" />\r\n"
        "    <delete type=\"recursive_folder\" path=\"Data\\deDE\\Records\" optional=\"1\" />\r\n"
        "  </target>\r\n";
    EXPECT_NE(text.find("old.Temporary"), std::string::npos) << text;
    EXPECT_NE(text.find(records), std::string::npos) << text;
}

// The temporary files come from a look at the disk, the Records lines do not, so a missing folder
// drops just the first section.
TEST_F(AshvaleCleanupTest, WithoutALocalFolderOnlyTheRecordsPart) {
    RoAPatcherSpecific p;
    Begin();
    EXPECT_EQ(p.WriteTemporaryFileCleanup(plan_, ConvertToInstallerPath(Path("missing")).c_str(), Languages({"base"}))
                  .code,
              kInstallerSuccess);
    const std::string text = Finish(0);
    EXPECT_EQ(text.find("temporary"), std::string::npos) << text;
    EXPECT_NE(text.find("<target location=\"user\">\r\n    <create_folder path=\"Cache\""), std::string::npos);
    // "base" was the only language given, so no line for a single language may appear.
    EXPECT_EQ(text.find("Records\\base"), std::string::npos);
}

// The same install is asked twice: an ordinary patch selects by what it names, a tools patch by
// what is installed.
TEST_F(AshvaleCleanupTest, ThePatchLanguagesAndTheToolsPatch) {
    fs::create_directories(game_ + "Data/enUS");
    fs::create_directories(game_ + "Data/deDE");
    fs::create_directories(game_ + "Data/koKR");
    PatchMap patchMap;
    PatchListEntry entry;
    // Three languages are installed but the patch names only deDE, and the result must be just
    // that one.
    entry.language = MakeLanguageCode("deDE");
    patchMap.emplace("Data\\deDE\\a.txt", entry);
    RoAPatcherSpecific p;
    const std::string folder = ConvertToInstallerPath(game_);
    PatchLanguageList languages{};
    EXPECT_EQ(p.GetPatchLanguages(languages, folder, patchMap).code, kInstallerSuccess);
    EXPECT_EQ(Codes(languages), (std::vector<std::string>{"deDE"}));
    p.isToolsPatch = true;
    // The list is emptied between the calls, since a tools patch fills slots without clearing the
    // rest.
    languages = PatchLanguageList{};
    // The patch map is empty here, so all four codes must come from the data folders.
    EXPECT_EQ(p.GetPatchLanguages(languages, folder, PatchMap()).code, kInstallerSuccess);
    EXPECT_EQ(Codes(languages), (std::vector<std::string>{"base", "enUS", "koKR", "deDE"}));
    // No language installed: nothing selected, the error given.
    RoAPatcherSpecific other;
    other.isToolsPatch = true;
    // Starting from an empty list is what lets the last check show that nothing was copied.
    languages = PatchLanguageList{};
    EXPECT_EQ(other.GetPatchLanguages(languages, ConvertToInstallerPath(Path("missing")) + "\\", patchMap).code,
              kInstallerError);
    // SetLanguage gives "base" along with its error, and that entry must not reach the caller. The
    // deDE named by the patch map is not used either.
    EXPECT_TRUE(Codes(languages).empty());
}

class AshvaleInstallPathTest : public InstallerTesting::OperationsTest {};

// Reads both values back through the alias functions, after a failed and after a successful store.
TEST_F(AshvaleInstallPathTest, TheFolderAndTheLauncherAreRemembered) {
    RoAPatcherSpecific p;
    char stored[1024] = {};
    // A folder that cannot be stored writes neither value.
    EXPECT_FALSE(p.StoreInstallPath(Installer("missing") + "\\"));
    // InstallPath is written first, so its failure has to leave GamePath unset.
    EXPECT_FALSE(SRegCompat::ReadPathFromAlias("Ashvale Realms", "GamePath", stored, sizeof stored,
                                               SRegCompat::kLocalMachine));
    // This creates the game folder and the launcher in one step, so both aliases have something to
    // point to.
    fs::create_directories(Path("game/Ashvale Realms Launcher.app"));
    ASSERT_TRUE(p.StoreInstallPath(Installer("game") + "\\"));
    ASSERT_TRUE(SRegCompat::ReadPathFromAlias("Ashvale Realms", "InstallPath", stored, sizeof stored,
                                              SRegCompat::kLocalMachine));
    // Both sides are normalised, so differences such as doubled separators don't matter. A
    // trailing separator survives that step and so takes part in the comparison.
    EXPECT_EQ(fs::path(stored).lexically_normal(), fs::path(Path("game") + "/").lexically_normal());
    ASSERT_TRUE(SRegCompat::ReadPathFromAlias("Ashvale Realms", "GamePath", stored, sizeof stored,
                                              SRegCompat::kLocalMachine));
    EXPECT_EQ(fs::path(stored).lexically_normal(),
              fs::path(Path("game/Ashvale Realms Launcher.app")).lexically_normal());
    // The key is removed at the end so that its values don't outlive the test.
    SRegCompat::DeleteKey("Ashvale Realms", SRegCompat::kLocalMachine);
    SRegCompat::Flush();
}

// The game's plan over a fake install: languages from the data folders, the Records part.
class AshvalePlanTest : public GamePlanTest {
protected:
    // The base set-up runs first, then the install gets one language folder with the file the
    // patch is going to replace.
    void SetUp() override {
        GamePlanTest::SetUp();
        fs::create_directories(game_ + "Data/enUS");
        Touch(game_ + "Data/enUS/Readme.txt");
    }
};

// Follows one patch through Prepare: the builds in its file name, the languages on disk and its
// own lists all have to show up in the plan.
TEST_F(AshvalePlanTest, APlanOverTheInstall) {
    // The name carries the builds 10 and 11, which decide which partial archives belong to it. The
    // product code has three characters and so passes the length check.
    PutPatch("roa-10-11-OSX-patch.KVR", {{"patch.cmd", "PatchIndex 2\r\nProductCode RoA\r\n"},
                                         {"patch.lst", "Data\\enUS\\Readme.txt;new\\Readme.txt;enUS\r\n"},
                                         {"hdfiles.lst", "Data\\enUS\\Readme.txt;enUS\r\n"},
                                         {"new\\Readme.txt", "new readme"}});
    // The partial archives beside it carry the builds its name gave; the build-less name is not one.
    Touch(Path("src/roa-10-11-partial-1.KVR"));
    // Number 3 is left out on purpose: 1 and 2 are found, and 4 lies behind the gap.
    Touch(Path("src/roa-10-11-partial-2.KVR"));
    Touch(Path("src/roa-10-11-partial-4.KVR"));
    Touch(Path("src/roa-partial-1.KVR"));
    RoAPatcherSpecific patcher;
    KVRArchive tome;
    const InstallerStatus status = patcher.Prepare(tome);
    ASSERT_EQ(status.code, kInstallerSuccess) << status.message;
    const std::string plan = Plan();
    // enUS comes from the patch and has a data folder, so the clean-up section holds its Records
    // line.
    EXPECT_NE(plan.find("path=\"Cache\\Records\\enUS\""), std::string::npos) << plan;
    EXPECT_NE(plan.find("roa-10-11-partial-1.KVR"), std::string::npos) << plan;
    EXPECT_NE(plan.find("roa-10-11-partial-2.KVR"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("roa-10-11-partial-4.KVR"), std::string::npos) << "the count stops at the first gap";
    // This file has a valid partial name, but one without builds, and the patch has two.
    EXPECT_EQ(plan.find("roa-partial-1.KVR"), std::string::npos) << plan;
    EXPECT_NE(plan.find("Readme.txt"), std::string::npos) << plan;
}

// The check on the code has to reach the caller of Prepare as an error, with its message intact.
TEST_F(AshvalePlanTest, ALongProductCodeStopsThePlan) {
    // The archive holds only the command file, whose product code has five characters, one more
    // than is accepted.
    PutPatch("p.KVR", {{"patch.cmd", "PatchIndex 2\r\nProductCode RoA12\r\n"}});
    RoAPatcherSpecific patcher;
    KVRArchive tome;
    const InstallerStatus status = patcher.Prepare(tome);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_NE(status.message.find("InvalidProductCode"), std::string::npos) << status.message;
}

}  // namespace
