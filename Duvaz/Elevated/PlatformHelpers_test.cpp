/*
 * Tests the folder, process and JSON helpers against real folders and real child processes. The
 * folder tests work in a fake home or a test user's home and check paths, modes and owners there.
 * The acting user and the games folder setting outlast a single call, so the tests that set them
 * put them back before they end. The process test starts a sleeping child of the test process
 * itself and searches for it by the parent's id.
 */
#include "Duvaz/Elevated/PlatformHelpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "Duvaz/Elevated/ActingUser.h"
#include "Duvaz/Elevated/ElevatedTestSupport.h"
#include "System/Platform/Folders.h"
#include "System/Platform/Process.h"
#include "System/Platform/UserFolders.h"

namespace Duvaz {
namespace {

using ElevatedTesting::FakeHome;
using ElevatedTesting::OwnerOf;
using ElevatedTesting::ScratchFolder;
using ElevatedTesting::TestUser;
namespace fs = std::filesystem;

// A child that sleeps until it is ended.
int32_t StartSleeper() {
    // The sixty seconds are far more than a test needs, yet a child left behind by a failed test
    // still ends by itself. If the start fails the id stays -1, which KillProcess ignores.
    Zentrova::Platform::SpawnRequest request;
    request.executable = "/bin/sleep";
    request.arguments = {"sleep", "60"};
    int32_t pid = -1;
    EXPECT_TRUE(Zentrova::Platform::SpawnProcess(request, &pid, nullptr));
    return pid;
}

TEST(SpecialFolders, KindsNameTheActingUsersFolders) {
    FakeHome home;
    EXPECT_EQ(GetSpecialFolderPath(5), home / "Desktop");
    EXPECT_EQ(GetSpecialFolderPath(4), home / "Desktop");
    EXPECT_FALSE(fs::exists(home / "Desktop"));  // found, never made
    // Asked with create set, to show that the argument does not turn a kind without a folder into
    // one.
    for (int32_t kind : {0, 1, 6, 7, 8, 14, -1}) {
        EXPECT_EQ(GetSpecialFolderPath(kind, true), "") << kind;
    }
    // These are made when missing.
    EXPECT_EQ(GetSpecialFolderPath(10), home / "Documents");
    EXPECT_EQ(GetSpecialFolderPath(11), home / ".config");
    EXPECT_EQ(GetSpecialFolderPath(12), home / ".local/share/Zentrova/Shared");
    EXPECT_EQ(GetSpecialFolderPath(9), home / "Games/");
    for (const char* made : {"Documents", ".config", ".local/share/Zentrova/Shared", "Games"}) {
        EXPECT_TRUE(fs::is_directory(home / made)) << made;
    }
    // Masked to the nine permission bits, so that other mode bits do not matter.
    EXPECT_EQ(fs::status(home / "Games").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    std::string temporary;
    Zentrova::Platform::TemporaryFolder(&temporary);
    // Compared with the platform's own answer, as this folder is not expected below the fake home.
    EXPECT_EQ(GetSpecialFolderPath(13), temporary);
    // The desktop the user-dirs file names.
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    // The file above could be written because the call for kind 11 had made ~/.config. The new
    // answer also shows that the desktop found at the start of the test is not remembered.
    EXPECT_EQ(GetSpecialFolderPath(5), home / "Schreibtisch");
}

TEST(SpecialFolders, AnotherUsersFoldersComeFromItsAccountNeverFromTheEnvironment) {
    TestUser user;
    // Without the test user there is no second account whose folders could be told from this
    // process's own.
    if (!user.Valid()) {
        GTEST_SKIP() << "needs root to make a test user";
    }
    FakeHome rootsOwn;  // this process's HOME: not the acting user's
    Admin::SetActingUser(user.Uid());
    EXPECT_EQ(GetSpecialFolderPath(5), user.Home() + "/Desktop");
    EXPECT_EQ(GetSpecialFolderPath(10), user.Home() + "/Documents");
    // This process runs as root here, so a folder that was not handed over would belong to user 0.
    EXPECT_EQ(OwnerOf(user.Home() + "/Documents"), user.Uid());
    EXPECT_EQ(GetSpecialFolderPath(12), user.Home() + "/.local/share/Zentrova/Shared");
    EXPECT_EQ(GetSpecialFolderPath(9), user.Home() + "/Games/");
    // The parents made on the way are tested one by one, since each of them has to be handed over,
    // not only the last.
    for (const char* made :
         {"/.local", "/.local/share", "/.local/share/Zentrova", "/.local/share/Zentrova/Shared", "/Games"}) {
        EXPECT_EQ(OwnerOf(user.Home() + made), user.Uid()) << made;
    }
    // Nothing may land in the folder that HOME names.
    EXPECT_FALSE(fs::exists(rootsOwn / "Documents"));
    std::string out;
    EXPECT_TRUE(Util::ResolveRootFolder("%desktop%", "", &out));
    EXPECT_EQ(out, user.Home() + "/Desktop");
    // Otherwise later tests in this process would go on acting for the test user.
    Admin::ResetActingUser();
}

TEST(SpecialFolders, RootNamesResolveByTheirHash) {
    FakeHome home;
    // One variable for all the lookups: it holds a path from "%applications%" when the failing
    // names are tried, so finding it empty at the end shows that a failed lookup clears it.
    std::string out;
    EXPECT_TRUE(Util::ResolveRootFolder("%desktop%", "/given", &out));
    EXPECT_EQ(out, home / "Desktop");
    EXPECT_TRUE(Util::ResolveRootFolder("%commondesktop%", "/given", &out));
    EXPECT_EQ(out, home / "Desktop");
    // The one name here that gives back the folder passed in; the others get "/given" as well and
    // must ignore it.
    EXPECT_TRUE(Util::ResolveRootFolder("%game%", "/given", &out));
    EXPECT_EQ(out, "/given");
    EXPECT_TRUE(Util::ResolveRootFolder("%applications%", "/given", &out));
    EXPECT_EQ(out, home / "Games/");
    // Start menus have no folder here; letter case matters.
    EXPECT_FALSE(Util::ResolveRootFolder("%startmenu%", "/given", &out));
    EXPECT_FALSE(Util::ResolveRootFolder("%DESKTOP%", "/given", &out));
    EXPECT_TRUE(out.empty());
}

// Games install into the user's games folder: ~/Games, or the setting, for whoever the agent acts for.
TEST(SpecialFolders, TheGamesFolderIsTheSettingElseGamesInTheHome) {
    FakeHome home;
    ScratchFolder elsewhere;
    // The expected folders have no trailing '/', even where the setting has one; the separator is
    // added only for kind 9.
    const struct {
        std::string setting;
        std::string folder;
    } cases[] = {
        {"", home / "Games"},
        {"~/My Games/", home / "My Games"},
        {"Spiele", home / "Spiele"},
        {elsewhere / "shelf/", elsewhere / "shelf"},
    };
    for (const auto& c : cases) {
        Zentrova::Platform::SetGamesFolderSetting(c.setting);
        EXPECT_EQ(GetGamesFolder(), c.folder) << c.setting;
        EXPECT_EQ(GetSpecialFolderPath(9), c.folder + "/") << c.setting;
        // Has to follow the call for kind 9, which makes the folder; GetGamesFolder only names it.
        EXPECT_TRUE(fs::is_directory(c.folder)) << c.setting;
    }
    // Needed by the part below, which expects the default name, as well as by later tests.
    Zentrova::Platform::SetGamesFolderSetting("");
    // The superuser's games folder is below its own home (named, not made here).
    Zentrova::Platform::UserAccount root;
    if (Zentrova::Platform::FindUserAccount(0, &root)) {
        Admin::SetActingUser(0);
        EXPECT_EQ(GetGamesFolder(), root.home + "/Games");
        Admin::ResetActingUser();
    }
}

TEST(ProcessHelpers, FindTheChildOfAProcess) {
    const int32_t child = StartSleeper();
    int32_t found = -1;
    std::string bundle;
    // The sleeper must be the only live child of the test process, as the search takes the first
    // match.
    EXPECT_TRUE(FindChildProcessOf(Zentrova::Platform::CurrentProcessId(), &found, &bundle));
    EXPECT_EQ(found, child);
    EXPECT_EQ(fs::path(bundle).filename(), "sleep");

    EXPECT_TRUE(KillProcess(child));
    int32_t status = 0;
    // The child has to be collected here, so that the next search finds no child at all.
    EXPECT_EQ(Zentrova::Platform::WaitChild(child, 5000, &status), 1);
    EXPECT_EQ(status, 128 + SIGKILL);

    // With no child left the search goes through all three rounds, 3 x 250 = 750 ms; the limit of
    // 700 leaves some room for the clock.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FindChildProcessOf(Zentrova::Platform::CurrentProcessId(), &found, &bundle));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST(ProcessHelpers, IdsBelowOneAreNeverSignalled) {
    // Signalled, 0 would reach this process group and -1 every process there is.
    EXPECT_TRUE(KillProcess(0));
    EXPECT_TRUE(KillProcess(-1));
    EXPECT_FALSE(BringProcessToFront(0));
    EXPECT_FALSE(BringProcessToFront(-7));
}

TEST(ProcessHelpers, NoDisplayNoFront) {
    const char* display = std::getenv("DISPLAY");
    // Copied before the variable is removed, because the pointer from getenv may not outlast a
    // change of the environment.
    const std::string saved = display != nullptr ? display : "";
    ::unsetenv("DISPLAY");
    // The test's own process has a valid id and is running, so the false can only come from
    // raising the windows.
    EXPECT_FALSE(BringProcessToFront(Zentrova::Platform::CurrentProcessId()));
    // A variable that was not set stays unset; an empty DISPLAY would not be the same thing.
    if (display != nullptr) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    }
}

TEST(JsonHelpers, InsertBooleanAppendsOrReplaces) {
    json::Object object;
    object["a"] = json::Number(1);
    EXPECT_TRUE(JsonInsertBoolean(object, "b", true));
    EXPECT_TRUE(JsonInsertBoolean(object, "b", false));
    // "a" and a single "b": the second insert replaced the value instead of adding a member.
    EXPECT_EQ(object.Size(), 2u);
    EXPECT_FALSE(json::json_cast<json::Boolean>(object["b"]).Value());
    EXPECT_EQ(GetSystemFolder(), "/usr");
    EXPECT_TRUE(IsSecondLogonAvailable());
}

}  // namespace
}  // namespace Duvaz
