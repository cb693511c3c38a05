/*
 * Exercises the platform file layer against real files: access checks, letter-case lookups,
 * truncating opens, unique and unnamed files, and range copies. Each test works in its own folder
 * from MakeTemporaryFolder and removes it at the end, so the tests share no files. The layer's
 * calls are what is checked, while plain streams and system calls set the scene and look at the
 * results independently of it. A failed ASSERT leaves the test at once and so skips the removal.
 */
#include "System/Platform/File.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "System/Platform/Folders.h"

namespace Zentrova::Platform {
namespace {

TEST(PlatformFile, CanAccessAsksTheSystemForEveryKindGiven) {
    std::string root;
    ASSERT_TRUE(MakeTemporaryFolder("zplatform-", &root));
    const auto make = [&](const char* name, mode_t mode) {
        const std::string path = root + "/" + name;
        // The stream is a temporary, so the byte is written and the file closed before chmod sets
        // the exact mode, which the creation mask does not touch.
        std::ofstream(path) << "x";
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string plain = make("Plain", 0644);
    const std::string tool = make("tool", 0755);
    const std::string locked = make("locked", 0000);
    // Root may read a file whatever its mode bits say, so the answer expected for the 0000 file
    // depends on who runs the test.
    const bool superuser = ::geteuid() == 0;

    // An access of 0 asks only whether the path exists. Kinds given together must all be granted:
    // Plain at 0644 is readable but not runnable, so the pair is false, for root too, since
    // running needs at least one execute bit.
    const struct {
        std::string path;
        uint32_t access;
        bool expected;
    } cases[] = {
        {plain, 0, true},
        {plain, kAccessReadable | kAccessWritable, true},
        {plain, kAccessReadable | kAccessRunnable, false},
        {tool, kAccessReadable | kAccessWritable | kAccessRunnable, true},
        {root + "/PLAIN", kAccessReadable, true},  // letter case is resolved first
        {locked, kAccessReadable, superuser},
        {root + "/missing", 0, false},
        {"", kAccessReadable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.access));
        EXPECT_EQ(CanAccess(c.path.c_str(), c.access), c.expected);
    }
    // Null stands outside the table because the table's std::string cannot be made from a null
    // pointer.
    EXPECT_FALSE(CanAccess(nullptr, 0));
    std::filesystem::remove_all(root);
}

// Inside a listing scope a folder is listed once: the letter-case lookups that follow use that
// listing, kept up to date by this layer's own creations, moves and deletes.
TEST(PlatformFile, AListingScopeListsAFolderOnceAndFollowsTheLayersOwnChanges) {
    std::string root;
    ASSERT_TRUE(MakeTemporaryFolder("zplatform-", &root));
    const std::string sub = root + "/sub";
    std::filesystem::create_directories(sub);
    std::ofstream(sub + "/Data.bin") << "x";
    {
        FolderListingScope scope;
        // The first lookup lists sub, so the scope knows what is on disk at this moment.
        EXPECT_EQ(ResolveCase((sub + "/DATA.BIN").c_str()), sub + "/Data.bin");
        // Made behind the layer's back after the listing: not seen in this scope.
        std::ofstream(sub + "/Behind.txt") << "x";
        // A name that matches nothing comes back spelled as it was asked for, so getting
        // behind.txt instead of Behind.txt shows that the folder was not listed again.
        EXPECT_EQ(ResolveCase((sub + "/behind.txt").c_str()), sub + "/behind.txt");

        // Created through the layer, so the scope's listing gains New.txt, unlike the file made
        // with a stream above.
        const int fd = OpenFile((sub + "/New.txt").c_str(), kOpenWrite | kOpenCreate, 0644);
        ASSERT_GE(fd, 0);
        CloseFile(fd);
        EXPECT_EQ(ResolveCase((sub + "/NEW.TXT").c_str()), sub + "/New.txt");
        // The source is given in another letter case and is still found. The listing must both
        // lose New.txt and gain Moved.txt, which the next two lookups check separately.
        ASSERT_TRUE(RenamePath((sub + "/new.txt").c_str(), (sub + "/Moved.txt").c_str()));
        EXPECT_EQ(ResolveCase((sub + "/NEW.TXT").c_str()), sub + "/NEW.TXT");
        EXPECT_EQ(ResolveCase((sub + "/MOVED.TXT").c_str()), sub + "/Moved.txt");
        // A rename that keeps what stands (in any letter case) and goes to a free name like the others.
        errno = 0;
        // data.BIN is held to be taken because Data.bin stands there. The size of 1 checked below
        // shows that its byte survived.
        EXPECT_FALSE(RenameToNewPath((sub + "/Moved.txt").c_str(), (sub + "/data.BIN").c_str()));
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(std::filesystem::file_size(sub + "/Data.bin"), 1u);
        ASSERT_TRUE(RenameToNewPath((sub + "/moved.txt").c_str(), (sub + "/Again.txt").c_str()));
        EXPECT_EQ(ResolveCase((sub + "/MOVED.TXT").c_str()), sub + "/MOVED.TXT");
        EXPECT_EQ(ResolveCase((sub + "/AGAIN.TXT").c_str()), sub + "/Again.txt");
        // Brings Moved.txt back so that the delete has a listed name to remove, again asked for in
        // another letter case.
        ASSERT_TRUE(RenamePath((sub + "/again.txt").c_str(), (sub + "/Moved.txt").c_str()));
        ASSERT_TRUE(UnlinkPath((sub + "/moved.txt").c_str()));
        EXPECT_EQ(ResolveCase((sub + "/MOVED.TXT").c_str()), sub + "/MOVED.TXT");

        ASSERT_TRUE(MakeFolder((sub + "/Inner").c_str(), 0755));
        // Folder names inside the path are resolved too, even when the last part does not exist:
        // INNER becomes Inner and x stays as given.
        EXPECT_EQ(ResolveCase((sub + "/INNER/x").c_str()), sub + "/Inner/x");
        const int inner = OpenFile((sub + "/Inner/A.txt").c_str(), kOpenWrite | kOpenCreate, 0644);
        ASSERT_GE(inner, 0);
        CloseFile(inner);
        EXPECT_EQ(ResolveCase((sub + "/inner/a.TXT").c_str()), sub + "/Inner/A.txt");
        // A folder moved away takes its listing with it: the new one of that name is empty.
        ASSERT_TRUE(RenamePath((sub + "/Inner").c_str(), (sub + "/Aside").c_str()));
        ASSERT_TRUE(MakeFolder((sub + "/Inner").c_str(), 0755));
        EXPECT_EQ(ResolveCase((sub + "/Inner/a.txt").c_str()), sub + "/Inner/a.txt");
        // The moved folder still answers for its file under the new name, so the rename loses
        // nothing that was in it.
        EXPECT_EQ(ResolveCase((sub + "/ASIDE/a.txt").c_str()), sub + "/Aside/A.txt");
    }
    // Without a scope every lookup lists again.
    EXPECT_EQ(ResolveCase((sub + "/behind.txt").c_str()), sub + "/Behind.txt");
    std::filesystem::remove_all(root);
}

// A writer's truncation: what had bytes is emptied, an empty file only has its times marked, a new
// file is made, a link is followed to its file, and an exclusive create still refuses what stands.
TEST(PlatformFile, TruncatingOpensEmptyWhatHadBytesAndMarkTheTimesOfAnEmptyFile) {
    std::string root;
    ASSERT_TRUE(MakeTemporaryFolder("zplatform-", &root));
    const auto make = [&](const std::string& name, const std::string& bytes) {
        const std::string path = root + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        // An old fixed time lets a later check see that the times were marked, without waiting for
        // the clock to move.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), old, 0);
        return path;
    };
    const std::string full = make("full", "0123456789");
    const std::string empty = make("empty", "");
    const std::string target = make("target", "abc");
    ASSERT_EQ(::symlink(target.c_str(), (root + "/link").c_str()), 0);
    const uint32_t rewrite = kOpenWrite | kOpenCreate | kOpenTruncate;
    const struct {
        std::string path;
        uint32_t flags;
        bool opens;
        std::string sized;  // the file whose size and times are checked
    } cases[] = {
        {full, kOpenWrite | kOpenTruncate, true, full},
        {empty, rewrite, true, empty},
        {root + "/new", rewrite, true, root + "/new"},
        {root + "/link", rewrite, true, target},
        {root + "/FULL", rewrite | kOpenRead, true, full},  // letter case is resolved first
        {empty, rewrite | kOpenExclusive, false, empty},
        {root + "/missing/file", rewrite, false, ""},
    };
    // The rows run in order on the same files. The first has already emptied full when the FULL
    // row opens it, so that row tests the letter case and the added read flag, not the loss of
    // bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.flags));
        const int fd = OpenFile(c.path.c_str(), c.flags, 0644);
        EXPECT_EQ(fd >= 0, c.opens);
        // A refused open leaves nothing to measure, which is why the row with the missing folder
        // can leave sized empty.
        if (fd < 0) {
            continue;
        }
        CloseFile(fd);
        struct stat facts {};
        ASSERT_EQ(::stat(c.sized.c_str(), &facts), 0);
        EXPECT_EQ(facts.st_size, 0);
        // For the file that was empty from the start the size proves nothing; only a time later
        // than the old one shows that the open marked it.
        EXPECT_GT(facts.st_mtime, 1000000000);
    }
    // lstat looks at the link itself: truncating through it must not have put a regular file in
    // its place.
    struct stat link {};
    ASSERT_EQ(::lstat((root + "/link").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    std::filesystem::remove_all(root);
}

TEST(PlatformFile, AUniqueFileIsMadeWithItsRightsAndTheKernelCopiesRangesBetweenFiles) {
    std::string root;
    ASSERT_TRUE(MakeTemporaryFolder("zplatform-", &root));
    std::string first = root + "/Data.bin.copy-XXXXXX";
    // Both calls start from the same pattern, so different results show that each name was made
    // unique. The chosen name is written back into the string.
    std::string second = first;
    int target = CreateUniqueFile(&first, 0644);
    ASSERT_GE(target, 0);
    int other = CreateUniqueFile(&second, 0644);
    ASSERT_GE(other, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find("XXXXXX"), std::string::npos);
    struct stat facts {};
    ASSERT_EQ(::stat(first.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0644u);  // whatever the creation mask

    std::ofstream(root + "/source", std::ios::binary) << "0123456789abcdef";
    int source = OpenFile((root + "/source").c_str(), kOpenRead, 0);
    ASSERT_GE(source, 0);
    // Six bytes from offset 4 of the source go to offset 2 of the target. Both offsets move on by
    // the count copied: 4 + 6 = 10 and 2 + 6 = 8.
    int64_t from = 4;
    int64_t to = 2;
    long copied = CopyFileRange(source, &from, target, &to, 6);
    // The system may refuse a range copy between these files. That passes only when the error is
    // one that IsCopyRefusedError recognises.
    if (copied < 0) {
        EXPECT_TRUE(IsCopyRefusedError(FileErrno()));
    } else {
        EXPECT_EQ(copied, 6);
        EXPECT_EQ(from, 10);
        EXPECT_EQ(to, 8);
        // The target was empty, so its bytes 0 and 1 were never written and read as zeros; the
        // copied text starts at 2.
        char bytes[8] = {};
        EXPECT_EQ(ReadFile(target, bytes, sizeof(bytes), 0), 8);
        EXPECT_EQ(std::string(bytes + 2, 6), "456789");
    }
    EXPECT_TRUE(SyncFile(target));
    EXPECT_TRUE(SyncFolder(root.c_str()));
    CloseFile(source);
    CloseFile(target);
    CloseFile(other);
    std::filesystem::remove_all(root);
}

// A file without a name gets one only when it is whole, and never over a file in place.
TEST(PlatformFile, AnUnnamedFileIsNamedOnlyWhereNothingIs) {
    std::string root;
    ASSERT_TRUE(MakeTemporaryFolder("zplatform-", &root));
    const int fd = OpenUnnamedFile(root.c_str(), 0644);
    if (fd < 0) {
        // The skip below returns from the test, so the folder has to be removed first.
        std::filesystem::remove_all(root);
        GTEST_SKIP() << "the temporary folder's file system makes no unnamed files";
    }
    ASSERT_EQ(WriteFile(fd, "whole", 5, 0), 5);
    // The bytes are written, yet the folder has no entry: the file can be reached only through fd.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), std::filesystem::directory_iterator()), 0);
    std::ofstream(root + "/taken") << "kept";
    // The refused link does not use the file up: the same descriptor is then linked under a free
    // name.
    EXPECT_FALSE(LinkUnnamedFile(fd, (root + "/taken").c_str()));
    EXPECT_TRUE(LinkUnnamedFile(fd, (root + "/named").c_str()));
    // Closed only after the link, since a file without a name is gone once its last descriptor
    // closes.
    CloseFile(fd);
    std::ifstream taken(root + "/taken");
    std::ifstream named(root + "/named");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "kept");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(named), {}), "whole");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace Zentrova::Platform
