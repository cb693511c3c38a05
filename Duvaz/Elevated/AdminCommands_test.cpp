#include "Duvaz/Elevated/AdminCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Elevated/ElevatedTestSupport.h"
#include "Duvaz/Elevated/PathGuard.h"
#include "System/Platform/Process.h"
#include "System/Platform/SafeFiles.h"

namespace Duvaz::Admin {
namespace {

using ElevatedTesting::FakeHome;
using ElevatedTesting::MakeTree;
using ElevatedTesting::ModeOf;
using ElevatedTesting::OwnerOf;
using ElevatedTesting::ScratchFolder;
namespace fs = std::filesystem;

constexpr uint32_t kNobody = 65534;

template <typename T, typename... Args>
bool Execute(Args&&... args) {
    RemoteCommandPtr command(new T(std::forward<Args>(args)...));
    return command->Execute();
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A scratch folder whose every folder up to "/" only root or this user may change, as a program run
// by root must lie in: beside the test program. Empty when the build tree is not such a place.
std::string TrustedFolderBase() {
    std::string program;
    Zentrova::Platform::OwnExecutablePath(&program);
    const std::string base = fs::path(program).parent_path().string();
    std::string reason;
    const std::string probe = base + "/" + fs::path(program).filename().string();
    // A checkout in the superuser's home (/root) lies in a folder of the system, where nothing is run.
    return Zentrova::Platform::IsTrustedProgram(probe, ::getuid(), &reason) && !Duvaz::Admin::IsSystemPath(base)
               ? base
               : std::string();
}

class AdminCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { ElevatedTesting::LogFolder(); }
    void TearDown() override { ResetActingUser(); }

    FakeHome home_;
    ScratchFolder scratch_;
};

TEST_F(AdminCommandsTest, CreateFolderGivesNewFoldersTheirModeWhateverTheMask) {
    const mode_t mask = ::umask(077);
    const bool made = Execute<CreateFolderCommand>(scratch_ / "a/b/c");
    ::umask(mask);
    EXPECT_TRUE(made);
    EXPECT_EQ(ModeOf(scratch_ / "a"), 0755u);
    EXPECT_EQ(ModeOf(scratch_ / "a/b/c"), 0755u);
    EXPECT_TRUE(Execute<CreateFolderCommand>(scratch_ / "a/b/c"));  // an existing folder counts
    EXPECT_FALSE(Execute<CreateFolderCommand>("/proc/duvaz-never"));
    // A link as a component is refused on the way, never followed.
    fs::create_directory_symlink("/proc", scratch_ / "link");
    EXPECT_FALSE(Execute<CreateFolderCommand>(scratch_ / "link/x"));
}

TEST_F(AdminCommandsTest, CreateFolderOfAnUnwritableFolderFailsWithoutRepair) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write everywhere";
    }
    MakeTree(scratch_.Path(), {"p/", "p/locked/"});
    ::chmod((scratch_ / "p/locked").c_str(), 0555);
    ::chmod((scratch_ / "p").c_str(), 0555);
    EXPECT_FALSE(Execute<CreateFolderCommand>(scratch_ / "p/locked"));
    EXPECT_EQ(ModeOf(scratch_ / "p/locked"), 0555u);
    // Made below it: the parent is repaired once and the creation tried again.
    EXPECT_TRUE(Execute<CreateFolderCommand>(scratch_ / "p/locked/inner"));
    EXPECT_EQ(ModeOf(scratch_ / "p/locked"), 0755u) << "the repair gives its owner access, nobody else write";
    EXPECT_EQ(ModeOf(scratch_ / "p"), 0555u);
}

TEST_F(AdminCommandsTest, NewEntriesBelongToTheActingUserWhenRunningAsRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root hands entries to other users";
    }
    SetActingUser(kNobody);
    EXPECT_TRUE(Execute<CreateFolderCommand>(scratch_ / "owned/inner"));
    EXPECT_EQ(OwnerOf(scratch_ / "owned"), kNobody);
    EXPECT_EQ(OwnerOf(scratch_ / "owned/inner"), kNobody);
    EXPECT_TRUE(Execute<CreateLinkCommand>("/opt/game", (scratch_ / "owned/link").c_str(), nullptr, nullptr, nullptr,
                                       nullptr));
    EXPECT_EQ(OwnerOf(scratch_ / "owned/link"), kNobody);
}

