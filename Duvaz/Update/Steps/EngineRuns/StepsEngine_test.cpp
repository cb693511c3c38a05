// The update steps over the real installer engine, a recording listener seeing every call: the
// updater applies a signed whole-program patch that moves the game's build, a migration installs
// the card game's tome from the installer fixture script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Duvaz/AgentInstaller/Source/PatchPlan/PatchPlanTestSupport.h"
#include "Duvaz/DownloadEngine/Downloads/DownloadEngine.h"
#include "Duvaz/Update/Progress/InstallerProgressStatus.h"
#include "Duvaz/Update/RunInstaller.h"
#include "Duvaz/Update/Steps/Installer.h"
#include "Duvaz/Update/Steps/Rebase.h"
#include "Duvaz/Update/Steps/StepsTestSupport.h"
#include "Duvaz/Update/Steps/Updater.h"
#include "Shared/Shared/BitTorrent/DownloaderTestSupport.h"
#include "System/Hash/Digest.h"
#include "System/Log/Log.h"
#include "System/Patch/PatchTestSupport.h"
#include "System/Streaming/SharedBitfield.h"
#include "System/Streaming/StreamingTestSupport.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"

namespace Duvaz {
namespace {

namespace fs = std::filesystem;
using StepsTesting::RecordingListener;
using StepsTesting::WaitFor;

// The number given to SetSource comes back as the first number of the recorded calls, as in
// "complete 2" or "error 2 2110".
constexpr int32_t kSource = 2;
constexpr char kTomeName[] = "Installer Tome.kvr";
constexpr char kDataName[] = "Cardhollow Data.kvr";
// Stands in the migration's URL as its digest. CopiedRebase compares nothing, so the digits need
// not fit the file.
constexpr char kMd5[] = "0123456789abcdef0123456789abcdef";

using PatchPlanTesting::Bytes;

// The archive check reads the key at its full width.
const PatchPlanTesting::SigningKey& Key() {
    // Made on first use and kept for the whole process, because generating a key of 2048 bits is
    // slow. Signing and SetUp must also use the same key, or the archives would not verify.
    static const PatchPlanTesting::SigningKey key = PatchPlanTesting::SigningKey::Make(2048);
    return key;
}

// The game's Info.plist naming a build.
std::string Plist(int32_t build) {
    const std::string version = "1.0.0." + std::to_string(build);
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>" + version +
           "</string><key>CFBundleShortVersionString</key><string>" + version + "</string></dict></plist>";
}

// A whole-program patch signed with the library's key that turns the Info.plist of build `from`
// into that of build `to`.
Bytes PlistPatch(int32_t from, int32_t to) {
    // The delta is computed against exactly this text, so a test must write the game's file with
    // the same Plist(from) for the patch to apply.
    const std::string old = Plist(from);
    const std::string next = Plist(to);
    const Bytes source(old.begin(), old.end());
    const Bytes target(next.begin(), next.end());
    using namespace Zentrova::Patch::Testing;
    const Bytes delta = MakeChunkedPatch(Zentrova::Patch::kTransformBsdp, MakeSimpleDifference(source, target),
                                         source, target);
    const std::string plist = "Game.app\\Contents\\Info.plist";
    // One path ties the entries together: patch.lst pairs the installed plist with the entry that
    // holds its delta, and hdfiles.lst names it again. Nothing is reverted, deleted or
    // preallocated here, so those lists are present but empty.
    const std::vector<PatchPlanTesting::TestFile> files = {
        {"patch.cmd", "PatchVersion Game " + std::to_string(to) + "\r\n"},
        {"patch.lst", plist + ";new\\Info.plist;base\r\n"},
        {"revert.lst", ""},
        {"hdfiles.lst", plist + ";base\r\n"},
        {"delete.lst", ""},
        {"preallocate.lst", ""},
        {"new\\Info.plist", std::string(delta.begin(), delta.end())},
        // The archive is the run's tome too: the engine reads its tables from it.
        {"InstallCD\\ALL\\Localization.xml",
         "<?xml version=\"1.0\"?>\n<localization>InstallSuccessful Game was patched.\r\n</localization>\n"},
        {"InstallCD\\ALL\\ProductData.xml",
         "<?xml version=\"1.0\"?>\n<product_data>ProductName Game\r\n</product_data>\n"}};
    Zentrova::Kevra::Testing::Layout layout;
    layout.listfile = true;  // the engine lists the tome's entries
    return PatchPlanTesting::Sign(Zentrova::Kevra::Testing::BuildArchive(files, layout),
                                  Key());
}

std::string ReadWhole(const std::string& path) {
    // A file that is missing reads as an empty string, so a comparison with the expected contents
    // fails instead of throwing.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool HasError(const std::vector<std::string>& calls) {
    for (const std::string& call : calls) {
        // rfind with position 0 is a prefix test: "error 2 2600" matches, while a call with the
        // word further along does not.
        if (call.rfind("error ", 0) == 0) {
            return true;
        }
    }
    return false;
}

std::string Joined(const std::vector<std::string>& calls) {
    std::string text;
    for (const std::string& call : calls) {
        text += call + "\n";
    }
    return text;
}

// The "patch" of a migration comes from beside the test: the download is not what these runs show.
class CopiedRebase : public Rebase {
public:
    CopiedRebase(ProductPtr product, bool migration, std::string from)
        : Rebase(std::move(product), migration), from_(std::move(from)) {}
    // Counts the calls of DownloadDirect, so that a test can tell one fetch from a repeated one.
    int fetches = 0;

protected:
    // A folder that cannot be made shows up as a failure of the copy that follows, whose error is
    // the one answered. An existing file is replaced, and the size is 0 when the copy fails.
    bool DownloadDirect(const std::string& path, const uint8_t*, const std::string&, int64_t* size) override {
        ++fetches;
        std::error_code failed;
        fs::create_directories(fs::path(path).parent_path(), failed);
        fs::copy_file(from_, path, fs::copy_options::overwrite_existing, failed);
        *size = failed ? 0 : static_cast<int64_t>(fs::file_size(path));
        return !failed;
    }

private:
    std::string from_;
};

// What is slow to make, the installer fixtures and the redirected home folders, is made once for
// the suite below root_. The game folder, the installer hook and the signature key are set up for
// each test.
class StepsEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Everything below hangs on root_, so it comes first; the whole tree is removed in one go
        // at the end.
        ASSERT_TRUE(Zentrova::Platform::MakeTemporaryFolder("duvaz-steps-engine-", &root_));
        // The engine keeps its caches and preferences below the user's folders: these are the test's.
        for (const char* folder : {"home/.cache", "home/.config", "home/.local/share", "home/tmp"}) {
            fs::create_directories(root_ + "/" + folder);
        }
        const std::pair<const char*, std::string> homes[] = {{"HOME", "/home"},
                                                             {"TMPDIR", "/home/tmp"},
                                                             {"XDG_CACHE_HOME", "/home/.cache"},
                                                             {"XDG_CONFIG_HOME", "/home/.config"},
                                                             {"XDG_DATA_HOME", "/home/.local/share"}};
        for (const auto& [name, below] : homes) {
            // The value is copied before setenv replaces it, and a flag tells a variable that was
            // unset from one that was empty, since the two are restored differently.
            const char* was = std::getenv(name);
            saved_.push_back({name, was != nullptr, was != nullptr ? was : ""});
            setenv(name, (root_ + below).c_str(), 1);
        }
        for (int version : {1, 2}) {
            const std::string out = Source(version);
            // Spawned, not forked: threads run already.
            Zentrova::Platform::SpawnRequest request;
            request.executable = DUVAZ_PYTHON;
            request.arguments = {"python3", DUVAZ_INSTALLER_FIXTURE, "--tool", DUVAZ_ARCHIVE_TOOL, "--out", out,
                                 "--version", std::to_string(version)};
            int32_t pid = 0;
            // Starts at -1 so that an exit code that was never filled in cannot pass for success.
            int32_t exitCode = -1;
            ASSERT_TRUE(Zentrova::Platform::SpawnProcess(request, &pid, nullptr)) << "the installer fixture script";
            ASSERT_EQ(Zentrova::Platform::WaitChild(pid, -1, &exitCode), 1);
            ASSERT_EQ(exitCode, 0) << "the installer fixture script for version " << version;
            ASSERT_TRUE(fs::exists(out + "/" + kTomeName)) << out;
        }
    }
    static void TearDownTestSuite() {
        // The variables go back before the folder is removed, so they do not name a folder that is
        // gone.
        for (const SavedVariable& variable : saved_) {
            if (variable.was) {
                setenv(variable.name, variable.value.c_str(), 1);
            } else {
                unsetenv(variable.name);
            }
        }
        saved_.clear();
        // Leftovers that cannot be removed are no reason to fail the suite, so the error is
        // dropped.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    static std::string Source(int version) { return root_ + "/src-v" + std::to_string(version); }

    void SetUp() override {
        // The counter outlives the single test, so every call of SetUp gives a new, empty game
        // folder. The tests that run a table of cases call SetUp again for that reason.
        static int games = 0;
        game_ = root_ + "/games/Cardhollow-" + std::to_string(++games);
        fs::create_directories(game_);
        // The steps now run the real engine. RunInstaller registers the games' products on its
        // first run only, so later tests in the same process share that registration.
        SetInstallerRun(&RunInstaller);
        Key().SetAsLibraryKey();
    }
    void TearDown() override {
        // Hook and key belong to the process and would otherwise carry over into the next test.
        SetInstallerRun(nullptr);
        SFileSetDefaultSignatureKey(nullptr, 0, nullptr, 0);
    }

    // The updater's product patches the whole program; the migration's installs the card game.
    ProductPtr MakeProduct(int32_t targetBuild, bool cardGame = false) {
        ProductPtr product(new Product("cdh", false));
        // The flag picks the engine's product and the application whose version is read, and the
        // two must agree: a whole-program patch changes Game.app, a migration creates
        // Cardhollow.app.
        product->fields.updaterProduct = cardGame ? "cdh_patch" : "simple_patch";
        product->fields.productCode = "CDH";
        product->fields.binaryVersionPath = cardGame ? "Cardhollow.app" : "Game.app";
        // The build the step is meant to reach; the tests set it apart from the build the patch
        // really produces.
        product->fields.currentVersion = targetBuild;
        product->fields.installedLocales = {"enUS"};
        product->fields.selectedLocale = "enUS";
        product->fields.uninstallPath = game_ + "/Uninstall.app";
        product->SetInstallDir(game_);
        return product;
    }
    void WriteGame(const std::string& relative, const std::string& content) {
        fs::create_directories(fs::path(game_ + "/" + relative).parent_path());
        std::ofstream(game_ + "/" + relative, std::ios::binary) << content;
    }
    // This application is not written by any test; it can come only from an install, so an empty
    // answer means that nothing was installed.
    std::string InstalledPlist() const { return ReadWhole(game_ + "/Cardhollow.app/Contents/Info.plist"); }

    // The listener is handed over by address and must outlive the updater; the tests declare it
    // first for that reason.
    Zentrova::Lock::RefPtr<Updater> MakeUpdater(int32_t target, RecordingListener* listener) {
        Zentrova::Lock::RefPtr<Updater> updater(new Updater(MakeProduct(target)));
        updater->SetSource(kSource);
        updater->AddUpdateListener(listener);
        return updater;
    }
    static void RunToEnd(Updater& updater, RecordingListener& listener) {
        ASSERT_TRUE(updater.Start());
        // The first call is "initialized", after which the updater waits. Proceed is therefore
        // sent only once that call has been recorded.
        ASSERT_TRUE(WaitFor([&] { return !listener.Calls().empty(); }));
        updater.Proceed();
        // An ASSERT in this helper leaves the helper alone; the calling test goes on, and its own
        // checks on the calls must hold up.
        ASSERT_TRUE(updater.Join());
    }

    struct SavedVariable {
        const char* name;
        bool was;
        std::string value;
    };
    static std::vector<SavedVariable> saved_;
    // A migration of the card game from uri, its data beside the patch path; run to its end.
    Zentrova::Lock::RefPtr<CopiedRebase> RunMigration(const ProductPtr& product, const std::string& uri,
                                                      RecordingListener* listener) {
        product->fields.migrationInfo.uri = uri;
        product->fields.migrationInfo.patchPath = std::string("Updates/") + kTomeName;
        fs::create_directories(game_ + "/Updates");
        // This copy refuses to replace an existing file, so a migration can be run once in each
        // game folder.
        fs::copy_file(Source(1) + "/" + kDataName, game_ + "/Updates/" + kDataName);
        // The listener, source and start follow the updater's order, but there is no Proceed: a
        // migration runs through by itself.
        Zentrova::Lock::RefPtr<CopiedRebase> rebase(new CopiedRebase(product, true, Source(1) + "/" + kTomeName));
        rebase->SetSource(kSource);
        rebase->AddUpdateListener(listener);
        // EXPECT and not ASSERT, because ASSERT can be used only in functions that return nothing.
        EXPECT_TRUE(rebase->Start());
        EXPECT_TRUE(rebase->Join());
        return rebase;
    }

    static std::string root_;
    std::string game_;
};

std::vector<StepsEngineTest::SavedVariable> StepsEngineTest::saved_;
std::string StepsEngineTest::root_;

TEST_F(StepsEngineTest, AnUpdatesArchiveIsAppliedAndTheBuildDecidesTheEnd) {
    struct Case {
        const char* what;
        int32_t to;
        int32_t target;
        std::string last;
    } cases[] = {
        {"reaches the target", 110, 110, "complete 2"},
        {"stays below the target", 110, 120, "error 2 2110"},
        {"passes the target", 110, 105, "complete 2"},  // a usage error only
    };
    for (const Case& c : cases) {
        // Each case starts from build 100 in a folder of its own; otherwise the second would meet
        // the plist already patched by the first.
        SetUp();
        WriteGame("Game.app/Contents/Info.plist", Plist(100));
        // The name carries both builds, for example m3-100-110-OSX-patch.KVR for a patch from 100
        // to 110.
        const std::string archive = game_ + "/Updates/m3-100-" + std::to_string(c.to) + "-OSX-patch.KVR";
        fs::create_directories(game_ + "/Updates");
        ASSERT_TRUE(PatchPlanTesting::WriteFile(archive, PlistPatch(100, c.to)));
        RecordingListener listener;
        Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(c.target, &listener);
        RunToEnd(*updater, listener);
        const std::vector<std::string> calls = listener.Calls();
        ASSERT_FALSE(calls.empty()) << c.what;
        const int64_t size = static_cast<int64_t>(fs::file_size(archive));
        EXPECT_EQ(calls.front(), "initialized 2 [" + std::to_string(size) + "] 1e+07") << c.what;
        EXPECT_EQ(calls.back(), c.last) << c.what << "\n" << Joined(calls) << InstallerProgressStatus::GetErrorMessage();
        // The closing call must be the last and also the only one of its kind, so an end reported
        // twice fails here.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), c.last), 1) << c.what;
        // The patch is applied in all three cases. With target 120 the plist still moves to 110,
        // and the error comes from comparing the builds afterwards.
        EXPECT_EQ(ReadWhole(game_ + "/Game.app/Contents/Info.plist"), Plist(c.to)) << c.what;
        // Progress is the archive's size times the fraction, so it never passes the size.
        for (const std::string& call : calls) {
            if (call.rfind("progress 2 0 ", 0) == 0) {
                // The prefix "progress 2 0 " is 13 characters long, so the rest is the number:
                // "progress 2 0 512" gives 512.
                EXPECT_LE(std::stoll(call.substr(13)), size) << call;
            }
        }
    }
}

TEST_F(StepsEngineTest, WithoutAnArchiveNothingRunsAndTheBuildIsChecked) {
    RecordingListener listener;
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(101, &listener);
    ASSERT_TRUE(updater->Start());
    ASSERT_TRUE(updater->Join());
    // The size list holds one 0 and there is no Proceed to wait for. The folder has no
    // application, so build 101 is not found and the check ends in 2110.
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"initialized 2 [0] 0", "error 2 2110"}));
}

