// "disc" requests through the script engine, with the volume finder replaced by the test's, and
// (as root) over loop-mounted labelled images through the real volume queries.
#include "Duvaz/AgentInstaller/Source/Operations/DiscOperations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Duvaz/AgentInstaller/Source/Script/InstallLog.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerFileTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

using InstallerTesting::OperationsTest;
using Zentrova::Streaming::Testing::WriteWhole;

// Counts the calls to TestFinder; SetUp zeroes it, so look numbers start at 1 in each test.
std::atomic<int> g_looks{0};
std::atomic<int> g_foundAfter{-1};  // the look from which the disc is there; -1 never

// Answers only for the title and check file that Disc() asks for, and only when the look number
// exceeds g_foundAfter. With g_foundAfter = 4, looks 1 to 4 return an empty string and look 5
// returns the folder.
std::string TestFinder(const std::string& title, const std::string& checkFile) {
    const int look = ++g_looks;
    if (g_foundAfter >= 0 && look > g_foundAfter && title == "DISC 2" && checkFile == "Data2.kvr") {
        return "\\media\\disc2\\";
    }
    return std::string();
}

class DiscOperationsTest : public OperationsTest {
protected:
    void SetUp() override {
        OperationsTest::SetUp();
        g_looks = 0;
        g_foundAfter = -1;
        InstallerPlatform::SetVolumeFinderForTesting(&TestFinder);
        SetInstallerSourceFolder(Installer("installer") + "\\");
        // An impediment left by an earlier test would otherwise satisfy the loops below that poll
        // for code 802.
        InstallerProgressStatus::ClearImpedimentMessage();
    }
    // The finder and the source folder outlive the fixture object, so both are reset here before
    // the base class tears down.
    void TearDown() override {
        InstallerPlatform::SetVolumeFinderForTesting(nullptr);
        SetInstallerSourceFolder("");
        OperationsTest::TearDown();
    }
    // Loads a script with one disc element and returns its operation. Entry 2 of the list is the
    // disc itself and entry 3 its end tag. If entry 2 were of another type, the cast to a
    // reference would throw std::bad_cast.
    RequestCD& Disc() {
        EXPECT_EQ(Load("<disc name=\"Disc Two\" with_title=\"DISC 2\" with_file=\"Data2.kvr\"/>").code, kInstallerSuccess);
        InstallerState::Instance().CloseOpenItems();
        return dynamic_cast<RequestCD&>(list.At(2));
    }
};

TEST_F(DiscOperationsTest, ValidationAndPreload) {
    struct Case {
        const char* attributes;
        const char* message;
    };
    // An empty message means the request is valid. The expected texts show placeholders such as
    // {ContactTechSupport} coming out in angle brackets under test.
    const Case cases[] = {
        {"with_title=\"T\"", "CD name left unspecified. <ContactTechSupport> (RequestCD::Validate)"},
        {"name=\"n\"", "CD title and check file left unspecified. <ContactTechSupport> (RequestCD::Validate)"},
        {"name=\"n\" with_file=\"f\"", ""},
        {"name=\"n\" with_title=\"t\"", ""},
    };
    for (const Case& c : cases) {
        // Loading succeeds for the invalid cases too, because the missing attributes are reported
        // by Validate and not by the parser.
        ASSERT_EQ(Load(std::string("<disc ") + c.attributes + "/>").code, kInstallerSuccess);
        EXPECT_EQ(list.At(2).Validate().message, c.message) << c.attributes;
    }
    RequestCD& disc = Disc();
    EXPECT_EQ(disc.Preload().code, kInstallerSuccess);
    EXPECT_EQ(InstallerState::Instance().sourcePath, Installer("installer") + "\\");
    EXPECT_EQ(g_looks, 0) << "preload looks for no disc";
}

TEST_F(DiscOperationsTest, AVolumeFoundBecomesTheSourceAndTheDisc) {
    // With 0 the very first look succeeds, since 1 > 0, and Execute has no need to wait.
    g_foundAfter = 0;
    EXPECT_EQ(Disc().Execute().code, kInstallerSuccess);
    const InstallerState& state = InstallerState::Instance();
    EXPECT_EQ(state.sourcePath, "\\media\\disc2\\");
    EXPECT_EQ(state.sourceLocation, 0u);
    EXPECT_EQ(state.GetCurrentDisc().name, "Disc Two");
    EXPECT_EQ(state.GetCurrentDisc().title, "DISC 2");
    EXPECT_EQ(state.GetCurrentDisc().checkFile, "Data2.kvr");
    // The end tag forgets both.
    EXPECT_EQ(list.At(3).Execute().code, kInstallerSuccess);
    EXPECT_EQ(state.sourcePath, "");
    EXPECT_EQ(state.GetCurrentDisc().name, "");
}

