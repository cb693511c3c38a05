// Whole plans of each game's patcher, byte for byte against golden files (CR LF): the third game's
// and the simple patcher's, the second game's and the online game's, each over a fake install and a
// patch archive signed by our writer, with the lists that fill every section: deletes, preallocation,
// left-over temporary files, partial archives, patch notes, delete markers, files on disk, a revert
// of an older version folder, and entries that fill more than one pass of an archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Products/AshvalePatcher.h"
#include "Duvaz/AgentInstaller/Source/Products/GalvornPatcher.h"
#include "Duvaz/AgentInstaller/Source/Products/GamePatcherTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Products/MorvaneProducts.h"

namespace {

namespace fs = std::filesystem;
using namespace PatchPlanTesting;

// Many lines of one list: "<prefix><n><suffix>\r\n" for n from 0.
std::string ManyLines(int count, const std::string& prefix, const std::string& suffix) {
    std::string text;
    for (int n = 0; n < count; ++n) {
        text += prefix + std::to_string(n) + suffix + "\r\n";
    }
    return text;
}

class GamePlansTest : public GamePlanTest {
protected:
    // The plan of the patcher over the fixture, its key and folders as fixed tokens.
    std::string PlanOf(PatcherSpecific& patcher) {
        KVRArchive tome;
        const InstallerStatus status = patcher.Prepare(tome);
        EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
        return MaskPublicKey(Normalized(Plan()));
    }
    // What every game's patch finds besides its own data: notes, a file the patch deletes, a
    // left-over temporary file, and a loose file patched on disk.
    void LayCommonFiles() {
        // The installer's own archive carries the notes.
        OpenArchive("tome.KVR", {{"Patch.html", "<html>notes</html>"}, {"patch-enUS.txt", "English notes"}});
        Touch(game_ + "Old.txt");
        Touch(game_ + "cache.Temporary");
        Touch(game_ + "Readme.txt");
    }
    // The lists every game's patch carries; the game adds its own commands and names.
    static std::vector<TestFile> CommonLists(const std::string& commands, const std::string& patchList,
                                             const std::string& hardDiskList) {
        return {{"patch.cmd", "PatchVersion Patch 2.0 <&>\r\n" + commands},
                {"patch.lst", "Readme.txt;new\\Readme.txt;base\r\n" + patchList},
                {"hdfiles.lst", "Readme.txt;base\r\n" + hardDiskList},
                {"delete.lst", "Old.txt\r\nmissing.txt\r\n"},
                {"preallocate.lst", "Data\\big.dat;base;5000000000;1\r\n"},
                {"new\\Readme.txt", "new readme"}};
    }
};

TEST_F(GamePlansTest, TheThirdGameAndTheSimplePatcher) {
    LayCommonFiles();
    Touch(game_ + "Data_M3/PC/KVRs/enUS_Text.KVR");
    Touch(game_ + "Data_M3/PC/KVRs/enUS_Audio.KVR");
    std::vector<TestFile> files = CommonLists("",
                                              "D:Data_M3\\PC\\KVRs\\gone.dat;base\r\n" +
                                                  ManyLines(150, "Data_M3\\Maps\\map", ".dat;new\\map.dat;base") +
                                                  "Data_M3\\PC\\KVRs\\enUS_Text.KVR;new\\text.KVR;enUS\r\n",
                                              "");
    files.insert(files.end(), {{"new\\map.dat", "map patch"}, {"new\\text.KVR", "text patch"}});
    PutPatch("m3-patch.KVR", files);
    Touch(Path("src/m3-partial-1.KVR"));
    Touch(Path("src/m3-partial-2.KVR"));

    M3PatcherSpecific game;
    ExpectGolden("plan-third-game.txt", PlanOf(game));
    // The simple patcher plans as the third game does; a second plan of the process is a fresh one.
    SimplePatcherSpecific simple;
    ExpectGolden("plan-third-game.txt", PlanOf(simple));
}

TEST_F(GamePlansTest, TheSecondGame) {
    LayCommonFiles();
    Touch(game_ + "Mods/Core.GV2Mod/base.GV2Data");
    Touch(game_ + "Mods/Core.GV2Mod/enUS.GV2Data");
    Touch(game_ + "Vantora/Vantora.KVR");
    Touch(game_ + "Campaigns/Tessel.GV2Campaign/Base.GV2Assets");
    Touch(game_ + "Support/Old.dat");
    fs::create_directories(game_ + "Mods/Core.GV2Mod");
    ASSERT_TRUE(WriteFile(game_ + "Mods/Core.GV2Mod/Base-OSX.KVR",
                          BuildPatchArchive({{"Versions\\Base100\\Support\\Old.dat", "old"}})));
    std::vector<TestFile> files = CommonLists(
        "PatchIndex 2\r\nAllowPatchSplitting\r\nSourceBaseBuildNumber 100\r\nDestBaseBuildNumber 200\r\n",
        "D:Mods\\Core.GV2Mod\\gone.GV2Data;base\r\n" +
            ManyLines(150, "Mods\\Core.GV2Mod\\map", ".GV2Map;new\\map.GV2Map;base") +
            "Mods\\Core.GV2Mod\\enUS.GV2Data;new\\enUS.GV2Data;enUS\r\n"
            "Versions\\Base100\\Support\\Old.dat;new\\Old.dat;base;Support\\Old.dat\r\n",
        "Support\\Old.dat;base\r\n");
    files.insert(files.end(), {{"revert.lst", "Versions\\Base100\\Support\\Old.dat;base\r\n"},
                               {"new\\map.GV2Map", "map patch"},
                               {"new\\enUS.GV2Data", "locale patch"},
                               {"new\\Old.dat", "old patch"}});
    PutPatch("gv2-patch.KVR", files);
    Touch(Path("src/gv2-partial-1.KVR"));

    GV2PatcherSpecific game;
    ExpectGolden("plan-second-game.txt", PlanOf(game));
}

TEST_F(GamePlansTest, TheOnlineGame) {
    LayCommonFiles();
    fs::create_directories(game_ + "Data/enUS");
    Touch(game_ + "Data/enUS/Readme.txt");
    std::vector<TestFile> files = CommonLists(
        "PatchIndex 2\r\nAllowPatchSplitting\r\nProductCode RoA\r\nMigrationPatch 2\r\n",
        "D:Data\\gone.KVR;base\r\n" + ManyLines(150, "Data\\Maps\\map", ".dat;new\\map.dat;base") +
            "Data\\enUS\\Readme.txt;new\\enReadme.txt;enUS\r\n",
        "Data\\enUS\\Readme.txt;enUS\r\n");
    files.insert(files.end(), {{"migrate.lst", "Data\\enUS\\locale.KVR;enUS;5000000000;kvrcopy;0\r\n"},
                               {"new\\map.dat", "map patch"},
                               {"new\\enReadme.txt", "locale readme"}});
    PutPatch("roa-10-11-OSX-patch.KVR", files);
    Touch(Path("src/roa-10-11-partial-1.KVR"));

    RoAPatcherSpecific game;
    ExpectGolden("plan-online-game.txt", PlanOf(game));
}

}  // namespace
