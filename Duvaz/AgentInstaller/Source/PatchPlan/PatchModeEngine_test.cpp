// The games' patches run end to end through RunInstaller: the patcher plans over a fake install, the
// engine loads the plan from its temporary data folder and runs it. Loose files are patched with
// Debian's bsdiff differences, new data goes into the game's patch archives, and the install folder
// is remembered in the preferences of the game.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/EngineRunTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::ReadFromArchive;
using InstallerTesting::TreeOf;
using PatchPlanTesting::TestFile;
using PatchPlanTesting::ToolText;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

// One game's fake install and the patch over it.
struct GameCase {
    const char* productType;
    const char* archiveName;
    const char* commands;             // the patch.cmd lines before "PatchVersion"
    void (*lay)(const std::string& game);  // the game's own files below its folder
    std::vector<std::pair<std::string, std::string>> data;  // "<name>;<language>" entries of new data
    const char* registryKey;
    // Where each data entry lands: archive below the folder, entry name.
    std::vector<std::pair<std::string, std::string>> landing;
    bool storesGamePath;
};

void LayGalvorn(const std::string& game) {
    fs::create_directories(game + "/GV2.app/Contents");
    fs::create_directories(game + "/Mods/Core.GV2Mod");
    InstallerTesting::WriteArchive(game + "/Mods/Core.GV2Mod/base.GV2Data", {{"Data\\core", "core"}});
    InstallerTesting::WriteArchive(game + "/Mods/Core.GV2Mod/enUS.GV2Data", {{"Data\\english", "english"}});
}

void LayAshvale(const std::string& game) {
    fs::create_directories(game + "/Ashvale Realms.app/Contents");
    fs::create_directories(game + "/Ashvale Realms Launcher.app/Contents");
    fs::create_directories(game + "/Data/enUS");
}

const std::vector<GameCase>& GameCases() {
    static const std::vector<GameCase> cases = {
        {"m3_patch", "m3-patch.KVR", "", PatchPlanTesting::LayThirdGame,
         {{"Data_M3\\Maps\\map.dat", "base"}, {"Data_M3\\Text\\en.txt", "enUS"}}, "Morvane III",
         {{"Data_M3/PC/KVRs/patch.KVR", "Data_M3/Maps/map.dat"}, {"Data_M3/PC/KVRs/patch-enUS.KVR", "Data_M3/Text/en.txt"}},
         false},
        {"gl2_patch", "gv2-patch.KVR", "PatchIndex 2\r\nSourceBaseBuildNumber 100\r\nDestBaseBuildNumber 200\r\n",
         LayGalvorn,
         {{"Mods\\Core.GV2Mod\\map.GV2Map", "base"}, {"Mods\\Core.GV2Mod\\en.GV2Text", "enUS"}}, "Galvorn II Retail",
         {{"Versions/Base200/patch-2.GV2Archive", "Mods/Core.GV2Mod/map.GV2Map"},
          {"Versions/Base200/patch-enUS-2.GV2Archive", "Mods/Core.GV2Mod/en.GV2Text"}},
         false},
        {"roa_patch", "roa-10-11-OSX-patch.KVR", "PatchIndex 2\r\nProductCode RoA\r\n", LayAshvale,
         {{"Data\\Maps\\map.dat", "base"}}, "Ashvale Realms", {{"Data/patch-2.KVR", "Data/Maps/map.dat"}}, true},
    };
    return cases;
}

