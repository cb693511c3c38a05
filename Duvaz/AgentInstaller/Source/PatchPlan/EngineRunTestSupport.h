// Test use only: a game's patch or install run through RunInstaller, the way the update components
// call it: the numbered installer arguments name a small tome in the source folder ("src"), the patch
// archive beside it (argument 20) and the install folder (argument 30 for a patch, 17 for an
// install); the engine does the rest, from its start-up to its shutdown.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchRunTestSupport.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/RunInstaller.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace PatchPlanTesting {

// The third game's fake install in the native folder: its bundle and its English text and audio.
inline void LayThirdGame(const std::string& game) {
    std::filesystem::create_directories(game + "/Morvane III.app/Contents");
    std::filesystem::create_directories(game + "/Data_M3/PC/KVRs");
    for (const char* name : {"enUS_Text.KVR", "enUS_Audio.KVR"}) {
        InstallerTesting::WriteArchive(game + "/Data_M3/PC/KVRs/" + name, {{"Data\\x", "x"}});
    }
}

class EngineRunTest : public PatchRunTest {
protected:
    void SetUp() override {
        PatchRunTest::SetUp();
        cache_ = std::make_unique<InstallerTesting::ScopedEnv>("XDG_CACHE_HOME", Path("cache"));
        InstallerArgs::Clear();
        InstallerProgressStatus::Reset(this);
    }
    void TearDown() override {
        InstallerArgs::Clear();
        InstallerProgressStatus::Reset(nullptr);
        for (const char* key : {"Morvane III", "Galvorn II Retail", "Ashvale Realms"}) {
            SRegCompat::DeleteKey(key, SRegCompat::kLocalMachine);
        }
        SRegCompat::Flush();
        cache_.reset();
        PatchRunTest::TearDown();
    }
    // The tables every installer's tome holds below "InstallCD\ALL\"; the product data gets more lines.
    static std::vector<TestFile> TomeTables(const std::string& data = "", const std::string& defs = "") {
        return {{"InstallCD\\ALL\\Localization.xml",
                 "<localization>ErrorReading%s Error reading %s.\n"
                 "CouldntOpenFile%s Could not open the file %s.\n"
                 "ContactTechSupport Contact technical support.\n</localization>"},
                {"InstallCD\\ALL\\ProductData.xml",
                 "<product_data>DisplayProductName Test Game\nProductName Test Game\n" + data + "</product_data>"},
                {"InstallCD\\ALL\\ProductDefs.xml", "<product_defs>" + defs + "</product_defs>"}};
    }
    // Archive bytes signed with the library's key, with a "(listfile)": the engine lists the tome's
    // folders it unpacks.
    static Bytes SignedTome(const std::vector<TestFile>& files, const SigningKey& key = Key()) {
        Zentrova::Kevra::Testing::Layout layout;
        layout.listfile = true;
        return Sign(Zentrova::Kevra::Testing::BuildArchive(files, layout), key);
    }
    // The arguments of one patch run over the folder (argument 30) with the patch archive of the
    // source folder as its tome (argument 1), as the agent's update step sets them; the run's
    // conditions (argument 5) ask the find-install step to remember the folder.
    void SetPatchArguments(const std::string& folder, const std::string& archiveName,
                           const std::string& conditions = "FindInstall") {
        InstallerArgs::Clear();
        InstallerArgs::Set(Path("src/" + archiveName).c_str(), 1);
        InstallerArgs::Set(conditions.c_str(), 5);
        InstallerArgs::Set(Path("messages.log").c_str(), 6);
        InstallerArgs::Set((Path(folder) + "/").c_str(), 30);
    }
    // Writes the patch archive signed with the library's key, the tome's tables inside it (a patch's
    // tome is its patch archive), and runs the patch through RunInstaller.
    int32_t Patch(const char* productType, const std::string& folder, const std::string& archiveName,
                  std::vector<TestFile> files) {
        const std::vector<TestFile> tables = TomeTables();
        files.insert(files.end(), tables.begin(), tables.end());
        EXPECT_TRUE(WriteFile(Path("src/" + archiveName), SignedTome(files)));
        SetPatchArguments(folder, archiveName);
        return RunPatch(productType);
    }
    int32_t RunPatch(const char* productType) {
        InstallerProgressStatus::Reset(this);
        return RunInstaller(productType, nullptr, "", {}, true);
    }
    // An install's tome in the source folder: the tables, an "Unpack" folder and the file list whose
    // target body repacks entries of the game's data archive ("Game Data.kvr" beside the tome).
    void WriteInstallTome(const std::string& defs, const std::string& data, const std::string& listBody,
                          const InstallerTesting::ArchiveFiles& gameData) {
        InstallerTesting::ArchiveFiles tome;
        for (const TestFile& table : TomeTables(data, defs)) {
            tome.emplace_back(table.name, table.data);
        }
        tome.emplace_back("InstallCD\\ALL\\Unpack\\Pages.xml", "<page/>");
        tome.emplace_back("InstallCD\\InstallerFileList\\InstallerFileList.xml",
                          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<install><target location=\"user\">"
                          "<archive origin=\"installer\" path=\"Game Data.kvr\"><repack_into type=\"file\">" +
                              listBody + "</repack_into></archive></target></install>\n");
        std::filesystem::remove(Path("src/Installer Tome.kvr"));
        InstallerTesting::WriteArchive(Path("src/Installer Tome.kvr"), tome);
        std::filesystem::remove(Path("src/Game Data.kvr"));
        InstallerTesting::WriteArchive(Path("src/Game Data.kvr"), gameData);
    }
    // An install run of the product type from the tome in the source folder into the folder
    // (argument 17), with the buyer's options when given.
    int32_t Install(const char* productType, const std::string& folder, const std::vector<std::string>* options = nullptr) {
        InstallerArgs::Clear();
        InstallerArgs::Set(Path("src/Installer Tome.kvr").c_str(), 1);
        InstallerArgs::Set(Path("messages.log").c_str(), 6);
        InstallerArgs::Set(Path(folder).c_str(), 17);
        InstallerProgressStatus::Reset(this);
        return RunInstaller(productType, options, "", {}, false);
    }
    // What the run reported: its error and the message log.
    std::string Report() {
        const std::string log = std::filesystem::exists(Path("messages.log"))
                                    ? Zentrova::Streaming::Testing::ReadWhole(Path("messages.log"))
                                    : std::string();
        return "error " + std::to_string(InstallerProgressStatus::GetErrorCode()) + ": " +
               InstallerProgressStatus::GetErrorMessage() + "\nmessages:\n" + log;
    }
    // A path value the run stored under the key, as a native folder; empty when none.
    static std::string Stored(const char* key, const char* name) {
        char stored[1024] = {};
        if (!SRegCompat::ReadPathFromAlias(key, name, stored, sizeof stored, SRegCompat::kLocalMachine)) {
            return "";
        }
        return std::filesystem::path(stored).lexically_normal().string();
    }
    std::string Normal(const std::string& relative) const {
        return std::filesystem::path(Path(relative)).lexically_normal().string();
    }

    std::unique_ptr<InstallerTesting::ScopedEnv> cache_;
};

}  // namespace PatchPlanTesting
