// The engine's entry: a card-game install from a small tome, the start-up's reads and what stops
// it, the shutdown, and one run at a time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Duvaz/AgentInstaller/Source/Engine/InstallerBootstrap.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerStreaming.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerEntry.h"
#include "Duvaz/AgentInstaller/Source/Engine/InstallerRunTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Products/InstalledOnlyProducts.h"
#include "Duvaz/AgentInstaller/Source/Script/LocalizationTable.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Usage/AnalyticsSink.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"
#include "System/Streaming/Startup.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::ArchiveFiles;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;
using Names = std::vector<std::string>;

// Joined to "src/" it is the path SetUp puts in argument 1 and WriteTome writes to; on its own it
// is the value a test gives argument 27. The three must name the same file.
constexpr char kTomeName[] = "Installer Tome.kvr";

// What the scripted product saw and does; one run at a time, so plain fields under one lock.
struct Script {
    // Guards the fields while a run is on another thread. Tests also set fields without it, but
    // before they start a thread.
    std::mutex mutex;
    // Serves both directions: a test waits on it for an event or for `prepared`, and a held
    // Prepare waits on it for `holdPrepare` to be cleared. Whoever changes one of these must
    // notify.
    std::condition_variable changed;
    std::vector<std::string> events;
    // Cancel is the default, so a scripted run ends in its start-up with result 1 unless the test
    // sets another status. Tests that need the start-up to succeed assign an empty InstallerStatus
    // first.
    InstallerStatus prepareResult = InstallerStatus(kInstallerCancel, "");
    bool holdPrepare = false;  // Prepare waits while set
    // Counts over the whole test, not per run: a second scripted run in the same test raises it to
    // 2.
    int prepared = 0;
    bool rebaseline = false;
    std::string cwdInPrepare;

    // Takes the lock itself, and std::mutex is not recursive, so a caller that already holds
    // `mutex` must push to `events` directly, as Prepare does.
    void Note(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }
};
// Makers and observers are plain function pointers that cannot capture the fixture, so they reach
// the script through this global. It is used without a null check: the product must be destroyed
// before TearDown clears it.
Script* g_script = nullptr;

// The card game's archives and rules, with a preparation the test scripts.
class ScriptedProduct : public CardhollowProductSpecific {
public:
    // "made" and "destroyed" bracket the product's life in the event list, which lets a test show
    // that one run's product is gone before the next run's is created.
    ScriptedProduct() { g_script->Note("made"); }
    ~ScriptedProduct() override { g_script->Note("destroyed"); }
    // Records what the start-up has set by this point, then blocks while `holdPrepare` is set. As
    // it runs inside the engine's call, holding it here keeps the engine busy for a second caller.
    InstallerStatus Prepare(KVRArchive&) override {
        char cwd[4096] = {};
        std::unique_lock<std::mutex> lock(g_script->mutex);
        g_script->events.push_back("prepare");
        g_script->changed.notify_all();
        ++g_script->prepared;
        // Copied here because the shutdown resets the flag; after it a test could no longer see
        // what the start-up had read from the definitions.
        g_script->rebaseline = InstallerState::Instance().rebaseline;
        g_script->cwdInPrepare = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
        // The wait gives the mutex up, so while Prepare is held a test can look at the fields and
        // another thread can still Note an event.
        g_script->changed.wait(lock, [] { return !g_script->holdPrepare; });
        return g_script->prepareResult;
    }
};
// The product is handed over as a raw pointer and nothing in the test deletes it; the "destroyed"
// event shows the engine doing so.
BaseProductSpecific* MakeScriptedProduct() { return new ScriptedProduct(); }

// Read by FixedFreeSpace at the moment of the check, so it must be set before the run or the
// direct CheckRequiredSpace call. Unsigned like the required size, and cast to the probe's signed
// type on return.
uint64_t g_freeBytes = 0;
int64_t FixedFreeSpace(const std::string&) { return static_cast<int64_t>(g_freeBytes); }

