// Test use only: the installer engine's run on a scratch tree. An installer data archive in the
// source folder holds the "Unpack" folder and the file list, the find-install path names the
// install folder, and the install thread runs the list's phases.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunHelpers.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRun.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerTome.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace InstallerTesting {


inline const char kListHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<install><target location=\"user\">";
inline const char kListTail[] = "</target></install>\n";

class TestProduct : public BaseProductSpecific {
public:
    TestProduct() { applicationName = "Game.app"; }
    std::string GetApplicationName() override { return applicationName; }
    bool StoreInstallPath(const std::string& folder) override {
        stored = folder;
        return true;
    }
    std::string stored;
};

class InstallerRunTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        cache_ = std::make_unique<ScopedEnv>("XDG_CACHE_HOME", Path("cache"));
        std::filesystem::create_directories(Path("src"));
        SetInstallerSourceFolder(Path("src") + "/");
        SetProductSpecific(&product);
        ResetInstallerTempDataFolder();
        Conditions::ClearAll();
        Zentrova::Streaming::Testing::WriteWhole(Path("game/old.txt"), "old");
        Zentrova::Streaming::Testing::WriteWhole(Path("game/keep.txt"), "keep");
    }
    void TearDown() override {
        InstallerEngine::WaitForInstallThread();
        InstallerEngine::ReleaseInstallThread();
        InstallerEngine::EndRun();
        SetInstallerFindInstallPath("");
        SetProductSpecific(nullptr);
        SetInstallerSourceFolder("");
        ResetInstallerTempDataFolder();
        cache_.reset();
        OperationsTest::TearDown();
    }
    static void Define(const std::string& name, const std::string& value) {
        InstallerProductData::Instance().SetBaseValue(name, value);
    }
    // The installer data archive with an "Unpack" entry and the list body inside the install target.
    void WriteInstallerData(const std::string& body, const std::string& archiveName = "InstallerData.KVR") {
        std::filesystem::remove(Path("src/" + archiveName));
        WriteArchive(
            Path("src/" + archiveName),
            {{"InstallCD\\ALL\\Unpack\\Pages.xml", "<page/>"},
             {"InstallCD\\InstallerFileList\\InstallerFileList.xml", kListHead + body + kListTail}});
        Define("MacOS_InstallerData", "Game Disc::" + archiveName);
    }
    // A full run through the options step and the install thread; whether the thread started.
    bool RunToEnd(const std::string& conditions = "") {
        SetInstallerFindInstallPath(Installer("game") + "\\");
        const bool started = InstallerEngine::Run(conditions);
        InstallerEngine::WaitForInstallThread();
        InstallerEngine::ReleaseInstallThread();
        return started;
    }

    TestProduct product;
    std::unique_ptr<ScopedEnv> cache_;
};

}  // namespace InstallerTesting
