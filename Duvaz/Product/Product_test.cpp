#include "Duvaz/Product/Product.h"
#include "System/Platform/Media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Duvaz/Product/ProductTestSupport.h"
#include "Duvaz/Product/Region.h"
#include "Duvaz/Settings/Settings.h"

namespace Duvaz {
namespace {

using ProductTesting::FolderTest;

void UsePatchService(const char* host, int port) {
    Settings::Instance().SetConfigXml(std::string("<settings><setting name=\"patch_host\" value=\"") + host +
                                      "\"/><setting name=\"patch_port\" value=\"" + std::to_string(port) +
                                      "\"/></settings>");
}

class ProductTest : public FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        UsePatchService("patch.example.net", 1119);
    }
};

TEST_F(ProductTest, VariantsAndChannelMasks) {
    ProductPtr product(new Product("g", false));
    EXPECT_EQ(product->GetProductVariant(), 1);
    product->fields.ptr = true;
    EXPECT_EQ(product->GetProductVariant(), 2);
    product->fields.beta = true;
    EXPECT_EQ(product->GetProductVariant(), 3);
    product->fields.universalPatchId = 0;
    EXPECT_EQ(product->GetProductVariant(), 0);
    EXPECT_EQ(product->GetChannelVariant(), 3);

    EXPECT_EQ(product->GetBuildChannelMask(), 0);  // not a client update
    product->fields.updateMethod = "Client Update";
    EXPECT_EQ(product->GetBuildChannelMask(), 0);  // beta
    product->fields.beta = false;
    EXPECT_EQ(product->GetBuildChannelMask(), 1);
    product->fields.optInFeedback = true;
    EXPECT_EQ(product->GetBuildChannelMask(), -1);
}

// No version binary can be read: the variant stands in for the local build, and nothing needs a
// rebase or a migration unless a rebase names another base.
TEST_F(ProductTest, AnUnreadableLocalVersion) {
    ProductPtr product = MakeProduct("g", MakeInstall("game"));
    product->fields.ptr = true;
    EXPECT_EQ(product->GetLocalVersionText(true), "<invalid>");
    EXPECT_EQ(product->GetLocalBuild(false), 2);
    EXPECT_EQ(product->QueryLocalBuild(true), 2);
    product->fields.currentVersion = 2;
    EXPECT_TRUE(product->IsUpToDate());
    product->fields.currentVersion = 3;
    EXPECT_FALSE(product->IsUpToDate());
    product->fields.migrationRequiredBuild = 100;
    EXPECT_FALSE(product->NeedsMigration());
    EXPECT_FALSE(product->HasPendingRebase());
    product->fields.rebaseInfo.uri = "base-2";
    EXPECT_TRUE(product->HasPendingRebase());
    product->fields.baseline = "base-2";
    EXPECT_FALSE(product->HasPendingRebase());
}

// The version binary's Info.plist gives the local version and build; a client update reads the
// newest build folder of its channels beside the binary instead.
TEST_F(ProductTest, TheLocalVersionFromTheVersionBinary) {
    const std::string install = MakeInstall("game");
    WriteFile("game/Game.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ZentrovaFileVersion</key>"
              "<string>1.2.3.45</string></dict></plist>");
    ProductPtr product = MakeProduct("g", install);
    product->SetInstallDir(install);  // the version binary's path follows the install folder
    EXPECT_EQ(product->GetLocalVersionText(true), "1.2.3.45");
    EXPECT_EQ(product->GetLocalBuild(false), 45);
    EXPECT_EQ(product->QueryLocalBuild(false), 45);
    product->fields.currentVersion = 45;
    EXPECT_TRUE(product->IsUpToDate());
    product->fields.migrationRequiredBuild = 100;
    EXPECT_TRUE(product->NeedsMigration()) << "build 45 is below the build a migration needs";
    json::Object client;
    product->WriteClientJson(client);
    const auto* localVersion = client.Find("local_version")->element.As<json::String>();
    ASSERT_NE(localVersion, nullptr);
    EXPECT_EQ(localVersion->Value(), "1.2.3.45");
    const auto* needsRebase = client.Find("needs_rebase")->element.As<json::Boolean>();
    ASSERT_NE(needsRebase, nullptr);
    EXPECT_TRUE(needsRebase->Value());

    WriteFile("game/Game.77/Game.app/Contents/Info.plist",
              "<plist><dict><key>CFBundleVersion</key><string>2.0.0.77</string></dict></plist>");
    product->fields.updateMethod = kClientUpdate;
    EXPECT_EQ(product->GetLocalVersionText(true), "2.0.0.77");
    EXPECT_EQ(product->QueryLocalBuild(false), 77);
}

