#include "System/Memory/SharedMemory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "System/Platform/Memory.h"

namespace Zentrova::Memory {
namespace {

// A segment name that no other test run shares.
std::string UniqueName(const char* tag) {
    char name[33];
    std::string base = std::string("/test/shared/") + tag;
    SharedMemoryCreateName(base.c_str(), int32_t(getpid()), name);
    return name;
}

TEST(SharedMemoryName, SameForEverySpellingOfThePath) {
    char a[33], b[33], c[33], d[33];
    SharedMemoryCreateName("/Data/Cache", 7, a);
    SharedMemoryCreateName("\\data\\cache", 7, b);
    SharedMemoryCreateName("/DATA\\Cache", 7, c);
    SharedMemoryCreateName("/Data/Cache", 8, d);
    EXPECT_STREQ(a, b);
    EXPECT_STREQ(a, c);
    EXPECT_STRNE(a, d);
    EXPECT_EQ(std::strlen(a), 32u);
    EXPECT_EQ(std::strspn(a, "0123456789ABCDEF"), 32u);
    // The digest of the folded text: a folding that maps every spelling to the same wrong text fails.
    EXPECT_STREQ(a, "254B33EA7D3E4965F6B8C5E6A9FB8A0B");  // MD5 of "/data/cache7"
    char empty[33];
    SharedMemoryCreateName("", 0, empty);  // MD5 of "0"
    EXPECT_STREQ(empty, "CFCD208495D565EF66E7DFF9F98764DA");
    char null[33];
    SharedMemoryCreateName(nullptr, 0, null);
    EXPECT_STREQ(null, empty);
    char negative[33];
    SharedMemoryCreateName("", -1, negative);  // MD5 of "-1"
    EXPECT_STREQ(negative, "6BB61E3B7BCE0931DA574D19D1D82C88");
}

TEST(SharedMemorySegment, CreateOpenShareAndUnlink) {
    const std::string name = UniqueName("share");
    SharedMemoryUnlink(name.c_str());

    SharedMemory* first = SharedMemoryOpen(name.c_str(), 10000);
    ASSERT_NE(first, nullptr);
    const size_t page = Platform::PageSize();
    EXPECT_EQ(SharedHeaderSize() % page, 0u);
    EXPECT_GE(SharedHeaderSize(), kSharedHeaderBytes);
    EXPECT_EQ(first->dataSize % page, 0u);
    EXPECT_GE(first->dataSize, 10000u);
    EXPECT_TRUE(first->name.empty());
    EXPECT_GE(first->fd, 0);
    // Owner-only access, whatever the umask.
    EXPECT_EQ(Platform::DescriptorSize(first->fd), int64_t(SharedHeaderSize() + 10000));
    std::string path = "/dev/shm/" + name;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::memcpy(first->header, "lock", 5);
    std::memcpy(first->data, "payload", 8);
    static_cast<char*>(first->data)[9999] = 'Z';

    // A second opener sees the same bytes, and a smaller request does not shrink the segment.
    SharedMemory* second = SharedMemoryOpen(name.c_str(), 100);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(static_cast<char*>(second->header), "lock");
    EXPECT_STREQ(static_cast<char*>(second->data), "payload");
    EXPECT_EQ(Platform::DescriptorSize(second->fd), int64_t(SharedHeaderSize() + 10000));
    EXPECT_EQ(static_cast<char*>(first->data)[9999], 'Z');
    static_cast<char*>(second->data)[1] = 'A';
    EXPECT_EQ(static_cast<char*>(first->data)[1], 'A');
    SharedMemoryClose(second);

    // Another process reaches it by name.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SharedMemory* other = SharedMemoryOpen(name.c_str(), 10000);
        bool same = other && std::strcmp(static_cast<char*>(other->data), "pAyload") == 0;
        if (other)
            static_cast<char*>(other->header)[0] = 'L';
        _exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(static_cast<char*>(first->header)[0], 'L');

    // Unlinking removes the name; the open mapping stays usable; a new open starts afresh.
    EXPECT_TRUE(SharedMemoryUnlink(name.c_str()));
    EXPECT_FALSE(SharedMemoryUnlink(name.c_str()));
    EXPECT_EQ(static_cast<char*>(first->data)[0], 'p');
    SharedMemory* fresh = SharedMemoryOpen(name.c_str(), 16);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(static_cast<char*>(fresh->data)[0], '\0');
    SharedMemoryClose(fresh);
    SharedMemoryClose(first);
    EXPECT_TRUE(SharedMemoryUnlink(("/" + name).c_str()));
    SharedMemoryClose(nullptr);
}

TEST(SharedMemorySegment, RefusesBadNamesAndSizes) {
    const char* bad[] = {nullptr, "", "/", "a/b", "..", "/..", "../escape", "x/../../etc"};
    for (const char* name : bad) {
        EXPECT_EQ(SharedMemoryOpen(name, 64), nullptr) << (name ? name : "(null)");
        EXPECT_FALSE(SharedMemoryUnlink(name));
    }
    EXPECT_EQ(SharedMemoryOpen(std::string(300, 'n').c_str(), 64), nullptr);
    const std::string name = UniqueName("zero");
    EXPECT_EQ(SharedMemoryOpen(name.c_str(), 0), nullptr);
    EXPECT_FALSE(SharedMemoryUnlink(name.c_str()));  // nothing was left behind
}

// A private segment is this user's alone: one that others may reach, or one of another size than
// asked, is never used.
TEST(SharedMemorySegment, PrivateSegmentsAreOwnerOnlyAndOfTheExactSize) {
    const std::string name = UniqueName("private");
    SharedMemoryUnlink(name.c_str());
    const std::string file = "/dev/shm/" + name;

    SharedMemory* first = SharedMemoryOpenPrivate(name.c_str(), 100);
    ASSERT_NE(first, nullptr);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(uint64_t(info.st_size), SharedHeaderSize() + 100);
    static_cast<char*>(first->data)[0] = 'x';

    SharedMemory* again = SharedMemoryOpenPrivate(name.c_str(), 100);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<char*>(again->data)[0], 'x');
    SharedMemoryClose(again);
    EXPECT_EQ(SharedMemoryOpenPrivate(name.c_str(), 99), nullptr);   // another size
    EXPECT_EQ(SharedMemoryOpenPrivate(name.c_str(), 4096), nullptr);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);                         // readable by the group
    EXPECT_EQ(SharedMemoryOpenPrivate(name.c_str(), 100), nullptr);
    ASSERT_EQ(chmod(file.c_str(), 0606), 0);
    EXPECT_EQ(SharedMemoryOpenPrivate(name.c_str(), 100), nullptr);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    SharedMemory* back = SharedMemoryOpenPrivate(name.c_str(), 100);
    EXPECT_NE(back, nullptr);
    SharedMemoryClose(back);
    SharedMemoryClose(first);
    EXPECT_TRUE(SharedMemoryUnlink(name.c_str()));
}

}  // namespace
}  // namespace Zentrova::Memory
