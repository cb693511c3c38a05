#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"

#include "Duvaz/AgentInstaller/Source/Targets/FileTargets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "System/File/FileTestSupport.h"
#include "System/Kevra/ArchiveWrite.h"
#include "System/Kevra/SFile.h"

namespace {

class InstallerStateTest : public Zentrova::File::Testing::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        state().Reset();
    }
    void TearDown() override {
        state().Reset();
        state().localeCodes.clear();
        ScratchTest::TearDown();
    }
    static InstallerState& state() { return InstallerState::Instance(); }

    // A real archive written by the archive library, opened for reading.
    uint64_t OpenArchive(const std::string& name) {
        uint64_t archive = 0;
        EXPECT_TRUE(SFileCreateArchiveByPath(Path(name).c_str(), 0, 0, &archive, nullptr));
        EXPECT_TRUE(SFileCloseArchive(archive));
        uint64_t reading = 0;
        EXPECT_TRUE(SFileOpenArchive(Path(name).c_str(), 0, 0, &reading));
        return reading;
    }
    // A handle whose archive is gone: closing it fails.
    uint64_t StaleHandle(const std::string& name) {
        const uint64_t handle = OpenArchive(name);
        EXPECT_TRUE(SFileCloseArchive(handle));
        return handle;
    }
    static bool IsOpen(uint64_t handle) {
        char name[1024];
        return SFileGetArchiveName(handle, name, sizeof name);
    }
};

TEST_F(InstallerStateTest, StartValues) {
    InstallerState fresh;
    EXPECT_EQ(fresh.archiveSequence, 6000);
    EXPECT_EQ(fresh.jobSizeLimit, 20971520u);
    EXPECT_TRUE(fresh.desktopShortcutsAllowed);
    EXPECT_TRUE(fresh.restartLauncher);
    EXPECT_EQ(fresh.passCounter, 0);
    EXPECT_EQ(fresh.GetNewestArchiveChannel(), -1);
    EXPECT_FALSE(fresh.IsNonfatal());
}