// Gives each test a known set of installer arguments, a data archive with one rule and a scripted
// product under "gl2_patch", while "cdh_patch" runs the card game's own product. Engine state
// lives in singletons, so TearDown puts back what a test may have changed there.
class InstallerEntryTest : public InstallerTesting::InstallerRunTest {
protected:
    void SetUp() override {
        InstallerRunTest::SetUp();
        RegisterInstalledOnlyProducts();
        // Must be set before a run on "gl2_patch", as the product's constructor already notes an
        // event through it.
        g_script = &script_;
        // The install-mode slot of a row no game of this library fills.
        ASSERT_TRUE(RegisterProductMakers("gl2_patch", nullptr, &MakeScriptedProduct));
        // Arguments are process-wide. Starting from none means that a test sees just the three set
        // below plus its own.
        InstallerArgs::Clear();
        InstallerProgressStatus::Reset(this);
        InstallerArgs::Set(Path(std::string("src/") + kTomeName).c_str(), 1);
        InstallerArgs::Set(Path("messages.log").c_str(), 6);
        InstallerArgs::Set(Path("game").c_str(), 17);
        // The one rule deletes "old.txt", which makes the folder tell how far a run came: just
        // "keep.txt" after an install, both files after a run that stopped earlier.
        WriteInstallerData("<delete path=\"old.txt\"/>");
        // The tome's product data names the archive; the start-up reads it into an empty table.
        InstallerProductData::Instance().Clear();
    }
    // The observer is removed before `g_script` is cleared, because the observers the tests
    // install note their event through that pointer.
    void TearDown() override {
        SetFreeSpaceProbeForTesting(nullptr);
        SetRunWaitObserverForTesting(nullptr);
        InstallerState::Instance().SetLaunchOnShutdownPath(nullptr);
        // A run whose start-up succeeded leaves the flag false, so it goes back to true for the
        // tests that follow.
        InstallerState::Instance().restartLauncher = true;
        InstallerArgs::Clear();
        InstallerProgressStatus::Reset(nullptr);
        g_script = nullptr;
        InstallerRunTest::TearDown();
    }
    // The tome: the tables below "InstallCD\ALL\"; an entry of more replaces the one of its name (an
    // empty text leaves it out) or is added.
    void WriteTome(const std::string& defs = "ProductCode CDH\n", const std::string& data = "",
                   const ArchiveFiles& more = {}) {
        // `data` is spliced in ahead of the closing tag and `defs` between its tags, so a caller
        // passes whole lines, each with its own newline. Leaving out a closing tag takes an entry
        // of `more` that replaces the table.
        ArchiveFiles files = {
            {"InstallCD\\ALL\\Localization.xml",
             "<localization>DiskIsTooFullFor%s There is not enough room for %s.\n"
             "ErrorReading%s Error reading %s.\n</localization>"},
            {"InstallCD\\ALL\\ProductData.xml",
             "<product_data>DisplayProductName Cardhollow\nProductName Cardhollow\n"
             "MacOS_InstallerData Game Disc::InstallerData.KVR\n" +
                 data + "</product_data>"},
            {"InstallCD\\ALL\\ProductDefs.xml", "<product_defs>" + defs + "</product_defs>"},
        };
        for (const auto& [name, text] : more) {
            const auto same = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
            if (same != files.end()) {
                same->second = text;
            } else {
                files.emplace_back(name, text);
            }
        }
        // Runs after the merge, so an empty text works as a removal:
        // {"InstallCD\ALL\ProductData.xml", ""} first blanks the default entry and then drops it,
        // leaving a tome with two tables.
        files.erase(std::remove_if(files.begin(), files.end(), [](const auto& f) { return f.second.empty(); }),
                    files.end());
        // Tests that loop over cases write the tome again at the same path, so the one of the
        // previous case goes first.
        fs::remove(Path(std::string("src/") + kTomeName));
        InstallerTesting::WriteArchive(Path(std::string("src/") + kTomeName), files);
    }
    // A log that was never created reads as "", so comparing with "" asserts that the run reported
    // nothing.
    std::string MessageLog() { return fs::exists(Path("messages.log")) ? ReadWhole(Path("messages.log")) : ""; }
    // Static and without use of the fixture's members, so threads can call it as well. The option
    // list is null and patch mode off in these calls.
    static int32_t Run(const char* type = "cdh_patch", const std::string& key = "",
                       const std::vector<std::string>& keyUrls = {}) {
        return RunInstallerEntry(type, nullptr, key, keyUrls, false);
    }

    Script script_;
};

// Runs the card game's real product from start to end, then checks that the singletons a later run
// would read are empty again.
TEST_F(InstallerEntryTest, ACardGameInstallsFromASmallTomeAndLeavesTheEngineEmpty) {
    WriteTome();
    // A mask other than the usual one, so that a run setting its own would show. umask can only be
    // read by setting it: the call after the run returns the mask the engine left and restores the
    // saved one at once.
    const mode_t mask = umask(027);
    char before[4096] = {};
    ASSERT_NE(getcwd(before, sizeof before), nullptr);

    EXPECT_EQ(Run(), 0) << MessageLog();
    // "old.txt" is gone through the archive's delete rule, which proves that the install itself
    // ran and not just the start-up.
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep"}));
    EXPECT_NE(MessageLog().find("MESSAGE: {InstallSuccessful}"), std::string::npos) << MessageLog();

    // The process's mask and working folder are the agent's, not the engine's.
    EXPECT_EQ(umask(mask), 027);
    char after[4096] = {};
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
    // Nothing of the run stays.
    EXPECT_TRUE(GetProductSpecific().applicationName.empty());
    EXPECT_EQ(Symbols::Instance().Size(), 0u);
    EXPECT_EQ(InstallerProductData::Instance().Size(), 0u);
    EXPECT_EQ(InstallerProductDefs::Instance().Size(), 0u);
    EXPECT_EQ(InstallerLocalization::Instance().Size(), 0u);
    EXPECT_TRUE(InstallerEngine::Engine().operations.IsEmpty());
    EXPECT_FALSE(InstallerEngine::IsBackingOut());
}

TEST_F(InstallerEntryTest, TheTemporaryDataFolderGoesAtTheShutdownOfItsOwnRun) {
    WriteTome();
    // Seen while the run works, gone once it has returned: a process's last run leaves nothing.
    std::atomic<bool> seen{false};
    const std::string cache = Path("cache");
    // Looks into the cache folder at each progress report, since the temporary folder exists only
    // while the run works. The error_code forms end the walk quietly when the folder is missing or
    // changes underfoot; an exception would escape into the engine.
    const InstallerProgressStatus::ProgressCallback watch = [&seen, cache](double) {
        std::error_code error;
        for (fs::directory_iterator it(cache, error), end; !error && it != end; it.increment(error)) {
            if (it->path().filename().string().rfind("Zentrova Installer Temporary Data - ", 0) == 0) {
                seen = true;
            }
        }
    };
    // The callback is passed by address, so `watch` is a named local that outlives the run rather
    // than a temporary.
    InstallerProgressStatus::SetProgressCallback(&watch);
    ASSERT_EQ(Run(), 0) << MessageLog();
    InstallerProgressStatus::SetProgressCallback(nullptr);
    EXPECT_TRUE(seen.load()) << "the run made its folder";
    for (const std::string& entry : TreeOf(cache)) {
        EXPECT_EQ(entry.find("Zentrova Installer Temporary Data"), std::string::npos) << entry;
    }
}