TEST_F(ProductTest, PathsBelowTheInstallFolder) {
    ProductPtr product(new Product("g", false));
    product->SetInstallDir("C:\\Games\\Ashvale\\");
    EXPECT_EQ(product->fields.installDir, "C:/Games/Ashvale");
    product->SetInstallDir("/");
    EXPECT_EQ(product->fields.installDir, "/");
    product->SetInstallDir("/games/ashvale/");
    product->fields.dataDir = "Data";
    EXPECT_EQ(product->GetDataDirPath(), "/games/ashvale/Data");
    EXPECT_EQ(product->MakeFullPath("\\Data\\x.kvr"), "/games/ashvale/Data/x.kvr");

    struct ShortcutCase {
        const char* launch;
        const char* shortcut;
        const char* expected;
    };
    const ShortcutCase shortcuts[] = {
        {"Ashvale.app", "", "/games/ashvale/Ashvale Launcher.app"},
        {"Tools.d/run", "", "/games/ashvale/Tools Launcher.d/run"},
        {"run", "", "/games/ashvale/run"},
        {"Ashvale.app", "Launch.app", "/games/ashvale/Launch.app"},
    };
    for (const ShortcutCase& c : shortcuts) {
        product->fields.binaryLaunchPath = c.launch;
        product->fields.shortcutTargetPath = c.shortcut;
        EXPECT_EQ(product->GetShortcutTargetPath(), c.expected) << c.launch;
    }

    // The online game's beta derives its 64-bit name; every other product uses its 32-bit binary.
    product->fields.binaryLaunchPath = "ROA.EXE";
    EXPECT_EQ(product->GetLaunchBinaryPath(true), "/games/ashvale/ROA.EXE");
    product->fields.productCode = "RoaB";
    EXPECT_EQ(product->GetLaunchBinaryPath(true), "/games/ashvale/roa-64.exe");
    product->fields.binaryLaunchPath = "Ashvale Realms.app";
    EXPECT_EQ(product->GetLaunchBinaryPath(true), "/games/ashvale/ashvale realms-64.app");
    product->fields.binaryLaunchPath64 = "Sixty.app";
    EXPECT_EQ(product->GetLaunchBinaryPath(true), "/games/ashvale/Sixty.app");
    EXPECT_EQ(product->GetBinaryVersionPath(), "/games/ashvale/Ashvale Realms.app");
    product->fields.binaryVersionPath = "Version.app";
    EXPECT_EQ(product->GetBinaryVersionPath(), "/games/ashvale/Version.app");

    EXPECT_EQ(product->GetRebasePatchPath(), "");
    product->fields.rebaseInfo.patchPath = "Updates/base.kvr";
    EXPECT_EQ(product->GetRebasePatchPath(), "/games/ashvale/Updates/base.kvr");
}

TEST_F(ProductTest, PlayableResetKeepsProgressBelowOne) {
    ProductPtr product(new Product("g", false));
    product->SetPlayable(true);
    EXPECT_TRUE(product->fields.everPlayable);
    product->fields.downloadComplete = true;
    product->fields.patchApplicationComplete = true;
    product->fields.updateProgress = 0.5;
    product->fields.updatePlayableProgress = 1.0;
    product->SetPlayable(false);
    EXPECT_FALSE(product->fields.playable);
    EXPECT_TRUE(product->fields.everPlayable);
    EXPECT_FALSE(product->fields.downloadComplete);
    EXPECT_FALSE(product->fields.patchApplicationComplete);
    EXPECT_EQ(product->fields.updateProgress, 0.5);
    EXPECT_EQ(product->fields.updatePlayableProgress, 0.0);
    EXPECT_TRUE(product->IsPlayable(true));
}

