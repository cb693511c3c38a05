#include "System/Platform/File.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
        std::ofstream(path) << "x";
        ::chmod(path.c_str(), mode);
        return path;
    };
    const std::string plain = make("Plain", 0644);
    const std::string tool = make("tool", 0755);
    const std::string locked = make("locked", 0000);
    const bool superuser = ::geteuid() == 0;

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
    EXPECT_FALSE(CanAccess(nullptr, 0));
    std::filesystem::remove_all(root);
}

// A file without a name gets one only when it is whole, and never over a file in place.
TEST(PlatformFile, AnUnnamedFileIsNamedOnlyWhereNothingIs) {
    std::string root;
    ASSERT_TRUE(MakeTemporaryFolder("zplatform-", &root));
    const int fd = OpenUnnamedFile(root.c_str(), 0644);
    if (fd < 0) {
        std::filesystem::remove_all(root);
        GTEST_SKIP() << "the temporary folder's file system makes no unnamed files";
    }
    ASSERT_EQ(WriteFile(fd, "whole", 5, 0), 5);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), std::filesystem::directory_iterator()), 0);
    std::ofstream(root + "/taken") << "kept";
    EXPECT_FALSE(LinkUnnamedFile(fd, (root + "/taken").c_str()));
    EXPECT_TRUE(LinkUnnamedFile(fd, (root + "/named").c_str()));
    CloseFile(fd);
    std::ifstream taken(root + "/taken");
    std::ifstream named(root + "/named");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(taken), {}), "kept");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(named), {}), "whole");
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace Zentrova::Platform
