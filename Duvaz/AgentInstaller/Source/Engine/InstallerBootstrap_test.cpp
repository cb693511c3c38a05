// The tome path and source folder from the tome argument, and the stale bootstrap copies beside the
// running one: scheduled for deletion depth first, never walked through a link, the running copy kept.
#include "Duvaz/AgentInstaller/Source/Engine/InstallerBootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;

// Arguments, both folders and the queue of scheduled deletions belong to the process, not to the
// fixture. TearDown puts them back so that one test's scratch paths do not turn up in the next
// test's results.
class InstallerBootstrapTest : public Testing::ScratchTest {
protected:
    void TearDown() override {
        InstallerArgs::Clear();
        SetInstallerAppFolder("");
        SetInstallerSourceFolder("");
        InstallerPlatform::TakeScheduledDeletions();
        Testing::ScratchTest::TearDown();
    }
};

TEST_F(InstallerBootstrapTest, AnExistingTomePathGivesTheTomeAndItsFolder) {
    Testing::WriteWhole(Path("disc/Installer Tome.kvr"), "x");
    SetBootstrapPaths(Path("disc/Installer Tome.kvr"));
    EXPECT_EQ(GetInstallerTomePath(), Path("disc/Installer Tome.kvr"));
    // The source folder is the tome's parent in installer form, closed by one backslash.
    EXPECT_EQ(GetInstallerSourceFolder(), ConvertToInstallerPath(Path("disc")) + "\\");
}

TEST_F(InstallerBootstrapTest, AMissingTomePathCountsOnlyWhenStreaming) {
    SetBootstrapPaths(Path("nowhere/Tome.kvr"));
    EXPECT_NE(GetInstallerTomePath(), Path("nowhere/Tome.kvr")) << "the main bundle's path stands in";
    // From here on argument 21 is set, so the path is taken without asking whether it exists.
    InstallerArgs::Set(Path("Installer.mfil").c_str(), 21);
    SetBootstrapPaths(Path("nowhere/Tome.kvr"));
    EXPECT_EQ(GetInstallerTomePath(), Path("nowhere/Tome.kvr"));
    // The argument is still set, so even an empty path is kept and the main bundle does not stand
    // in.
    SetBootstrapPaths("");
    EXPECT_EQ(GetInstallerTomePath(), "");
}

TEST_F(InstallerBootstrapTest, StaleCopiesAreScheduledDepthFirstAndLinksAreNotWalked) {
    const std::string marker = kBootstrapMarker;
    const std::string running = Path("tmp/" + marker + "running");
    // The running copy carries the marker like the stale ones, so only the check against the
    // application folder keeps it out of the list compared below.
    fs::create_directories(running + "/Installer.app");
    Testing::WriteWhole(Path("tmp/" + marker + "old/Installer.app/file"), "x");
    // Lies beside the copies but lacks the marker, so it must not be scheduled.
    Testing::WriteWhole(Path("tmp/unrelated/file"), "x");
    Testing::WriteWhole(Path("elsewhere/precious"), "x");
    // The link has the marker in its name and leads to a folder with a file in it. Walking it
    // would add a path ending in "precious" to the result and break the exact comparison.
    fs::create_directory_symlink(Path("elsewhere"), Path("tmp/" + marker + "link"));
    // The trailing slash makes the code strip it before it can find "tmp" as the folder to list.
    SetInstallerAppFolder(running + "/");
    Testing::WriteWhole(Path("disc/Tome.kvr"), "x");
    SetBootstrapPaths(Path("disc/Tome.kvr"));

    std::vector<std::string> scheduled = InstallerPlatform::TakeScheduledDeletions();
    const std::string old = Path("tmp/" + marker + "old");
    const std::vector<std::string> oldTree = {old + "/Installer.app/file", old + "/Installer.app", old};
    const std::vector<std::string> link = {Path("tmp/" + marker + "link")};
    // The two copies in whatever order the folder lists them, each depth first.
    std::vector<std::string> expected = oldTree;
    expected.insert(expected.end(), link.begin(), link.end());
    std::vector<std::string> other = link;
    other.insert(other.end(), oldTree.begin(), oldTree.end());
    // Comparing whole lists also proves that nothing else was scheduled, neither the running copy
    // nor the unrelated folder.
    EXPECT_TRUE(scheduled == expected || scheduled == other) << testing::PrintToString(scheduled);
}

TEST_F(InstallerBootstrapTest, NoMarkerInTheApplicationFolderSchedulesNothing) {
    // A stale copy does lie beside the application folder, yet "tmp/app" has no marker in its
    // path, so the search ends before anything is listed.
    Testing::WriteWhole(Path("tmp/" + std::string(kBootstrapMarker) + "old/file"), "x");
    fs::create_directories(Path("tmp/app"));
    SetInstallerAppFolder(Path("tmp/app") + "/");
    SetBootstrapPaths("");
    EXPECT_TRUE(InstallerPlatform::TakeScheduledDeletions().empty());
}

}  // namespace