// The marker symbol and the option list are planted beforehand: a call that got as far as start-up
// or shutdown would have emptied or replaced them. Result 2 together with untouched values shows
// that the cancel is looked at first.
TEST_F(InstallerEntryTest, ACancelBeforeTheCallTouchesNothing) {
    WriteTome();
    Symbols::Instance().SetBaseValue("Marker", "kept");
    InstallerState::Instance().optionList = {"frFR"};
    InstallerProgressStatus::SetCancelled(true);
    EXPECT_EQ(RunInstallerEntry("cdh_patch", nullptr, "key", {"http://127.0.0.1:1/key"}, false), 2);
    EXPECT_EQ(Symbols::Instance().Expand("{Marker}"), "kept");
    EXPECT_EQ(InstallerState::Instance().optionList, (Names{"frFR"}));
    // The call was given a key, so an empty value here means it returned before storing it.
    EXPECT_TRUE(InstallerState::Instance().decryptionKey.empty());
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
    EXPECT_EQ(MessageLog(), "");
    // A call that returns at once does no tear-down, so the planted values have to be cleared by
    // hand.
    Symbols::Instance().Clear();
    InstallerState::Instance().optionList.clear();
}

// A type without a product fails in the start-up, so the result is 1, the delete rule has not run,
// and the error goes to both the message log and the usage events.
TEST_F(InstallerEntryTest, AnUnknownProductTypeIsReportedWithItsName) {
    auto& sink = Duvaz::Test::AnalyticsSink::Instance();
    WriteTome();
    EXPECT_EQ(Run("nosuch_game"), 1);
    EXPECT_NE(MessageLog().find("ERROR: Invalid product type specified."), std::string::npos) << MessageLog();
    // The event name ends in the error's id, here 111. An empty answer from WaitFor means the
    // event was not found.
    EXPECT_NE(sink.WaitFor({"agent_installer_3_111"}), "");
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
}

TEST_F(InstallerEntryTest, WithoutATomeTheProgressErrorNamesTheLastCandidate) {
    fs::create_directories(Path("empty"));
    // Argument 1 and argument 25 both point to the empty folder, so that the tome of "src" cannot
    // be found through either.
    InstallerArgs::Set(Path("empty").c_str(), 1);
    InstallerArgs::Set(Path("empty").c_str(), 25);
    // The last name tried in the folder, in the installer's backslash form. Both halves of the
    // test expect it, whichever candidate was at fault.
    const std::string last = ConvertToInstallerPath(Path("empty")) + "\\Installer Tome 1.kvre";
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(InstallerProgressStatus::GetErrorCode(), 807);
    EXPECT_EQ(InstallerProgressStatus::GetErrorMessage(), last);

    // Drops the error of the first call, so the code read next belongs to the second: 807 when no
    // candidate exists, 2140 when one exists but is no archive.
    InstallerProgressStatus::Reset(this);
    WriteWhole(Path("empty/Installer Tome.kvr"), "no archive at all");
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(InstallerProgressStatus::GetErrorCode(), 2140);
    EXPECT_EQ(InstallerProgressStatus::GetErrorMessage(), last);
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
}

// The table lacks its closing tag, which makes the read fail. The call still returns 1, but
// neither the message log nor the progress error says why.
TEST_F(InstallerEntryTest, AProductDefinitionsReadFailureEndsTheCallWithoutAMessage) {
    WriteTome("", "", {{"InstallCD\\ALL\\ProductDefs.xml", "<product_defs>ProductCode CDH"}});
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(MessageLog(), "");
    EXPECT_EQ(InstallerProgressStatus::GetErrorMessage(), "");
}

// The negative case matters because strtoull accepts a sign and wraps: "-5" would come back as
// 18446744073709551611, a size no disk satisfies, where 0 is expected. An overflowing number must
// stay at the largest value and not fall back to 0.
TEST_F(InstallerEntryTest, RequiredSpaceIsSixtyFourBitsInBaseZero) {
    const struct {
        const char* text;
        uint64_t bytes;
    } cases[] = {
        {"0x100000", 1048576},
        {"1048576", 1048576},
        {"010", 8},
        {"5368709120", 5368709120ULL},  // past 32 bits
        {"0x140000000", 5368709120ULL},
        {" 12 ", 12},
        {"-5", 0},
        {"many", 0},
        {"", 0},
        {"99999999999999999999999", UINT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseRequiredSpace(c.text), c.bytes) << '"' << c.text << '"';
    }
}

// Free space has to be strictly greater: 1048576 free against 0x100000 fails and one byte more
// passes. The last case needs 4294967296 bytes, whose low 32 bits are zero, so a check cut to 32
// bits would let 2147483648 free bytes through.
TEST_F(InstallerEntryTest, TheFreeSpaceCheckFailsWhenFreeIsNotMoreThanRequired) {
    auto& sink = Duvaz::Test::AnalyticsSink::Instance();
    SetFreeSpaceProbeForTesting(&FixedFreeSpace);
    const struct {
        const char* required;
        uint64_t free;
        int32_t result;
    } cases[] = {
        {"0x100000", 1048576, 1},             // exactly the required bytes free: shortfall 0
        {"0x100000", 1048577, 0},
        {"0x100000000", 0x80000000ULL, 1},  // 32 bits would read 0 and pass
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.required);
        // Each case searches the log for its own message, so the text of the one before must not
        // be there.
        fs::remove(Path("messages.log"));
        // A case that passes has deleted the file by its rule; it is put back so that a later
        // failing case can show it untouched.
        WriteWhole(Path("game/old.txt"), "old");
        WriteTome("ProductCode CDH\n", std::string("UIRequiredSpace ") + c.required + "\n");
        g_freeBytes = c.free;
        EXPECT_EQ(Run(), c.result) << MessageLog();
        if (c.result == 1) {
            EXPECT_NE(MessageLog().find("ERROR: There is not enough room for Cardhollow."), std::string::npos)
                << MessageLog();
            EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
        }
    }
    EXPECT_NE(sink.WaitFor({"agent_installer_3_105"}), "");
}

