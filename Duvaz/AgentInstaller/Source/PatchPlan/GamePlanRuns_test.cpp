// The second game's patch plan run by the file-list operations over a fake install: a loose file
// patched with Debian's bsdiff, new data copied into the version folder's patch archives of each
// language, the delete list and a left-over temporary file removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchRunTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::ReadFromArchive;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

class GamePlanRunTest : public PatchPlanTesting::PatchRunTest {};

TEST_F(GamePlanRunTest, TheSecondGamesPatchOverItsInstall) {
    const std::string oldReadme = PatchPlanTesting::ToolText("old", 200);
    const std::string newReadme = PatchPlanTesting::ToolText("new", 230);
    WriteWhole(Path("game/Readme.txt"), oldReadme);
    WriteWhole(Path("game/Old.txt"), "deleted by the patch");
    WriteWhole(Path("game/cache.Temporary"), "left over");
    fs::create_directories(Path("game/Mods/Core.GV2Mod"));
    InstallerTesting::WriteArchive(Path("game/Mods/Core.GV2Mod/base.GV2Data"), {{"Data\\core", "core"}});
    InstallerTesting::WriteArchive(Path("game/Mods/Core.GV2Mod/enUS.GV2Data"), {{"Data\\english", "english"}});
    const std::vector<PatchPlanTesting::TestFile> files = {
        {"patch.cmd", "PatchIndex 2\r\nSourceBaseBuildNumber 100\r\nDestBaseBuildNumber 200\r\nPatchVersion 2.0\r\n"},
        {"patch.lst",
         "Readme.txt;new\\Readme.txt;base\r\n"
         "D:Mods\\Core.GV2Mod\\gone.GV2Map;base\r\n"
         "Mods\\Core.GV2Mod\\map.GV2Map;new\\map.GV2Map;base\r\n"
         "Mods\\Core.GV2Mod\\enUS.GV2Text;new\\enUS.GV2Text;enUS\r\n"},
        {"revert.lst", ""},
        {"hdfiles.lst", "Readme.txt;base\r\n"},
        {"delete.lst", "Old.txt\r\n"},
        {"preallocate.lst", ""},
        {"new\\Readme.txt", Delta(oldReadme, newReadme)},
        {"new\\map.GV2Map", "the new map"},
        {"new\\enUS.GV2Text", "the English text"}};
    ASSERT_TRUE(PlanAndRun("gl2_patch", "gv2-patch.KVR", files)) << FirstWithCode(kInstallerError).message;
    EXPECT_EQ(FirstWithCode(kInstallerError).message, "");

    EXPECT_EQ(ReadWhole(Path("game/Readme.txt")), newReadme);
    EXPECT_FALSE(fs::exists(Path("game/Old.txt")));
    EXPECT_FALSE(fs::exists(Path("game/cache.Temporary")));
    const std::string base = Path("game/Versions/Base200/patch-2.GV2Archive");
    EXPECT_EQ(ReadFromArchive(base, "Mods/Core.GV2Mod/map.GV2Map"), "the new map");
    EXPECT_EQ(ReadFromArchive(Path("game/Versions/Base200/patch-enUS-2.GV2Archive"), "Mods/Core.GV2Mod/enUS.GV2Text"),
              "the English text");
}

}  // namespace
