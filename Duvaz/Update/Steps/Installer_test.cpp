/*
 * Runs the Installer step against a scripted engine and a scripted tome download, so no test needs
 * a network or a real install. A test fills in a form's choices, tells the engine which result to
 * give, builds a step, runs it to its end and then compares the listener's calls, which are
 * recorded as text such as "progress 1 0 20000". The engine is one shared instance, so each script
 * is installed before the step that should meet it starts. Several tests also look at the disk,
 * because the step must take its temporary tome folder away however it ends.
 */
#include "Duvaz/Update/Steps/Installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/Steps/StepsTestSupport.h"

namespace Duvaz {
namespace {

using StepsTesting::GameFolder;
using StepsTesting::RecordingListener;
using StepsTesting::ScriptedEngine;

// The source given to the steps; it comes back as the first number in the recorded calls, as in
// "complete 1".
constexpr int32_t kSource = 1;

// The tome download is scripted: each look at it reads the next round; it runs while rounds remain.
class ScriptedInstaller : public Installer {
public:
    using Installer::Installer;

    // Each read uses up one entry, holding the code, the rate, the total bytes and the bytes done.
    // Left empty, the download is already over at the step's first look.
    std::vector<TomeStatus> rounds;
    // What a read returns once the rounds are used up, so it is also the status on which the
    // finished download is judged.
    TomeStatus last;
    // The size reported for the torrent whatever torrentBytes holds. The step counts it as
    // progress before the first tome byte.
    int64_t torrentSize = 20000;
    bool fetchSucceeds = true;
    bool downloadStarts = true;
    bool tomeIsSigned = false;
    int signatureChecks = 0;
    std::string fetchedUrl;
    std::string torrentPath;
    std::string downloadFolder;
    std::vector<int32_t> rates;
    std::vector<int64_t> remaining;
    std::string torrentBytes;  // written as the fetched torrent when not empty

protected:
    bool FetchTorrent(const std::string& url, const std::string& path, int64_t* size) override {
        fetchedUrl = url;
        // Kept even when the fetch is scripted to fail, so that a test can still find the folder
        // the step made for it.
        torrentPath = path;
        *size = torrentSize;
        if (!torrentBytes.empty()) {
            std::ofstream(path, std::ios::binary) << torrentBytes;
        }
        return fetchSucceeds;
    }
    bool StartTomeDownload(const std::string&, const std::string& folder) override {
        downloadFolder = folder;
        return downloadStarts;
    }
    bool IsTomeDownloadRunning() override { return next_ < rounds.size(); }
    // Only a read moves on to the next round; asking whether the download runs does not. After the
    // last round is read the download counts as ended, and later reads give the final status.
    TomeStatus ReadTomeStatus() override { return next_ < rounds.size() ? rounds[next_++] : last; }
    void CancelTomeDownload() override {}
    bool IsSignedTome(const std::string&) override {
        ++signatureChecks;
        return tomeIsSigned;
    }
    // One millisecond between looks keeps the scripted rounds quick.
    uint32_t WatchIntervalMs() const override { return 1; }

private:
    // Index of the next unread round. It is not set back, so a step object plays its script once.
    size_t next_ = 0;
};

class InstallerStepTest : public ::testing::Test {
protected:
    // The engine's entry is process-wide; taking it out here keeps one test's script from serving
    // the next test.
    void TearDown() override { SetInstallerRun(nullptr); }

    // Builds a step that reports to the fixture's listener, or to the given one where a test needs
    // the calls of a single case apart from earlier ones.
    Zentrova::Lock::RefPtr<ScriptedInstaller> Make(InstallerHandshaking::UserChoices choices,
                                            InstallerHandshaking::InstallInfo info = Info(),
                                            RecordingListener* to = nullptr) {
        Zentrova::Lock::RefPtr<ScriptedInstaller> installer(
            new ScriptedInstaller(product, std::move(choices), std::move(info)));
        installer->SetSource(kSource);
        installer->AddUpdateListener(to != nullptr ? to : &listener);
        // The callbacks hold a raw pointer on purpose: they are stored in the step itself, and a
        // counted reference there would keep the step alive for good.
        installer->downloadRateCallback = [raw = installer.Get()](int32_t rate) { raw->rates.push_back(rate); };
        installer->downloadRemainingCallback = [raw = installer.Get()](int64_t left) {
            raw->remaining.push_back(left);
        };
        return installer;
    }
    static InstallerHandshaking::InstallInfo Info() {
        InstallerHandshaking::InstallInfo info;
        info.product = "game_product";
        info.patchUrl = "http://127.0.0.1:1/patch";
        // The form's first size becomes the step's total, so progress in these tests runs up to
        // 10,000,000 unless a test sets another size.
        info.installProgressInfo = {10000000};
        return info;
    }
    // Join returns after the step's work has ended, so the recorded values can then be read
    // without a lock. A failed ASSERT leaves only this helper; the calling test goes on.
    static void RunToEnd(Installer& installer) {
        ASSERT_TRUE(installer.Start());
        ASSERT_TRUE(installer.Join());
    }

