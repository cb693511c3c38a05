// Shared pieces of the games' patcher tests: the codes of a language block, files of a fake
// install, and a plan fixture whose patch archives lie in a source folder of their own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PlanTestSupport.h"

namespace PatchPlanTesting {

// The block's codes up to its first empty slot.
inline std::vector<std::string> Codes(const PatchLanguageList& list) {
    std::vector<std::string> out;
    for (const PatchLanguageCode& code : list) {
        if (code[0] == '\0') {
            break;
        }
        out.push_back(LanguageCodeText(code));
    }
    return out;
}

// A small file, with its folders.
inline void Touch(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "x";
}

// The "\r\n" lines of a text; every line must end so.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(text.substr(at, end - at));
    }
    EXPECT_EQ(at, text.size()) << "a line without its end";
    return lines;
}

// The plan of a game's patcher over the fixture's install (argument 30), from one signed patch
// archive in the source folder (argument 20).
class GamePlanTest : public PlanTest {
protected:
    void SetUp() override {
        PlanTest::SetUp();
        SigningKey::Test().SetAsLibraryKey();
        InstallerArgs::Clear();
        std::filesystem::create_directories(Path("src"));
        SetInstallerSourceFolder(ConvertToInstallerPath(Path("src")) + "\\");
    }
    void TearDown() override {
        InstallerArgs::Clear();
        InstallerState::Instance().Reset();
        SetInstallerSourceFolder("");
        SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
        PlanTest::TearDown();
    }
    // The patch archive holds the files and empty lists for those not given.
    void PutPatch(const std::string& name, std::vector<TestFile> files) {
        for (const char* list : {"patch.lst", "revert.lst", "hdfiles.lst", "delete.lst", "preallocate.lst"}) {
            bool given = false;
            for (const TestFile& file : files) {
                given = given || file.name == list;
            }
            if (!given) {
                files.push_back({list, ""});
            }
        }
        ASSERT_TRUE(WriteFile(Path("src/" + name), Sign(BuildPatchArchive(files), SigningKey::Test())));
        InstallerArgs::Set(name.c_str(), 20);
        InstallerArgs::Set(game_.c_str(), 30);
    }
    // The written plan, checked well formed by expat.
    std::string Plan() const {
        ExpectWellFormed(Path("temp/InstallerFileList.xml"));
        return ReadBytes(Path("temp/InstallerFileList.xml"));
    }
};

}  // namespace PatchPlanTesting