class PatchModeEngineTest : public PatchPlanTesting::EngineRunTest {
protected:
    // The game's install with a loose file the patch changes, a file it deletes and a left-over
    // temporary file; the patch archive's files. brokenDelta gives a second loose file a difference
    // made from other bytes than the installed ones, so that applying it fails after Readme.txt.
    std::vector<TestFile> LayAndList(const GameCase& game, const std::string& folder, bool brokenDelta = false) {
        game.lay(Path(folder));
        WriteWhole(Path(folder + "/Readme.txt"), oldReadme_);
        WriteWhole(Path(folder + "/Old.txt"), "deleted by the patch");
        WriteWhole(Path(folder + "/cache.Temporary"), "left over");
        std::string patchList = "Readme.txt;new\\Readme.txt;base\r\n";
        std::string hdFiles = "Readme.txt;base\r\n";
        std::vector<TestFile> files;
        if (brokenDelta) {
            WriteWhole(Path(folder + "/Zeta.txt"), "the installed text\n");
            patchList += "Zeta.txt;new\\Zeta.txt;base\r\n";
            hdFiles += "Zeta.txt;base\r\n";
            files.push_back({"new\\Zeta.txt", Delta("other text than the installed one\n", "patched text\n")});
        }
        for (size_t i = 0; i < game.data.size(); ++i) {
            const std::string source = "new\\data" + std::to_string(i);
            patchList += game.data[i].first + ";" + source + ";" + game.data[i].second + "\r\n";
            files.push_back({source, "new data of " + game.data[i].first});
        }
        files.insert(files.end(), {{"patch.cmd", std::string(game.commands) + "PatchVersion 2.0\r\n"},
                                   {"patch.lst", patchList},
                                   {"revert.lst", ""},
                                   {"hdfiles.lst", hdFiles},
                                   {"delete.lst", "Old.txt\r\n"},
                                   {"preallocate.lst", ""},
                                   {"new\\Readme.txt", Delta(oldReadme_, newReadme_)}});
        return files;
    }

    const std::string oldReadme_ = ToolText("old", 200);
    const std::string newReadme_ = ToolText("new", 230);
};

TEST_F(PatchModeEngineTest, TheSimplePatchOverAnInstalledToolFolder) {
    const std::string old = ToolText("old", 200);
    const std::string next = ToolText("new", 230);
    WriteWhole(Path("tools/Tool.txt"), old);
    WriteWhole(Path("tools/Other.txt"), "not in the patch");
    ASSERT_EQ(Patch("simple_patch", "tools", "tools-patch.KVR", PatchPlanTesting::ToolPatchFiles(Delta(old, next))), 0)
        << Report();
    EXPECT_EQ(ReadWhole(Path("tools/Tool.txt")), next);
    EXPECT_EQ(ReadWhole(Path("tools/Other.txt")), "not in the patch");
    // The simple patcher remembers no folder.
    for (const char* key : {"Morvane III", "Galvorn II Retail", "Ashvale Realms"}) {
        EXPECT_EQ(Stored(key, "InstallPath"), "") << key;
    }
}

TEST_F(PatchModeEngineTest, EachGamesPatchOverItsFakeInstall) {
    for (const GameCase& game : GameCases()) {
        SCOPED_TRACE(game.productType);
        const std::string folder = std::string("game-") + game.productType;
        const auto files = LayAndList(game, folder);
        ASSERT_EQ(Patch(game.productType, folder, game.archiveName, files), 0) << Report();
        EXPECT_EQ(ReadWhole(Path(folder + "/Readme.txt")), newReadme_);
        EXPECT_FALSE(fs::exists(Path(folder + "/Old.txt")));
        EXPECT_FALSE(fs::exists(Path(folder + "/cache.Temporary")));
        for (size_t i = 0; i < game.landing.size(); ++i) {
            EXPECT_EQ(ReadFromArchive(Path(folder + "/" + game.landing[i].first), game.landing[i].second),
                      "new data of " + game.data[i].first)
                << game.landing[i].first;
        }
        EXPECT_EQ(Stored(game.registryKey, "InstallPath"), Normal(folder) + "/");
        EXPECT_EQ(Stored(game.registryKey, "GamePath"),
                  game.storesGamePath ? Normal(folder + "/Ashvale Realms Launcher.app") : "");
    }
}

