// Which paths an operation may change: a table over a scratch tree that holds an install, an
// uninstall and an earlier-install folder, a preferences folder, the user's temporary folder, the
// run's temporary data folder, a sentinel tree beside them and links out of the install.
#include "Duvaz/AgentInstaller/Source/Operations/InstallPathCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/Elevated/PathGuard.h"
#include "Duvaz/Util/Util.h"
#include "System/Platform/Folders.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;

using InstallerTesting::ScopedEnv;

class InstallPathCheckTest : public Zentrova::Streaming::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        for (const char* folder : {"game/sub", "uninst", "old", "config", "tmpdata", "rundata", "outside"}) {
            fs::create_directories(Path(folder));
        }
        fs::create_symlink(Path("outside"), Path("game/out"));
        fs::create_symlink(Path("game/sub"), Path("game/inlink"));
        fs::create_symlink(Path("tmpdata"), Path("game/tmplink"));
        fs::create_symlink(Path("rundata"), Path("game/runlink"));
        SetInstallerTempDataFolder(Path("rundata"));
        tmp_ = std::make_unique<ScopedEnv>("TMPDIR", Path("tmpdata"));
        config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", Path("config"));
        InstallerState& state = InstallerState::Instance();
        state.userPath = ConvertToInstallerPath(Path("game")) + "\\";
        state.uninstallPath = ConvertToInstallerPath(Path("uninst")) + "\\";
        Symbols::Instance().SetValue("OriginalInstallPath", ConvertToInstallerPath(Path("old")) + "\\");
    }
    void TearDown() override {
        SetInstallerTempDataFolder("");
        InstallerState::Instance().userPath.clear();
        InstallerState::Instance().uninstallPath.clear();
        Symbols::Instance().RemoveValue("OriginalInstallPath");
        config_.reset();
        tmp_.reset();
        ScratchTest::TearDown();
    }
    // A path below the scratch folder in installer form.
    std::string Installer(const std::string& relative) const { return ConvertToInstallerPath(Path(relative)); }

    std::unique_ptr<ScopedEnv> tmp_;
    std::unique_ptr<ScopedEnv> config_;
};

TEST_F(InstallPathCheckTest, WhatAnInstallMayChange) {
    struct Case {
        std::string path;
        bool allowed;
    };
    const Case cases[] = {
        {Installer("game"), true},                  // the install folder itself
        {Installer("game") + "\\", true},           // with its separator
        {Installer("game\\Data\\new.kvr"), true},   // below it, not there yet
        {Path("game/sub/x"), true},                 // native form
        {Installer("GAME\\SUB\\x"), true},          // letter case as the file layer matches it
        {Installer("uninst\\x"), true},             // the uninstall folder
        {Installer("old\\x"), true},                // the earlier install
        {Installer("config\\Zentrova\\x"), true},   // below the preferences folder
        {Installer("config"), false},               // but not the folder itself
        {Installer("tmpdata\\x"), false},           // the user's temporary folder is shared
        {Installer("game\\tmplink\\x"), false},     // and a link into it opens nothing
        {Installer("rundata\\x"), true},            // below the temporary data folder of this run
        {Installer("game\\runlink\\x"), true},      // also when a link leads there
        {Installer("rundata"), false},              // but not the folder itself
        {Installer("game\\out"), true},             // a final link is the entry itself
        {Installer("game\\inlink\\x"), true},       // a link that stays inside
        {Installer("game\\out\\x"), false},         // a link to outside
        {Installer("game\\out\\"), false},          // the same link's target folder
        {Installer("outside\\x"), false},           // beside the install
        {Installer("outside"), false},
        {Installer("game\\..\\outside\\x"), false}, // ".." never
        {Installer("game\\sub\\..\\x"), false},
        {Installer(""), false},                     // the scratch folder above them all
        {"game\\x", false},                         // relative
        {"", false},
        {"/", false},
        {"\\etc\\passwd", false},
        {"/usr/share/x", false},
        {"/proc/self/mem", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsInstallPathAllowed(c.path), c.allowed) << c.path;
    }
}