TEST_F(StepsEngineTest, CancelWhileWaitingForProceedEndsTheThreadWithNoFurtherCall) {
    WriteGame("Game.app/Contents/Info.plist", Plist(100));
    fs::create_directories(game_ + "/Updates");
    ASSERT_TRUE(PatchPlanTesting::WriteFile(game_ + "/Updates/m3-100-101-OSX-patch.KVR", PlistPatch(100, 101)));
    RecordingListener listener;
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(101, &listener);
    ASSERT_TRUE(updater->Start());
    // The cancel must arrive while the updater waits for Proceed, and the recorded first call
    // shows that it has got that far.
    ASSERT_TRUE(WaitFor([&] { return !listener.Calls().empty(); }));
    updater->Cancel();
    ASSERT_TRUE(updater->Join());
    // The one call is "initialized": a cancel is reported neither as an error nor as completion,
    // and the plist below is still that of build 100.
    EXPECT_EQ(listener.Calls().size(), 1u) << Joined(listener.Calls());
    EXPECT_EQ(ReadWhole(game_ + "/Game.app/Contents/Info.plist"), Plist(100));
}

TEST_F(StepsEngineTest, AnArchiveTheEngineCannotUseIsOneError2600) {
    WriteGame("Game.app/Contents/Info.plist", Plist(100));
    fs::create_directories(game_ + "/Updates");
    // The name is that of a proper patch, so the updater picks the file up; its contents are no
    // archive, and the failure comes when the engine tries to use it.
    std::ofstream(game_ + "/Updates/m3-100-101-OSX-patch.KVR", std::ios::binary) << std::string(4096, 'x');
    RecordingListener listener;
    Zentrova::Lock::RefPtr<Updater> updater = MakeUpdater(101, &listener);
    RunToEnd(*updater, listener);
    const std::vector<std::string> calls = listener.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("error 2 2600")), 1) << Joined(calls);
    // The failure is reported once and nothing follows it, so neither the build check nor a
    // completion may add a call of its own.
    EXPECT_EQ(calls.back(), "error 2 2600") << Joined(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("complete 2")), 0) << Joined(calls);
}