TEST_F(AdminCommandsTest, PermissionRepairNeverFollowsLinks) {
    MakeTree(scratch_.Path(), {"game/", "game/data/", "game/data/a.kvr", "game/run", "outside"});
    ::chmod((scratch_ / "game/data/a.kvr").c_str(), 0600);
    ::chmod((scratch_ / "outside").c_str(), 0600);
    ::chmod((scratch_ / "game/data").c_str(), 0700);
    fs::create_symlink(scratch_ / "outside", scratch_ / "game/data/to-outside");
    fs::create_directory_symlink("/etc", scratch_ / "game/etc");
    const uint32_t etcMode = ModeOf("/etc");

    std::ofstream(scratch_ / "game/run") << "#!/bin/sh\n";
    ::chmod((scratch_ / "game/run").c_str(), 0600);

    ::chmod((scratch_ / "game").c_str(), 0500);
    EXPECT_TRUE(Execute<FixFolderPermissionsCommand>(scratch_ / "game"));
    // Folders get the owner's read, write and search added; files their installed modes: a program
    // 0755, data 0644, never a run bit on data nor write for anyone else.
    EXPECT_EQ(ModeOf(scratch_ / "game"), 0700u);
    EXPECT_EQ(ModeOf(scratch_ / "game/data"), 0700u);
    EXPECT_EQ(ModeOf(scratch_ / "game/data/a.kvr"), 0644u);
    EXPECT_EQ(ModeOf(scratch_ / "game/run"), 0755u);
    EXPECT_EQ(ModeOf(scratch_ / "outside"), 0600u);
    EXPECT_EQ(ModeOf("/etc"), etcMode);
    // Named through a link, the repair works on where the link ends, which the guard refuses; a link
    // named itself is never repaired.
    EXPECT_FALSE(Execute<FixFilePermissionsCommand>(scratch_ / "game/etc/passwd"));
    EXPECT_FALSE(Execute<FixFilePermissionsCommand>(scratch_ / "game/data/to-outside"));
    EXPECT_FALSE(Execute<FixFolderPermissionsCommand>(scratch_ / "game/etc"));
    EXPECT_FALSE(Execute<FixFolderPermissionsCommand>(home_.Path()));
    EXPECT_EQ(ModeOf("/etc"), etcMode);
    EXPECT_EQ(ModeOf(scratch_ / "outside"), 0600u);
}

TEST_F(AdminCommandsTest, PermissionRepairIsForTheActingUserInItsOwnFolders) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root hands entries to other users";
    }
    MakeTree(scratch_.Path(), {"mine/", "mine/game/", "mine/game/root-file", "theirs/", "theirs/file"});
    ::chown((scratch_ / "mine").c_str(), kNobody, kNobody);
    ::chmod((scratch_ / "mine/game/root-file").c_str(), 0600);
    ::chmod((scratch_ / "theirs/file").c_str(), 0600);
    SetActingUser(kNobody);
    // Below a folder of the acting user: every entry goes to that user, with its own access.
    EXPECT_TRUE(Execute<FixFolderPermissionsCommand>(scratch_ / "mine/game"));
    for (const char* entry : {"mine/game", "mine/game/root-file"}) {
        EXPECT_EQ(OwnerOf(scratch_ / entry), kNobody) << entry;
        EXPECT_EQ(ModeOf(scratch_ / entry) & 0022u, 0u) << entry;
    }
    EXPECT_EQ(ModeOf(scratch_ / "mine/game") & 0700u, 0700u);
    EXPECT_EQ(ModeOf(scratch_ / "mine/game/root-file"), 0644u);
    // Nothing of the acting user's on the way: refused, nothing changed.
    EXPECT_FALSE(Execute<FixFolderPermissionsCommand>(scratch_ / "theirs"));
    EXPECT_FALSE(Execute<FixFilePermissionsCommand>(scratch_ / "theirs/file"));
    EXPECT_FALSE(Execute<FixFilePermissionsCommand>(scratch_ / "theirs/file", scratch_ / "mine"))
        << "the game folder named does not hold it";
    EXPECT_FALSE(Execute<FixFilePermissionsCommand>(scratch_ / "theirs/file", home_.Path()))
        << "a home folder is no game folder";
    EXPECT_EQ(OwnerOf(scratch_ / "theirs/file"), 0u);
    EXPECT_EQ(ModeOf(scratch_ / "theirs/file"), 0600u);
    // Unless it lies in the game folder the repair works in.
    EXPECT_TRUE(Execute<FixFilePermissionsCommand>(scratch_ / "theirs/file", scratch_ / "theirs"));
    EXPECT_EQ(OwnerOf(scratch_ / "theirs/file"), kNobody);
    EXPECT_EQ(ModeOf(scratch_ / "theirs/file"), 0644u);
}

