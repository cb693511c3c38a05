/*
 * Exercises the permission helpers against real files in a temporary folder, checking mode bits,
 * access probes, recursive opening of a tree and the data folders. The fixture makes a fresh root
 * for each of its tests and deletes it afterwards, and its helpers build entries below that root
 * and read their modes back without following links. The tree tests build one fixed layout, run a
 * helper on it and compare every entry with the same expected modes, including two link targets
 * that must not change. Checks that depend on the kernel refusing access run only when the
 * effective user is not root.
 */
#include "Shared/Shared/Util/Permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "System/File/File.h"
#include "System/Platform/File.h"
#include "System/Platform/Folders.h"

namespace {

namespace Platform = Zentrova::Platform;

class PermissionsTest : public ::testing::Test {
protected:
    // A fatal assertion here stops the test body from running, so no test works on an empty root_.
    void SetUp() override { ASSERT_TRUE(Platform::MakeTemporaryFolder("shared-util-", &root_)); }
    void TearDown() override { Zentrova::File::DeleteDirectoryTree(root_.c_str(), true); }

    std::string Path(const std::string& name) const { return root_ + "/" + name; }
    void MakeFolder(const std::string& name, mode_t mode) {
        ASSERT_EQ(::mkdir(Path(name).c_str(), 0700), 0);
        // mkdir filters its mode through the creation mask, while chmod sets it exactly; without
        // this second step 0777 would come out as 0755 under a mask of 022.
        ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0);
    }
    void MakeFile(const std::string& name, mode_t mode) {
        // The temporary stream closes at the end of this statement, so the data is written before
        // the mode drops. With a mode such as 0000 the order could not be reversed for an ordinary
        // user.
        std::ofstream(Path(name)) << "data";
        ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0);
    }
    // Uses lstat, so a symbolic link reports itself and not its target. The mask 07777 keeps the
    // sticky, set-user and set-group bits as well as the rights, and the failure value lies
    // outside that mask, so it can equal no real mode.
    static uint32_t Mode(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFF;
    }
    // The creation mask as the kernel reports it, read without touching it.
    static std::string Umask() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Umask:", 0) == 0) {
                return line;
            }
        }
        return "";
    }

    // folder 0755 { sub 0700 { deep 0600 }, plain 0600, tool 0700, link -> outside }, outside 0600.
    void BuildTree() {
        // Parents come before their children, since mkdir makes one level only. The tree holds a
        // link to a file and, one level deeper, a link to a folder, so following either kind would
        // show up in the modes of outside or outdir.
        MakeFolder("tree", 0755);
        MakeFolder("tree/sub", 0700);
        MakeFile("tree/sub/deep", 0600);
        MakeFile("tree/plain", 0600);
        MakeFile("tree/tool", 0700);
        MakeFile("outside", 0600);
        MakeFolder("outdir", 0700);
        ASSERT_EQ(::symlink(Path("outside").c_str(), Path("tree/link").c_str()), 0);
        ASSERT_EQ(::symlink(Path("outdir").c_str(), Path("tree/sub/dirlink").c_str()), 0);
    }
    // Read and write go to everyone, but execute only where the entry already had it: the folders
    // and tool go from 0700 or 0755 to 0777, while plain and deep go from 0600 to 0666.
    void ExpectTreeOpened() {
        EXPECT_EQ(Mode(Path("tree")), 0777u);
        EXPECT_EQ(Mode(Path("tree/sub")), 0777u);
        EXPECT_EQ(Mode(Path("tree/sub/deep")), 0666u);
        EXPECT_EQ(Mode(Path("tree/plain")), 0666u);
        EXPECT_EQ(Mode(Path("tree/tool")), 0777u);
        // What the links point at lies outside the tree and stays as it was.
        EXPECT_EQ(Mode(Path("outside")), 0600u);
        EXPECT_EQ(Mode(Path("outdir")), 0700u);
    }

    std::string root_;
};

// Looks at the mode bits alone, not at who is asking. Each requested right may be held by the
// owner, the group or others: mode 0004 passes flag 1 and mode 0010 passes flag 4, but 5 asks for
// both and fails on 0010. A missing path passes even with 7.
TEST_F(PermissionsTest, PermissionBitsNeedOneHolderOfEachRight) {
    MakeFile("rw", 0600);
    MakeFile("none", 0000);
    MakeFile("others", 0004);
    MakeFile("runs", 0010);
    const struct {
        const char* name;
        uint32_t flags;
        bool passes;
    } cases[] = {
        {"rw", 1, true},      {"rw", 2, true},    {"rw", 3, true},    {"rw", 4, false},
        {"none", 1, false},   {"none", 2, false}, {"none", 0, true},  {"others", 1, true},
        {"others", 2, false}, {"runs", 4, true},  {"runs", 5, false}, {"missing", 7, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Shared::CheckPermissionBits(Path(c.name).c_str(), c.flags), c.passes)
            << c.name << " " << c.flags;
    }
}

