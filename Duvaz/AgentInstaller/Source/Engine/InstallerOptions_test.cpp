// The options step: the file list load, finding the install folder and what stops the step.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Engine/ProductSlots.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::WriteWhole;
using Names = std::vector<std::string>;
using InstallerOptionsTest = InstallerTesting::InstallerRunTest;

// An empty name ends the list, so "Second" behind the double comma is not set, while "A,B" sets
// both.
TEST_F(InstallerOptionsTest, RunConditionNamesStopAtTheFirstEmptyOne) {
    SetRunConditionsFromList("First,,Second");
    EXPECT_TRUE(Conditions::IsTrue("First"));
    EXPECT_FALSE(Conditions::IsTrue("Second"));
    SetRunConditionsFromList("A,B");
    EXPECT_TRUE(Conditions::IsTrue("A"));
    EXPECT_TRUE(Conditions::IsTrue("B"));
    // Names set this way last for one run and go together.
    Conditions::ClearRunConditions();
    EXPECT_FALSE(Conditions::IsTrue("A"));
}

// The same text is given to both settings, since the size and the on/off switch must agree on how
// a number is read: the switch is on for any parsed value above 0.
TEST_F(InstallerOptionsTest, SizesFromTheProductDataAreDecimalSixtyFourBitAndSaturate) {
    struct Case {
        const char* text;
        int64_t space;
        bool redMip;
    };
    const Case cases[] = {
        {"5368709120", 5368709120LL, true},          // five gibibytes: more than 32 bits
        {"0", 0, false},
        {"1", 1, true},
        {"", 0, false},
        {"12x34", 12, true},                          // stops at the first non-digit
        {"-5", 0, false},
        {"99999999999999999999999", INT64_MAX, true},  // saturates, never wraps to a small size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Define("RequiredSpace", c.text);
        Define("EnableRedMipExtraction", c.text);
        EXPECT_EQ(GetRequiredSpace(), c.space);
        EXPECT_EQ(IsRedMipExtractionEnabled(), c.redMip);
    }
    // Without the definition the switch is off, the same as for "0" or an empty text.
    InstallerProductData::Instance().Clear();
    EXPECT_FALSE(IsRedMipExtractionEnabled());
}

// No "RequiredSpace" is defined here, so the size must come from the operations. The check on
// their number proves that the list was really loaded and that two empty totals were not compared.
TEST_F(InstallerOptionsTest, WithoutRequiredSpaceTheFileListsOwnTotalCounts) {
    WriteInstallerData("<delete path=\"old.txt\"/>");
    ASSERT_EQ(LoadFileList().code, kInstallerSuccess);
    EXPECT_EQ(GetRequiredSpace(), InstallerEngine::Engine().operations.GetTotalDiskSpace());
    EXPECT_GT(InstallerEngine::Engine().operations.Size(), 0u);
}

// A search that finds nothing is no error: the answer is true, yet no path is stored and the file
// list is not marked for a new load.
TEST_F(InstallerOptionsTest, FindInstallOnAFolderWithoutTheProductChangesNothingButClearsTheRequest) {
    InstallerState::Instance().userPath = "before";
    Conditions::SetCondition("FindInstall", true);
    const std::string folder = Installer("game");
    EXPECT_TRUE(FindInstall(&folder, nullptr));
    EXPECT_FALSE(Conditions::IsTrue("FindInstall"));
    EXPECT_EQ(InstallerState::Instance().userPath, "before");
    EXPECT_FALSE(Symbols::Instance().Has("OriginalInstallPath"));
    EXPECT_FALSE(Conditions::IsTrue("OptionsChanged"));
    EXPECT_EQ(product.stored, "");
}

