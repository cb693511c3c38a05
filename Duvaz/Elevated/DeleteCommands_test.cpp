#include "Duvaz/Elevated/DeleteCommands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "Duvaz/Elevated/ElevatedTestSupport.h"
#include "Duvaz/Json/Json.h"
#include "System/File/File.h"

namespace Duvaz::Admin {
namespace {

using ElevatedTesting::FakeHome;
using ElevatedTesting::ListTree;
using ElevatedTesting::MakeTree;
using ElevatedTesting::ScratchFolder;
namespace fs = std::filesystem;

// Deletions pass through here: every path is recorded; entries named "stuck" fail; with
// g_recordOnly nothing is deleted at all.
std::vector<std::string> g_calls;
bool g_recordOnly = false;

bool Stuck(const char* path) { return fs::path(path).filename() == "stuck"; }

bool RecordDelete(const Zentrova::File::StackRef& stack, const char* path) {
    g_calls.push_back(path);
    return !Stuck(path) && (g_recordOnly || Zentrova::File::DeleteFileOn(stack, path));
}

bool RecordRemove(const Zentrova::File::StackRef& stack, const char* path) {
    g_calls.push_back(path);
    return !Stuck(path) && (g_recordOnly || Zentrova::File::RemoveDirectoryOnStack(stack, path));
}

bool RecordClear(const char*) { return true; }

const DeletionActions kRecorder = {&RecordDelete, &RecordRemove, &RecordClear};

// The command of a JSON member object, with "{R}" standing for the scratch root and "{H}" for home.
RemoteCommandPtr Build(const std::string& name, std::string members, const std::string& root,
                       const std::string& home) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{R}", root}, {"{H}", home}}) {
        for (size_t at = members.find(mark); at != std::string::npos; at = members.find(mark)) {
            members.replace(at, mark.size(), value);
        }
    }
    JsonDocument body("{\"" + name + "\": " + members + "}");
    EXPECT_TRUE(body.IsValid()) << members;
    return RemoteCommandPtr(CreateRemoteCommand(body.GetObject()));
}

class DeleteCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ElevatedTesting::LogFolder();
        g_calls.clear();
        g_recordOnly = false;
        SetDeletionActions(&kRecorder);
        fs::create_directories(home_ / "Desktop");
    }
    void TearDown() override { SetDeletionActions(nullptr); }

    FakeHome home_;
    ScratchFolder scratch_;
};