// Calls the check directly on a hand-filled table, as the extra text can be read from the returned
// status. The shortfall is required minus free: 1048576 - 1048000 = 576, and 4294967296 -
// 2147483648 = 2147483648.
TEST_F(InstallerEntryTest, TheShortfallIsTheExtraTextOfTheSpaceError) {
    SetFreeSpaceProbeForTesting(&FixedFreeSpace);
    const struct {
        const char* required;
        uint64_t free;
        int32_t code;
        const char* shortfall;
    } cases[] = {
        {"0x100000", 1048576, kInstallerError, "0"},
        {"0x100000", 1048000, kInstallerError, "576"},
        {"0x100000", 2000000, kInstallerSuccess, ""},
        {"0x100000000", 0x80000000ULL, kInstallerError, "2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.required);
        InstallerProductData::Instance().SetBaseValue("UIRequiredSpace", c.required);
        // Given because the error names the product.
        InstallerProductData::Instance().SetBaseValue("ProductName", "Cardhollow");
        g_freeBytes = c.free;
        const InstallerStatus status = CheckRequiredSpace();
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.extraText, c.shortfall);
        if (c.code == kInstallerError) {
            EXPECT_EQ(status.errorId, 105);
        }
    }
    // With the table empty there is no requirement, so the check succeeds although the probe is
    // still in place.
    InstallerProductData::Instance().Clear();
    EXPECT_EQ(CheckRequiredSpace().code, kInstallerSuccess);  // no "UIRequiredSpace": no check
}

// The value is compared as text and not as a number: "1 " with its trailing space would parse as
// 1, yet must leave the flag off.
TEST_F(InstallerEntryTest, RebaselineOnlyForExactlyOne) {
    script_.prepareResult = InstallerStatus();
    for (const auto& [value, expected] : {std::pair<const char*, bool>{"1", true}, {"1 ", false}, {"0", false}}) {
        SCOPED_TRACE(std::string("\"") + value + "\"");
        WriteTome(std::string("ProductCode CDH\nRebaseline ") + value + "\n");
        // The start-up is called by itself, without the install, so its results can be inspected
        // before the shutdown clears them. After it each case must call the shutdown itself.
        ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false));
        EXPECT_EQ(script_.rebaseline, expected);
        ShutdownInstallerEngine();
        EXPECT_FALSE(InstallerState::Instance().rebaseline);
    }
}

// "a,,b" is split at the commas: "a" sets "Install-a", the empty second name ends the walk, and
// "b" is never reached.
TEST_F(InstallerEntryTest, InstallOptionsStopAtTheFirstEmptyName) {
    script_.prepareResult = InstallerStatus();
    WriteTome();
    InstallerArgs::Set("a,,b", 15);
    ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false));
    EXPECT_TRUE(Conditions::IsTrue("Install-a"));
    EXPECT_FALSE(Conditions::IsTrue("Install-b"));
    EXPECT_FALSE(Conditions::IsTrue("Install-"));
    ShutdownInstallerEngine();
    // Conditions belong to one run; left standing, the option would apply to the next product as
    // well.
    EXPECT_FALSE(Conditions::IsTrue("Install-a"));
}

// With the tome's name in argument 27 the start-up returns true early: the product is never
// prepared and argument 15 sets no condition.
TEST_F(InstallerEntryTest, ANamedBootstrapTomeStopsBeforeThePreparation) {
    script_.prepareResult = InstallerStatus();
    WriteTome();
    InstallerArgs::Set("a", 15);
    InstallerArgs::Set(kTomeName, 27);
    ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false));
    EXPECT_EQ(script_.prepared, 0);
    EXPECT_FALSE(Conditions::IsTrue("Install-a"));
    // Here the archive's path is in installer form, source folder first, whereas a start-up
    // without argument 27 leaves it as the native path.
    EXPECT_EQ(Symbols::Instance().Expand("{InternalArchive}"), ConvertToInstallerPath(Path("src")) + "\\" + kTomeName);
    ShutdownInstallerEngine();
}

// A cancel out of Prepare ends the call with 1, not 2, because the install never began, and
// nothing is logged. The same point reached with an error status does write its text.
TEST_F(InstallerEntryTest, ACancelledPreparationFailsTheCallUnreported) {
    WriteTome();
    script_.prepareResult = MakeCanceledStatus("stopped in preparation");
    EXPECT_EQ(Run("gl2_patch"), 1);
    EXPECT_EQ(script_.prepared, 1);
    EXPECT_EQ(MessageLog(), "");
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));

    // A preparation's error is reported.
    script_.prepareResult = InstallerStatus(kInstallerError, "preparation failed");
    EXPECT_EQ(Run("gl2_patch"), 1);
    EXPECT_NE(MessageLog().find("ERROR: preparation failed"), std::string::npos) << MessageLog();
}

