#include "Duvaz/Update/Steps/Rebase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/Steps/StepsTestSupport.h"
#include "Duvaz/Usage/AnalyticsSink.h"

namespace Duvaz {
namespace {

using StepsTesting::GameFolder;
using StepsTesting::RecordingListener;
using StepsTesting::ScriptedEngine;

constexpr int32_t kSource = 1;
constexpr char kMd5[] = "0123456789abcdef0123456789abcdef";

std::string Hex(const uint8_t digest[16]) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

// The downloads are scripted: the direct one writes the patch file; the torrent one reads the next
// status round at each look and runs while rounds remain.
class ScriptedRebase : public Rebase {
public:
    using Rebase::Rebase;

    std::vector<PatchStatus> rounds;
    PatchStatus last;
    bool fetchSucceeds = true;
    bool downloadStarts = true;
    bool patchIsSigned = false;
    std::string patchBytes = std::string(1000, 'p');
    std::vector<char> torrent = std::vector<char>(20000, 't');
    std::string fetchedDigest;
    std::string fetchedRelative;
    std::string directPath;
    std::string downloadFolder;
    // The file the torrent download leaves in its folder ("": none).
    std::string torrentFile;
    int signatureChecks = 0;
    std::string checkedPath;

protected:
    bool FetchTorrentData(const uint8_t expected[16], const std::string& relative, std::vector<char>* data) override {
        fetchedDigest = Hex(expected);
        fetchedRelative = relative;
        if (fetchSucceeds) {
            *data = torrent;
        }
        return fetchSucceeds;
    }
    bool DownloadDirect(const std::string& path, const uint8_t expected[16], const std::string& relative,
                        int64_t*) override {
        fetchedDigest = Hex(expected);
        fetchedRelative = relative;
        directPath = path;
        if (!fetchSucceeds) {
            return false;
        }
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << patchBytes;
        return true;
    }
    bool StartPatchDownload(const std::vector<char>&, const std::string& folder) override {
        downloadFolder = folder;
        if (downloadStarts && !torrentFile.empty()) {
            std::ofstream(folder + "/" + torrentFile, std::ios::binary) << patchBytes;
        }
        return downloadStarts;
    }
    bool IsPatchDownloadRunning() override { return next_ < rounds.size(); }
    PatchStatus ReadPatchStatus() override { return next_ < rounds.size() ? rounds[next_++] : last; }
    void CancelPatchDownload() override {}
    bool IsSignedPatch(const std::string& path) override {
        ++signatureChecks;
        checkedPath = path;
        return patchIsSigned;
    }
    uint32_t WatchIntervalMs() const override { return 1; }

private:
    size_t next_ = 0;
};

class RebaseStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        product->fields.updaterProduct = "game_updater";
        product->fields.productCode = "game_product";
        product->fields.patchUrl = "http://127.0.0.1:1/patch";
        product->fields.uninstallPath = game.Root() + "/Uninstall.app";
        product->fields.installedLocales = {"enUS", "deDE"};
        product->fields.selectedLocale = "enUS";
        product->fields.manifestFilePath = "Data/manifest.xml";
        product->fields.bgdlMediakeyUrls = {"http://127.0.0.1:1/key"};
        product->fields.downloadComplete = true;
        product->fields.patchApplicationComplete = true;
        product->fields.backgroundDownloadComplete = true;
        product->fields.migrationInfo.patchPath = "Updates/migration.kvr";
        product->fields.rebaseInfo.patchPath = "Updates/base.kvr";
    }
    void TearDown() override { SetInstallerRun(nullptr); }

