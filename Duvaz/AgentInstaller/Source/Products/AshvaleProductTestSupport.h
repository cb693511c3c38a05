// Test use only: fake installs of the online game below a scratch tree (the application bundle with
// the version its Info.plist holds, data, locale and film files), the product tables and symbols an
// installer run would hold, and a working folder that a test may move into and is put back after.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/Conditions.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Operations/ProductFacts.h"
#include "Duvaz/AgentInstaller/Source/Script/ProductTables.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/Streaming/FileLayer.h"

namespace AshvaleTesting {

// Moves into a folder; the old working folder comes back at the end.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::string& folder) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~ScopedWorkingFolder() {
        std::error_code ignored;
        std::filesystem::current_path(old_, ignored);
    }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    std::filesystem::path old_;
};

class AshvaleInstallTest : public InstallerTesting::OperationsTest {
protected:
    void TearDown() override {
        SRegCompat::DeleteKey("Ashvale Realms", SRegCompat::kLocalMachine);
        SRegCompat::Flush();
        Zentrova::Streaming::SetStreamingEnabled(false);
        SetInstallerFindInstallPath("");
        InstallerState::Instance().optionList.clear();
        InstallerState::Instance().localeCodes.clear();
        InstallerProductDefs::Instance().Clear();
        InstallerLocalization::Instance().Clear();
        PageLocalization::Instance().Clear();
        ProductFacts::ForgetProductFacts();
        InstallerTesting::OperationsTest::TearDown();
    }

    // A native folder below the scratch tree, ending with '/'.
    std::string Folder(const std::string& relative) const { return Path(relative) + "/"; }

    // A small regular file below the scratch tree, with its folders.
    void Put(const std::string& relative) const {
        std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
        std::ofstream(Path(relative), std::ios::binary) << "x";
    }

    // The game's bundle in the folder: its Info.plist gives the version; an empty version leaves
    // the bundle without one, so it cannot be read.
    void PutGame(const std::string& relative, const std::string& version) const {
        const std::string bundle = Path(relative + "/Ashvale Realms.app");
        std::filesystem::create_directories(bundle + "/Contents");
        if (!version.empty()) {
            std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary)
                << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                   "<key>ZentrovaFileVersion</key><string>"
                << version << "</string>\n</dict>\n</plist>\n";
        }
    }

    // The earlier install the engine knows of ("OriginalInstallPath").
    void KnowEarlierInstall(const std::string& relative) const {
        Symbols::Instance().SetBaseValue("OriginalInstallPath", Folder(relative));
    }

    // The folder an earlier install stored, read through "BaseInstallRegistryKey".
    void StoreInRegistry(const std::string& relative) const {
        InstallerProductData::Instance().SetBaseValue("BaseInstallRegistryKey", "Ashvale Realms/InstallPath");
        ASSERT_TRUE(SRegCompat::WritePathAsAlias("Ashvale Realms", "InstallPath", Folder(relative).c_str(),
                                                 SRegCompat::kLocalMachine));
        ASSERT_TRUE(SRegCompat::Flush());
    }

    static void Data(const std::string& name, const std::string& value) {
        InstallerProductData::Instance().SetBaseValue(name, value);
    }
    static void DropData(const std::string& name) {
        InstallerProductData::Instance().RemoveBaseValue(name);
        InstallerProductData::Instance().RemoveValue(name);
    }
};

// The names among these whose conditions are true.
inline std::vector<std::string> TrueAmong(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
        if (Conditions::IsTrue(name.c_str())) {
            out.push_back(name);
        }
    }
    return out;
}

}  // namespace AshvaleTesting