TEST_F(StepsEngineTest, AMigrationInstallsAndLeavesOnlyTheLocaleInLauncherDb) {
    ProductPtr product = MakeProduct(101, true);
    // Set beforehand so that the check at the end shows the migration clearing it.
    product->fields.downloadComplete = true;
    // If the file were written over without being cut off, the tail of this longer text would
    // remain behind "enUS".
    WriteGame("Launcher.db", "deDE and more than the locale");  // a longer file left from before
    RecordingListener listener;
    const Zentrova::Lock::RefPtr<CopiedRebase> rebase =
        RunMigration(product, std::string("http://127.0.0.1:1/Cardhollow-") + kMd5 + ".kvr", &listener);
    const std::vector<std::string> calls = listener.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "complete 2") << Joined(calls);
    EXPECT_FALSE(HasError(calls)) << Joined(calls);
    // The first fixture version installs build 101, which is also the target this product was
    // given.
    EXPECT_NE(InstalledPlist().find("<string>101</string>"), std::string::npos) << Joined(calls);
    EXPECT_EQ(ReadWhole(game_ + "/Launcher.db"), "enUS");
    // The file must not be writable by the group, whatever permissions the earlier file had.
    EXPECT_EQ(fs::status(game_ + "/Launcher.db").permissions() & fs::perms::group_write, fs::perms::none);
    EXPECT_EQ(rebase->fetches, 1);
    EXPECT_FALSE(product->fields.downloadComplete);
}