TEST_F(PermissionsTest, FileAccessOfMissingPaths) {
    // Reading needs an existing entry, so the same missing name fails here and passes for writing
    // below.
    EXPECT_FALSE(Shared::CheckFileAccess(Path("missing").c_str(), Shared::kAccessRead));
    // A missing name in a writable folder can be made, so it counts as writable; the probe goes again.
    EXPECT_TRUE(Shared::CheckFileAccess(Path("missing").c_str(), Shared::kAccessWrite));
    EXPECT_EQ(Zentrova::File::GetPathKind(Path("missing.temp_827236_").c_str()), 0u);
    // With no parent folder nothing could be made at this path, so the write check fails.
    EXPECT_FALSE(Shared::CheckFileAccess(Path("nofolder/missing").c_str(), Shared::kAccessWrite));
    // A null path fails even when no right is asked for.
    EXPECT_FALSE(Shared::CheckFileAccess(nullptr, 0));

    // A probe folder that was there before is someone's, and stays.
    MakeFolder("kept.temp_827236_", 0755);
    // The probe name is already taken here, and the write check still passes without removing the
    // folder it did not make.
    EXPECT_TRUE(Shared::CheckFileAccess(Path("kept").c_str(), Shared::kAccessWrite));
    EXPECT_TRUE(Zentrova::File::IsDirectory(Path("kept.temp_827236_").c_str()));
}

TEST_F(PermissionsTest, FileAccessOfExistingPaths) {
    MakeFile("plain", 0644);
    MakeFile("tool", 0755);
    EXPECT_TRUE(Shared::CheckFileAccess(Path("plain").c_str(), Shared::kAccessRead | Shared::kAccessWrite));
    // Mode 0644 gives execute to nobody, so this holds for root as well, and one missing right is
    // enough to fail the whole request.
    EXPECT_FALSE(
        Shared::CheckFileAccess(Path("plain").c_str(), Shared::kAccessRead | Shared::kAccessExecute));
    EXPECT_TRUE(Shared::CheckFileAccess(Path("tool").c_str(), 7));
    // The letter case of the name does not matter, as on the games' volumes.
    EXPECT_TRUE(Shared::CheckFileAccess(Path("TOOL").c_str(), Shared::kAccessExecute));
    // Root may read a file whatever its mode, so the refusal can be expected only from other
    // users.
    if (::geteuid() != 0) {
        MakeFile("locked", 0000);
        EXPECT_FALSE(Shared::CheckFileAccess(Path("locked").c_str(), Shared::kAccessRead));
    }
}

TEST_F(PermissionsTest, AFolderIsWritableOnlyWhenItsOwnRightsAllow) {
    // The parent is writable either way: a probe beside the folder would pass for both.
    MakeFolder("open", 0755);
    MakeFolder("shut", 0555);
    EXPECT_TRUE(Shared::CheckFileAccess(Path("open").c_str(), Shared::kAccessWrite));
    // A trailing slash must not change the answer or leave a probe behind. The next two checks
    // look for a leftover both inside the folder and beside it.
    EXPECT_TRUE(Shared::CheckFileAccess((Path("open") + "/").c_str(), Shared::kAccessWrite));
    EXPECT_EQ(Zentrova::File::GetPathKind(Path("open/.temp_827236_").c_str()), 0u);
    EXPECT_EQ(Zentrova::File::GetPathKind(Path("open.temp_827236_").c_str()), 0u);
    if (::geteuid() != 0) {
        EXPECT_FALSE(Shared::CheckFileAccess(Path("shut").c_str(), Shared::kAccessWrite));
        // Asking for all three rights fails because of write alone; read and execute together pass
        // on the same 0555 folder just below.
        EXPECT_FALSE(Shared::CheckFileAccess(Path("shut").c_str(), 7));
        EXPECT_TRUE(Shared::CheckFileAccess(Path("shut").c_str(), Shared::kAccessRead | Shared::kAccessExecute));
    }
    ::chmod(Path("shut").c_str(), 0755);
}

TEST_F(PermissionsTest, EnsureFullPermissionsOpensTheTreeWithoutFollowingLinks) {
    BuildTree();
    // The mask belongs to the whole process, so a helper that changed it and did not restore it
    // would affect files created later.
    const std::string umaskBefore = Umask();
    EXPECT_TRUE(Shared::EnsureFullPermissions(Path("tree").c_str()));
    ExpectTreeOpened();
    EXPECT_EQ(Umask(), umaskBefore);
    EXPECT_FALSE(Shared::EnsureFullPermissions(Path("missing").c_str()));
}

