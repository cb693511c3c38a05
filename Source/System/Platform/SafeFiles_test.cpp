/*
 * Exercises the file, media and account folder calls against real entries on disk and checks
 * modes, owners and link targets by reading them back. The fixture gives each of its tests a fresh
 * scratch folder, which the tests fill by short relative names, often closing folders or planting
 * links before the call under test. Checks on a link come in pairs: the call must fail or leave
 * the link out, and the entry behind it must keep its mode. Some checks depend on who runs them or
 * where, so they are guarded by the effective user or skipped. The last test has no fixture and
 * makes and removes its own folder.
 */
#include "System/Platform/SafeFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "System/Platform/Folders.h"
#include "System/Platform/Media.h"
#include "System/Platform/Process.h"
#include "System/Platform/UserFolders.h"

namespace Zentrova::Platform {
namespace {

namespace fs = std::filesystem;

// Reads the mode with lstat, so a link reports its own mode and not its target's. A failed lstat
// gives 0xFFFFFFFF, which no value masked with 07777 can equal, so a missing entry fails a
// comparison instead of passing by chance.
uint32_t ModeOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFFFFFFu;
}

// Owns one scratch folder per test. Tests may leave folders in it without write or search
// permission, and TearDown opens them again before removing them.
class SafeFilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(MakeTemporaryFolder("zsafe-", &root_)); }
    void TearDown() override {
        std::error_code ignored;
        // The iterator descends into a folder only when it is incremented, so the chmod in the
        // body comes in time to let a closed folder be entered and later emptied.
        for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            // chmod follows links, so a link is passed over to keep the mode of whatever it points
            // at.
            if (!it->is_symlink()) {
                ::chmod(it->path().c_str(), 0700);
            }
        }
        fs::remove_all(root_, ignored);
    }
    std::string At(const std::string& relative) const { return root_ + "/" + relative; }
    // A trailing '/' in relative asks for a folder, made with its missing parents; only the last
    // one gets mode. Anything else becomes a file holding "x", whose parent folder must already
    // exist. The chmod afterwards sets the mode exactly, whatever the creation mask. relative must
    // not be empty, since back() is read.
    void Make(const std::string& relative, uint32_t mode) {
        const std::string path = At(relative);
        if (relative.back() == '/') {
            fs::create_directories(path);
        } else {
            std::ofstream(path) << "x";
        }
        ::chmod(path.c_str(), mode);
    }

    std::string root_;
};