TEST_F(StepsEngineTest, AMigrationWithoutADigestRunsNoUnsignedTome) {
    RecordingListener listener;
    // The URL carries no digest, so the tome would have to be signed to be accepted. The fixture's
    // is not, and the run ends in 2212 before the engine is called.
    RunMigration(MakeProduct(101, true), "http://127.0.0.1:1/Cardhollow.kvr", &listener);
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"error 2 2212"}));
    // Neither the application nor the locale file exists, so the refusal came before anything was
    // changed in the game folder.
    EXPECT_FALSE(fs::exists(game_ + "/Cardhollow.app"));
    EXPECT_FALSE(fs::exists(game_ + "/Launcher.db"));
}

// The install step on the form's tome (no torrent): the card game installs, or a tome the engine
// cannot use ends the step with one error and no OnComplete.
TEST_F(StepsEngineTest, TheInstallStepInstallsTheFormsTomeOrEndsOnItsError) {
    // Kept outside the game folders, since SetUp makes a new one for each case.
    const std::string broken = root_ + "/broken/" + kTomeName;
    fs::create_directories(fs::path(broken).parent_path());
    std::ofstream(broken, std::ios::binary) << std::string(4096, 'x');
    struct Case {
        const char* what;
        std::string tome;
        bool installs;
    } cases[] = {
        {"the fixture's tome", Source(1) + "/" + kTomeName, true},
        {"a tome that is no archive", broken, false},
    };
    for (const Case& c : cases) {
        SetUp();
        InstallerHandshaking::UserChoices choices;
        choices.tomePath = c.tome;
        choices.gameDir = game_;
        choices.dirname = "Cardhollow";
        choices.chosenLanguages = {"enUS"};
        InstallerHandshaking::InstallInfo info;
        info.product = "CDH";
        // Progress is reported on a scale that ends at this number, and the loop at the end of the
        // test compares against it.
        info.installProgressInfo = {1000000};
        RecordingListener listener;
        Zentrova::Lock::RefPtr<Installer> installer(
            new Installer(MakeProduct(101, true), std::move(choices), std::move(info)));
        // Source 1 here, so the expected calls read "complete 1" and "error 1 ...", not the 2 of
        // the other tests.
        installer->SetSource(1);
        installer->AddUpdateListener(&listener);
        ASSERT_TRUE(installer->Start());
        ASSERT_TRUE(installer->Join());
        const std::vector<std::string> calls = listener.Calls();
        ASSERT_FALSE(calls.empty()) << c.what;
        const long errors = std::count_if(calls.begin(), calls.end(),
                                          [](const std::string& call) { return call.rfind("error ", 0) == 0; });
        if (c.installs) {
            EXPECT_EQ(calls.back(), "complete 1") << c.what << "\n" << Joined(calls);
            EXPECT_EQ(errors, 0) << Joined(calls);
            EXPECT_NE(InstalledPlist().find("<string>101</string>"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(errors, 1) << c.what << "\n" << Joined(calls);
            // Just the start of the call is compared; which code the engine's failure gets is left
            // open.
            EXPECT_EQ(calls.back().rfind("error 1 ", 0), 0u) << Joined(calls);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("complete 1")), 0) << Joined(calls);
            EXPECT_FALSE(fs::exists(game_ + "/Cardhollow.app")) << c.what;
        }
        // Progress runs on the scale of "install_progress_info", never past it.
        for (const std::string& call : calls) {
            if (call.rfind("progress 1 0 ", 0) == 0) {
                // "progress 1 0 " is 13 characters long as well, so the number starts at the same
                // place as in the updater's calls.
                EXPECT_LE(std::stoll(call.substr(13)), 1000000) << call;
            }
        }
    }
}

