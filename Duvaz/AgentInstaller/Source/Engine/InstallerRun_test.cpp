// The install thread: a clean run, the non-destructive mode, a failed execute rolled back, the
// leftover clean-up and the desktop shortcut's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunTestSupport.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "System/Error/Error.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;
using Names = std::vector<std::string>;

// An operation whose execute fails, after the conflict manager made what the list asked for.
// With a record text, it also leaves an error record of the installer's kind (21) and one of
// another kind on the install thread.
class FailingExecute : public FileOperation {
public:
    // The default empty text makes Execute fail without leaving error records; a non-empty one
    // becomes the message of the kind 21 record.
    explicit FailingExecute(std::string record = "") : record_(std::move(record)) {}
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override {
        if (!record_.empty()) {
            // This record and the next differ in their text and their last argument, so the log
            // check on the two texts shows which kind is reported.
            Zentrova::Error::SetError(5, "another kind", 7);
            Zentrova::Error::SetError(5, record_.c_str(), 21);
        }
        return InstallerStatus(kInstallerError, "injected failure");
    }

private:
    std::string record_;
};

// An operation whose postflight asks for a back-out, then answers as told.
class LatePostflight : public FileOperation {
public:
    // The fail flag separates the two outcomes after the same back-out request: false must still
    // end in success, true in a failed run.
    explicit LatePostflight(bool fail) : fail_(fail) {}
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }
    InstallerStatus Postflight() override {
        // Postflight runs after conflict resolution, which is too late for a back-out: with fail_
        // false the run still counts as installed and old.txt stays deleted.
        InstallerEngine::RequestBackout();
        return fail_ ? InstallerStatus(kInstallerError, "postflight failed") : InstallerStatus();
    }

private:
    bool fail_;
};

// An operation whose execute is stopped by the user, as a cancelled job stops it: no text of its own.
class CancelledExecute : public FileOperation {
public:
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override {
        // The cancel is noted in the engine as well as returned, so WasCanceled holds after the
        // run although the status carries no message.
        InstallerEngine::RequestCancel();
        return InstallerStatus(kInstallerCancel, "");
    }
};

// Runs the installer on a small game folder that holds keep.txt and old.txt, with the messages
// going to a file the tests can search. The usual list deletes old.txt, so the folder's tree tells
// a committed run (keep.txt alone) from a rolled back one (both files).
class InstallRunTest : public InstallerTesting::InstallerRunTest {
protected:
    void SetUp() override {
        InstallerRunTest::SetUp();
        // Argument 6 names the message log. A test that sets it to "" gets its errors through the
        // progress record instead.
        InstallerArgs::Set(Path("messages.log").c_str(), 6);
    }
    // A run of the list with one more operation added after it is loaded.
    bool RunWith(std::unique_ptr<FileOperation> extra) {
        // The list is loaded here rather than by the run, because the extra operation needs a
        // loaded list to be added to. It then stands behind the operations of the list.
        WriteInstallerData("<delete path=\"old.txt\"/>");
        EXPECT_EQ(LoadFileList().code, kInstallerSuccess);
        InstallerEngine::Engine().operations.Add(std::move(extra));
        // Marks the list as loaded, so that the run works on the operations already held, the
        // added one among them. Tests that want the list read again set this condition to false.
        Conditions::SetCondition("FileListFirstTimeLoaded", true);
        return RunToEnd();
    }
    // A log that was not written reads as empty text, so a failed search prints an empty log
    // instead of stopping on a missing file.
    std::string MessageLog() { return fs::exists(Path("messages.log")) ? ReadWhole(Path("messages.log")) : ""; }
};

TEST_F(InstallRunTest, ACleanRunInstallsAndReportsSuccessToTheMessageLog) {
    WriteInstallerData("<delete path=\"old.txt\"/>");
    ASSERT_TRUE(RunToEnd());
    EXPECT_TRUE(InstallerEngine::Engine().installSucceeded);
    // TreeOf gives one "name=content" entry per file, so this checks the content of keep.txt as
    // well as the absence of old.txt.
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep"}));
    EXPECT_NE(MessageLog().find("InstallSuccessful"), std::string::npos) << MessageLog();
    EXPECT_TRUE(Conditions::IsTrue("InstallComplete"));
    EXPECT_FALSE(InstallerEngine::Engine().busy);
}