TEST_F(DeleteCommandsTest, DeletesAsEachFormSays) {
    const struct {
        const char* what;
        std::vector<std::string> tree;
        const char* command;
        const char* members;
        bool result;
        std::set<std::string> left;
    } cases[] = {
        {"a folder with all it holds", {"t/", "t/a", "t/s/", "t/s/b", "u"}, "delete_folder",
         R"({"folder_path": "{R}/t"})", true, {"u"}},
        {"a folder that is gone", {"u"}, "delete_folder", R"({"folder_path": "{R}/t"})", true, {"u"}},
        {"a single file", {"f", "g"}, "delete_file", R"({"file_name": "{R}/f"})", true, {"g"}},
        {"a single file that is gone", {"g"}, "delete_file", R"({"file_name": "{R}/f"})", true, {"g"}},
        {"a folder named as a file", {"d/"}, "delete_file", R"({"file_name": "{R}/d"})", false, {"d/"}},
        {"an exclusion keeps itself, not its siblings",
         {"t/", "t/Data/", "t/Data/Saves/", "t/Data/Saves/s1", "t/Data/Sav/", "t/Data/Sav/x", "t/Data/SavesBackup/",
          "t/Data/SavesBackup/y", "t/Data/other", "t/top"},
         "delete_folder", R"({"root": "{R}", "relative_paths": ["t/Data"], "exclusions": ["t/data/saves/"]})", true,
         {"t/", "t/Data/", "t/Data/Saves/", "t/Data/Saves/s1", "t/top"}},
        {"a folder above an exclusion is not entered",
         {"t/", "t/Data/", "t/Data/Saves/", "t/Data/Saves/s1", "t/Data/other", "t/top"}, "delete_folder",
         R"({"folder_path": "{R}/t", "exclusions": ["{R}/T/Data/Saves"]})", true,
         {"t/", "t/Data/", "t/Data/Saves/", "t/Data/Saves/s1", "t/Data/other"}},
        {"a relative path names an excluded item", {"keep/", "keep/f", "other"}, "delete_folder",
         R"({"root": "{R}", "relative_paths": ["keep"], "exclusions": ["keep"]})", true, {"other"}},
        {"wildcards match in their folder only",
         {"a.log", "b.txt", "x.log/", "x.log/in", "sub/", "sub/c.log", "Upper.Log"}, "delete_folder",
         R"({"root": "{R}", "relative_paths": ["*.LOG"]})", true, {"b.txt", "sub/", "sub/c.log"}},
        {"a folder stops at the first path that fails", {"a", "stuck", "c"}, "delete_folder",
         R"({"root": "{R}", "relative_paths": ["a", "stuck", "c"]})", false, {"stuck", "c"}},
        {"files are all tried and any failure counts", {"a", "stuck", "c"}, "delete_file",
         R"({"root": "{R}", "relative_paths": ["a", "stuck", "c"]})", false, {"stuck"}},
        {"a root that became empty goes", {"only/", "only/f", "only/g/"}, "delete_file",
         R"({"root": "{R}/only", "relative_path": "f"})", true, {}},
        {"a root name with the install path", {"x", "y"}, "delete_folder",
         R"({"root": "%game%", "install_path": "{R}", "relative_paths": ["x"], "relative_path": "y"})", true, {}},
        {"no relative paths", {"x"}, "delete_folder", R"({"root": "{R}"})", false, {"x"}},
        {"an empty folder path reads no root form", {"x"}, "delete_folder",
         R"({"folder_path": "", "root": "{R}", "relative_path": "x"})", false, {"x"}},
        {"a root name nothing stands for", {"x"}, "delete_file", R"({"root": "%nosuch%", "relative_path": "x"})",
         false, {"x"}},
    };
    for (const auto& c : cases) {
        ScratchFolder root;
        MakeTree(root.Path(), c.tree);
        RemoteCommandPtr command = Build(c.command, c.members, root.Path(), home_.Path());
        ASSERT_TRUE(command) << c.what;
        EXPECT_EQ(command->Execute(), c.result) << c.what;
        std::set<std::string> left = fs::exists(root.Path()) ? ListTree(root.Path()) : std::set<std::string>{};
        EXPECT_EQ(left, c.left) << c.what;
    }
}

TEST_F(DeleteCommandsTest, NeverReachesTheMachinesOrTheUsersFolders) {
    g_recordOnly = true;
    const struct {
        const char* command;
        const char* members;
    } refused[] = {
        {"delete_folder", R"({"folder_path": "/"})"},
        {"delete_folder", R"({"folder_path": "/usr"})"},
        {"delete_folder", R"({"folder_path": "/etc/../usr/share"})"},
        {"delete_file", R"({"file_name": "/etc/passwd"})"},
        {"delete_folder", R"({"folder_path": "{H}"})"},
        {"delete_folder", R"({"folder_path": "{H}/Desktop/"})"},
        {"delete_folder", R"({"folder_path": "{H}/.."})"},
        {"delete_folder", R"({"root": "%desktop%", "relative_path": ""})"},
        {"delete_folder", R"({"root": "{H}", "relative_paths": ["*"]})"},
        {"delete_folder", R"({"root": "{R}", "relative_paths": ["../../../../../../.."]})"},
        {"delete_file", R"({"root": "/", "relative_path": "etc/passwd"})"},
        {"delete_folder", R"({"root": "/usr", "relative_path": "share"})"},
    };
    for (const auto& c : refused) {
        RemoteCommandPtr command = Build(c.command, c.members, scratch_.Path(), home_.Path());
        ASSERT_TRUE(command) << c.members;
        EXPECT_FALSE(command->Execute()) << c.members;
        EXPECT_EQ(g_calls, std::vector<std::string>{}) << c.members;
        g_calls.clear();
    }
}

