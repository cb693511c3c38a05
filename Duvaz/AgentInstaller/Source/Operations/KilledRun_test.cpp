// A runner killed by SIGKILL in the middle of its execute phase: what it leaves in the install is
// only what was there before or the conflict manager's working names, nothing outside changes, and
// the next run goes through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Duvaz/AgentInstaller/Source/Script/InstallJournal.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::WriteWhole;

class KilledRunTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        fs::create_directories(Path("game/Gone/Deeper"));
        WriteWhole(Path("game/Gone/Deeper/inner.txt"), "inner");
        WriteWhole(Path("game/old.txt"), "old");
        WriteWhole(Path("game/keep.txt"), "keep");
        fs::create_symlink(Path("outside"), Path("game/out"));
        before_ = TreeOf(Path("game"));
    }
    std::string List() const {
        return "<target location=\"user\"><create_folder path=\"New\"/><create_folder path=\"New\\Sub\"/>"
               "<delete path=\"old.txt\"/><delete type=\"recursive_folder\" path=\"Gone\"/>"
               "<delete path=\"out\\precious.txt\" optional=\"1\"/></target>";
    }
    bool WasThereBefore(const std::string& entry) const {
        return std::find(before_.begin(), before_.end(), entry) != before_.end();
    }

    std::vector<std::string> before_;
};

TEST_F(KilledRunTest, OnlyOldObjectsOrWorkingNamesStayAndARerunGoesThrough) {
    // The path check refuses the link's file first; without it the list is the install's own.
    ASSERT_EQ(Load(List()).code, kInstallerSuccess);
    EXPECT_FALSE(RunInstall());
    InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
    InstallerEngine::ResetBackout();
    const std::string list = ReplaceAll(List(), "<delete path=\"out\\precious.txt\" optional=\"1\"/>", "");
    ASSERT_EQ(Load(list).code, kInstallerSuccess);
    ASSERT_TRUE(RunInstallUntilPausedThenKill()) << "the run never reached its execute phase";

    size_t workingNames = 0;
    for (const std::string& entry : TreeOf(Path("game"))) {
        const bool working = entry.find(".temp") != std::string::npos || entry.find(".Trash") != std::string::npos;
        workingNames += working ? 1 : 0;
        EXPECT_TRUE(WasThereBefore(entry) || working) << "left by the killed run: " << entry;
    }
    EXPECT_GT(workingNames, 0u) << "the kill came before the run changed anything";

    // The next run puts the killed one's changes back and goes through.
    InstallJournal::Reset();
    InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
    InstallerEngine::ResetBackout();
    ASSERT_EQ(Load(list).code, kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    EXPECT_EQ(TreeOf(Path("game")),
              (std::vector<std::string>{"New/", "New/Sub/", "keep.txt=keep", "out->" + Path("outside")}));
}

// The program that ran the killed run is gone with it and no next run of the same install may come:
// the next start puts the journal back on its own, and leaves the journal of a live run alone.
TEST_F(KilledRunTest, AStartPutsBackTheRunOfAProcessThatIsGone) {
    const std::string list = ReplaceAll(List(), "<delete path=\"out\\precious.txt\" optional=\"1\"/>", "");
    InstallerTesting::BeginConflictManagerRun(InstallerState::Instance().userPath, Path("journals"));
    InstallerEngine::ResetBackout();
    ASSERT_EQ(Load(list).code, kInstallerSuccess);
    ASSERT_TRUE(RunInstallUntilPausedThenKill()) << "the run never reached its execute phase";
    const std::string journal = InstallJournal::PathFor(InstallerState::Instance().userPath);
    ASSERT_TRUE(fs::exists(journal));
    ASSERT_NE(TreeOf(Path("game")), before_);

    // A journal headed by this live process is a run going on.
    const std::string live = Path("journals") + "/00000000000000aa.txt";
    WriteWhole(live, "P " + std::to_string(getpid()) + "\nC " + Path("game") + "/live.temp\n");
    WriteWhole(Path("game/live.temp"), "live");

    EXPECT_EQ(InstallJournal::RecoverAbandoned(), 1u);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_TRUE(fs::exists(live));
    fs::remove(live);
    fs::remove(Path("game/live.temp"));
    EXPECT_EQ(TreeOf(Path("game")), before_);
    EXPECT_EQ(InstallJournal::RecoverAbandoned(), 0u);
}

}  // namespace
