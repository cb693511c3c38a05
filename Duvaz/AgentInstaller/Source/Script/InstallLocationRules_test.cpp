// The location rules: base locations tried on a scratch tree through the candidate seam, free space
// on a small tmpfs, stored paths read back in another process, and the path helpers as tables.
#include "Duvaz/AgentInstaller/Source/Script/InstallLocationRules.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "Duvaz/AgentInstaller/Source/Script/FileOperation.h"
#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"
#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::ReadWhole;
using Zentrova::Streaming::Testing::WriteWhole;

// The candidates and the kept base location outlive a test, so the fixture puts the real
// candidates back after each one.
class InstallLocationRulesTest : public OperationsTest {
protected:
    void TearDown() override {
        // Without this a later test would try folders of this test's scratch tree as install
        // places.
        SetBaseInstallCandidatesForTesting({});
        OperationsTest::TearDown();
    }
};

TEST_F(InstallLocationRulesTest, BaseLocationCandidatesAndTheHomeFallback) {
    fs::create_directories(Path("apps"));
    fs::create_directories(Path("product"));
    // A candidate that exists but is a plain file must be passed over just like an absent one,
    // since no folder can be made in it.
    WriteWhole(Path("file-not-folder"), "x");
    const std::string apps = Installer("apps") + "\\";
    const std::string product = Installer("product") + "\\";
    const std::string absent = Installer("absent") + "\\";
    const std::string notFolder = Installer("file-not-folder") + "\\";
    struct Case {
        std::string productLocation;  // "" for none in the product data
        std::vector<std::string> candidates;
        std::string expected;
    };
    // The fallback is compared as text, so the expected home folder is brought into the form the
    // rule returns: backslashes and one at the end.
    std::string home;
    Zentrova::Platform::HomeFolder(&home);
    home = ConvertToInstallerPath(home);
    EnsureTrailingChar(home, '\\');
    const Case cases[] = {
        {product, {apps}, product},
        {absent, {apps}, apps},
        {"", {absent, apps}, apps},
        {"", {notFolder, absent}, home},
        {absent, {absent}, home},
    };
    for (const Case& c : cases) {
        // Cleared for each case, because a case with an empty productLocation sets nothing and
        // would otherwise inherit the value of the case before it.
        InstallerProductData::Instance().Clear();
        if (!c.productLocation.empty()) {
            InstallerProductData::Instance().SetBaseValue("MacOS_BaseInstallLocation", c.productLocation);
        }
        // The cases expect different places without a call of ResetBaseInstallLocation, so setting
        // the candidates must also drop the location kept from the previous case.
        SetBaseInstallCandidatesForTesting(c.candidates);
        EXPECT_EQ(GetBaseInstallLocation(), c.expected) << c.productLocation;
        // Whether a folder can be made is found out by making one, so the trial must also be taken
        // away again, in the chosen place and in the others.
        EXPECT_TRUE(TreeOf(Path("apps")).empty()) << "no trial folder is left";
        EXPECT_TRUE(TreeOf(Path("product")).empty());
    }
    // Kept for the run; the next run, with other product data, finds its own.
    InstallerProductData::Instance().SetBaseValue("MacOS_BaseInstallLocation", product);
    SetBaseInstallCandidatesForTesting({apps});
    EXPECT_EQ(GetBaseInstallLocation(), product);
    InstallerProductData::Instance().Clear();
    // The product data no longer names the product folder, yet the answer stays the same: the kept
    // location wins until it is reset, and only then is the apps candidate found.
    EXPECT_EQ(GetBaseInstallLocation(), product);
    ResetBaseInstallLocation();
    EXPECT_EQ(GetBaseInstallLocation(), apps);
    // The product data may use forward slashes; they come out as backslashes, and the closing one
    // is added.
    InstallerProductData::Instance().SetBaseValue("AppendToInstallLocation", "Zentrova/Duvaz Quest");
    EXPECT_EQ(GetInstallLocation(), apps + "Zentrova\\Duvaz Quest\\");
}

// Without candidates of a test the user's games folder comes first.
TEST_F(InstallLocationRulesTest, TheBaseLocationIsTheUsersGamesFolder) {
    fs::create_directories(Path("home/Games"));
    InstallerTesting::ScopedEnv home("HOME", Path("home"));
    InstallerProductData::Instance().Clear();
    SetBaseInstallCandidatesForTesting({});
    EXPECT_EQ(GetBaseInstallLocation(), Installer("home\\Games") + "\\");
    EXPECT_TRUE(TreeOf(Path("home/Games")).empty()) << "no trial folder is left";
    // The kept location lies in this test's scratch home, so it is dropped before anything else
    // asks for it.
    ResetBaseInstallLocation();
}