    GameFolder game;
    // Made from game, so game has to stay declared above it: members are initialized in the order
    // of their declaration.
    ProductPtr product = game.MakeProduct(100);
    RecordingListener listener;
    ScriptedEngine& engine = ScriptedEngine::Instance();
};

// An existing tome file goes to the engine as argument 1. Without one, argument 25 gets the
// folder, or, as in the third case, the path of the file that was not found.
TEST_F(InstallerStepTest, WithoutATorrentTheEngineRunsOnTheFormsTome) {
    game.Write("tome/data.kvr", "tome");
    struct Case {
        std::string tomePath, tomeDir;
        int argument;
        std::string expected;
    } cases[] = {
        {game.Root() + "/tome/data.kvr", game.Root() + "/tome", 1, game.Root() + "/tome/data.kvr"},
        {"", game.Root() + "/tome", 25, game.Root() + "/tome"},
        {game.Root() + "/missing.kvr", "", 25, game.Root() + "/missing.kvr"},
    };
    for (const Case& c : cases) {
        InstallerHandshaking::UserChoices choices;
        choices.tomePath = c.tomePath;
        choices.tomeDir = c.tomeDir;
        choices.gameDir = "/games/Test";
        choices.dirname = "Test";
        choices.shortcut = "desktop";
        choices.chosenLanguages = {"enUS", "frFR"};
        product->fields.updaterProduct = "game_installer";
        // Installing the script again also starts a new list of runs, which is why each pass can
        // expect exactly one.
        engine.Install(0);
        Zentrova::Lock::RefPtr<ScriptedInstaller> installer = Make(choices);
        RunToEnd(*installer);
        const std::vector<ScriptedEngine::Run> runs = engine.Runs();
        ASSERT_EQ(runs.size(), 1u) << c.expected;
        const ScriptedEngine::Run& run = runs[0];
        EXPECT_EQ(run.args[c.argument], c.expected);
        // Only one of the two tome arguments may be set, so the other one must have stayed empty.
        EXPECT_EQ(run.args[c.argument == 1 ? 25 : 1], "");
        EXPECT_EQ(run.args[17], "/games/Test");
        EXPECT_EQ(run.args[33], "http://127.0.0.1:1/patch");
        EXPECT_EQ(run.args[35], std::to_string(product->GetProductVariant()));
        EXPECT_EQ(run.args[34], "game_product");
        EXPECT_EQ(run.args[38], "desktop");
        EXPECT_EQ(run.args[39], "Test");
        EXPECT_EQ(run.args[41], product->GetShortcutTargetPath());
        EXPECT_EQ(run.args[43], "test");
        EXPECT_EQ(run.productType, "game_installer");
        EXPECT_FALSE(run.patchMode);
        EXPECT_EQ(run.options, (std::vector<std::string>{"enUS", "frFR"}));
        EXPECT_TRUE(installer->fetchedUrl.empty());
        EXPECT_EQ(listener.Calls().back(), "complete 1");
    }
}

// The engine returns 1 in each case. A code it left in the progress record is passed on as it is;
// with 0 there, the step falls back to 2600.
TEST_F(InstallerStepTest, EveryFailedRunIsAnErrorWithItsCode) {
    struct Case {
        int32_t recordedCode;  // what the engine left in the progress record
        int32_t expected;
    } cases[] = {{0, 2600}, {807, 807}, {2105, 2105}};
    for (const Case& c : cases) {
        RecordingListener fresh;
        // The script refers to the loop's case, which is valid because the run ends within the
        // same pass.
        engine.Install(1, [&] { InstallerProgressStatus::SetErrorMessage(c.recordedCode, "failed"); });
        InstallerHandshaking::UserChoices choices;
        choices.tomeDir = game.Root();
        Zentrova::Lock::RefPtr<ScriptedInstaller> installer(new ScriptedInstaller(product, choices, Info()));
        installer->SetSource(kSource);
        installer->AddUpdateListener(&fresh);
        RunToEnd(*installer);
        EXPECT_EQ(fresh.Calls(), (std::vector<std::string>{"error 1 " + std::to_string(c.expected)}));
    }
}

// Result 2 after the step's own Cancel is neither an error nor a completion, so the listener hears
// nothing at all.
TEST_F(InstallerStepTest, ACancelledRunIsSilent) {
    InstallerHandshaking::UserChoices choices;
    choices.tomeDir = game.Root();
    Zentrova::Lock::RefPtr<ScriptedInstaller> installer = Make(choices);
    bool cancelSeen = false;
    engine.Install(2, [&] {
        // Cancelling from inside the engine's run fixes the order: the step owns the progress
        // record by then, so the cancel must show up in it at once.
        installer->Cancel();
        cancelSeen = InstallerProgressStatus::IsCancelled();
    });
    RunToEnd(*installer);
    EXPECT_TRUE(cancelSeen);
    EXPECT_TRUE(listener.Calls().empty());
}

// The same result 2, but nobody cancelled the step. Staying silent would leave listeners waiting,
// so an error with the fallback code 2600 is expected.
TEST_F(InstallerStepTest, ARunTheEngineBacksOutOfOnItsOwnIsAnError) {
    engine.Install(2);
    InstallerHandshaking::UserChoices choices;
    choices.tomeDir = game.Root();
    Zentrova::Lock::RefPtr<ScriptedInstaller> installer = Make(choices);
    RunToEnd(*installer);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"error 1 2600"}));
}

