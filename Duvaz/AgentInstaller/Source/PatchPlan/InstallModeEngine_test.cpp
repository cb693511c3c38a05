// The games' installs end to end through RunInstaller: a tome and a data archive in the source
// folder, a file list whose dataset blocks each game's product steers by its campaigns or box
// levels, its locales and the kind of install it finds (clean, upgrade, slim), and the online
// game's refusal of an install that is too new for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/EngineRunTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::ArchiveFiles;
using InstallerTesting::TreeOf;
using Names = std::vector<std::string>;
using Zentrova::Streaming::Testing::WriteWhole;

// A dataset block that repacks one entry of the game's data archive to the same name below the
// install folder.
std::string Block(const std::string& tag, const std::string& entry, const std::string& bytes) {
    return "<dataset name=\"" + tag + "\"><repack input0=\"" + entry + "\" to=\"" + entry + "\" size=\"" +
           std::to_string(bytes.size()) + "\"/></dataset>";
}

// The data archive of the version and the file list over it: each entry in a block of its tag.
struct GameData {
    ArchiveFiles files;
    std::string list;
};
GameData MakeGameData(const std::string& version, const std::vector<std::pair<std::string, std::string>>& tagged) {
    GameData data;
    for (const auto& [tag, entry] : tagged) {
        const std::string bytes = version + " of " + entry;
        data.files.emplace_back(entry, bytes);
        data.list += Block(tag, entry, bytes);
    }
    return data;
}

class InstallModeEngineTest : public PatchPlanTesting::EngineRunTest {
protected:
    void TearDown() override {
        Conditions::ClearAll();
        EngineRunTest::TearDown();
    }
    // The online game's bundle in the folder, its Info.plist holding the version.
    void PutAshvale(const std::string& folder, const std::string& version) {
        const std::string bundle = Path(folder + "/Ashvale Realms.app/Contents");
        fs::create_directories(bundle);
        std::ofstream(bundle + "/Info.plist", std::ios::binary)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "<key>ZentrovaFileVersion</key><string>"
            << version << "</string>\n</dict>\n</plist>\n";
    }
    // The tree the folder holds after an install of the version, from the tagged entries installed.
    static Names Installed(const std::string& version, const std::vector<std::string>& entries, Names more = {}) {
        for (const std::string& entry : entries) {
            std::string path = entry;
            std::replace(path.begin(), path.end(), '\\', '/');
            for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
                more.push_back(path.substr(0, slash + 1));
            }
            more.push_back(path + "=" + version + " of " + entry);
        }
        std::sort(more.begin(), more.end());
        more.erase(std::unique(more.begin(), more.end()), more.end());
        return more;
    }
};

// The second game: all campaigns of its type, the buyer's locale and "Common" data, then the next
// version over it, found as an upgrade of the installed campaign.
TEST_F(InstallModeEngineTest, TheSecondGameCleanThenAnUpgradeOverIt) {
    const std::vector<std::pair<std::string, std::string>> tagged = {
        {"Common", "Mods\\Core.GV2Mod\\Base.GV2Data"},
        {"Tessel", "Mods\\Tessel.GV2Mod\\Base.GV2Data"},
        {"Tessel", "Campaigns\\Tessel.GV2Campaign\\Base.GV2Data"},
        {"deDE", "Mods\\Core.GV2Mod\\deDE.GV2Data"},
        {"enUS", "Mods\\Core.GV2Mod\\enUS.GV2Data"},
        {"CleanInstall", "Notes\\Clean.txt"},
        {"UpgradeInstall", "Notes\\Upgrade.txt"},
        {"Installed", "Notes\\Installed.txt"}};
    const std::vector<std::string> options = {"deDE"};
    const std::vector<std::string> always = {"Mods\\Core.GV2Mod\\Base.GV2Data", "Mods\\Tessel.GV2Mod\\Base.GV2Data",
                                             "Campaigns\\Tessel.GV2Campaign\\Base.GV2Data",
                                             "Mods\\Core.GV2Mod\\deDE.GV2Data"};

    GameData first = MakeGameData("v1", tagged);
    WriteInstallTome("ProductTypeCode GL2\n", "ProductLocaleCode enUS\n", first.list, first.files);
    ASSERT_EQ(Install("gl2_patch", "galvorn", &options), 0) << Report();
    std::vector<std::string> clean = always;
    clean.push_back("Notes\\Clean.txt");
    EXPECT_EQ(TreeOf(Path("galvorn")), Installed("v1", clean));

    GameData second = MakeGameData("v2", tagged);
    WriteInstallTome("ProductTypeCode GL2\n", "ProductLocaleCode enUS\n", second.list, second.files);
    ASSERT_EQ(Install("gl2_patch", "galvorn", &options), 0) << Report();
    std::vector<std::string> upgraded = always;
    upgraded.insert(upgraded.end(), {"Notes\\Upgrade.txt", "Notes\\Installed.txt"});
    EXPECT_EQ(TreeOf(Path("galvorn")), Installed("v2", upgraded, {"Notes/Clean.txt=v1 of Notes\\Clean.txt"}));
}