    Zentrova::Lock::RefPtr<ScriptedRebase> Make(bool migration, const std::string& uri,
                                         RecordingListener* to = nullptr) {
        (migration ? product->fields.migrationInfo : product->fields.rebaseInfo).uri = uri;
        Zentrova::Lock::RefPtr<ScriptedRebase> rebase(new ScriptedRebase(product, migration));
        rebase->SetSource(kSource);
        rebase->AddUpdateListener(to != nullptr ? to : &listener);
        return rebase;
    }
    static void RunToEnd(Rebase& rebase) {
        ASSERT_TRUE(rebase.Start());
        ASSERT_TRUE(rebase.Join());
    }
    std::string LauncherDb() const {
        std::ifstream in(game.Root() + "/Launcher.db", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    GameFolder game;
    ProductPtr product = game.MakeProduct(100);
    RecordingListener listener;
    ScriptedEngine& engine = ScriptedEngine::Instance();
};

TEST_F(RebaseStepTest, AMigrationInstallsAfreshAndLeavesTheSelectedLocaleInLauncherDb) {
    engine.Install(0, [] { InstallerProgressStatus::SetProgress(0.5f); });
    game.Write("Launcher.db", "an older and longer text");
    Zentrova::Lock::RefPtr<ScriptedRebase> rebase =
        Make(true, std::string("http://127.0.0.1:1/patches/Game-") + kMd5 + ".kvr");
    RunToEnd(*rebase);

    EXPECT_EQ(rebase->fetchedDigest, kMd5);
    EXPECT_EQ(rebase->directPath, game.Root() + "/Updates/migration.kvr");
    EXPECT_EQ(rebase->GetPatchSize(), 1000);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"progress 1 0 1500", "complete 1"}));
    EXPECT_EQ(LauncherDb(), "enUS");
    EXPECT_EQ(std::filesystem::status(game.Root() + "/Launcher.db").permissions() &
                  (std::filesystem::perms::group_write | std::filesystem::perms::others_write),
              std::filesystem::perms::none);
    EXPECT_FALSE(product->fields.downloadComplete);
    EXPECT_FALSE(product->fields.patchApplicationComplete);
    EXPECT_FALSE(product->fields.backgroundDownloadComplete);

    const std::vector<ScriptedEngine::Run> runs = engine.Runs();
    ASSERT_EQ(runs.size(), 1u);
    const ScriptedEngine::Run& run = runs[0];
    EXPECT_EQ(run.args[17], game.Root());
    EXPECT_EQ(run.args[33], "http://127.0.0.1:1/patch");
    EXPECT_EQ(run.args[35], std::to_string(product->GetProductVariant()));
    EXPECT_EQ(run.args[34], "game_product");
    EXPECT_EQ(run.args[30], "");
    EXPECT_EQ(run.args[21], "");
    EXPECT_EQ(run.args[14], "enUS");
    EXPECT_EQ(run.args[1], game.Root() + "/Updates/migration.kvr");
    EXPECT_EQ(run.args[37], game.Root() + "/Uninstall.app");
    EXPECT_EQ(run.productType, "game_updater");
    EXPECT_EQ(run.options, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_EQ(run.keyUrls, (std::vector<std::string>{"http://127.0.0.1:1/key"}));
    EXPECT_FALSE(run.patchMode);
    EXPECT_EQ(rebase->signatureChecks, 0) << "the digest checked the download";
}

TEST_F(RebaseStepTest, ATorrentRebaseDownloadsIntoThePatchFolderAndPatchesInPlace) {
    engine.Install(0, [] { InstallerProgressStatus::SetProgress(1.0f); });
    Zentrova::Lock::RefPtr<ScriptedRebase> rebase =
        Make(false, std::string("http://127.0.0.1:1/patches/Base-") + kMd5 + ".kvr.TORRENT");
    rebase->rounds = {{0, 0, 0, 100, 0.1}, {0, 0, 0, 100, 0.1}, {850, 0, 0, 100, 0.1}, {0, 0, 0, 5000, 0.25}};
    rebase->last = {0, 0, 0, 10000, 1.0};
    RunToEnd(*rebase);

    EXPECT_EQ(rebase->fetchedDigest, kMd5);
    EXPECT_EQ(rebase->downloadFolder, game.Root() + "/Updates/");
    EXPECT_EQ(rebase->GetPatchSize(), 20000);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{
                                    "progress 1 0 2000",    // equal totals twice give one progress
                                    "impediment 1 850",
                                    "impediment 1 0",
                                    "progress 1 0 5000",
                                    "progress 1 0 40000",   // the installer phase ends at twice the size
                                    "complete 1",
                                }));
    EXPECT_EQ(LauncherDb(), "") << "only a migration writes it";
    const std::vector<ScriptedEngine::Run> runs = engine.Runs();
    ASSERT_EQ(runs.size(), 1u);
    const ScriptedEngine::Run& run = runs[0];
    EXPECT_EQ(run.args[30], game.Root());
    EXPECT_EQ(run.args[21], game.Root() + "/Data/manifest.xml");
    EXPECT_EQ(run.args[17], "");
    EXPECT_EQ(run.args[33], "");
    EXPECT_EQ(run.args[34], "");
    EXPECT_EQ(run.args[35], "");
    EXPECT_EQ(run.args[1], game.Root() + "/Updates/base.kvr");
    EXPECT_TRUE(run.patchMode);
}

TEST_F(RebaseStepTest, WithoutInstalledLocalesTheLocaleStaysUnsetAndTheListEmpty) {
    product->fields.installedLocales.clear();
    engine.Install(0);
    Zentrova::Lock::RefPtr<ScriptedRebase> rebase = Make(false, std::string("base-") + kMd5 + ".kvr");
    RunToEnd(*rebase);
    ASSERT_EQ(engine.Runs().size(), 1u);
    EXPECT_EQ(engine.Runs()[0].args[14], "");
    EXPECT_TRUE(engine.Runs()[0].hadOptions);
    EXPECT_TRUE(engine.Runs()[0].options.empty());
    EXPECT_EQ(listener.Calls().back(), "complete 1");
}