TEST_F(InstallerStepTest, TheTomeDownloadReportsImpedimentsAndProgressThenStartsTheInstallFromItsSize) {
    engine.Install(0, [] {
        InstallerProgressStatus::SetProgress(0.5f);
    });
    InstallerHandshaking::UserChoices choices;
    choices.tomeTorrent = "http://127.0.0.1:1/tomes/Game-0123456789abcdef0123456789abcdef.torrent";
    Zentrova::Lock::RefPtr<ScriptedInstaller> installer = Make(choices);
    // The impediment 850 is reported on both looks that show it, while the return to 0 is reported
    // as one "impediment 1 0" that tells listeners it is over.
    installer->rounds = {{850, 7, 5000000, 1000}, {850, 7, 5000000, 1000}, {0, 9, 5000000, 3000000}};
    installer->last = {0, 0, 5000000, 5000000};
    RunToEnd(*installer);

    // The torrent's 20,000 bytes count first, then the tome's: 20,000 + 3,000,000 gives 3,020,000.
    // At the end 5,020,000 is reached, and the engine gets the remaining 4,980,000 of the
    // 10,000,000. Its 0.5 adds 2,490,000, which makes 7,510,000.
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{
                                    "progress 1 0 20000",
                                    "impediment 1 850",
                                    "progress 1 0 21000",
                                    "impediment 1 850",
                                    "progress 1 0 21000",
                                    "impediment 1 0",
                                    "progress 1 0 3020000",
                                    "progress 1 0 5020000",                  // the install starts here
                                    "progress 1 0 7510000",                  // half of the rest
                                    "complete 1",
                                }));
    EXPECT_EQ(installer->GetStartSize(), 5020000);
    EXPECT_EQ(installer->rates, (std::vector<int32_t>{7, 7, 9}));
    // Total less done for each of the three rounds and once more for the final status. The rates
    // above have no fourth entry, as the final read reports none.
    EXPECT_EQ(installer->remaining, (std::vector<int64_t>{4999000, 4999000, 2000000, 0}));
    const std::string folder = installer->downloadFolder;
    EXPECT_NE(folder.find("TomeTorrent"), std::string::npos);
    EXPECT_EQ(installer->torrentPath, folder + "/Game-0123456789abcdef0123456789abcdef.torrent");
    ASSERT_EQ(engine.Runs().size(), 1u);
    EXPECT_EQ(engine.Runs()[0].args[25], folder);
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the temporary tome folder is removed";
    EXPECT_EQ(installer->signatureChecks, 0) << "the digest checked the torrent";
}

