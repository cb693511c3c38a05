// Test use only: a game's patch plan made from a patch archive signed by our writer and then read and
// run by the file-list operations over the fixture's install ("game"), with Debian's bsdiff making
// the differences the patch archive carries.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Engine/FileListParser.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "System/Patch/Patch.h"
#include "System/Patch/PatchTestSupport.h"
#include "System/Patch/ToolTestSupport.h"

namespace PatchPlanTesting {

// Lines of text in which a patch finds both shared and changed runs.
inline std::string ToolText(const char* word, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += std::string(word) + " line " + std::to_string(i * 7 % 13) + "\n";
    }
    return text;
}

// A tools patch's files: "Tool.txt" of the tool folder patched on disk by the difference.
inline std::vector<TestFile> ToolPatchFiles(const std::string& delta) {
    return {{"patch.cmd", "PatchVersion Tools 2\r\n"},
            {"patch.lst", "Tool.txt;new\\Tool.txt;base\r\n"},
            {"revert.lst", ""},
            {"hdfiles.lst", "Tool.txt;base\r\n"},
            {"delete.lst", ""},
            {"preallocate.lst", ""},
            {"new\\Tool.txt", delta}};
}

class PatchRunTest : public InstallerTesting::OperationsTest {
protected:
    // The plan names the key at the full width the archive operation reads.
    static const SigningKey& Key() {
        static const SigningKey key = SigningKey::Make(2048);
        return key;
    }
    void SetUp() override {
        OperationsTest::SetUp();
        std::filesystem::create_directories(Path("temp"));
        ::chmod(Path("temp").c_str(), 0700);
        SetInstallerTempDataFolder(Path("temp"));
        std::filesystem::create_directories(Path("src"));
        SetInstallerSourceFolder(Installer("src") + "\\");
        Key().SetAsLibraryKey();
        RegisterGameProducts();
    }
    void TearDown() override {
        SetProductSpecific(nullptr);
        product_.reset();
        InstallerState::Instance().ReleaseRepackTarget();
        SetInstallerSourceFolder("");
        SetInstallerTempDataFolder("");
        SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
        OperationsTest::TearDown();
    }
    // Debian's bsdiff difference from old to next, in the chunked patch container.
    std::string Delta(const std::string& old, const std::string& next) {
        using Zentrova::Streaming::Testing::ReadWhole;
        using Zentrova::Streaming::Testing::WriteWhole;
        WriteWhole(Path("delta-old"), old);
        WriteWhole(Path("delta-new"), next);
        EXPECT_EQ(Zentrova::Patch::Testing::RunTool("bsdiff", {Path("delta-old"), Path("delta-new"), Path("delta.bsdiff")}),
                  0);
        EXPECT_EQ(Zentrova::Patch::Testing::RunTool(
                      "python3", {std::string(PATCH_TEST_SCRIPTS) + "/bsdiff_to_variant.py", Path("delta.bsdiff"),
                                  Path("delta.variant")}),
                  0);
        const std::string difference = ReadWhole(Path("delta.variant"));
        using Zentrova::Patch::Testing::Bytes;
        const Bytes bytes = Zentrova::Patch::Testing::MakeChunkedPatch(
            Zentrova::Patch::kTransformBsdp, Bytes(difference.begin(), difference.end()), Bytes(old.begin(), old.end()),
            Bytes(next.begin(), next.end()));
        for (const char* name : {"delta-old", "delta-new", "delta.bsdiff", "delta.variant"}) {
            std::filesystem::remove(Path(name));
        }
        return std::string(bytes.begin(), bytes.end());
    }
    // Writes the patch archive into the source folder (argument 20), plans it with the product type's
    // patcher over the install (argument 30), loads the plan, runs beforeRun, then the install.
    bool PlanAndRun(const char* productType, const std::string& archiveName, const std::vector<TestFile>& files,
                    const std::function<void()>& beforeRun = {}) {
        EXPECT_TRUE(WriteFile(Path("src/" + archiveName), Sign(BuildPatchArchive(files), Key())));
        InstallerArgs::Set(archiveName.c_str(), 20);
        InstallerArgs::Set((Path("game") + "/").c_str(), 30);
        product_.reset(CreateProductSpecific(productType, true));
        EXPECT_NE(product_, nullptr);
        SetProductSpecific(product_.get());
        KVRArchive tome;
        const InstallerStatus prepared = product_->Prepare(tome);
        EXPECT_EQ(prepared.code, kInstallerSuccess) << prepared.message;
        list.Clear();
        const InstallerStatus loaded = FileListParser::LoadFromPath(Path("temp/InstallerFileList.xml"), list);
        EXPECT_FALSE(loaded.IsFailure()) << loaded.message;
        // The engine names the install folder once the list is loaded, as the options step does.
        InstallerState::Instance().userPath = Installer("game") + "\\";
        if (beforeRun) {
            beforeRun();
        }
        return RunInstall();
    }

    std::unique_ptr<BaseProductSpecific> product_;
};

}  // namespace PatchPlanTesting
