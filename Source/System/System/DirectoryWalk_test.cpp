/*
 * Runs the walk callbacks through the real File::ProcessDir on a small tree built afresh under
 * /tmp for each test. The tree holds a file, nested folders and a symbolic link to a folder
 * outside it, so collecting shows how links are reported and deleting shows that their targets
 * survive.
 */
#include "System/System/DirectoryWalk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "System/File/File.h"

namespace Zentrova::System {
namespace {

class DirectoryWalk : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array, and
        // root_ is taken from it only afterwards.
        char pattern[] = "/tmp/zentrova-walk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = std::string(pattern) + "/";
        ASSERT_EQ(mkdir((root_ + "tree").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "tree/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "tree/sub/deeper").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "outside").c_str(), 0755), 0);
        Touch("tree/a.txt");
        Touch("tree/sub/b.bin");
        Touch("tree/sub/deeper/c");
        Touch("outside/keep");
        ASSERT_EQ(symlink((root_ + "outside").c_str(), (root_ + "tree/link").c_str()), 0);
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
    void Touch(const std::string& name) { std::ofstream(root_ + name) << "x"; }
    bool Exists(const std::string& name) {
        struct stat info {};
        // lstat looks at the link itself; stat would follow tree/link and report on the outside
        // folder instead.
        return lstat((root_ + name).c_str(), &info) == 0;
    }
    std::string root_;
};

TEST_F(DirectoryWalk, CollectsNamesAndKinds) {
    std::vector<std::string> names;
    NameCollector collector{&names, nullptr};
    ASSERT_TRUE(File::ProcessDir((root_ + "tree/").c_str(), &collector, &CollectEntry, true));
    // Directory order is not defined, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "link", "sub"}));

    std::map<std::string, bool> kinds;
    ASSERT_TRUE(File::ProcessDir((root_ + "tree/").c_str(), &kinds, &CollectEntryWithKind, true));
    EXPECT_EQ(kinds, (std::map<std::string, bool>{{"a.txt", false}, {"link", false}, {"sub", true}}));

    // With a routine the entries go to it, and its false stops the walk.
    static int calls;
    calls = 0;
    // The first call returns true (1 < 2) and the second false (2 < 2), so two of the three
    // entries are seen. A plain function pointer needs a lambda without captures, which is why
    // calls is static.
    NameCollector stopping{&names, [](const File::DirEntry*) { return ++calls < 2; }};
    EXPECT_FALSE(File::ProcessDir((root_ + "tree/").c_str(), &stopping, &CollectEntry, true));
    EXPECT_EQ(calls, 2);
}

TEST_F(DirectoryWalk, DeletesTheTreeButNotWhatLinksPointAt) {
    DeleteWalk walk;
    ASSERT_TRUE(File::ProcessDir((root_ + "tree/").c_str(), &walk, &DeleteEntry, true));
    EXPECT_TRUE(walk.success);
    // The walk hands over only what is inside the folder, so the starting folder itself stays.
    EXPECT_TRUE(Exists("tree"));
    EXPECT_FALSE(Exists("tree/a.txt"));
    EXPECT_FALSE(Exists("tree/sub"));
    EXPECT_FALSE(Exists("tree/link"));
    EXPECT_TRUE(Exists("outside/keep"));
}

TEST_F(DirectoryWalk, ReadOnlyFilesGoWhenAskedAndFailuresAreCounted) {
    Touch("tree/sub/locked");
    ASSERT_TRUE(File::SetAttributes((root_ + "tree/sub/locked").c_str(), File::kAttributeReadOnly));
    DeleteWalk walk{true, true};
    ASSERT_TRUE(File::ProcessDir((root_ + "tree/").c_str(), &walk, &DeleteEntry, true));
    EXPECT_TRUE(walk.success);
    EXPECT_FALSE(Exists("tree/sub"));

    // An entry that vanished before its turn fails its step; the walk still goes on.
    const std::string tree = root_ + "tree";
    // This folder has no trailing slash, so EntryPath adds one and the path ends in tree/gone.
    File::DirEntry missing{tree.c_str(), "gone", &walk, 0};
    EXPECT_TRUE(DeleteEntry(&missing));
    EXPECT_FALSE(walk.success);
}

}  // namespace
}  // namespace Zentrova::System