// The online game's box ("XPC": the base game and the first two expansions) and its primary locale
// steer the blocks; the version in the earlier install's bundle picks the kind of install.
TEST_F(InstallModeEngineTest, TheOnlineGameCleanUpgradeAndSlim) {
    const std::vector<std::pair<std::string, std::string>> tagged = {
        {"Classic", "Data\\base.KVR"},          {"Expansion2", "Data\\frostspire.KVR"},
        {"Expansion3", "Data\\expansion3.KVR"}, {"enUS", "Data\\enUS\\locale-enUS.KVR"},
        {"deDE", "Data\\deDE\\locale-deDE.KVR"}, {"common", "Data\\common.KVR"},
        {"CleanInstall", "Notes\\Clean.txt"},   {"UpgradeInstall", "Notes\\Upgrade.txt"},
        {"SlimInstall", "Notes\\Slim.txt"}};
    const GameData data = MakeGameData("v1", tagged);
    WriteInstallTome("ProductCode XPC\n", "ProductLocaleCode enUS\n", data.list, data.files);
    const std::vector<std::string> always = {"Data\\base.KVR", "Data\\frostspire.KVR",
                                             "Data\\enUS\\locale-enUS.KVR", "Data\\common.KVR"};
    const Names bundle = {"Ashvale Realms.app/", "Ashvale Realms.app/Contents/",
                          "Ashvale Realms.app/Contents/Info.plist"};
    const auto withInfo = [&](const std::string& folder, Names tree) {
        for (Names::iterator it = tree.begin(); it != tree.end(); ++it) {
            if (*it == "Ashvale Realms.app/Contents/Info.plist") {
                *it += "=" + Zentrova::Streaming::Testing::ReadWhole(
                                 Path(folder + "/Ashvale Realms.app/Contents/Info.plist"));
            }
        }
        return tree;
    };

    struct Case {
        const char* folder;
        const char* installedVersion;  // empty: no earlier install
        const char* kindNote;
    };
    // In this order in one process: a run's conditions are of its own folder, not the one before
    // (the slim install once took the upgraded folder's version, left as the find-install path).
    const Case cases[] = {{"clean", "", "Notes\\Clean.txt"},
                          {"upgrade", "4.3.2.11000", "Notes\\Upgrade.txt"},
                          {"slim", "5.0.1.12000", "Notes\\Slim.txt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        Names before;
        if (c.installedVersion[0] != '\0') {
            PutAshvale(c.folder, c.installedVersion);
            before = bundle;
        }
        ASSERT_EQ(Install("roa_patch", c.folder), 0) << Report();
        std::vector<std::string> entries = always;
        entries.push_back(c.kindNote);
        EXPECT_EQ(TreeOf(Path(c.folder)), withInfo(c.folder, Installed("v1", entries, before)));
    }
}

// An install of the online game whose stored earlier install is of a major version this installer
// does not know is refused before anything is written, with the version it found.
TEST_F(InstallModeEngineTest, TheOnlineGameRefusesAnInstallThatIsTooNew) {
    const GameData data = MakeGameData("v1", {{"Classic", "Data\\base.KVR"}, {"CleanInstall", "Notes\\Clean.txt"}});
    WriteInstallTome("ProductCode XPC\n",
                     "ProductLocaleCode enUS\nBaseInstallRegistryKey Ashvale Realms/InstallPath\n", data.list,
                     data.files);
    PutAshvale("newer", "6.1.0.20000");
    ASSERT_TRUE(SRegCompat::WritePathAsAlias("Ashvale Realms", "InstallPath", (Path("newer") + "/").c_str(),
                                             SRegCompat::kLocalMachine));
    ASSERT_TRUE(SRegCompat::Flush());
    const Names before = TreeOf(Path("newer"));

    EXPECT_EQ(Install("roa_patch", "newer"), 1) << Report();
    EXPECT_NE(Report().find("ExpectedVersion5.0.0.0OrOlderButYouHave6.1.0.20000"), std::string::npos) << Report();
    EXPECT_EQ(TreeOf(Path("newer")), before);
}

// The third game: its product marks every install clean and has no dataset test of its own, so
// conditions steer its list and every dataset block applies.
TEST_F(InstallModeEngineTest, TheThirdGameInstallsClean) {
    const GameData data = MakeGameData("v1", {{"enUS", "Data_M3\\PC\\KVRs\\enUS_Text.KVR"},
                                              {"deDE", "Data_M3\\PC\\KVRs\\deDE_Text.KVR"}});
    const std::string clean = "v1 of Notes\\Clean.txt";
    const std::string upgrade = "v1 of Notes\\Upgrade.txt";
    ArchiveFiles files = data.files;
    files.insert(files.end(), {{"Notes\\Clean.txt", clean}, {"Notes\\Upgrade.txt", upgrade}});
    const auto repack = [](const char* condition, const char* entry, const std::string& bytes) {
        return std::string("<if true_condition=\"") + condition + "\"><repack input0=\"" + entry + "\" to=\"" + entry +
               "\" size=\"" + std::to_string(bytes.size()) + "\"/></if>";
    };
    WriteInstallTome("ProductCode M3\n", "ProductLocaleCode enUS\n",
                     data.list + repack("CleanInstall", "Notes\\Clean.txt", clean) +
                         repack("UpgradeInstall", "Notes\\Upgrade.txt", upgrade),
                     files);
    ASSERT_EQ(Install("m3_patch", "morvane"), 0) << Report();
    EXPECT_EQ(TreeOf(Path("morvane")), Installed("v1", {"Data_M3\\PC\\KVRs\\enUS_Text.KVR",
                                                        "Data_M3\\PC\\KVRs\\deDE_Text.KVR", "Notes\\Clean.txt"}));
}

}  // namespace
