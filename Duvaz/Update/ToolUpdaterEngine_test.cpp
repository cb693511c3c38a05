// A tool patch applied by the real installer engine: the downloaded archive is both the tome (the
// simple patcher's tables) and the signed patch archive whose lists patch the tool's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Products/GameProducts.h"
#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/UpdateTestSupport.h"
#include "System/Patch/Patch.h"
#include "System/Patch/PatchTestSupport.h"

namespace Duvaz::UpdateTesting {
namespace {

namespace fs = std::filesystem;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

// The tool's folder is the test's game folder; everything else is the default world but the engine.
class EngineTool : public TestTool {
public:
    EngineTool(ToolUpdaterServices services, std::string folder) : TestTool(std::move(services)), folder_(std::move(folder)) {}
    std::string GetInstallFolder() override { return folder_; }

private:
    std::string folder_;
};

// The plan names the key at the full width the archive operation reads.
const PatchPlanTesting::SigningKey& TestKey() {
    static const PatchPlanTesting::SigningKey key = PatchPlanTesting::SigningKey::Make(2048);
    return key;
}

// The tome's folders are enumerated: the archive names its files.
Zentrova::Kevra::Testing::Layout Listed() {
    Zentrova::Kevra::Testing::Layout layout;
    layout.listfile = true;
    return layout;
}

class ToolUpdaterEngineTest : public InstallerTesting::InstallerRunTest {
protected:
    void SetUp() override {
        InstallerRunTest::SetUp();
        SetProductSpecific(nullptr);
        TestKey().SetAsLibraryKey();
        RegisterGameProducts();
        fs::create_directories(Path("AgentUpdate"));
        ::chmod(Path("AgentUpdate").c_str(), 0700);
        ToolUpdaterServices services = world_.Services();
        // The real engine, its messages kept where the test can show them.
        const std::string messages = Path("messages.log");
        services.runSimplePatch = [messages]() {
            InstallerArgs::Set(messages.c_str(), 6);
            return ToolUpdaterServices::Defaults().runSimplePatch();
        };
        tool_ = std::make_unique<EngineTool>(std::move(services), Path("game") + "/");
        tool_->Begin();
    }
    void TearDown() override {
        tool_.reset();
        SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
        InstallerArgs::Clear();
        InstallerProgressStatus::Reset(nullptr);
        InstallerRunTest::TearDown();
    }
    // The downloaded archive: the simple patcher's tables and the patch lists that turn the game
    // folder's Tool.txt from old into next (a patch entry) and add Added.txt whole.
    std::string WritePatchArchive(const std::string& old, const std::string& next,
                                  const PatchPlanTesting::SigningKey& key = TestKey()) {
        using Zentrova::Patch::Testing::Bytes;
        const Bytes patch = Zentrova::Patch::Testing::MakeChunkedPatch(
            Zentrova::Patch::kTransformCopy, Bytes(next.begin(), next.end()), Bytes(old.begin(), old.end()),
            Bytes(next.begin(), next.end()));
        const std::vector<PatchPlanTesting::TestFile> files = {
            {"InstallCD\\ALL\\Localization.xml", "<localization>InstallSuccessful Done.\n</localization>"},
            {"InstallCD\\ALL\\ProductData.xml", "<product_data>ProductName Tool\n</product_data>"},
            {"InstallCD\\ALL\\ProductDefs.xml", "<product_defs>ProductCode TOOL\n</product_defs>"},
            {"InstallCD\\ALL\\Unpack\\Pages.xml", "<page/>"},
            {"patch.cmd", "PatchVersion Tools 6\r\n"},
            {"patch.lst", "Tool.txt;new\\Tool.txt;base\r\nTool.6\\Added.txt;new\\Tool.6\\Added.txt;base\r\n"},
            {"revert.lst", ""},
            {"hdfiles.lst", "Tool.txt;base\r\nTool.6\\Added.txt;base\r\n"},
            {"delete.lst", ""},
            {"preallocate.lst", ""},
            {"new\\Tool.txt", std::string(patch.begin(), patch.end())},
            {"new\\Tool.6\\Added.txt", "added whole\n"}};
        const std::string path = Path("AgentUpdate/Tool-6-0123456789abcdef0123456789abcdef.kvr");
        EXPECT_TRUE(PatchPlanTesting::WriteFile(path, PatchPlanTesting::Sign(Zentrova::Kevra::Testing::BuildArchive(files, Listed()), key)));
        return path;
    }

    std::string Messages() { return fs::exists(Path("messages.log")) ? ReadWhole(Path("messages.log")) : ""; }

    ScriptedWorld world_;
    std::unique_ptr<EngineTool> tool_;
};

TEST_F(ToolUpdaterEngineTest, TheDownloadedArchivePatchesTheToolFolder) {
    WriteWhole(Path("game/Tool.txt"), "old tool\n");
    const std::string archive = WritePatchArchive("old tool\n", "new tool, build 6\n");
    EXPECT_TRUE(tool_->ApplySimple(archive)) << Messages();
    EXPECT_EQ(ReadWhole(Path("game/Tool.txt")), "new tool, build 6\n");
    EXPECT_EQ(ReadWhole(Path("game/Tool.6/Added.txt")), "added whole\n");
    EXPECT_EQ(ReadWhole(Path("game/keep.txt")), "keep");
}

// The check of a patch named without a digest passes what the simple patcher would apply, no more.
TEST_F(ToolUpdaterEngineTest, TheSignatureCheckIsTheSimplePatchersOwn) {
    const auto isSigned = ToolUpdaterServices::Defaults().isSignedArchive;
    EXPECT_TRUE(isSigned(WritePatchArchive("a", "b")));
    EXPECT_FALSE(isSigned(WritePatchArchive("a", "b", PatchPlanTesting::SigningKey::Other())));
    WriteWhole(Path("AgentUpdate/plain.kvr"), "no archive");
    EXPECT_FALSE(isSigned(Path("AgentUpdate/plain.kvr")));
}

// An archive signed with another key is never applied: the folder stays as it was.
TEST_F(ToolUpdaterEngineTest, AnArchiveOfAnotherKeyLeavesTheFolder) {
    WriteWhole(Path("game/Tool.txt"), "old tool\n");
    const std::string archive = WritePatchArchive("old tool\n", "new tool\n", PatchPlanTesting::SigningKey::Other());
    EXPECT_FALSE(tool_->ApplySimple(archive));
    EXPECT_EQ(ReadWhole(Path("game/Tool.txt")), "old tool\n");
}

}  // namespace
}  // namespace Duvaz::UpdateTesting