// A tome larger than the step's scale (the form's size names the download only): the download and
// the engine share the scale, the engine's part moves with its own progress, nothing passes the
// total and nothing runs backwards, also where the engine's record gives a lower value later.
TEST_F(InstallerStepTest, ATomeAsLargeAsTheScaleLeavesTheEngineItsShareAndNothingRunsBackwards) {
    engine.Install(0, [] {
        // The 0.3 after 0.5 is the backward value that must not reach the listener as a lower
        // number.
        for (const float fraction : {0.25f, 0.5f, 0.3f, 1.0f}) {
            InstallerProgressStatus::SetProgress(fraction);
        }
    });
    // Every reading two seconds on: the record passes on the falling value too.
    static uint64_t fakeNow = 0;
    // The clock is a plain function pointer, which a lambda converts to only without captures;
    // that is why fakeNow is static. Each reading moves it on by two seconds.
    InstallerProgressStatus::SetClockForTesting(+[]() -> uint64_t { return fakeNow += 2000000000ull; });
    InstallerHandshaking::UserChoices choices;
    choices.tomeTorrent = "http://127.0.0.1:1/tomes/Game-0123456789abcdef0123456789abcdef.torrent";
    InstallerHandshaking::InstallInfo info = Info();
    info.installProgressInfo = {5000000};  // what the form says: the download's own size
    Zentrova::Lock::RefPtr<ScriptedInstaller> installer = Make(choices, info);
    // The first round has no total yet, as before a download knows its size. Later the tome's
    // 4,980,000 bytes and the torrent's 20,000 make up the whole 5,000,000 of the scale.
    installer->rounds = {{0, 0, 0, 0}, {0, 0, 4980000, 1000000}, {0, 0, 4980000, 4980000}};
    installer->last = {0, 0, 4980000, 4980000};
    RunToEnd(*installer);
    // The clock is global, so it is put back before the first ASSERT that could leave the test
    // early.
    InstallerProgressStatus::SetClockForTesting(nullptr);

    std::vector<int64_t> values;
    for (const std::string& call : listener.Calls()) {
        // A search limited to position 0 is a test for the prefix. The prefix is 13 characters
        // long, so the number starts at 13.
        if (call.rfind("progress 1 0 ", 0) == 0) {
            values.push_back(std::stoll(call.substr(13)));
        }
    }
    ASSERT_GE(values.size(), 5u) << ::testing::PrintToString(listener.Calls());
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << ::testing::PrintToString(values);
    EXPECT_LE(values.back(), 5000000);
    EXPECT_EQ(values.back(), 5000000) << "the engine's end is the step's end";
    // The download took half of the scale (its 5,000,000 bytes against the 5,000,000 of the install);
    // the rest was the engine's.
    EXPECT_EQ(installer->GetStartSize(), 2500000);
    // The engine's share is the upper 2,500,000; its 0.5 must therefore show as 3,750,000.
    EXPECT_NE(std::find(values.begin(), values.end(), 2500000 + 2500000 / 2), values.end()) << "half of the engine";
    EXPECT_EQ(listener.Calls().back(), "complete 1");
    // No rate from the engine while bytes came: the bytes themselves give it.
    ASSERT_EQ(installer->rates.size(), 3u);
    EXPECT_EQ(installer->rates[0], 0) << "nothing came yet";
    EXPECT_GT(installer->rates[1], 0);
    EXPECT_GT(installer->rates[2], 0);
}

// A bencoded torrent of the files (name, size) under the name; one file and no "files" list when
// single is set.
std::string TorrentOf(const std::string& name, const std::vector<std::pair<std::string, int>>& files, bool single) {
    // A bencoded string is its length, a colon and its bytes: "name" becomes "4:name".
    auto text = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
    int total = 0;
    std::string list;
    for (const auto& [path, size] : files) {
        list += "d6:lengthi" + std::to_string(size) + "e4:pathl" + text(path) + "ee";
        total += size;
    }
    // One 20-byte hash for each started piece of 16,384 bytes. A total of 30 bytes gives (30 +
    // 16,383) / 16,384 = 1 piece and so 20 filler bytes; they match no real data.
    const std::string pieces(20 * ((total + 16383) / 16384), 'x');
    // Bencoded dictionaries need their keys in sorted order, so "files" or "length" has to stand
    // before "name", "piece length" and "pieces".
    std::string info = single ? "d6:lengthi" + std::to_string(total) + "e" : "d5:filesl" + list + "e";
    info += "4:name" + text(name) + "12:piece lengthi16384e6:pieces" + text(pieces) + "e";
    return "d4:info" + info + "e";
}

