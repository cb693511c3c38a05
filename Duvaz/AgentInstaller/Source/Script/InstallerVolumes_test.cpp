// Volume and disc questions over loop-mounted images (as root): found by name in any letter case
// with their check file, never a fixed disk or a tmpfs of the same name; the eject, in a mount
// namespace of its own; path references; the creation mask; the install folder's rights.
#include "Duvaz/AgentInstaller/Source/Script/InstallerVolumes.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Duvaz/AgentInstaller/Source/Script/InstallerFileTestSupport.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerState.h"
#include "Duvaz/AgentInstaller/Source/Script/InstallerText.h"
#include "System/Platform/Media.h"
#include "System/Platform/SafeFiles.h"
#include "System/Streaming/StreamingTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace Testing = Zentrova::Streaming::Testing;
using namespace InstallerFileTesting;

// Reads the entry itself, not a link's target. The failure value has bits outside 07777, so it can
// equal no real mode and a missing entry fails the comparison.
uint32_t ModeOf(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0xFFFFFFFFu;
}

// Builds the discs under the scratch folder of each test, so their paths, and with them the
// expected roots, are known in advance.
class InstallerVolumesTest : public Testing::ScratchTest {
protected:
    // An ext4 image labelled label, loop-mounted at <scratch>/<folder>/<label>, with files.
    std::unique_ptr<LoopMount> MountDisc(const std::string& folder, const std::string& label,
                                         const std::vector<std::string>& files) {
        // The size 4 << 20 is 4194304 bytes, or 4 MiB.
        fs::create_directories(Path(folder));
        auto mount = std::make_unique<LoopMount>(Path(folder + ".img"), Path(folder + "/" + label), 4 << 20,
                                                 std::vector<std::string>{"mkfs.ext4", "-q", "-F", "-L", label});
        // Files are written only on a mounted image; otherwise they would land in the plain folder
        // under the mount point.
        if (mount->Mounted()) {
            for (const std::string& file : files) {
                fs::create_directories(fs::path(Path(folder + "/" + label + "/" + file)).parent_path());
                Testing::WriteWhole(Path(folder + "/" + label + "/" + file), "check");
            }
        }
        return mount;
    }
    // The form a found root must have: the mount point in installer notation with one backslash at
    // its end.
    std::string InstallerRoot(const std::string& folder, const std::string& label) {
        return ConvertToInstallerPath(Path(folder + "/" + label)) + "\\";
    }
};

TEST_F(InstallerVolumesTest, NoVolumeOfTheNameIsFound) {
    EXPECT_EQ(FindVolumeContainingFile("NO-SUCH-DISC-7f3a", ""), "");
    EXPECT_EQ(FindVolumeContainingFile("NO-SUCH-DISC-7f3a", "Setup\\Check.txt"), "");
    EXPECT_FALSE(IsPathOnEjectableMedia(root_));
    // Numbers start at 1, so 0 and -1 are refused whatever the last walk found on this machine.
    EXPECT_FALSE(VolumeExists(0));
    EXPECT_EQ(GetVolumeRootPath(-1), "");
}

