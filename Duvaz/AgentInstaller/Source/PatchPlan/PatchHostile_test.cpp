// Hostile patches through RunInstaller: archives that do not verify, lists and commands that name
// places outside the install, a linked temporary folder and a missing patch archive each end the run
// with a clear error before any plan runs; the install and the tree outside it stay as they were.
// Two plans made one after the other in one process are the plans each makes on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/EngineRunTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::TreeOf;
using PatchPlanTesting::SigningKey;
using PatchPlanTesting::TestFile;
using PatchPlanTesting::ToolText;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

constexpr char kArchiveName[] = "m3-patch.KVR";

class PatchHostileTest : public PatchPlanTesting::EngineRunTest {
protected:
    // The third game's install with a loose file a good patch would change.
    void LayGame(const std::string& folder) {
        PatchPlanTesting::LayThirdGame(Path(folder));
        WriteWhole(Path(folder + "/Readme.txt"), oldReadme_);
        WriteWhole(Path(folder + "/Old.txt"), "deleted by a good patch");
    }
    // A good patch's files; each entry of replaced takes the place of the file of its name.
    std::vector<TestFile> Files(const std::map<std::string, std::string>& replaced = {}) {
        std::vector<TestFile> files = {{"patch.cmd", "PatchVersion 2.0\r\n"},
                                       {"patch.lst", "Readme.txt;new\\Readme.txt;base\r\n"
                                                     "Data_M3\\Maps\\map.dat;new\\map;base\r\n"},
                                       {"revert.lst", ""},
                                       {"hdfiles.lst", "Readme.txt;base\r\n"},
                                       {"delete.lst", "Old.txt\r\n"},
                                       {"preallocate.lst", ""},
                                       {"new\\Readme.txt", Delta(oldReadme_, newReadme_)},
                                       {"new\\map", "new map"}};
        for (TestFile& file : files) {
            const auto replacement = replaced.find(file.name);
            if (replacement != replaced.end()) {
                file.data = replacement->second;
            }
        }
        return files;
    }
    // The archive bytes of the files with the tome's tables, signed with the key (null: unsigned).
    static PatchPlanTesting::Bytes Archive(std::vector<TestFile> files, const SigningKey* key) {
        const std::vector<TestFile> tables = TomeTables();
        files.insert(files.end(), tables.begin(), tables.end());
        if (key != nullptr) {
            return SignedTome(files, *key);
        }
        Zentrova::Kevra::Testing::Layout layout;
        layout.listfile = true;
        return Zentrova::Kevra::Testing::BuildArchive(files, layout);
    }
    // A run whose error must name the fragment: 1, the install as before, no plan run.
    void ExpectRefused(const std::string& folder, const std::string& fragment) {
        const std::vector<std::string> before = TreeOf(Path(folder));
        EXPECT_EQ(RunPatch("m3_patch"), 1) << Report();
        EXPECT_NE(Report().find(fragment), std::string::npos) << Report();
        EXPECT_EQ(TreeOf(Path(folder)), before);
        EXPECT_EQ(ReadWhole(Path(folder + "/Readme.txt")), oldReadme_);
    }

    const std::string oldReadme_ = ToolText("old", 200);
    const std::string newReadme_ = ToolText("new", 230);
};

TEST_F(PatchHostileTest, ArchivesListsAndCommandsThatAreRefused) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> replaced;
        const SigningKey* key;  // null: unsigned; else the library's or another key
        const char* fragment;   // in the run's error
    };
    const SigningKey* const library = &PatchRunTest::Key();
    const Case cases[] = {
        {"unsigned", {}, nullptr, kArchiveName},
        {"re-signed", {}, &SigningKey::Other(), kArchiveName},
        {"parent in the patch list", {{"patch.lst", "..\\..\\x;new\\map;base\r\n"}}, library,
         "Refused path \"..\\..\\x\" in patch.lst line 1"},
        {"parent to the sentinel", {{"patch.lst", "..\\outside\\precious.txt;new\\map;base\r\n"}}, library,
         "in patch.lst line 1"},
        {"absolute in the patch list", {{"patch.lst", "/etc/x;new\\map;base\r\n"}}, library,
         "Refused path \"/etc/x\" in patch.lst line 1"},
        {"parent in the delete list", {{"delete.lst", "Old.txt\r\n..\\..\\x\r\n"}}, library,
         "Refused path \"..\\..\\x\" in delete.lst line 2"},
        {"absolute in the delete list", {{"delete.lst", "/etc/x\r\n"}}, library,
         "Refused path \"/etc/x\" in delete.lst line 1"},
        {"absolute on disk", {{"hdfiles.lst", "/etc/x;base\r\n"}}, library, "Refused path \"/etc/x\" in hdfiles.lst"},
        {"a launcher outside", {{"patch.cmd", "PatchVersion 2.0\r\nSetLauncher /bin/sh\r\n"}}, library,
         "Refused path \"/bin/sh\" in patch.cmd line 2"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "game" + std::to_string(n++);
        LayGame(folder);
        ASSERT_TRUE(PatchPlanTesting::WriteFile(Path(std::string("src/") + kArchiveName), Archive(Files(c.replaced), c.key)));
        SetPatchArguments(folder, kArchiveName);
        ExpectRefused(folder, c.fragment);
    }
    // The same install and a good patch: the fixture itself is no failure.
    LayGame("good");
    ASSERT_TRUE(PatchPlanTesting::WriteFile(Path(std::string("src/") + kArchiveName), Archive(Files(), library)));
    SetPatchArguments("good", kArchiveName);
    ASSERT_EQ(RunPatch("m3_patch"), 0) << Report();
    EXPECT_EQ(ReadWhole(Path("good/Readme.txt")), newReadme_);
    EXPECT_FALSE(fs::exists(Path("good/Old.txt")));
}

