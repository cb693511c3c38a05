// "repack_into" with a container below a "target" folder, through every phase of a list run: the
// disk-space phase, in which no "target" element names its folder, only sizes the output, and the
// phases that create and write it still refuse one that leaves the install.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

namespace fs = std::filesystem;

class RepackTargetPhasesTest : public InstallerTesting::OperationsTest {
protected:
    void TearDown() override {
        InstallerState::Instance().ReleaseRepackTarget();
        OperationsTest::TearDown();
    }
    // An archive of the install copied into a container named below the install folder.
    InstallerStatus LoadCopyInto(const std::string& container) {
        InstallerTesting::WriteArchive(Path("game/data.kvr"), {{"Data\\a.txt", "alpha"}});
        return Load("<target location=\"user\"><archive origin=\"target\" path=\"data.kvr\">"
                    "<repack_into type=\"kvr\" container=\"" + container + "\">"
                    "<repack input0=\"Data\\a.txt\" to=\"Data\\a.txt\" size=\"5\"/>"
                    "</repack_into></archive></target>");
    }
};

TEST_F(RepackTargetPhasesTest, AContainerBelowTheTargetFolderIsWritten) {
    ASSERT_EQ(LoadCopyInto("Versions\\Base200\\patch.KVR").code, kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_EQ(InstallerTesting::ReadFromArchive(Path("game/Versions/Base200/patch.KVR"), "Data\\a.txt"), "alpha");
}

TEST_F(RepackTargetPhasesTest, AContainerClimbingOutIsStillRefused) {
    ASSERT_EQ(LoadCopyInto("..\\outside\\patch.KVR").code, kInstallerSuccess);
    EXPECT_FALSE(RunInstall());
    EXPECT_NE(FirstWithCode(kInstallerError).message.find("Refused path"), std::string::npos)
        << FirstWithCode(kInstallerError).message;
    EXPECT_FALSE(fs::exists(Path("outside/patch.KVR")));
}

}  // namespace