TEST_F(DeleteCommandsTest, RemovesTheDesktopLinksIntoTheDeletedTree) {
    const std::string desktop = home_ / "Desktop";
    MakeTree(scratch_.Path(), {"game/", "game/run", "other/", "other/keep"});
    fs::create_symlink(scratch_ / "game/run", desktop + "/Game");
    fs::create_directory_symlink(scratch_ / "other", desktop + "/Other");
    fs::create_symlink("/opt/duvaz-nothing", desktop + "/Dangling");
    std::ofstream(desktop + "/Game.desktop") << "[Desktop Entry]\nX-Duvaz-Target=" << scratch_ / "game" << "\n";

    RemoteCommandPtr command =
        Build("delete_folder", R"({"root": "{R}", "relative_path": "game"})", scratch_.Path(), home_.Path());
    EXPECT_TRUE(command->Execute());
    auto* folder = dynamic_cast<DeleteFolderCommand*>(command.Get());
    EXPECT_EQ(folder->FoundLinks().size(), 3u);  // Game, Game.desktop and Other point into the root
    EXPECT_EQ(ListTree(desktop), (std::set<std::string>{"Dangling", "Other"}));
    EXPECT_EQ(ListTree(scratch_.Path()), (std::set<std::string>{"other/", "other/keep"}));

    // A link that cannot be removed fails the command, as root too; the desktop itself stays.
    MakeTree(scratch_.Path(), {"game2/"});
    fs::create_directory_symlink(scratch_ / "game2", desktop + "/stuck");
    fs::remove(desktop + "/Other");
    fs::remove(desktop + "/Dangling");
    RemoteCommandPtr second =
        Build("delete_folder", R"({"root": "{R}", "relative_path": "game2"})", scratch_.Path(), home_.Path());
    EXPECT_FALSE(second->Execute());
    EXPECT_TRUE(fs::is_symlink(desktop + "/stuck"));
    fs::remove(desktop + "/stuck");
    fs::remove(desktop + "/Other");
    fs::create_symlink(scratch_ / "other/keep", desktop + "/Keep");
    RemoteCommandPtr third =
        Build("delete_folder", R"({"root": "{R}", "relative_path": "other"})", scratch_.Path(), home_.Path());
    EXPECT_TRUE(third->Execute());
    EXPECT_TRUE(fs::is_directory(desktop));
    EXPECT_EQ(ListTree(desktop), std::set<std::string>{});
}

TEST_F(DeleteCommandsTest, LinksInATreeAreDeletedNotFollowed) {
    MakeTree(scratch_.Path(), {"game/", "outside/", "outside/keep"});
    fs::create_directory_symlink(scratch_ / "outside", scratch_ / "game/into-outside");
    fs::create_directory_symlink("/etc", scratch_ / "game/etc");
    RemoteCommandPtr tree = Build("delete_folder", R"({"folder_path": "{R}/game"})", scratch_.Path(), home_.Path());
    EXPECT_TRUE(tree->Execute());
    EXPECT_EQ(ListTree(scratch_.Path()), (std::set<std::string>{"outside/", "outside/keep"}));
    // A link named itself is the entry deleted.
    fs::create_directory_symlink(scratch_ / "outside", scratch_ / "alias");
    RemoteCommandPtr link = Build("delete_folder", R"({"folder_path": "{R}/alias"})", scratch_.Path(), home_.Path());
    EXPECT_TRUE(link->Execute());
    EXPECT_EQ(ListTree(scratch_.Path()), (std::set<std::string>{"outside/", "outside/keep"}));
}

TEST(ShortcutHooks, RecogniseTheLinksCreateLinkMakes) {
    ScratchFolder scratch;
    fs::create_symlink("relative/target", scratch / "link");
    std::ofstream(scratch / "a.desktop") << "[Desktop Entry]\nX-Duvaz-Target=/opt/game\n";
    std::ofstream(scratch / "b.desktop") << "[Desktop Entry]\nExec=/bin/x\n";
    std::ofstream(scratch / "plain") << "x";
    std::string target;
    EXPECT_TRUE(IsShortcutFile(scratch / "link"));
    EXPECT_TRUE(ReadShortcutTarget(scratch / "link", &target));
    EXPECT_EQ(target, scratch / "relative/target");
    EXPECT_TRUE(IsShortcutFile(scratch / "a.desktop"));
    EXPECT_TRUE(ReadShortcutTarget(scratch / "a.desktop", &target));
    EXPECT_EQ(target, "/opt/game");
    EXPECT_FALSE(ReadShortcutTarget(scratch / "b.desktop", &target));
    EXPECT_FALSE(IsShortcutFile(scratch / "plain"));
    EXPECT_FALSE(IsShortcutFile(scratch / "missing"));
}

}  // namespace
}  // namespace Duvaz::Admin
