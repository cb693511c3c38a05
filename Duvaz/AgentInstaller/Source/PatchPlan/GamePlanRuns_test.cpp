// Each game's patch plan run by the file-list operations over a fake install: a loose file patched
// with Debian's bsdiff, new data copied into the game's patch archives of each language, the delete
// list and a left-over temporary file removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchRunTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::ReadFromArchive;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

// LayAndList lays the loose files and returns the patch's own files, PlanAndRun makes and runs the
// plan, and ExpectCommonResults checks what the three games have in common. A test therefore adds
// just its own archives, commands and the places where the new data should land.
class GamePlanRunTest : public PatchPlanTesting::PatchRunTest {
protected:
    // The install's loose file, a file the patch deletes and a left-over temporary file; the lists
    // of a patch that patches the loose file on disk, deletes the other and copies in the new data
    // of the names given (each "<name>;<language>" takes "new data of <name>"), then the further lines.
    std::vector<PatchPlanTesting::TestFile> LayAndList(const std::string& commands,
                                                       const std::vector<std::pair<std::string, std::string>>& data,
                                                       const std::string& morePatchLines = "") {
        WriteWhole(Path("game/Readme.txt"), oldReadme_);
        WriteWhole(Path("game/Old.txt"), "deleted by the patch");
        WriteWhole(Path("game/cache.Temporary"), "left over");
        // The first patch line is the loose Readme.txt, whose source is the delta added below.
        // Lines have the form target;source;language and end in a carriage return and a line feed.
        std::string patchList = "Readme.txt;new\\Readme.txt;base\r\n";
        std::vector<PatchPlanTesting::TestFile> files;
        for (size_t i = 0; i < data.size(); ++i) {
            // Sources are numbered, so two targets can't collide: the first pair is read from
            // new\data0, the second from new\data1. The content names its target, which shows up
            // data that landed under the wrong name.
            const std::string source = "new\\data" + std::to_string(i);
            patchList += data[i].first + ";" + source + ";" + data[i].second + "\r\n";
            files.push_back({source, "new data of " + data[i].first});
        }
        // Readme.txt is also named in hdfiles.lst, which is what marks it as a loose file. The
        // game's own commands come before PatchVersion, so they must end with a line break.
        files.insert(files.end(), {{"patch.cmd", commands + "PatchVersion 2.0\r\n"},
                                   {"patch.lst", patchList + morePatchLines},
                                   {"revert.lst", ""},
                                   {"hdfiles.lst", "Readme.txt;base\r\n"},
                                   {"delete.lst", "Old.txt\r\n"},
                                   {"preallocate.lst", ""},
                                   {"new\\Readme.txt", Delta(oldReadme_, newReadme_)}});
        return files;
    }
    void ExpectCommonResults() {
        // An empty message here means that no status with the error code was reported; if there
        // was one, its text appears in the test output.
        EXPECT_EQ(FirstWithCode(kInstallerError).message, "");
        EXPECT_EQ(ReadWhole(Path("game/Readme.txt")), newReadme_);
        EXPECT_FALSE(fs::exists(Path("game/Old.txt")));
        EXPECT_FALSE(fs::exists(Path("game/cache.Temporary")));
    }

    const std::string oldReadme_ = PatchPlanTesting::ToolText("old", 200);
    const std::string newReadme_ = PatchPlanTesting::ToolText("new", 230);
};

// The two enUS archives are laid before the run, and the enUS data is then expected in
// patch-enUS.KVR, apart from the base data in patch.KVR.
TEST_F(GamePlanRunTest, TheThirdGamesPatchOverItsInstall) {
    fs::create_directories(Path("game/Data_M3/PC/KVRs"));
    for (const char* name : {"enUS_Text.KVR", "enUS_Audio.KVR"}) {
        InstallerTesting::WriteArchive(Path("game/Data_M3/PC/KVRs/") + name, {{"Data\\x", "x"}});
    }
    const auto files = LayAndList("", {{"Data_M3\\Maps\\map.dat", "base"}, {"Data_M3\\Text\\en.txt", "enUS"}});
    ASSERT_TRUE(PlanAndRun("m3_patch", "m3-patch.KVR", files)) << FirstWithCode(kInstallerError).message;
    ExpectCommonResults();
    // The list names the file with backslashes, while the archive is read with forward slashes;
    // the content still holds the backslashes, as it was made from the listed name.
    EXPECT_EQ(ReadFromArchive(Path("game/Data_M3/PC/KVRs/patch.KVR"), "Data_M3/Maps/map.dat"),
              "new data of Data_M3\\Maps\\map.dat");
    EXPECT_EQ(ReadFromArchive(Path("game/Data_M3/PC/KVRs/patch-enUS.KVR"), "Data_M3/Text/en.txt"),
              "new data of Data_M3\\Text\\en.txt");
}

// PatchIndex 2 shows in the name of the archive that is read back, patch-2.KVR. The enUS folder is
// created beforehand, and the check of archived data is made on the base file.
TEST_F(GamePlanRunTest, TheOnlineGamesPatchOverItsInstall) {
    fs::create_directories(Path("game/Data/enUS"));
    const auto files = LayAndList("PatchIndex 2\r\nProductCode RoA\r\n",
                                  {{"Data\\Maps\\map.dat", "base"}, {"Data\\enUS\\en.txt", "enUS"}});
    ASSERT_TRUE(PlanAndRun("roa_patch", "roa-10-11-OSX-patch.KVR", files)) << FirstWithCode(kInstallerError).message;
    ExpectCommonResults();
    EXPECT_EQ(ReadFromArchive(Path("game/Data/patch-2.KVR"), "Data/Maps/map.dat"), "new data of Data\\Maps\\map.dat");
}

// The commands go from base build 100 to 200, and the new archives are expected under
// Versions/Base200, a folder the test doesn't create. PatchIndex 2 ends both names: patch-2 for
// base and patch-enUS-2 for the language.
TEST_F(GamePlanRunTest, TheSecondGamesPatchOverItsInstall) {
    fs::create_directories(Path("game/Mods/Core.GV2Mod"));
    InstallerTesting::WriteArchive(Path("game/Mods/Core.GV2Mod/base.GV2Data"), {{"Data\\core", "core"}});
    InstallerTesting::WriteArchive(Path("game/Mods/Core.GV2Mod/enUS.GV2Data"), {{"Data\\english", "english"}});
    // The extra line starts with D: and names a map that the test never lays in the install; the
    // run must still finish without an error.
    const auto files =
        LayAndList("PatchIndex 2\r\nSourceBaseBuildNumber 100\r\nDestBaseBuildNumber 200\r\n",
                   {{"Mods\\Core.GV2Mod\\map.GV2Map", "base"}, {"Mods\\Core.GV2Mod\\en.GV2Text", "enUS"}},
                   "D:Mods\\Core.GV2Mod\\gone.GV2Map;base\r\n");
    ASSERT_TRUE(PlanAndRun("gl2_patch", "gv2-patch.KVR", files)) << FirstWithCode(kInstallerError).message;
    ExpectCommonResults();
    EXPECT_EQ(ReadFromArchive(Path("game/Versions/Base200/patch-2.GV2Archive"), "Mods/Core.GV2Mod/map.GV2Map"),
              "new data of Mods\\Core.GV2Mod\\map.GV2Map");
    EXPECT_EQ(ReadFromArchive(Path("game/Versions/Base200/patch-enUS-2.GV2Archive"), "Mods/Core.GV2Mod/en.GV2Text"),
              "new data of Mods\\Core.GV2Mod\\en.GV2Text");
}

}  // namespace