TEST_F(InstallPathCheckTest, TheResolvedPathAndTheRefusal) {
    std::string resolved;
    EXPECT_EQ(CheckInstallPath(Installer("GAME\\inlink\\new"), "CreateFolder", &resolved).code, kInstallerSuccess);
    EXPECT_EQ(resolved, fs::canonical(Path("game/sub")).string() + "/new");
    EXPECT_EQ(CheckInstallPath(Installer("game\\out"), "DeleteFile", &resolved).code, kInstallerSuccess);
    EXPECT_EQ(resolved, fs::canonical(Path("game")).string() + "/out");

    // An absolute name in a list is joined after the location's folder as it stands: it lands below
    // the install, never at the place it names.
    EXPECT_EQ(CheckInstallPath(Installer("game") + "\\" + Installer("outside\\x"), "CreateFolder", &resolved).code,
              kInstallerSuccess);
    EXPECT_EQ(resolved, fs::canonical(Path("game")).string() + Path("outside") + "/x");

    const InstallerStatus refused = CheckInstallPath(Installer("game\\out\\x"), "DeleteFile");
    EXPECT_EQ(refused.code, kInstallerError);
    EXPECT_EQ(refused.errorId, kInstallerTextErrorId);
    EXPECT_EQ(refused.message, "Refused path \"" + Path("game/out/x") +
                                   "\": it lies outside the folders this install may change. <ContactTechSupport> "
                                   "(DeleteFile::ConflictCheck)");
}

// The temporary data folder opens only while this run has it: a reset run, or the next one before it
// makes its own, writes nothing where the last one kept its data.
TEST_F(InstallPathCheckTest, OnlyTheTemporaryDataFolderThisRunMade) {
    EXPECT_TRUE(IsInstallPathAllowed(Installer("rundata\\Installer.mfil")));
    ResetInstallerTempDataFolder();
    EXPECT_FALSE(IsInstallPathAllowed(Installer("rundata\\Installer.mfil")));
    EXPECT_FALSE(IsInstallPathAllowed(Installer("game\\runlink\\x")));
    EXPECT_TRUE(IsInstallPathAllowed(Installer("game\\runlink")));  // the link itself lies in the install
}

// An install folder that is a system folder, or at or above a user's folders, opens nothing below it.
TEST_F(InstallPathCheckTest, AnInstallFolderTooHighOpensNothing) {
    InstallerState& state = InstallerState::Instance();
    Symbols::Instance().RemoveValue("OriginalInstallPath");
    state.uninstallPath.clear();
    for (const std::string& folder : {std::string("\\"), std::string("\\usr\\"), Installer("")}) {
        state.userPath = folder;
        EXPECT_FALSE(IsInstallPathAllowed(Installer("outside\\x"))) << folder;
        EXPECT_FALSE(IsInstallPathAllowed("/opt/x")) << folder;
    }
    // The scratch folder holds the temporary folder: it lies above a user's folder.
    state.userPath = Installer("");
    EXPECT_FALSE(IsInstallPathAllowed(Installer("game\\x")));
    if (const char* home = std::getenv("HOME")) {
        state.userPath = home;
        EXPECT_FALSE(IsInstallPathAllowed(std::string(home) + "/.bashrc"));
    }
}

// Each of the system's own folders is refused by every check that guards one: the engine's install
// folder test, the path check of every operation, the elevated commands' guard and the text test.
TEST_F(InstallPathCheckTest, EverySystemFolderCheckRefusesEachSystemFolder) {
    std::string temporary;
    Zentrova::Platform::TemporaryFolder(&temporary);
    const std::string folders[] = {"/usr", "/etc", "/bin", "/sbin", "/lib", "/boot", "/proc",
                                   "/sys", "/dev", "/var", "/tmp", temporary};
    for (const std::string& folder : folders) {
        for (const std::string& path : {folder, folder + "/Game"}) {
            const bool below = path != folder;
            // Below a temporary folder lie the private folders of whoever made them.
            const bool refusedBelow = !(folder == "/tmp" || folder == temporary);
            if (below && !refusedBelow) {
                continue;
            }
            const std::string installer = ConvertToInstallerPath(path);
            EXPECT_TRUE(IsInSystemFolder(installer)) << path;
            EXPECT_EQ(InstallerCanInstallToPath(installer).code, kInstallerError) << path;
            EXPECT_FALSE(IsInstallPathAllowed(installer)) << path;
            EXPECT_TRUE(Duvaz::Util::IsSystemPath(path.c_str())) << path;
            std::string out;
            EXPECT_FALSE(Duvaz::Admin::CheckCommandPath("test", path, Duvaz::Admin::PathUse::kChange, &out)) << path;
            EXPECT_TRUE(Duvaz::Util::IsSystemPath((path + "/").c_str())) << path;
        }
    }
    // Below the system's temporary folder is no system folder; an install there is the engine's to make.
    EXPECT_FALSE(IsInSystemFolder(ConvertToInstallerPath(Path("game"))));
    EXPECT_FALSE(Duvaz::Util::IsSystemPath(Path("game").c_str()));
}

}  // namespace