TEST_F(InstallerStateTest, PopClosesTheNewestChannelArchiveFirst) {
    const uint64_t first = OpenArchive("first.kvr");
    const uint64_t second = OpenArchive("second.kvr");
    const uint64_t third = OpenArchive("third.kvr");
    ASSERT_TRUE(IsOpen(first));
    state().archiveSequence = 6001;
    state().PushArchive(3, first);
    state().archiveSequence = 6002;
    state().PushArchive(3, second);
    state().archiveSequence = 6003;
    state().PushArchive(1, third);

    EXPECT_EQ(state().GetNewestArchiveChannel(), 1);
    EXPECT_EQ(state().PopArchive().code, kInstallerSuccess);
    EXPECT_FALSE(IsOpen(third));
    EXPECT_TRUE(IsOpen(second));
    EXPECT_EQ(state().PopArchive().code, kInstallerSuccess);
    EXPECT_FALSE(IsOpen(second));
    EXPECT_TRUE(IsOpen(first));
    EXPECT_EQ(state().PopArchive().code, kInstallerSuccess);
    EXPECT_FALSE(IsOpen(first));

    const InstallerStatus unbalanced = state().PopArchive();
    EXPECT_EQ(unbalanced.code, kInstallerError);
    EXPECT_EQ(unbalanced.errorId, kInstallerTextErrorId);
    EXPECT_EQ(unbalanced.message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
}

TEST_F(InstallerStateTest, EqualStampsPopTheLowerChannelAndAnEmptyEntryClosesNothing) {
    const uint64_t kept = OpenArchive("kept.kvr");
    state().PushArchive(5, kept);
    state().PushArchive(2, 0);
    EXPECT_EQ(state().GetNewestArchiveChannel(), 2);
    EXPECT_EQ(state().PopArchive().code, kInstallerSuccess);
    EXPECT_TRUE(IsOpen(kept));
    EXPECT_EQ(state().GetNewestArchiveChannel(), 5);
}

TEST_F(InstallerStateTest, AFailedCloseIsAnErrorNamingTheArchive) {
    state().PushArchive(0, StaleHandle("stale.kvr"));
    const InstallerStatus status = state().PopArchive();
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_NE(status.message.find("<unknown>"), std::string::npos) << status.message;
    EXPECT_NE(status.message.find("(InstallerState::PopArchive)"), std::string::npos);
    EXPECT_EQ(state().GetNewestArchiveChannel(), -1) << "the entry is gone all the same";
}

TEST_F(InstallerStateTest, SearchListIsReusePatchThenTheChannelAndIsKeptUntilAListChanges) {
    const uint64_t channelOld = OpenArchive("c-old.kvr");
    const uint64_t channelNew = OpenArchive("c-new.kvr");
    const uint64_t reuse = OpenArchive("reuse.kvr");
    const uint64_t patch = OpenArchive("patch.kvr");
    state().PushArchive(2, channelOld);
    state().PushArchive(2, channelNew);
    state().AddPatchArchive(patch);
    state().AddReuseArchive(reuse);

    auto handles = [](const std::vector<const InstallerArchiveEntry*>& list) {
        std::vector<uint64_t> out;
        for (const InstallerArchiveEntry* entry : list) {
            out.push_back(entry->handle);
        }
        return out;
    };
    const size_t builds = state().SearchListBuilds();
    EXPECT_EQ(handles(state().GetSearchArchives(2)), (std::vector<uint64_t>{reuse, patch, channelOld, channelNew}));
    EXPECT_EQ(state().SearchListBuilds(), builds + 1);
    state().GetSearchArchives(2);
    EXPECT_EQ(state().SearchListBuilds(), builds + 1) << "no change: no rebuild";
    EXPECT_EQ(state().GetSearchArchives(2).front()->stamp, InstallerState::kReuseStamp);

    const uint64_t second = OpenArchive("reuse2.kvr");
    state().AddReuseArchive(second);
    EXPECT_EQ(handles(state().GetSearchArchives(2)),
              (std::vector<uint64_t>{reuse, second, patch, channelOld, channelNew}));
    EXPECT_EQ(state().SearchListBuilds(), builds + 2);
    EXPECT_EQ(handles(state().GetSearchArchives(4)), (std::vector<uint64_t>{reuse, second, patch}));
    // A push on another channel leaves the cached list alone.
    state().PushArchive(1, 0);
    state().GetSearchArchives(4);
    EXPECT_EQ(state().SearchListBuilds(), builds + 3);
}

TEST_F(InstallerStateTest, ClearingReuseArchivesStopsAtTheFirstFailedClose) {
    const uint64_t oldest = OpenArchive("oldest.kvr");
    const uint64_t newest = OpenArchive("newest.kvr");
    state().AddReuseArchive(oldest);
    state().AddReuseArchive(StaleHandle("stale.kvr"));
    state().AddReuseArchive(newest);

    const InstallerStatus status = state().ClearReuseArchives();
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_NE(status.message.find("(InstallerState::ClearReuseArchives)"), std::string::npos) << status.message;
    EXPECT_FALSE(IsOpen(newest));
    EXPECT_TRUE(IsOpen(oldest));
    ASSERT_TRUE(state().HasReuseArchives());
    EXPECT_EQ(state().ClearReuseArchives().code, kInstallerSuccess);
    EXPECT_FALSE(IsOpen(oldest));
    EXPECT_FALSE(state().HasReuseArchives());
    EXPECT_EQ(state().ClearPatchArchives().code, kInstallerSuccess);
}

TEST_F(InstallerStateTest, CloseReuseArchiveClosesEveryArchiveOfThatNameWithoutRegardToCase) {
    const uint64_t named = OpenArchive("Named.kvr");
    const uint64_t other = OpenArchive("other.kvr");
    state().AddReuseArchive(named);
    state().AddReuseArchive(other);
    const std::string name = GetArchiveDisplayName(named);
    ASSERT_NE(name, "<unknown>");
    std::string shouted = name;
    for (char& c : shouted) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    state().CloseReuseArchive(shouted);
    EXPECT_FALSE(IsOpen(named));
    EXPECT_TRUE(IsOpen(other));
    EXPECT_EQ(state().GetSearchArchives(0).size(), 1u);
}

TEST_F(InstallerStateTest, LaunchPathsLocalesAndNonfatalDepth) {
    state().SetLaunchOnShutdownPath("Games\\Game\\Launcher.app");
    EXPECT_EQ(state().launchPath, "Games/Game/Launcher.app");
    EXPECT_EQ(state().launchPatchPath, "Games/Game/Launcher.patch.app");
    state().SetLaunchOnShutdownPath("/opt/v1.2/Launcher");
    EXPECT_EQ(state().launchPatchPath, "/opt/v1.2/Launcher.patch");
    state().SetLaunchOnShutdownPath(nullptr);
    EXPECT_EQ(state().launchPath, "");
    EXPECT_EQ(state().launchPatchPath, "");

    EXPECT_TRUE(state().IsLocaleCodeListed("deDE"));
    state().localeCodes = {"enUS", "frFR"};
    EXPECT_TRUE(state().IsLocaleCodeListed("frFR"));
    EXPECT_FALSE(state().IsLocaleCodeListed("frfr"));

    state().BeginNonfatal();
    state().BeginNonfatal();
    state().EndNonfatal();
    EXPECT_TRUE(state().IsNonfatal());
    state().EndNonfatal();
    EXPECT_FALSE(state().IsNonfatal());
}

class RecordingTarget : public FileTarget {
public:
    explicit RecordingTarget(int* releases) : FileTarget(ConflictResolution::Replace(), Uninstall()), releases_(releases) {}
    static const UninstallInfo& Uninstall() {
        static const UninstallInfo info;
        return info;
    }
    InstallerStatus ReleaseTarget() override {
        ++*releases_;
        return InstallerStatus(kInstallerError, "target failed");
    }

private:
    int* releases_;
};

TEST_F(InstallerStateTest, CloseOpenItemsClosesWhatAPhaseLeftAndTwiceChangesNothing) {
    const uint64_t a = OpenArchive("a.kvr");
    const uint64_t b = OpenArchive("b.kvr");
    const uint64_t reuse = OpenArchive("r.kvr");
    state().archiveSequence = 6010;
    state().PushArchive(0, a);
    state().PushArchive(7, b);
    state().AddReuseArchive(reuse);
    int releases = 0;
    state().SetCurrentRepackTarget(std::make_shared<RecordingTarget>(&releases));
    state().SetCurrentDisc("Disc 1", "Title", "check.txt");
    state().sourcePath = "src\\";
    state().sourceLocation = 3;
    state().targetPath = "dst\\";
    state().passCounter = 4;
    state().userPath = "user\\";

    state().CloseOpenItems();
    EXPECT_FALSE(IsOpen(a));
    EXPECT_FALSE(IsOpen(b));
    EXPECT_TRUE(IsOpen(reuse)) << "reuse archives stay until the run ends";
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(state().GetCurrentRepackTarget(), nullptr) << "forgotten whatever it answered";
    EXPECT_EQ(state().GetCurrentDisc().name, "");
    EXPECT_EQ(state().sourcePath, "");
    EXPECT_EQ(state().sourceLocation, 0u);
    EXPECT_EQ(state().targetPath, "");
    EXPECT_EQ(state().archiveSequence, 6000);
    EXPECT_EQ(state().passCounter, 0);
    EXPECT_EQ(state().userPath, "user\\");

    state().CloseOpenItems();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(state().PopArchive().code, kInstallerError);

    state().BeginNonfatal();
    state().consumedDiskSpace = 10;
    state().desktopShortcutsAllowed = false;
    state().Reset();
    EXPECT_FALSE(IsOpen(reuse));
    EXPECT_EQ(state().userPath, "");
    EXPECT_FALSE(state().IsNonfatal());
    EXPECT_EQ(state().consumedDiskSpace, 0u);
    EXPECT_TRUE(state().desktopShortcutsAllowed);
}

}  // namespace