// A rebase whose ".torrent" the content server gives and whose patch aria2c seeds through
// opentracker, all on the loopback; the step's own download engine fetches it.
TEST_F(StepsEngineTest, ATorrentRebaseComesFromASeederAndPatchesInPlace) {
    using Shared::BitTorrent::Testing::Aria2Seeder;
    using Shared::BitTorrent::Testing::OpenTracker;
    using Shared::BitTorrent::Testing::TorrentFiles;
    // Without these programs there is nobody to seed from, so the test is skipped and not failed.
    if (!Aria2Seeder::Available() || !OpenTracker::Available()) {
        GTEST_SKIP() << "aria2c and opentracker are needed (scripts/install-deps installs them)";
    }
    // Beside the game folder and not in it, so the torrent's files cannot be taken for the game's;
    // it still lies below root_ and is removed with it.
    const std::string scratch = game_ + "-torrent";
    fs::create_directories(scratch + "/content");
    Zentrova::Log::SetLogDirectory(scratch.c_str());
    Zentrova::Storage::InstallSharedBitfieldFactory(0);
    DownloadEngine::Ptr engine;
    DownloadEngine::CreateInstance(engine);
    // Set before SignalStart, so that the downloader is already restricted to the loopback when
    // the engine begins to work.
    engine->SetDownloaderParameterHook([](Shared::BitTorrent::DownloaderParameters& parameters) {
        Shared::BitTorrent::Testing::RestrictToLoopbackOnAFreePort(parameters);
    });
    engine->SignalStart();

    WriteGame("Game.app/Contents/Info.plist", Plist(100));
    const Bytes patch = PlistPatch(100, 110);
    const std::string data(patch.begin(), patch.end());
    const std::vector<lt_ext::testing::test_file> files = {{"base.KVR", static_cast<int64_t>(data.size())}};
    // The tracker has to be told the info hash before it starts, but its address is known only
    // afterwards. This first torrent supplies the hash. The announce address lies outside the
    // hashed info part, so the second torrent, made with it, keeps the same hash.
    const TorrentFiles plain = Shared::BitTorrent::Testing::WriteTestTorrentOf(scratch + "/t0", files, 16384, data);
    {
        // The block ends tracker, seeder, server and the rebase itself before the engine is taken
        // down below.
        OpenTracker tracker;
        ASSERT_TRUE(tracker.Start(scratch + "/tracker", {plain.infoHash}));
        const TorrentFiles torrent = Shared::BitTorrent::Testing::WriteTestTorrentOf(
            scratch + "/t", files, 16384, data, [&](lt::entry& entry) { entry["announce"] = tracker.AnnounceUrl(); });
        Shared::BitTorrent::Testing::WriteTorrentData(torrent, scratch + "/seed");
        Aria2Seeder seeder;
        ASSERT_TRUE(seeder.Start(torrent.torrentPath, scratch + "/seed", true));
        // The digest in the name is that of the torrent file as served, so it is taken after the
        // announce address has been added.
        const std::string torrentName = "Base-" +
                                        Zentrova::Streaming::Testing::Md5Hex(
                                            std::string(torrent.bytes.begin(), torrent.bytes.end())) +
                                        ".torrent";
        fs::copy_file(torrent.torrentPath, scratch + "/content/" + torrentName);
        Zentrova::Streaming::Testing::RangeServer server(scratch + "/content");

        ProductPtr product = MakeProduct(110);
        product->config.contentServers = Zentrova::URL::ServerListPtr(new Zentrova::URL::ServerList());
        Zentrova::URL::ParseServerList(product->config.contentServers.Get(), server.Base());
        // The URI names the ".torrent" on the content server, while the patch path is where the
        // file it describes must end up.
        product->fields.rebaseInfo.uri = server.Base() + torrentName;
        product->fields.rebaseInfo.patchPath = "Updates/base.KVR";
        // A rebased game streams: its manifest, naming the content server and no file yet.
        product->fields.manifestFilePath = "Data/game.mfil";
        WriteGame("Data/game.mfil", "version=2\nserver=main\n\tlocation=" + server.Base() +
                                        "\nserverpath=files\n\tpath=files/\n");
        // Set so that the check near the end shows the rebase clearing it.
        product->fields.downloadComplete = true;
        RecordingListener listener;
        Zentrova::Lock::RefPtr<Rebase> rebase(new Rebase(product, false));
        rebase->SetSource(kSource);
        rebase->AddUpdateListener(&listener);
        ASSERT_TRUE(rebase->Start());
        ASSERT_TRUE(rebase->Join());
        const std::vector<std::string> calls = listener.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "complete 2") << Joined(calls) << InstallerProgressStatus::GetErrorMessage();
        EXPECT_FALSE(HasError(calls)) << Joined(calls);
        // The downloaded patch must equal the seeded bytes, and the plist then shows that it was
        // applied to the game in place.
        EXPECT_EQ(ReadWhole(game_ + "/Updates/base.KVR"), data);
        EXPECT_EQ(ReadWhole(game_ + "/Game.app/Contents/Info.plist"), Plist(110));
        EXPECT_FALSE(product->fields.downloadComplete);
        EXPECT_FALSE(fs::exists(game_ + "/Launcher.db")) << "a rebase writes no locale";
    }
    // The test's own reference goes first, then the instance, which other parts of the process
    // could otherwise still find.
    engine.Reset();
    DownloadEngine::DestroyInstance();
    // The open log files lie in the scratch folder, so they are closed before the folder is
    // forgotten and later removed.
    Zentrova::Log::CloseAllFiles(0);
    Zentrova::Log::SetLogDirectory(nullptr);
}

}  // namespace
}  // namespace Duvaz
