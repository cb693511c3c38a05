// Tests of what reads the installer's data archives: a scratch folder as the source folder, the
// temporary data folder in the scratch cache, and the installer data archive written there.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerLanguageTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace InstallerTesting {

class InstallerDataScratchTest : public Zentrova::Streaming::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        cache_ = std::make_unique<ScopedVariable>("XDG_CACHE_HOME", Path("cache").c_str());
        std::filesystem::create_directories(Path("src"));
        SetInstallerSourceFolder(Path("src") + "/");
        ResetTables();
    }
    void TearDown() override {
        ResetTables();
        SetInstallerSourceFolder("");
        cache_.reset();
        ScratchTest::TearDown();
    }
    static void ResetTables() {
        InstallerProductData::Instance().Clear();
        Symbols::Instance().Clear();
        InstallerState::Instance().decryptionKey.clear();
        ResetInstallerTempDataFolder();
    }
    static void Define(const std::string& name, const std::string& value) {
        InstallerProductData::Instance().SetBaseValue(name, value);
    }
    std::string TempFolder() { return ConvertToNativePath(GetInstallerTempDataFolder()); }
    // The installer data archive of the source folder, holding the files.
    void WriteInstallerData(const ArchiveFiles& files) {
        std::filesystem::remove(Path("src/InstallerData.KVR"));
        WriteArchive(Path("src/InstallerData.KVR"), files);
        Define("MacOS_InstallerData", "Game Disc::InstallerData.KVR");
    }

    std::unique_ptr<ScopedVariable> cache_;
};

}  // namespace InstallerTesting