TEST_F(AdminCommandsTest, AttributesTurnWriteAccessOnAndOff) {
    MakeTree(scratch_.Path(), {"f"});
    ::chmod((scratch_ / "f").c_str(), 0444);
    EXPECT_TRUE(Execute<FixFileAttributesCommand>(scratch_ / "f", 32u));
    EXPECT_EQ(ModeOf(scratch_ / "f"), 0666u);
    EXPECT_TRUE(Execute<FixFileAttributesCommand>(scratch_ / "f", 33u));
    EXPECT_EQ(ModeOf(scratch_ / "f"), 0444u);
    EXPECT_FALSE(Execute<FixFileAttributesCommand>(scratch_ / "missing", 32u));
}

TEST_F(AdminCommandsTest, PreallocationNeedsRoot) {
    const std::string path = scratch_ / "a.kvr";
    const bool made = Execute<PreallocateFileCommand>(path, uint64_t{1 << 20});
    if (::geteuid() != 0) {
        EXPECT_FALSE(made);
        return;
    }
    EXPECT_TRUE(made);
    EXPECT_EQ(fs::file_size(path), uint64_t{1 << 20});
}

TEST_F(AdminCommandsTest, MoveRenamesAndMovesLinksThemselves) {
    MakeTree(scratch_.Path(), {"a/", "a/f", "target/"});
    fs::create_directory_symlink(scratch_ / "target", scratch_ / "link");
    EXPECT_TRUE(Execute<MovePathCommand>(scratch_ / "a", scratch_ / "b"));
    EXPECT_TRUE(fs::exists(scratch_ / "b/f"));
    EXPECT_TRUE(Execute<MovePathCommand>(scratch_ / "link", scratch_ / "link2"));
    EXPECT_TRUE(fs::is_symlink(scratch_ / "link2"));
    EXPECT_TRUE(fs::is_directory(scratch_ / "target"));
    EXPECT_FALSE(Execute<MovePathCommand>(scratch_ / "b", "/proc/b"));
    EXPECT_FALSE(Execute<MovePathCommand>(home_ / "Desktop", scratch_ / "d"));
}

TEST_F(AdminCommandsTest, ExecuteRunsAProgramWithItsArguments) {
    const std::string base = ::geteuid() == 0 ? TrustedFolderBase() : scratch_.Path();
    if (base.empty()) {
        GTEST_SKIP() << "no folder here that only root may change";
    }
    ScratchFolder folder(base);
    ::chmod(folder.Path().c_str(), 0755);
    const std::string program = folder / "write-arguments";
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > \"$0.out\"\n";
    ::chmod(program.c_str(), 0755);
    EXPECT_TRUE(Execute<ExecuteBinaryCommand>(program, std::vector<std::string>{"one\ntwo", "with \"quotes\""}, true));
    EXPECT_EQ(ReadWhole(program + ".out"), "one|two|with \"quotes\"|");
    EXPECT_FALSE(Execute<ExecuteBinaryCommand>(folder / "missing", std::vector<std::string>{}, true));
    EXPECT_FALSE(Execute<ExecuteBinaryCommand>("/bin/true", std::vector<std::string>{}, true));
    EXPECT_FALSE(Execute<ExecuteBinaryCommand>("true", std::vector<std::string>{}, true));
}