TEST_F(RebaseStepTest, AFailedInstallerRunIsOneError2600AndKeepsTheFlags) {
    engine.Install(1);
    Zentrova::Lock::RefPtr<ScriptedRebase> rebase = Make(true, std::string("mig-") + kMd5 + ".kvr");
    RunToEnd(*rebase);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"error 1 2600"}));
    EXPECT_TRUE(product->fields.downloadComplete);
    EXPECT_FALSE(std::filesystem::exists(game.Root() + "/Launcher.db"));
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({"Agent_Error_2600*stage_4"}), "");
}

TEST_F(RebaseStepTest, DownloadFailuresEndTheStepWithTheirCodeAndNoInstall) {
    const std::string torrent = std::string("http://127.0.0.1:1/Base-") + kMd5 + ".torrent";
    const std::string direct = std::string("http://127.0.0.1:1/Base-") + kMd5 + ".kvr";
    struct Case {
        const char* what;
        std::string uri;
        bool fetched, started;
        std::vector<Rebase::PatchStatus> rounds;
        int32_t expected;
    } cases[] = {
        {"direct download failed", direct, false, true, {}, 2212},
        {"torrent not fetched", torrent, false, true, {}, 2212},
        {"torrent download not started", torrent, true, false, {}, 2212},
        {"torrent download ended with an error", torrent, true, true, {{0, 0, 0, 10, 0.0}, {2107, 0, 0, 10, 0.0}}, 2107},
        {"no digest, unsigned, direct", "http://127.0.0.1:1/Base.kvr", true, true, {}, 2212},
        {"no digest, unsigned, torrent", "http://127.0.0.1:1/Base.kvr.torrent", true, true, {}, 2212},
    };
    for (const Case& c : cases) {
        RecordingListener fresh;
        engine.Install(0);
        Zentrova::Lock::RefPtr<ScriptedRebase> rebase = Make(false, c.uri, &fresh);
        rebase->fetchSucceeds = c.fetched;
        rebase->downloadStarts = c.started;
        rebase->rounds = c.rounds;
        RunToEnd(*rebase);
        ASSERT_FALSE(fresh.Calls().empty()) << c.what;
        EXPECT_EQ(fresh.Calls().back(), "error 1 " + std::to_string(c.expected)) << c.what;
        EXPECT_TRUE(engine.Runs().empty()) << c.what;
        EXPECT_TRUE(product->fields.downloadComplete) << c.what;
    }
    // Download failures are reported at the download stage.
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({"Agent_Error_2212*stage_8"}), "");
    EXPECT_NE(Duvaz::Test::AnalyticsSink::Instance().WaitFor({"Agent_Error_2107*stage_8"}), "");
}

// A path that names no file would have the torrent download into the agent's working folder.
TEST_F(RebaseStepTest, APatchPathOutOfTheInstallFolderOrNamingNoFileIsRefusedBeforeAnyDownload) {
    const std::string outside = game.Root() + "-outside.kvr";
    const std::string escapes = "../" + std::filesystem::path(outside).filename().string();
    ::testing::internal::CaptureStdout();  // the log's lines go there too
    for (const bool migration : {true, false}) {
        for (const std::string& patchPath :
             {outside, escapes, std::string("Updates/../../x.kvr"), std::string("Updates\\..\\..\\x.kvr"),
              std::string(""), std::string("Updates/"), std::string("Updates\\"), std::string("Updates/."),
              std::string(".")}) {
            for (const char* extension : {".kvr", ".torrent"}) {
                const std::string what = patchPath + (migration ? " migration " : " rebase ") + extension;
                RecordingListener fresh;
                engine.Install(0);
                (migration ? product->fields.migrationInfo : product->fields.rebaseInfo).patchPath = patchPath;
                Zentrova::Lock::RefPtr<ScriptedRebase> rebase =
                    Make(migration, std::string("http://127.0.0.1:1/Base-") + kMd5 + extension, &fresh);
                RunToEnd(*rebase);
                EXPECT_EQ(fresh.Calls(), (std::vector<std::string>{"error 1 2212"})) << what;
                EXPECT_EQ(rebase->fetchedRelative, "") << what;
                EXPECT_EQ(rebase->downloadFolder, "") << what;
                EXPECT_TRUE(engine.Runs().empty()) << what;
                EXPECT_FALSE(std::filesystem::exists(outside)) << what;
                EXPECT_FALSE(std::filesystem::exists(game.Root() + "/Launcher.db")) << what;
                EXPECT_TRUE(product->fields.downloadComplete) << what;
            }
        }
    }
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("Refused patch path " + outside), std::string::npos) << logged;
    EXPECT_NE(logged.find("Refused patch path " + escapes), std::string::npos) << logged;
}