TEST_F(ProductTest, LocaleChoices) {
    ProductPtr product(new Product("g", false));
    EXPECT_TRUE(product->SetSelectedLocale("xxYY"));  // no supported list: anything goes
    product->fields.supportedLocales = {"enUS", "deDE"};
    product->SetPlayable(true);
    EXPECT_FALSE(product->SetSelectedLocale("frFR"));
    EXPECT_EQ(product->fields.selectedLocale, "xxYY");
    EXPECT_TRUE(product->fields.playable);
    EXPECT_TRUE(product->SetSelectedLocale("enUS"));
    EXPECT_FALSE(product->fields.playable);  // a change of locale
    product->SetPlayable(true);
    EXPECT_TRUE(product->SetSelectedLocale("enUS"));
    EXPECT_TRUE(product->fields.playable);  // the same one again
    EXPECT_TRUE(product->SetSelectedAssetLocale("deDE"));
    EXPECT_FALSE(product->SetSelectedAssetLocale("frFR"));
    EXPECT_EQ(product->fields.installedLocales, std::vector<std::string>({"xxYY", "enUS", "deDE"}));
}

TEST_F(ProductTest, ContentAndLocaleTags) {
    ProductPtr product(new Product("g", false));
    product->fields.expansionLevel = 2;
    product->fields.alternate = true;
    product->fields.installedLocales = {"enUS", "deDE"};
    product->fields.selectedLocale = "enUS";
    EXPECT_EQ(product->GetContentTags(true, false),
              std::vector<std::string>({"base", "OSX", "enUS", "deDE", "EXP1", "EXP2", "ALT", "NEXT"}));
    product->fields.alternate = false;
    product->fields.expansionLevel = 0;
    EXPECT_EQ(product->GetContentTags(false, true), std::vector<std::string>({"base", "OSX", "enUS"}));
    product->fields.selectedAssetLocale = "ENUS";
    std::vector<std::string> tags;
    product->GetLocaleTags(tags);
    EXPECT_EQ(tags, std::vector<std::string>({"base", "enUS", "OSX"}));
    product->fields.selectedAssetLocale = "deDE";
    product->fields.expansionLevel = 1;
    tags.clear();
    product->GetLocaleTags(tags);
    EXPECT_EQ(tags, std::vector<std::string>({"base", "enUS", "deDE", "EXP1", "OSX"}));
}