// The product is recognised by the application's folder alone; no content is needed inside it.
TEST_F(InstallerOptionsTest, FindInstallOnTheProductsFolderMakesItTheEarlierInstall) {
    fs::create_directories(Path("game/Game.app/Contents"));
    Conditions::SetCondition("FindInstall", true);
    Conditions::SetCondition("Find-Install", true);
    const std::string folder = Installer("game");  // no trailing separator
    EXPECT_TRUE(FindInstall(&folder, nullptr));
    // The folder was given in installer form without a closing separator, and all three stored
    // paths must hold the native form with one.
    const std::string native = Path("game") + "/";
    EXPECT_EQ(Symbols::Instance().Expand("{OriginalInstallPath}"), native);
    EXPECT_EQ(product.stored, native);
    EXPECT_EQ(InstallerState::Instance().userPath, native);
    // This makes the next run load the file list again, now for the folder that was found.
    EXPECT_TRUE(Conditions::IsTrue("OptionsChanged"));
    EXPECT_FALSE(Conditions::IsTrue("Find-Install"));
    EXPECT_FALSE(Conditions::IsTrue("FindInstall"));
    // It survives the reset of the symbols before each file list load.
    Symbols::Instance().RevertToBaseValues();
    EXPECT_EQ(Symbols::Instance().Expand("{OriginalInstallPath}"), native);
}

TEST_F(InstallerOptionsTest, FindInstallChecksSpaceUnlessRebaseliningAndTheLocation) {
    // The size still fits in 64 bits, below 9223372036854775807, and is far more than a disk has
    // free.
    Define("RequiredSpace", "9000000000000000000");
    Define("DisplayProductName", "Game");
    const std::string folder = Installer("game") + "\\";
    EXPECT_FALSE(FindInstall(&folder, nullptr));
    InstallerState::Instance().rebaseline = true;
    EXPECT_TRUE(FindInstall(&folder, nullptr));
    // Without a "FindInstall" request the folder is kept as it was given, in installer form, not
    // rewritten to the native one.
    EXPECT_EQ(InstallerState::Instance().userPath, folder);
    InstallerState::Instance().rebaseline = false;

    // A subfolder goes below the folder, ended by one backslash.
    InstallerProductData::Instance().Clear();
    // The slash is turned into a backslash as well, since the stored path must use one kind of
    // separator.
    const std::string sub = "Sub/Deeper";
    EXPECT_TRUE(FindInstall(&folder, &sub));
    EXPECT_EQ(InstallerState::Instance().userPath, folder + "Sub\\Deeper\\");

    // A system folder may not be installed to; a null folder completes the run.
    const std::string system = "\\usr\\";
    EXPECT_FALSE(FindInstall(&system, nullptr));
    EXPECT_FALSE(FindInstall(nullptr, nullptr));
}

// The rewritten folder is part of the result, so it is checked for the folder that does not exist
// too.
TEST_F(InstallerOptionsTest, IsProductInFolderRewritesTheFolderToTheNativeForm) {
    fs::create_directories(Path("game/Game.app"));
    std::string folder = Installer("game");
    EXPECT_TRUE(IsProductInFolder(folder, "Game.app"));
    EXPECT_EQ(folder, Path("game") + "/");
    std::string missing = Installer("nowhere");
    EXPECT_FALSE(IsProductInFolder(missing, "Game.app"));
    EXPECT_EQ(missing, Path("nowhere") + "/");
    std::string empty = Installer("outside");
    EXPECT_FALSE(IsProductInFolder(empty, "Game.app"));
}

TEST_F(InstallerOptionsTest, AFailedValidationGivesOneCancelJoiningThePhasesStatuses) {
    // A delete entry without a path can be parsed but does not pass the validation.
    WriteInstallerData("<delete/>");
    const InstallerStatus status = LoadFileList();
    EXPECT_EQ(status.code, kInstallerCancel);
    EXPECT_NE(status.message.find("ERROR: "), std::string::npos) << status.message;
    // The cancel status counts as an error for the options step, so the run stops and the list is
    // not marked as loaded; the next run would read it again.
    EXPECT_FALSE(InstallerEngine::Run(""));
    EXPECT_FALSE(Conditions::IsTrue("FileListFirstTimeLoaded"));
}