// A multi-file torrent puts its files in a folder that bears the torrent's name, so the engine
// must be sent there. A single file lies in the download folder itself, which is also the answer
// when the torrent cannot be read.
TEST_F(InstallerStepTest, TheEngineIsPointedWhereTheDownloadedTomeIs) {
    struct Case {
        const char* what;
        std::string torrent;
        std::string below;  // below the download folder
    } cases[] = {
        {"a multi-file torrent", TorrentOf("download", {{"Installer Tome.kvr", 10}, {"Data.kvr", 20}}, false),
         "/download"},
        {"a single-file torrent", TorrentOf("Installer Tome.kvr", {{"Installer Tome.kvr", 10}}, true), ""},
        {"no torrent the library reads", "not a torrent", ""},
    };
    for (const Case& c : cases) {
        engine.Install(0);
        InstallerHandshaking::UserChoices choices;
        choices.tomeTorrent = "http://127.0.0.1:1/Tome-0123456789abcdef0123456789abcdef.torrent";
        Zentrova::Lock::RefPtr<ScriptedInstaller> installer = Make(choices);
        installer->torrentBytes = c.torrent;
        // There are no rounds, so the download is found complete at the first look, with 30 of 30
        // bytes.
        installer->last = {0, 0, 30, 30};
        RunToEnd(*installer);
        ASSERT_EQ(engine.Runs().size(), 1u) << c.what;
        EXPECT_EQ(engine.Runs()[0].args[25], installer->downloadFolder + c.below) << c.what;
        EXPECT_EQ(listener.Calls().back(), "complete 1") << c.what;
    }
}

TEST_F(InstallerStepTest, ADownloadErrorEndsTheStepWithoutAnInstall) {
    engine.Install(0);
    InstallerHandshaking::UserChoices choices;
    choices.tomeTorrent = "http://127.0.0.1:1/t.torrent";
    Zentrova::Lock::RefPtr<ScriptedInstaller> installer = Make(choices);
    // The second look shows the error while a round-based download would still count as running;
    // the step must give up on that status and must not go on to the engine.
    installer->rounds = {{0, 1, 100, 10}, {2107, 0, 100, 10}};
    RunToEnd(*installer);
    EXPECT_EQ(listener.Calls().back(), "error 1 2107");
    EXPECT_TRUE(engine.Runs().empty());
    EXPECT_FALSE(std::filesystem::exists(installer->downloadFolder));
}

// The first pass fails at the fetch, the second gets the torrent but cannot start the download.
// Both end with the same code, 2212.
TEST_F(InstallerStepTest, ATorrentNotFetchedOrADownloadNotStartedIs2212) {
    for (const bool fetched : {false, true}) {
        RecordingListener fresh;
        engine.Install(0);
        InstallerHandshaking::UserChoices choices;
        choices.tomeTorrent = "http://127.0.0.1:1/t.torrent";
        Zentrova::Lock::RefPtr<ScriptedInstaller> installer(new ScriptedInstaller(product, choices, Info()));
        installer->SetSource(kSource);
        installer->AddUpdateListener(&fresh);
        installer->fetchSucceeds = fetched;
        installer->downloadStarts = false;
        RunToEnd(*installer);
        EXPECT_EQ(fresh.Calls().back(), "error 1 2212") << fetched;
        EXPECT_TRUE(engine.Runs().empty());
        // The download's folder goes with the failed step.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(installer->torrentPath).parent_path())) << fetched;
    }
}

// Covers each end of a step that made a download folder: two failures before the download runs,
// one after it, and a finished install.
TEST_F(InstallerStepTest, NoWayADownloadEndsLeavesItsTemporaryFolder) {
    struct Case {
        const char* what;
        bool fetched;
        bool started;
        int32_t finalCode;
        std::string end;
    } cases[] = {
        {"torrent not fetched", false, true, 0, "error 1 2212"},
        {"download not started", true, false, 0, "error 1 2212"},
        {"download failed", true, true, 2107, "error 1 2107"},
        {"tome installed", true, true, 0, "complete 1"},
    };
    for (const Case& c : cases) {
        RecordingListener fresh;
        engine.Install(0);
        InstallerHandshaking::UserChoices choices;
        choices.tomeTorrent = "http://127.0.0.1:1/tomes/Game-0123456789abcdef0123456789abcdef.torrent";
        Zentrova::Lock::RefPtr<ScriptedInstaller> installer = Make(choices, Info(), &fresh);
        installer->fetchSucceeds = c.fetched;
        installer->downloadStarts = c.started;
        // The final status alone decides between a failed and a good download here, since no
        // rounds are scripted.
        installer->last = {c.finalCode, 0, 100, 100};
        RunToEnd(*installer);
        EXPECT_EQ(fresh.Calls().back(), c.end) << c.what;
        // Taken from the torrent's path, because downloadFolder is not set in the case where the
        // fetch fails.
        const std::filesystem::path folder = std::filesystem::path(installer->torrentPath).parent_path();
        // An empty path never exists, so without this check the next one would pass even if no
        // folder had been recorded.
        ASSERT_FALSE(folder.empty()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(folder)) << c.what;
        // Clears up after a failed expectation, so that a folder left behind does not stay on the
        // machine.
        std::filesystem::remove_all(folder);
    }
}