TEST_F(SafeFilesTest, ResolvesTheLongestExistingPrefix) {
    Make("Game/", 0755);
    Make("Game/Data/", 0755);
    fs::create_directory_symlink(At("Game/Data"), At("link"));
    // Read from the folder that holds the link, "../Data/x" leads to Data/x directly below the
    // scratch folder. Nothing exists there, as Data lies in Game, so the result keeps those
    // components as text.
    fs::create_symlink("../Data/x", At("Game/relative"));
    fs::create_symlink("/etc/duvaz-never", At("Game/dangling"));
    fs::create_symlink("loop", At("loop"));
    // The expected texts begin with root_ as it was given, so they match only while root_ itself
    // has no link in it. In "Game/./Data/../Data//x/" the "." and the empty components vanish,
    // ".." steps back to Game, and the missing x is kept, giving Game/Data/x. The backslash case
    // swaps the leading '/' for '\\' as well, so it counts as absolute only after conversion.
    const struct {
        std::string path;
        std::string resolved;  // "" : refused
    } cases[] = {
        {At("Game/Data"), At("Game/Data")},
        {At("game/DATA/new/more"), At("Game/Data/new/more")},  // letter case as on disk, the rest as written
        {At("Game/./Data/../Data//x/"), At("Game/Data/x")},
        {At("link/x"), At("Game/Data/x")},
        {At("Game/relative"), At("Data/x")},
        {At("Game/dangling"), "/etc/duvaz-never"},  // followed even though nothing is there yet
        {At("missing/../Game"), At("Game")},
        {"\\" + At("Game").substr(1) + "\\Data", At("Game/Data")},
        {"/..", "/"},
        {At("loop"), ""},
        {"relative", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out;
        const bool resolved = ResolveExistingPrefix(c.path, &out);
        EXPECT_EQ(resolved ? out : std::string(), c.resolved) << c.path;
    }
}

TEST_F(SafeFilesTest, MakesFoldersWithTheirModeAndNeverThroughALink) {
    // Under this mask a plain mkdir with 0755 would leave 0700, so the modes checked below can
    // only come from setting them explicitly. The old mask is put back before any check can end
    // the test.
    const mode_t mask = ::umask(077);
    const bool made = MakeFolderTree(At("a/b/c"), 0755, EntryOwner{});
    ::umask(mask);
    EXPECT_TRUE(made);
    EXPECT_EQ(ModeOf(At("a")), 0755u);
    EXPECT_EQ(ModeOf(At("a/b/c")), 0755u);
    Make("kept/", 0700);
    EXPECT_TRUE(MakeFolderTree(At("kept"), 0755, EntryOwner{}));
    EXPECT_EQ(ModeOf(At("kept")), 0700u);  // an existing folder keeps its mode
    fs::create_directory_symlink(At("a"), At("link"));
    EXPECT_FALSE(MakeFolderTree(At("link/d"), 0755, EntryOwner{}));
    // The refusal alone would not show that nothing was created behind the link, so the linked
    // folder is looked at too.
    EXPECT_FALSE(fs::exists(At("a/d")));
    EXPECT_FALSE(MakeFolderTree("relative", 0755, EntryOwner{}));
    // Giving a folder to another user needs root. Neither "owned" nor "x" exists beforehand, so
    // the call makes both.
    if (::geteuid() == 0) {
        EXPECT_TRUE(MakeFolderTree(At("owned/x"), 0750, EntryOwner{true, 65534, 65534}));
        struct stat status;
        ASSERT_EQ(::stat(At("owned/x").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
        EXPECT_EQ(status.st_mode & 07777, 0750u);
    }
}

TEST_F(SafeFilesTest, OpensATreeWithoutFollowingLinks) {
    Make("tree/", 0700);
    Make("tree/sub/", 0700);
    Make("tree/sub/file", 0400);
    Make("tree/run", 0700);
    Make("outside", 0600);
    // The link is made while sub is still writable; after the chmod to 0500 a normal user could
    // not add an entry.
    fs::create_symlink(At("outside"), At("tree/sub/link"));
    ::chmod(At("tree/sub").c_str(), 0500);  // entered only once the repair has opened it
    // Bits are added to what is there: 0400 on the file and 0500 on sub both become 0777.
    EXPECT_TRUE(AddPermissionsInTree(At("tree"), 0777));
    for (const char* entry : {"tree", "tree/sub", "tree/sub/file", "tree/run"}) {
        EXPECT_EQ(ModeOf(At(entry)), 0777u) << entry;
    }
    EXPECT_EQ(ModeOf(At("outside")), 0600u);
    EXPECT_FALSE(AddPermissionsInTree(At("tree/sub/link"), 0777));
    EXPECT_EQ(ModeOf(At("outside")), 0600u);
    // A path that has every bit is left alone with what it holds.
    Make("open/", 0777);
    // The closed file shows that the walk stops at a top folder already holding every bit: it
    // stays 0600 although its own bits are incomplete.
    Make("open/closed", 0600);
    EXPECT_TRUE(AddPermissionsInTree(At("open"), 0777));
    EXPECT_EQ(ModeOf(At("open/closed")), 0600u);
    EXPECT_FALSE(AddPermissionsInTree(At("missing"), 0777));
}

TEST(InstalledFileMode, ProgramsByPlaceOrHeaderAndNothingElse) {
    // The literal is split because a hex escape takes every hex digit that follows, and the E
    // would be swallowed. The length 5 covers 0x7f, the three letters and 0x02.
    const std::string elf("\x7f" "ELF\x02", 5);
    // Place and header each suffice alone: the empty heads with 0755 pass by path, the files in
    // Data by their first bytes. The near misses stay 0644: a lone "#", an ELF header one byte
    // short, a MacOS folder not directly under Contents, one outside any bundle, and a folder
    // named just ".app".
    struct Case {
        const char* path;
        std::string head;
        uint32_t mode;
    } cases[] = {
        {"/g/Cardhollow.app/Contents/MacOS/Cardhollow", "plain", 0755},
        {"/g/Game.APP/contents/macos/Helpers/tool", "", 0755},
        {"/g/Data/run", "#!/bin/sh\n", 0755},
        {"/g/Data/lib.so", elf, 0755},
        {"/g/Data/Notes.txt", "ember card", 0644},
        {"/g/Data/short", "#", 0644},
        {"/g/Data/elfish", std::string("\x7f" "EL", 3), 0644},
        {"/g/Cardhollow.app/Contents/Info.plist", "<?xml", 0644},
        {"/g/Cardhollow.app/Contents/Resources/MacOS/x", "", 0644},
        {"/g/MacOS/Cardhollow", "", 0644},
        {"/g/.app/Contents/MacOS/x", "", 0644},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InstalledFileMode(c.path, c.head.data(), c.head.size()), c.mode) << c.path;
    }
}

TEST_F(SafeFilesTest, WrittenProgramsBecomeRunnableAndNothingElseChanges) {
    Make("Game.app/", 0755);
    fs::create_directories(At("Game.app/Contents/MacOS"));
    // The file holds only "x", so its place in the bundle is the one thing that makes it a
    // program.
    Make("Game.app/Contents/MacOS/Game", 0644);
    std::ofstream(At("script")) << "#!/bin/sh\necho hi\n";
    ::chmod(At("script").c_str(), 0664);
    std::ofstream(At("private")) << "#!/bin/sh\n";
    ::chmod(At("private").c_str(), 0600);
    Make("data.txt", 0644);
    Make("secret", 0600);
    Make("outside", 0600);
    fs::create_symlink(At("outside"), At("link"));
    // True is expected for the entries left unchanged as well, the folder included; only the link
    // fails.
    for (const char* name : {"Game.app/Contents/MacOS/Game", "script", "private", "data.txt", "secret", "Game.app"}) {
        EXPECT_TRUE(MarkProgramRunnable(At(name))) << name;
    }
    EXPECT_FALSE(MarkProgramRunnable(At("link")));
    EXPECT_EQ(ModeOf(At("Game.app/Contents/MacOS/Game")), 0755u);
    // 0664 gains a run bit for each of the three readers, giving 0775, and loses write for group
    // and others, giving 0755.
    EXPECT_EQ(ModeOf(At("script")), 0755u) << "and nobody else writes it";
    EXPECT_EQ(ModeOf(At("private")), 0700u) << "a private program stays private";
    EXPECT_EQ(ModeOf(At("data.txt")), 0644u);
    EXPECT_EQ(ModeOf(At("secret")), 0600u) << "a private file stays private";
    EXPECT_EQ(ModeOf(At("outside")), 0600u);
    EXPECT_EQ(ModeOf(At("Game.app")), 0755u) << "a folder is left as it is";
}

TEST_F(SafeFilesTest, ThePermissionRepairGivesInstalledModesNeverFollowingLinks) {
    // The tree is made first and its folders closed last: a normal user cannot write into them after.
    Make("Game/", 0700);
    fs::create_directories(At("Game/Game.app/Contents/MacOS"));
    Make("Game/Game.app/Contents/MacOS/Game", 0600);
    // Starting from 0700 shows that a file's mode is replaced and not merely added to: the run bit
    // goes and read for group and others appears, giving 0644.
    Make("Game/Data.kvr", 0700);
    std::ofstream(At("Game/tool")) << "#!/bin/sh\n";
    ::chmod(At("Game/tool").c_str(), 0000);
    Make("outside", 0600);
    fs::create_symlink(At("outside"), At("Game/link"));
    ::chmod(At("Game/Game.app").c_str(), 0500);
    ::chmod(At("Game").c_str(), 0500);
    EXPECT_TRUE(RepairInstalledTree(At("Game")));
    // Folders only gain the owner's bits: 0500 with 0700 added is 0700, and group and others get
    // nothing.
    EXPECT_EQ(ModeOf(At("Game")), 0700u);
    EXPECT_EQ(ModeOf(At("Game/Game.app")), 0700u);
    EXPECT_EQ(ModeOf(At("Game/Game.app/Contents/MacOS/Game")), 0755u);
    EXPECT_EQ(ModeOf(At("Game/Data.kvr")), 0644u) << "data never gets a run bit";
    EXPECT_EQ(ModeOf(At("Game/tool")), 0755u) << "its header read once its owner may";
    EXPECT_EQ(ModeOf(At("outside")), 0600u);
    EXPECT_FALSE(RepairInstalledTree(At("Game/link")));
}

TEST_F(SafeFilesTest, ChangesBitsOfTheEntryItself) {
    Make("f", 0644);
    // The bits to add come first, then those to remove: 0644 without 0222 is 0444, and adding 0222
    // to that gives 0666.
    EXPECT_TRUE(ChangePermissionBits(At("f"), 0, 0222));
    EXPECT_EQ(ModeOf(At("f")), 0444u);
    EXPECT_TRUE(ChangePermissionBits(At("f"), 0222, 0));
    EXPECT_EQ(ModeOf(At("f")), 0666u);
    fs::create_symlink(At("f"), At("link"));
    EXPECT_FALSE(ChangePermissionBits(At("link"), 0111, 0));
    EXPECT_EQ(ModeOf(At("f")), 0666u);
}

TEST_F(SafeFilesTest, TrustsOnlyProgramsNobodyElseMayChange) {
    std::string reason;
    EXPECT_FALSE(IsTrustedProgram("relative", 0, &reason));
    // The scratch folder lies in the shared temporary folder, which everybody may write to.
    Make("tool", 0755);
    // The file itself would pass, being a regular 0755 file of the calling user, so the refusal
    // has to come from a folder above it, which the text of reason confirms.
    EXPECT_FALSE(IsTrustedProgram(At("tool"), ::getuid(), &reason));
    EXPECT_NE(reason.find("may write"), std::string::npos) << reason;
    std::string self;
    ASSERT_TRUE(OwnExecutablePath(&self));
    const bool selfTrusted = IsTrustedProgram(self, ::getuid(), &reason);
    // A positive case needs a program whose whole path meets the rules, and the running test
    // program is the candidate. Where it does not qualify, the checks below would prove nothing
    // about their own rule.
    if (!selfTrusted) {
        GTEST_SKIP() << "the test program lies where others may write: " << reason;
    }
    struct stat status;
    ASSERT_EQ(::stat(self.c_str(), &status), 0);
    // A program owned by root is accepted for every user, so the check for a foreign owner only
    // makes sense when somebody else owns it.
    if (status.st_uid != 0) {
        EXPECT_FALSE(IsTrustedProgram(self, status.st_uid + 1, &reason));  // another user's program
    }
    // The folder already passed as part of the program's path, so it is refused here for not being
    // a regular file.
    EXPECT_FALSE(IsTrustedProgram(fs::path(self).parent_path().string(), ::getuid(), &reason));
}

TEST_F(SafeFilesTest, TellsEntriesAndWritesNewFiles) {
    Make("folder/", 0755);
    EXPECT_TRUE(WriteNewFile(At("new"), "text", 0640));
    EXPECT_EQ(ModeOf(At("new")), 0640u);
    EXPECT_FALSE(WriteNewFile(At("new"), "again", 0640));
    EXPECT_TRUE(MakeSymbolicLink("new", At("link")));
    std::string target;
    EXPECT_TRUE(ReadSymbolicLink(At("link"), &target));
    EXPECT_EQ(target, "new");
    // The link leads to an existing file, but O_EXCL refuses the name because the link itself
    // already occupies it.
    EXPECT_FALSE(WriteNewFile(At("link"), "through", 0640));
    EXPECT_EQ(EntryKindOf(At("new")), EntryKind::kFile);
    EXPECT_EQ(EntryKindOf(At("folder")), EntryKind::kFolder);
    EXPECT_EQ(EntryKindOf(At("link")), EntryKind::kLink);
    EXPECT_EQ(EntryKindOf(At("missing")), EntryKind::kMissing);
    EXPECT_EQ(EntryKindOf("/dev/null"), EntryKind::kOther);
}

TEST_F(SafeFilesTest, UniqueFilesKeepTheirSuffixAndAreNeverReused) {
    Make("folder/", 0755);
    std::string first = At("folder/Profile_XXXXXX.txt");
    // Copied before the first call, because a successful call overwrites the template with the
    // path it made.
    std::string second = first;
    ASSERT_TRUE(WriteUniqueFile(&first, 4, "one", 0600));
    // mkstemps creates files as 0600, so the 0640 checked below shows that the mode is set
    // afterwards.
    ASSERT_TRUE(WriteUniqueFile(&second, 4, "two", 0640));
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(At("folder/Profile_"), 0), 0u);
    EXPECT_EQ(first.size(), At("folder/Profile_XXXXXX.txt").size());
    EXPECT_EQ(first.substr(first.size() - 4), ".txt");
    EXPECT_EQ(first.find("XXXXXX"), std::string::npos);
    EXPECT_EQ(ModeOf(first), 0600u);
    EXPECT_EQ(ModeOf(second), 0640u);
    // The six characters before the 4 of ".txt" are "mplate", so there is no template to fill, and
    // the text must come back unchanged.
    std::string bad = At("folder/no-template.txt");
    EXPECT_FALSE(WriteUniqueFile(&bad, 4, "x", 0600));
    EXPECT_EQ(bad, At("folder/no-template.txt"));
    std::string missing = At("missing/File_XXXXXX");
    EXPECT_FALSE(WriteUniqueFile(&missing, 0, "x", 0600));
}

TEST_F(SafeFilesTest, RemovableMediaComeFromTheWholeDisk) {
    // A sysfs of our own: a partition of a removable disk, a fixed disk and a loop device.
    const std::string sys = At("sys");
    fs::create_directories(sys + "/dev/block");
    fs::create_directories(sys + "/devices/usb/block/sdb/sdb1");
    std::ofstream(sys + "/devices/usb/block/sdb/removable") << "1\n";
    std::ofstream(sys + "/devices/usb/block/sdb/sdb1/partition") << "1\n";
    // The partition says 0 while its disk says 1, so a true answer for 8:17 can only come from the
    // folder above it.
    std::ofstream(sys + "/devices/usb/block/sdb/sdb1/removable") << "0\n";
    fs::create_directories(sys + "/devices/pci/block/sda/sda1");
    std::ofstream(sys + "/devices/pci/block/sda/removable") << "0\n";
    std::ofstream(sys + "/devices/pci/block/sda/sda1/partition") << "1\n";
    fs::create_directories(sys + "/devices/virtual/block/loop0/loop");
    std::ofstream(sys + "/devices/virtual/block/loop0/removable") << "0\n";
    // The targets are relative to dev/block, so "../../" leads back to the top of the made-up
    // tree.
    fs::create_directory_symlink("../../devices/usb/block/sdb/sdb1", sys + "/dev/block/8:17");
    fs::create_directory_symlink("../../devices/pci/block/sda/sda1", sys + "/dev/block/8:1");
    fs::create_directory_symlink("../../devices/virtual/block/loop0", sys + "/dev/block/7:0");
    EXPECT_TRUE(IsRemovableBlockDevice(sys, 8, 17));
    EXPECT_FALSE(IsRemovableBlockDevice(sys, 8, 1));
    // A loop device counts as removable although its removable file holds 0. Number 9:9 has no
    // entry at all and answers false.
    EXPECT_TRUE(IsRemovableBlockDevice(sys, 7, 0));
    EXPECT_FALSE(IsRemovableBlockDevice(sys, 9, 9));
    EXPECT_FALSE(IsOnRemovableDevice(At("missing").c_str()));
    uint32_t major = 0;
    uint32_t minor = 0;
    EXPECT_FALSE(BlockDeviceOf(At("missing").c_str(), &major, &minor));
}

TEST(UserFolders, AnAccountsFoldersComeFromItsHome) {
    UserAccount account;
    ASSERT_TRUE(FindUserAccount(0, &account));
    EXPECT_EQ(account.uid, 0u);
    std::string root;
    ASSERT_TRUE(MakeTemporaryFolder("zuser-", &root));
    // Only the home is replaced, so the folders expected below must be derived from the account
    // passed in and not from the environment of the running process.
    account.home = root;
    std::string out;
    const struct {
        UserFolderKind kind;
        std::string folder;
    } cases[] = {
        {UserFolderKind::kHome, root},
        {UserFolderKind::kDesktop, root + "/Desktop"},
        {UserFolderKind::kDocuments, root + "/Dokumente"},
        {UserFolderKind::kPreferences, root + "/.config"},
        {UserFolderKind::kApplicationSupport, root + "/.local/share"},
        {UserFolderKind::kCaches, root + "/.cache"},
        {UserFolderKind::kTemporary, "/tmp"},
        {UserFolderKind::kShared, root + "/.local/share/Zentrova/Shared"},
    };
    // Documents follows this file, with $HOME read as the account's home; Desktop has no line in
    // it and falls back to its plain name.
    fs::create_directories(root + "/.config");
    std::ofstream(root + "/.config/user-dirs.dirs") << "# written by xdg-user-dirs\n"
                                                        "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
    for (const auto& c : cases) {
        ASSERT_TRUE(UserFolderOf(account, c.kind, &out));
        EXPECT_EQ(out, c.folder);
    }
    // The setting is held outside the account and takes precedence over the folder derived from
    // the home.
    SetSharedFolderSetting("/srv/shared");
    EXPECT_TRUE(UserFolderOf(account, UserFolderKind::kShared, &out));
    EXPECT_EQ(out, "/srv/shared");
    SetSharedFolderSetting("");
    std::vector<std::string> homes;
    EXPECT_TRUE(ListAccountHomeFolders(&homes));
    // Expects a system where root's home is /root; an account whose home is "/" must not add that
    // to the list.
    EXPECT_NE(std::find(homes.begin(), homes.end(), "/root"), homes.end());
    EXPECT_EQ(std::find(homes.begin(), homes.end(), "/"), homes.end());
    EXPECT_FALSE(FindUserAccount(0xFFFFFFF0u, &account));
    fs::remove_all(root);
}

}  // namespace
}  // namespace Zentrova::Platform
