// The engine's helpers around a run: the back-out and stop flags, the wait for the install thread
// with its keep-alives, the deletions at shutdown (never through a link), the release notes and the
// product locale code.
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Duvaz/AgentInstaller/Source/Targets/ArchiveTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerArgs.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerDataArchives.h"
#include "Duvaz/AgentInstaller/Source/Jobs/InstallerDataTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerEngine.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerLanguageTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerProduct.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerPlatform.h"
#include "Duvaz/AgentInstaller/Source/Script/SymbolTable.h"
#include "System/Streaming/StreamingTestSupport.h"
#include "System/Thread/Thread.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;

TEST(InstallerRunFlagsTest, BlockedBackoutIgnoresBothRequestsAndOnlyTheUsersStopCountsAsCanceled) {
    InstallerEngine::ResetBackout();
    InstallerEngine::SetBackoutBlocked(true);
    InstallerEngine::RequestBackout();
    EXPECT_FALSE(InstallerEngine::IsBackingOut());
    InstallerEngine::RequestCancel();
    EXPECT_FALSE(InstallerEngine::IsBackingOut());
    EXPECT_FALSE(InstallerEngine::WasCanceled());

    InstallerEngine::ResetBackout();
    InstallerEngine::RequestBackout();
    EXPECT_TRUE(InstallerEngine::IsBackingOut());
    EXPECT_FALSE(InstallerEngine::WasCanceled());
    InstallerEngine::RequestCancel();
    EXPECT_TRUE(InstallerEngine::WasCanceled());
    // A new run starts with neither.
    InstallerEngine::ResetBackout();
    EXPECT_FALSE(InstallerEngine::IsBackingOut());
    EXPECT_FALSE(InstallerEngine::WasCanceled());
}

TEST(InstallerThreadWaitTest, AKeepAliveFollowsEverySixThousandPolls) {
    struct Case {
        uint64_t runningPolls;
        int keepAlives;
    };
    // 13000 polls of 10 ms: a thread that runs 130 seconds.
    for (const Case c : {Case{0, 0}, Case{5999, 0}, Case{6000, 1}, Case{13000, 2}, Case{18000, 3}}) {
        uint64_t asked = 0;
        uint64_t paused = 0;
        int keepAlives = 0;
        const uint64_t pauses = InstallerEngine::WaitWhileRunning([&] { return asked++ < c.runningPolls; },
                                                                  [&] { ++paused; }, [&] { ++keepAlives; });
        EXPECT_EQ(pauses, c.runningPolls);
        EXPECT_EQ(paused, c.runningPolls);
        EXPECT_EQ(keepAlives, c.keepAlives) << c.runningPolls;
    }
}

int RunUntilReleased(void* argument) {
    auto* release = static_cast<std::atomic<bool>*>(argument);
    while (!release->load()) {
        Zentrova::Thread::SleepMs(1);
    }
    return 0;
}

TEST(InstallerThreadWaitTest, WaitsForTheInstallThreadToEndAndReleasesIt) {
    // No thread: at once.
    InstallerEngine::SetInstallThread(nullptr);
    InstallerEngine::WaitForInstallThread();
    InstallerEngine::ReleaseInstallThread();

    std::atomic<bool> release{false};
    Zentrova::Thread::ThreadHandle* thread = nullptr;
    ASSERT_TRUE(Zentrova::Thread::Create(&RunUntilReleased, &release, &thread, nullptr));
    InstallerEngine::SetInstallThread(thread);
    std::thread releaser([&] { release.store(true); });
    InstallerEngine::WaitForInstallThread();
    releaser.join();
    EXPECT_FALSE(Zentrova::Thread::IsRunning(thread));
    InstallerEngine::ReleaseInstallThread();
    EXPECT_EQ(InstallerEngine::GetInstallThread(), nullptr);
}

class DeferredDeletionTest : public Testing::ScratchTest {
protected:
    void TearDown() override {
        InstallerPlatform::TakeScheduledDeletions();
        Testing::ScratchTest::TearDown();
    }
    static void Schedule(const std::string& path) { InstallerPlatform::ScheduleDeletionAtShutdown(path); }
};

TEST_F(DeferredDeletionTest, FilesGoFirstThenFoldersThatAreEmptyByThen) {
    fs::create_directories(Path("temp/sub"));
    Testing::WriteWhole(Path("temp/a"), "a");
    Testing::WriteWhole(Path("temp/b"), "b");
    Testing::WriteWhole(Path("temp/sub/c"), "c");
    fs::create_directories(Path("flat"));
    Testing::WriteWhole(Path("flat/x"), "x");
    // A folder listed before its files (installer form, with its trailing separator) goes.
    Schedule(ConvertToInstallerPath(Path("flat")) + "\\");
    Schedule(Path("flat/x"));
    // A folder listed before its own sub-folder stays: the sub-folder exists when its turn comes.
    Schedule(Path("temp"));
    Schedule(Path("temp/a"));
    Schedule(Path("temp/sub"));
    Schedule(Path("temp/b"));
    Schedule(Path("temp/sub/c"));
    Schedule(Path("never-there"));
    PerformDeferredDeletions();
    EXPECT_FALSE(fs::exists(Path("flat")));
    EXPECT_TRUE(fs::exists(Path("temp")));
    EXPECT_FALSE(fs::exists(Path("temp/a")));
    EXPECT_FALSE(fs::exists(Path("temp/b")));
    EXPECT_FALSE(fs::exists(Path("temp/sub")));
    // The list was emptied all the same.
    EXPECT_TRUE(InstallerPlatform::TakeScheduledDeletions().empty());
}