TEST_F(DiscOperationsTest, TheCheckFileBesideTheInstallerNeedsNoDisc) {
    std::filesystem::create_directories(Path("installer"));
    // g_foundAfter is still -1, so TestFinder finds nothing and this file is the only thing that
    // can make Execute succeed.
    WriteWhole(Path("installer/Data2.kvr"), "data");
    EXPECT_EQ(Disc().Execute().code, kInstallerSuccess);
    EXPECT_EQ(InstallerState::Instance().sourcePath, Installer("installer") + "\\");
    EXPECT_EQ(InstallerState::Instance().GetCurrentDisc().name, "") << "no disc record";
}

TEST_F(DiscOperationsTest, AWebInstallWaitsForNothing) {
    // With this value set the wait hands back an empty root instead of blocking. No back-out is
    // under way at that point, so Execute reports the error and requests the back-out itself.
    InstallerProductData::Instance().SetBaseValue("Web_Install", "1");
    const InstallerStatus status = Disc().Execute();
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.message, "<InstallNetworkDownloadFailed>");
    EXPECT_EQ(status.errorId, kInstallerNoErrorId);
    EXPECT_TRUE(InstallerEngine::IsBackingOut());
    EXPECT_EQ(InstallerProgressStatus::GetImpedimentCode(), 0);
}

TEST_F(DiscOperationsTest, TheWaitShowsTheDiscUntilItComesOrTheInstallBacksOut) {
    // The disc arrives on the fifth look: the impediment was shown, then cleared.
    g_foundAfter = 4;
    EXPECT_EQ(Disc().Execute().code, kInstallerSuccess);
    EXPECT_EQ(InstallerState::Instance().sourcePath, "\\media\\disc2\\");
    EXPECT_EQ(InstallerProgressStatus::GetImpedimentCode(), 0);

    // It never arrives: a back-out from another thread ends the wait.
    g_foundAfter = -1;
    g_looks = 0;
    RequestCD& disc = Disc();
    // Execute blocks the test's own thread, so the back-out must come from a second one. It polls
    // for 802 first, so that the cancel arrives during the wait and not before it. After 60
    // seconds it requests the back-out anyway, which lets a broken wait end in a failed
    // expectation rather than a hang.
    std::thread canceller([] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (InstallerProgressStatus::GetImpedimentCode() != 802 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(InstallerProgressStatus::GetImpedimentMessage(), "Disc Two");
        InstallerEngine::RequestBackout();
    });
    const InstallerStatus status = disc.Execute();
    canceller.join();
    EXPECT_EQ(status.code, kInstallerCancel);
    EXPECT_EQ(status.message, "<InstallCanceled>");
}

TEST_F(DiscOperationsTest, ALabelledImageMountedDuringTheWaitBecomesTheSource) {
    using InstallerFileTesting::LoopMount;
    if (!InstallerFileTesting::IsRoot()) {
        GTEST_SKIP() << "loop-mounting disc images needs root";
    }
    // A null finder brings back the real volume queries in place of TestFinder.
    InstallerPlatform::SetVolumeFinderForTesting(nullptr);
    // A disc of that title in other letters but without the check file never answers.
    std::filesystem::create_directories(Path("first"));
    LoopMount first(Path("first.img"), Path("first/disc 2"), 4 << 20, {"mkfs.ext4", "-q", "-F", "-L", "disc 2"});
    ASSERT_TRUE(first.Mounted());
    RequestCD& disc = Disc();
    InstallerStatus status;
    // Here Execute runs on the second thread because this one has to mount the image. The lambda
    // holds disc and status by reference, and status is read only after join(), which makes the
    // worker's write visible.
    std::thread request([&] { status = disc.Execute(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (InstallerProgressStatus::GetImpedimentCode() != 802 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An ASSERT here would leave the function with the thread still joinable, and destroying it
    // would then end the process. Checks that return early therefore wait until after the join.
    EXPECT_EQ(InstallerProgressStatus::GetImpedimentCode(), 802);
    std::filesystem::create_directories(Path("second"));
    // The label differs from the requested "DISC 2" in letter case only. Until the check file is
    // written below, this volume is in the same position as the first one: right title, no file.
    LoopMount second(Path("second.img"), Path("second/Disc 2"), 4 << 20, {"mkfs.ext4", "-q", "-F", "-L", "Disc 2"});
    if (second.Mounted()) {
        WriteWhole(Path("second/Disc 2/Data2.kvr"), "data");
    } else {
        // Without a second disc the worker would go on waiting and join() would not return.
        InstallerEngine::RequestBackout();
    }
    request.join();
    ASSERT_TRUE(second.Mounted());
    EXPECT_EQ(status.code, kInstallerSuccess) << status.message;
    EXPECT_EQ(InstallerState::Instance().sourcePath, Installer("second/Disc 2") + "\\");
    EXPECT_EQ(InstallerProgressStatus::GetImpedimentCode(), 0) << "cleared once the disc came";
}

}  // namespace