TEST_F(InstallerOptionsTest, AMissingFileListFailsTheOptionsStep) {
    // The archive can be opened and has its "Unpack" data, so the run gets past the extraction and
    // fails only at the missing list.
    InstallerTesting::WriteArchive(Path("src/InstallerData.KVR"), {{"InstallCD\\ALL\\Unpack\\Pages.xml", "<page/>"}});
    Define("MacOS_InstallerData", "Game Disc::InstallerData.KVR");
    EXPECT_FALSE(RunToEnd());
    EXPECT_FALSE(InstallerEngine::Engine().busy);
    EXPECT_FALSE(Conditions::IsTrue("InstallComplete"));
    // The untouched folder shows that the install thread did no work.
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
}

// The missing key must stop the run before the conflict objects are created, and quietly, because
// the caller can supply the key and try again.
TEST_F(InstallerOptionsTest, EncryptedInstallerDataWithoutAKeyStopsWithoutAMessage) {
    // The list and the "Unpack" data come from a plain archive, the installer data would be enciphered.
    WriteInstallerData("<delete path=\"old.txt\"/>", "Plain.KVR");
    Define("MacOS_MainUIData", "Game Disc::Plain.KVR");
    // Run returns false for a failed extraction too. This check makes sure that the false below
    // comes from the missing key.
    ASSERT_LE(ExtractInstallDiscFolder("Unpack", kInstallerData, 0).code, kInstallerMessage);
    // Argument 6 names the file for messages, so its absence after the run shows that none was
    // reported.
    InstallerArgs::Set(Path("messages.log").c_str(), 6);
    // Two spellings, because the extension is compared without regard to case.
    for (const char* name : {"Installer.kvre", "Installer.KvRe"}) {
        SCOPED_TRACE(name);
        Define("MacOS_InstallerData", std::string("Game Disc::") + name);
        EXPECT_FALSE(RunToEnd());
        EXPECT_FALSE(fs::exists(Path("messages.log")));
        EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
    }
    // With the key the same step goes on and the run installs.
    InstallerState::Instance().decryptionKey = "key";
    // The last name of the loop is still defined, so the key is the only difference from the
    // failed runs.
    EXPECT_TRUE(RunToEnd());
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep"}));
}

TEST_F(InstallerOptionsTest, TheFileListIsLoadedOnceUntilTheOptionsChange) {
    WriteInstallerData("<delete path=\"old.txt\"/>");
    ASSERT_TRUE(RunToEnd());
    EXPECT_TRUE(Conditions::IsTrue("FileListFirstTimeLoaded"));
    EXPECT_FALSE(Conditions::IsTrue("OptionsChanged"));
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep"}));
    // EndRun empties the operations but leaves "FileListFirstTimeLoaded" set, so the next run
    // trusts a list that holds nothing.
    InstallerEngine::EndRun();

    // The next run finds the loaded list: a changed archive is not read again.
    WriteWhole(Path("game/old.txt"), "old");
    WriteInstallerData("<delete path=\"keep.txt\"/>", "Other.KVR");
    Define("MacOS_InstallerData", "Game Disc::InstallerData.KVR");
    EXPECT_EQ(InstallerEngine::Engine().operations.Size(), 0u);
    ASSERT_TRUE(RunToEnd());
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"})) << "an emptied list ran";
}

// The flag is set by hand instead of by a running thread, so the test does not depend on timing.
TEST_F(InstallerOptionsTest, ASecondRunWhileTheFirstIsBusyAnswersFalseAtOnce) {
    WriteInstallerData("<delete path=\"old.txt\"/>");
    InstallerEngine::Engine().busy = true;
    EXPECT_FALSE(InstallerEngine::Run(""));
    InstallerEngine::Engine().busy = false;
    // The return comes before any step has run: no start is noted, no list loaded and no file
    // touched.
    EXPECT_FALSE(InstallerEngine::Engine().installStarted);
    EXPECT_FALSE(Conditions::IsTrue("FileListFirstTimeLoaded"));
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
}

}  // namespace