TEST_F(DeferredDeletionTest, NothingIsDeletedThroughALink) {
    fs::create_directories(Path("outside/folder"));
    Testing::WriteWhole(Path("outside/precious"), "precious");
    Testing::WriteWhole(Path("outside/folder/deep"), "deep");
    fs::create_directories(Path("stale"));
    fs::create_symlink(Path("outside/precious"), Path("stale/file-link"));
    fs::create_symlink(Path("outside/folder"), Path("stale/folder-link"));
    fs::create_symlink(Path("outside"), Path("linked"));
    Schedule(Path("stale/file-link"));
    Schedule(Path("stale/folder-link/deep"));
    Schedule(Path("stale/folder-link"));
    Schedule(Path("stale"));
    // A listed tree whose root became a link: only the link goes.
    Schedule(Path("linked/precious"));
    Schedule(Path("linked/folder/deep"));
    Schedule(Path("linked/folder"));
    Schedule(Path("linked"));
    PerformDeferredDeletions();
    EXPECT_EQ(Testing::ReadWhole(Path("outside/precious")), "precious");
    EXPECT_EQ(Testing::ReadWhole(Path("outside/folder/deep")), "deep");
    // The links themselves went, and with them the folder that held them.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("stale/file-link"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("stale/folder-link"))));
    EXPECT_FALSE(fs::exists(Path("stale")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("linked"))));
}

class ReleaseNotesTest : public InstallerTesting::InstallerDataScratchTest {
protected:
    void SetUp() override {
        InstallerDataScratchTest::SetUp();
        Reset();
    }
    void TearDown() override {
        Reset();
        InstallerDataScratchTest::TearDown();
    }
    static void Reset() {
        ResetTables();
        InstallerArgs::Clear();
        InstallerState::Instance().optionList.clear();
        InstallerEngine::SetReleaseNotesPath("");
        InstallerEngine::SetRunCompletion(nullptr);
    }
    static std::string Notes() { return Testing::ReadWhole(ConvertToNativePath(InstallerEngine::GetReleaseNotesPath())); }
};

TEST_F(ReleaseNotesTest, NotesFolderFirstThenTheArchivesPatchPage) {
    WriteInstallerData({{"InstallCD\\Notes\\Notes.html", "<p>notes</p>"}, {"patch.html", "<p>patch</p>"}});
    EXPECT_TRUE(PrepareReleaseNotes());
    EXPECT_EQ(Notes(), "<p>notes</p>");

    Reset();
    WriteInstallerData({{"InstallCD\\Notes\\Other.html", "other"}, {"patch.html", "<p>patch</p>"}});
    EXPECT_TRUE(PrepareReleaseNotes());
    EXPECT_EQ(Notes(), "<p>patch</p>");
    EXPECT_EQ(ConvertToNativePath(InstallerEngine::GetReleaseNotesPath()),
              ConvertToNativePath(GetInstallerTempDataFolder()) + "patch.html");

    // Neither: no notes, and the step still succeeds.
    Reset();
    WriteInstallerData({{"InstallCD\\Notes\\Other.html", "other"}});
    EXPECT_TRUE(PrepareReleaseNotes());
    EXPECT_EQ(InstallerEngine::GetReleaseNotesPath(), "");
}

TEST_F(ReleaseNotesTest, ArgumentNineteenKeepsTheEarlierNotes) {
    WriteInstallerData({{"patch.html", "<p>patch</p>"}});
    InstallerEngine::SetReleaseNotesPath("earlier.html");
    InstallerArgs::Set("1", 19);
    EXPECT_TRUE(PrepareReleaseNotes());
    EXPECT_EQ(InstallerEngine::GetReleaseNotesPath(), "earlier.html");
    EXPECT_FALSE(fs::exists(ConvertToNativePath(GetInstallerTempDataFolder()) + "patch.html"));
}

TEST_F(ReleaseNotesTest, AStoppedRunIsCompletedAndAnswersFalse) {
    // A web install whose data archive is not there: the open answers CANCEL.
    InstallerProductData::Instance().SetBaseValue("MacOS_InstallerData", "Game Disc::Missing.KVR");
    InstallerProductData::Instance().SetBaseValue("Web_Install", "0");
    int completions = 0;
    InstallerEngine::SetRunCompletion([&] { ++completions; });
    EXPECT_FALSE(PrepareReleaseNotes());
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(InstallerEngine::GetReleaseNotesPath(), "");
}

TEST_F(ReleaseNotesTest, ProductLocaleCodeFallsBackInOrder) {
    InstallerProductData::Instance().SetBaseValue("ProductLocaleCode", "deDE");
    EXPECT_EQ(GetProductLocaleCode(), "deDE");
    InstallerState::Instance().optionList = {"", "esES"};
    EXPECT_EQ(GetProductLocaleCode(), "deDE");
    InstallerState::Instance().optionList = {"itIT"};
    EXPECT_EQ(GetProductLocaleCode(), "itIT");
    InstallerArgs::Set("enGB,frFR", 15);
    EXPECT_EQ(GetProductLocaleCode(), "enGB");
    InstallerArgs::Set("koKR", 15);
    EXPECT_EQ(GetProductLocaleCode(), "koKR");
    InstallerArgs::Set("zhTW", 14);
    EXPECT_EQ(GetProductLocaleCode(), "zhTW");
}

}  // namespace