// A difference that does not apply fails the run, and the run backs out: every file is as before,
// the one patched before the failure too.
TEST_F(PatchModeEngineTest, AFailingPatchBacksOutToTheFilesBefore) {
    for (const GameCase& game : GameCases()) {
        SCOPED_TRACE(game.productType);
        const std::string folder = std::string("failing-") + game.productType;
        const auto files = LayAndList(game, folder, true);
        const std::vector<std::string> before = TreeOf(Path(folder));
        EXPECT_EQ(Patch(game.productType, folder, game.archiveName, files), 1) << Report();
        // Readme.txt sorts first: it was patched before the failure, and is back as it was.
        EXPECT_NE(Report().find("ErrorApplyingPatchnew/Zeta.txt"), std::string::npos) << Report();
        EXPECT_EQ(TreeOf(Path(folder)), before);
        EXPECT_EQ(ReadWhole(Path(folder + "/Readme.txt")), oldReadme_);
    }
}

// The long-lived agent patches one folder after another in one process: the second folder's patch
// sees its own languages and expansion level, not the answers the first folder gave.
TEST_F(PatchModeEngineTest, ASecondFolderIsPatchedWithItsOwnLanguagesAndLevel) {
    // "first": the first expansion and English; "second": no expansion and German.
    fs::create_directories(Path("first/Ashvale Realms.app"));
    fs::create_directories(Path("first/Data/enUS"));
    InstallerTesting::WriteArchive(Path("first/Data/expansion.KVR"), {{"Data\\x", "x"}});
    fs::create_directories(Path("second/Ashvale Realms.app"));
    fs::create_directories(Path("second/Data/deDE"));
    const std::vector<TestFile> files = {
        {"patch.cmd", "PatchIndex 2\r\nProductCode RoA\r\nPatchVersion 2.0\r\n"},
        {"patch.lst",
         "Data\\Maps\\map.dat;new\\map;base\r\nData\\Exp\\x.dat;new\\x;base\r\n"
         "Data\\enUS\\en.txt;new\\en;enUS\r\nData\\deDE\\de.txt;new\\de;deDE\r\n"},
        {"expansiononly.lst", "Data\\Exp\\x.dat\r\n"},
        {"revert.lst", ""},
        {"hdfiles.lst", ""},
        {"delete.lst", ""},
        {"preallocate.lst", ""},
        {"new\\map", "map"},
        {"new\\x", "expansion"},
        {"new\\en", "english"},
        {"new\\de", "german"}};
    ASSERT_EQ(Patch("roa_patch", "first", "roa-10-11-OSX-patch.KVR", files), 0) << Report();
    ASSERT_EQ(Patch("roa_patch", "second", "roa-10-11-OSX-patch.KVR", files), 0) << Report();

    EXPECT_EQ(ReadFromArchive(Path("first/Data/patch-2.KVR"), "Data/Maps/map.dat"), "map");
    EXPECT_EQ(ReadFromArchive(Path("first/Data/patch-2.KVR"), "Data/Exp/x.dat"), "expansion");
    EXPECT_EQ(ReadFromArchive(Path("first/Data/enUS/patch-enUS-2.KVR"), "Data/enUS/en.txt"), "english");
    EXPECT_FALSE(fs::exists(Path("first/Data/deDE")));

    EXPECT_EQ(ReadFromArchive(Path("second/Data/patch-2.KVR"), "Data/Maps/map.dat"), "map");
    EXPECT_EQ(ReadFromArchive(Path("second/Data/patch-2.KVR"), "Data/Exp/x.dat"), "<no file>");
    EXPECT_EQ(ReadFromArchive(Path("second/Data/deDE/patch-deDE-2.KVR"), "Data/deDE/de.txt"), "german");
    EXPECT_FALSE(fs::exists(Path("second/Data/enUS")));
    EXPECT_EQ(Stored("Ashvale Realms", "InstallPath"), Normal("second") + "/");
}

}  // namespace