// Only the first size counts, and only above zero: {0, 5000} falls back to the default although a
// usable number follows. The two extreme values are there for the arithmetic, where negating the
// lowest or adding to the highest would overflow.
TEST_F(InstallerStepTest, OnlyAPositiveSizeOfTheFormIsTheStepsScale) {
    struct Case {
        std::vector<int64_t> sizes;
        int64_t total;
    } cases[] = {
        {{5000}, 5000}, {{0, 5000}, kInstallDefaultTotal}, {{-5000}, kInstallDefaultTotal},
        {{INT64_MIN}, kInstallDefaultTotal}, {{INT64_MAX}, INT64_MAX},
    };
    for (const Case& c : cases) {
        InstallerHandshaking::InstallInfo info = Info();
        info.installProgressInfo = c.sizes;
        InstallerHandshaking::UserChoices choices;
        choices.tomeTorrent = "http://127.0.0.1:1/tomes/Game-0123456789abcdef0123456789abcdef.torrent";
        RecordingListener fresh;
        engine.Install(0);
        Zentrova::Lock::RefPtr<ScriptedInstaller> installer = Make(choices, info, &fresh);
        EXPECT_EQ(installer->GetTotalSize(), c.total) << c.sizes.front();
        installer->last = {0, 0, 100, 100};
        RunToEnd(*installer);
        // The install starts where the download ended and never passes the scale.
        EXPECT_EQ(fresh.Calls().back(), "complete 1") << c.sizes.front();
        EXPECT_LE(installer->GetStartSize(), c.total) << c.sizes.front();
        // A start size below zero would show that a sum had wrapped around on the INT64_MAX scale.
        EXPECT_GE(installer->GetStartSize(), 0) << c.sizes.front();
    }
}

// With no digest in the URL the step has to ask for the signature, once in both passes. Unsigned,
// it ends with 2212 and the engine does not run; the folder is removed either way.
TEST_F(InstallerStepTest, ATomeWhoseUrlNamesNoDigestIsInstalledOnlyWhenSigned) {
    for (const bool tomeSigned : {false, true}) {
        RecordingListener fresh;
        engine.Install(0);
        InstallerHandshaking::UserChoices choices;
        choices.tomeTorrent = "http://127.0.0.1:1/tomes/Game.torrent";
        Zentrova::Lock::RefPtr<ScriptedInstaller> installer(new ScriptedInstaller(product, choices, Info()));
        installer->SetSource(kSource);
        installer->AddUpdateListener(&fresh);
        installer->tomeIsSigned = tomeSigned;
        installer->last = {0, 0, 100, 100};
        RunToEnd(*installer);
        EXPECT_EQ(installer->signatureChecks, 1);
        EXPECT_EQ(fresh.Calls().back(), tomeSigned ? "complete 1" : "error 1 2212");
        EXPECT_EQ(engine.Runs().size(), tomeSigned ? 1u : 0u);
        EXPECT_FALSE(std::filesystem::exists(installer->downloadFolder)) << "the temporary tome folder is removed";
    }
}

// With no size in the form the total is 1,000,000. The step is not run here: the progress is fed
// in by hand, and with no download before it the engine has the whole scale, so 0.25 gives
// 250,000.
TEST_F(InstallerStepTest, ProgressNumbers) {
    InstallerHandshaking::UserChoices choices;
    InstallerHandshaking::InstallInfo noScale = Info();
    noScale.installProgressInfo.clear();
    Zentrova::Lock::RefPtr<ScriptedInstaller> unscaled(new ScriptedInstaller(product, choices, noScale));
    EXPECT_EQ(unscaled->GetTotalSize(), 1000000);
    unscaled->SetSource(kSource);
    unscaled->AddUpdateListener(&listener);
    unscaled->OnInstallerProgress(0.25);
    unscaled->OnInstallerProgress(1.0);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"progress 1 0 250000", "progress 1 0 1000000"}));
}

}  // namespace
}  // namespace Duvaz