TEST_F(InstallerVolumesTest, DiscsAreFoundByNameAndCheckFileOnly) {
    if (!IsRoot())
        GTEST_SKIP() << "loop mounts need root";
    // Two discs of the name, only the second with the check file; a tmpfs and a plain folder of the
    // name that hold every file.
    auto first = MountDisc("one", "GAMEDISC", {"Setup/Other.txt"});
    // The mount order matters: the case without a check file expects the disc mounted first.
    auto second = MountDisc("two", "GAMEDISC", {"Setup/Check.txt"});
    ASSERT_TRUE(first->Mounted() && second->Mounted());
    fs::create_directories(Path("ram/GAMEDISC"));
    ASSERT_EQ(RunProgram({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", Path("ram/GAMEDISC")}), 0);
    // Unmounts the tmpfs whenever the test is left, also when a later ASSERT returns early.
    struct Unmount {
        std::string point;
        ~Unmount() { RunProgram({"umount", point}); }
    } ram{Path("ram/GAMEDISC")};
    // Written after the tmpfs is mounted, so that the files lie on it. OnlyHere.txt is on neither
    // disc, so finding it would mean that the tmpfs or the plain folder had been taken for a disc.
    for (const char* file : {"Setup/Check.txt", "Setup/OnlyHere.txt"}) {
        fs::create_directories(Path("ram/GAMEDISC/Setup"));
        Testing::WriteWhole(Path(std::string("ram/GAMEDISC/") + file), "x");
        fs::create_directories(Path("plain/GAMEDISC/Setup"));
        Testing::WriteWhole(Path(std::string("plain/GAMEDISC/") + file), "x");
    }

    const struct {
        const char* what;
        const char* name;
        const char* file;
        std::string expected;
    } cases[] = {
        {"the check file on the second disc", "GAMEDISC", "Setup\\Check.txt", InstallerRoot("two", "GAMEDISC")},
        {"any letter case", "gameDisc", "Setup\\Check.txt", InstallerRoot("two", "GAMEDISC")},
        {"no check file: the first disc", "GAMEDISC", "", InstallerRoot("one", "GAMEDISC")},
        {"a wrong check file", "GAMEDISC", "Setup\\Missing.txt", ""},
        {"only the tmpfs and the fixed disk hold it", "GAMEDISC", "Setup\\OnlyHere.txt", ""},
        {"another name", "OTHERDISC", "Setup\\Check.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string found = FindVolumeContainingFile(c.name, c.file);
        EXPECT_EQ(found, c.expected);
        if (!found.empty()) {
            // Callers can append a relative path without adding a separator.
            EXPECT_EQ(found.back(), '\\');
        }
    }
    // The same relative file in three places: only the copy on the loop-mounted image counts as
    // removable.
    EXPECT_TRUE(IsPathOnEjectableMedia(Path("two/GAMEDISC/Setup/Check.txt")));
    EXPECT_FALSE(IsPathOnEjectableMedia(Path("ram/GAMEDISC/Setup/Check.txt")));
    EXPECT_FALSE(IsPathOnEjectableMedia(Path("plain/GAMEDISC/Setup/Check.txt")));

    // The walk's numbers lead to the volumes' roots.
    struct Seen {
        std::vector<std::string> roots;
    } seen;
    ForEachEjectableVolume(
        [](int16_t volume, const char* name, void* context) {
            // The machine may have other removable volumes, so the walk's results are narrowed to
            // the test's own discs.
            if (std::string(name) == "GAMEDISC") {
                // Looked up inside the callback, while the number still belongs to this walk's
                // snapshot.
                static_cast<Seen*>(context)->roots.push_back(GetVolumeRootPath(volume));
                EXPECT_TRUE(VolumeExists(volume));
            }
            // Answering false keeps the walk going, so both discs are collected.
            return false;
        },
        &seen);
    EXPECT_EQ(seen.roots, (std::vector<std::string>{Path("one/GAMEDISC") + "/", Path("two/GAMEDISC") + "/"}));
}

// A child process does the mounting and ejecting and reports through its exit code; the parent
// holds the assertions.
TEST_F(InstallerVolumesTest, TheEjectUnmountsEveryRemovableVolume) {
    if (!IsRoot())
        GTEST_SKIP() << "loop mounts and mount namespaces need root";
    // In a mount namespace of its own, so that no other mount of the machine is touched.
    const std::string image = Path("eject.img");
    const std::string point = Path("EJECTDISC");
    // 4194304 bytes are 4 MiB, the size MountDisc uses as well.
    ASSERT_EQ(RunProgram({"truncate", "-s", "4194304", image}), 0);
    ASSERT_EQ(RunProgram({"mkfs.ext4", "-q", "-F", "-L", "EJECTDISC", image}), 0);
    fs::create_directories(point);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new namespace alone is not enough: with shared propagation an unmount would reach the
        // parent's namespace too. Making every mount private, recursively from "/", has to happen
        // before the first mount or eject.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(10);
        // Leaving with _exit keeps the child from running the test framework's exit handlers and
        // from flushing buffers it copied from the parent.
        if (RunProgram({"mount", "-o", "loop", image, point}) != 0)
            ::_exit(11);
        // The lower-case name also checks the match without regard to case, and the empty file
        // name skips the file test.
        if (FindVolumeContainingFile("ejectdisc", "") != ConvertToInstallerPath(point) + "\\")
            ::_exit(12);
        EjectEjectableVolumes();
        ::_exit(Zentrova::Platform::IsMounted(point) ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 namespace, 11 mount, 12 not found, 13 still mounted";
    // The parent's namespace never had the mount, so finding it here would mean that the child's
    // mounts were not private.
    EXPECT_FALSE(Zentrova::Platform::IsMounted(point));
}

// Covers an existing file, a missing one, and both sides of the length limit.
TEST_F(InstallerVolumesTest, PathReferencesCarryPathsThatFit) {
    Testing::WriteWhole(Path("file"), "x");
    FSRef ref;
    ASSERT_TRUE(PathToFSRef(Path("file").c_str(), &ref));
    EXPECT_EQ(PathFromFSRef(ref), Path("file"));
    EXPECT_FALSE(PathToFSRef(Path("missing").c_str(), &ref));
    // 1 + 1100 = 1101 bytes, over the limit, so the length test refuses it before the disk is
    // asked.
    const std::string longPath = "/" + std::string(1100, 'a');
    EXPECT_FALSE(PathToFSRef(longPath.c_str(), &ref));
    // Filled directly, past PathToFSRef, to reach the length test in PathFromFSRef: 1024 bytes are
    // refused and 1023 pass.
    FSRef tooLong{std::string(1024, 'b')};
    EXPECT_EQ(PathFromFSRef(tooLong), "");
    FSRef fits{std::string(1023, 'b')};
    EXPECT_EQ(PathFromFSRef(fits), fits.path);
}

TEST_F(InstallerVolumesTest, TheCreationMaskIsLeftAlone) {
    // umask sets the new mask and returns the old one, which is kept for the restore.
    const mode_t old = ::umask(027);
    EXPECT_EQ(ResetFileCreationMask(), 027u);
    // Restores the mask and checks it in one call: the value returned is the mask that was in
    // force, so a change made by the function would show here.
    EXPECT_EQ(::umask(old), 027u);
}

TEST_F(InstallerVolumesTest, TheInstallFolderGetsOnlyItsOwnersRights) {
    // The install folder and what lies below lack the owner's write bit; a link leads out of it.
    fs::create_directories(Path("game/Data"));
    fs::create_directories(Path("outside"));
    Testing::WriteWhole(Path("game/Data/a.kvr"), "a");
    Testing::WriteWhole(Path("outside/keep"), "k");
    fs::create_symlink(Path("outside"), Path("game/Data/out"));
    // 0444 and 0555 lack the owner's write bit 0200; adding only that bit gives the 0644 and 0755
    // expected below.
    for (const char* path : {"outside/keep", "game/Data/a.kvr"})
        ::chmod(Path(path).c_str(), 0444);
    for (const char* path : {"outside", "game/Data", "game"})
        ::chmod(Path(path).c_str(), 0555);

    ASSERT_TRUE(Zentrova::Platform::AddOwnerRightsInTree(Path("game"), ::geteuid()));
    EXPECT_EQ(ModeOf(Path("game")), 0755u);
    EXPECT_EQ(ModeOf(Path("game/Data")), 0755u);
    EXPECT_EQ(ModeOf(Path("game/Data/a.kvr")), 0644u) << "the owner's write, nobody else's";
    EXPECT_EQ(ModeOf(Path("outside")), 0555u) << "the link is not followed";
    // Still without the write bit, so nothing behind the link was reached either.
    EXPECT_EQ(ModeOf(Path("outside/keep")), 0444u);

    // Giving a file to another user needs root.
    if (IsRoot()) {
        // Entries of other users are left alone.
        ::chown(Path("game/Data/a.kvr").c_str(), 65534, 65534);
        ::chmod(Path("game/Data/a.kvr").c_str(), 0444);
        ::chmod(Path("game").c_str(), 0555);
        EXPECT_TRUE(Zentrova::Platform::AddOwnerRightsInTree(Path("game"), 0));
        EXPECT_EQ(ModeOf(Path("game")), 0755u);
        // The folder of uid 0 is repaired in the same pass, while the file of uid 65534 keeps its
        // mode.
        EXPECT_EQ(ModeOf(Path("game/Data/a.kvr")), 0444u);
    }

    InstallerState& state = InstallerState::Instance();
    // The state is one instance for the whole process, so the path is put back at the end for the
    // tests that follow.
    const std::string saved = state.userPath;
    state.userPath = ConvertToInstallerPath(Path("game")) + "\\";
    ::chmod(Path("game").c_str(), 0555);
    EXPECT_EQ(EnsureInstallFolderWritable().code, kInstallerSuccess);
    // Root passes the write check despite mode 0555, so the folder is not changed then and its
    // mode proves nothing.
    if (!IsRoot()) {
        EXPECT_EQ(ModeOf(Path("game")), 0755u);
    }
    if (!IsRoot()) {
        // A folder of another user that this one may not write: only a warning.
        state.userPath = "\\proc\\";
        InstallerStatus refused = EnsureInstallFolderWritable();
        EXPECT_EQ(refused.code, kInstallerWarning);
        // The message shows the native path without the trailing separator that userPath carried.
        EXPECT_EQ(refused.message, "Could not set permissions for folder /proc");
        // The warning is made without an error id of its own, and 100 is what such a status
        // carries.
        EXPECT_EQ(refused.errorId, 100);
    }
    state.userPath = saved;
    // Without the write bit on a folder, a user other than root could not delete the entries in
    // it.
    for (const char* path : {"outside", "game/Data", "game"})
        ::chmod(Path(path).c_str(), 0755);
}

}  // namespace
