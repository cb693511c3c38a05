// Test use only: the scratch install folder ("game") of the archive targets' tests, with a conflict
// manager run over it in pass 1 and the installer arguments cleared.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/ConflictManagerTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/UninstallInfo.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace InstallerTesting {

inline const UninstallInfo& NormalUninstall() {
    static const UninstallInfo info;
    return info;
}

class ArchiveTargetTest : public Zentrova::Streaming::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        std::filesystem::create_directories(Path("game"));
        BeginConflictManagerRun(ConvertToInstallerPath(Path("game")) + "\\", Path("journals"));
        InstallerState::Instance().passCounter = 1;
        InstallerArgs::Clear();
    }
    void TearDown() override {
        InstallerState::Instance().passCounter = 0;
        InstallerArgs::Clear();
        EndConflictManagerRun();
        ScratchTest::TearDown();
    }
    // The installer path of a file in the install folder.
    std::string ArchivePath(const std::string& name) { return ConvertToInstallerPath(Path("game/" + name)); }
};

}  // namespace InstallerTesting