TEST_F(RebaseStepTest, APatchWithoutADigestRunsOnlyWhenSigned) {
    for (const char* uri : {"http://127.0.0.1:1/Base.kvr", "http://127.0.0.1:1/Base.kvr.torrent"}) {
        RecordingListener fresh;
        engine.Install(0);
        Zentrova::Lock::RefPtr<ScriptedRebase> rebase = Make(false, uri, &fresh);
        rebase->patchIsSigned = true;
        rebase->torrentFile = "base.kvr";
        RunToEnd(*rebase);
        EXPECT_EQ(rebase->fetchedDigest, std::string(32, '0')) << uri;
        EXPECT_EQ(rebase->signatureChecks, 1) << uri;
        EXPECT_EQ(engine.Runs().size(), 1u) << uri;
        EXPECT_EQ(fresh.Calls().back(), "complete 1") << uri;
    }
}

TEST_F(RebaseStepTest, APatchWithoutADigestReachesTheGameFolderOnlyOnceFoundSigned) {
    const std::string patch = game.Root() + "/Updates/base.kvr";
    for (const char* uri : {"http://127.0.0.1:1/Base.kvr", "http://127.0.0.1:1/Base.kvr.torrent"}) {
        for (const bool signedPatch : {false, true}) {
            const std::string what = std::string(uri) + (signedPatch ? " signed" : " unsigned");
            game.Write("Updates/base.kvr", "the patch that was there");
            RecordingListener fresh;
            engine.Install(0);
            Zentrova::Lock::RefPtr<ScriptedRebase> rebase = Make(false, uri, &fresh);
            rebase->patchIsSigned = signedPatch;
            rebase->torrentFile = "base.kvr";
            rebase->patchBytes = "the fetched patch";
            RunToEnd(*rebase);
            const std::string fetchedTo = rebase->directPath.empty() ? rebase->downloadFolder : rebase->directPath;
            EXPECT_EQ(fetchedTo.rfind(game.Root(), 0), std::string::npos) << what << ": " << fetchedTo;
            EXPECT_EQ(rebase->checkedPath.rfind(game.Root(), 0), std::string::npos) << what;
            EXPECT_FALSE(rebase->checkedPath.empty()) << what;
            EXPECT_FALSE(std::filesystem::exists(rebase->checkedPath)) << what << ": the fetched data is gone";
            std::ifstream in(patch, std::ios::binary);
            const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (signedPatch) {
                EXPECT_EQ(held, "the fetched patch") << what;
                ASSERT_EQ(engine.Runs().size(), 1u) << what;
                EXPECT_EQ(engine.Runs()[0].args[1], patch) << what;
                EXPECT_EQ(fresh.Calls().back(), "complete 1") << what;
            } else {
                EXPECT_EQ(held, "the patch that was there") << what << ": refused data never lands";
                EXPECT_TRUE(engine.Runs().empty()) << what;
                EXPECT_EQ(fresh.Calls().back(), "error 1 2212") << what;
            }
        }
    }
}

TEST_F(RebaseStepTest, ACancelDuringTheTorrentDownloadEndsTheStepSilently) {
    engine.Install(0);
    Zentrova::Lock::RefPtr<ScriptedRebase> rebase = Make(false, std::string("Base-") + kMd5 + ".torrent");
    for (int64_t round = 1; round <= 100000; ++round) {
        rebase->rounds.push_back({0, 0, 0, round, 0.0});
    }
    ASSERT_TRUE(rebase->Start());
    ASSERT_TRUE(StepsTesting::WaitFor([&] { return !listener.Calls().empty(); }));
    rebase->Cancel();
    ASSERT_TRUE(rebase->Join());
    for (const std::string& call : listener.Calls()) {
        EXPECT_EQ(call.rfind("progress ", 0), 0u) << call;
    }
    EXPECT_TRUE(engine.Runs().empty());
}

TEST_F(RebaseStepTest, ACancelledRunIsSilent) {
    Zentrova::Lock::RefPtr<ScriptedRebase> rebase = Make(true, std::string("mig-") + kMd5 + ".kvr");
    bool cancelSeen = false;
    engine.Install(2, [&] {
        rebase->Cancel();
        cancelSeen = InstallerProgressStatus::IsCancelled();
    });
    RunToEnd(*rebase);
    EXPECT_TRUE(cancelSeen);
    EXPECT_TRUE(listener.Calls().empty());
    EXPECT_FALSE(std::filesystem::exists(game.Root() + "/Launcher.db"));
}

}  // namespace
}  // namespace Duvaz
