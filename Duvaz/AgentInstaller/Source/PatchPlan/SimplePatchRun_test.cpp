// The simple patcher's plan read and run by the file-list operations over a tool folder: the plan's
// own archive element must verify the patch archive it was made from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchRunTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

class SimplePatchRunTest : public PatchPlanTesting::PatchRunTest {
protected:
    // Plans the patch over the tool folder (argument 30) and runs the plan.
    bool PatchToolFolder(const std::string& delta) {
        using namespace PatchPlanTesting;
        const std::vector<TestFile> files = {{"patch.cmd", "PatchVersion Tools 2\r\n"},
                                             {"patch.lst", "Tool.txt;new\\Tool.txt;base\r\n"},
                                             {"revert.lst", ""},
                                             {"hdfiles.lst", "Tool.txt;base\r\n"},
                                             {"delete.lst", ""},
                                             {"preallocate.lst", ""},
                                             {"new\\Tool.txt", delta}};
        return PlanAndRun("simple_patch", "tools-patch.KVR", files, [&] {
            if (otherKey_) {
                // Signed with another key once the plan named the library's.
                EXPECT_TRUE(WriteFile(Path("src/tools-patch.KVR"),
                                      Sign(BuildPatchArchive(files), PatchPlanTesting::SigningKey::Other())));
            }
        });
    }

    bool otherKey_ = false;
};

TEST_F(SimplePatchRunTest, ThePlansArchiveElementVerifiesItsPatchArchive) {
    const std::string old = PatchPlanTesting::ToolText("old", 200);
    const std::string next = PatchPlanTesting::ToolText("new", 230);
    WriteWhole(Path("game/Tool.txt"), old);
    const std::string delta = Delta(old, next);
    ASSERT_FALSE(delta.empty());
    EXPECT_TRUE(PatchToolFolder(delta)) << FirstWithCode(kInstallerError).message;
    EXPECT_EQ(FirstWithCode(kInstallerError).message, "");
    EXPECT_EQ(ReadWhole(Path("game/Tool.txt")), next);
}

// A patch archive signed with another key than the library's is refused by the plan's element.
TEST_F(SimplePatchRunTest, AnArchiveOfAnotherKeyIsRefused) {
    WriteWhole(Path("game/Tool.txt"), "old");
    otherKey_ = true;
    EXPECT_FALSE(PatchToolFolder("not used"));
    EXPECT_NE(FirstWithCode(kInstallerError).message.find("tools-patch.KVR"), std::string::npos)
        << FirstWithCode(kInstallerError).message;
}

}  // namespace