TEST_F(AdminCommandsTest, ExecuteAsRootRefusesProgramsOthersMayChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the rule is for a process running as root";
    }
    const std::string base = TrustedFolderBase();
    if (base.empty()) {
        GTEST_SKIP() << "no folder here that only root may change";
    }
    ScratchFolder folder(base);
    const std::string program = folder / "marker";
    std::ofstream(program) << "#!/bin/sh\ntouch \"$0.ran\"\n";
    ::chmod(program.c_str(), 0755);
    const struct {
        uint32_t folderMode;
        uint32_t programMode;
        uint32_t owner;
        bool runs;
    } cases[] = {
        {0755, 0755, 0, true},        {0777, 0755, 0, false},      {01777, 0755, 0, false},
        {0755, 0775, 0, false},       {0755, 0757, 0, false},      {0755, 0755, kNobody, false},
    };
    for (const auto& c : cases) {
        ::chmod(folder.Path().c_str(), c.folderMode);
        ::chmod(program.c_str(), c.programMode);
        ::chown(program.c_str(), c.owner, static_cast<gid_t>(-1));
        fs::remove(program + ".ran");
        EXPECT_EQ(Execute<ExecuteBinaryCommand>(program, std::vector<std::string>{}, true), c.runs)
            << std::oct << c.folderMode << " " << c.programMode << " " << c.owner;
        EXPECT_EQ(fs::exists(program + ".ran"), c.runs);
    }
    // A program of the acting user is its own to run.
    ::chmod(folder.Path().c_str(), 0755);
    ::chmod(program.c_str(), 0755);
    ::chown(program.c_str(), kNobody, static_cast<gid_t>(-1));
    SetActingUser(kNobody);
    EXPECT_TRUE(Execute<ExecuteBinaryCommand>(program, std::vector<std::string>{}, true));
}

TEST_F(AdminCommandsTest, CreateLinkReplacesOnlyLinks) {
    MakeTree(scratch_.Path(), {"game/", "file", "folder/"});
    const std::string link = scratch_ / "link";
    auto make = [&](const std::string& at, const std::string& target) {
        return Execute<CreateLinkCommand>(target.c_str(), at.c_str(), nullptr, nullptr, nullptr, nullptr);
    };
    EXPECT_TRUE(make(link, scratch_ / "game"));
    EXPECT_EQ(fs::read_symlink(link), scratch_ / "game");
    EXPECT_TRUE(make(link, "\\opt\\other"));
    EXPECT_EQ(fs::read_symlink(link), "/opt/other");
    EXPECT_FALSE(make(scratch_ / "file", "/opt/x"));
    EXPECT_EQ(ReadWhole(scratch_ / "file"), "file");
    EXPECT_FALSE(make(scratch_ / "folder", "/opt/x"));
    EXPECT_TRUE(fs::is_directory(scratch_ / "folder"));
    EXPECT_FALSE(make("/etc/duvaz-link", "/opt/x"));
    EXPECT_FALSE(fs::exists("/etc/duvaz-link"));
}

TEST_F(AdminCommandsTest, CreateLinkOnTheDesktopWritesALauncher) {
    MakeTree(scratch_.Path(), {"Game.app/Contents/MacOS/Game"});
    ::chmod((scratch_ / "Game.app/Contents/MacOS/Game").c_str(), 0755);
    const std::string desktop = home_ / "Desktop";
    fs::create_directories(desktop);
    RemoteCommandPtr command(new CreateLinkCommand((scratch_ / "Game.app").c_str(), (desktop + "/Game").c_str(),
                                                   "--fast 100%", "/opt/work", "Play\nExec=evil", nullptr));
    ASSERT_TRUE(command->Execute());
    const std::string text = ReadWhole(desktop + "/Game.desktop");
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exec=\"" + scratch_ / "Game.app/Contents/MacOS/Game" + "\" --fast 100%%\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Comment=Play Exec=evil\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Duvaz-Target=" + scratch_ / "Game.app" + "\n"), std::string::npos) << text;
    EXPECT_EQ(ModeOf(desktop + "/Game.desktop"), 0755u);
    // The launcher is replaced by the next one.
    EXPECT_TRUE(Execute<CreateLinkCommand>("/opt/other", (desktop + "/Game.desktop").c_str(), nullptr, nullptr, nullptr,
                                       nullptr));
    EXPECT_NE(ReadWhole(desktop + "/Game.desktop").find("X-Duvaz-Target=/opt/other\n"), std::string::npos);
}

TEST_F(AdminCommandsTest, CommandsWithoutEffectSucceed) {
    EXPECT_TRUE(Execute<AddFirewallExceptionCommand>("/opt/game", "Game"));
    EXPECT_TRUE(Execute<SetProcessTokenCommand>(1, "token", true));
    EXPECT_TRUE(Execute<KeepAdminAliveCommand>());
}

}  // namespace
}  // namespace Duvaz::Admin
