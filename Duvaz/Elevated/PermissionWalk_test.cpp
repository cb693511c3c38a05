/*
 * Runs the permission check and the permission repair over small real folder trees and compares
 * result codes, visited paths and repairs. In the fixture's tests the access test and the three
 * repairs are replaced through SetPermissionWalkHooks by functions that take their answers from
 * one Script and record each call in it. Those functions get no context argument, so they reach
 * the script through g_script, which has to be set before the hooks go in and cleared after they
 * are out. The last test installs no hooks and looks at real file modes instead.
 */
#include "Duvaz/Elevated/PermissionWalk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Duvaz/Elevated/AdminClient.h"
#include "Duvaz/Elevated/ElevatedTestSupport.h"

namespace Duvaz {
namespace {

using namespace ElevatedTesting;

// The walk's view, scripted: the paths (relative to the root) whose access test fails, and what
// every repair answers. Records what the walk looked at and what it repaired.
struct Script {
    // Relative cuts by length alone, so this must not end in '/': with "/t/w", the path
    // "/t/w/sub/a" becomes "sub/a", while "/t/w/" would cost it the first letter.
    std::string root;
    // The empty string stands for the start folder itself.
    std::set<std::string> lacking;
    // Success is the default, so a test that does not set it sees its repairs succeed.
    int32_t repairResult = Admin::kResultSucceeded;
    // In the order of the access tests, with repeats kept, so a test can count visits and ask
    // where the walk ended.
    std::vector<std::string> checked;
    // One entry is the kind, a blank and the relative path; a repair of the start folder reads
    // "folder " with nothing behind the blank.
    std::vector<std::string> repaired;

    std::string Relative(const std::string& path) const {
        std::string relative = path.size() > root.size() ? path.substr(root.size() + 1) : "";
        // A folder may be passed with or without its closing '/'; both forms have to match the
        // same entry of lacking.
        while (!relative.empty() && relative.back() == '/') {
            relative.pop_back();
        }
        return relative;
    }
};
// Not owned. The hooks use it without a null test, so they may only be installed while a fixture
// is alive.
Script* g_script = nullptr;

// The answer depends on the script alone, never on the real mode of the entry, so the outcome is
// the same for whatever user runs the tests.
bool ScriptedAccess(const char* path, uint32_t flags) {
    // Read, write and search for folders; read and write for these files, which are data.
    struct stat status;
    // stat follows links, so a link to a folder is expected to be tested with the folder flags.
    const bool folder = ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
    EXPECT_EQ(flags, folder ? 7u : 3u) << path;
    const std::string relative = g_script->Relative(path);
    g_script->checked.push_back(relative);
    return g_script->lacking.count(relative) == 0;
}
// The call is recorded before the answer is given, so failed and declined repairs are listed too.
// The path stays in lacking: a scripted repair changes neither the disk nor later access tests.
int32_t ScriptedRepair(const std::string& kind, const std::string& path) {
    g_script->repaired.push_back(kind + " " + g_script->Relative(path));
    return g_script->repairResult;
}
int32_t RepairFolder(const std::string& path, const std::string& installFolder) {
    EXPECT_EQ(g_script->root, installFolder) << "the repair names the folder the walk started on";
    return ScriptedRepair("folder", path);
}
int32_t RepairFile(const std::string& path, const std::string& installFolder) {
    EXPECT_EQ(g_script->root, installFolder);
    return ScriptedRepair("file", path);
}
int32_t RepairAttributes(const std::string& path, uint32_t attributes) {
    EXPECT_EQ(attributes, 32u);
    return ScriptedRepair("attributes", path);
}
// Filled by position: access test, folder repair, file repair, attributes. It lives at namespace
// scope, so its address stays valid for as long as the hooks are installed.
const PermissionWalkHooks kScriptedHooks = {&ScriptedAccess, &RepairFolder, &RepairFile, &RepairAttributes};

class PermissionWalkTest : public ::testing::Test {
protected:
    // The hooks go in last, once the root and g_script that they read are in place.
    void SetUp() override {
        LogFolder();
        script_.root = scratch_.Path();
        g_script = &script_;
        SetPermissionWalkHooks(&kScriptedHooks);
    }
    // The reverse order of SetUp. Hooks left installed would run through a null g_script in
    // whatever test walks next.
    void TearDown() override {
        SetPermissionWalkHooks(nullptr);
        g_script = nullptr;
    }
    bool Checked(const std::string& relative) const {
        return std::find(script_.checked.begin(), script_.checked.end(), relative) != script_.checked.end();
    }

