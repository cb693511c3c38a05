// Tree listings, merges and leftover deletions on a scratch tree beside a sentinel tree.
#include "Duvaz/AgentInstaller/Source/Operations/FolderTreeWalks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Duvaz/AgentInstaller/Source/Operations/OperationsTestSupport.h"

namespace {

namespace fs = std::filesystem;
using InstallerTesting::OperationsTest;
using InstallerTesting::TreeOf;
using Zentrova::Streaming::Testing::WriteWhole;
using Names = std::vector<std::string>;

// Adds a four-level nest with one file in each folder, so the depth at which a walk stops shows in
// which files it reached.
class FolderTreeWalksTest : public OperationsTest {
protected:
    // game/a.temp, game/A/b.temp, game/A/B/c.temp, game/A/B/C/d.temp
    void MakeNest() {
        fs::create_directories(Path("game/A/B/C"));
        WriteWhole(Path("game/a.temp"), "a");
        WriteWhole(Path("game/A/b.temp"), "b");
        WriteWhole(Path("game/A/B/c.temp"), "c");
        WriteWhole(Path("game/A/B/C/d.temp"), "d");
    }
    // Lets an expected tree be written in any order before it is compared with what TreeOf
    // returns.
    static Names Sorted(Names names) {
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FolderTreeWalksTest, ListingsToADepth) {
    MakeNest();
    const std::string game = Installer("game");
    struct Case {
        int32_t depth;
        bool complete;
        Names files;
        Names folders;
    };
    // The start folder counts as a level. Depth 2 walks game and A, so A\B is listed but its
    // c.temp is not; game, A, B and C together need 4.
    const Case cases[] = {
        {0, false, {}, {}},
        {1, false, {game + "\\a.temp"}, {game + "\\A"}},
        {2, false, {game + "\\a.temp", game + "\\A\\b.temp"}, {game + "\\A", game + "\\A\\B"}},
        {4, true,
         {game + "\\a.temp", game + "\\A\\b.temp", game + "\\A\\B\\c.temp", game + "\\A\\B\\C\\d.temp"},
         {game + "\\A", game + "\\A\\B", game + "\\A\\B\\C"}},
    };
    for (const Case& c : cases) {
        Names files;
        Names folders;
        EXPECT_EQ(CollectFolderTree(game, files, folders, c.depth), c.complete) << c.depth;
        // Compared in order, unsorted: each folder of the nest holds at most one file and one
        // folder, so the order does not hang on how the system enumerates entries.
        EXPECT_EQ(files, c.files) << c.depth;
        EXPECT_EQ(folders, c.folders) << c.depth;
    }
    Names files;
    Names folders;
    // The trailing backslash must not be doubled in the listed path.
    EXPECT_TRUE(CollectFolderTree(game + "\\A\\B\\C\\", files, folders, 1)) << "no sub-folder: complete";
    EXPECT_EQ(files, (Names{game + "\\A\\B\\C\\d.temp"}));
}

TEST_F(FolderTreeWalksTest, LeftoversByExactExtension) {
    // The folder matches by its own name, so x.txt goes with it although its extension differs.
    fs::create_directories(Path("game/Old.Trash/Inner"));
    WriteWhole(Path("game/Old.Trash/Inner/x.txt"), "x");
    WriteWhole(Path("game/file.Trash"), "t");
    WriteWhole(Path("game/file.trash"), "lower");
    WriteWhole(Path("game/Trash"), "no extension");
    WriteWhole(Path("game/keep.txt"), "keep");
    // A folder whose extension is not the given one is still walked: deep.Trash goes and Sub.d
    // stays, empty.
    fs::create_directories(Path("game/Sub.d"));
    WriteWhole(Path("game/Sub.d/deep.Trash"), "deep");
    // Links are entries: deleted themselves, never walked or followed.
    fs::create_directories(Path("outside/leftovers.Trash"));
    WriteWhole(Path("outside/leftovers.Trash/y.Trash"), "y");
    // Were this link followed, the walk would find leftovers.Trash behind it; its own name has no
    // extension, so the link stays.
    fs::create_symlink(Path("outside"), Path("game/outlink"));
    // This link matches by its own name: the link is deleted and the folder it points at keeps its
    // contents.
    fs::create_symlink(Path("outside/leftovers.Trash"), Path("game/linked.Trash"));
    // Takes a new reference copy, because this test has just added to the outside tree that the
    // fixture compares at its end.
    sentinel_ = TreeOf(Path("outside"));
    EXPECT_EQ(DeleteItemsWithExtension(Installer("game"), "Trash", 6).code, kInstallerSuccess);
    EXPECT_EQ(TreeOf(Path("game")), Sorted({"Sub.d/", "Trash=no extension", "file.trash=lower", "keep.txt=keep",
                                            "outlink->" + Path("outside")}));
}

TEST_F(FolderTreeWalksTest, ShallowerItemsGoWhenTheTreeIsDeeperThanTheDepth) {
    MakeNest();
    // Depth 2 lists a.temp and A/b.temp, which go; the two files further down are out of reach
    // although the call still succeeds.
    DeleteItemsWithExtension(Installer("game"), "temp", 2);
    EXPECT_EQ(TreeOf(Path("game")), Sorted({"A/", "A/B/", "A/B/C/", "A/B/C/d.temp=d", "A/B/c.temp=c"}));
    // Depth 6 covers all four levels. No folder is removed, even though they are now empty.
    DeleteFilesWithExtension(Installer("game"), "temp", 6);
    EXPECT_EQ(TreeOf(Path("game")), Sorted({"A/", "A/B/", "A/B/C/"}));
}

TEST_F(FolderTreeWalksTest, TreesTheDeletionsRefuse) {
    const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/root";
    // "game" is refused as relative and "/tmp" as a top-level folder; "/usr/share" has two
    // slashes, so that count does not stop it and the later checks must.
    for (const std::string& folder : {std::string(""), std::string("/"), std::string("\\"), std::string("game"),
                                      std::string("/tmp"), std::string("/usr/share"), home, Path("config"),
                                      Path("")}) {
        EXPECT_FALSE(IsDeletableTree(folder)) << folder;
    }
    EXPECT_TRUE(IsDeletableTree(Installer("game")));
    // A folder below the preferences folder may be walked, while the preferences folder itself is
    // refused above.
    EXPECT_TRUE(IsDeletableTree(Path("config/Zentrova")));
    // A refused tree is left alone: the scratch folder holds the temporary and preferences folders.
    WriteWhole(Path("config/left.temp"), "left");
    // Without the refusal, depth 6 would reach config/left.temp and its extension would match.
    DeleteItemsWithExtension(Installer(""), "temp", 6);
    EXPECT_TRUE(fs::exists(Path("config/left.temp")));
}

TEST_F(FolderTreeWalksTest, MergesKeepingOrReplacingFiles) {
    fs::create_directories(Path("game/From/Sub"));
    fs::create_directories(Path("game/To"));
    WriteWhole(Path("game/From/both.txt"), "new");
    WriteWhole(Path("game/From/Sub/only.txt"), "only");
    WriteWhole(Path("game/To/both.txt"), "old");
    EXPECT_EQ(MergeFolderTree(Installer("game\\From"), Installer("game\\To"), true).code, kInstallerSuccess);
    // The source's both.txt was deleted in favour of the old one, which left From empty, so From
    // is gone as well.
    EXPECT_EQ(TreeOf(Path("game")), Sorted({"To/", "To/Sub/", "To/Sub/only.txt=only", "To/both.txt=old"}));

    fs::create_directories(Path("game/From"));
    WriteWhole(Path("game/From/both.txt"), "newer");
    // This time both.txt exists on both sides and nothing deletes the source's copy, so the move
    // itself has to fail.
    const InstallerStatus replaced = MergeFolderTree(Installer("game\\From"), Installer("game\\To"), false);
    // A move never replaces a file: the target stays, the source too, and a warning says so.
    EXPECT_EQ(replaced.code, kInstallerWarning);
    EXPECT_EQ(replaced.message, "<CouldntCreateFile" + Path("game/To/both.txt") + ">");
    EXPECT_TRUE(fs::exists(Path("game/From/both.txt"))) << "a folder that is not empty stays";

    const InstallerStatus missing = MergeFolderTree(Installer("game\\Absent"), Installer("game\\To"), true);
    EXPECT_EQ(missing.code, kInstallerError);
    EXPECT_EQ(missing.errorId, 108);
    // The text names the destination, although it is the source that could not be listed.
    EXPECT_EQ(missing.message, "<CouldntCreateFolder" + Path("game/To") + ">");
}

}  // namespace
