#include "Duvaz/Elevated/PathGuard.h"

#include <gtest/gtest.h>

#include "Duvaz/Elevated/ElevatedTestSupport.h"

namespace Duvaz::Admin {
namespace {

using ElevatedTesting::FakeHome;
using ElevatedTesting::MakeTree;
using ElevatedTesting::ScratchFolder;
namespace fs = std::filesystem;

class PathGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ElevatedTesting::LogFolder();
        MakeTree(game_.Path(), {"Data/", "Data/a.kvr", "Desktop/"});
        fs::create_directory_symlink("/etc", game_ / "Data/etc");
        fs::create_directories(home_ / "Desktop");
    }

    // The normalised path, or "refused".
    static std::string Check(const std::string& path, PathUse use, FinalLink final = FinalLink::kResolve) {
        std::string out;
        return CheckCommandPath("test", path, use, &out, final) ? out : "refused";
    }

    FakeHome home_;
    ScratchFolder game_;
};

TEST_F(PathGuardTest, RefusesTheSystemsFolders) {
    for (const std::string& path :
         {std::string("/"), std::string("/etc/x"), std::string("/usr/lib/x"), std::string("/ETC/passwd"),
          std::string("/bin"), std::string("/boot/grub"), std::string("/dev/null"), std::string("/lib64/x"),
          std::string("/proc/1"), std::string("/root/.ssh"), std::string("/sbin/init"), std::string("/sys/x"),
          std::string("\\usr\\bin\\x"), game_ / "../../../../../../../../etc/shadow", game_ / "Data/etc/x",
          game_ / "Data/./etc/../etc/passwd", std::string("relative/path"), std::string(""),
          std::string("C:\\Games")}) {
        EXPECT_EQ(Check(path, PathUse::kChange), "refused") << path;
        EXPECT_EQ(Check(path, PathUse::kTree), "refused") << path;
    }
}

TEST_F(PathGuardTest, NormalisesTheGamesFolders) {
    const std::string data = game_ / "Data";
    EXPECT_EQ(Check(game_ / "Data", PathUse::kTree), data);
    EXPECT_EQ(Check(game_ / "data/./A.KVR", PathUse::kChange), data + "/a.kvr");  // letter case as on disk
    EXPECT_EQ(Check(game_ / "Data/new/../new2/", PathUse::kChange), data + "/new2");
    EXPECT_EQ(Check("\\" + (game_ / "Data").substr(1), PathUse::kChange), data);
    // A link as the last component stays itself when the command works on the link.
    EXPECT_EQ(Check(game_ / "Data/etc", PathUse::kTree, FinalLink::kKeep), data + "/etc");
    EXPECT_EQ(Check(game_ / "Data/etc", PathUse::kTree), "refused");
    // A link that leads through the system's folders is followed to where it ends.
    fs::create_symlink(game_ / "Data", game_ / "alias");
    EXPECT_EQ(Check(game_ / "alias/a.kvr", PathUse::kChange), data + "/a.kvr");
}

TEST_F(PathGuardTest, KeepsHomesAndUserFoldersFromTreeChanges) {
    const std::string desktop = home_ / "Desktop";
    EXPECT_EQ(Check(desktop, PathUse::kChange), desktop);
    EXPECT_EQ(Check(desktop + "/Game.desktop", PathUse::kTree), desktop + "/Game.desktop");
    for (const std::string& path : {desktop, home_.Path(), fs::path(home_.Path()).parent_path().string(),
                                    home_ / ".config", home_ / ".local", home_ / ".local/share",
                                    home_ / "Documents", home_ / ".cache", home_ / ".local/share/Zentrova/Shared"}) {
        EXPECT_EQ(Check(path, PathUse::kTree), "refused") << path;
        EXPECT_EQ(Check(path, PathUse::kTree, FinalLink::kKeep), "refused") << path;
    }
    EXPECT_TRUE(IsProtectedFolder(desktop));
    EXPECT_FALSE(IsProtectedFolder(game_.Path()));
    EXPECT_TRUE(IsSameOrBelow("/a/b", "/a"));
    EXPECT_FALSE(IsSameOrBelow("/ab", "/a"));
}

}  // namespace
}  // namespace Duvaz::Admin