    ScratchFolder scratch_;
    Script script_;
};

// One tree serves all rows, as the scripted repairs change nothing on disk. The answers 3, 4 and
// the unknown 9 let the walk go on; 0, -1, 1 and 2 for the start folder end it. So a 4 there gives
// the folder access code and "sub/a" is still visited, while a 1 gives the declined code and
// neither "sub/a" nor "top" is looked at.
TEST_F(PermissionWalkTest, RepairResultsGiveTheirCodes) {
    MakeTree(scratch_.Path(), {"sub/", "sub/a", "sub/b", "top"});
    const struct {
        const char* what;
        std::set<std::string> lacking;
        int32_t repair;
        int32_t code;
        bool walksOn;  // the entries below a lacking start folder are still visited
        std::vector<std::string> repaired;
    } cases[] = {
        {"all good", {}, 3, 0, true, {}},
        {"a file repaired", {"sub/a"}, 3, 0, true, {"file sub/a"}},
        {"a folder repaired", {"sub"}, 3, 0, true, {"folder sub"}},
        {"the repair failed", {"sub/a"}, 4, kPermissionFileAccess, true, {"file sub/a"}},
        {"a folder's repair failed", {""}, 4, kPermissionFolderAccess, true, {"folder "}},
        {"not delivered", {""}, 0, kPermissionNotDelivered, false, {"folder "}},
        {"bad mode", {""}, -1, kPermissionNotDelivered, false, {"folder "}},
        {"declined", {""}, 1, kPermissionDeclined, false, {"folder "}},
        {"no elevation", {""}, 2, kPermissionUnavailable, false, {"folder "}},
        {"an unknown result", {""}, 9, 0, true, {"folder "}},
    };
    for (const auto& c : cases) {
        script_.lacking = c.lacking;
        script_.repairResult = c.repair;
        // Paths left from the row before would make Checked true in the rows where the walk has to
        // end early.
        script_.checked.clear();
        script_.repaired.clear();
        EXPECT_EQ(FixPermissionsIfExists(scratch_.Path().c_str(), 10), c.code) << c.what;
        EXPECT_EQ(script_.repaired, c.repaired) << c.what;
        // One entry inside a subfolder and one directly in the start folder, so that both levels
        // are seen to be reached or left out.
        EXPECT_EQ(Checked("sub/a"), c.walksOn) << c.what;
        EXPECT_EQ(Checked("top"), c.walksOn) << c.what;
    }
}

// Each round makes exactly one path fail. As the last path tested must be that one, nothing was
// tested after it.
TEST_F(PermissionWalkTest, TheCheckStopsAtTheFirstProblemAndRepairsNothing) {
    MakeTree(scratch_.Path(), {"sub/", "sub/a"});
    for (const auto& [lacking, code] : std::vector<std::pair<std::string, int32_t>>{
             {"", kPermissionFolderAccess}, {"sub", kPermissionFolderAccess}, {"sub/a", kPermissionFileAccess}}) {
        script_.lacking = {lacking};
        script_.checked.clear();
        EXPECT_FALSE(CheckPermissionsIfExists(scratch_.Path().c_str(), 10)) << lacking;
        EXPECT_EQ(script_.checked.back(), lacking) << "stopped there";
        EXPECT_EQ(FixPermissionsIfExists(scratch_.Path().c_str(), 10) == 0, true) << "the fix repairs it";
    }
    // The list is not cleared between rounds, so three entries mean one repair from each fix and
    // none from the checks.
    EXPECT_TRUE(script_.repaired.size() == 3);
    script_.lacking.clear();
    EXPECT_TRUE(CheckPermissionsIfExists(scratch_.Path().c_str(), 10));
}

TEST_F(PermissionWalkTest, DepthFilterLinksAndStartPaths) {
    std::string deep;
    // Gives "d1/d2/.../d12/", two levels past the limit of 10 used below, so that the folder at
    // the limit has contents which must stay unvisited.
    for (int level = 1; level <= 12; ++level) {
        deep += "d" + std::to_string(level) + "/";
    }
    MakeTree(scratch_.Path(), {deep, "d1/d2/d3/d4/d5/d6/d7/d8/d9/f9", "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/f10",
                               "a.log", "b.DS_Store", "c.LOCK", "x.log/", "x.log/inside", "linked/", "linked/far"});
    fs::create_directory_symlink(scratch_ / "linked", scratch_ / "d1/link");
    // A second scratch folder, outside the start folder; a link to its folder and one to its file
    // are put into d1.
    ScratchFolder outside;
    MakeTree(outside.Path(), {"docs/", "docs/secret"});
    fs::create_directory_symlink(outside / "docs", scratch_ / "d1/out");
    fs::create_symlink(outside / "docs/secret", scratch_ / "d1/outfile");
    // Depth counts from the start folder: d1 is level 1, d9 level 9, f9 and d10 level 10, f10 and
    // d11 level 11. Level 10 is still tested, but d10 is not opened.
    EXPECT_EQ(FixPermissionsIfExists(scratch_.Path().c_str(), 10), 0);
    EXPECT_TRUE(Checked("")) << "the start folder itself";
    EXPECT_TRUE(Checked("d1/d2/d3/d4/d5/d6/d7/d8/d9/f9")) << "ten levels below";
    EXPECT_TRUE(Checked("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10")) << "tested, not entered";
    EXPECT_FALSE(Checked("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/f10")) << "eleven levels below";
    EXPECT_FALSE(Checked("d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11"));
    EXPECT_FALSE(Checked("a.log"));
    EXPECT_FALSE(Checked("b.DS_Store"));
    EXPECT_TRUE(Checked("c.LOCK")) << "streaming storage is off";
    EXPECT_TRUE(Checked("x.log")) << "folders are never skipped";
    EXPECT_TRUE(Checked("x.log/inside"));
    // Once through "linked" and once through "d1/link", both recorded under the resolved path.
    EXPECT_EQ(std::count(script_.checked.begin(), script_.checked.end(), "linked/far"), 2)
        << "a linked folder inside is walked as a folder, under its own path";
    // Looks for the target's name and for the link's own name; "d1/out" also matches "d1/outfile".
    for (const std::string& path : script_.checked) {
        EXPECT_EQ(path.find("secret"), std::string::npos) << "a link out of the start folder is not followed";
        EXPECT_EQ(path.find("d1/out"), std::string::npos) << path;
    }

    // The ending is compared without regard to letter case and includes its dot, so a bare "log"
    // is not skipped.
    EXPECT_TRUE(PermissionWalkSkipFilter("Game.LOG"));
    EXPECT_FALSE(PermissionWalkSkipFilter("log"));
    EXPECT_FALSE(PermissionWalkSkipFilter("game.lock"));

    // Emptied so that the last line of this group can show that a file or a missing path as start
    // gets no access test at all.
    script_.checked.clear();
    EXPECT_EQ(FixPermissionsIfExists((scratch_ / "a.log").c_str(), 10), 0) << "a file is left alone";
    EXPECT_EQ(FixPermissionsIfExists((scratch_ / "missing").c_str(), 10), 0);
    EXPECT_TRUE(CheckPermissionsIfExists((scratch_ / "missing").c_str(), 10));
    EXPECT_TRUE(script_.checked.empty());

    // A filter of the caller's own replaces the default.
    auto skipEverything = [](const char*) { return true; };
    // The default filter lets "c.LOCK" through, so its absence shows that the given filter was
    // used; "d1" is tested all the same, because filters do not apply to folders.
    EXPECT_EQ(FixPermissionsIfExists(scratch_.Path().c_str(), 1, skipEverything), 0);
    EXPECT_FALSE(Checked("c.LOCK"));
    EXPECT_TRUE(Checked("d1"));
}

// Uses the real access test and real repairs. "tool" and "file" start with the same mode, 0644,
// and differ in what they hold: the "#!" line makes "tool" a program. The modes are set outright
// so that the umask has no say in the result.
TEST(PermissionWalk, RepairsHereWhatTheUserMayRepair) {
    LogFolder();
    ScratchFolder scratch;
    MakeTree(scratch.Path(), {"data/", "data/file", "data/run"});
    std::ofstream(scratch / "data/tool") << "#!/bin/sh\n";
    ::chmod((scratch / "data/file").c_str(), 0644);  // data: read and write are all it needs
    ::chmod((scratch / "data/tool").c_str(), 0644);  // a program that cannot run: the access test fails
    ::chmod((scratch / "data/run").c_str(), 0777);
    ::chmod((scratch / "data").c_str(), 0755);
    EXPECT_FALSE(CheckPermissionsIfExists(scratch.Path().c_str(), 10));
    EXPECT_EQ(FixPermissionsIfExists(scratch.Path().c_str(), 10), 0);
    EXPECT_EQ(ModeOf(scratch / "data/tool"), 0755u) << "a program runs, for everyone, written by its owner";
    EXPECT_EQ(ModeOf(scratch / "data/file"), 0644u) << "data is never made runnable";
    EXPECT_EQ(ModeOf(scratch / "data/run"), 0777u) << "what had access is left as it is";
    EXPECT_TRUE(CheckPermissionsIfExists(scratch.Path().c_str(), 10)) << "one repair is enough";
    ::chmod((scratch / "data/tool").c_str(), 0400);
    // The result is the same 0755 from 0400 as it was from 0644, so it does not depend on which
    // bits were missing.
    EXPECT_EQ(FixPermissionsIfExists(scratch.Path().c_str(), 10), 0);
    EXPECT_EQ(ModeOf(scratch / "data/tool"), 0755u) << "no write access for the group or others";
}

}  // namespace
}  // namespace Duvaz