// The agent names a patch archive that is not there: the tome alone opens nothing to patch from.
TEST_F(PatchHostileTest, NoPatchArchive) {
    LayGame("game");
    ASSERT_TRUE(PatchPlanTesting::WriteFile(Path("src/tome.KVR"), SignedTome(TomeTables())));
    SetPatchArguments("game", "tome.KVR");
    InstallerArgs::Set("missing-patch.KVR", 20);
    ExpectRefused("game", "missing-patch.KVR");
}

// A temporary data folder that is a link: nothing is written through it.
TEST_F(PatchHostileTest, ALinkedTemporaryFolder) {
    LayGame("game");
    ASSERT_EQ(::symlink(Path("outside/inner").c_str(), Path("linked-temp").c_str()), 0);
    SetInstallerTempDataFolder(Path("linked-temp"));
    ASSERT_TRUE(PatchPlanTesting::WriteFile(Path(std::string("src/") + kArchiveName), Archive(Files(), &Key())));
    SetPatchArguments("game", kArchiveName);
    ExpectRefused("game", "linked-temp");
    EXPECT_FALSE(fs::exists(Path("outside/inner/InstallerFileList.xml")));
}

// The plan of a patch made after another folder's in the same process is the plan of that patch run
// on its own: nothing of the first run (its languages, level, split counter, archives) leaks in.
TEST_F(PatchHostileTest, APlanAfterAnotherIsThePlanOnItsOwn) {
    // Each run its own temporary folder, which the engine removes at the run's end: the plan is read
    // while the run works.
    int run = 0;
    const auto planOf = [&](const std::string& folder, bool german) {
        fs::remove_all(Path(folder));
        LayGame(folder);
        if (german) {
            for (const char* name : {"deDE_Text.KVR", "deDE_Audio.KVR"}) {
                InstallerTesting::WriteArchive(Path(folder + "/Data_M3/PC/KVRs/") + name, {{"Data\\x", "x"}});
            }
        }
        auto files = Files({{"patch.lst", "Readme.txt;new\\Readme.txt;base\r\nData_M3\\Maps\\map.dat;new\\map;base\r\n"
                                          "Data_M3\\Text\\de.txt;new\\map;deDE\r\n"}});
        EXPECT_TRUE(PatchPlanTesting::WriteFile(Path(std::string("src/") + kArchiveName), Archive(files, &Key())));
        SetPatchArguments(folder, kArchiveName);
        const std::string temp = "plan" + std::to_string(run++);
        fs::create_directories(Path(temp));
        fs::permissions(Path(temp), fs::perms::owner_all);
        SetInstallerTempDataFolder(Path(temp));
        const std::string plan = Path(temp + "/InstallerFileList.xml");
        std::string seen;
        const InstallerProgressStatus::ProgressCallback read = [&seen, &plan](double) {
            if (seen.empty() && fs::exists(plan)) {
                seen = ReadWhole(plan);
            }
        };
        InstallerProgressStatus::Reset(this);
        InstallerProgressStatus::SetProgressCallback(&read);
        EXPECT_EQ(RunInstaller("m3_patch", nullptr, "", {}, true), 0) << Report();
        InstallerProgressStatus::SetProgressCallback(nullptr);
        EXPECT_FALSE(fs::exists(Path(temp))) << "the run's folder went at its end";
        return !seen.empty() ? seen : std::string("<no plan>");
    };
    const std::string alone = planOf("game", false);
    ASSERT_NE(alone, "<no plan>");
    const std::string german = planOf("other", true);
    EXPECT_NE(german.find("patch-deDE.KVR"), std::string::npos) << german;
    EXPECT_EQ(planOf("game", false), alone);
    EXPECT_EQ(alone.find("deDE"), std::string::npos) << alone;
}

}  // namespace