TEST_F(InstallLocationRulesTest, ShortfallOnASmallVolume) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    fs::create_directories(Path("small"));
    // The volume holds 1 MiB in all, so the 40 MiB asked for below can never fit, whatever the
    // test machine's own disk has free.
    ASSERT_EQ(mount("tmpfs", Path("small").c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
    struct statvfs volume = {};
    ASSERT_EQ(statvfs(Path("small").c_str(), &volume), 0);
    // Blocks available to ordinary users, in units of the fragment size. With 1048576 bytes free
    // the shortfall would be 41943040 - 1048576 = 40894464.
    const uint64_t freeBytes = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    const uint64_t required = 41943040;
    // The last two components do not exist: the deepest existing folder's volume is measured.
    const InstallerStatus status =
        CheckFreeDiskSpace(Installer("small\\Game\\Data\\"), "Duvaz Quest", "{DiskIsTooFullFor%s%s%s}", required);
    EXPECT_EQ(status.code, kInstallerError);
    EXPECT_EQ(status.errorId, 105);
    EXPECT_EQ(status.extraText, std::to_string(required - freeBytes));
    // The token's name appears between angle brackets with its three arguments in the order
    // product, free, required.
    EXPECT_EQ(status.message, "<DiskIsTooFullForDuvaz Quest" + FormatByteSize(freeBytes, false) +
                                  FormatByteSize(required, false) + ">");
    // The limit is inclusive: asking for exactly the free bytes succeeds, only a larger demand
    // fails.
    EXPECT_EQ(CheckFreeDiskSpace(Installer("small\\Game"), "p", "{X%s%s%s}", freeBytes).code, kInstallerSuccess);
    // A lazy unmount takes the volume out of the scratch tree even while something still holds it
    // open.
    EXPECT_EQ(umount2(Path("small").c_str(), MNT_DETACH), 0);
}

TEST_F(InstallLocationRulesTest, StoredPathsReadBackInAnotherProcess) {
    fs::create_directories(Path("game/Foo/Game.app"));
    // The alias comes from a file list's "target_alias".
    ASSERT_EQ(Load("<target location=\"user\"><registry_key where=\"machine\" key_name=\"Duvaz\" "
                   "value_name=\"Alias\" target_alias=\"Foo\"/></target>")
                  .code,
              kInstallerSuccess);
    ASSERT_TRUE(RunInstall()) << FormatStatusText(FirstWithCode(kInstallerError));
    // The stored string names the bundle while the alias names its parent folder, so both reads
    // must give the same folder.
    ASSERT_TRUE(SRegCompat::WriteString("Duvaz", "InstallPath", Path("game/Foo/Game.app").c_str(),
                                        SRegCompat::kLocalMachine));
    ASSERT_TRUE(SRegCompat::WriteString("Duvaz", "Gone", Path("game/Gone").c_str(), SRegCompat::kCurrentUser));
    ASSERT_TRUE(SRegCompat::Flush());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A failed expectation in the child would not reach the parent's test result, so the three
        // answers travel through a file, parted by "|".
        WriteWhole(Path("read.txt"), ReadInstalledPathAlias("Duvaz\\Alias", SRegCompat::kLocalMachine) + "|" +
                                         ReadPathFromRegistry("Duvaz", "InstallPath", SRegCompat::kLocalMachine) +
                                         "|" + ReadPathFromMachineThenUser("Duvaz", "Gone"));
        // Leaves at once, without exit handlers or the rest of the test, so that the child does
        // not run the fixture's teardown on the tree the parent still uses.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string folder = Installer("game\\Foo") + "\\";
    // Nothing follows the last "|" because the third value names a path that was never made.
    EXPECT_EQ(ReadWhole(Path("read.txt")), folder + "|" + folder + "|");
    // Once its path is gone, the alias reads as nothing.
    fs::remove_all(Path("game/Foo"));
    // The joined form is given with "/" here and with a backslash above; both are split into the
    // same key and value name.
    EXPECT_EQ(ReadInstalledMachinePath("Duvaz/Alias"), "");
    EXPECT_EQ(ReadMachinePathFromRegistry("Duvaz", "InstallPath"), "");
}

TEST(InstallPathHelpersTest, Tables) {
    using Split = std::pair<std::string, std::string>;
    EXPECT_EQ(SplitRegistryValuePath("Software\\Duvaz\\Path"), (Split{"Software\\Duvaz", "Path"}));
    // With mixed separators the later one decides: "/" is at 8 and the backslash at 14, so the cut
    // is at 14 and the "/" stays in the key path.
    EXPECT_EQ(SplitRegistryValuePath("Software/Duvaz\\Path"), (Split{"Software/Duvaz", "Path"}));
    EXPECT_EQ(SplitRegistryValuePath("Software\\Duvaz/Path"), (Split{"Software\\Duvaz", "Path"}));
    EXPECT_EQ(SplitRegistryValuePath("Software\\"), (Split{"Software\\", ""}));
    EXPECT_EQ(SplitRegistryValuePath("Path"), (Split{"Path", ""}));

    struct Inside {
        const char* path;
        const char* folder;
        bool strict;
        bool inside;
    };
    // A match must end at a component boundary, so "Gamer" is not inside "Game". Folding comes
    // first: "\Applications\Game\..\..\etc\passwd" becomes "\etc\passwd" and is outside, while
    // "\.\x\..\y" below the game folder becomes "\y" and is inside. An empty folder holds nothing.
    const Inside inside[] = {
        {"\\Applications\\Game\\a", "\\applications\\game", false, true},
        {"\\Applications\\Game\\", "\\Applications\\Game\\", false, true},
        {"\\Applications\\Game\\", "\\Applications\\Game\\", true, false},
        {"\\Applications\\Game\\a", "\\Applications\\Game\\", true, true},
        {"\\Applications\\Gamer\\a", "\\Applications\\Game", false, false},
        {"\\Applications\\Game\\..\\..\\etc\\passwd", "\\Applications\\Game", false, false},
        {"\\Applications\\Game\\.\\x\\..\\y", "\\Applications\\Game", true, true},
        {"\\a", "", false, false},
    };
    for (const Inside& c : inside) {
        EXPECT_EQ(IsPathInsideFolder(c.path, c.folder, c.strict), c.inside) << c.path << " in " << c.folder;
    }
    // Both slash forms are accepted, and "\Applications\..\etc" counts because it folds to "\etc".
    for (const char* path : {"\\var\\lib\\x", "\\tmp\\", "/usr/lib/x", "\\etc\\x", "\\Applications\\..\\etc"}) {
        EXPECT_TRUE(IsInSystemFolder(path)) << path;
    }
    // The temporary folder itself is a system folder, but a folder made inside it is not.
    for (const char* path : {"\\Applications\\Game\\", "/opt/game", "\\System\\x", "\\tmp\\game"}) {
        EXPECT_FALSE(IsInSystemFolder(path)) << path;
    }
    std::string path = "\\Games\\Ashvale Realms.app\\Contents\\x";
    TrimPathAtGameApplication(path);
    EXPECT_EQ(path, "\\Games\\");
    // The bundle name is matched with its letter case, so this path stays whole.
    path = "\\Games\\ashvale realms.app\\x";
    TrimPathAtGameApplication(path);
    EXPECT_EQ(path, "\\Games\\ashvale realms.app\\x");
    path = "Sound\\a.OGG";
    ReplaceExtension(path, "ogg", "wav");
    EXPECT_EQ(path, "Sound\\a.wav");
    // Only the last component's final extension counts: here that is "txt", and the "ogg" of the
    // folder and in the middle of the name are left alone.
    path = "Sound.ogg\\a.ogg.txt";
    ReplaceExtension(path, "ogg", "wav");
    EXPECT_EQ(path, "Sound.ogg\\a.ogg.txt");
    EXPECT_EQ(GetArchiveDisplayName(0), "<any>");
    EXPECT_EQ(GetArchiveDisplayName(0x7777000000001234ull), "<unknown>") << "a handle the library rejects";
    std::vector<std::string> components{"first"};
    // The result counts the entry already in the list: 1 + 3 = 4. The leading, doubled and
    // trailing separators give no empty components.
    EXPECT_EQ(SplitPathComponents("\\a//b\\c\\", components), 4u);
    EXPECT_EQ(components, (std::vector<std::string>{"first", "a", "b", "c"}));
}

TEST_F(InstallLocationRulesTest, MissingOrRemovableFiles) {
    WriteWhole(Path("game/data.kvr"), "d");
    EXPECT_FALSE(IsMissingOrOnEjectableMedia(Installer("game\\data.kvr"))) << "a file on the scratch disk";
    EXPECT_TRUE(IsMissingOrOnEjectableMedia(Installer("game\\absent.kvr")));
    EXPECT_TRUE(IsMissingOrOnEjectableMedia(Installer("game"))) << "a folder is no file";
}

TEST_F(InstallLocationRulesTest, TextLinesUntilTheCallbackStops) {
    // With a 2000-byte buffer the long line arrives as 1999 characters, then the other 501 with
    // the line feed. The last line has no line feed and must still be delivered.
    WriteWhole(Path("lines.txt"), "one\ntwo\n" + std::string(2500, 'x') + "\nlast");
    struct Seen {
        std::vector<std::string> lines;
        size_t stopAt = 100;
    } seen;
    // The callback is a plain function pointer, so the lambda captures nothing and gets its state
    // through context. It stores the line before it answers, so the refused line is recorded too.
    const auto collect = [](const char* line, void* context) {
        auto* s = static_cast<Seen*>(context);
        s->lines.emplace_back(line);
        return s->lines.size() < s->stopAt;
    };
    EXPECT_TRUE(ForEachTextLine(Installer("lines.txt"), collect, &seen, true));
    ASSERT_EQ(seen.lines.size(), 5u) << "a line longer than the buffer comes in two pieces";
    EXPECT_EQ(seen.lines[0], "one");
    EXPECT_EQ(seen.lines[2].size(), 1999u);
    EXPECT_EQ(seen.lines[3], std::string(501, 'x'));
    EXPECT_EQ(seen.lines[4], "last");
    seen = Seen{{}, 2};
    EXPECT_FALSE(ForEachTextLine(Installer("lines.txt"), collect, &seen, false));
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"one\n", "two\n"}));
    // The list still holds two lines and stopAt is 2, so a single call would answer false; true
    // shows that the callback was not called.
    EXPECT_TRUE(ForEachTextLine(Installer("absent.txt"), collect, &seen, true)) << "no file, no callback refused";
}

}  // namespace