// The stop is timed to fall inside the start-up, where no install thread exists to consume it.
// Were the mark to stay, the next run would begin by backing out.
TEST_F(InstallerEntryTest, AStopDuringStartUpIsNoStopOfTheNextRun) {
    WriteTome();
    script_.prepareResult = MakeCanceledStatus("");
    script_.holdPrepare = true;
    // The user stops while the product prepares: the cancel callback marks the engine.
    std::thread stopper([this] {
        std::unique_lock<std::mutex> lock(script_.mutex);
        script_.changed.wait(lock, [this] { return script_.prepared == 1; });
        // Released around SetCancelled, which runs the cancel callback, so that no outside code is
        // called with the script's lock held. Prepare stays put meanwhile, as `holdPrepare` is
        // cleared only afterwards.
        lock.unlock();
        InstallerProgressStatus::SetCancelled(true);
        lock.lock();
        script_.holdPrepare = false;
        script_.changed.notify_all();
    });
    EXPECT_EQ(Run("gl2_patch"), 1);
    stopper.join();
    EXPECT_FALSE(InstallerEngine::IsBackingOut());

    // Takes back the cancel itself; otherwise the next call would return 2 before doing anything.
    InstallerProgressStatus::Reset(this);
    EXPECT_EQ(Run(), 0) << MessageLog();
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep"}));
}

// The path comes from argument 17 during the start-up. A value kept from the earlier run would be
// taken for the next product's folder, which the second start-up with an empty argument rules out.
TEST_F(InstallerEntryTest, AnEarlierRunsFolderIsNotTheNextRunsFindInstallPath) {
    WriteTome();
    script_.prepareResult = InstallerStatus();
    ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false));
    EXPECT_EQ(GetInstallerFindInstallPath(), Installer("game") + "\\");
    ShutdownInstallerEngine();
    // Gone at shutdown: the next product sets its conditions before argument 17 is read again.
    EXPECT_EQ(GetInstallerFindInstallPath(), "");
    InstallerArgs::Set("", 17);
    ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false));
    EXPECT_EQ(GetInstallerFindInstallPath(), "");
    ShutdownInstallerEngine();
}

// Argument 25 is converted whatever its form: slashes become backslashes, repeated ones at the end
// shrink to one, and a relative path gets a leading backslash.
TEST_F(InstallerEntryTest, TheSourceFolderIsAbsoluteInInstallerFormWithOneBackslash) {
    const struct {
        const char* argument;
        const char* folder;
    } cases[] = {
        {"/Volumes/Disc/Installer", "\\Volumes\\Disc\\Installer\\"},
        {"/Volumes/Disc/Installer//", "\\Volumes\\Disc\\Installer\\"},
        {"relative/folder", "\\relative\\folder\\"},  // from the root, never the agent's working folder
    };
    for (const auto& c : cases) {
        InstallerArgs::Set(c.argument, 25);
        // A tome path that does not exist makes the start-up fail, yet the source folder is
        // already set by then and can be read until the shutdown.
        InstallerArgs::Set(Path("nothing-here").c_str(), 1);
        EXPECT_FALSE(InitializeInstallerEngine("cdh_patch", false));
        EXPECT_EQ(GetInstallerSourceFolder(), c.folder);
        // Called after a failed start-up too, as the engine's own entry does.
        ShutdownInstallerEngine();
    }
}

// Puts the key where it could leak from: the call's argument, the key URL and the tome's product
// data. Files, progress messages and usage events are then searched for it after one good and one
// failed run.
TEST_F(InstallerEntryTest, TheKeyReachesNoLogStatusOrEvent) {
    auto& sink = Duvaz::Test::AnalyticsSink::Instance();
    const std::string key = "K3yS3cr3tZz9QwK3yS3cr3tZz9QwAbCd";
    // An enciphered tome whose product data carries the key too; a run that succeeds with its logs,
    // then one that fails.
    const std::string enciphered = Path("src/Installer Tome.kvre");
    InstallerArgs::Set(enciphered.c_str(), 1);
    const auto writeTome = [&](const std::string& data) {
        WriteTome("ProductCode CDH\n", "DecryptionKey " + key + "\n" + data);
        // WriteTome makes the plain archive first, which is then enciphered into the ".kvre" file.
        // The plain one is removed, so the run has to use the key to open its tome.
        WriteWhole(enciphered, InstallerTesting::Enciphered(ReadWhole(Path(std::string("src/") + kTomeName)), key));
        fs::remove(Path(std::string("src/") + kTomeName));
    };
    // Naming a log file makes the successful run write "Install Log.html" into the game folder,
    // which puts that file within the search below.
    writeTome("LogFileName Install Log\n");
    ASSERT_EQ(Run("cdh_patch", key, {"http://127.0.0.1:1/" + key}), 0) << MessageLog();
    ASSERT_TRUE(fs::exists(Path("game/Install Log.html")));
    SetFreeSpaceProbeForTesting(&FixedFreeSpace);
    g_freeBytes = 0;
    writeTome("UIRequiredSpace 100\n");
    EXPECT_EQ(Run("cdh_patch", key, {"http://127.0.0.1:1/" + key}), 1);
    EXPECT_NE(MessageLog().find("There is not enough room"), std::string::npos) << MessageLog();
    // Reported after both runs and waited for, so the sink has had the time to receive a later
    // report before it is searched for the key.
    InstallerMessageLog::ReportStatus(InstallerStatus(kInstallerError, "key-test-marker"));
    ASSERT_NE(sink.WaitFor({"key-test-marker"}), "");

    EXPECT_TRUE(InstallerState::Instance().decryptionKey.empty());
    EXPECT_TRUE(InstallerState::Instance().keyUrls.empty());
    for (auto it = fs::recursive_directory_iterator(Path("")); it != fs::recursive_directory_iterator(); ++it) {
        // ".kvr" archives are passed over, while the ".kvre" tome is searched as well: it carries
        // the key in its product data, but only enciphered.
        if (it->is_regular_file() && !it->is_symlink() && it->path().extension() != ".kvr") {
            EXPECT_EQ(ReadWhole(it->path().string()).find(key), std::string::npos) << it->path();
        }
    }
    for (int kind = 0; kind < 4; ++kind) {
        EXPECT_EQ(InstallerProgressStatus::GetMessage(kind).find(key), std::string::npos) << kind;
    }
    EXPECT_TRUE(sink.Matching(key).empty());
}

