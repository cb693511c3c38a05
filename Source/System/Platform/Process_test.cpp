#include "System/Platform/Process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "System/Platform/UserFolders.h"

namespace Zentrova::Platform {
namespace {

TEST(PlatformProcess, ParentProcessIdFollowsTheProcessTable) {
    int32_t parent = -1;
    ASSERT_TRUE(ParentProcessId(CurrentProcessId(), &parent));
    EXPECT_EQ(parent, static_cast<int32_t>(::getppid()));
    ASSERT_TRUE(ParentProcessId(1, &parent));
    EXPECT_EQ(parent, 0);  // started by the kernel

    parent = 77;
    EXPECT_FALSE(ParentProcessId(0, &parent));
    EXPECT_FALSE(ParentProcessId(-5, &parent));
    EXPECT_FALSE(ParentProcessId(INT32_MAX, &parent));
    EXPECT_EQ(parent, 77);
}

TEST(PlatformProcess, UserIdsOfAProcess) {
    uint32_t real = 77;
    uint32_t effective = 77;
    ASSERT_TRUE(ProcessUserIds(CurrentProcessId(), &real, &effective));
    EXPECT_EQ(real, static_cast<uint32_t>(::getuid()));
    EXPECT_EQ(effective, static_cast<uint32_t>(::geteuid()));

    real = 77;
    EXPECT_FALSE(ProcessUserIds(0, &real, &effective));
    EXPECT_FALSE(ProcessUserIds(INT32_MAX, &real, &effective));
    EXPECT_EQ(real, 77u);
}

std::string ReadProcFile(int32_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PlatformProcess, AChildThatSwitchesItsUserBecomesThatAccount) {
    SpawnRequest request;
    request.executable = "/bin/sleep";
    request.arguments = {"sleep", "30"};
    request.switchUser = true;
    request.workingDirectory = "/";
    // An id no account has never runs anything.
    request.userId = 3999999999u;
    int32_t pid = 0;
    bool switchFailed = false;
    EXPECT_FALSE(SpawnProcess(request, &pid, nullptr, &switchFailed));
    EXPECT_TRUE(switchFailed);

    UserAccount nobody;
    ASSERT_TRUE(FindUserAccount(65534, &nobody));
    request.userId = 65534;
    if (::geteuid() != 0) {
        // Only the super-user may switch: the child tells why it ran nothing.
        EXPECT_FALSE(SpawnProcess(request, &pid, nullptr, &switchFailed));
        EXPECT_TRUE(switchFailed);
        return;
    }
    ASSERT_TRUE(SpawnProcess(request, &pid, nullptr, &switchFailed));
    EXPECT_FALSE(switchFailed);
    uint32_t real = 0;
    uint32_t effective = 0;
    ASSERT_TRUE(ProcessUserIds(pid, &real, &effective));
    EXPECT_EQ(real, 65534u);
    EXPECT_EQ(effective, 65534u);
    const std::string status = ReadProcFile(pid, "status");
    EXPECT_NE(status.find("\nGid:\t" + std::to_string(nobody.gid) + "\t" + std::to_string(nobody.gid) + "\t" +
                          std::to_string(nobody.gid) + "\t"),
              std::string::npos)
        << status;
    // No group of the caller's goes with it.
    const size_t groups = status.find("\nGroups:");
    ASSERT_NE(groups, std::string::npos);
    EXPECT_EQ(status.substr(groups, status.find('\n', groups + 1) - groups).find(" 0 "), std::string::npos);
    std::string environment = ReadProcFile(pid, "environ");
    for (char& c : environment) {
        c = c == '\0' ? '\n' : c;
    }
    EXPECT_NE(("\n" + environment).find("\nHOME=" + nobody.home + "\n"), std::string::npos);
    EXPECT_NE(("\n" + environment).find("\nUSER=" + nobody.name + "\n"), std::string::npos);
    EXPECT_TRUE(KillProcess(pid));
    int32_t code = 0;
    EXPECT_EQ(WaitChild(pid, -1, &code), 1);

    // A working folder the account may not enter is no switch failure: nothing runs, for that reason.
    request.workingDirectory = "/root";
    if (::access("/root", X_OK) == 0 && (::geteuid() == 0)) {
        struct stat info {};
        if (::stat("/root", &info) == 0 && (info.st_mode & 01) == 0) {
            EXPECT_FALSE(SpawnProcess(request, &pid, nullptr, &switchFailed));
            EXPECT_FALSE(switchFailed);
        }
    }
}

}  // namespace
}  // namespace Zentrova::Platform
