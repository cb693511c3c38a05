/*
 * Tests the second game's patcher from its names up to a finished plan. The name and locale-byte
 * tests need no files; the folder tests touch empty archives and ask which languages and campaigns
 * are found; the locale tests store an install folder in the registry and build real archives for
 * the patcher to open. The closing section is compared line by line, and the last test lets
 * Prepare write a plan over a fake install. Registry keys and text tables are shared by the whole
 * process, so what one test stores can reach the next unless it is removed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Products/GalvornPatcher.h"
#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"
#include "Duvaz/AgentInstaller/Source/Products/GamePatcherTestSupport.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace {

namespace fs = std::filesystem;
using namespace PatchPlanTesting;

TEST(GalvornPatcherTest, WhatTheConstructorSetsAndTheFactoryMakes) {
    // The factory knows "gl2" only once the products are registered, so this comes before
    // CreateProductSpecific.
    RegisterGameProducts();
    std::unique_ptr<BaseProductSpecific> made(CreateProductSpecific("gl2", true));
    // The unique_ptr keeps ownership; the cast only proves the type and gives access to the game's
    // own members.
    auto* p = dynamic_cast<GV2PatcherSpecific*>(made.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->applicationName, "GV2.app");
    std::vector<std::string> archives;
    for (const BootstrapArchive& archive : p->bootstrapArchives) {
        EXPECT_EQ(archive.openFlags, 0u);
        archives.push_back(archive.pattern);
    }
    EXPECT_EQ(archives, (std::vector<std::string>{"{BootstrapEXE}", "{Bundle}standalone.KVR",
                                                  "{BootstrapPath}gv2-patch.KVR", "{BootstrapPath}gv2-final.KVR"}));
    std::vector<std::string> codes;
    // Stops at the first null entry, or at the table's limit if every slot is used.
    for (size_t i = 0; i < PatcherSpecific::kMaxLanguageCodes && p->languageCodes[i] != nullptr; ++i) {
        codes.push_back(p->languageCodes[i]);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"base", "vtor", "enUS", "enGB", "deDE", "esES", "esMX", "frFR", "itIT",
                                               "koKR", "plPL", "ptBR", "ruRU", "zhCN", "enCN", "zhTW", "enTW"}));
    // Pins the number behind Version::kProductRtsGame, so a change to that constant shows up here.
    EXPECT_EQ(p->GetComponentBlueprintSet(), 2);
    EXPECT_EQ(p->InstallPathKey(), "Galvorn II Retail");
}

TEST(GalvornPatcherTest, TheNames) {
    GV2PatcherSpecific p;
    struct NameCase {
        bool isBase;
        int32_t index;
        const char* language;
        const char* build;
        int32_t patchType;
        const char* name;
    };
    // The rows pair each rule with its exception: index 0 has no number while index 2 is written
    // as 3, any patch type but 0 selects the "Test" folders, and an empty build gives no name
    // except for the service, which ignores build and index alike.
    const NameCase names[] = {
        {true, 0, "base", "123", 0, "Versions\\Base123\\patch.GV2Archive"},
        {true, 2, "base", "123", 0, "Versions\\Base123\\patch-3.GV2Archive"},
        {true, 0, "base", "123", 2, "Test\\Versions\\Base123\\patch.GV2Archive"},
        {true, 0, "base", "", 0, ""},
        {false, 0, "enUS", "123", 0, "Versions\\Base123\\patch-enUS.GV2Archive"},
        {false, 1, "enUS", "123", 1, "Test\\Versions\\Base123\\patch-enUS-2.GV2Archive"},
        {false, 0, "enUS", "", 0, ""},
        {false, 0, "VTOR", "", 0, "Vantora\\Vantora-patch.KVR"},
        {false, 3, "vtor", "123", 2, "Test\\Vantora\\Vantora-patch.KVR"},
    };
    for (const NameCase& c : names) {
        // Compares the text behind the pointers. Having no archive is an empty text, not a null
        // pointer.
        EXPECT_STREQ(p.GetPatchArchiveName(c.isBase, c.index, c.language, c.build, c.patchType), c.name)
            << c.language << " " << c.index << " " << c.build << " " << c.patchType;
    }
    struct ExpandCase {
        const char* pattern;
        const char* code;
        const char* build;
        const char* expanded;
    };
    // In "*$*" with "frFRx" only the first four characters of the code are used and the empty
    // build vanishes, which gives "frFRfrFR". A "%d" in a pattern is passed through untouched.
    const ExpandCase expansions[] = {
        {"Versions\\Base$\\Patch.GV2Archive", "enUS", "123", "Versions\\Base123\\Patch.GV2Archive"},
        {"Versions\\Base$\\Patch-%d.GV2Archive", "enUS", "123", "Versions\\Base123\\Patch-%d.GV2Archive"},
        {"Mods\\Core.GV2Mod\\*.GV2Data", "deDE", "1", "Mods\\Core.GV2Mod\\deDE.GV2Data"},
        {"*$*", "frFRx", "", "frFRfrFR"},
        {"plain", "enUS", "9", "plain"},
    };
    for (const ExpandCase& c : expansions) {
        EXPECT_EQ(p.ExpandArchiveName(c.pattern, c.code, c.build), c.expanded) << c.pattern;
    }
    // 600 marks with the build "12" would make 1200 characters; the result is cut at 511.
    EXPECT_EQ(p.ExpandArchiveName(std::string(600, '$').c_str(), "enUS", "12").size(), 511u);
    EXPECT_EQ(p.GetPatchNotesFileName("enUS"), "Support\\patch-enUS.txt");
    EXPECT_EQ(p.GetPatchNotesFileName("Vtor"), "");
    // These answers come from the base class, the first one from the path the constructor hands
    // it. The backup names are empty even though HasBackupArchive says yes for "base".
    EXPECT_EQ(p.GetOSXBaseArchive("enUS"), "Mods/Core.GV2Mod/Base-OSX.KVR");
    EXPECT_EQ(p.GetBackupArchiveName("base", "1", 0), "");
    EXPECT_EQ(p.GetNewBackupArchiveName("base", "1", 0), "");
    EXPECT_EQ(p.GetPartialArchiveName(3, 7, 8), "gv2-partial-3.KVR");
    // Values unlike any number in the name, so the checks below show that parsing leaves both
    // untouched for this game.
    int32_t first = 4;
    int32_t second = 5;
    p.ParsePatchArchiveName("gl2-1-2-OSX-patch.KVR", &first, &second);
    EXPECT_EQ(first, 4);
    EXPECT_EQ(second, 5);
    // Levels 0 and 4 stand just outside the valid range of 1 to 3 and must give no name.
    const std::vector<std::string> lists = {"", "expansion1only.lst", "expansion2only.lst", "expansion3only.lst", ""};
    for (size_t level = 0; level < lists.size(); ++level) {
        EXPECT_EQ(p.GetExpansionOnlyListName(static_cast<int32_t>(level)), lists[level]);
    }
    EXPECT_EQ(p.GetMaxPatchIndex(), 9);
    EXPECT_EQ(p.GetExpansionLevelCount(), 4);
    struct BaseCase {
        const char* code;
        bool base;
    };
    // The near misses check that the comparison is exact in case and in length.
    for (const BaseCase& c : {BaseCase{"base", true}, BaseCase{"Base", false}, BaseCase{"bases", false},
                              BaseCase{"bas", false}, BaseCase{"enUS", false}}) {
        EXPECT_EQ(p.HasBackupArchive(c.code), c.base) << c.code;
        EXPECT_EQ(p.IsLanguageInstalled("/nowhere\\", c.code), c.base) << c.code;
        EXPECT_TRUE(p.UseBaseArchive(c.code, true));
    }
    p.SetSubNameRegistryKey("PTR");
    EXPECT_EQ(p.InstallPathKey(), "Galvorn II Retail\\PTR");
    // The second sub-name must replace "PTR", not follow it. The prefix takes 18 of the 79
    // characters, so 61 of the 100 letters remain.
    p.SetSubNameRegistryKey(std::string(100, 'k').c_str());
    EXPECT_EQ(p.InstallPathKey(), "Galvorn II Retail\\" + std::string(79 - 18, 'k'));
}

TEST(GalvornPatcherTest, TheLocaleFileForms) {
    struct Case {
        std::string bytes;
        bool parsed;
        std::string locale;
    };
    const std::string bom = "\xFF\xFE";
    // Texts with null bytes are given with their length, because a std::string made from the bare
    // literal would stop at the first null. In the last row the accented letter takes two bytes of
    // UTF-8, so the limit of four bytes cuts off the final S.
    const Case cases[] = {
        {"enSG", true, "enSG"},
        {"frFR\r\n", true, "frFR"},
        {"en", true, "en"},
        {"", true, ""},
        {std::string("de\0DE", 5), true, "de"},
        {bom + std::string("d\0e\0D\0E\0\r\0\n\0", 12), true, "deDE"},
        {bom + std::string("k\0o\0", 4), true, "ko"},
        {bom + std::string("k\0o\0K", 5), true, "ko"},  // a half character at the end
        {bom, true, ""},
        {bom + std::string("\x00\xD8\x41\x00", 4), false, ""},  // a lone surrogate
        {bom + std::string("\xE9\0n\0U\0S\0", 8), true, "\xC3\xA9nU"},  // bytes, not characters
    };
    for (const Case& c : cases) {
        // A value that no row contains, so a failed reading that still writes to the locale is
        // noticed.
        std::string locale = "keep";
        EXPECT_EQ(ParseProductLocale(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &locale),
                  c.parsed);
        if (c.parsed) {
            EXPECT_EQ(locale, c.locale);
        } else {
            EXPECT_EQ(locale, "keep");
        }
    }
}

class GalvornFolderTest : public Zentrova::File::Testing::ScratchTest {
protected:
    // The closing backslash is needed: the patcher appends its relative paths directly to the
    // folder.
    std::string Folder(const std::string& name) const { return ConvertToInstallerPath(Path(name)) + "\\"; }
};

TEST_F(GalvornFolderTest, LanguagesAndCampaigns) {
    Touch(Path("one/Mods/Core.GV2Mod/enUS.GV2Data"));
    Touch(Path("one/Vantora/Vantora.KVR"));
    // No code of the game is called xxXX, so this archive must not show up among the languages.
    Touch(Path("one/Mods/Core.GV2Mod/xxXX.GV2Data"));
    fs::create_directories(Path("one/Mods/Core.GV2Mod/deDE.GV2Data"));  // a folder is no archive
    Touch(Path("one/Campaigns/Tessel.GV2Campaign/Base.GV2Assets"));
    Touch(Path("one/Campaigns/Quill.GV2Campaign/Base.GV2Assets"));
    // The probe uses the code as it is spelled, so this archive has a lower-case name.
    Touch(Path("two/Mods/Core.GV2Mod/base.GV2Data"));
    Touch(Path("two/Mods/Core.GV2Mod/koKR.GV2Data"));
    fs::create_directories(Path("none/Mods/Core.GV2Mod"));
    struct Case {
        const char* folder;
        std::vector<std::string> languages;
        int32_t code;
        int32_t campaigns;
    };
    // The languages come in the order of the code table, not of the disk, so "vtor" stands before
    // "enUS". Two of the three campaigns give 2 for "one", although the middle one is absent.
    const Case cases[] = {
        {"one", {"vtor", "enUS"}, kInstallerSuccess, 2},
        {"two", {"base", "koKR"}, kInstallerSuccess, 0},
        {"none", {}, kInstallerError, 0},
        {"missing", {}, kInstallerError, 0},
    };
    // One object for every folder, which also shows that the kept answers are not mixed up between
    // folders.
    GV2PatcherSpecific p;
    for (const Case& c : cases) {
        PatchLanguageList list;
        // Filled beforehand so that entries SetLanguage fails to clear would appear in the
        // comparison, also for the folders that end in an error.
        list.fill(MakeLanguageCode("zzzz"));
        const InstallerStatus status = p.SetLanguage(Folder(c.folder), list);
        EXPECT_EQ(Codes(list), c.languages) << c.folder;
        EXPECT_EQ(status.code, c.code) << c.folder;
        EXPECT_EQ(status.errorId, c.code == kInstallerError ? 108 : 100);
        EXPECT_EQ(p.GetInstalledExpansionLevel(Folder(c.folder)), c.campaigns) << c.folder;
    }
    // Per folder for the object's life: asked again, "none" keeps its answer even once it changed.
    Touch(Path("none/Mods/Core.GV2Mod/enUS.GV2Data"));
    PatchLanguageList list{};
    EXPECT_EQ(p.SetLanguage(Folder("none"), list).code, kInstallerError);
    // A new object has no kept answers, so it finds the archive touched above.
    GV2PatcherSpecific next;
    EXPECT_EQ(next.SetLanguage(Folder("none"), list).code, kInstallerSuccess);
}

class GalvornLocaleTest : public InstallerTesting::OperationsTest {
protected:
    void TearDown() override {
        // The key outlives the test body, so it is removed here; otherwise the next test would
        // find this install.
        SRegCompat::DeleteKey("Galvorn II Retail", SRegCompat::kLocalMachine);
        SRegCompat::Flush();
        OperationsTest::TearDown();
    }
    // An install under the key with a core archive holding the locale file (none when empty).
    void Install(const std::string& key, const std::string& name, const std::vector<TestFile>& files) {
        // Made even without files, so the "noarchive" case has a folder that exists but holds no
        // archive.
        fs::create_directories(Path(name + "/Mods/Core.GV2Mod"));
        if (!files.empty()) {
            // A failed ASSERT in a helper ends only the helper; the calling test goes on.
            ASSERT_TRUE(WriteFile(Path(name + "/Mods/Core.GV2Mod/Base.GV2Data"), BuildPatchArchive(files)));
        }
        ASSERT_TRUE(SRegCompat::WritePathAsAlias(key.c_str(), "InstallPath", (Path(name) + "/").c_str(),
                                                 SRegCompat::kLocalMachine));
    }
};

TEST_F(GalvornLocaleTest, TheInstallsLocale) {
    struct Case {
        const char* name;
        std::vector<TestFile> files;
        const char* patchLocale;
        bool matches;
        const char* installLocale;
    };
    // "sg" matches only because "enSG" is mapped before the comparison. The UTF-16 literal is
    // split after \xFE because the 'd' would otherwise be read as another hexadecimal digit; its
    // length of 10 is the mark and four two-byte characters. The last two rows leave the locale
    // empty, once for a missing file and once for a missing archive.
    const Case cases[] = {
        {"sg", {{"ProductLocale.txt", "enSG"}}, "enUS", true, "enUS"},
        {"plain", {{"ProductLocale.txt", "frFR\r\n"}}, "enUS", false, "frFR"},
        {"utf16", {{"ProductLocale.txt", std::string("\xFF\xFE" "d\0e\0D\0E\0", 10)}}, "deDE", true, "deDE"},
        {"nofile", {{"Other.txt", "enUS"}}, "enUS", false, ""},
        {"noarchive", {}, "enUS", false, ""},
    };
    // The working folder belongs to the whole process, so it is compared after each case to show
    // that opening the archive does not move it.
    char before[4096] = {};
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    for (const Case& c : cases) {
        // Each round stores its folder under the same key and so replaces the install of the round
        // before.
        Install("Galvorn II Retail", c.name, c.files);
        GV2PatcherSpecific p;
        std::string locale;
        EXPECT_EQ(p.AdjustProductLocale(c.patchLocale, locale), c.matches) << c.name;
        EXPECT_EQ(locale, c.installLocale) << c.name;
        char after[4096] = {};
        ASSERT_NE(::getcwd(after, sizeof after), nullptr);
        EXPECT_STREQ(after, before) << "the working folder moved";
    }
    // Nothing stored under the key: the locale stays as given.
    SRegCompat::DeleteKey("Galvorn II Retail", SRegCompat::kLocalMachine);
    GV2PatcherSpecific p;
    std::string locale;
    EXPECT_FALSE(p.AdjustProductLocale("enUS", locale));
    EXPECT_EQ(locale, "");
}

TEST_F(GalvornLocaleTest, TheSubKeyNamesTheInstall) {
    // The two installs hold different locales, so the answer tells which of them was read.
    Install("Galvorn II Retail", "retail", {{"ProductLocale.txt", "enUS"}});
    Install("Galvorn II Retail\\PTR", "ptr", {{"ProductLocale.txt", "koKR"}});
    GV2PatcherSpecific p;
    std::string locale;
    EXPECT_TRUE(p.AdjustProductLocale("enUS", locale));
    p.SetSubNameRegistryKey("PTR");
    // Emptied so that the "enUS" of the first question cannot pass for an answer to the second.
    locale.clear();
    EXPECT_TRUE(p.AdjustProductLocale("koKR", locale));
    std::string path;
    ASSERT_TRUE(p.FindCoreDataArchive(&path));
    // Normalized on both sides, so that only the place counts and not how the separators are
    // written.
    EXPECT_EQ(fs::path(path).lexically_normal(), fs::path(Path("ptr/Mods/Core.GV2Mod/Base.GV2Data")).lexically_normal());
    // TearDown names only the main key, so the sub-key is removed here.
    SRegCompat::DeleteKey("Galvorn II Retail\\PTR", SRegCompat::kLocalMachine);
}

TEST_F(GalvornLocaleTest, TheFolderIsRemembered) {
    GV2PatcherSpecific p;
    // A refused folder must leave nothing that could pass for the stored path, so the good one is
    // stored after it and read back.
    EXPECT_FALSE(p.StoreInstallPath(Installer("missing") + "\\"));
    ASSERT_TRUE(p.StoreInstallPath(Installer("game") + "\\"));
    char stored[1024] = {};
    // Read straight from the registry, not through the patcher, so a mistake shared by its storing
    // and reading would not hide.
    ASSERT_TRUE(SRegCompat::ReadPathFromAlias("Galvorn II Retail", "InstallPath", stored, sizeof stored,
                                              SRegCompat::kLocalMachine));
    EXPECT_EQ(fs::path(stored).lexically_normal(), fs::path(Path("game") + "/").lexically_normal());
}

class GalvornClosingTest : public PlanTest {};

TEST_F(GalvornClosingTest, TheClosingSectionLineByLine) {
    // The texts hold '&', '<', '>' and quotes on purpose: each must arrive in the plan as an
    // entity and leave the XML well formed.
    InstallerLocalization& table = InstallerLocalization::Instance();
    table.SetBaseValue("StartMenu_GV2PTR", "Galvorn II PTR");
    table.SetBaseValue("StartMenuFolderName", "Galvorn II & Co");
    table.SetBaseValue("BadStartMenuFolderName", "Galvorn <II>");
    table.SetBaseValue("StartMenuUninstallShortcutName", "Uninstall \"Galvorn II\"");
    table.SetBaseValue("StartMenuShortcutName", "Galvorn II");
    table.SetBaseValue("StartMenuGV2EditorShortcutName", "Editor");
    table.SetBaseValue("StartMenuManualShortcutName", "Manual");
    table.SetBaseValue("VantorahubAccountShortcutName", "Account");
    table.SetBaseValue("VantorahubAccountShortcutTooltip", "Your account");
    table.SetBaseValue("TechSupportShortcutName", "Support");
    // TechSupportShortcutTooltip stays missing: it shows in angle brackets.
    InstallerState::Instance().uninstallPath = "C:\\Games & \"Co\" {x}\\";
    Begin();
    // Opens as many elements as the count passed to WriteClosingSection, since the well-formed
    // check fails if they do not pair up.
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(plan_.WriteLine("  <archive>").IsFailure());
    }
    GV2PatcherSpecific p;
    EXPECT_EQ(p.WriteClosingSection(plan_, 3).code, kInstallerSuccess);
    ExpectWellFormed(Path("plan.xml"));
    // The first line comes from Begin and the three openings from the loop above; everything after
    // them is the closing section. The missing tooltip appears as its key in angle brackets, which
    // are escaped as well.
    const std::vector<std::string> expected = {
        "<install>",
        "  <archive>",
        "  <archive>",
        "  <archive>",
        "  </archive>",
        "  </archive>",
        "  </archive>",
        "",
        "<if true_condition=\"Win32\">",
        "<if true_condition=\"koKR\">",
        "<target destination=\"start_menu_user_root\">",
        "<delete type=\"file\" path=\"\\Galvorn II\\Galvorn II PTR.lnk\" optional=\"1\" />",
        "<delete type=\"folder\" path=\"\\Galvorn II\" optional=\"1\" />",
        "</target>",
        "</if>",
        "</if>",
        "<pass>",
        "<if true_condition=\"Win32\">",
        "<if true_condition=\"zhCN\">",
        "<target destination=\"start_menu_root\">",
        "<delete type=\"recursive_folder\" path=\"\\Galvorn II &amp; Co\" />",
        "<delete type=\"recursive_folder\" path=\"\\Galvorn &lt;II&gt;\" />",
        "<create_folder path=\"\\Galvorn II &amp; Co\" />",
        "</target>",
        "</if>",
        "</if>",
        "</pass>",
        "<pass>",
        "<if true_condition=\"Win32\">",
        "<if true_condition=\"zhCN\">",
        "<target destination=\"start_menu\">",
        "<create_shortcut path=\"C:\\Games &amp; &quot;Co&quot; {x}\\Uninstall.exe\" shortcut_name=\"Uninstall "
        "&quot;Galvorn II&quot;\" tooltip=\"Uninstall &quot;Galvorn II&quot;\" optional=\"1\" />",
        "<source location=\"user\">",
        "<create_shortcut path=\"Galvorn II.exe\" shortcut_name=\"Galvorn II\" tooltip=\"Galvorn II\" optional=\"1\" />",
        "<create_shortcut path=\"Support\\GV2Editor.exe\" shortcut_name=\"Editor\" tooltip=\"Editor\" optional=\"1\" />",
        "<create_shortcut path=\"Support\\Manual.url\" shortcut_name=\"Manual\" tooltip=\"Manual\" optional=\"1\" />",
        "<create_shortcut path=\"Support\\VantorahubAccount.url\" shortcut_name=\"Account\" tooltip=\"Your account\" "
        "optional=\"1\" />",
        "<create_shortcut path=\"Support\\TechSupport.url\" shortcut_name=\"Support\" "
        "tooltip=\"&lt;TechSupportShortcutTooltip&gt;\" optional=\"1\" />",
        "</source></target>",
        "</if>",
        "</if>",
        "</pass>",
        "",
        "</install>",
    };
    // Read back from disk after WriteClosingSection has closed the file, so the lines are
    // complete.
    EXPECT_EQ(Lines(ReadBytes(Path("plan.xml"))), expected);
}

TEST_F(GalvornClosingTest, NoOpenArchivesBeginsWithTheEmptyLine) {
    Begin();
    GV2PatcherSpecific p;
    // With a count of 0 the closing tags are left out altogether and the section starts with its
    // own first line.
    EXPECT_EQ(p.WriteClosingSection(plan_, 0).code, kInstallerSuccess);
    ExpectWellFormed(Path("plan.xml"));
    const std::vector<std::string> lines = Lines(ReadBytes(Path("plan.xml")));
    // An ASSERT, because the lines are indexed right after it.
    ASSERT_EQ(lines.size(), 38u);  // "<install>" and the 37 lines after the archives
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "<if true_condition=\"Win32\">");
    EXPECT_EQ(lines.back(), "</install>");
}

// The game's plan over a fake install: its languages from the core data archives, its closing.
class GalvornPlanTest : public GamePlanTest {
protected:
    void SetUp() override {
        // Runs first because game_ is used below.
        GamePlanTest::SetUp();
        // Gives SetLanguage one language to find; without any it answers with an error.
        Touch(game_ + "Mods/Core.GV2Mod/enUS.GV2Data");
        Touch(game_ + "Support/Readme.txt");
    }
};

TEST_F(GalvornPlanTest, APlanOverTheInstall) {
    // A small patch that names one file, the Readme touched in SetUp, in both lists, and carries
    // its new content under the path that patch.lst gives as the source.
    PutPatch("gv2-patch.KVR", {{"patch.cmd", "PatchIndex 2\r\n"},
                               {"patch.lst", "Support\\Readme.txt;new\\Readme.txt;enUS\r\n"},
                               {"hdfiles.lst", "Support\\Readme.txt;enUS\r\n"},
                               {"new\\Readme.txt", "new readme"}});
    GV2PatcherSpecific patcher;
    KVRArchive tome;
    const InstallerStatus status = patcher.Prepare(tome);
    // Stops here on failure and shows the status text, since the checks below need a written plan.
    ASSERT_EQ(status.code, kInstallerSuccess) << status.message;
    const std::string plan = Plan();
    EXPECT_NE(plan.find("Readme.txt"), std::string::npos) << plan;
    // This target appears only in the closing section, so finding it shows that Prepare went
    // through WriteClosingSection.
    EXPECT_NE(plan.find("<target destination=\"start_menu_user_root\">"), std::string::npos) << plan;
    // "</install>" has 10 characters and the line end 2, so the last 12 show that nothing follows
    // the closing section.
    EXPECT_EQ(plan.compare(plan.size() - 12, 12, "</install>\r\n"), 0);
}

}  // namespace