// Locales and region texts to their region words and the patch URLs a release product gets.
TEST_F(ProductTest, RegionWordsAndPatchUrls) {
    auto endpoint = [](const std::string& label) { return "http://" + label + ".patch.example.net:1119/patch"; };
    struct Case {
        const char* text;
        const char* word;
    };
    const Case cases[] = {
        {"enUS", "us"}, {"ptBR", "us"}, {"esMX", "us"}, {"enGB", "eu"}, {"deDE", "eu"}, {"esES", "eu"},
        {"frFR", "eu"}, {"ptPT", "eu"}, {"itIT", "eu"}, {"plPL", "eu"}, {"ruRU", "eu"}, {"koKR", "kr"},
        {"zhTW", "tw"}, {"zhCN", "cn"}, {"US", "us"},   {"public-test", "xx"}, {"cn-test", "cn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RegionWordOf(c.text), c.word);
        ProductPtr product(new Product("g", false));
        product->SetRegion(c.text);
        EXPECT_EQ(product->fields.region, c.word);
        const std::string word = c.word;
        EXPECT_EQ(product->fields.patchUrl, word == "xx" ? endpoint("public-test") : endpoint(word));
        EXPECT_EQ(product->fields.patchUrlBeta, word == "cn" ? endpoint("cn-test") : endpoint("public-test"));
    }
    // Words that name no region (and would not make a host label) keep region and URLs.
    for (const char* unknown : {"europe", "PUBLIC-TEST", "", "e1", "1/", "e.", "us:"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(RegionWordOf(unknown), "");
        ProductPtr product(new Product("g", false));
        product->SetRegion("deDE");
        product->SetRegion(unknown);
        EXPECT_EQ(product->fields.region, "eu");
        EXPECT_EQ(product->fields.patchUrl, endpoint("eu"));
        EXPECT_EQ(product->fields.patchUrlBeta, endpoint("public-test"));
    }
    // A beta or PTR product gets a test endpoint as its own patch URL too.
    ProductPtr beta(new Product("g", false));
    beta->fields.beta = true;
    beta->SetRegion("cn");
    EXPECT_EQ(beta->fields.patchUrl, endpoint("cn-test"));
    ProductPtr ptr(new Product("g", false));
    ptr->fields.ptr = true;
    ptr->SetRegion("enUS");
    EXPECT_EQ(ptr->fields.patchUrl, endpoint("public-test"));
    EXPECT_EQ(MakePatchUrl("ZHCN", true), endpoint("cn-test"));
    EXPECT_EQ(MakePatchUrl("enCN", false), endpoint("enCN"));
}

TEST_F(ProductTest, ARegionChangeMakesTheCachedAnswerStale) {
    ProductPtr product(new Product("g", false));
    RemoteVersionerPtr versioner(new UnsupportedVersioner);
    product->versioner = versioner;
    ASSERT_EQ(versioner->Query(), 0);
    ASSERT_TRUE(versioner->IsRecent());
    product->SetRegion("enUS");
    EXPECT_FALSE(versioner->IsRecent());
    versioner->Query();
    product->fields.patchUrl = "http://kept";
    product->SetRegion("US");  // the same word
    product->SetRegion("nowhere");
    EXPECT_TRUE(versioner->IsRecent());
    EXPECT_EQ(product->fields.patchUrl, "http://kept");
    product->SetRegion("koKR");
    EXPECT_FALSE(versioner->IsRecent());
}

TEST_F(ProductTest, RegionFromARegionalPatchUrl) {
    ProductPtr product(new Product("g", false));
    product->fields.patchUrl = "http://EU.Patch.Example.Net:1119/patch";
    product->SetRegionFromPatchUrl();
    EXPECT_EQ(product->fields.region, "eu");
    EXPECT_EQ(product->fields.patchUrl, "http://eu.patch.example.net:1119/patch");

    for (const char* other : {"http://eu.patch.example.net:1119/patch/x", "http://eu.patch.example.net/patch",
                              "http://eu.other.net:1119/patch", "https://eu.patch.example.net:1119/patch",
                              "http://.patch.example.net:1119/patch"}) {
        ProductPtr kept(new Product("g", false));
        kept->fields.patchUrl = other;
        kept->SetRegionFromPatchUrl();
        EXPECT_EQ(kept->fields.region, "") << other;
        EXPECT_EQ(kept->fields.patchUrl, other);
    }
    ProductPtr test(new Product("g", false));
    test->fields.patchUrl = "http://public-test.patch.example.net:1119/patch";
    test->SetRegionFromPatchUrl();
    EXPECT_EQ(test->fields.region, "xx");
}

// A test set-up may move the patch service to another port; the URLs and their pattern follow it.
TEST_F(ProductTest, ThePatchServicePortIsASetting) {
    UsePatchService("localhost", 18119);
    ProductPtr product(new Product("g", false));
    product->SetRegion("deDE");
    EXPECT_EQ(product->fields.patchUrl, "http://eu.localhost:18119/patch");
    EXPECT_EQ(product->fields.patchUrlBeta, "http://public-test.localhost:18119/patch");
    ProductPtr read(new Product("g", false));
    read->fields.patchUrl = "http://kr.localhost:18119/patch";
    read->SetRegionFromPatchUrl();
    EXPECT_EQ(read->fields.region, "kr");
    read->fields.region.clear();
    read->fields.patchUrl = "http://kr.localhost:1119/patch";
    read->SetRegionFromPatchUrl();
    EXPECT_EQ(read->fields.region, "");
    UsePatchService("patch.example.net", 1119);
}

// No resolver reaches "<label>.<address>": a patch service at an IP address is that address for
// every region, and its URL is still the service's own.
TEST_F(ProductTest, APatchServiceAtAnAddressHasNoRegionLabel) {
    for (auto [address, host] : {std::pair{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}}) {
        SCOPED_TRACE(address);
        UsePatchService(address, 18119);
        const std::string expected = std::string("http://") + host + ":18119/patch";
        ProductPtr product(new Product("g", false));
        product->SetRegion("deDE");
        EXPECT_EQ(product->fields.patchUrl, expected);
        EXPECT_EQ(product->fields.patchUrlBeta, expected);
        std::string label = "unchanged";
        EXPECT_TRUE(RegionLabelOfPatchUrl(expected, &label));
        EXPECT_EQ(label, "");
        EXPECT_FALSE(RegionLabelOfPatchUrl(std::string("http://") + host + ":1119/patch", &label));
    }
    UsePatchService("patch.example.net", 1119);
}

TEST_F(ProductTest, OnDemandQueryCarriesOnlyRequestWords) {
    ProductPtr product(new Product("g", false));
    product->fields.productCode = "m3";
    product->fields.selectedLocale = "enUS";
    std::string query;
    ASSERT_TRUE(product->GetOnDemandQuery(&query));
    EXPECT_EQ(query, "product=m3;region=enUS;productvariant=1");
    for (const char* bad : {"en;US", "enUS;product=x", "../x", "aaaaaaaaaaaaaaaaa"}) {
        product->fields.selectedLocale = bad;
        EXPECT_FALSE(product->GetOnDemandQuery(&query)) << bad;
    }
    EXPECT_TRUE(IsRequestWord("", 0));
    EXPECT_FALSE(IsRequestWord("", 1));
    EXPECT_TRUE(IsRequestWord("zh_CN-x", 1));
    EXPECT_TRUE(IsRequestWord("aaaaaaaaaaaaaaaa", 1));
}

TEST_F(ProductTest, LaunchTargets) {
    ProductPtr product = MakeProduct("g", MakeInstall("game"));
    EXPECT_TRUE(product->HasInstallDir());
    EXPECT_TRUE(product->HasLaunchTarget());  // a folder whose extension is "app"
    product->fields.binaryLaunchPath = "Game.app/Contents/MacOS/Game";
    EXPECT_TRUE(product->HasLaunchTarget());  // a file
    product->fields.binaryLaunchPath = "Game.app/Contents";
    product->fields.productCode.clear();
    EXPECT_FALSE(product->HasLaunchTarget());  // a folder of another extension
    product->fields.binaryLaunchPath.clear();
    product->fields.binaryLaunchPath64 = "Game.app";
    EXPECT_TRUE(product->HasLaunchTarget());
    product->fields.binaryLaunchPath64 = "Missing.app";
    EXPECT_FALSE(product->HasLaunchTarget());

    // With nothing to launch, a standard method with a product code installs from its patch URL.
    product->fields.productCode = "m3";
    EXPECT_FALSE(product->HasLaunchTarget());
    product->fields.patchUrl = "http://us.patch.example.net:1119/patch";
    EXPECT_TRUE(product->HasLaunchTarget());
    product->fields.beta = true;
    EXPECT_FALSE(product->HasLaunchTarget());  // a beta needs its beta URL
    product->fields.patchUrlBeta = "http://public-test.patch.example.net:1119/patch";
    EXPECT_TRUE(product->HasLaunchTarget());
    product->fields.updateMethod = "Client Update";
    EXPECT_FALSE(product->HasOtherUpdateMethod());
    EXPECT_TRUE(product->HasLaunchTarget());
    product->fields.updateMethod = "simple update";
    EXPECT_TRUE(product->HasOtherUpdateMethod());
    EXPECT_FALSE(product->HasLaunchTarget());

    product->SetInstallDir(Path("gone"));
    EXPECT_FALSE(product->HasInstallDir());
    product->SetInstallDir("");
    EXPECT_FALSE(product->HasInstallDir());
}

// Only a folder whose volume is not mounted now is away; one deleted from a mounted volume (the
// system's own included) is gone, whatever the folder above it holds.
TEST_F(ProductTest, AVolumeIsAwayOnlyWhileTheMountThatHeldTheFolderIsGone) {
    ProductPtr product(new Product("g", false));
    product->SetInstallDir(Path("Games/Game"));
    EXPECT_FALSE(product->IsInstallVolumeAway()) << "never seen: nothing known of its volume";
    MakeInstall("Games/Game");
    product->NoteInstallVolume();
    std::string mountPoint;
    ASSERT_TRUE(Zentrova::Platform::MountPointOf(Path("Games/Game").c_str(), &mountPoint));
    EXPECT_EQ(product->fields.installMountPoint, mountPoint);
    EXPECT_FALSE(product->IsInstallVolumeAway()) << "the folder is there";
    std::filesystem::remove_all(Path("Games/Game"));
    EXPECT_TRUE(std::filesystem::is_empty(Path("Games")));
    EXPECT_FALSE(product->IsInstallVolumeAway()) << "deleted from an empty folder of a mounted volume";
    product->fields.installMountPoint = Path("never-mounted");
    EXPECT_TRUE(product->IsInstallVolumeAway());
    product->SetInstallDir(Path("Other"));
    EXPECT_EQ(product->fields.installMountPoint, "") << "another folder: its volume is not known";
}

TEST_F(ProductTest, AnUnmountedVolumeIsAwayAndAMountedOneIsNot) {
    const std::string refused = MountTmpfs("volume");
    if (!refused.empty()) {
        GTEST_SKIP() << refused;
    }
    ProductPtr product(new Product("g", false));
    product->SetInstallDir(Path("volume/Game"));
    MakeInstall("volume/Game");
    product->NoteInstallVolume();
    EXPECT_EQ(product->fields.installMountPoint, Path("volume"));
    std::filesystem::remove_all(Path("volume/Game"));
    EXPECT_FALSE(product->IsInstallVolumeAway());  // mounted and empty: the game folder was deleted
    ASSERT_TRUE(Unmount("volume"));
    EXPECT_TRUE(product->IsInstallVolumeAway());   // the mount point alone
    ASSERT_EQ(MountTmpfs("volume"), "");
    EXPECT_FALSE(product->IsInstallVolumeAway());  // back, without the folder
}

TEST_F(ProductTest, PreinstalledStateAndPlaceholder) {
    ProductPtr product = MakeProduct("g", MakeInstall("game"));
    EXPECT_FALSE(product->HasPreinstalledState());
    WriteFile("game/.agent.db", "{}");
    EXPECT_TRUE(product->HasPreinstalledState());
    EXPECT_TRUE(product->CanReadPreinstalledState());
    std::string path;
    EXPECT_TRUE(Util::MakeAgentDbPath("a\\b\\", &path));
    EXPECT_EQ(path, "a/b/.agent.db");
    EXPECT_FALSE(Util::MakeAgentDbPath(std::string(3000, 'a'), &path));

    product->fields.dataDir = "Data";
    WriteFile("game/Data/placeholderArchive.temp");
    product->RemovePlaceholderArchive();  // use_sparse 0 touches nothing
    EXPECT_TRUE(std::filesystem::exists(Path("game/Data/placeholderArchive.temp")));
    product->fields.useSparse = 2;
    product->RemovePlaceholderArchive();
    EXPECT_FALSE(std::filesystem::exists(Path("game/Data/placeholderArchive.temp")));
}

TEST_F(ProductTest, StreamingDoesNotStartWithoutItsManifest) {
    ProductPtr product = MakeProduct("g", MakeInstall("game"));
    product->fields.manifestFilePath = "game.mfil";
    EXPECT_FALSE(product->InitializeStreaming());
}

}  // namespace
}  // namespace Duvaz