// An already open top folder ends the work early: the call reports success, yet the 0600 file and
// the 0700 folder below keep their modes. MakeWorldWritable has no such shortcut.
TEST_F(PermissionsTest, EnsureFullPermissionsLeavesAnOpenTopAlone) {
    MakeFolder("open", 0777);
    MakeFile("open/closed", 0600);
    MakeFolder("open/shut", 0700);
    EXPECT_TRUE(Shared::EnsureFullPermissions(Path("open").c_str()));
    EXPECT_EQ(Mode(Path("open/closed")), 0600u);
    EXPECT_EQ(Mode(Path("open/shut")), 0700u);
}

TEST_F(PermissionsTest, MakeWorldWritableOpensEveryEntryAndKeepsTheMask) {
    BuildTree();
    // Opens the top first, the very state in which EnsureFullPermissions would leave the children
    // alone; here they must still be opened.
    ASSERT_EQ(::chmod(Path("tree").c_str(), 0777), 0);
    MakeFolder("tree/sticky", 01700);
    const std::string umaskBefore = Umask();
    EXPECT_TRUE(Shared::MakeWorldWritable(Path("tree").c_str()));
    ExpectTreeOpened();
    EXPECT_EQ(Mode(Path("tree/sticky")), 01777u);  // bits beyond 0777 are kept
    EXPECT_EQ(Umask(), umaskBefore);
    EXPECT_FALSE(Shared::MakeWorldWritable(Path("missing").c_str()));

    // The path may also name a single file. Its 0640 becomes 0666, with no execute added.
    MakeFile("single", 0640);
    EXPECT_TRUE(Shared::MakeWorldWritable(Path("single").c_str()));
    EXPECT_EQ(Mode(Path("single")), 0666u);
}

TEST_F(PermissionsTest, DataFolders) {
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    // The value is copied into a string because a later setenv may invalidate the pointer that
    // getenv returned.
    const std::string savedConfig = oldConfig != nullptr ? oldConfig : "";
    setenv("XDG_CONFIG_HOME", Path("config").c_str(), 1);
    Platform::SetSharedFolderSetting(Path("users/Shared"));

    // Asking for a folder's path does not create it; the MakeFolder call for config further down
    // would fail if it did.
    EXPECT_EQ(Shared::GetDataFolder(Shared::kDataFolderPreferences), Path("config"));
    EXPECT_EQ(Shared::GetDataFolder(Shared::kDataFolderShared), Path("users/Shared/Zentrova"));
    EXPECT_FALSE(Shared::IsDataFolderReadable(Shared::kDataFolderShared));

    // Made with its parents, 0755 like every new folder.
    EXPECT_TRUE(Shared::EnsureDataFolder(Shared::kDataFolderShared));
    EXPECT_EQ(Mode(Path("users/Shared/Zentrova")), 0755u);
    EXPECT_EQ(Mode(Path("users")), 0755u);
    EXPECT_TRUE(Shared::IsDataFolderReadable(Shared::kDataFolderShared));
    // Once there, the shared folder is opened to every user, and only it.
    MakeFile("users/Shared/Zentrova/data", 0644);
    EXPECT_TRUE(Shared::EnsureDataFolder(Shared::kDataFolderShared));
    EXPECT_EQ(Mode(Path("users/Shared/Zentrova")), 0777u);
    EXPECT_EQ(Mode(Path("users/Shared/Zentrova/data")), 0666u);
    EXPECT_EQ(Mode(Path("users/Shared")), 0755u);

    // The user's own preferences are never opened to others.
    MakeFolder("config", 0700);
    MakeFile("config/token", 0600);
    EXPECT_TRUE(Shared::EnsureDataFolder(Shared::kDataFolderPreferences));
    EXPECT_EQ(Mode(Path("config")), 0700u);
    EXPECT_EQ(Mode(Path("config/token")), 0600u);
    EXPECT_TRUE(Shared::IsDataFolderReadable(Shared::kDataFolderPreferences));

    // The shared folder setting and the environment outlive this test, so both are put back for
    // the tests after it.
    Platform::SetSharedFolderSetting("");
    // An unset variable and an empty one are different states, so the old pointer decides between
    // restoring and unsetting.
    if (oldConfig != nullptr) {
        setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

TEST(Permissions, RootMatchesTheEffectiveUser) { EXPECT_EQ(Shared::IsRunningAsRoot(), ::geteuid() == 0); }

}  // namespace