// The launch path points to nothing, so an attempt shows up as a "CouldntOpenFile" message and
// starts no process. The failed start-up makes the attempt; the successful one clears
// `restartLauncher` and makes none.
TEST_F(InstallerEntryTest, TheProgramToLaunchStartsOnlyBeforeAStartUpSucceeded) {
    WriteTome();
    InstallerState::Instance().SetLaunchOnShutdownPath(Path("no-such/Launcher").c_str());
    InstallerState::Instance().restartLauncher = true;
    EXPECT_EQ(Run("nosuch_game"), 1);
    EXPECT_NE(MessageLog().find("CouldntOpenFile"), std::string::npos) << MessageLog();

    fs::remove(Path("messages.log"));
    EXPECT_EQ(Run(), 0);
    EXPECT_FALSE(InstallerState::Instance().restartLauncher);
    EXPECT_EQ(MessageLog().find("CouldntOpenFile"), std::string::npos) << MessageLog();
}

TEST_F(InstallerEntryTest, ASecondCallWaitsForTheFirst) {
    WriteTome();
    script_.holdPrepare = true;
    // -1 is none of the call's results, so it stands for "not returned yet".
    std::atomic<int32_t> first{-1};
    std::atomic<int32_t> second{-1};
    std::thread one([&] { first = Run("gl2_patch"); });
    {
        std::unique_lock<std::mutex> lock(script_.mutex);
        script_.changed.wait(lock, [this] { return script_.prepared == 1; });
    }
    // Set once the first run is held in Prepare, so the event can come only from the second
    // caller.
    SetRunWaitObserverForTesting([] { g_script->Note("waiting"); });
    std::thread two([&] { second = Run("gl2_patch"); });
    {
        // The second caller waits before it makes its product.
        std::unique_lock<std::mutex> lock(script_.mutex);
        // The first run has noted two events by now, so the wait ends at whatever the second
        // thread does first. Without the engine's lock that would be another "made", and the
        // comparison would fail.
        script_.changed.wait(lock, [this] { return script_.events.size() > 2; });
        EXPECT_EQ(script_.events, (Names{"made", "prepare", "waiting"}));
        script_.holdPrepare = false;
        script_.changed.notify_all();
    }
    one.join();
    two.join();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    SetRunWaitObserverForTesting(nullptr);
    // The first "destroyed" stands before the second "made": the waiting caller gets the engine
    // only after the whole shutdown of the first run.
    EXPECT_EQ(script_.events, (Names{"made", "prepare", "waiting", "destroyed", "made", "prepare", "destroyed"}));
}

// Each case swaps or removes one table. "Error reading ..." is expanded from the tome's
// localization, so the case that breaks this very table expects another sentence. In the last case
// ProductName stands in both the variant and the product data, which is reported as a duplicate
// but lets the install finish with 0.
TEST_F(InstallerEntryTest, EachTableReadFailureIsReportedAndAWarningDoesNotStop) {
    const struct {
        const char* what;
        ArchiveFiles files;
        int32_t result;
        std::vector<std::string> reported;
    } cases[] = {
        {"a broken localization",
         {{"InstallCD\\ALL\\Localization.xml", "<localization>ErrorReading%s x"}},
         1,
         {"ERROR: The file \"Localization.xml\" could not be loaded."}},
        {"a broken product variant",
         {{"InstallCD\\ALL\\ProductVariant.xml", "<product_data>Variant"}},
         1,
         {"MESSAGE: Error reading ProductVariant.xml.", "ERROR: "}},
        {"no product data", {{"InstallCD\\ALL\\ProductData.xml", ""}}, 1, {"MESSAGE: Error reading ProductData.xml."}},
        {"broken page texts", {{"InstallCD\\ALL\\PageLocalization.xml", "<localization>Page"}}, 1, {"ERROR: "}},
        {"broken page visuals", {{"InstallCD\\ALL\\PageVisuals.xml", "<metrics>Metrics"}}, 1, {"ERROR: "}},
        {"a product data warning",
         {{"InstallCD\\ALL\\ProductVariant.xml", "<product_data>ProductName Cardhollow\n</product_data>"}},
         0,
         {"MESSAGE: Error reading ProductData.xml.", "WARNING: A symbol table contains multiple entries"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Path("messages.log"));
        WriteWhole(Path("game/old.txt"), "old");
        WriteTome("ProductCode CDH\n", "", c.files);
        EXPECT_EQ(Run(), c.result) << MessageLog();
        for (const std::string& text : c.reported) {
            EXPECT_NE(MessageLog().find(text), std::string::npos) << text << " in " << MessageLog();
        }
        if (c.result != 0) {
            EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep", "old.txt=old"}));
        }
    }
}

// Arguments 11 to 13 name files on disk that are read instead of the tome's tables. The tome is
// still written, and as it has neither "Greeting" nor "Disk Game", these values can only come from
// the files.
TEST_F(InstallerEntryTest, TablesGivenAsFilesStandInForTheTomes) {
    script_.prepareResult = InstallerStatus();
    WriteTome();
    WriteWhole(Path("Localization.xml"), "<localization>Greeting From disk\n</localization>");
    WriteWhole(Path("ProductData.xml"),
               "<product_data>ProductName Disk Game\nLanguageCode deDE\n"
               "MacOS_InstallerData Game Disc::InstallerData.KVR\n</product_data>");
    InstallerArgs::Set(Path("Localization.xml").c_str(), 11);
    InstallerArgs::Set(Path("ProductData.xml").c_str(), 12);
    InstallerArgs::Set(Path("no-variant.xml").c_str(), 13);  // optional: missing is no error
    ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false)) << MessageLog();
    EXPECT_EQ(InstallerLocalization::Instance().Expand("{Greeting}"), "From disk");
    EXPECT_EQ(InstallerProductData::Instance().Expand("{ProductName}"), "Disk Game");
    EXPECT_EQ(PageLocalization::Instance().Expand("{ProductName}"), "Disk Game");
    // The condition follows from "LanguageCode deDE" in the file, so the product data is read
    // before the locale is settled.
    EXPECT_TRUE(Conditions::IsTrue("deDE"));
    ShutdownInstallerEngine();
    EXPECT_EQ(MessageLog(), "");
}