TEST_F(InstallRunTest, TheRunsProgressReachesTheSharedProgressRecord) {
    // The address of this variable is the owner's identity, its value is not used. Reset and
    // ReleaseOwner must be given the same address.
    static const int owner = 0;
    InstallerProgressStatus::Reset(&owner);
    std::vector<double> published;
    const InstallerProgressStatus::ProgressCallback record = [&published](double fraction) {
        published.push_back(fraction);
    };
    InstallerProgressStatus::SetProgressCallback(&record);
    WriteInstallerData("<delete path=\"old.txt\"/>");
    ASSERT_TRUE(RunToEnd());
    // The callback writes into the local vector, so it is taken out before the test ends and
    // before the values are looked at.
    InstallerProgressStatus::SetProgressCallback(nullptr);
    InstallerProgressStatus::ReleaseOwner(&owner);
    // The record keeps rises of 0.01 or more within a second: the last one is at least 0.99.
    ASSERT_FALSE(published.empty());
    EXPECT_GE(published.back(), 0.99);
    // Equal neighbours pass and a step back fails: 0.2, 0.2, 0.5 is sorted, 0.5, 0.4 is not.
    EXPECT_TRUE(std::is_sorted(published.begin(), published.end()));
}

TEST_F(InstallRunTest, TheReleaseNotesReachTheProgressRecordAsTheRunStarts) {
    static const int owner = 0;
    InstallerProgressStatus::Reset(&owner);
    InstallerEngine::SetReleaseNotesPath("/notes/patch.html");
    WriteInstallerData("<delete path=\"old.txt\"/>");
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(InstallerProgressStatus::GetProgressNotes(), "/notes/patch.html");
    // The path is held by the engine and not by the run, so it is emptied again for the tests that
    // follow.
    InstallerEngine::SetReleaseNotesPath("");
    InstallerProgressStatus::ReleaseOwner(&owner);
}

TEST_F(InstallRunTest, NonDestructiveModeUndoesEverythingAndSaysSo) {
    WriteInstallerData("<delete path=\"old.txt\"/>");
    // Argument 7 set to "1" turns the non-destructive mode on.
    InstallerArgs::Set("1", 7);
    ASSERT_TRUE(RunToEnd());
    // The message speaks of success, yet the engine's state is that of a run that was backed out:
    // not succeeded, backing out and cancelled. Code that asks whether the product is installed
    // must go by installSucceeded.
    EXPECT_FALSE(InstallerEngine::Engine().installSucceeded);
    EXPECT_TRUE(InstallerEngine::IsBackingOut());
    EXPECT_TRUE(InstallerEngine::WasCanceled());
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
    EXPECT_NE(MessageLog().find("Installation completed successfully in non-destructive mode. All changes have been undone."),
              std::string::npos)
        << MessageLog();
    EXPECT_EQ(MessageLog().find("InstallSuccessful"), std::string::npos);
    EXPECT_FALSE(Conditions::IsTrue("InstallComplete"));
}

TEST_F(InstallRunTest, AFailedExecuteIsRolledBackAndReported) {
    WriteInstallerData("<delete path=\"old.txt\"/>");
    ASSERT_EQ(LoadFileList().code, kInstallerSuccess);
    InstallerEngine::Engine().operations.Add(std::make_unique<FailingExecute>());
    Conditions::SetCondition("FileListFirstTimeLoaded", true);
    ASSERT_TRUE(RunToEnd());
    EXPECT_FALSE(InstallerEngine::Engine().installSucceeded);
    // By the time Execute fails, old.txt has already been deleted, so finding it here with its old
    // content shows the rollback and not a run that never began.
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
    EXPECT_NE(MessageLog().find("injected failure"), std::string::npos) << MessageLog();
    EXPECT_FALSE(Conditions::IsTrue("InstallComplete"));
}

// A cancel with an empty message leaves no error text to report. The outcome therefore has to come
// from the status code, or the run would be logged as successful.
TEST_F(InstallRunTest, ARunStoppedWithoutATextIsNoSuccessInTheMessageLog) {
    ASSERT_TRUE(RunWith(std::make_unique<CancelledExecute>()));
    EXPECT_FALSE(InstallerEngine::Engine().installSucceeded);
    EXPECT_TRUE(InstallerEngine::WasCanceled());
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
    EXPECT_EQ(MessageLog().find("InstallSuccessful"), std::string::npos) << MessageLog();
}

