#include "Duvaz/Service/AgentFolderLock.h"

#include <cstdlib>
#include <string>

#include "System/Platform/File.h"
#include "System/Platform/Process.h"

namespace Duvaz {

namespace P = Zentrova::Platform;

namespace {

// Only the main thread takes and gives up the lock.
int g_lockFd = -1;

}  // namespace

std::string AgentFolderLock::PathIn(const std::string& agentDirectory) { return agentDirectory + "Agent.lock"; }

bool AgentFolderLock::TryAcquire(const std::string& agentDirectory) {
    if (g_lockFd >= 0) {
        return true;
    }
    const std::string path = PathIn(agentDirectory);
    const int fd = P::OpenFile(path.c_str(), P::kOpenRead | P::kOpenWrite | P::kOpenCreate, 0644);
    if (fd < 0) {
        return false;
    }
    if (!P::LockFileExclusive(fd)) {
        P::CloseFile(fd);
        return false;
    }
    const std::string pid = std::to_string(P::CurrentProcessId());
    P::TruncateFile(fd, 0);
    P::WriteFile(fd, pid.data(), pid.size(), 0);
    g_lockFd = fd;
    return true;
}

void AgentFolderLock::Release() {
    if (g_lockFd >= 0) {
        P::CloseFile(g_lockFd);
        g_lockFd = -1;
    }
}

bool AgentFolderLock::IsHeld() { return g_lockFd >= 0; }

int32_t AgentFolderLock::HolderPid(const std::string& agentDirectory) {
    const std::string path = PathIn(agentDirectory);
    const int fd = P::OpenFile(path.c_str(), P::kOpenRead, 0);
    if (fd < 0) {
        return -1;
    }
    char text[32] = {};
    const long n = P::ReadFile(fd, text, sizeof(text) - 1, 0);
    P::CloseFile(fd);
    const int32_t pid = n > 0 ? static_cast<int32_t>(std::atol(text)) : 0;
    return pid > 0 ? pid : -1;
}

}  // namespace Duvaz
