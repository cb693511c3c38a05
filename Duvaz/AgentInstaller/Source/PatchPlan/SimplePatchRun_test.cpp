// The simple patcher's plan read and run by the file-list operations over a tool folder: the plan's
// own archive element must verify the patch archive it was made from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/FileListParser.h"
#include "Duvaz/AgentInstaller/Source/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/GameProducts.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "System/Patch/Patch.h"
#include "System/Patch/PatchTestSupport.h"
#include "System/Patch/ToolTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

std::string ToolText(const char* word, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += std::string(word) + " line " + std::to_string(i * 7 % 13) + "\n";
    }
    return text;
}

class SimplePatchRunTest : public InstallerTesting::OperationsTest {
protected:
    // The plan names the key at the full width the archive operation reads.
    static const PatchPlanTesting::SigningKey& Key() {
        static const PatchPlanTesting::SigningKey key = PatchPlanTesting::SigningKey::Make(2048);
        return key;
    }
    void SetUp() override {
        OperationsTest::SetUp();
        fs::create_directories(Path("temp"));
        ::chmod(Path("temp").c_str(), 0700);
        SetInstallerTempDataFolder(Path("temp"));
        fs::create_directories(Path("src"));
        SetInstallerSourceFolder(Installer("src") + "\\");
        Key().SetAsLibraryKey();
        RegisterGameProducts();
    }
    void TearDown() override {
        SetProductSpecific(nullptr);
        product_.reset();
        SetInstallerSourceFolder("");
        SetInstallerTempDataFolder("");
        SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
        OperationsTest::TearDown();
    }
    // Debian's bsdiff difference from old to next, in the chunked patch container.
    std::string Delta(const std::string& old, const std::string& next) {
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
        fs::remove(Path("delta-old"));
        fs::remove(Path("delta-new"));
        fs::remove(Path("delta.bsdiff"));
        fs::remove(Path("delta.variant"));
        return std::string(bytes.begin(), bytes.end());
    }
    // Plans the patch over the tool folder (argument 30) and runs the plan.
    bool PatchToolFolder(const std::string& delta) {
        using namespace PatchPlanTesting;
        const std::vector<TestFile> files = {{"patch.cmd", "PatchVersion Tools 2\r\n"},
                                             {"patch.lst", "Tool.txt;new\\Tool.txt;base\r\n"},
                                             {"revert.lst", ""},
                                             {"hdfiles.lst", "Tool.txt;base\r\n"},
                                             {"delete.lst", ""},
                                             {"preallocate.lst", ""},
                                             {"new\\Tool.txt", delta}};
        EXPECT_TRUE(WriteFile(Path("src/tools-patch.KVR"), Sign(BuildPatchArchive(files), Key())));
        InstallerArgs::Set("tools-patch.KVR", 20);
        InstallerArgs::Set((Path("game") + "/").c_str(), 30);
        product_.reset(CreateProductSpecific("simple_patch", true));
        EXPECT_NE(product_, nullptr);
        SetProductSpecific(product_.get());
        KVRArchive tome;
        const InstallerStatus prepared = product_->Prepare(tome);
        EXPECT_EQ(prepared.code, kInstallerSuccess) << prepared.message;
        list.Clear();
        const InstallerStatus loaded = FileListParser::LoadFromPath(Path("temp/InstallerFileList.xml"), list);
        EXPECT_FALSE(loaded.IsFailure()) << loaded.message;
        if (otherKey_) {
            // Signed with another key once the plan named the library's.
            EXPECT_TRUE(WriteFile(Path("src/tools-patch.KVR"),
                                  Sign(BuildPatchArchive(files), PatchPlanTesting::SigningKey::Other())));
        }
        return RunInstall();
    }

    std::unique_ptr<BaseProductSpecific> product_;
    bool otherKey_ = false;
};

TEST_F(SimplePatchRunTest, ThePlansArchiveElementVerifiesItsPatchArchive) {
    const std::string old = ToolText("old", 200);
    const std::string next = ToolText("new", 230);
    WriteWhole(Path("game/Tool.txt"), old);
    const std::string delta = Delta(old, next);
    ASSERT_FALSE(delta.empty());
    EXPECT_TRUE(PatchToolFolder(delta)) << FirstWithCode(kInstallerError).message;
    EXPECT_EQ(FirstWithCode(kInstallerError).message, "");
}

// A patch archive signed with another key than the library's is refused by the plan's element.
TEST_F(SimplePatchRunTest, AnArchiveOfAnotherKeyIsRefused) {
    WriteWhole(Path("game/Tool.txt"), "old");
    otherKey_ = true;
    EXPECT_FALSE(PatchToolFolder("not used"));
    EXPECT_NE(FirstWithCode(kInstallerError).message.find("tools-patch.KVR"), std::string::npos)
        << FirstWithCode(kInstallerError).message;
}

}  // namespace