TEST_F(InstallRunTest, ABackoutAskedForAfterConflictResolutionIsIgnored) {
    ASSERT_TRUE(RunWith(std::make_unique<LatePostflight>(false)));
    EXPECT_TRUE(InstallerEngine::Engine().installSucceeded) << MessageLog();
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep"}));
}

TEST_F(InstallRunTest, APostflightFailureWarnsOnceAndStillRollsBack) {
    ASSERT_TRUE(RunWith(std::make_unique<LatePostflight>(true)));
    EXPECT_FALSE(InstallerEngine::Engine().installSucceeded);
    EXPECT_FALSE(Conditions::IsTrue("InstallComplete"));
    const std::string log = MessageLog();
    const std::string warning = "{FilesMayBeLeftBehind} (InstallerEngine::Install)";
    const size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    // The second search starts one character behind the first match, so npos means the warning
    // stands in the log exactly once.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}

// A failed phase asks for a back-out, which rules the hint out; a failure after the changes were
// committed (postflight) does not.
TEST_F(InstallRunTest, AFailedRunWithoutAMessageLogHintsAtRepairWhenTheRepairProgramIsThere) {
    // Replaces the log path set in SetUp. Without a log the failure is read from the progress
    // record, where the repair hint is added.
    InstallerArgs::Set("", 6);
    // The pass without the program has to come first: Repair.exe, once written, stays for the
    // second pass and for the failed execute below.
    for (const bool present : {false, true}) {
        SCOPED_TRACE(present);
        if (present) {
            WriteWhole(Path("game/Repair.exe"), "x");
        }
        // Empties the error of the pass before, so that the text read after the run belongs to
        // this run.
        InstallerProgressStatus::SetErrorMessage(0, "");
        ASSERT_TRUE(RunWith(std::make_unique<LatePostflight>(true)));
        EXPECT_FALSE(InstallerEngine::Engine().installSucceeded);
        const std::string reported = InstallerProgressStatus::GetErrorMessage();
        EXPECT_NE(reported.find("FilesMayBeLeftBehind"), std::string::npos) << reported;
        // Compares whether the hint was found with whether the program is there, so one line
        // checks both directions: no program, no hint; program, hint.
        EXPECT_EQ(reported.find("{ClickRepairButton}") != std::string::npos, present) << reported;
        InstallerEngine::EndRun();
        // The finished run deleted old.txt, and the next run's list names it again.
        WriteWhole(Path("game/old.txt"), "old");
    }
    // A failed execute phase backs out: no hint even with the program there.
    InstallerProgressStatus::SetErrorMessage(0, "");
    ASSERT_TRUE(RunWith(std::make_unique<FailingExecute>()));
    const std::string reported = InstallerProgressStatus::GetErrorMessage();
    EXPECT_NE(reported.find("injected failure"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("{ClickRepairButton}"), std::string::npos) << reported;
    fs::remove(Path("game/Repair.exe"));
}

TEST_F(InstallRunTest, TheInstallThreadsInstallerErrorRecordsAreReportedAsErrors) {
    ASSERT_TRUE(RunWith(std::make_unique<FailingExecute>("the volume went away")));
    const std::string log = MessageLog();
    EXPECT_NE(log.find("ERROR: the volume went away"), std::string::npos) << log;
    EXPECT_EQ(log.find("another kind"), std::string::npos) << log;
}

TEST_F(InstallRunTest, LeftoversGoOnlyWithExactExtensionsAndSixLevelsDeep) {
    // Game.app marks the folder as one that holds the product. Without it the clean-up leaves the
    // folder alone, as the next test shows.
    fs::create_directories(Path("game/Game.app"));
    WriteWhole(Path("game/a.temp"), "x");
    // Differs from a.temp in the case of its extension and has to stay, so the comparison is
    // case-sensitive.
    WriteWhole(Path("game/b.TEMP"), "x");
    // A folder can be a leftover too: c.Trash goes together with the file in it, although
    // inner.txt has no leftover extension.
    WriteWhole(Path("game/c.Trash/inner.txt"), "x");
    WriteWhole(Path("game/d.Temporary"), "x");
    // The file lies seven folders below game, one more than the clean-up descends, so it stays
    // although its extension matches.
    WriteWhole(Path("game/1/2/3/4/5/6/7/deep.temp"), "x");
    WriteInstallerData("<delete path=\"old.txt\"/>");
    ASSERT_TRUE(RunToEnd());
    ASSERT_TRUE(InstallerEngine::Engine().installSucceeded) << MessageLog();
    EXPECT_FALSE(fs::exists(Path("game/a.temp")));
    EXPECT_FALSE(fs::exists(Path("game/c.Trash")));
    EXPECT_FALSE(fs::exists(Path("game/d.Temporary")));
    EXPECT_TRUE(fs::exists(Path("game/b.TEMP")));
    EXPECT_TRUE(fs::exists(Path("game/1/2/3/4/5/6/7/deep.temp")));
}

TEST_F(InstallRunTest, LeftoversStayInAFolderWithoutTheProductOrReachedThroughALink) {
    WriteWhole(Path("game/a.temp"), "x");
    WriteInstallerData("<delete path=\"old.txt\"/>");
    ASSERT_TRUE(RunToEnd());
    EXPECT_TRUE(fs::exists(Path("game/a.temp"))) << "no Game.app in the folder";
    // Ends the first run before the second one is prepared in the same test.
    InstallerEngine::EndRun();

    // The original install path names a link to a folder that holds the product.
    fs::create_directories(Path("outside/inner/Game.app"));
    WriteWhole(Path("outside/inner/x.temp"), "x");
    fs::create_directory_symlink(Path("outside/inner"), Path("game/link"));
    WriteWhole(Path("game/old.txt"), "old");
    // The path ends in a slash on purpose. The system then resolves the link to its target folder,
    // so looking at the path in this form does not show that a link is involved.
    Symbols::Instance().SetBaseValue("OriginalInstallPath", Path("game/link") + "/");
    // Makes the second run load the list again instead of going on with the first run's
    // operations.
    Conditions::SetCondition("FileListFirstTimeLoaded", false);
    ASSERT_TRUE(RunToEnd());
    EXPECT_TRUE(fs::exists(Path("outside/inner/x.temp"))) << "the clean-up followed a link";
    fs::remove(Path("outside/inner/x.temp"));
    fs::remove(Path("game/link"));
    fs::remove(Path("outside/inner/Game.app"));
}

TEST_F(InstallRunTest, TheShortcutNameMustBeAPlainFileName) {
    fs::create_directories(Path("desk"));
    struct Case {
        const char* scope;
        const char* name;
        bool made;
    };
    // The first four cases have a known scope, in mixed case, and a name that is a path, a parent
    // folder or empty. The last has a plain name but an unknown scope, so it is passed over
    // without a warning.
    const Case cases[] = {{"USER", "../x", false}, {"all", "a/b", false}, {"user", "..", false}, {"user", "", false},
                          {"everyone", "Game", false}};
    WriteInstallerData("<delete path=\"old.txt\"/>");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scope) + " " + c.name);
        WriteWhole(Path("game/old.txt"), "old");
        // Each case starts without a log, or the warning of an earlier case would be found again
        // in the last one.
        fs::remove(Path("messages.log"));
        Conditions::SetCondition("FileListFirstTimeLoaded", false);
        InstallerArgs::Set(c.scope, 38);
        InstallerArgs::Set(c.name, 39);
        // The same value in each case, so the outcome depends on scope and name alone.
        InstallerArgs::Set("/bin/true", 41);
        ASSERT_TRUE(RunToEnd());
        EXPECT_TRUE(InstallerEngine::Engine().installSucceeded) << "the shortcut step never fails the run";
        EXPECT_EQ(TreeOf(Path("desk")), Names{});
        const bool warned = MessageLog().find("not a plain file name") != std::string::npos;
        // A warning is expected exactly for the known scopes: "USER" with "../x" warns, "everyone"
        // with "Game" does not.
        EXPECT_EQ(warned, std::string(c.scope) != "everyone") << MessageLog();
        InstallerEngine::EndRun();
    }
}

}  // namespace