// Argument 17 feeds two results. "OriginalInstallPath" takes an existing folder first, then the
// registry, then a folder that is not there. The find-install path follows the argument alone, so
// "gone" with a registry value gives "earlier" for the one and "gone" for the other.
TEST_F(InstallerEntryTest, TheStartUpsSymbolsFromTheArgumentsTheTablesAndTheRegistry) {
    script_.prepareResult = InstallerStatus();
    fs::create_directories(Path("earlier"));
    ASSERT_TRUE(SRegCompat::WriteString("Zentrova\\Entry", "InstallPath", Path("earlier").c_str(),
                                        SRegCompat::kLocalMachine));
    SRegCompat::Flush();
    // The last part of the path is the value's name and what precedes it the key, matching the
    // value written above.
    const std::string key = "OriginalInstallPathRegistryKey Zentrova\\Entry\\InstallPath\n";
    const struct {
        const char* what;
        std::string argument17;
        std::string defs;
        // The form shows the source: a path from the argument keeps its slashes and ends in "/",
        // one from the registry is in installer form and ends in a backslash.
        std::string original;  // "OriginalInstallPath"
        std::string findInstall;
    } cases[] = {
        {"an existing folder", Path("game"), "", Path("game") + "/", Installer("game") + "\\"},
        {"an existing folder before the registry", Path("game"), key, Path("game") + "/", Installer("game") + "\\"},
        {"the registry before a folder that is not there", Path("gone"), key, Installer("earlier") + "\\",
         Installer("gone") + "\\"},
        {"the registry alone", "", key, Installer("earlier") + "\\", ""},
        {"a folder that is not there", Path("gone"), "", Path("gone") + "/", Installer("gone") + "\\"},
        {"a relative folder is below the source folder", "rel", "", "rel/", Installer("src") + "\\rel\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTome("ProductCode CDH\n" + c.defs,
                  "LdapProductCode DataCode\nLdapPatchUrl http://data.invalid/\nProductLocaleCode frFR\n");
        InstallerArgs::Set(c.argument17.c_str(), 17);
        // Arguments outrank the tables: 31 replaces the definitions' ProductCode and 33 the
        // product data's LdapPatchUrl. LdapProductCode gets no argument and so keeps the table's
        // value.
        InstallerArgs::Set("OVERRIDE", 31);
        InstallerArgs::Set("http://argument.invalid/", 33);
        ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false)) << MessageLog();
        Symbols& symbols = Symbols::Instance();
        EXPECT_EQ(symbols.Expand("{OriginalInstallPath}"), c.original);
        EXPECT_EQ(GetInstallerFindInstallPath(), c.findInstall);
        EXPECT_EQ(symbols.Expand("{ProductCode}"), "OVERRIDE");
        EXPECT_EQ(symbols.Expand("{LdapPatchUrl}"), "http://argument.invalid/");
        EXPECT_EQ(symbols.Expand("{LdapProductCode}"), "DataCode");
        // Given neither as an argument nor in a table, the symbol must be absent and not merely
        // empty.
        EXPECT_FALSE(symbols.Has("LdapProductVariant"));
        EXPECT_EQ(symbols.Expand("{ProductLocaleCode}"), "frFR");
        EXPECT_EQ(symbols.Expand("{InternalArchive}"), Path(std::string("src/") + kTomeName));
        EXPECT_TRUE(Conditions::IsTrue("frFR"));
        ShutdownInstallerEngine();
    }
    // The registry value would outlast the fixture, so it is removed here.
    SRegCompat::DeleteValue("Zentrova\\Entry", "InstallPath", SRegCompat::kLocalMachine);
    SRegCompat::Flush();
}

TEST_F(InstallerEntryTest, TheLaunchAtShutdownTakesArgument26WithoutQuotesALineAnArgument) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the launch forks a child after threads exist";
#endif
    const std::string script = Path("bin/Launcher");
    // Writes each argument in brackets to a temporary name and renames the file at the end, so
    // that the polling test never reads a half-written one.
    WriteWhole(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" + Path("launched.tmp") +
                           "\"\nmv \"" + Path("launched.tmp") + "\" \"" + Path("launched") + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    InstallerState::Instance().SetLaunchOnShutdownPath(script.c_str());
    InstallerState::Instance().restartLauncher = true;
    // One argument per line, with quotes dropped and the empty line skipped: two arguments arrive,
    // "-first quoted words" and "last". The brackets in the output show where each one ends.
    InstallerArgs::Set("-first \"quoted words\"\n\nlast", 26);
    EXPECT_EQ(Run("nosuch_game"), 1);
    // The launched program runs on its own after the call has returned, so the test polls, for at
    // most 3000 times 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !fs::exists(Path("launched")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(Path("launched"))) << MessageLog();
    EXPECT_EQ(ReadWhole(Path("launched")), "[-first quoted words][last]");
    EXPECT_EQ(MessageLog().find("CouldntOpenFile"), std::string::npos) << MessageLog();
}

