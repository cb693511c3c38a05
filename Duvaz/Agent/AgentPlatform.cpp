#include "Duvaz/Agent/AgentPlatform.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "System/Platform/File.h"
#include "System/Platform/Network.h"
#include "System/Platform/Process.h"
#include "System/Platform/Thread.h"

namespace Duvaz::AgentPlatform {

int RaiseStackLimitToHard() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0) {
        return errno;
    }
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_STACK, &limit) != 0) {
        return errno;
    }
    return 0;
}

bool InstallShutdownSignals(void (*handler)(int signal)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    }
    return ok;
}

bool IgnoreBrokenPipeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

void EndWithSignal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

void RaiseTerminate() { ::kill(Zentrova::Platform::CurrentProcessId(), SIGTERM); }

bool IsRunningAsRoot() { return Zentrova::Platform::IsSuperuser(); }

uint32_t GetInvokingUserId() {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0' && ::getuid() == 0) {
            return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        }
    }
    return ::getuid();
}

bool GetProcessUserId(int32_t pid, uint32_t* uid) {
    uint32_t effective = 0;
    return Zentrova::Platform::ProcessUserIds(pid, uid, &effective);
}

uint32_t GetProcessUserIdOfSelf() { return ::getuid(); }

bool GetParentProcessId(int32_t pid, int32_t* parent) {
    return Zentrova::Platform::ParentProcessId(pid, parent);
}

bool IsAncestorOfSelf(int32_t ancestor) {
    if (ancestor <= 1) {
        return false;
    }
    int32_t current = Zentrova::Platform::CurrentProcessId();
    for (int depth = 0; depth < 4; ++depth) {
        int32_t parent = 0;
        if (!GetParentProcessId(current, &parent) || parent <= 1) {
            return false;
        }
        if (parent == ancestor) {
            return true;
        }
        current = parent;
    }
    return false;
}

std::vector<std::string> OtherThreadNames() {
    std::vector<std::string> names;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return names;
    }
    const std::string self = std::to_string(::gettid());
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.' || self == entry->d_name) {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // The kernel keeps 15 bytes; the whole name is ours when its start is what the kernel shows.
        std::string full;
        if (Zentrova::Platform::GetFullThreadName(std::atoi(entry->d_name), &full) &&
            full.compare(0, name.size(), name) == 0) {
            name = full;
        }
        names.push_back(name);
    }
    ::closedir(tasks);
    return names;
}

bool IsNetworkReachable() { return Zentrova::Platform::HasNonLoopbackRoute(); }

void MakeFault() {
    // The address comes through a volatile so that the compiler cannot see it is invalid.
    static volatile uintptr_t invalid = 16;
    *reinterpret_cast<volatile int*>(invalid) = 1;
    std::abort();
}

}  // namespace Duvaz::AgentPlatform