// Two products in turn, in one process: a folder, table or symbol kept from the card game would
// make the second run work on the wrong folder.
TEST_F(InstallerEntryTest, TheOtherProductNextInTheSameProcess) {
    WriteTome();
    ASSERT_EQ(Run(), 0) << MessageLog();
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep"}));

    // The desktop application from its own folder and tome, into another folder.
    fs::create_directories(Path("app"));
    WriteWhole(Path("app/stale.txt"), "stale");
    InstallerArgs::Set(Path("app").c_str(), 17);
    WriteInstallerData("<delete path=\"stale.txt\"/>");
    InstallerProductData::Instance().Clear();
    WriteTome("ProductCode VTA\n", "ProductName Vantorahub\n");
    EXPECT_EQ(Run("vta_patch"), 0) << MessageLog();
    // "stale.txt" was the folder's only file, so an empty tree means that the second archive's
    // rule ran there, while "game" stays as the first run left it.
    EXPECT_EQ(TreeOf(Path("app")), Names{});
    EXPECT_EQ(TreeOf(Path("game")), (Names{"keep.txt=keep"}));
}

// The two copies of the definitions differ in ProductCode, which tells which one was read. With a
// manifest beside the tome the copy in the source folder wins.
TEST_F(InstallerEntryTest, AManifestBesideTheTomeStreamsUntilShutdownAndItsFolderHoldsTheDefinitions) {
    script_.prepareResult = InstallerStatus();
    WriteTome("ProductCode FROMTOME\n");
    // Nothing is fetched during start-up, so the content server need not answer.
    WriteWhole(Path("src/Installer.mfil"), "version=2\nserver=s\n\tlocation=http://127.0.0.1:1\nserverpath=p\n"
                                           "\tpath=files/\nfile=data.bin\n\tname=data.bin\n\tpath=p\n\tsize=10\n");
    WriteWhole(Path("src/ProductDefs.xml"), "<product_defs>ProductCode FROMDISK\n</product_defs>");
    ASSERT_FALSE(Zentrova::Streaming::IsStreamingEnabled());
    ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false)) << MessageLog();
    EXPECT_TRUE(Zentrova::Streaming::IsStreamingEnabled());
    EXPECT_EQ(Symbols::Instance().Expand("{ProductCode}"), "FROMDISK");
    ShutdownInstallerEngine();
    EXPECT_FALSE(Zentrova::Streaming::IsStreamingEnabled());
    EXPECT_FALSE(IsInstallerStreamingStarted());

    // A source folder copy that does not read cleanly gives way to the tome's.
    WriteWhole(Path("src/ProductDefs.xml"), "<product_defs>ProductCode FROMDISK");
    ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false)) << MessageLog();
    EXPECT_EQ(Symbols::Instance().Expand("{ProductCode}"), "FROMTOME");
    ShutdownInstallerEngine();
}

TEST_F(InstallerEntryTest, EachRunFindsItsOwnDefaultInstallLocation) {
    script_.prepareResult = InstallerStatus();
    // With no folder given, the location has to come from the product data.
    InstallerArgs::Set("", 17);
    for (const char* base : {"base-one", "base-two"}) {
        SCOPED_TRACE(base);
        fs::create_directories(Path(base));
        // The location is the base plus the appended name, such as "base-one" giving
        // "...\base-one\Cards\". The second round moves the base, so a location remembered from
        // the first would fail.
        WriteTome("ProductCode CDH\n", "MacOS_BaseInstallLocation " + Installer(base) + "\\\nAppendToInstallLocation Cards\n");
        ASSERT_TRUE(InitializeInstallerEngine("gl2_patch", false)) << MessageLog();
        EXPECT_EQ(InstallerState::Instance().userPath, Installer(base) + "\\Cards\\");
        ShutdownInstallerEngine();
    }
}

// The lock is recursive: the holder's thread takes it again inside its own call, while the other
// thread stays blocked until the inner scope ends.
TEST_F(InstallerEntryTest, AReservationHoldsOtherThreadsCallsNotItsOwn) {
    WriteTome();
    std::atomic<int32_t> other{-1};
    // Declared outside the scope because the join has to follow the release of the reservation;
    // joined inside, the thread would wait for the lock and the holder for the thread.
    std::thread waiting;
    {
        const auto reserved = ReserveInstallerEngine();
        EXPECT_EQ(Run(), 0) << MessageLog();  // the holder's own call goes on
        SetRunWaitObserverForTesting([] { g_script->Note("waiting"); });
        waiting = std::thread([&] { other = Run("nosuch_game"); });
        std::unique_lock<std::mutex> lock(script_.mutex);
        script_.changed.wait(lock, [this] { return !script_.events.empty(); });
        // The holder's run used the card game's own product, which notes nothing, so the waiting
        // thread's event is the first in the list.
        EXPECT_EQ(script_.events, (Names{"waiting"}));
        EXPECT_EQ(other, -1);
    }
    waiting.join();
    EXPECT_EQ(other, 1);
}

}  // namespace
